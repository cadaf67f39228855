// Channel files against the fake service: downloads into the type folders
// with digests checked, the index across restarts, changes, removals, and
// names from the list that must stay inside the data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ads/files/channel_file_updater.h"
#include "ads/files/files_test_util.h"
#include "common/test_util.h"
#include "service/service_fake_client.h"

using namespace qeb::test;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Every file under a folder, relative, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::string out;
  RunCommand("cd " + dir + " && find . -type f | sort", &out);
  // Splits the output at each newline. The last line ends in '\n', so the loop stops with at ==
  // out.size() and adds no empty entry, and an empty folder gives an empty vector.
  std::vector<std::string> files;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    files.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return files;
}

std::string Digest(const std::string& command) {
  std::string out;
  // The -r form prints the hex digest first, and a SHA-512 hex digest is exactly 128 characters,
  // so cut keeps only the digest and drops the name openssl appends; a file and the same bytes
  // fetched by curl then compare equal.
  RunCommand(command + " | openssl dgst -sha512 -r | cut -c1-128", &out);
  return out;
}

// Content the fake serves at each path: generated bytes of a given size and seed, or a fixed text.
// news2.png differs from news.png, so a new logo version shows in the digest.
const char* kFiles = R"("files": {
    "/files/news.png": {"size": 2048, "seed": 1},
    "/files/news2.png": {"size": 2100, "seed": 5},
    "/files/p1.jpg": {"size": 5000, "seed": 2},
    "/files/o.txt": {"text": "other file"}})";

// Builds the fake's scenario with three lists stamped 11, 12 and 13, each with R 3600. logoExtra
// is pasted after the logo files array inside the CHANNEL_LOGO object, so it must start with a
// comma, as the nf entry in SetUp does.
std::string Scenario(const std::string& logoFiles, const std::string& pictureFiles, const std::string& otherFiles,
                     const std::string& logoExtra = "") {
  return std::string(R"({"down": {"lists": {
      "CHANNEL_LOGO": {"timestamp": 11, "R": 3600, "files": [)") + logoFiles + R"(])" + logoExtra + R"(},
      "CHANNEL_PICTURE": {"timestamp": 12, "R": 3600, "files": [)" + pictureFiles + R"(]},
      "OTHER": {"timestamp": 13, "R": 3600, "files": [)" + otherFiles + R"(]}}},)" + kFiles + "}";
}

// The query with '&' in the URL lets the first test check that the index escapes it.
const char* kLogo =
    R"({"name": "news.png", "urls": ["/files/news.png?a=1&b=2"], "chids": [18, 19], "version": 1, "checksum": "auto"})";
const char* kPicture = R"({"name": "p1.jpg", "urls": ["/files/p1.jpg"], "chids": [18], "version": 1, "checksum": "auto"})";
const char* kOther = R"({"name": "o.txt", "urls": ["/files/o.txt"], "chids": [5], "version": 3, "checksum": "auto"})";

