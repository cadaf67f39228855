// The ad server over real loopback sockets with curl: the required
// variables of every path, sequence numbers, the play count and the
// tracking reports, the streamed bytes against the store, and requests
// that must be refused.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ads/adserver/adserver_util.h"
#include "ads/store/store_internal.h"
#include "common/fake_process.h"
#include "common/test_util.h"
#include "service/locator/service_locator.h"

using qeb::test::AdFixture;
using qeb::test::ServerRun;
using qeb::test::Sql;
using qeb::test::WaitSql;

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

std::string Join(const Query& q) {
  std::string s;
  for (const auto& [k, v] : q) s += (s.empty() ? "" : "&") + k + "=" + v;
  return s;
}

const std::string kRpt = "2/0000000000000000/0/7/50102/1";
constexpr std::uint64_t kJanuary = 1768446300;  // 2026-01-15 03:05:00 UTC

// The /co request of ad `fid` from a client that reads nothing (see
// qeb::test::AskAndReadNothing).
int AskAndReadNothing(std::uint16_t port, int fid, int seq) {
  return qeb::test::AskAndReadNothing(port, "/co?fid=" + std::to_string(fid) + "&seq=" + std::to_string(seq) +
                                                "&rpt=" + kRpt + "&loc=x/t&affid=1&af=1");
}

class AdServer : public ::testing::Test {
 protected:
  AdServer() : settings_("[keys]\ntag_J = " + std::string(qeb::test::kTestTrackingKeyHex) + "\n") {}

  void SetUp() override {
    folder_ = settings_.dir();
    CDBOperator db;
    ASSERT_EQ(db.Initialize(folder_.c_str(), "UserData", false), 0u);
    AdFixture big;
    big.fileId = 1;
    big.size = 3 * 65536 + 3392;
    ASSERT_EQ(qeb::test::SaveAd(db, big, folder_), 0u);
    AdFixture gif;
    gif.fileId = 2;
    gif.extension = "gif";
    gif.size = 100;
    gif.cpm = 5;
    ASSERT_EQ(qeb::test::SaveAd(db, gif, folder_), 0u);
    AdFixture defStart;
    defStart.fileId = 10;
    defStart.usage = 65537;
    ASSERT_EQ(qeb::test::SaveAd(db, defStart, folder_), 0u);
    AdFixture defInter;
    defInter.fileId = 11;
    defInter.usage = 65538;
    ASSERT_EQ(qeb::test::SaveAd(db, defInter, folder_), 0u);
  }

  std::unique_ptr<ServerRun> Run(std::uint64_t fixedNow = 0, const std::string& tracking = "") {
    return std::make_unique<ServerRun>(folder_, 0, "QEBAx", [fixedNow, tracking](qeb::ads::CAdsServer& s) {
      if (fixedNow != 0) {
        qeb::ads::AdsServerSeams seams;
        seams.now = [fixedNow] { return fixedNow; };
        s.SetSeams(seams);
      }
      if (!tracking.empty()) s.SetTrackingLocation(tracking);
    });
  }

  qeb::test::ScopedSettings settings_;
  std::string folder_;
};

struct PathCase {
  const char* path;
  Query query;
  std::vector<std::string> required;
};

TEST_F(AdServer, EveryRequiredVariableMissingOrEmptyClosesWithoutReply) {
  auto run = Run();
  const std::string loc = "127.0.0.1:1/track";
  const PathCase cases[] = {
      {"/getstartco", {{"cid", "1"}, {"af", "1"}, {"at", "0"}, {"session", "Pre1"}, {"dur", "120"}, {"gid", "1"}, {"lang", "en"}},
       {"cid", "af", "at", "session", "dur"}},
      {"/startco",
       {{"fid", "2"}, {"seq", "3"}, {"rpt", kRpt}, {"loc", loc}, {"affid", "1200"}, {"af", "1"}, {"session", "Pre1"}},
       {"fid", "seq", "rpt", "loc", "affid", "af", "session"}},
      {"/main.asx", {{"port", "8901"}, {"key", "7"}, {"stream", "3"}}, {"port", "key", "stream"}},
      {"/event.asx",
       {{"dur", "30"}, {"cid", "1"}, {"rpt", kRpt}, {"loc", loc}, {"af", "2"}, {"at", "0"}, {"session", "S1"}},
       {"dur", "cid", "rpt", "loc", "af", "at", "session"}},
      {"/co", {{"fid", "2"}, {"seq", "4"}, {"rpt", kRpt}, {"loc", loc}, {"affid", "1200"}, {"af", "1"}},
       {"fid", "seq", "rpt", "loc", "affid", "af"}},
      {"/smil", {{"videosrc", "http://v.example/a.wmv"}}, {"videosrc"}},
      {"/popad", {}, {}},
  };
  for (const auto& c : cases) {
    std::string body;
    EXPECT_EQ(run->Get(std::string(c.path) + "?" + Join(c.query), &body), 0) << c.path;
    EXPECT_FALSE(body.empty()) << c.path;
    for (const auto& name : c.required) {
      Query missing, empty;
      for (const auto& kv : c.query) {
        if (kv.first != name) missing.push_back(kv);
        empty.push_back(kv.first == name ? std::make_pair(kv.first, std::string()) : kv);
      }
      EXPECT_EQ(run->Get(std::string(c.path) + "?" + Join(missing)), 52) << c.path << " without " << name;
      EXPECT_EQ(run->Get(std::string(c.path) + "?" + Join(empty)), 52) << c.path << " with empty " << name;
    }
  }
}

