// The service locator: defaults from settings, the enciphered exchange
// against the fake service, and the answer reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diag.h"
#include "common/test_util.h"
#include "service/locator/service_locator.h"
#include "service_fake_client.h"

namespace {

using qeb::test::ServiceFake;

// The key handed to openssl below to decipher the captured request; the locator's own cipher must
// agree with it.
const char* kKeyHex = "3B9E07C4A1D6F2805E7B1C93D4A60F2B8C15E9D7A3046B2F1E8D5C0A79B3E6F4";

// Builds a [service] section with one host per service (several share an address, and only the
// channel host carries a port). locator_host is added only when a fake is given; otherwise the
// built-in locator stays unless the caller appends one.
std::string Settings(const ServiceFake* fake) {
  std::string ini = "[service]\n";
  ini += "user_host = 127.0.0.2\nsubscribe_host = 127.0.0.3\nchannel_host = 127.0.0.4:8080\n";
  ini += "peer_host = 127.0.0.5\ntime_host = 127.0.0.6\nstun_host = 127.0.0.7\n";
  ini += "upgrade_host = 127.0.0.8\nmessage_host = 127.0.0.8\npages_host = 127.0.0.9\n";
  ini += "adtrack_host = 127.0.0.9\nstream_host = 127.0.0.9\nguide_host = 127.0.0.9\n";
  if (fake != nullptr) ini += "locator_host = " + fake->HostPort() + "\n";
  return ini;
}

// The name, version and last number appear in the plain request as APP name, ver and AFF 1200.
CAppInfo App() {
  CAppInfo app;
  app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
  return app;
}

// "<server>:<port><url>" of every entry of a list.
std::vector<std::string> ListOf(CServiceLocator& loc, const char* name) {
  std::vector<std::string> out;
  _ServiceInfo** list = loc.GetServiceInfoList(name);
  for (; list != nullptr && *list != nullptr; ++list) {
    out.push_back(std::string((*list)->server) + ":" + std::to_string((*list)->port) + (*list)->url);
  }
  return out;
}

TEST(Locator, DefaultsComeFromSettingsAndNoAnswerKeepsThem) {
  // The locator is set to port 1, where nothing listens, so Update can only fail.
  qeb::test::ScopedSettings settings(Settings(nullptr) + "locator_host = 127.0.0.1:1\n");
  CAppInfo app = App();
  CServiceLocator loc;
  EXPECT_FALSE(loc.Initialize(nullptr, nullptr));
  ASSERT_TRUE(loc.Initialize(nullptr, &app));
  // The port 3940 comes from the built-in default, as the setting gives none.
  EXPECT_EQ(ListOf(loc, "Peer Service"), std::vector<std::string>{"127.0.0.5:3940"});
  EXPECT_EQ(ListOf(loc, "Channel Service"), std::vector<std::string>{"127.0.0.4:8080"});
  EXPECT_EQ(ListOf(loc, "User Service"), std::vector<std::string>{"127.0.0.2:443/users"});
  EXPECT_EQ(ListOf(loc, "Stream Channel"), std::vector<std::string>{"127.0.0.9:80/streams/"});
  EXPECT_EQ(loc.GetServiceInfoList("No Such Service"), nullptr);
  // User Service holds only its default at index 0, so indexes 1 to 3 are empty.
  EXPECT_EQ(loc.GetServiceInfo("User Service", 1), nullptr);
  EXPECT_EQ(loc.GetServiceInfo("User Service", 2), nullptr);
  EXPECT_EQ(loc.GetServiceInfo("User Service", 3), nullptr);
  EXPECT_STREQ(loc.GetLocatorInfo().name, "Locator Service");
  EXPECT_EQ(loc.GetLocatorInfo().port, 1);
  // The channel default is a channel endpoint with its two list paths.
  auto* ch = static_cast<CChannelServiceInfo*>(loc.GetServiceInfo("Channel Service", 0));
  EXPECT_EQ(ch->GetStaticUrl(), "/list/all");
  EXPECT_EQ(ch->GetDynamicUrl(), "/list/live");
  qeb::diag::Capture quiet;
  // The failed Update keeps the defaults; the locale stays at an empty country and en-us.
  EXPECT_FALSE(loc.Update());  // nothing listens on port 1
  EXPECT_EQ(ListOf(loc, "Peer Service"), std::vector<std::string>{"127.0.0.5:3940"});
  EXPECT_EQ(loc.GetLocaleInfo().country, "");
  EXPECT_EQ(loc.GetLocaleInfo().language, "en-us");
}

TEST(Locator, BuiltInPlaceholdersWithoutSettings) {
  // With no settings at all, the built-in host names are used.
  qeb::test::ScopedSettings settings("");
  // No name may reach DNS: any lookup is counted and refused.
  int lookups = 0;
  // Counts any lookup of the built-in domain and refuses it; a count of zero shows that Initialize
  // and SetLocator never resolve these names.
  qeb::service::SetResolver([&](const char* host, std::uint32_t*) {
    lookups += std::string(host).find("ostrilon") != std::string::npos ? 1 : 0;
    return false;
  });
  CAppInfo app = App();
  CServiceLocator loc;
  ASSERT_TRUE(loc.Initialize(nullptr, &app));
  EXPECT_EQ(ListOf(loc, "Channel Service"), std::vector<std::string>{"channels.ostrilon.net:80"});
  EXPECT_STREQ(loc.GetLocatorInfo().server, "locator.ostrilon.net");
  EXPECT_STREQ(loc.GetLocatorInfo().url, "/svc/sl");
  // A 128-character server name is refused, and the locator is left unchanged.
  EXPECT_FALSE(loc.SetLocator(std::string(128, 'a').c_str(), 80, "/x"));
  EXPECT_TRUE(loc.SetLocator("127.0.0.3", 81, "/y"));
  EXPECT_STREQ(loc.GetLocatorInfo().server, "127.0.0.3");
  EXPECT_EQ(lookups, 0);
  // Resets the resolver hook to an empty function.
  qeb::service::SetResolver({});
}

// Drives the fake's locator answer. User Service has a refresh, one primary and three secondaries,
// one of which has only a port. The channel url carries two paths and a subscribe refresh. Peer
// has only secondaries, Time has an empty primary, and the last name is not a known service.
constexpr const char* kScenario = R"({
  "locator": {
    "hex_case": "%CASE%",
    "locale": {"country": "DE"},
    "services": [
      {"name": "User Service", "refresh": 30,
       "primary": [{"server": "127.0.0.3", "port": 8443, "url": "/u1"}],
       "secondary": [{"server": "127.0.0.4", "port": 8444, "url": "/u2"},
                     {"port": 1},
                     {"server": "127.0.0.5", "port": 8445, "url": "/u3"}]},
      {"name": "Channel Service",
       "primary": [{"server": "127.0.0.6", "port": 81, "url": "x:/a;y:/b", "refreshsubscrib": "120000"}]},
      {"name": "Peer Service", "secondary": [{"server": "127.0.0.7", "port": 3941}]},
      {"name": "Time Service", "primary": []},
      {"name": "Unknown Service", "primary": [{"server": "127.0.0.8", "port": 1}]}
    ]
  }
})";

