// Download manager: order, retries, cancelling, the rate cap and the
// schemes it fetches, against the fake service's file routes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ads/download/down_manager.h"
#include "ads/download/event_listener.h"
#include "common/test_util.h"
#include "service/service_fake_client.h"

using qeb::test::ServiceFake;
using qeb::test::TempDir;

namespace {

// Counts records released through FreeInt. Tests compare it before and after a call to check that
// the manager freed a task's record.
std::atomic<int> g_freed{0};
void FreeInt(void* p) {
  delete static_cast<int*>(p);
  ++g_freed;
}

// Builds a TaskID that owns a heap int. pfnFree lets whoever drops the task release the record,
// and the int is read back in Recorder to tell which task finished.
TaskID MakeId(std::uint32_t type, int value) {
  TaskID id;
  id.nFileType = type;
  id.pRecord = new int(value);
  id.pfnFree = &FreeInt;
  return id;
}

// One finished event, reduced to copies, because the listener frees the record the event pointed
// at.
struct Finished {
  std::uint32_t type;
  int value;
  unsigned status;
};

// The download manager's listener: records each event and frees the
// record, as the file manager's updaters do.
class Recorder : public CEventListener {
 public:
  // Called from outside the test's thread, hence the lock and the condition variable. The fields
  // are copied out before FreeTaskRecord, since the record is gone afterwards.
  int EventListen(unsigned event, void* data, unsigned status) override {
    EXPECT_EQ(event, DOWNLOAD_EVENT_FINISHED);
    const TaskID& id = *static_cast<TaskID*>(data);
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back({id.nFileType, *static_cast<int*>(id.pRecord), status});
    FreeTaskRecord(id);
    cv_.notify_all();
    return 0;
  }
  using CEventListener::EventListen;
  // Waits until at least n events are recorded. It returns false on timeout, so ASSERT_TRUE fails
  // instead of the test hanging.
  bool WaitFor(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Returns a copy taken under the lock, so callers can iterate while events keep arriving.
  std::vector<Finished> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Finished> events_;
};

// A downloader that only notes when it ran.
class NotingDownloader : public CDownloader {
 public:
  // All downloaders of one test share the order vector and its mutex, so the order in which they
  // ran can be compared afterwards.
  NotingDownloader(std::vector<int>* order, std::mutex* m, int id) : order_(order), m_(m), id_(id) {}
  // Records its id and reports DOWN_DONE without any I/O.
  int BeginDownload() override {
    std::lock_guard<std::mutex> lock(*m_);
    order_->push_back(id_);
    SetStatus(DOWN_DONE);
    return 0;
  }
  int EndDownload() override { return 0; }

 private:
  std::vector<int>* order_;
  std::mutex* m_;
  int id_;
};

// tries defaults to 3, the count the failing-URL test expects to see as requests.
CDownTask* NewTask(TaskID id, int priority, int tries = 3) {
  auto* t = new CDownTask();
  t->Initialize(id, priority, tries, nullptr);
  return t;
}

CHttpDownloader* NewDownloader(const std::string& url, const std::string& file) {
  auto* d = new CHttpDownloader();
  d->Initialize(url.c_str(), file.c_str(), "QEBPlayer test");
  return d;
}

// Counts only GET requests whose path matches exactly.
int CountGets(const ServiceFake& fake, const std::string& path) {
  int n = 0;
  for (const auto& e : fake.Log()) n += e.method == "GET" && e.path == path;
  return n;
}

}  // namespace

// A plain CEventListener refuses both pointer-carrying forms with -1. It keeps the last all-number
// triple for LastEvent, LastParam1 and LastParam2.
TEST(EventListener, PlainBaseKeepsTheNumberTripleAndRefusesPointers) {
  CEventListener l;
  EXPECT_EQ(l.GetListenerName(), "");
  int x = 0;
  EXPECT_EQ(l.EventListen(1, static_cast<void*>(&x), 2u), -1);
  EXPECT_EQ(l.EventListen(1, 2u, static_cast<void*>(&x)), -1);
  EXPECT_EQ(l.EventListen(5, 6, 7), 0);
  EXPECT_EQ(l.LastEvent(), 5u);
  EXPECT_EQ(l.LastParam1(), 6u);
  EXPECT_EQ(l.LastParam2(), 7u);
  EXPECT_EQ(l.SetListenerName("files"), 0);
  EXPECT_EQ(l.GetListenerName(), "files");
}

// Priorities 0, 2, 1, 2 for ids 0 to 3. Ids 1 and 3 share the highest priority and run in the
// order added, then id 2, then id 0, giving {1, 3, 2, 0}. A second Initialize or StartDown returns
// -1.
TEST(DownManager, RunsByPriorityLargerFirstAndEqualOnesInOrderAdded) {
  Recorder rec;
  CDownManager mgr;
  ASSERT_EQ(mgr.Initialize(&rec), 0);
  EXPECT_EQ(mgr.Initialize(&rec), -1);
  std::vector<int> order;
  std::mutex m;
  const int priorities[] = {0, 2, 1, 2};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(mgr.AddTask(NewTask(MakeId(3, i), priorities[i]), new NotingDownloader(&order, &m, i)), 0);
  }
  ASSERT_EQ(mgr.StartDown(), 0);
  EXPECT_EQ(mgr.StartDown(), -1);
  ASSERT_TRUE(rec.WaitFor(4));
  mgr.UnInitialize();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 0}));
  for (const auto& e : rec.Events()) EXPECT_EQ(e.status, CDownloader::DOWN_DONE);
}