// Wires one fake service, one server entry, one download manager and one router. Each Make then
// puts a fresh updater behind the router, reading whatever index the last one saved.
class ChannelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.file("data");
    mkdir(data_.c_str(), 0755);
    // The nf entry on the logo list makes the first run report a NOFILE event for type 2 with ids
    // 20 and 21.
    fake_ = std::make_unique<ServiceFake>(Scenario(kLogo, kPicture, kOther, R"(, "nf": [[20, 21]])"));
    servers_.Add("127.0.0.1", fake_->httpPort(), "/dl/TransferServlet");
    // Download events reach the router first, so they can go to whichever updater Make installed
    // last.
    ASSERT_EQ(mgr_.Initialize(&router_), 0);
  }
  void TearDown() override {
    mgr_.UnInitialize();
    Drop();
  }

  void Make(bool start = true) {
    up_ = std::make_unique<CChannelFileUpdater>();
    // The clock reads now_ through this, so tests move the updater's time by changing now_.
    up_->SetClock([this] { return now_; });
    // Initialize reads the saved index and reports the files it keeps, as the second half of the
    // first test shows before any Cycle.
    ASSERT_EQ(up_->Initialize(&events_, "US", servers_.Get(), &mgr_, data_.c_str(), &app_), 0);
    {
      std::lock_guard<std::mutex> lock(router_.mutex);
      router_.updater = up_.get();
    }
    // StartDown runs once per fixture. With start false, downloads stay queued until a test starts
    // the manager itself.
    if (start && !started_) {
      ASSERT_EQ(mgr_.StartDown(), 0);
      started_ = true;
    }
  }
  void Drop() {
    std::lock_guard<std::mutex> lock(router_.mutex);
    // The router is cleared before the updater is destroyed, so a late event frees its task record
    // instead of reaching a freed updater.
    router_.updater = nullptr;
    up_.reset();  // saves the index
  }
  void Cycle(bool wait = true) {
    {
      std::lock_guard<std::mutex> lock(router_.mutex);
      // Update holds the same lock the router takes for events, so a cycle never overlaps an event
      // delivered to the updater.
      up_->Update();
    }
    if (wait) {
      ASSERT_TRUE(WaitIdle(mgr_));
    }
  }
  // The fake's log from the last Mark on.
  std::vector<FakeLogEntry> Log() const {
    auto log = fake_->Log();
    // min keeps the start inside the log when the mark is past its end, and the cast is for
    // iterator arithmetic.
    return std::vector<FakeLogEntry>(log.begin() + static_cast<long>(std::min(mark_, log.size())), log.end());
  }
  std::vector<FakeLogEntry> Lists() const {
    std::vector<FakeLogEntry> out;
    for (auto& e : Log()) {
      if (e.route == "down") out.push_back(e);
    }
    return out;
  }
  void Mark() { mark_ = fake_->Log().size(); }
  int Gets() const {
    int n = 0;
    // "files" entries are file downloads; list requests are logged under "down".
    for (const auto& e : Log()) n += e.route == "files";
    return n;
  }
  std::string Url(const std::string& path) const { return "http://" + fake_->HostPort() + path; }

  TempDir dir_;
  std::string data_;
  std::unique_ptr<ServiceFake> fake_;
  ServerList servers_;
  CAppInfo app_ = TestApp();
  FileEventRecorder events_;
  DownloadRouter router_;
  CDownManager mgr_;
  std::unique_ptr<CChannelFileUpdater> up_;
  // The fixed start time is also the value ListAnswerChecks expects as the stamped update time.
  std::int64_t now_ = 1800000000;
  bool started_ = false;
  std::size_t mark_ = 0;
};

}  // namespace

TEST_F(ChannelFiles, FirstRunDownloadsEveryFileIntoItsFolderAndRestartDownloadsNothing) {
  Make();
  Cycle();
  // Requests: logos, pictures, other, each with the type's last time stamp.
  auto asked = Lists();
  ASSERT_EQ(asked.size(), 3u);
  const char* order[] = {"CHANNEL_LOGO", "CHANNEL_PICTURE", "OTHER"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(asked[i].requestXml.find(std::string("<FILE_TYPE>") + order[i] + "<"), std::string::npos);
    // No list time stamp is known on a first run, so every request carries 0.
    EXPECT_NE(asked[i].requestXml.find("timestamp=\"0\""), std::string::npos);
    // The message reads problems[0] only when the expectation fails, that is, only when problems
    // is not empty.
    EXPECT_TRUE(asked[i].problems.empty()) << asked[i].problems[0];
  }
  EXPECT_EQ(Tree(data_), (std::vector<std::string>{"./logo/news.png", "./other/o.txt", "./picture/p1.jpg"}));
  EXPECT_EQ(Digest("cat " + data_ + "/logo/news.png"), Digest("curl -s '" + Url("/files/news.png") + "'"));
  EXPECT_EQ(Digest("cat " + data_ + "/picture/p1.jpg"), Digest("curl -s " + Url("/files/p1.jpg")));
  EXPECT_EQ(ReadFile(data_ + "/other/o.txt"), "other file");
  auto lines = events_.Lines();
  // Sorting makes the check independent of the order in which the downloads finished.
  std::sort(lines.begin(), lines.end());
  // Types here are 1 picture, 2 logo and 4 other. The NOFILE line has an empty path, hence the two
  // spaces.
  EXPECT_EQ(lines, (std::vector<std::string>{"NOFILE 2  20,21", "READY 1 " + data_ + "/picture/p1.jpg 18",
                                              "READY 2 " + data_ + "/logo/news.png 18,19",
                                              "READY 4 " + data_ + "/other/o.txt 5"}));

  // The index: well-formed (the URL's "&" escaped), read back at the next
  // start, which reports every file before asking anything.
  Drop();
  std::string index = data_ + "/DownDatabase.Xml";
  // xmllint exits with 0 only for well-formed XML.
  EXPECT_EQ(RunCommand("xmllint --noout " + index), 0);
  EXPECT_NE(ReadFile(index).find("news.png?a=1&amp;b=2"), std::string::npos);
  events_.Clear();
  Mark();
  Make();
  lines = events_.Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"READY 1 " + data_ + "/picture/p1.jpg 18",
                                              "READY 2 " + data_ + "/logo/news.png 18,19",
                                              "READY 4 " + data_ + "/other/o.txt 5"}));
  // Building the updater alone sends no request.
  EXPECT_TRUE(Log().empty());
  // Ten seconds on, the picture and other lists are still within their 3600 s interval.
  now_ += 10;
  Cycle();
  // Only the logos are asked at the first cycle; nothing is downloaded.
  asked = Lists();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].requestXml.find("<FILE_TYPE>CHANNEL_LOGO<"), std::string::npos);
  // The index keeps no list time stamp: the first list after a start is a
  // full one.
  EXPECT_NE(asked[0].requestXml.find("timestamp=\"0\""), std::string::npos);
  EXPECT_EQ(Gets(), 0);
}

