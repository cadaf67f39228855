/*
 * Keeps, for each service named in kServiceNames, a default endpoint built from settings plus the
 * primary and secondaries the locator service names. It publishes them as null-terminated lists in
 * default, primary, secondary order for FailoverWalk. Initialize must run first: it stores the app
 * record, builds the defaults, collects the account-host suffixes and copies the program key.
 * Update then posts an encrypted, hex-encoded request to the locator and decrypts the hex answer.
 * Each SERVICE element then goes to ParseServiceInfo, which replaces the primary, appends
 * secondaries and rebuilds that service's list.
 */
#include "service/locator/service_locator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>

#include "base/diag.h"
#include "base/program_key.h"
#include "base/settings.h"
#include "base/startup_break.h"
#include "base/string_tool.h"
#include "base/xml.h"

namespace {

struct DefaultEndpoint {
  const char* hostKey;      // [service] <hostKey>; the value may carry ":port"
  const char* defaultHost;  // placeholder until a deployment names its own
  std::uint16_t port;
  const char* path;
};

// In index order. Hosts shared by several services share one setting.
constexpr DefaultEndpoint kDefaults[CServiceLocator::kServiceCount] = {
    {"user_host", "users.ostrilon.net", 443, "/users"},
    {"subscribe_host", "subscribe.ostrilon.net", 443, "/svc/ssb/TransferServlet"},
    {"channel_host", "channels.ostrilon.net", 80, ""},
    {"peer_host", "peer1.ostrilon.net", 3940, ""},
    {"time_host", "time1.ostrilon.net", 3950, ""},
    {"stun_host", "nat1.ostrilon.net", 3591, ""},
    {"upgrade_host", "update.ostrilon.net", 80, "/updateservice/checkupdate"},
    {"message_host", "channels2.ostrilon.net", 80, "/msg"},
    {"subscribe_host", "subscribe.ostrilon.net", 443, "/accounts/pulloutSignin.do"},
    {"pages_host", "www.ostrilon.net", 80, "/channels/pulloutChannel.do"},
    {"pages_host", "www.ostrilon.net", 80, "/dl/TransferServlet"},
    {"pages_host", "www.ostrilon.net", 80, "/dl/co/TransferServlet"},
    {"adtrack_host", "track.ostrilon.net", 80, "/co/co.html"},
    {"stream_host", "stream.ostrilon.net", 80, "/streams/stop.html"},
    {"stream_host", "stream.ostrilon.net", 80, "/streams/"},
    {"guide_host", "guide.ostrilon.net", 80, "/tvguide/tvg.do"},
};

// Index of "Channel Service" in kServiceNames; that service's endpoints parse their url into
// static and dynamic paths.
constexpr int kChannelService = 2;
constexpr unsigned long kRecvKb = 512;

// Services that receive passwords, tokens or cards: "User Service",
// "Subscribe Service" and "Pullout Signin".
bool IsAccountService(int index) { return index == 0 || index == 1 || index == 8; }

// Lower case, without leading and trailing dots.
std::string HostKey(std::string_view host) {
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // Gives one spelling for comparison: "..Login.Example.NET." becomes "login.example.net".
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The domain a default host belongs to: its last two labels. An address
// names no domain (empty).
std::string DomainOf(const std::string& host) {
  std::string h = HostKey(host);
  in_addr a4{};
  in6_addr a6{};
  if (h.empty() || inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1) return {};
  // "a.b.example.net" yields "example.net", and a single label such as "localhost" comes back
  // whole. Leading dots are already gone, so a dot found here sits at index 1 or later and last -
  // 1 does not wrap.
  std::size_t last = h.rfind('.');
  if (last == std::string::npos) return h;
  std::size_t before = h.rfind('.', last - 1);
  return before == std::string::npos ? h : h.substr(before + 1);
}

// "host" or "host:port" from a setting; the port stays when none is given.
void HostSetting(const char* key, const char* def, std::string* host, std::uint16_t* port) {
  std::string v = qeb::settings::GetString("service", key, def);
  // Only a colon followed by nothing but digits splits off a port. "host:8080" gives port 8080;
  // "host:0" or "host:70000" drop the suffix but keep the given port; "host:" stays whole.
  std::size_t colon = v.rfind(':');
  if (colon != std::string::npos && colon + 1 < v.size() &&
      std::all_of(v.begin() + static_cast<long>(colon) + 1, v.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    long p = std::strtol(v.c_str() + colon + 1, nullptr, 10);
    if (p > 0 && p <= 65535) *port = static_cast<std::uint16_t>(p);
    v.resize(colon);
  }
  *host = v;
}

// The channel service gets CChannelServiceInfo so that the virtual ParseInfo also splits its
// static and dynamic paths.
std::unique_ptr<CServiceInfo> NewEndpoint(int index) {
  if (index == kChannelService) return std::make_unique<CChannelServiceInfo>();
  return std::make_unique<CServiceInfo>();
}

}  // namespace

// Positions match kDefaults and the indexes used below; IndexOf compares names exactly, case
// included, so locator answers must spell them the same way.
const char* const CServiceLocator::kServiceNames[kServiceCount] = {
    "User Service",    "Subscribe Service", "Channel Service",     "Peer Service",
    "Time Service",    "STUN Service",      "Upgrade Service",     "Message Service",
    "Pullout Signin",  "Pullout Channel",   "Down Service",        "AD Service",
    "AD Track",        "Stream Channel Stop", "Stream Channel",    "TVGuide Service",
};

// The exchange is part of the start-up: a start-up broken off ends it.
CServiceLocator::CServiceLocator() { m_http.SetBreakCheck(&qeb::startup::BrokenOff); }

// The key bytes are wiped with OPENSSL_cleanse, which, unlike a plain memset, is not removed as an
// unused write.
CServiceLocator::~CServiceLocator() {
  RemoveAll();
  OPENSSL_cleanse(m_key, sizeof m_key);
}

// Linear search over kServiceNames; null or unknown names give -1, which is never a key of
// m_configs.
int CServiceLocator::IndexOf(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kServiceCount; ++i) {
    if (std::strcmp(kServiceNames[i], name) == 0) return i;
  }
  return -1;
}

// Applies the same setting override as Initialize and returns only the host part; the port is
// parsed and dropped.
std::string CServiceLocator::DefaultHost(const char* name) {
  const int i = IndexOf(name);
  if (i < 0) return {};
  std::string host;
  std::uint16_t port = kDefaults[i].port;
  HostSetting(kDefaults[i].hostKey, kDefaults[i].defaultHost, &host, &port);
  return host;
}

bool CServiceLocator::Initialize(const _ServiceInfo* locator, const CAppInfo* app) {
  if (app == nullptr) return false;
  // Only the pointer is kept, so the app record must outlive its use in RequstSLInfo.
  m_app = app;
  m_names.assign(std::begin(kServiceNames), std::end(kServiceNames));
  // Endpoints are not resolved here (see the defaults below): the request
  // itself names the host.
  if (locator != nullptr) {
    static_cast<_ServiceInfo&>(m_locator) = *locator;
  } else {
    std::string host;
    std::uint16_t port = 80;
    HostSetting("locator_host", "locator.ostrilon.net", &host, &port);
    std::string path = qeb::settings::GetString("service", "locator_path", "/svc/sl");
    _ServiceInfo& l = m_locator;
    // Reset first so that nothing of an earlier locator record, address included, survives.
    l = _ServiceInfo{};
    std::snprintf(l.name, sizeof l.name, "%s", "Locator Service");
    std::snprintf(l.server, sizeof l.server, "%s", host.c_str());
    std::snprintf(l.url, sizeof l.url, "%s", path.c_str());
    l.port = port;
  }
  std::string accountDomains;
  for (int i = 0; i < kServiceCount; ++i) {
    std::string host;
    std::uint16_t port = kDefaults[i].port;
    HostSetting(kDefaults[i].hostKey, kDefaults[i].defaultHost, &host, &port);
    // An empty host setting takes the built-in endpoint away: the service
    // then has a list only when the locator names a primary.
    if (host.empty()) continue;
    if (IsAccountService(i)) {
      std::string domain = DomainOf(host);
      // Wrapping both sides in commas matches whole entries only: with users.example.net and
      // subscribe.example.net, the list holds "example.net" once.
      if (!domain.empty() && ("," + accountDomains + ",").find("," + domain + ",") == std::string::npos) {
        accountDomains += (accountDomains.empty() ? "" : ",") + domain;
      }
    }
    auto endpoint = NewEndpoint(i);
    // The address stays 0: nobody reads it, and a name lookup per service
    // here would hold up the caller's (the front end's) thread. Walkers
    // resolve their own copies on their own threads.
    std::snprintf(endpoint->name, sizeof endpoint->name, "%s", kServiceNames[i]);
    std::snprintf(endpoint->server, sizeof endpoint->server, "%s", host.c_str());
    std::snprintf(endpoint->url, sizeof endpoint->url, "%s", kDefaults[i].path);
    endpoint->port = port;
    AddServicefInfo(std::move(endpoint), SERVICE_CONFIG_DEFAULT);
    // Rebuilt per service, so every service with a default here has a list even before any locator
    // answer.
    CreateServiceInfoList(kServiceNames[i]);
  }
  m_accountSuffixes.clear();
  // The setting overrides the collected domains; an empty result makes IsAccountHost accept every
  // host.
  for (const std::string& suffix : qeb::settings::GetList("tls", "account_host_suffixes", accountDomains)) {
    std::string k = HostKey(suffix);
    if (!k.empty()) m_accountSuffixes.push_back(std::move(k));
  }
  auto key = qeb::ProgramKey();
  // m_key is the AES-256 key for both directions of the locator exchange.
  std::copy(key.begin(), key.end(), m_key);
  return true;
}

bool CServiceLocator::Update() {
  // No locator host (an empty setting): nothing to ask.
  if (m_locator.server[0] == '\0') return false;
  // Success needs both a completed POST and an answer that decrypts to a document with
  // result="success"; UpdateServerInfo then returns the plaintext length.
  if (RequstSLInfo(&m_locator) != 0) return false;
  int n = UpdateServerInfo(m_http.GetContent(), static_cast<int>(m_http.GetContentLen()));
  return n > 0;
}

int CServiceLocator::RequstSLInfo(const _ServiceInfo* locator) {
  if (locator == nullptr) return -1;
  // Every request reinitializes the HTTP client; without an app record, a value-initialized
  // CAppInfo fills the request.
  if (m_http.Initialize(nullptr, kRecvKb) != 0) return -1;
  const CAppInfo empty{};
  const CAppInfo& app = m_app != nullptr ? *m_app : empty;
  m_http.SetUserAgent(app.userAgent);

  char text[256];
  int len = std::snprintf(text, sizeof text,
                          "<X_GET_SERVICE_LOCATION event=\"getServiceLocation\" docver=\"2.0\">"
                          "<APP name=\"%s\" ver=\"%s\"></APP><AFF>%d</AFF></X_GET_SERVICE_LOCATION>",
                          app.name, app.version, app.affiliate);
  // A cut request would not be a document: refuse it rather than send it.
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof text) return -1;
  m_lastRequest.assign(text, static_cast<std::size_t>(len));