TEST_F(AdServer, SequenceNumbersAboveTheRangeAreRefused) {
  auto run = Run();
  for (const char* path : {"/startco?fid=2&rpt=r&loc=l&affid=1&af=1&session=s", "/co?fid=2&rpt=r&loc=l&affid=1&af=1"}) {
    EXPECT_EQ(run->Get(std::string(path) + "&seq=1023"), 0) << path;
    EXPECT_EQ(run->Get(std::string(path) + "&seq=1024"), 52) << path;
    EXPECT_EQ(run->Get(std::string(path) + "&seq=18446744073709551617"), 52) << path;  // no wrap to 1
  }
}

TEST_F(AdServer, AdIdsPast32BitsAreUnknownAds) {
  auto run = Run();
  // Each of these has low 32 bits of 2 (a stored ad) or wraps to it.
  const char* ids[] = {"4294967298", "18446744073709551618", "99999999999999999999999", "-18446744073709551614"};
  const std::string tail = "&rpt=" + kRpt + "&loc=127.0.0.1:1/t&affid=1&af=1";
  int seq = 20;
  for (const char* id : ids) {
    std::string body = "unchanged";
    EXPECT_EQ(run->Get("/co?fid=" + std::string(id) + "&seq=" + std::to_string(seq++) + tail, &body), 0) << id;
    EXPECT_EQ(body, "") << id;  // the miss answer: nothing streamed
    EXPECT_EQ(run->Get("/startco?fid=" + std::string(id) + "&seq=" + std::to_string(seq++) + tail + "&session=s"), 52)
        << id;
  }
  EXPECT_EQ(Sql(folder_, "select count(*) from ad_Playcount"), "0");
  // The largest 32-bit id is still an id like any other.
  std::string body = "unchanged";
  EXPECT_EQ(run->Get("/co?fid=4294967295&seq=30" + tail, &body), 0);
  EXPECT_EQ(body, "");
  EXPECT_EQ(run->Get("/co?fid=2&seq=31" + tail, &body), 0);
  EXPECT_EQ(body.size(), 100u);
}

TEST_F(AdServer, MainPlaylistTimePairs) {
  auto run = Run();
  struct Case {
    const char* extra;
    const char* ref;
  } cases[] = {
      {"", "<REF HREF=\"http://127.0.0.1:8901/t?key=7&stream=3\"/>"},
      {"&st=5&t=9", "<REF HREF=\"http://127.0.0.1:8901/t?key=7&stream=3&st=5\"/>"},
      {"&t=9", "<REF HREF=\"http://127.0.0.1:8901/t?key=7&stream=3&t=9\"/>"},
      {"&st=&t=9", "<REF HREF=\"http://127.0.0.1:8901/t?key=7&stream=3&t=9\"/>"},  // empty counts as absent
  };
  for (const auto& c : cases) {
    std::string body;
    ASSERT_EQ(run->Get(std::string("/main.asx?port=8901&url=%2Ft%3F&key=7&stream=3") + c.extra, &body), 0);
    EXPECT_EQ(body, std::string("<ASX VERSION=3.0>\r\n<ENTRY CLIENTSKIP=\"NO\" SKIPIFREF=\"NO\">\r\n") + c.ref +
                        "\r\n</ENTRY>\r\n</ASX>")
        << c.extra;
  }
}

