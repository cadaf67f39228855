// The ad server's answers: PRELOAD, the ASX playlists, SMIL, the template
// page, the companion frameset and the content types of ad files.
// Request worker only.
#include <cstdarg>
#include <cstring>
#include <string_view>
#include <vector>

#include "ads/store/db_operator.h"
#include "ads/adserver/ads_server.h"
#include "base/string_utility.h"
#include "service/app_info.h"

namespace qeb::ads {

namespace {

// Lines are joined with CRLF between them, with none after the last.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// The format attribute lets GCC and Clang check the arguments against the format string.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Takes ownership of the buffer returned by GetFormatResult and frees it with delete[]. A null
// result becomes an empty string.
std::string Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = CStringUtility::GetFormatResult(format, args);
  va_end(args);
  std::string out = text != nullptr ? text : "";
  delete[] text;
  return out;
}

// Text from the store placed inside an XML attribute.
std::string XmlAttr(const std::string& in) {
  // Escapes the five XML special characters, so "a&b" becomes "a&amp;b".
  std::string out;
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

const char* const CAdsServer::kFrameset =
    "<FRAMESET><FRAME id=CompanionFrame marginWidth=0 marginHeight=0 src=\"about:blank\" noResize "
    "scrolling=no></FRAMESET>";

// An empty from returns at once, since an empty match would be found at every position. Scanning
// resumes after the inserted text, so a to that contains from cannot loop: replacing "a" with "aa"
// in "aa" gives "aaaa".
void string_replace(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Replaces each mark-delimited name found in vars. For example, "x@fid@y" with fid 7 gives "x7y".
// A lone mark is copied as text. Returns 0 without touching out when text is null or mark is 0;
// otherwise returns 1.
int CVariableParse::Parse(const char* text, char mark, const std::map<std::string, std::string>& vars,
                          std::string& out) {
  if (text == nullptr || mark == 0) return 0;
  out.clear();
  std::string_view rest(text);
  for (;;) {
    std::size_t a = rest.find(mark);
    std::size_t b = a == std::string_view::npos ? a : rest.find(mark, a + 1);
    if (b == std::string_view::npos) {
      out.append(rest);
      return 1;
    }
    auto it = vars.find(std::string(rest.substr(a + 1, b - a - 1)));
    if (it != vars.end()) {
      out.append(rest.substr(0, a));
      out += it->second;
      rest.remove_prefix(b + 1);
    } else {
      // Unknown name: keep it; its closing mark may open the next name.
      out.append(rest.substr(0, b));
      rest.remove_prefix(b);
    }
  }
}

// Matching is exact and case-sensitive, so "GIF", an empty string or any unlisted extension gets
// video/x-ms-asf.
const char* CAdsServer::ContentTypeOf(const std::string& ext) {
  if (ext == "gif") return "image/gif";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "bmp") return "image/bmp";
  if (ext == "swf") return "application/x-shockwave-flash";
  if (ext == "htm" || ext == "html") return "text/html";
  return "video/x-ms-asf";
}

int CAdsServer::GeneratePreloadXML(const _tagAdFileInfo& ad, const tag_Ads_Request_Info& request, std::string& out) {
  const std::string& addr = LocalAddr();
  const int port = GetPort();
  const std::uint32_t seq = TakeSeq();
  // The ampersands are written as "&amp;" because the URL sits inside XML. Each call uses a new
  // TakeSeq value.
  out = Join({
      "<PRELOAD>",
      Fmt("<FID VALUE=\"%u\"/>", ad.nFileID),
      Fmt("<DUR>%u</DUR>", ad.nDuration),
      Fmt("<CMD>%d</CMD>", static_cast<int>(ad.nCmd)),
      Fmt("<SOCLICK>%d</SOCLICK>", static_cast<int>(ad.nStopOnClick)),
      Fmt("<URL>http://%s:%d/startco?fid=%d&amp;seq=%u&amp;af=1&amp;session=%s</URL>", addr.c_str(), port,
          static_cast<int>(ad.nFileID), seq, request.session.c_str()),
      "</PRELOAD>",
  });
  return 0;
}

int CAdsServer::GenerateEventAsx(_tagAdFileInfo& ad, const tag_Ads_Request_Info& request, std::string& out) {
  const std::string& addr = LocalAddr();
  const int port = GetPort();
  // A zero ad duration is replaced by the request's, and this changes the caller's ad. 95 s is
  // written as "00:01:35".
  if (ad.nDuration == 0) ad.nDuration = request.duration;
  const std::string duration = Fmt("00:%02d:%02d", static_cast<int>(ad.nDuration / 60), static_cast<int>(ad.nDuration % 60));
  std::string ref;
  // The tracking form of the reference is used only when both loc and rpt are present.
  if (!request.ping.loc.empty() && !request.ping.rpt.empty()) {
    const std::uint32_t seq = TakeSeq();
    ref = Fmt("<REF HREF=\"http://%s:%d/startco?fid=%u&amp;seq=%u&amp;rpt=%s&amp;loc=%s&amp;af=2&amp;session=%s\"/>",
              addr.c_str(), port, ad.nFileID, seq, request.ping.rpt.c_str(), request.ping.loc.c_str(),
              request.session.c_str());
  } else {
    ref = Fmt("<REF HREF=\"http://%s:%d/startco?af=2&amp;fid=%u&amp;session=%s\"/>", addr.c_str(), port, ad.nFileID,
              request.session.c_str());
  }
  out = Join({
      "<ASX VERSION=\"3.0\">",
      "<ENTRY CLIENTSKIP=\"NO\" SKIPIFREF=\"NO\">",
      ref,
      Fmt("<FID VALUE=\"%u\"/>", ad.nFileID),
      Fmt("<DURATION VALUE=\"%s\"/>", duration.c_str()),
      Fmt("<CMD>%d</CMD>", static_cast<int>(ad.nCmd)),
      // The click URL comes from the ad service; escaped so that a "&" in
      // it keeps the playlist well-formed.
      Fmt("<PARAM NAME=\"courl\" VALUE=\"%s\"/>", XmlAttr(ad.strClickURL).c_str()),
      "</ENTRY></ASX>",
  });
  return 0;
}

int CAdsServer::GenerateMainAsx(const tag_Ads_Request_Info& request, std::string& out) {
  std::string ref = Fmt("<REF HREF=\"http://%s:%d%s%s=%u&%s=%u", LocalAddr().c_str(), request.playPort,
                        request.playPath.c_str(), "key", request.key, "stream", request.stream);
  // timeKind 1 appends "st", 2 appends "t", and any other value adds no time. For example, key 5,
  // stream 2 and timeKind 2 with value 30 end in "key=5&stream=2&t=30".
  if (request.timeKind == 1 || request.timeKind == 2) {
    ref += Fmt("&%s=%llu", request.timeKind == 1 ? "st" : "t", static_cast<unsigned long long>(request.timeValue));
  }
  ref += "\"/>";
  out = Join({"<ASX VERSION=3.0>", "<ENTRY CLIENTSKIP=\"NO\" SKIPIFREF=\"NO\">", ref, "</ENTRY>", "</ASX>"});
  return 0;
}

int CAdsServer::GenerateSmil(const tag_Ads_Request_Info& request, std::string& out) {
  // Returns 1 and leaves out unchanged when there is no source.
  if (request.smilSrc.empty()) return 1;
  out = "<smil><body><video src=\"" + request.smilSrc + "\" /></body></smil>";
  return 0;
}

int CAdsServer::GeneratePreloadHtml(const tag_Ads_Request_Info& request, std::string& out) {
  out.clear();
  _tagAdFileInfo ad;
  // If the ad cannot be read, the answer is empty but still returns 0.
  if (Retry([&] {
        ad = _tagAdFileInfo();
        return m_pDB->GetAdFileInfo(request.fileId, ad);
      }) != 0) {
    return 0;
  }
  std::vector<_tagADTemplateInfo> templates;
  // The result of the template lookup is not checked; with no templates, out stays empty.
  Retry([&] { return m_pDB->GetAdTemplate(templates, true, static_cast<int>(ad.nAdTemplateID)); });

  const std::string& addr = LocalAddr();
  const int port = GetPort();
  // m_templateVars is a member, so keys set by an earlier call stay until overwritten. seq is read
  // from m_nNextSeq without taking a new number.
  auto& v = m_templateVars;
  v["fid"] = Fmt("%d", static_cast<int>(request.fileId));
  v["seq"] = Fmt("%d", static_cast<int>(m_nNextSeq));
  v["affid"] = Fmt("%d", static_cast<int>(request.ping.affId));
  v["rpt"] = request.ping.rpt;
  v["loc"] = request.ping.loc;
  v["gobackurl"] = "";
  // Gives five ping URLs, urlcode0, urlcode25, urlcode50, urlcode75 and urlcode100.
  for (std::uint16_t progress = 0; progress <= 100; progress += 25) {
    tag_Ads_Ping_Info ping = request.ping;
    ping.loc = TrackingLocation();  // the service's tracking, not the request's
    ping.progress = progress;
    std::string url;
    GeneratePing(ping, url);
    v[Fmt("urlcode%d", progress)] = "http://" + url;
  }
  v["urlcodesmil"] = Fmt("http://%s:%d/smil?videosrc=", addr.c_str(), port);
  v["src"] = Fmt("http://%s:%d/co?fid=%u&seq=%u&rpt=%s&loc=%s&affid=%u&af=%u", addr.c_str(), port, request.fileId,
                 request.seq, request.ping.rpt.c_str(), request.ping.loc.c_str(), request.ping.affId, request.af);
  if (std::strcmp(m_appInfo->name, "QEBAx") == 0) {
    v["apptype"] = "1";
  } else if (std::strcmp(m_appInfo->name, "QEBFFP") == 0) {
    v["apptype"] = "2";
  }
  v["onadendxml"] = Fmt("<root><fid>%u</fid><adType>%u</adType><session>%s</session></root>", request.fileId,
                        request.af, request.session.c_str());
  // Only the first template is filled, with '@' marking variable names.
  if (!templates.empty()) CVariableParse::Parse(templates.front().strContent.c_str(), '@', v, out);
  return 0;
}

}  // namespace qeb::ads