  // The cipher buffer has 32 bytes beyond the text, room for the CBC padding, which adds at most
  // one 16-byte block.
  std::vector<unsigned char> cipher(static_cast<std::size_t>(len) + 32);
  // The last argument is 1 here and 0 when reading the answer, selecting the direction with the
  // same key.
  if (m_cipher.Initialize("aes-256-cbc", m_key, sizeof m_key, 1) != 0) return -1;
  int clen = m_cipher.CryptData(text, len, cipher.data());
  if (clen <= 0) return -1;
  // Two hex digits per cipher byte plus one spare byte; the text is then trimmed to exactly 2 *
  // clen digits before it becomes the xmltext field.
  std::string hex(static_cast<std::size_t>(clen) * 2 + 1, '\0');
  CStringTool::StringToHEX(reinterpret_cast<const char*>(cipher.data()), hex.data(),
                           static_cast<unsigned>(clen));
  hex.resize(static_cast<std::size_t>(clen) * 2);
  std::string body = "xmltext=" + hex;
  m_http.SetPostFields(body.c_str());

  char url[512];
  std::snprintf(url, sizeof url, "http://%s:%d%s", locator->server, locator->port, locator->url);
  return m_http.DoPost(url, 0) == 0 ? 0 : -1;
}

int CServiceLocator::UpdateServerInfo(const char* text, int length) {
  if (text == nullptr || length <= 0) return -1;
  // The upper-cased copy is only written to the diagnostic output.
  std::string upper(text, static_cast<std::size_t>(length));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  qeb::diag::Out("%s\n", upper.c_str());

  std::vector<char> bytes(static_cast<std::size_t>(length) / 2 + 1);
  unsigned consumed = CStringTool::HexStringToBytes(text, bytes.data(), static_cast<unsigned>(length));
  // n is the decoded byte count, half the hex digits consumed: 64 digits give 32 bytes, and fewer
  // than two digits fail.
  int n = static_cast<int>(consumed / 2);
  if (n <= 0) return -1;
  std::vector<char> plain(static_cast<std::size_t>(n) + 64, '\0');
  if (m_cipher.Initialize("aes-256-cbc", m_key, sizeof m_key, 0) != 0) return -1;
  int plen = m_cipher.CryptData(bytes.data(), n, plain.data());
  if (plen <= 0) return -1;

  std::string_view doc(plain.data(), static_cast<std::size_t>(plen));
  static constexpr std::string_view kRoot = "<X_GET_SERVICE_LOCATION_RESPONSE";
  // Parsing starts at the response root tag, so any bytes before it in the plaintext are ignored;
  // a plaintext without that tag fails.
  std::size_t at = doc.find(kRoot);
  if (at == std::string_view::npos) return -1;
  CXml xml;
  if (!xml.LoadXml(doc.data() + at, static_cast<unsigned>(doc.size() - at))) {
    qeb::diag::Out("%s - Failed to load xml.\n", "UpdateServerInfo");
    return -1;
  }
  auto root = xml.GetRoot();
  const char* result = root ? root->GetAttribute("result") : nullptr;
  if (result == nullptr || std::strcmp(result, "success") != 0) {
    qeb::diag::Out("%s - XML file is not download successfully.\n", "UpdateServerInfo");
    return -1;
  }
  auto kids = root->GetChildren();
  // Children are taken in order: LOCALE sets the country text, each SERVICE is applied on its own,
  // and anything else is only logged.
  for (unsigned i = 0; kids && i < kids->GetCount(); ++i) {
    auto child = kids->GetItem(i);
    if (!child) continue;
    const char* name = child->GetName();
    if (std::strcmp(name, "LOCALE") == 0) {
      auto country = child->GetChild("COUNTRY");
      if (country) {
        const char* v = country->GetValue();
        m_locale.country = v != nullptr ? v : "";
      }
    } else if (std::strcmp(name, "SERVICE") == 0) {
      ParseServiceInfo(child.get());
    } else {
      qeb::diag::Out("Unsupported Setting: %s\n", name);
    }
  }
  // The plaintext length is returned even when no SERVICE element was applied.
  return plen;
}

