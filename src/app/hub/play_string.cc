// Play strings: what the page hands to Play, turned into a channel id and,
// for a direct stream, the stream URL.
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/hub/unify_app_ax.h"
#include "base/string_tool.h"

namespace {

constexpr std::string_view kEnciphered = "qeb://A";
constexpr std::string_view kPeerServer = "qebp://";
constexpr std::string_view kByNumber = "qeb://";

// The six tests a deciphered direct stream text must pass, in order:
// host ":" port "/" and one stream id of four numbers.
bool DirectTextIsSound(std::string_view t) {
  if (t.find('.') == std::string_view::npos) return false;
  std::size_t slash = t.find('/');
  if (slash == std::string_view::npos) return false;
  std::size_t dot = t.find('.', slash + 1);
  if (dot == std::string_view::npos) return false;
  if (t.size() - dot > 9) return false;
  std::size_t dots = 0;
  for (std::size_t i = slash + 1; i < t.size(); ++i) dots += t[i] == '.' ? 1 : 0;
  if (dots != 3) return false;
  std::size_t last = t.size() - t.rfind('.') - 1;
  return last >= 1 && last <= 2;
}

// The channel id of a "qebp://" URL: the leading digits after the first
// "/" behind the first ":" of what follows the scheme. -1 when there is
// none, or when it is 0 or does not fit an int.
int ChannelIdOf(std::string_view url) {
  std::string_view rest = url.substr(kPeerServer.size());
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return -1;
  std::size_t slash = rest.find('/', colon);
  if (slash == std::string_view::npos) return -1;
  long long id = 0;
  std::size_t digits = 0;
  for (std::size_t i = slash + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    // A run longer than an id can be names no channel.
    if (++digits > 31) return -1;
    id = id * 10 + (rest[i] - '0');
    if (id > INT_MAX) return -1;
  }
  return id >= 1 ? static_cast<int>(id) : -1;
}

}  // namespace

int CUnifyAppAx::AnalysisPlayStr(char* text, int& channelId, bool& direct, std::string& streamUrl) {
  if (text == nullptr) return -1;
  std::size_t len = strnlen(text, kMaxPlayString + 1);
  if (len > kMaxPlayString) return -1;
  if (len > 0 && text[len - 1] == '/') text[--len] = '\0';
  std::string_view s(text, len);

  std::string url;
  bool isDirect = false;
  if (std::size_t at = s.find(kEnciphered); at != std::string_view::npos) {
    std::string_view hex = s.substr(at + kEnciphered.size());
    std::vector<char> bytes(hex.size() / 2 + 1);
    unsigned used = CStringTool::HexStringToBytes(hex.data(), bytes.data(), static_cast<unsigned>(hex.size()));
    int n = static_cast<int>(used / 2);
    if (n <= 0) return -1;
    std::vector<char> plain(static_cast<std::size_t>(n) + 2 * EVP_MAX_BLOCK_LENGTH + 1, '\0');
    if (m_cipher.Initialize("AES-256-CBC", m_playStrKey, sizeof m_playStrKey, 0) != 0) return -1;
    int plen = m_cipher.CryptData(bytes.data(), n, plain.data());
    if (plen <= 0) return -1;
    // The text ends at its first NUL, as the stream URL will.
    std::string_view t(plain.data(), strnlen(plain.data(), static_cast<std::size_t>(plen)));
    if (!DirectTextIsSound(t)) return -1;
    url = std::string(kPeerServer) + std::string(t);
    isDirect = true;
  } else if (s.find(kPeerServer) != std::string_view::npos) {
    url = std::string(kPeerServer) + std::string(s.substr(s.find("//") + 2));
  } else if (std::size_t at = s.find(kByNumber); at != std::string_view::npos) {
    std::string_view num = s.substr(at + kByNumber.size());
    if (num.empty() || num.size() > 6) return -1;
    unsigned number = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return -1;
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number < 1 || !m_pChannelGroupMgr) return -1;
    // The record may be replaced by the refresh thread: read it under the
    // list mutex.
    m_pChannelGroupMgr->Lock_Channellist();
    const _CHANNEL_ITEM* channel = m_pChannelGroupMgr->FindChannelByNum(number);
    unsigned id = channel != nullptr ? channel->id : 0;
    m_pChannelGroupMgr->Unlock_Channellist();
    if (channel == nullptr) return -1;
    channelId = static_cast<int>(id);
    direct = false;
    return 0;
  } else {
    return -1;
  }

  int id = ChannelIdOf(url);
  if (id < 1) return -1;
  channelId = id;
  direct = isDirect;
  streamUrl = url;
  return 0;
}
