// Play and progress reports to the ad tracking: the report text in local
// time, enciphered with the tracking key (AES-256-CBC, zero IV, standard
// padding) and written as lower-case hex into a GET's query.
#include <ctime>
#include <memory>

#include "ads/adserver/ads_report.h"
#include "ads/adserver/ads_server.h"
#include "base/evp_encrypt.h"
#include "base/string_utility.h"

namespace qeb::ads {

std::string AdsReportText(const tag_Ads_Ping_Info& ping, bool progress, std::uint64_t nowSeconds) {
  // The header's first field: its first text between "/" characters; a
  // header of nothing but "/" has none.
  const std::size_t b = ping.rpt.find_first_not_of('/');
  if (b == std::string::npos) return std::string();
  const std::string first = ping.rpt.substr(b, ping.rpt.find('/', b) - b);

  const std::time_t now = static_cast<std::time_t>(nowSeconds);
  std::tm local{};
  localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%m-%d %H:%M", &local);
  // Minutes to add to the local time to get UTC.
  const int offset = static_cast<int>(-local.tm_gmtoff / 60);
  std::string text;
  if (progress) {
    CStringUtility::Format(text, offset >= 0 ? "%s/%s +%d/%u/%u/1/%u/%u/%s" : "%s/%s %d/%u/%u/1/%u/%u/%s",
                           ping.rpt.c_str(), date, offset, ping.fileId, ping.affId,
                           static_cast<unsigned>(ping.progress), ping.af, first.c_str());
  } else {
    CStringUtility::Format(text, offset >= 0 ? "%s/%s +%d/%u/%u/0/0/%u/%s" : "%s/%s %d/%u/%u/0/0/%u/%s",
                           ping.rpt.c_str(), date, offset, ping.fileId, ping.affId, ping.af, first.c_str());
  }
  return text;
}

std::string AdsReportHex(const unsigned char* key, const std::string& text) {
  CEvpEncrypt cipher;
  if (cipher.Initialize("aes-256-cbc", key, CEvpEncrypt::kKeySize, 1) != 0) return std::string();
  std::unique_ptr<unsigned char[]> sealed(new unsigned char[text.size() + 32]);
  int n = cipher.CryptData(text.data(), static_cast<int>(text.size()), sealed.get());
  if (n <= 0) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    hex += kDigits[sealed[i] >> 4];
    hex += kDigits[sealed[i] & 15];
  }
  return hex;
}

std::string AdsReportUrl(const std::string& loc, std::uint32_t fileId, const std::string& hex) {
  std::string url;
  CStringUtility::Format(url, "%s?ad=%u&m=%s&content=%s", loc.c_str(), fileId, "1", hex.c_str());
  return url;
}

int CAdsServer::ProcessPing(tag_Ads_Ping_Info* pingRaw) {
  std::unique_ptr<tag_Ads_Ping_Info> ping(pingRaw);
  const std::string text = AdsReportText(*ping, false, m_seams.now());
  if (text.empty()) return 0;
  const std::string hex = AdsReportHex(m_pingKey, text);
  if (hex.empty()) return 0;
  m_seams.sendPing(AdsReportUrl(ping->loc, ping->fileId, hex));
  return 0;
}

int CAdsServer::GeneratePing(const tag_Ads_Ping_Info& ping, std::string& url) {
  const std::string text = AdsReportText(ping, true, m_seams.now());
  if (text.empty()) return 0;
  const std::string hex = AdsReportHex(m_pingKey, text);
  if (hex.empty()) return 0;
  url = AdsReportUrl(ping.loc, ping.fileId, hex);
  return 0;
}

}  // namespace qeb::ads
