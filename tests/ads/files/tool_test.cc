// qeb-ads update: locates, runs the three updaters against the fake and
// prints the file events and then the store.
#include <gtest/gtest.h>

#include <string>

#include "ads/files/files_test_util.h"
#include "common/test_util.h"
#include "service/service_fake_client.h"

using namespace qeb::test;

namespace {

// The binary path already carries the "update" subcommand, so callers only append options and
// shell redirections.
std::string Tool() { return std::string(QEB_BINARY_DIR) + "/tools/qeb-ads/qeb-ads update"; }

std::string Scenario(int port) {
  std::string p = std::to_string(port);
  // Both services the locator returns point at the fake's own HTTP port, so every later request
  // lands on the same fake. The raw string is split around the port so the number can be spliced
  // in. The TEMPLATE line expected below ends in 11, the length of "<p>{AD}</p>".
  return R"({
  "locator": {"locale": {"country": "US"}, "services": [
    {"name": "Down Service", "primary": [{"server": "127.0.0.1", "port": )" + p + R"(, "url": "/dl/TransferServlet"}]},
    {"name": "AD Service", "primary": [{"server": "127.0.0.1", "port": )" + p + R"(, "url": "/dl/co/TransferServlet"}]}]},
  "down": {"lists": {"CHANNEL_PICTURE": {"timestamp": 5, "R": 3600,
     "files": [{"name": "p \"1\".jpg", "urls": ["/files/p.jpg"], "chids": [3, 9], "version": 1, "checksum": "auto"}]},
     "OTHER": {"timestamp": 5, "nf": [[4]]}}},
  "ad_versions": {"version": "2026-12-01 00:00:00", "R": 3600, "ads": [[4, 1]]},
  "ad_info": {"ads": {"4": {"FV": 1, "S": "auto", "FT": "flv", "C": "auto", "RL": ["/files/4.ad"], "AV": 1, "AT": 0,
     "UT": 0, "DF": 0, "CH": "*", "MX": "*", "G": "*", "LT": "*", "L": ["2020-01-01 00:00:00", "2037-01-01 00:00:00"],
     "DU": 10, "PDU": 0, "W": 1, "TID": 7}}},
  "tmp_versions": {"version": "2026-12-01 00:00:00", "R": 3600, "templates": [[7, 1]]},
  "tmp_info": {"templates": {"7": {"U": "/files/7.adt", "V": 1, "C": "auto"}}},
  "files": {"/files/p.jpg": {"size": 300, "seed": 4}, "/files/4.ad": {"size": 500, "seed": 6},
            "/files/7.adt": {"text": "<p>{AD}</p>"}}})";
}

}  // namespace

TEST(UpdateTool, PrintsFileEventsThenTheStore) {
  ServiceFake fake("{}");
  // The scenario embeds the fake's port, so it can only be set after the fake has started.
  fake.SetScenario(Scenario(fake.httpPort()));
  // The built-in default servers of every list point at a closed port.
  ScopedSettings settings("[service]\nlocator_host = " + fake.HostPort() + "\npages_host = 127.0.0.1:" +
                          std::to_string(UnusedPort()) + "\n");
  std::string out;
  // The tool runs with a 60-second budget and must exit 0. On failure its captured output is
  // printed.
  ASSERT_EQ(RunCommand(Tool() + " --seconds 60", &out), 0) << out;
  const std::string folder = settings.dir() + "/user";
  // Events come first and store lines follow. The file name's embedded quotes come out
  // backslash-escaped, the channel ids 3 and 9 come out comma-joined, and 500 matches the size the
  // scenario gives /files/4.ad.
  EXPECT_EQ(out, "FILES NOFILE 4 \"\" 4\n"
                 "FILES READY 1 \"" + folder + "/picture/p \\\"1\\\".jpg\" 3,9\n"
                 "AD 4 3 4 500 \"flv\" 7\n"
                 "TEMPLATE 7 1 11\n");
}

TEST(UpdateTool, NoLocatorAnswerEndsWithOneAndAsksNothingElse) {
  // Nothing listens on the locator port, so the first request can never be answered.
  ScopedSettings settings("[service]\nlocator_host = 127.0.0.1:" + std::to_string(UnusedPort()) + "\n");
  std::string out;
  // Stderr is discarded, so `out` holds only stdout. The tool exits 1 within its 5-second budget.
  EXPECT_EQ(RunCommand(Tool() + " --seconds 5 2>/dev/null", &out), 1);
  EXPECT_EQ(out, "");
}