std::string Scenario(const std::string& hexCase) {
  std::string s = kScenario;
  // Replaces the first %CASE% marker; 6 is the marker's length.
  s.replace(s.find("%CASE%"), 6, hexCase);
  return s;
}

TEST(Locator, UpdateAgainstTheFakeInEitherHexCase) {
  // The fake writes its answer hex in each case in turn, and both must be read.
  for (const char* hexCase : {"upper", "lower"}) {
    SCOPED_TRACE(hexCase);
    ServiceFake fake(Scenario(hexCase));
    qeb::test::ScopedSettings settings(Settings(&fake));
    CAppInfo app = App();
    CServiceLocator loc;
    ASSERT_TRUE(loc.Initialize(nullptr, &app));
    qeb::diag::Capture capture;
    ASSERT_TRUE(loc.Update());

    EXPECT_EQ(loc.GetLocaleInfo().country, "DE");
    // The default stays first, then the primary, then the secondaries in order; the secondary with
    // only a port is dropped.
    EXPECT_EQ(ListOf(loc, "User Service"),
              (std::vector<std::string>{"127.0.0.2:443/users", "127.0.0.3:8443/u1", "127.0.0.4:8444/u2",
                                        "127.0.0.5:8445/u3"}));
    EXPECT_EQ(loc.GetServiceCfg("User Service")->refresh, 30u);
    // Index 0 is the default slot, so index 1 is the first located entry.
    EXPECT_STREQ(loc.GetServiceInfo("User Service", 1)->server, "127.0.0.3");
    auto* ch = static_cast<CChannelServiceInfo*>(loc.GetServiceInfo("Channel Service", 1));
    ASSERT_NE(ch, nullptr);
    // The url splits at ';' and each part's path after ':' is taken, giving /a as static and /b as
    // dynamic.
    EXPECT_EQ(ch->GetStaticUrl(), "/a");
    EXPECT_EQ(ch->GetDynamicUrl(), "/b");
    EXPECT_EQ(ch->GetSubscribeRefreshTime(), 120000u);
    // Without PRIMARY the secondaries are not read either.
    EXPECT_EQ(ListOf(loc, "Peer Service"), std::vector<std::string>{"127.0.0.5:3940"});
    EXPECT_EQ(ListOf(loc, "Time Service"), std::vector<std::string>{"127.0.0.6:3950"});
    // Every other service keeps its default alone.
    for (int i = 0; i < CServiceLocator::kServiceCount; ++i) {
      std::string name = CServiceLocator::kServiceNames[i];
      if (name == "User Service" || name == "Channel Service") continue;
      EXPECT_EQ(ListOf(loc, name.c_str()).size(), 1u) << name;
    }

    // Exactly one request reached the locator route, and the fake found no problems in it; the
    // streamed message is evaluated only on failure.
    auto log = fake.Route("locator");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].problems.empty()) << log[0].problems[0];
    // The request deciphered by openssl, independently of our cipher code.
    qeb::test::TempDir dir;
    // The logged request hex is written to a file and deciphered with openssl's AES-256-CBC, using
    // the same key.
    std::vector<unsigned char> bytes = qeb::test::FromHex(log[0].requestHex);
    qeb::test::WriteFile(dir.file("req.bin"), std::string(bytes.begin(), bytes.end()));
    std::string plain;
    ASSERT_EQ(qeb::test::RunCommand("openssl enc -d -aes-256-cbc -K " + std::string(kKeyHex) +
                                        " -iv 00000000000000000000000000000000 -in " + dir.file("req.bin"),
                                    &plain),
              0);
    EXPECT_EQ(plain,
              "<X_GET_SERVICE_LOCATION event=\"getServiceLocation\" docver=\"2.0\"><APP name=\"QEBPlayer\" "
              "ver=\"1.0\"></APP><AFF>1200</AFF></X_GET_SERVICE_LOCATION>");
  }
}

