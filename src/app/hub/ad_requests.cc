// The hub as the view's client of the local ad server: the start ad of a
// channel ("/getstartco", a PRELOAD answer), the in-stream ads of a break
// ("/event.asx", an ASX answer) and the play-port playlist URL.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "ads/adserver/ads_server.h"
#include "app/hub/ad_answers.h"
#include "app/hub/unify_app_ax.h"
#include "base/settings.h"
#include "base/string_utility.h"
#include "stream/engine/message.h"

namespace {

// Receive size handed to each ad-server HTTP object's Initialize, for the start-ad and
// interstitial requests alike.
constexpr unsigned long kRecvKb = 512;

// A text put into a query value: characters that would end the value or
// start another variable ("&", "=", "#", blanks...) are percent-encoded,
// so a channel's texts cannot change what the ad server is asked. The
// server decodes values, so ordinary texts ("en", "1;2;") go as they are.
std::string QueryValue(const char* text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A null text encodes to an empty value.
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Letters, digits and the listed marks pass; every other byte, bytes above 127 included,
    // becomes "%" and two upper-case hex digits: "a b&c" gives "a%20b%26c".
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

}  // namespace

std::string CUnifyAppAx::IncreasePreloadAdKey() {
  // The counter and the session text change together under the lock, so CurrentAdSession returns a
  // whole text; the first call yields "Pre1".
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  ++m_nAdSessionSeq;
  CStringUtility::Format(m_strAdSession, "Pre%u", m_nAdSessionSeq);
  return m_strAdSession;
}

std::string CUnifyAppAx::CurrentAdSession() {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  return m_strAdSession;
}

std::string CUnifyAppAx::MakeAdReportHeader(unsigned channelId) {
  std::string out;
  const unsigned char* p = m_peerId;
  // Only the first eight bytes of the peer id are printed, as 16 hex digits, then a fixed 0, the
  // channel id, the engine version and the app type: channel 12 gives "2/<16
  // hex>/0/12/<version>/<type>".
  CStringUtility::Format(out, "2/%02x%02x%02x%02x%02x%02x%02x%02x/%x/%d/%d/%d", p[0], p[1], p[2], p[3], p[4], p[5],
                         p[6], p[7], 0u, static_cast<int>(channelId), static_cast<int>(qeb::engine::SPEER_VERSION),
                         m_nAdAppType);
  return out;
}

std::string CUnifyAppAx::TrackingLocation() { return qeb::ads::CAdsServer::TrackingLocationOf(m_ServiceLocator); }

std::string CUnifyAppAx::DefaultAdPage() {
  // The service's page server; the setting may carry ":port".
  std::string host = qeb::settings::GetString("service", "pages_host", "www.ostrilon.net");
  return "http://" + host + "/co/default.html";
}

int CUnifyAppAx::PlayStartAds(unsigned channelId, const char* groups, int af, const char* language, int& command,
                              int, bool newSession, std::string& adPageUrl, int duration) {
  // A new session advances the key before the request; otherwise the last key is reused, the same
  // one the interstitial request reads.
  std::string session = newSession ? IncreasePreloadAdKey() : CurrentAdSession();
  // A zero or negative duration asks for a start ad without end (kStartAdForever).
  unsigned dur = duration > 0 ? static_cast<unsigned>(duration) : kStartAdForever;
  std::uint16_t port = AdServerPort();
  std::string url;
  CStringUtility::Format(url, "http://localhost:%d/getstartco?af=%d&cid=%d&gid=%s&lang=%s&at=%d&session=%s&dur=%u",
                         port, af, static_cast<int>(channelId), QueryValue(groups).c_str(),
                         QueryValue(language).c_str(), m_nAdAppType, QueryValue(session.c_str()).c_str(), dur);
  // Cleared before any exit, so a fallback leaves stop-on-click off; only a SOCLICK value in the
  // answer sets it.
  m_bStopOnClick = 0;

  // Every failure ends here: the default page is used with no start-ad duration and 0 is returned,
  // the same value as an answer whose DUR is 0; `command` keeps what the caller passed.
  auto fallBack = [&] {
    m_nStartAdDuration = 0;
    adPageUrl = DefaultAdPage();
    return 0;
  };
  // Port 0 means there is no ad server to ask.
  if (port == 0 || m_adsHttp->Initialize(nullptr, kRecvKb) != 0) return fallBack();
  if (m_adsHttp->DoGetInfo(url.c_str()) != 0) return fallBack();
  qeb::hub::PreloadAnswer answer;
  if (!qeb::hub::ReadPreloadAnswer(m_adsHttp->GetContent(), m_adsHttp->GetContentLen(), &answer)) return fallBack();
  if (answer.stopOnClick >= 0) m_bStopOnClick = answer.stopOnClick;
  std::string page = answer.url;
  // The tracking location is percent-encoded; the affiliate is 0 when there is no app info.
  CStringUtility::AppendFormat(page, "&loc=%s&rpt=%s&at=%d&affid=%d", QueryValue(TrackingLocation().c_str()).c_str(),
                               MakeAdReportHeader(channelId).c_str(), m_nAdAppType,
                               m_pAppInfo ? m_pAppInfo->affiliate : 0);
  adPageUrl = page;
  m_nStartAdDuration = answer.duration;
  command = answer.command;
  return answer.duration;
}

int CUnifyAppAx::GetInterstitialUrl(int channelId, int duration, std::list<_INTERADITEM>& list, bool newSession) {
  std::string loc = TrackingLocation();
  _CHANNEL_ITEM channel;
  if (!m_pChannelGroupMgr || !m_pChannelGroupMgr->FindChannelByID(static_cast<unsigned>(channelId), channel)) {
    return -1;
  }
  // Only bit 1 of the channel's af counts: af 3 or 2 sends 1, af 1 sends 0.
  int af = (channel.af & 2) != 0 ? 1 : 0;
  std::string groups;
  for (std::uint32_t g : m_pChannelGroupMgr->GetChannelGroupSet(static_cast<unsigned>(channelId))) {
    CStringUtility::AppendFormat(groups, "%d;", static_cast<int>(g));
  }
  std::string rpt = MakeAdReportHeader(static_cast<unsigned>(channelId));
  std::string session = newSession ? IncreasePreloadAdKey() : CurrentAdSession();

  std::string url;
  CStringUtility::Format(url,
                         "http://localhost:%d/event.asx?dur=%d&af=%d&cid=%d&gid=%s&lang=%s&at=%d&rpt=%s&loc=%s&"
                         "session=%s",
                         AdServerPort(), duration, af, channelId, QueryValue(groups.c_str()).c_str(),
                         QueryValue(channel.pl.c_str()).c_str(), m_nAdAppType, rpt.c_str(),
                         QueryValue(loc.c_str()).c_str(), QueryValue(session.c_str()).c_str());

  // A fresh HTTP object for each call, unlike the start-ad request, which uses the shared
  // m_adsHttp.
  CHttpObject http;
  // -1 also covers an unknown channel and -2 a failed GET; otherwise ReadEventAsx's code is
  // returned, and the list grows only when that code is 0.
  if (http.Initialize(nullptr, kRecvKb) != 0) return -1;
  if (http.DoGet(url.c_str()) != 0) return -2;
  return qeb::hub::ReadEventAsx(http.GetContent(), http.GetContentLen(), m_pAppInfo ? m_pAppInfo->affiliate : 0,
                                list);
}

// The stream value is the channel's full id from the group manager and the trailing flag is not
// read; -1 for an unknown channel, otherwise 0.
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