TEST_F(ChannelFiles, ChangesRemovalsAndBadDigestsAfterTheInterval) {
  Make();
  Cycle();
  events_.Clear();
  Mark();
  // A new logo version, the picture gone, another file with a wrong digest,
  // and a channel id change of the other file (same version).
  fake_->SetScenario(Scenario(
      R"({"name": "news.png", "urls": ["/files/news2.png"], "chids": [18, 19], "version": 2, "checksum": "auto"})", "",
      R"({"name": "o.txt", "urls": ["/files/o.txt"], "chids": [5, 6], "version": 3, "checksum": "auto"},
         {"name": "bad.bin", "urls": ["/files/p1.jpg"], "chids": [7], "version": 1, "checksum": "wrong"})"));
  // Half of the 3600 s interval: no list is due.
  now_ += 1800;
  Cycle();
  EXPECT_TRUE(Log().empty());  // not due yet
  // The full interval has now passed, so all three lists are due.
  now_ += 1800;
  Cycle();
  EXPECT_EQ(Lists().size(), 3u);
  EXPECT_EQ(Gets(), 1 + 1);  // the new logo, the file with the wrong digest (a success to the download)
  // bad.bin is not kept after its digest fails, and no event names it. p1.jpg is deleted because
  // it left the list.
  EXPECT_EQ(Tree(data_), (std::vector<std::string>{"./logo/news.png", "./other/o.txt"}));
  EXPECT_EQ(Digest("cat " + data_ + "/logo/news.png"), Digest("curl -s " + Url("/files/news2.png")));
  auto lines = events_.Lines();
  std::sort(lines.begin(), lines.end());
  // o.txt keeps version 3 and is not fetched again, yet its new channel ids are reported.
  EXPECT_EQ(lines, (std::vector<std::string>{"READY 2 " + data_ + "/logo/news.png 18,19",
                                              "READY 4 " + data_ + "/other/o.txt 5,6",
                                              "REMOVED 1 " + data_ + "/picture/p1.jpg 18"}));
}

TEST_F(ChannelFiles, NamesThatLeaveTheFolderAreDroppedAndTheRestOfTheListCounts) {
  // Every bad name shares the URL of ok.png, so one download in all shows that none of them was
  // fetched.
  fake_->SetScenario(Scenario(
      R"({"name": "../evil.png", "urls": ["/files/news.png"], "chids": [1]},
         {"name": "..", "urls": ["/files/news.png"], "chids": [1]},
         {"name": ".", "urls": ["/files/news.png"], "chids": [1]},
         {"name": "a\\b.png", "urls": ["/files/news.png"], "chids": [1]},
         {"name": "sub/x.png", "urls": ["/files/news.png"], "chids": [1]},
         {"name": "/etc/evil", "urls": ["/files/news.png"], "chids": [1]},
         {"name": "ok.png", "urls": ["/files/news.png"], "chids": [2], "checksum": "auto"})",
      "", ""));
  Make();
  Cycle();
  // The tree of the whole temp folder shows that nothing was written beside or above the data
  // folder.
  EXPECT_EQ(Tree(dir_.path()), (std::vector<std::string>{"./data/logo/ok.png"}));
  // The check covers a temporary file at the absolute name from the list.
  EXPECT_FALSE(Exists("/etc/evil.tmp"));
  EXPECT_EQ(Gets(), 1);
}