TEST_F(AdServer, PopAdIsTheFixedFrameset) {
  auto run = Run();
  std::string body;
  ASSERT_EQ(run->Get("/popad", &body), 0);
  EXPECT_EQ(body.size(), 115u);
  EXPECT_EQ(body,
            "<FRAMESET><FRAME id=CompanionFrame marginWidth=0 marginHeight=0 src=\"about:blank\" noResize "
            "scrolling=no></FRAMESET>");
}

TEST_F(AdServer, StreamedAdEqualsStoredBytes) {
  auto run = Run();
  std::string body;
  ASSERT_EQ(run->Get("/co?fid=1&seq=9&rpt=" + kRpt + "&loc=127.0.0.1:1/t&affid=1&af=1", &body), 0);
  AdFixture big;
  big.fileId = 1;
  big.size = 3 * 65536 + 3392;
  EXPECT_EQ(body, qeb::test::AdContent(big));
  std::string stored;
  qeb::test::RunCommand("sqlite3 -cmd '.timeout 5000' " + folder_ + "/QEB \"select hex(segment) from file_content where file_id=1 order by segment_id\" | tr -d '\\n'", &stored);
  EXPECT_EQ(stored, [&] {
    std::string h = qeb::test::ToHex(body.data(), body.size());
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }());
}

TEST_F(AdServer, OnePlayCountAndOneReportPerSequenceNumber) {
  for (const char* zone : {"UTC", "America/New_York"}) {
    SCOPED_TRACE(zone);
    qeb::test::ScopedTZ tz(zone);
    qeb::test::TempDir dir;
    qeb::test::TrackingSink sink(dir.file("sink.log"));
    Sql(folder_, "delete from ad_Playcount; update AdFile_Info set PlayedCount=0;");
    auto run = Run(kJanuary, sink.Loc());
    // The request names another host: reports go to the service's tracking
    // all the same (a page could name any host).
    qeb::test::TempDir otherDir;
    qeb::test::TrackingSink other(otherDir.file("other.log"));
    const std::string co = "/co?rpt=" + kRpt + "&loc=" + other.Loc() + "&affid=1200&af=1";
    // A missing ad streams nothing and counts nothing.
    std::string body;
    EXPECT_EQ(run->Get(co + "&fid=999&seq=3", &body), 0);
    EXPECT_EQ(body, "");
    ASSERT_EQ(run->Get(co + "&fid=2&seq=4"), 0);
    EXPECT_EQ(WaitSql(folder_, "select count(*) from ad_Playcount where file_id=2", "1"), "1");
    ASSERT_EQ(run->Get(co + "&fid=2&seq=4"), 0);  // same number: not again
    ASSERT_EQ(run->Get(co + "&fid=2&seq=5"), 0);
    EXPECT_EQ(WaitSql(folder_, "select count(*) from ad_Playcount where file_id=2", "2"), "2");
    // Two plays in the same second: the second is recorded one second later.
    EXPECT_EQ(Sql(folder_, "select group_concat(playedtime) from ad_Playcount where file_id=2 order by playedtime"),
              std::to_string(kJanuary) + "," + std::to_string(kJanuary + 1));
    EXPECT_EQ(WaitSql(folder_, "select PlayedCount from AdFile_Info where file_id=2", "2"), "2");
    EXPECT_EQ(Sql(folder_, "select count(*) from ad_Playcount where file_id=999"), "0");

    auto entries = sink.WaitFor(2);
    ASSERT_EQ(entries.size(), 2u);
    const std::string expected =
        kRpt + (std::string(zone) == "UTC" ? "/01-15 03:05 +0" : "/01-14 22:05 +300") + "/2/1200/0/0/1/2";
    for (const auto& e : entries) {
      EXPECT_TRUE(e.layoutOk) << e.problem;
      EXPECT_EQ(e.ad, "2");
      EXPECT_EQ(e.path, "/track");
      EXPECT_EQ(e.plain, expected);
      EXPECT_EQ(qeb::test::OpensslDecipher(e.content), expected);
    }
    EXPECT_TRUE(other.Entries().empty());
  }
}

