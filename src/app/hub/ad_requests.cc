// The hub as the view's client of the local ad server: the start ad of a
// channel ("/getstartco", a PRELOAD answer), the in-stream ads of a break
// ("/event.asx", an ASX answer) and the play-port playlist URL.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/hub/unify_app_ax.h"
#include "base/settings.h"
#include "base/string_utility.h"
#include "base/xml.h"
#include "stream/engine/message.h"

namespace {

constexpr unsigned long kRecvKb = 512;
constexpr std::size_t kMaxDurationText = 19;

// A text put into a query value: characters that would end the value or
// start another variable ("&", "=", "#", blanks...) are percent-encoded,
// so a channel's texts cannot change what the ad server is asked. The
// server decodes values, so ordinary texts ("en", "1;2;") go as they are.
std::string QueryValue(const char* text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) != 0 || std::strchr("-._~;,:/*", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The answer text from `marker` on, or empty when it is not there.
std::string_view FromMarker(const char* content, std::uint32_t length, std::string_view marker) {
  if (content == nullptr || length == 0) return {};
  std::string_view body(content, length);
  std::size_t at = body.find(marker);
  return at == std::string_view::npos ? std::string_view() : body.substr(at);
}

const char* ChildValue(CXmlNode& parent, const char* name, std::unique_ptr<CXmlNode>* holder) {
  *holder = parent.GetChild(name);
  return *holder ? (*holder)->GetValue() : nullptr;
}

// "h:m:s", "m:s" or "s": each field counts 60 times its right neighbour.
// Nothing for a text too long to be a duration.
std::optional<int> ReadDuration(const char* text) {
  if (text == nullptr || std::strlen(text) > kMaxDurationText) return std::nullopt;
  long long total = 0;
  const char* p = text;
  for (;;) {
    long long field = std::strtoll(p, nullptr, 10);
    total = total * 60 + field;
    if (total > INT_MAX) total = INT_MAX;
    if (total < INT_MIN) total = INT_MIN;
    const char* colon = std::strchr(p, ':');
    if (colon == nullptr) break;
    p = colon + 1;
  }
  return static_cast<int>(total);
}

}  // namespace

std::string CUnifyAppAx::IncreasePreloadAdKey() {
  ++m_nAdSessionSeq;
  CStringUtility::Format(m_strAdSession, "Pre%u", m_nAdSessionSeq);
  return m_strAdSession;
}

std::string CUnifyAppAx::MakeAdReportHeader(unsigned channelId) {
  std::string out;
  const unsigned char* p = m_peerId;
  CStringUtility::Format(out, "2/%02x%02x%02x%02x%02x%02x%02x%02x/%x/%d/%d/%d", p[0], p[1], p[2], p[3], p[4], p[5],
                         p[6], p[7], 0u, static_cast<int>(channelId), static_cast<int>(qeb::engine::SPEER_VERSION),
                         m_nAdAppType);
  return out;
}

std::string CUnifyAppAx::TrackingLocation() {
  CServiceInfo* track = m_ServiceLocator.GetServiceInfo("AD Track", SERVICE_CONFIG_PRIMARY);
  if (track == nullptr) track = m_ServiceLocator.GetServiceInfo("AD Track", SERVICE_CONFIG_DEFAULT);
  if (track == nullptr) return {};
  return std::string(track->server) + track->url;
}

std::string CUnifyAppAx::DefaultAdPage() {
  // The service's page server; the setting may carry ":port".
  std::string host = qeb::settings::GetString("service", "pages_host", "www.ostrilon.net");
  return "http://" + host + "/co/default.html";
}

int CUnifyAppAx::PlayStartAds(unsigned channelId, const char* groups, int af, const char* language, int& command,
                              int, bool newSession, std::string& adPageUrl, int duration) {
  std::string session = newSession ? IncreasePreloadAdKey() : m_strAdSession;
  unsigned dur = duration > 0 ? static_cast<unsigned>(duration) : kStartAdForever;
  std::uint16_t port = AdServerPort();
  std::string url;
  CStringUtility::Format(url, "http://localhost:%d/getstartco?af=%d&cid=%d&gid=%s&lang=%s&at=%d&session=%s&dur=%u",
                         port, af, static_cast<int>(channelId), QueryValue(groups).c_str(),
                         QueryValue(language).c_str(), m_nAdAppType, QueryValue(session.c_str()).c_str(), dur);
  m_bStopOnClick = 0;

  auto fallBack = [&] {
    m_nStartAdDuration = 0;
    adPageUrl = DefaultAdPage();
    return 0;
  };
  if (port == 0 || m_adsHttp->Initialize(nullptr, kRecvKb) != 0) return fallBack();
  if (m_adsHttp->DoGetInfo(url.c_str()) != 0) return fallBack();
  std::string_view answer = FromMarker(m_adsHttp->GetContent(), m_adsHttp->GetContentLen(), "<PRELOAD>");
  if (answer.empty()) return fallBack();
  CXml xml;
  if (!xml.LoadXml(answer.data(), static_cast<unsigned>(answer.size()))) return fallBack();
  auto root = xml.GetRoot();
  if (!root || std::strcmp(root->GetName(), "PRELOAD") != 0) return fallBack();

  std::unique_ptr<CXmlNode> node;
  const char* durText = ChildValue(*root, "DUR", &node);
  const char* pageText = ChildValue(*root, "URL", &node);
  // Without a duration or a page there is no ad to show.
  if (durText == nullptr || pageText == nullptr || *pageText == '\0') return fallBack();
  std::string page = pageText;
  int adDuration = std::atoi(durText);
  if (adDuration < 0) return fallBack();
  const char* cmdText = ChildValue(*root, "CMD", &node);
  int cmd = cmdText != nullptr ? std::atoi(cmdText) : 0;
  const char* clickText = ChildValue(*root, "SOCLICK", &node);
  if (clickText != nullptr && *clickText != '\0') m_bStopOnClick = std::atoi(clickText) != 0 ? 1 : 0;

  CStringUtility::AppendFormat(page, "&loc=%s&rpt=%s&at=%d&affid=%d", QueryValue(TrackingLocation().c_str()).c_str(),
                               MakeAdReportHeader(channelId).c_str(), m_nAdAppType,
                               m_pAppInfo ? m_pAppInfo->affiliate : 0);
  adPageUrl = page;
  m_nStartAdDuration = adDuration;
  command = cmd;
  return adDuration;
}

int CUnifyAppAx::GetInterstitialUrl(int channelId, int duration, std::list<_INTERADITEM>& list, bool newSession) {
  std::string loc = TrackingLocation();
  _CHANNEL_ITEM channel;
  if (!m_pChannelGroupMgr || !m_pChannelGroupMgr->FindChannelByID(static_cast<unsigned>(channelId), channel)) {
    return -1;
  }
  int af = (channel.af & 2) != 0 ? 1 : 0;
  std::string groups;
  for (std::uint32_t g : m_pChannelGroupMgr->GetChannelGroupSet(static_cast<unsigned>(channelId))) {
    CStringUtility::AppendFormat(groups, "%d;", static_cast<int>(g));
  }
  std::string rpt = MakeAdReportHeader(static_cast<unsigned>(channelId));
  std::string session = newSession ? IncreasePreloadAdKey() : m_strAdSession;

  std::string url;
  CStringUtility::Format(url,
                         "http://localhost:%d/event.asx?dur=%d&af=%d&cid=%d&gid=%s&lang=%s&at=%d&rpt=%s&loc=%s&"
                         "session=%s",
                         AdServerPort(), duration, af, channelId, QueryValue(groups.c_str()).c_str(),
                         QueryValue(channel.pl.c_str()).c_str(), m_nAdAppType, rpt.c_str(),
                         QueryValue(loc.c_str()).c_str(), QueryValue(session.c_str()).c_str());

  CHttpObject http;
  if (http.Initialize(nullptr, kRecvKb) != 0) return -1;
  if (http.DoGet(url.c_str()) != 0) return -2;
  if (http.GetContent() == nullptr || http.GetContentLen() == 0) return -3;
  std::string_view answer = FromMarker(http.GetContent(), http.GetContentLen(), "<ASX");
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
    item.fileId = fidText != nullptr ? std::atoi(fidText) : -1;
    item.url = href;
    CStringUtility::AppendFormat(item.url, "&affid=%d", m_pAppInfo ? m_pAppInfo->affiliate : 0);
    item.duration = *seconds;
    const char* cmdText = cmd->GetValue();
    item.cmd = cmdText != nullptr ? std::atoi(cmdText) : 0;
    list.push_back(std::move(item));
  }
  return 0;
}

int CUnifyAppAx::GetADPlayUrl(int channelId, const char* playPath, std::uint16_t playPort, std::string& url, bool) {
  _CHANNEL_ITEM channel;
  if (!m_pChannelGroupMgr || !m_pChannelGroupMgr->FindChannelByID(static_cast<unsigned>(channelId), channel)) {
    return -1;
  }
  std::uint32_t fullId = m_pChannelGroupMgr->FindFullID(static_cast<unsigned>(channelId));
  CStringUtility::Format(url, "http://localhost:%d/main.asx?url=%s&port=%d&key=0&stream=%d", AdServerPort(),
                         playPath != nullptr ? playPath : "", playPort, static_cast<int>(fullId));
  return 0;
}