bool CServiceLocator::ParseServiceInfo(CXmlNode* service) {
  const char* name = service->GetAttribute("servicename");
  int index = IndexOf(name);
  // Only a known service name gets a config and a refresh value; this happens before the PRIMARY
  // check, so a service without a primary still records its refresh.
  if (index >= 0) {
    long long refresh = 0;
    if (const char* r = service->GetAttribute("refresh")) refresh = std::strtoll(r, nullptr, 10);
    auto& cfg = m_configs[index];
    if (!cfg) cfg = std::make_unique<CServiceConfigT>();
    cfg->refresh = static_cast<std::uint32_t>(refresh);
  }
  auto primary = service->GetChild("PRIMARY");
  // A SERVICE without a PRIMARY child holding at least one element is rejected and leaves this
  // service's list as it was.
  if (!primary || !primary->HasChildren()) return false;
  auto makeEndpoint = [&](CXmlNode* node) -> std::unique_ptr<CServiceInfo> {
    // For unknown names every endpoint is dropped here, though the call still returns true.
    if (index < 0) return nullptr;
    // The answer is not authenticated, and certificates only prove a
    // server's own name: passwords and cards go only to the service's own
    // domains, otherwise the defaults stay in use.
    const char* server = node != nullptr ? node->GetAttribute("server") : nullptr;
    // A null server skips the account check and then fails in ParseInfo, which requires the
    // attribute.
    if (server != nullptr && IsAccountService(index) && !IsAccountHost(server)) {
      qeb::diag::Out("%s - %s endpoint %s refused: not an account host.\n", "ParseServiceInfo",
                     kServiceNames[index], server);
      return nullptr;
    }
    auto e = NewEndpoint(index);
    std::snprintf(e->name, sizeof e->name, "%s", kServiceNames[index]);
    // The name is set before parsing because AddServicefInfo finds the service by it.
    if (!e->ParseInfo(node)) return nullptr;
    return e;
  };
  {
    // Only the first PRIMARY child is used; a refused or unparsable one keeps the earlier primary.
    auto first = primary->GetChildren()->GetItem(0u);
    if (auto e = makeEndpoint(first.get())) AddServicefInfo(std::move(e), SERVICE_CONFIG_PRIMARY);
  }
  if (auto secondary = service->GetChild("SECONDARY")) {
    auto kids = secondary->GetChildren();
    for (unsigned i = 0; kids && i < kids->GetCount(); ++i) {
      auto node = kids->GetItem(i);
      // Secondaries are appended to those already held.
      if (auto e = makeEndpoint(node.get())) AddServicefInfo(std::move(e), SERVICE_CONFIG_SECONDARY);
    }
  }
  // The list is rebuilt to point at the new endpoints, because AddServicefInfo has just destroyed
  // any replaced primary.
  if (index >= 0) CreateServiceInfoList(kServiceNames[index]);
  return true;
}