// Null arguments and a pair already queued are refused. Cancelling a TaskID never added returns
// -1; its record is a stack int, which is never freed. UnInitialize frees the one queued record
// without running the downloader.
TEST(DownManager, RefusesNullAndTheSamePairTwice) {
  Recorder rec;
  CDownManager mgr;
  ASSERT_EQ(mgr.Initialize(&rec), 0);
  std::vector<int> order;
  std::mutex m;
  CDownTask* task = NewTask(MakeId(3, 1), 0);
  CDownloader* d = new NotingDownloader(&order, &m, 1);
  EXPECT_EQ(mgr.AddTask(nullptr, d), -1);
  EXPECT_EQ(mgr.AddTask(task, nullptr), -1);
  ASSERT_EQ(mgr.AddTask(task, d), 0);
  EXPECT_EQ(mgr.AddTask(task, d), -1);
  int other = 9;
  TaskID unknown;
  unknown.nFileType = 3;
  unknown.pRecord = &other;
  EXPECT_EQ(mgr.CancelTask(unknown), -1);
  int before = g_freed;
  mgr.UnInitialize();  // the queued task's record is freed with it
  EXPECT_EQ(g_freed, before + 1);
  EXPECT_TRUE(order.empty());
}

// With zero tries the downloader never runs, yet the listener still gets one event, with status
// DOWN_IDLE.
TEST(DownManager, TaskWithNoTriesReportsIdle) {
  Recorder rec;
  CDownManager mgr;
  ASSERT_EQ(mgr.Initialize(&rec), 0);
  std::vector<int> order;
  std::mutex m;
  ASSERT_EQ(mgr.AddTask(NewTask(MakeId(5, 7), 1, 0), new NotingDownloader(&order, &m, 7)), 0);
  ASSERT_EQ(mgr.StartDown(), 0);
  ASSERT_TRUE(rec.WaitFor(1));
  mgr.UnInitialize();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(rec.Events()[0].status, CDownloader::DOWN_IDLE);
}

// The fake serves a good file, a larger file for the rate cap, one that stalls, a 404, and a 302
// pointing at a file: URL.
class DownloadFake : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<ServiceFake>(R"({"files": {
        "/files/ok.bin": {"size": 3000, "seed": 7},
        "/files/capped.bin": {"size": 30000, "seed": 9},
        "/files/stall.bin": {"size": 4000, "stall": true},
        "/files/gone.bin": {"status": 404, "text": "missing"},
        "/files/redirect.bin": {"status": 302, "text": "", "headers": {"Location": "file:///etc/hostname"}}}})");
    ASSERT_EQ(mgr_.Initialize(&rec_), 0);
  }
  void TearDown() override { mgr_.UnInitialize(); }
  // Builds an http URL on the fake's host and port.
  std::string Url(const std::string& path) { return "http://" + fake_->HostPort() + path; }

  TempDir dir_;
  std::unique_ptr<ServiceFake> fake_;
  Recorder rec_;
  CDownManager mgr_;
};