TEST_F(ChannelFiles, AVersionChangeWhileQueuedCancelsTheOldDownload) {
  // The download thread is not started, so the first logo download is still queued when the new
  // version arrives.
  Make(/*start=*/false);
  Cycle(/*wait=*/false);  // queued, the download thread not yet running
  fake_->SetScenario(Scenario(
      R"({"name": "news.png", "urls": ["/files/news2.png"], "chids": [18, 19], "version": 2, "checksum": "auto"})",
      kPicture, kOther));
  // One full interval on, the logo list is due again and brings version 2.
  now_ += 3600;
  Cycle(/*wait=*/false);
  ASSERT_EQ(mgr_.StartDown(), 0);
  started_ = true;
  ASSERT_TRUE(WaitIdle(mgr_));
  int logoGets = 0;
  for (const auto& e : fake_->Log()) {
    // The old URL was never requested: its queued task was cancelled before the thread ran.
    EXPECT_NE(e.path, "/files/news.png");
    logoGets += e.path == "/files/news2.png";
  }
  EXPECT_EQ(logoGets, 1);
  EXPECT_EQ(Digest("cat " + data_ + "/logo/news.png"), Digest("curl -s " + Url("/files/news2.png")));
}

// Answers read without a server: what makes a list invalid, and what still
// counts from an invalid one.
TEST_F(ChannelFiles, ListAnswerChecks) {
  // The fixture's updater is unused here; each case builds its own.
  Make(false);
  const std::string head =
      R"(<X_GET_DOWNLOAD_FILE_LIST_RESPONSE result="Success" docver="2.0" timestamp="77"><FILES type="CHANNEL_LOGO" localdir="l" basedir="b">)";
  const std::string tail = "</FILES></X_GET_DOWNLOAD_FILE_LIST_RESPONSE>";
  struct Case {
    const char* name;
    std::string answer;
    int result;
    bool stamped;        // nLastUpdateTime and nVersion taken
    std::uint32_t interval;
  } cases[] = {
      {"valid", "junk before " + head + "<R>600</R><F name=\"a\"><U>http://x/a</U><V></V></F>" + tail, 0, true, 600},
      {"R above the cap", head + "<R>999999</R>" + tail, 0, true, 172800},
      {"negative R", head + "<R>-4</R>" + tail, 0, true, 172800},
      {"R without text", head + "<R/>" + tail, -1, true, 86400},
      {"U without text", head + "<F name=\"a\"><U/></F>" + tail, -1, true, 86400},
      {"CHID without text", head + "<F name=\"a\"><CHID></CHID></F>" + tail, -1, true, 86400},
      {"empty checksum", head + "<F name=\"a\"><Checksum/></F>" + tail, -1, true, 86400},
      {"F without name", head + "<F><U>http://x</U></F>" + tail, -1, true, 86400},
      {"other type", R"(<X_GET_DOWNLOAD_FILE_LIST_RESPONSE result="Success" docver="2.0" timestamp="77"><FILES type="OTHER" localdir="l" basedir="b"></FILES></X_GET_DOWNLOAD_FILE_LIST_RESPONSE>)", -1, true, 86400},
      {"no FILES", R"(<X_GET_DOWNLOAD_FILE_LIST_RESPONSE result="Success" docver="2.0" timestamp="77"/>)", -1, true, 86400},
      {"lower-case result", R"(<X_GET_DOWNLOAD_FILE_LIST_RESPONSE result="success" docver="2.0" timestamp="77"/>)", -1, false, 86400},
      {"no timestamp", R"(<X_GET_DOWNLOAD_FILE_LIST_RESPONSE result="Success" docver="2.0"/>)", -1, false, 86400},
      {"no docver", R"(<X_GET_DOWNLOAD_FILE_LIST_RESPONSE result="Success" timestamp="77"/>)", -1, false, 86400},
      {"not XML", "<X_GET_DOWNLOAD_FILE_LIST_RESPONSE", -1, false, 86400},
  };
  // A fresh updater and folder per case keep one answer's stamps and interval from carrying over
  // to the next.
  for (const auto& c : cases) {
    TempDir data;
    CChannelFileUpdater up;
    // A fixed clock makes a stamped nLastUpdateTime equal 1800000000.
    up.SetClock([] { return 1800000000; });
    ASSERT_EQ(up.Initialize(nullptr, "US", servers_.Get(), &mgr_, data.path().c_str(), &app_), 0);
    // Type 2 is the logo type, so an answer for OTHER is refused. Text before the root element
    // does not matter, as the valid case shows. An answer with result, docver and timestamp stamps
    // the type even when its files fail. An R above the cap or below zero becomes 172800, and a
    // failed answer leaves the 86400 default.
    EXPECT_EQ(up.ParseFileList(2, c.answer), c.result) << c.name;
    EXPECT_EQ(up.TypeInfo(2).nLastUpdateTime, c.stamped ? 1800000000 : 0) << c.name;
    EXPECT_EQ(up.TypeInfo(2).nVersion, c.stamped ? 77u : 0u) << c.name;
    EXPECT_EQ(up.TypeInfo(2).nRequestInterval, c.interval) << c.name;
  }
}