bool CServiceLocator::IsAccountHost(const char* host) const {
  if (m_accountSuffixes.empty()) return true;
  // login.example.net matches the suffix example.net: it is longer, has the same tail and has a
  // dot just before it. A null host becomes an empty text, which matches no suffix because empty
  // suffixes were filtered out.
  const std::string h = HostKey(host != nullptr ? host : "");
  for (const std::string& suffix : m_accountSuffixes) {
    // Whole labels only: "badexample.net" is not in "example.net".
    if (h == suffix || (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                        h[h.size() - suffix.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The array belongs to m_lists, and its pointers point to endpoints in m_configs; it stays valid
// until that service's list is rebuilt or RemoveAll runs.
_ServiceInfo** CServiceLocator::GetServiceInfoList(const char* name) {
  auto it = m_lists.find(IndexOf(name));
  return it == m_lists.end() ? nullptr : it->second.data();
}

CServiceConfigT* CServiceLocator::GetServiceCfg(const char* name) {
  auto it = m_configs.find(IndexOf(name));
  return it == m_configs.end() ? nullptr : it->second.get();
}

CServiceInfo* CServiceLocator::GetServiceInfo(const char* name, int type) {
  CServiceConfigT* cfg = GetServiceCfg(name);
  if (cfg == nullptr) return nullptr;
  switch (type) {
    case SERVICE_CONFIG_DEFAULT:
      return cfg->defaultInfo.get();
    case SERVICE_CONFIG_PRIMARY:
      return cfg->primary.get();
    case SERVICE_CONFIG_SECONDARY:
      // Asks for one random secondary; null when the service has none.
      return cfg->GetSecondary(GetRandomSencodary(cfg));
    default:
      return nullptr;
  }
}

int CServiceLocator::GetRandomSencodary(const CServiceConfigT* cfg) const {
  if (cfg == nullptr || cfg->secondaries.empty()) return -1;
  // Three secondaries and a draw of 10 give index 1.
  return static_cast<int>(qeb::service::NextRandom() % cfg->secondaries.size());
}

bool CServiceLocator::SetLocator(const char* server, std::uint16_t port, const char* url) {
  // The limits leave one byte for the terminator in the 128-byte server and 256-byte url fields.
  if (server == nullptr || url == nullptr || std::strlen(server) > 127 || std::strlen(url) > 255) {
    return false;
  }
  // Address 0 makes SetServiceInfo resolve the server at once, which is a blocking lookup for
  // names.
  m_locator.SetServiceInfo("Locator Service", server, url, port, 0);
  return true;
}

// Default and primary replace whatever was held, and secondaries are appended; the published list
// is not touched until CreateServiceInfoList runs.
bool CServiceLocator::AddServicefInfo(std::unique_ptr<CServiceInfo> endpoint, int type) {
  if (!endpoint) return false;
  int index = IndexOf(endpoint->name);
  if (index < 0) return false;
  auto& cfg = m_configs[index];
  if (!cfg) cfg = std::make_unique<CServiceConfigT>();
  switch (type) {
    case SERVICE_CONFIG_PRIMARY:
      cfg->primary = std::move(endpoint);
      return true;
    case SERVICE_CONFIG_DEFAULT:
      cfg->defaultInfo = std::move(endpoint);
      return true;
    case SERVICE_CONFIG_SECONDARY:
      cfg->secondaries.push_back(std::move(endpoint));
      return true;
    default:
      return false;
  }
}

int CServiceLocator::CreateServiceInfoList(const char* name) {
  int index = IndexOf(name);
  auto it = m_configs.find(index);
  if (index < 0 || it == m_configs.end()) return -1;
  CServiceConfigT& cfg = *it->second;
  std::vector<_ServiceInfo*> list;
  if (cfg.defaultInfo) list.push_back(cfg.defaultInfo.get());
  // Secondaries are listed only after a primary. A default, a primary and two secondaries give
  // {default, primary, s1, s2, null}; without a primary the list is {default, null}.
  if (cfg.primary) {
    list.push_back(cfg.primary.get());
    for (auto& s : cfg.secondaries) list.push_back(s.get());
  }
  list.push_back(nullptr);
  m_lists[index] = std::move(list);
  // Returns the count of secondaries held, even when none were listed for lack of a primary.
  return static_cast<int>(cfg.secondaries.size());
}

// The lists go together with the configs they point into; the locator record, key and account
// suffixes stay.
void CServiceLocator::RemoveAll() {
  m_names.clear();
  m_lists.clear();
  m_configs.clear();
  m_http.UnInitialize();
}