TEST_F(DownloadFake, FetchesIntoTheFileMakingItsFolders) {
  std::string file = dir_.file("a/b/ok.bin");
  ASSERT_EQ(mgr_.AddTask(NewTask(MakeId(1, 1), 2), NewDownloader(Url("/files/ok.bin"), file)), 0);
  ASSERT_EQ(mgr_.StartDown(), 0);
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(rec_.Events()[0].status, CDownloader::DOWN_DONE);
  std::string got;
  ASSERT_EQ(qeb::test::RunCommand("openssl dgst -sha512 -r " + file + " | cut -c1-128", &got), 0);
  std::string want;
  ASSERT_EQ(qeb::test::RunCommand("curl -s " + Url("/files/ok.bin") + " | openssl dgst -sha512 -r | cut -c1-128", &want), 0);
  EXPECT_EQ(got, want);
}

// The 404 and the redirect each use the default three tries. The file: URL never reaches the fake,
// so waiting for three events covers all three tasks.
TEST_F(DownloadFake, FailingUrlsAreTriedThreeTimesThenReportedFailed) {
  struct Case {
    const char* url;
    int expectedGets;  // requests that reach the fake
  } cases[] = {
      {"/files/gone.bin", 3},
      // Redirects are not followed (and never to another scheme).
      {"/files/redirect.bin", 3},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(mgr_.AddTask(NewTask(MakeId(3, 1), 0), NewDownloader(Url(c.url), dir_.file("x.bin"))), 0);
  }
  // A scheme other than http and https is refused before any request.
  ASSERT_EQ(mgr_.AddTask(NewTask(MakeId(3, 2), 0), NewDownloader("file:///etc/hostname", dir_.file("y.bin"))), 0);
  ASSERT_EQ(mgr_.StartDown(), 0);
  ASSERT_TRUE(rec_.WaitFor(3));
  for (const auto& e : rec_.Events()) EXPECT_EQ(e.status, CDownloader::DOWN_FAILED);
  for (const auto& c : cases) EXPECT_EQ(CountGets(*fake_, c.url), c.expectedGets) << c.url;
  EXPECT_EQ(qeb::test::ReadFile(dir_.file("y.bin")), "");
  // x.bin must not hold the redirect target's contents, showing that the Location header was not
  // followed.
  EXPECT_EQ(qeb::test::ReadFile(dir_.file("x.bin")).find(qeb::test::ReadFile("/etc/hostname")), std::string::npos);
}