TEST(Locator, RejectedAnswersChangeNothing) {
  // Each case gets its own fake and settings; every one must make Update fail and keep the User
  // default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"failure result", R"({"locator": {"result": "failure", "services": [
          {"name": "User Service", "primary": [{"server": "127.0.0.3", "port": 1}]}]}})"},
      {"not xml", R"({"locator": {"xml": "<X_GET_SERVICE_LOCATION_RESPONSE result=\"success\"><SERVICE"}})"},
      {"other root", R"({"locator": {"xml": "<OTHER result=\"success\"/>"}})"},
      {"plain text body", R"({"locator": {"body_text": "hello"}})"},
      {"404 page", R"({"locator": {"status": 404, "body_text": "<html>404</html>"}})"},
  };
  for (const auto& [what, scenario] : cases) {
    SCOPED_TRACE(what);
    ServiceFake fake(scenario);
    qeb::test::ScopedSettings settings(Settings(&fake));
    CAppInfo app = App();
    CServiceLocator loc;
    ASSERT_TRUE(loc.Initialize(nullptr, &app));
    qeb::diag::Capture quiet;
    EXPECT_FALSE(loc.Update());
    EXPECT_EQ(ListOf(loc, "User Service"), std::vector<std::string>{"127.0.0.2:443/users"});
  }
}

