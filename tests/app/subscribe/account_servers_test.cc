#include "app/subscribe/account_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qeb::subscribe {
namespace {

using namespace std::chrono_literals;

// A request thread of its own; the outcomes wait for the test's thread
// (the "main thread") to run them.
class ThreadRunner : public RequestRunner {
 public:
  ThreadRunner() : thread_([this] { Loop(); }) {}
  ~ThreadRunner() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Run(std::function<void()> request, std::function<void()> done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back(std::move(request), std::move(done));
    cv_.notify_all();
  }
  // Waits until `n` outcomes have come and runs them here.
  bool RunOutcomes(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, 60s, [&] { return outcomes_.size() >= n; })) return false;
    auto outcomes = std::move(outcomes_);
    outcomes_.clear();
    lock.unlock();
    for (auto& f : outcomes) f();
    return true;
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !requests_.empty(); });
      if (requests_.empty()) return;
      auto job = std::move(requests_.front());
      requests_.pop_front();
      lock.unlock();
      job.first();
      lock.lock();
      outcomes_.push_back(std::move(job.second));
      cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> requests_;
  std::vector<std::function<void()>> outcomes_;
  bool quit_ = false;
  std::thread thread_;
};

_ServiceInfo Entry(const char* name, const char* server, std::uint16_t port, const char* url) {
  _ServiceInfo e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  std::snprintf(e.server, sizeof e.server, "%s", server);
  std::snprintf(e.url, sizeof e.url, "%s", url);
  e.port = port;
  return e;
}

// The names the locator could not resolve are looked up again when a
// record takes its server list; a name server that does not answer makes
// each look-up last its time-out. The main thread's part only copies the
// lists: every look-up runs on the request thread, and the main thread's
// call is back while they still wait.
TEST(AccountServers, NoNameIsLookedUpOnTheCallingThread) {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::set<std::thread::id> lookupThreads;
  std::vector<std::string> names;
  // Each look-up waits until the test releases it, at most 5 s (a
  // resolver's time-out), and then fails, as a silent name server's would.
  qeb::service::Resolver old = qeb::service::SetResolver([&](const char* host, std::uint32_t*) {
    std::unique_lock<std::mutex> lock(mutex);
    lookupThreads.insert(std::this_thread::get_id());
    names.push_back(host);
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return released; });
    return false;
  });

  _ServiceInfo users[] = {Entry("User Service", "users.example.test", 443, "/users"),
                          Entry("User Service", "users2.example.test", 443, "/users")};
  _ServiceInfo subscribe[] = {Entry("Subscribe Service", "ssb.example.test", 443, "/ssb"),
                              Entry("Subscribe Service", "ssb2.example.test", 443, "/ssb")};
  _ServiceInfo* userList[] = {&users[0], &users[1], nullptr};
  _ServiceInfo* subscribeList[] = {&subscribe[0], &subscribe[1], nullptr};

  CUser signIn;
  CSSLRequester requester;
  {
    ThreadRunner runner;
    SetUpAccountServers(runner, ServerList(userList), ServerList(subscribeList), signIn, &requester);
    // Back here while the request thread still waits in its first look-up.
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !names.empty(); }));
      EXPECT_FALSE(released);
      EXPECT_EQ(lookupThreads, std::set<std::thread::id>{runner.id()});
      released = true;
      cv.notify_all();
    }
    ASSERT_TRUE(runner.RunOutcomes(1));
  }
  qeb::service::SetResolver(old);
  // Every entry was taken (and looked up) on the request thread.
  EXPECT_EQ(names, (std::vector<std::string>{"users.example.test", "users2.example.test", "ssb.example.test",
                                             "ssb2.example.test"}));
  EXPECT_EQ(lookupThreads.count(std::this_thread::get_id()), 0u);
}

TEST(AccountServers, ListCopies) {
  // A null list stays null (the records then report no service); the copy
  // is the caller's own, whatever becomes of the original.
  EXPECT_EQ(ServerList(nullptr).get(), nullptr);
  _ServiceInfo one = Entry("User Service", "u.example.test", 8443, "/u");
  _ServiceInfo* list[] = {&one, nullptr};
  ServerList copy(list);
  std::snprintf(one.server, sizeof one.server, "%s", "changed");
  _ServiceInfo** got = copy.get();
  ASSERT_NE(got, nullptr);
  ASSERT_NE(got[0], nullptr);
  EXPECT_STREQ(got[0]->server, "u.example.test");
  EXPECT_EQ(got[0]->port, 8443);
  EXPECT_EQ(got[1], nullptr);
  _ServiceInfo* empty[] = {nullptr};
  ServerList none(empty);
  ASSERT_NE(none.get(), nullptr);
  EXPECT_EQ(none.get()[0], nullptr);
}

}  // namespace
}  // namespace qeb::subscribe
