#include "app/hub/ad_answers.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/string_utility.h"
#include "base/xml.h"

namespace qeb::hub {

namespace {

constexpr std::size_t kMaxDurationText = 19;

// The answer text from `marker` on, or empty when it is not there.
std::string_view FromMarker(const char* content, std::size_t length, std::string_view marker) {
  if (content == nullptr || length == 0) return {};
  std::string_view body(content, length);
  std::size_t at = body.find(marker);
  return at == std::string_view::npos ? std::string_view() : body.substr(at);
}

// The text of a child element; null when there is no such child. The text
// lives as long as the document.
const char* ChildValue(CXmlNode& parent, const char* name) {
  auto child = parent.GetChild(name);
  return child ? child->GetValue() : nullptr;
}

long long Clamp(long long v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v); }

// A decimal number as atoi reads it, held to the int range.
int ReadInt(const char* text) { return static_cast<int>(Clamp(std::strtoll(text, nullptr, 10))); }

// "h:m:s", "m:s" or "s": each field counts 60 times its right neighbour.
// Nothing for a text too long to be a duration.
std::optional<int> ReadDuration(const char* text) {
  if (text == nullptr || std::strlen(text) > kMaxDurationText) return std::nullopt;
  long long total = 0;
  for (const char* p = text;;) {
    total = Clamp(total * 60 + Clamp(std::strtoll(p, nullptr, 10)));
    const char* colon = std::strchr(p, ':');
    if (colon == nullptr) break;
    p = colon + 1;
  }
  return static_cast<int>(total);
}

}  // namespace

bool ReadPreloadAnswer(const char* content, std::size_t length, PreloadAnswer* out) {
  std::string_view answer = FromMarker(content, length, "<PRELOAD>");
  if (answer.empty()) return false;
  CXml xml;
  if (!xml.LoadXml(answer.data(), static_cast<unsigned>(answer.size()))) return false;
  auto root = xml.GetRoot();
  if (!root || std::strcmp(root->GetName(), "PRELOAD") != 0) return false;
  const char* dur = ChildValue(*root, "DUR");
  const char* url = ChildValue(*root, "URL");
  // Without a duration or a page there is no ad to show.
  if (dur == nullptr || url == nullptr || *url == '\0') return false;
  PreloadAnswer a;
  a.duration = ReadInt(dur);
  if (a.duration < 0) return false;
  a.url = url;
  const char* cmd = ChildValue(*root, "CMD");
  a.command = cmd != nullptr ? ReadInt(cmd) : 0;
  const char* click = ChildValue(*root, "SOCLICK");
  if (click != nullptr && *click != '\0') a.stopOnClick = ReadInt(click) != 0 ? 1 : 0;
  *out = std::move(a);
  return true;
}

int ReadEventAsx(const char* content, std::size_t length, int affiliate, std::list<_INTERADITEM>& list) {
  if (content == nullptr || length == 0) return -3;
  std::string_view answer = FromMarker(content, length, "<ASX");
  if (answer.empty()) return -4;
  CXml xml;
  if (!xml.LoadXml(answer.data(), static_cast<unsigned>(answer.size()))) return -1;
  auto root = xml.GetRoot();
  if (!root || !root->HasChildren()) return -1;

  auto entries = root->GetChildren();
  for (unsigned i = 0; i < entries->GetCount(); ++i) {
    auto entry = entries->GetItem(i);
    if (!entry || std::strcmp(entry->GetName(), "ENTRY") != 0) continue;
    auto ref = entry->GetChild("REF");
    auto dur = entry->GetChild("DURATION");
    auto cmd = entry->GetChild("CMD");
    const char* href = ref ? ref->GetAttribute("HREF") : nullptr;
    const char* value = dur ? dur->GetAttribute("VALUE") : nullptr;
    if (href == nullptr || value == nullptr || !cmd) continue;
    std::optional<int> seconds = ReadDuration(value);
    if (!seconds) continue;
    _INTERADITEM item;
    auto fid = entry->GetChild("FID");
    const char* fidText = fid ? fid->GetAttribute("VALUE") : nullptr;
    item.fileId = fidText != nullptr ? ReadInt(fidText) : -1;
    item.url = href;
    CStringUtility::AppendFormat(item.url, "&affid=%d", affiliate);
    item.duration = *seconds;
    const char* cmdText = cmd->GetValue();
    item.cmd = cmdText != nullptr ? ReadInt(cmdText) : 0;
    list.push_back(std::move(item));
  }
  return 0;
}

}  // namespace qeb::hub