// A tracker on a port other than 80, named by the locator's "AD Track"
// entry as the hub passes it on: one report per counted play reaches it.
TEST_F(AdServer, PlayReportsReachATrackerOnItsOwnPort) {
  qeb::test::TempDir dir;
  qeb::test::TrackingSink sink(dir.file("sink.log"));
  ASSERT_NE(sink.Port(), 80);
  CAppInfo app;
  app.Set("QEBAx", "test", "1.0", 1200);
  CServiceLocator locator;
  ASSERT_TRUE(locator.Initialize(nullptr, &app));
  auto entry = std::make_unique<CServiceInfo>();
  entry->SetServiceInfo("AD Track", "127.0.0.1", "/co/co.html", static_cast<std::uint16_t>(sink.Port()), 0x7F000001);
  ASSERT_TRUE(locator.AddServicefInfo(std::move(entry), SERVICE_CONFIG_PRIMARY));
  auto run = Run(0, qeb::ads::CAdsServer::TrackingLocationOf(locator));
  const std::string co = "/co?fid=2&rpt=" + kRpt + "&loc=127.0.0.1:1/t&affid=1200&af=1&seq=";
  ASSERT_EQ(run->Get(co + "30"), 0);
  ASSERT_EQ(run->Get(co + "30"), 0);  // the same play: not counted again
  ASSERT_EQ(run->Get(co + "31"), 0);
  EXPECT_EQ(WaitSql(folder_, "select count(*) from ad_Playcount where file_id=2", "2"), "2");
  auto entries = sink.WaitFor(2);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.path, "/co/co.html");
    EXPECT_EQ(e.ad, "2");
    EXPECT_TRUE(e.layoutOk) << e.problem;
  }
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A client that asks for an 8 MiB ad and reads nothing: while the server
// holds the reply it spends no more CPU than when idle (it used to retry
// the write every 100 us), an honest request is answered meanwhile, and
// once the client has taken nothing for the stall time the connection is
// closed and nothing is counted.
TEST_F(AdServer, ANonReaderCostsNoCpuAndIsCutOff) {
  qeb::test::ScopedSettings stall("[adserver]\nreply_stall_ms = 3000\n");
  {
    CDBOperator db;
    ASSERT_EQ(db.Initialize(folder_.c_str(), "UserData", false), 0u);
    AdFixture large;
    large.fileId = 40;
    large.size = 8 * 1024 * 1024;
    ASSERT_EQ(qeb::test::SaveAd(db, large, folder_), 0u);
  }
  auto run = Run();
  using Clock = std::chrono::steady_clock;
  // The server's cost at rest, in this process (its start loop included).
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = (CpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();

  const int fd = AskAndReadNothing(run->server().GetPort(), 40, 40);
  ASSERT_GE(fd, 0);

  cpu0 = CpuSeconds();
  t0 = Clock::now();
  std::string body;
  EXPECT_EQ(run->Get("/popad", &body), 0);  // answered while the reply is held
  EXPECT_EQ(body.size(), 115u);
  // Only the reset ends the wait (bounded: it catches a server that never
  // lets go).
  pollfd p{fd, POLLRDHUP, 0};
  int ready = poll(&p, 1, 30000);
  const double held = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  EXPECT_EQ(ready, 1);
  EXPECT_NE(p.revents & (POLLERR | POLLHUP | POLLRDHUP), 0) << p.revents;
  close(fd);
  // Near idle: a margin of 5 % of a core over the rest figure (the old
  // retry loop took about 20 % more in this build).
  EXPECT_LT(cpu / held, idle + 0.05) << "held " << held << " s, CPU " << cpu << " s, idle " << idle << " s/s";
  EXPECT_EQ(Sql(folder_, "select count(*) from ad_Playcount where file_id=40"), "0");
  // The slot is free again: the same ad goes out in full to a reader.
  EXPECT_EQ(run->Get("/co?fid=40&seq=41&rpt=" + kRpt + "&loc=x/t&affid=1&af=1", &body), 0);
  EXPECT_EQ(body.size(), 8u * 1024 * 1024);
}

// Stopping and destroying the server while replies wait for room: one
// client that reads nothing, then four at once on the same ad. The
// facade's last pass tells each parked reply that its connection is gone,
// which used to reach a facade already half torn down (a crash at every
// stop, the hub's and the host's included). The server must end cleanly,
// every client must see its connection end, and nothing is counted.
TEST_F(AdServer, StoppedWhileRepliesWaitForRoom) {
  {
    CDBOperator db;
    ASSERT_EQ(db.Initialize(folder_.c_str(), "UserData", false), 0u);
    AdFixture large;
    large.fileId = 41;
    large.size = 5 * 1024 * 1024;
    ASSERT_EQ(qeb::test::SaveAd(db, large, folder_), 0u);
  }
  for (int clients : {1, 4}) {
    SCOPED_TRACE(clients);
    auto run = Run();
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      fds.push_back(AskAndReadNothing(run->server().GetPort(), 41, 100 + i));
      ASSERT_GE(fds.back(), 0);
    }
    run.reset();  // Stop, Start returns, the server is destroyed
    for (int fd : fds) {
      EXPECT_TRUE(qeb::test::ConnectionEnds(fd, std::chrono::seconds(10)));
      close(fd);
    }
  }
  EXPECT_EQ(Sql(folder_, "select count(*) from ad_Playcount where file_id=41"), "0");
}

