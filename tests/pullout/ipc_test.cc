// The command thread and the watchdog probe on real System V objects.
// Keys come from a temporary folder of the test's own, never the helper's
// fixed keys, so runs in parallel and a running helper are not disturbed.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "pullout/command_receiver.h"
#include "pullout/single_run.h"

namespace qeb::pullout {
namespace {

using namespace std::chrono_literals;

// Text written to a FILE*, read back at the end.
class MemoryLog {
 public:
  // The stream writes its buffer pointer and length into data_ and size_. Both are declared before
  // file_, so they are already set when this initializer runs.
  MemoryLog() : file_(open_memstream(&data_, &size_)) {}
  // The stream is closed before the buffer is freed, because closing updates data_ and size_ one
  // last time and leaves the buffer to the caller.
  ~MemoryLog() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  // Flushing brings data_ and size_ up to date with everything written so far. size_ does not
  // count the stream's terminating zero, so the string holds exactly the logged text.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Records handed over by the command thread, with the queue each came in.
class Inbox {
 public:
  // Each record is appended under the lock and all waiters are woken, so WaitFor rechecks the
  // count.
  void Put(const PullOutRecord& r) {
    std::lock_guard lock(m_);
    records_.push_back(r);
    cv_.notify_all();
  }
  // A later status replaces an earlier one. -1 stays the mark for no fatal call yet.
  void Fatal(int status) {
    std::lock_guard lock(m_);
    fatal_ = status;
    cv_.notify_all();
  }
  // Returns true once at least n records have arrived, and false if 20 seconds pass first. The
  // predicate also covers records that came before the wait began.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 20s, [&] { return records_.size() >= n; });
  }
  // Returns -1 if no status arrived within 20 seconds, otherwise the reported status.
  int WaitFatal() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 20s, [&] { return fatal_ >= 0; });
    return fatal_;
  }
  // Returns a copy taken under the lock, so the caller can read it while the command thread keeps
  // adding.
  std::vector<PullOutRecord> records() {
    std::lock_guard lock(m_);
    return records_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<PullOutRecord> records_;
  int fatal_ = -1;
};

// The commander's side: opens the queue anew for every command and waits
// for a queue other than the one that took the last command.
class TestCommander {
 public:
  explicit TestCommander(key_t key) : key_(key) {}
  // The buffer is laid out as msgsnd expects: a long type, then the payload. The length given to
  // msgsnd counts the payload only.
  bool Send(long mtype, const std::string& data) {
    std::vector<char> buf(sizeof(long) + data.size());
    std::memcpy(buf.data(), &mtype, sizeof mtype);
    std::memcpy(buf.data() + sizeof(long), data.data(), data.size());
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      // With flags 0, msgget only finds an existing queue. A missing queue, or the one that took
      // the previous command, means the receiver has not made the next one yet. Polling then
      // continues every 5 ms until the 20-second deadline.
      int id = ::msgget(key_, 0);
      if (id < 0 || id == lastId_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // This send blocks. If it fails, the loop looks for the queue again within the same
      // deadline.
      if (::msgsnd(id, buf.data(), data.size(), 0) == 0) {
        // ids_ keeps every queue that took a command, in order. The first test uses it to check
        // that each command went through a fresh queue.
        ids_.push_back(id);
        lastId_ = id;
        return true;
      }
    }
    return false;
  }
  const std::vector<int>& ids() const { return ids_; }