// Whoever can change the locator's answer must not be able to send
// passwords and cards elsewhere: sign-in and account endpoints outside the
// account domains are refused and those services keep their defaults.
TEST(Locator, AccountEndpointsOutsideTheAccountDomainsAreRefused) {
  ServiceFake fake(R"({"locator": {"services": [
      {"name": "User Service",
       "primary": [{"server": "login.evil.org", "port": 443, "url": "/u"}],
       "secondary": [{"server": "sso.example.net", "port": 443, "url": "/u"}]},
      {"name": "Subscribe Service",
       "primary": [{"server": "Pay.Example.COM.", "port": 443, "url": "/s"}],
       "secondary": [{"server": "example.net.evil.org", "port": 443, "url": "/s"},
                     {"server": "badexample.net", "port": 443, "url": "/s"},
                     {"server": "example.net", "port": 443, "url": "/s"},
                     {"server": "203.0.113.9", "port": 443, "url": "/s"}]},
      {"name": "Pullout Signin", "primary": [{"server": "evil.org", "port": 443, "url": "/p"}]},
      {"name": "Channel Service", "primary": [{"server": "lists.elsewhere.org", "port": 80, "url": "x:/a;y:/b"}]}
  ]}})");
  // No name may reach DNS.
  auto oldResolver = qeb::service::SetResolver([](const char*, std::uint32_t*) { return false; });
  // The User and Subscribe defaults sit under named domains, so the suffix rule applies to them.
  const std::string hosts = "[service]\nlocator_host = " + fake.HostPort() +
                            "\nuser_host = users.example.net\nsubscribe_host = subscribe.example.com:8443\n";
  struct Case {
    const char* what;
    std::string tls;
    std::vector<std::string> user, subscribe, pullout;
  };
  const std::vector<std::string> userDefault = {"users.example.net:443/users"};
  const std::vector<std::string> pulloutDefault = {"subscribe.example.com:8443/accounts/pulloutSignin.do"};
  const std::string subscribeDefault = "subscribe.example.com:8443/svc/ssb/TransferServlet";
  // With the default suffixes, the refused User primary takes its acceptable secondary with it.
  // Pay.Example.COM. passes despite its case and trailing dot, while example.net.evil.org,
  // badexample.net and the address are refused. With evil.org as the suffix, only evil.org names
  // pass. With an empty setting, every host passes.
  const Case cases[] = {
      {"default: example.net and example.com", "",
       userDefault,  // the primary is refused: its secondaries go with it
       {subscribeDefault, "Pay.Example.COM.:443/s", "example.net:443/s"},
       pulloutDefault},
      {"set to evil.org", "[tls]\naccount_host_suffixes = evil.org\n",
       {"users.example.net:443/users", "login.evil.org:443/u"},
       {subscribeDefault},
       {pulloutDefault[0], "evil.org:443/p"}},
      {"empty: any host", "[tls]\naccount_host_suffixes =\n",
       {"users.example.net:443/users", "login.evil.org:443/u", "sso.example.net:443/u"},
       {subscribeDefault, "Pay.Example.COM.:443/s", "example.net.evil.org:443/s", "badexample.net:443/s",
        "example.net:443/s", "203.0.113.9:443/s"},
       {pulloutDefault[0], "evil.org:443/p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qeb::test::ScopedSettings settings(hosts + c.tls);
    CAppInfo app = App();
    CServiceLocator loc;
    ASSERT_TRUE(loc.Initialize(nullptr, &app));
    qeb::diag::Capture quiet;
    ASSERT_TRUE(loc.Update());
    EXPECT_EQ(ListOf(loc, "User Service"), c.user);
    EXPECT_EQ(ListOf(loc, "Subscribe Service"), c.subscribe);
    EXPECT_EQ(ListOf(loc, "Pullout Signin"), c.pullout);
    // Other services are not restricted.
    EXPECT_EQ(ListOf(loc, "Channel Service").size(), 2u);
  }
  // Defaults given as addresses name no domain: nothing is refused.
  qeb::test::ScopedSettings settings(Settings(&fake));
  CAppInfo app = App();
  CServiceLocator loc;
  ASSERT_TRUE(loc.Initialize(nullptr, &app));
  qeb::diag::Capture quiet;
  ASSERT_TRUE(loc.Update());
  EXPECT_EQ(ListOf(loc, "User Service").size(), 3u);
  qeb::service::SetResolver(oldResolver);
}

// An empty host setting takes a built-in endpoint away: no list until the
// locator names a primary, which then stands first; an empty locator host
// asks nobody.
TEST(Locator, EmptyHostSettingLeavesNoDefault) {
  ServiceFake fake(R"({"locator": {"services": [
      {"name": "Channel Service", "primary": [{"server": "127.0.0.6", "port": 81, "url": ""}]}]}})");
  std::string ini = Settings(nullptr) + "channel_host =\nstream_host =\n";
  {
    // An empty locator_host sends no request: Update fails and the fake's log stays empty.
    qeb::test::ScopedSettings settings(ini + "locator_host =\n");
    CAppInfo app = App();
    CServiceLocator loc;
    ASSERT_TRUE(loc.Initialize(nullptr, &app));
    // Empty channel and stream settings leave these lists absent altogether, not empty.
    EXPECT_EQ(loc.GetServiceInfoList("Channel Service"), nullptr);
    EXPECT_EQ(loc.GetServiceInfoList("Stream Channel"), nullptr);
    EXPECT_EQ(loc.GetServiceInfoList("Stream Channel Stop"), nullptr);
    EXPECT_EQ(loc.GetServiceInfo("Stream Channel", 0), nullptr);
    EXPECT_EQ(ListOf(loc, "Peer Service"), std::vector<std::string>{"127.0.0.5:3940"});
    EXPECT_FALSE(loc.Update());
    EXPECT_TRUE(fake.Log().empty());
  }
  qeb::test::ScopedSettings settings(ini + "locator_host = " + fake.HostPort() + "\n");
  CAppInfo app = App();
  CServiceLocator loc;
  ASSERT_TRUE(loc.Initialize(nullptr, &app));
  qeb::diag::Capture quiet;
  ASSERT_TRUE(loc.Update());
  // The located primary is the only entry, and its empty url leaves just host and port.
  EXPECT_EQ(ListOf(loc, "Channel Service"), std::vector<std::string>{"127.0.0.6:81"});
  // Index 0 is the default slot, which stays empty even though the primary heads the list.
  EXPECT_EQ(loc.GetServiceInfo("Channel Service", 0), nullptr);
  EXPECT_EQ(loc.GetServiceInfoList("Stream Channel"), nullptr);
}

