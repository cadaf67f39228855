// The file manager: set-up and tear-down, routing of download events by
// file type, a whole run of the three updaters against the fake, and a stop
// while a request hangs on a silent server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ads/files/ads_file_updater.h"
#include "ads/files/file_manager.h"
#include "ads/files/files_test_util.h"
#include "common/test_util.h"
#include "service/service_fake_client.h"

using namespace qeb::test;

namespace {

const char* kScenario = R"({
  "down": {"lists": {"CHANNEL_PICTURE": {"timestamp": 5, "R": 3600,
     "files": [{"name": "p.jpg", "urls": ["/files/p.jpg"], "chids": [3], "version": 1, "checksum": "auto"}]}}},
  "ad_versions": {"version": "2026-12-01 00:00:00", "R": 3600, "ads": [[4, 1]]},
  "ad_info": {"ads": {"4": {"FV": 1, "S": "auto", "FT": "flv", "C": "auto", "RL": ["/files/4.ad"], "AV": 1, "AT": 0,
     "UT": 0, "DF": 0, "CH": "*", "MX": "*", "G": "*", "LT": "*", "L": ["2020-01-01 00:00:00", "2037-01-01 00:00:00"],
     "DU": 10, "PDU": 0, "W": 1, "TID": 7}}},
  "tmp_versions": {"version": "2026-12-01 00:00:00", "R": 3600, "templates": [[7, 1]]},
  "tmp_info": {"templates": {"7": {"U": "/files/7.adt", "V": 1, "C": "auto"}}},
  "files": {"/files/p.jpg": {"size": 300, "seed": 4}, "/files/4.ad": {"size": 500, "seed": 6},
            "/files/7.adt": {"text": "<p>{AD}</p>"}}})";

}  // namespace

TEST(FileManager, InitializeWithoutServersLeavesNothingBehind) {
  TempDir dir;
  CAppInfo app = TestApp();
  ServerList ad;
  ad.Add("127.0.0.1", 1, "/dl/co/TransferServlet");
  _ServiceInfo* none[] = {nullptr};
  CFileManager fm;
  EXPECT_EQ(fm.Initialize(nullptr, "US", ad.Get(), none, dir.path().c_str(), "", &app), -1);
  EXPECT_EQ(fm.GetDownManager(), nullptr);
  EXPECT_EQ(fm.GetChannelFileUpdater(), nullptr);
  EXPECT_EQ(fm.GetAdFileUpdater(), nullptr);
  EXPECT_EQ(fm.StartUpdating(), -1);
}

TEST(FileManager, RoutesOnlyKnownFileTypesAndOnlyThroughThePointerForm) {
  TempDir dir;
  CAppInfo app = TestApp();
  ServerList servers;
  servers.Add("127.0.0.1", 1, "/x");
  CFileManager fm;
  ASSERT_EQ(fm.Initialize(nullptr, "US", servers.Get(), servers.Get(), dir.path().c_str(), "", &app), 0);
  EXPECT_EQ(fm.Initialize(nullptr, "US", servers.Get(), servers.Get(), dir.path().c_str(), "", &app), -1);
  int record = 42;
  for (std::uint32_t type : {0u, 6u}) {
    TaskID id;
    id.nFileType = type;
    id.pRecord = &record;  // not freed: an unknown type is dropped untouched
    EXPECT_EQ(fm.EventListen(DOWNLOAD_EVENT_FINISHED, static_cast<void*>(&id), 0u), 0);
  }
  EXPECT_EQ(record, 42);
  EXPECT_EQ(fm.EventListen(DOWNLOAD_EVENT_FINISHED, static_cast<void*>(nullptr), 0u), -1);
  // A number cannot carry the task's pointer on a 64-bit system.
  EXPECT_EQ(fm.EventListen(DOWNLOAD_EVENT_FINISHED, 1u, 0u), -1);
}

TEST(FileManager, OneRunKeepsChannelFilesAdsAndTemplatesCurrent) {
  TempDir dir;
  ServiceFake fake(kScenario);
  CAppInfo app = TestApp();
  ServerList down, ad;
  down.Add("127.0.0.1", fake.httpPort(), "/dl/TransferServlet");
  ad.Add("127.0.0.1", fake.httpPort(), "/dl/co/TransferServlet");
  FileEventRecorder hub;
  {
    CFileManager fm;
    ASSERT_EQ(fm.Initialize(&hub, "US", ad.Get(), down.Get(), dir.path().c_str(), "", &app), 0);
    ASSERT_EQ(fm.StartUpdating(), 0);
    EXPECT_EQ(fm.StartUpdating(), -1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto done = [&] {
      fm.Lock();
      auto* ads = static_cast<CADSFileUpdater*>(fm.GetAdFileUpdater());
      bool stored = ads->CurrentList().size() == 1 && ads->CurrentList()[0].nStatus == AD_ITEM_STORED;
      fm.Unlock();
      return stored && fm.CycleCount() > 0 && !fm.GetDownManager()->IsBusy() && hub.Lines().size() == 1;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done());
    EXPECT_EQ(fm.StopUpdating(), 0);
  }
  EXPECT_EQ(hub.Lines(), (std::vector<std::string>{"READY 1 " + dir.path() + "/picture/p.jpg 3"}));
  std::string out;
  RunCommand("sqlite3 " + dir.path() + "/QEB \"select file_id, SIZE from file_content; select id, content from AdTemplate;\"", &out);
  EXPECT_EQ(out, "4|500\n7|<p>{AD}</p>\n");
  EXPECT_EQ(RunCommand("xmllint --noout " + dir.path() + "/DownDatabase.Xml"), 0);
  for (const auto& e : fake.Log()) EXPECT_TRUE(e.problems.empty()) << e.path << ": " << e.problems[0];
}

// The updating thread waits on a server that never answers; stopping the
// file manager ends that request at once (well inside a second on an idle
// machine; the bound here only leaves room for a loaded one).
TEST(FileManager, StopWhileARequestHangsOnASilentServer) {
  TempDir dir;
  ServiceFake fake(R"({"down": {"fault": "silent"}})");
  CAppInfo app = TestApp();
  ServerList servers;
  servers.Add("127.0.0.1", fake.httpPort(), "/dl/TransferServlet");
  CFileManager fm;
  ASSERT_EQ(fm.Initialize(nullptr, "US", servers.Get(), servers.Get(), dir.path().c_str(), "", &app), 0);
  ASSERT_EQ(fm.StartUpdating(), 0);
  ASSERT_TRUE(fake.WaitFor([](const std::vector<FakeLogEntry>& log) {
    return std::any_of(log.begin(), log.end(), [](const FakeLogEntry& e) { return e.outcome == "silent"; });
  }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fm.StopUpdating(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Started again, it asks again (the stop does not stay behind).
  ASSERT_EQ(fm.StartUpdating(), 0);
  ASSERT_TRUE(fake.WaitFor([](const std::vector<FakeLogEntry>& log) {
    return std::count_if(log.begin(), log.end(), [](const FakeLogEntry& e) { return e.outcome == "silent"; }) >= 2;
  }));
  EXPECT_EQ(fm.UnInitialize(), 0);
}