 private:
  key_t key_;
  int lastId_ = -1;
  std::vector<int> ids_;
};

// Pads with zeros or cuts s to kRecordDataSize bytes, so every command carries a full record's
// data. For example, Text("h") is "h" followed by kRecordDataSize-1 zero bytes.
std::string Text(const std::string& s) {
  std::string d = s;
  d.resize(kRecordDataSize, '\0');
  return d;
}

// Uses the same layout as TestCommander::Send, but sends to a known id with IPC_NOWAIT. A full
// queue therefore fails at once instead of blocking the test.
bool SendTo(int id, long mtype, const std::string& data) {
  std::vector<char> buf(sizeof(long) + data.size());
  std::memcpy(buf.data(), &mtype, sizeof mtype);
  std::memcpy(buf.data() + sizeof(long), data.data(), data.size());
  return ::msgsnd(id, buf.data(), data.size(), IPC_NOWAIT) == 0;
}

// The other local user: a user id nobody has.
constexpr uid_t kOtherUser = 47001;

// Runs `act` in a child process that has become the other user; true when
// all of it worked. Only root can become another user.
bool AsOtherUser(const std::function<bool()>& act) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed before the user, because after dropping root the process can no longer
    // change its group. Real, effective and saved ids are all set, so the child cannot switch
    // back. act runs only if both calls worked.
    const bool ok = ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                    ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && act();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // A failed fork or wait counts as failure. So does a child that did not exit normally, or one
  // that exited with any status but 0.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Hands a queue or a segment to `uid` (its creator stays who it was).
bool GiveQueue(int id, uid_t uid) {
  // IPC_SET writes the whole permission block. Reading it first keeps the group and mode unchanged
  // while only the owner uid changes.
  msqid_ds ds{};
  if (::msgctl(id, IPC_STAT, &ds) != 0) return false;
  ds.msg_perm.uid = uid;
  return ::msgctl(id, IPC_SET, &ds) == 0;
}

// Works the same way as GiveQueue, for a shared memory segment.
bool GiveSegment(int id, uid_t uid) {
  shmid_ds ds{};
  if (::shmctl(id, IPC_STAT, &ds) != 0) return false;
  ds.shm_perm.uid = uid;
  return ::shmctl(id, IPC_SET, &ds) == 0;
}

// Ways in which an object under a key can be another user's: `make`
// makes it (under the key, with the given get call) and says whether that
// worked; `owners` is the owner and creator the helper is told of.
struct ForeignCase {
  const char* name;
  // get wraps msgget or shmget on the test's key and takes the flags. queue says which of the two
  // it is, so the same cases serve the queue test and the segment test.
  std::function<bool(const std::function<int(int)>& get, bool queue)> make;
  // This text is compared word for word with the refusal line in the log.
  std::string owners;
};

std::vector<ForeignCase> ForeignCases() {
  // The test's effective uid. It is the other half of the expected owner and creator text.
  const uid_t me = ::geteuid();
  const std::string other = std::to_string(kOtherUser);
  const std::string mine = std::to_string(me);
  // Chooses the queue or the segment version by the queue flag.
  auto give = [](int id, bool queue, uid_t uid) {
    return queue ? GiveQueue(id, uid) : GiveSegment(id, uid);
  };
  return {
      {"made by another user, open to all",
       [](const auto& get, bool queue) {
         // The object is made inside the other user's process, so both its owner and its creator
         // are kOtherUser.
         return AsOtherUser([&] {
           // IPC_EXCL makes creation fail if anything already exists under the key. A case
           // therefore never takes over an object it did not make.
           const int id = get(IPC_CREAT | IPC_EXCL | 0666);
           // A command of theirs waits in a queue of theirs.
           return id >= 0 && (!queue || SendTo(id, PULLOUT_CMD_URL, Text("http://127.0.0.1/x")));
         });
       },
       "owner uid " + other + ", creator uid " + other},
      {"made by another user for themselves",
       [](const auto& get, bool) {
         // Mode 0600 leaves use to the owner alone, unlike the 0666 of the other cases.
         return AsOtherUser([&] { return get(IPC_CREAT | IPC_EXCL | 0600) >= 0; });
       },
       "owner uid " + other + ", creator uid " + other},
      {"made by another user and handed to us",
       [me, give](const auto& get, bool queue) {
         return AsOtherUser([&] {
           const int id = get(IPC_CREAT | IPC_EXCL | 0666);
           // The other user creates it and, as owner, hands it to the test's uid. The creator uid
           // stays kOtherUser.
           return id >= 0 && give(id, queue, me);
         });
       },
       "owner uid " + mine + ", creator uid " + other},
      {"made by us and handed to another user",
       [give](const auto& get, bool queue) {
         // This object is made in the test's own process, so the creator is the test's uid. Only
         // the owner is then changed to kOtherUser.
         const int id = get(IPC_CREAT | IPC_EXCL | 0666);
         return id >= 0 && give(id, queue, kOtherUser);
       },
       "owner uid " + other + ", creator uid " + mine},
  };
}

// Builds the exact log line expected when the helper refuses. `what` names the object.
std::string Refusal(const char* what, key_t key, const std::string& owners) {
  char k[16];
  // The key is printed as 0x and eight hex digits, so key 0x12ab prints as "0x000012ab". That is
  // 11 bytes with the zero, which fits the buffer.
  std::snprintf(k, sizeof k, "0x%08x", static_cast<unsigned>(key));
  return std::string("The ") + what + " (key " + k + ") belongs to another user (" + owners +
         ", this user uid " + std::to_string(::geteuid()) + "): refusing to run.\n";
}

TEST(CommandReceiver, EveryRecordArrivesInOrderThroughAFreshQueue) {
  test::TempDir dir;
  // ftok on the test's own folder gives a key no other run shares. The 'q' must match the id given
  // to the receiver, so both sides compute the same key.
  const key_t key = ::ftok(dir.path().c_str(), 'q');
  ASSERT_NE(key, -1);
  MemoryLog log;
  Inbox inbox;
  // The receiver gets the folder and id and computes the key itself. Records and fatal statuses go
  // to the inbox, and log lines go to the memory stream.
  CommandReceiver receiver(
      dir.path(), 'q', [&](const PullOutRecord& r) { inbox.Put(r); },
      [&](int s) { inbox.Fatal(s); }, log.file());
  receiver.Start();

  TestCommander commander(key);
  ASSERT_TRUE(commander.Send(PULLOUT_CMD_URL, Text("http://127.0.0.1/a.html")));
  // An unrecognised code is still handed over as a record; it is not filtered at this level.
  ASSERT_TRUE(commander.Send(10, Text("")));
  // A longer message than a record is cut, not refused.
  ASSERT_TRUE(commander.Send(PULLOUT_CMD_HIDE, Text("h") + std::string(100, 'z')));
  ASSERT_TRUE(commander.Send(PULLOUT_CMD_CLOSE, Text("")));
  // The test waits for all four records before Stop, so stopping early cannot lose one.
  ASSERT_TRUE(inbox.WaitFor(4));
  receiver.Stop();

  const auto r = inbox.records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].mtype, PULLOUT_CMD_URL);
  EXPECT_EQ(r[0].url, "http://127.0.0.1/a.html");
  EXPECT_EQ(r[1].mtype, 10);
  EXPECT_EQ(r[2].mtype, PULLOUT_CMD_HIDE);
  // The payload was "h", then zeros, then z's. Only "h" survives as the record's text.
  EXPECT_EQ(r[2].url, "h");
  EXPECT_EQ(r[3].mtype, PULLOUT_CMD_CLOSE);
  // A new queue for every command, and none left after the close.
  const auto& ids = commander.ids();
  // Consecutive ids must differ. The commander already skips the last id, so this checks the list
  // it kept.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_NE(ids[i], ids[i - 1]);
  // After the close the receiver has removed its queue and made no new one.
  EXPECT_EQ(::msgget(key, 0), -1);
  // Each record writes " Server Receive:", its text, a line break and a space. So every line after
  // the first starts with two spaces, and the log ends in a single space.
  EXPECT_EQ(log.text(),
            " Server Receive:http://127.0.0.1/a.html\n  Server Receive:\n  Server Receive:h\n "
            " Server Receive:\n ");
}

