// defcfg.xml: which locator endpoint start-up uses, judged by which of two
// fake services gets the locator request.
#include <gtest/gtest.h>

#include <string>

#include "app/hub/defcfg.h"
#include "hub_test_util.h"

namespace {

// Builds a defcfg.xml with the given root attributes and a single Locator element.
std::string DefCfg(const std::string& rootAttrs, const std::string& locatorAttrs) {
  return "<?xml version=\"1.0\"?>\n<QEBConfig " + rootAttrs + ">\n  <Locator " + locatorAttrs +
         "/>\n</QEBConfig>\n";
}

// Table of the reader's rules: app must be exactly "QEBPlayer" in that case; server, url and port
// are all required; server is at most 127 characters and url at most 255; port must be a whole
// number from 1 to 65535 with nothing after it; an empty url is accepted.
TEST(DefCfg, ReaderTable) {
  const std::string longHost(128, 'h');
  const std::string host127(127, 'h');
  const std::string longPath = "/" + std::string(255, 'p');
  const std::string path255 = "/" + std::string(254, 'p');
  const struct {
    const char* what;
    std::string text;  // empty: no file at all
    bool ok;
    const char* server;
    int port;
  } cases[] = {
      {"valid", DefCfg("app=\"QEBPlayer\" ver=\"2\"", "server=\"10.1.2.3\" url=\"/svc/sl\" port=\"8080\""), true,
       "10.1.2.3", 8080},
      {"no file", "", false, nullptr, 0},
      {"app in other case", DefCfg("app=\"qebplayer\"", "server=\"a\" url=\"/x\" port=\"80\""), false, nullptr, 0},
      {"no app", DefCfg("ver=\"2\"", "server=\"a\" url=\"/x\" port=\"80\""), false, nullptr, 0},
      {"no port", DefCfg("app=\"QEBPlayer\"", "server=\"a\" url=\"/x\""), false, nullptr, 0},
      {"no url", DefCfg("app=\"QEBPlayer\"", "server=\"a\" port=\"80\""), false, nullptr, 0},
      {"no server", DefCfg("app=\"QEBPlayer\"", "url=\"/x\" port=\"80\""), false, nullptr, 0},
      {"no Locator", "<QEBConfig app=\"QEBPlayer\"><Other server=\"a\" url=\"/x\" port=\"80\"/></QEBConfig>",
       false, nullptr, 0},
      {"not XML", "<QEBConfig app=\"QEBPlayer\"><Locator", false, nullptr, 0},
      {"host of 127", DefCfg("app=\"QEBPlayer\"", "server=\"" + host127 + "\" url=\"/x\" port=\"80\""), true,
       host127.c_str(), 80},
      {"host of 128", DefCfg("app=\"QEBPlayer\"", "server=\"" + longHost + "\" url=\"/x\" port=\"80\""), false,
       nullptr, 0},
      {"path of 255", DefCfg("app=\"QEBPlayer\"", "server=\"a\" url=\"" + path255 + "\" port=\"80\""), true, "a",
       80},
      {"path of 256", DefCfg("app=\"QEBPlayer\"", "server=\"a\" url=\"" + longPath + "\" port=\"80\""), false,
       nullptr, 0},
      {"port 0", DefCfg("app=\"QEBPlayer\"", "server=\"a\" url=\"/x\" port=\"0\""), false, nullptr, 0},
      {"port 65536", DefCfg("app=\"QEBPlayer\"", "server=\"a\" url=\"/x\" port=\"65536\""), false, nullptr, 0},
      {"port with a tail", DefCfg("app=\"QEBPlayer\"", "server=\"a\" url=\"/x\" port=\"80x\""), false, nullptr, 0},
      {"port 65535", DefCfg("app=\"QEBPlayer\"", "server=\"a\" url=\"\" port=\"65535\""), true, "a", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qeb::test::TempDir dir;
    // An empty text stands for no defcfg.xml at all.
    if (!c.text.empty()) qeb::test::WriteFile(dir.file("defcfg.xml"), c.text);
    // Zeroed so that fields a read leaves alone are empty.
    _ServiceInfo out{};
    qeb::diag::Capture quiet;
    // ASSERT so that a wrong verdict stops the case before its fields are read.
    ASSERT_EQ(qeb::hub::ReadDefCfg(dir.path(), &out), c.ok);
    if (c.ok) {
      // On success the reader fills a fixed name and leaves address at 0.
      EXPECT_STREQ(out.name, "Locator Service");
      EXPECT_STREQ(out.server, c.server);
      EXPECT_EQ(out.port, c.port);
      EXPECT_EQ(out.address, 0u);
    }
  }
}

// The locator request goes to the endpoint of defcfg.xml when the file is
// sound, else to the settings' built-in locator.
TEST(DefCfg, LocatorEndpointUsedAgainstTheFake) {
  // Both fakes give the same answer, so the country check passes whichever one was asked; only the
  // route counts tell them apart.
  const std::string answer = R"({"locator": {"locale": {"country": "DE"}}})";
  qeb::test::ServiceFake fromFile(answer, "127.0.0.2");
  qeb::test::ServiceFake builtIn(answer, "127.0.0.3");
  // Names the fromFile fake's address and port, so only a sound file leads there.
  const std::string good = "server=\"127.0.0.2\" url=\"/svc/sl\" port=\"" + std::to_string(fromFile.httpPort()) + "\"";
  const struct {
    const char* what;
    std::string text;
    bool fromFile;
  } cases[] = {
      {"sound file", DefCfg("app=\"QEBPlayer\"", good), true},
      {"no file", "", false},
      {"app in other case", DefCfg("app=\"QEBPLAYER\"", good), false},
      {"no port", DefCfg("app=\"QEBPlayer\"", "server=\"127.0.0.2\" url=\"/svc/sl\""), false},
      {"over-long host", DefCfg("app=\"QEBPlayer\"", "server=\"127.0.0.2" + std::string(130, '0') +
                                                         "\" url=\"/svc/sl\" port=\"" +
                                                         std::to_string(fromFile.httpPort()) + "\""),
       false},
  };
  // The settings' own locator is the builtIn fake, the fallback for every unsound file.
  qeb::test::ScopedSettings settings(qeb::test::HubSettings(builtIn.HostPort(), "127.0.0.1:1"));
  CAppInfo app;
  app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fakes' logs only grow: count what this case adds.
    std::size_t fileBefore = fromFile.Route("locator").size();
    std::size_t builtInBefore = builtIn.Route("locator").size();
    qeb::test::TempDir resources;
    if (!c.text.empty()) qeb::test::WriteFile(resources.file("defcfg.xml"), c.text);
    CUnifyAppAx hub;
    qeb::diag::Capture quiet;
    // InitServiceInfo returns 0 whichever endpoint it used.
    EXPECT_EQ(hub.InitServiceInfo(resources.path().c_str(), &app), 0);
    EXPECT_EQ(fromFile.Route("locator").size() - fileBefore, c.fromFile ? 1u : 0u);
    EXPECT_EQ(builtIn.Route("locator").size() - builtInBefore, c.fromFile ? 0u : 1u);
    // m_ServiceLocator is static and shared by every hub instance.
    EXPECT_EQ(CUnifyAppAx::m_ServiceLocator.GetLocaleInfo().country, "DE");
  }
}

// The shipped file names the locator the settings name by default.
TEST(DefCfg, ShippedFile) {
  _ServiceInfo out{};
  ASSERT_TRUE(qeb::hub::ReadDefCfg(qeb::test::SourcePath("src/app/resources"), &out));
  EXPECT_STREQ(out.server, "locator.ostrilon.net");
  EXPECT_STREQ(out.url, "/svc/sl");
  EXPECT_EQ(out.port, 80);
  // xmllint with --noout exits 0 only for a well-formed file.
  EXPECT_EQ(qeb::test::RunCommand("xmllint --noout " + qeb::test::SourcePath("src/app/resources/defcfg.xml")), 0);
}

}  // namespace