TEST(Locator, DefaultHostIsTheSettingWithoutPortOrTheBuiltInOne) {
  struct Case {
    const char* ini;
    const char* name;
    const char* host;
  } cases[] = {
      {"", "User Service", "users.ostrilon.net"},
      {"[service]\nuser_host = users.example.net\n", "User Service", "users.example.net"},
      {"[service]\nuser_host = 127.0.0.2:8443\n", "User Service", "127.0.0.2"},
      {"[service]\nuser_host =\n", "User Service", ""},
      {"[service]\npages_host = www.example.org\n", "Down Service", "www.example.org"},
      {"", "No Such Service", ""},
  };
  for (const Case& c : cases) {
    qeb::test::ScopedSettings settings(c.ini);
    EXPECT_EQ(CServiceLocator::DefaultHost(c.name), c.host) << c.ini << " / " << c.name;
  }
}

TEST(Locator, AnswerReaderTable) {
  qeb::test::ScopedSettings settings(Settings(nullptr));
  CAppInfo app = App();
  CServiceLocator loc;
  ASSERT_TRUE(loc.Initialize(nullptr, &app));
  qeb::diag::Capture capture;
  // Each bad input returns -1: null, text that is not hex, and a 16-byte block whose padding
  // fails. The offending hex is written to the log.
  EXPECT_EQ(loc.UpdateServerInfo(nullptr, 0), -1);
  EXPECT_EQ(loc.UpdateServerInfo("zz", 2), -1);
  EXPECT_EQ(loc.UpdateServerInfo("00112233445566778899AABBCCDDEEFF", 32), -1);  // bad padding
  EXPECT_NE(capture.Text().find("00112233445566778899AABBCCDDEEFF"), std::string::npos);
}

}  // namespace

namespace {

TEST(LocateTool, PrintsEveryListAndExitStatus) {
  ServiceFake fake(Scenario("lower"));
  qeb::test::ScopedSettings settings(Settings(&fake));
  // Runs the installed tool against the lower-case scenario; 2>/dev/null discards its stderr.
  std::string tool = std::string(QEB_BINARY_DIR) + "/tools/qeb-service/qeb-service";
  std::string out;
  ASSERT_EQ(qeb::test::RunCommand(tool + " locate 2>/dev/null", &out), 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  // One LOCALE line, one default per service for all 16 services, three located User entries and
  // one located Channel entry.
  ASSERT_EQ(lines.size(), 1u + 16u + 3u + 1u);
  EXPECT_EQ(lines[0], "LOCALE DE en-us");
  EXPECT_EQ(lines[1], "SERVICE 0 \"User Service\" default 127.0.0.2:443/users");
  EXPECT_EQ(lines[2], "SERVICE 0 \"User Service\" primary 127.0.0.3:8443/u1");
  EXPECT_EQ(lines[3], "SERVICE 0 \"User Service\" secondary 127.0.0.4:8444/u2");
  EXPECT_EQ(lines[4], "SERVICE 0 \"User Service\" secondary 127.0.0.5:8445/u3");
  EXPECT_EQ(lines[6], "SERVICE 2 \"Channel Service\" default 127.0.0.4:8080");
  // The channel url is printed as received, without splitting into paths.
  EXPECT_EQ(lines[7], "SERVICE 2 \"Channel Service\" primary 127.0.0.6:81x:/a;y:/b");
  EXPECT_EQ(lines.back(), "SERVICE 15 \"TVGuide Service\" default 127.0.0.9:80/tvguide/tvg.do");

  qeb::test::ScopedSettings unreachable(Settings(nullptr) + "locator_host = 127.0.0.1:1\n");
  // With the locator unreachable, the tool exits non-zero but still prints a LOCALE line, with --
  // for the missing country.
  EXPECT_NE(qeb::test::RunCommand(tool + " locate 2>/dev/null", &out), 0);
  EXPECT_EQ(out.substr(0, out.find('\n')), "LOCALE -- en-us");
}

}  // namespace