TEST(CommandReceiver, QueueIsTheOwnersOnly) {
  test::TempDir dir;
  const key_t key = ::ftok(dir.path().c_str(), 'm');
  MemoryLog log;
  Inbox inbox;
  CommandReceiver receiver(
      dir.path(), 'm', [&](const PullOutRecord& r) { inbox.Put(r); },
      [&](int s) { inbox.Fatal(s); }, log.file());
  receiver.Start();
  int id = -1;
  // Polls up to 2000 times at 5 ms, about 10 seconds, for the receiver to create its queue.
  for (int i = 0; i < 2000 && id < 0; ++i) {
    id = ::msgget(key, 0);
    if (id < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(id, 0);
  msqid_ds info{};
  ASSERT_EQ(::msgctl(id, IPC_STAT, &info), 0);
  // Only the permission bits are compared. 0600 leaves reading and writing to the owner.
  EXPECT_EQ(info.msg_perm.mode & 0777, 0600u);
  receiver.Stop();
  EXPECT_EQ(::msgget(key, 0), -1) << "Stop leaves no queue behind";
  EXPECT_EQ(log.text(), "") << "our own wake-up is no receive error";
  EXPECT_TRUE(inbox.records().empty());
}

TEST(CommandReceiver, RefusesAQueueOfAnotherUser) {
  // Switching to kOtherUser needs root. Without root the test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  for (const ForeignCase& c : ForeignCases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const key_t key = ::ftok(dir.path().c_str(), 'o');
    // The foreign queue exists before the receiver starts, so the receiver meets it on its first
    // look.
    ASSERT_TRUE(c.make([key](int flags) { return ::msgget(key, flags); }, true));
    // The id is kept to check later that the same queue is still there, and then to remove it.
    const int theirs = ::msgget(key, 0);
    MemoryLog log;
    Inbox inbox;
    CommandReceiver receiver(
        dir.path(), 'o', [&](const PullOutRecord& r) { inbox.Put(r); },
        [&](int s) { inbox.Fatal(s); }, log.file());
    receiver.Start();
    // 1 is the status reported on refusal. WaitFatal would give -1 if nothing came within 20
    // seconds.
    EXPECT_EQ(inbox.WaitFatal(), 1);
    receiver.Stop();
    EXPECT_TRUE(inbox.records().empty()) << "nothing of theirs is acted on";
    EXPECT_EQ(log.text(), Refusal("command queue", key, c.owners));
    EXPECT_EQ(::msgget(key, 0), theirs) << "their queue is left alone";
    ::msgctl(theirs, IPC_RMID, nullptr);
  }
}

TEST(CommandReceiver, UsesAQueueOfItsOwnUserLeftFromBefore) {
  test::TempDir dir;
  const key_t key = ::ftok(dir.path().c_str(), 'l');
  // A queue of the test's own user is made before the receiver starts, with a command already
  // waiting in it.
  const int left = ::msgget(key, IPC_CREAT | 0600);
  ASSERT_GE(left, 0);
  ASSERT_TRUE(SendTo(left, PULLOUT_CMD_URL, Text("http://127.0.0.1/left.html")));
  MemoryLog log;
  Inbox inbox;
  CommandReceiver receiver(
      dir.path(), 'l', [&](const PullOutRecord& r) { inbox.Put(r); },
      [&](int s) { inbox.Fatal(s); }, log.file());
  receiver.Start();
  // The waiting command arrives as the first record.
  ASSERT_TRUE(inbox.WaitFor(1));
  receiver.Stop();
  EXPECT_EQ(inbox.records()[0].url, "http://127.0.0.1/left.html");
  // On Stop the receiver removes the queue it took over, as it does its own.
  EXPECT_EQ(::msgget(key, 0), -1);
  EXPECT_EQ(log.text(), " Server Receive:http://127.0.0.1/left.html\n ");
}

TEST(CommandReceiver, KeyThatCannotBeMadeEndsTheProgram) {
  test::TempDir dir;
  MemoryLog log;
  Inbox inbox;
  // The expected ENOENT shows that ftok fails on this path, which does not exist. 50 is only the
  // id passed along.
  CommandReceiver receiver(
      dir.file("missing"), 50, [&](const PullOutRecord& r) { inbox.Put(r); },
      [&](int s) { inbox.Fatal(s); }, log.file());
  receiver.Start();
  EXPECT_EQ(inbox.WaitFatal(), 1);
  receiver.Stop();
  // The error line ends in a bell character before the line break.
  EXPECT_EQ(log.text(), std::string("Creat Key Error:") + std::strerror(ENOENT) + "\a\n");
}

// A segment of the test's own, removed at the end.
class Segment {
 public:
  // IPC_CREAT without IPC_EXCL also opens a segment already under the key.
  Segment(key_t key, std::size_t size) : id_(::shmget(key, size, IPC_CREAT | 0600)) {}
  // The segment is detached before removal. IPC_RMID on an attached segment only marks it, and the
  // segment is freed at the last detach.
  ~Segment() {
    if (addr_) ::shmdt(addr_);
    if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
  }
  int id() const { return id_; }
  // Attaching raises the segment's attach count by one. The watch reads that count to tell whether
  // the commander is present.
  void Attach() { addr_ = ::shmat(id_, nullptr, 0); }
  void Detach() {
    ::shmdt(addr_);
    addr_ = nullptr;
  }

 private:
  int id_;
  void* addr_ = nullptr;
};

TEST(SingleRunWatch, RunningWhileTheCommanderHoldsTheSegment) {
  test::TempDir dir;
  const key_t key = ::ftok(dir.path().c_str(), 's');
  // 4 bytes is the size the watch asks for. A smaller segment makes it fail, as the last test
  // shows.
  Segment commander(key, 4);
  ASSERT_GE(commander.id(), 0);
  MemoryLog log;
  // The watch opens the existing segment and attaches itself, so the count starts at one.
  SingleRunWatch watch(key, log.file());
  EXPECT_EQ(watch.isFirstRun(), SingleRunWatch::Result::Alone) << "only the helper attached";
  EXPECT_EQ(watch.shmid(), commander.id());
  commander.Attach();
  // With the commander attached the count is two, which gives Running. Asking twice shows the
  // probe does not change the count.
  EXPECT_EQ(watch.isFirstRun(), SingleRunWatch::Result::Running);
  EXPECT_EQ(watch.isFirstRun(), SingleRunWatch::Result::Running);
  commander.Detach();
  // After the detach the count is back to one, which gives Alone.
  EXPECT_EQ(watch.isFirstRun(), SingleRunWatch::Result::Alone);
  EXPECT_EQ(log.text(), "");
}

TEST(SingleRunWatch, MakesAMissingSegmentForItsOwnUserOnly) {
  test::TempDir dir;
  const key_t key = ::ftok(dir.path().c_str(), 'n');
  MemoryLog log;
  {
    SingleRunWatch watch(key, log.file());
    EXPECT_EQ(watch.isFirstRun(), SingleRunWatch::Result::Alone);
    shmid_ds info{};
    ASSERT_EQ(::shmctl(watch.shmid(), IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
    // The watch made this segment: 4 bytes, mode 0600, attached once by the watch itself.
    EXPECT_EQ(info.shm_segsz, 4u);
    EXPECT_EQ(info.shm_nattch, 1u);
    ::shmctl(watch.shmid(), IPC_RMID, nullptr);
  }
}

TEST(SingleRunWatch, RefusesASegmentOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  for (const ForeignCase& c : ForeignCases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const key_t key = ::ftok(dir.path().c_str(), 'o');
    // The segment has size 4, as the watch requests, so only its ownership can make the watch
    // refuse it.
    ASSERT_TRUE(c.make([key](int flags) { return ::shmget(key, 4, flags); }, false));
    const int theirs = ::shmget(key, 4, 0);
    MemoryLog log;
    {
      SingleRunWatch watch(key, log.file());
      // A refusal gives Failed with exit status 1, unlike the size failure below, which gives 0.
      EXPECT_EQ(watch.isFirstRun(), SingleRunWatch::Result::Failed);
      EXPECT_EQ(watch.exitStatus(), 1);
      shmid_ds info{};
      ASSERT_EQ(::shmctl(theirs, IPC_STAT, &info), 0);
      // No attachment on the foreign segment shows that ownership is checked before attaching.
      EXPECT_EQ(info.shm_nattch, 0u) << "never attached to theirs";
    }
    EXPECT_EQ(log.text(), Refusal("single-run segment", key, c.owners));
    ::shmctl(theirs, IPC_RMID, nullptr);
  }
}

TEST(SingleRunWatch, SegmentThatCannotBeHadEndsWithStatusZero) {
  test::TempDir dir;
  const key_t key = ::ftok(dir.path().c_str(), 'f');
  // shmget fails with EINVAL when asked for more bytes than an existing segment has.
  Segment tooSmall(key, 2);  // shmget for 4 bytes fails on it
  ASSERT_GE(tooSmall.id(), 0);
  MemoryLog log;
  SingleRunWatch watch(key, log.file());
  EXPECT_EQ(watch.isFirstRun(), SingleRunWatch::Result::Failed);
  // This failure ends with status 0, and the log line carries strerror(EINVAL).
  EXPECT_EQ(watch.exitStatus(), 0);
  EXPECT_EQ(log.text(), std::string("shmid_SingleRun Error.: ") + std::strerror(EINVAL) + "\n");
}

}  // namespace
}  // namespace qeb::pullout