TEST_F(DownloadFake, CancelDropsAQueuedTaskSilentlyAndEndsTheRunningOneOnly) {
  // The running task gets priority 2, so it starts first on the stalling route while the
  // priority-1 task stays queued.
  TaskID running = MakeId(4, 1);
  TaskID queued = MakeId(4, 2);
  ASSERT_EQ(mgr_.AddTask(NewTask(running, 2), NewDownloader(Url("/files/stall.bin"), dir_.file("s.bin"))), 0);
  ASSERT_EQ(mgr_.AddTask(NewTask(queued, 1), NewDownloader(Url("/files/ok.bin"), dir_.file("q.bin"))), 0);
  ASSERT_EQ(mgr_.StartDown(), 0);
  // Cancelling waits until the fake reports the stall, so the first download is surely in flight.
  ASSERT_TRUE(fake_->WaitFor([](const std::vector<qeb::test::FakeLogEntry>& log) {
    for (const auto& e : log) {
      if (e.outcome == "stalled") return true;
    }
    return false;
  }));
  int before = g_freed;
  // Cancelling the queued task frees its record at once and sends no event: only two events arrive
  // in all.
  EXPECT_EQ(mgr_.CancelTask(queued), 0);
  EXPECT_EQ(g_freed, before + 1);  // the queued task's record went with it
  // The task is gone after the first cancel, so a second cancel returns -1.
  EXPECT_EQ(mgr_.CancelTask(queued), -1);
  EXPECT_EQ(mgr_.CancelTask(running), 0);
  ASSERT_TRUE(rec_.WaitFor(1));
  // One more task after the cancel: it must not fail because of it, and
  // neither may a request of another HTTP object.
  ASSERT_EQ(mgr_.AddTask(NewTask(MakeId(1, 3), 2), NewDownloader(Url("/files/ok.bin"), dir_.file("n.bin"))), 0);
  ASSERT_TRUE(rec_.WaitFor(2));
  auto events = rec_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value, 1);
  EXPECT_EQ(events[0].status, CDownloader::DOWN_STOPPED);
  EXPECT_EQ(events[1].value, 3);
  EXPECT_EQ(events[1].status, CDownloader::DOWN_DONE);
  // A cancelled download counts as stopped, not as failed, so no retry follows.
  EXPECT_EQ(CountGets(*fake_, "/files/stall.bin"), 1);  // no further try after the cancel
  EXPECT_EQ(qeb::test::ReadFile(dir_.file("n.bin")).size(), 3000u);
  // The cancelled queued task never created its file.
  EXPECT_FALSE(std::ifstream(dir_.file("q.bin")).good());
  // A separate HTTP object must still complete a GET after the cancel.
  CHttpObjectEx other;
  FILE* f = std::fopen(dir_.file("o.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(other.Initialize(f, 512), 0);
  EXPECT_EQ(other.DoGet(Url("/files/ok.bin").c_str()), 0);
  std::fclose(f);
}

// StopDown returns only after the stopped event is delivered: the events are read right away, with
// no WaitFor.
TEST_F(DownloadFake, StopDownEndsAStalledDownloadAsStopped) {
  ASSERT_EQ(mgr_.AddTask(NewTask(MakeId(4, 1), 2), NewDownloader(Url("/files/stall.bin"), dir_.file("s.bin"))), 0);
  ASSERT_EQ(mgr_.StartDown(), 0);
  ASSERT_TRUE(fake_->WaitFor([](const std::vector<qeb::test::FakeLogEntry>& log) {
    for (const auto& e : log) {
      if (e.outcome == "stalled") return true;
    }
    return false;
  }));
  EXPECT_EQ(mgr_.StopDown(), 0);
  auto events = rec_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, CDownloader::DOWN_STOPPED);
}

// The cap is 19200 bytes per second: 30000 bytes cannot arrive in less
// than about 1.56 s, however fast the link (a loaded machine only makes it
// slower).
TEST_F(DownloadFake, CappedDownloadTakesAtLeastItsSizeOverTheCap) {
  ASSERT_EQ(mgr_.AddTask(NewTask(MakeId(3, 1), 0), NewDownloader(Url("/files/capped.bin"), dir_.file("c.bin"))), 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(mgr_.StartDown(), 0);
  ASSERT_TRUE(rec_.WaitFor(1));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rec_.Events()[0].status, CDownloader::DOWN_DONE);
  EXPECT_EQ(qeb::test::ReadFile(dir_.file("c.bin")).size(), 30000u);
  // 30000 * 1000 / 19200 is 1562 ms in integer arithmetic. Minus a 200 ms margin, the download
  // must take at least 1362 ms.
  EXPECT_GE(took, std::chrono::milliseconds(30000 * 1000 / CHttpDownloader::kMaxReceiveSpeed - 200));
}

// A trailing slash makes every component a folder. With a file name, the folders before it are
// created, as the stat checks. A regular file in the path makes the call fail.
TEST(MakeSureDirectoryPathExists, FoldersAndRefusals) {
  TempDir dir;
  EXPECT_TRUE(MakeSureDirectoryPathExists(dir.file("p/q/r/")));
  EXPECT_TRUE(MakeSureDirectoryPathExists(dir.file("p/q/r/file.bin")));
  struct stat st {};
  EXPECT_EQ(stat(dir.file("p/q/r").c_str(), &st), 0);
  qeb::test::WriteFile(dir.file("plain"), "x");
  EXPECT_FALSE(MakeSureDirectoryPathExists(dir.file("plain/sub/file.bin")));
}