// Index records kept at start: only completed files of the type's own
// folder that exist.
TEST_F(ChannelFiles, IndexKeepsOnlyCompletedFilesInPlace) {
  mkdir((data_ + "/picture").c_str(), 0755);
  WriteFile(data_ + "/picture/a.jpg", "a");
  WriteFile(data_ + "/picture/b.jpg", "b");
  WriteFile(dir_.file("outside.jpg"), "o");
  auto f = [](const std::string& file, const std::string& name, const std::string& status) {
    return "<F file=\"" + file + "\" name=\"" + name + "\"><RemoteLocation>http://x/" + name +
           "</RemoteLocation><CHID>4</CHID><Version>2</Version><Status>" + status + "</Status></F>";
  };
  // a.jpg is completed and present; b.jpg is still downloading; outside.jpg lies outside the
  // picture folder; gone.jpg has no file.
  std::string files = f("picture/a.jpg", "a.jpg", "Completed") + f("picture/b.jpg", "b.jpg", "Downloading") +
                      f("../outside.jpg", "../outside.jpg", "Completed") + f("picture/gone.jpg", "gone.jpg", "Completed");
  WriteFile(data_ + "/DownDatabase.Xml",
            "<DownloadFileDatabase docver=\"1.0\"><FILES type=\"CHANNEL_LOGO\" lastUpdateTime=\"99\"><RequestInterval>50"
            "</RequestInterval></FILES><FILES type=\"CHANNEL_PICTURE\" lastUpdateTime=\"98\"><RequestInterval>60"
            "</RequestInterval>" + files + "</FILES><FILES type=\"OTHER\" lastUpdateTime=\"97\"><RequestInterval>70"
            "</RequestInterval></FILES></DownloadFileDatabase>");
  Make(false);
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"READY 1 " + data_ + "/picture/a.jpg 4"}));
  EXPECT_EQ(up_->TypeInfo(2).nLastUpdateTime, 0);   // logos: always asked after a start
  // Dropping b.jpg, outside.jpg or gone.jpg clears the picture time stamp, so the next picture
  // list is a full one.
  EXPECT_EQ(up_->TypeInfo(1).nLastUpdateTime, 0);   // a record was dropped
  EXPECT_EQ(up_->TypeInfo(4).nLastUpdateTime, 97);
  EXPECT_EQ(up_->TypeInfo(4).nRequestInterval, 70u);
  // A dropped record outside the folder leaves its file untouched.
  EXPECT_TRUE(Exists(dir_.file("outside.jpg")));

  // An index of another shape: defaults and an empty list.
  Drop();
  // Without RequestInterval the other type falls back to 86400, and its stamp of 1 is not kept.
  WriteFile(data_ + "/DownDatabase.Xml", "<DownloadFileDatabase docver=\"1.0\"><FILES type=\"OTHER\" lastUpdateTime=\"1\"/></DownloadFileDatabase>");
  events_.Clear();
  Make(false);
  EXPECT_TRUE(events_.Lines().empty());
  EXPECT_EQ(up_->TypeInfo(4).nLastUpdateTime, 0);
  EXPECT_EQ(up_->TypeInfo(4).nRequestInterval, 86400u);
}