TEST_F(AdServer, TruncatedStoreContentCountsNothing) {
  // A segment missing in the middle: the stream ends short and the play
  // is neither counted nor reported.
  Sql(folder_, "delete from file_content where file_id=1 and segment_id=1;");
  qeb::test::TempDir dir;
  qeb::test::TrackingSink sink(dir.file("sink.log"));
  auto run = Run(0, sink.Loc());
  std::string body;
  EXPECT_EQ(run->Get("/co?fid=1&seq=7&rpt=" + kRpt + "&loc=" + sink.Loc() + "&affid=1&af=1", &body), 18);
  EXPECT_EQ(body.size(), 65536u);  // the stream ends where the store's content does
  // A complete play afterwards is the only one reported.
  ASSERT_EQ(run->Get("/co?fid=2&seq=8&rpt=" + kRpt + "&loc=" + sink.Loc() + "&affid=1&af=1"), 0);
  auto entries = sink.WaitFor(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ad, "2");
  EXPECT_EQ(Sql(folder_, "select count(*) from ad_Playcount where file_id=1"), "0");
  EXPECT_EQ(Sql(folder_, "select PlayedCount from AdFile_Info where file_id=1"), "0");
}

TEST_F(AdServer, ABusyStoreIsRetriedBeforeTheRequestFails) {
  // Another process holds the database for a second. Each store call
  // waits 300 ms for it; the streaming loop asks nine times before it
  // gives up, so the ad still goes out once the lock is released.
  qeb::store::Seams().busyTimeoutMs = 300;
  auto run = Run();
  std::string body;
  {
    qeb::test::FakeProcess holder(
        {"/usr/bin/python3", qeb::test::SourcePath("tests/ads/store/hold_lock.py"), folder_ + "/QEB", "exclusive"},
        [](const std::string& out) { return qeb::test::HasLine(out, "LOCKED"); }, std::chrono::seconds(30));
    ASSERT_TRUE(qeb::test::HasLine(holder.Output(), "LOCKED"));
    std::thread release([&holder] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      holder.Stop();
    });
    EXPECT_EQ(run->Get("/co?fid=2&seq=12&rpt=" + kRpt + "&loc=127.0.0.1:1/t&affid=1&af=1", &body), 0);
    release.join();
  }
  qeb::store::ResetSeams();
  AdFixture gif;
  gif.fileId = 2;
  gif.extension = "gif";
  gif.size = 100;
  EXPECT_EQ(body, qeb::test::AdContent(gif));
}

TEST_F(AdServer, AStoreLockedAtStartIsOpenedOnceTheLockIsGone) {
  // The sqlite3 program holds the write lock while the server starts, so
  // the server's store cannot open; each store call waits 200 ms.
  struct SeamsReset {
    ~SeamsReset() { qeb::store::ResetSeams(); }
  } reset;  // after the server has gone
  qeb::store::Seams().busyTimeoutMs = 200;
  const std::string co = "/co?fid=2&rpt=" + kRpt + "&loc=127.0.0.1:1/t&affid=1&af=1&seq=";
  std::unique_ptr<ServerRun> run;
  std::string body;
  {
    qeb::test::FakeProcess holder(
        {"/usr/bin/sqlite3", "-batch", folder_ + "/QEB", "-cmd", "BEGIN IMMEDIATE;", "-cmd", ".print LOCKED"},
        [](const std::string& out) { return qeb::test::HasLine(out, "LOCKED"); }, std::chrono::seconds(30));
    ASSERT_TRUE(qeb::test::HasLine(holder.Output(), "LOCKED"));
    run = Run();
    // Still locked: a miss, and nothing counted.
    EXPECT_EQ(run->Get(co + "1", &body), 0);
    EXPECT_EQ(body, "");
  }  // the holder ends, and its lock with it
  AdFixture gif;
  gif.fileId = 2;
  gif.extension = "gif";
  gif.size = 100;
  EXPECT_EQ(run->Get(co + "2", &body), 0);
  EXPECT_EQ(body, qeb::test::AdContent(gif));
  // The store is open for writing too: the play is counted.
  EXPECT_EQ(WaitSql(folder_, "select count(*) from ad_Playcount where file_id=2", "1"), "1");
}

}  // namespace
