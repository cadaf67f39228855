// The engine against the fake broker (a separate Python process on a
// loopback port): the fake deciphers every message the engine sends with
// the broker key and checks it against the tables; each answer drives the
// loop to its exit value.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/test_util.h"
#include "engine_test_util.h"

namespace qeb::engine::test {
namespace {

const std::string kKeyHex(64, 'b');

// The fake broker as a child process; its first output line names its port.
class FakeBroker {
 public:
  explicit FakeBroker(const std::vector<std::string>& extra) {
    log_ = dir_.file("broker.log");
    std::vector<std::string> args = {"/usr/bin/python3", qeb::test::SourcePath("tests/fakes/broker_fake.py"),
                                     "--key", kKeyHex, "--log", log_, "--host", "127.0.0.1",
                                     "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {};
    if (out && fgets(line, sizeof line, out)) std::sscanf(line, "PORT %hu", &port_);
    out_ = out;
  }
  ~FakeBroker() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  std::uint16_t port() const { return port_; }
  // Waits until the fake has seen `requests` requests through (answered
  // them, or closed on them): it runs in real time, so the engine's clock
  // must stand meanwhile. The bound only keeps a hung fake from hanging
  // the test.
  void WaitDone(std::size_t requests) {
    for (int i = 0; done_ < requests && i < 60000; ++i) {
      std::ifstream in(log_);
      std::size_t done = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.find("\"event\": \"done\"") != std::string::npos) ++done;
      }
      done_ = done;
      if (done_ < requests) ::usleep(1000);
    }
    if (done_ < requests) {
      ADD_FAILURE() << "the fake saw " << done_ << " of " << requests << " requests through";
      done_ = requests;  // one report is enough
    }
  }
  // The names of the messages the fake received, and every problem it saw.
  std::vector<std::string> Received(std::string* problems) {
    std::vector<std::string> names;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"event\": \"recv\"") == std::string::npos &&
          line.find("\"event\":\"recv\"") == std::string::npos) {
        if (line.find("\"event\": \"bad\"") != std::string::npos) *problems += line + "\n";
        continue;
      }
      auto n = line.find("\"name\"");
      auto q1 = line.find('"', line.find(':', n) + 1);
      auto q2 = line.find('"', q1 + 1);
      names.push_back(line.substr(q1 + 1, q2 - q1 - 1));
      auto p = line.find("\"problems\"");
      auto b1 = line.find('[', p);
      auto b2 = line.find(']', b1);
      if (b2 > b1 + 1) *problems += line + "\n";
    }
    return names;
  }

 private:
  qeb::test::TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::uint16_t port_ = 0;
  std::size_t done_ = 0;
};

// A real TCP socket that goes to the fake broker whatever port the engine
// names; the port it was asked for is kept, and each message sent whole is
// counted.
class RedirectSocket : public NetPeerTcp {
 public:
  RedirectSocket(std::uint16_t to, std::vector<std::uint16_t>* asked,
                 std::atomic<std::size_t>* sent)
      : to_(to), asked_(asked), sent_(sent) {}
  int connect(const sockaddr* address, socklen_t length, int flags) override {
    sockaddr_in a = *reinterpret_cast<const sockaddr_in*>(address);
    asked_->push_back(ntohs(a.sin_port));
    a.sin_addr.s_addr = htonl(0x7F000001);
    a.sin_port = htons(to_);
    return NetPeerTcp::connect(reinterpret_cast<sockaddr*>(&a), length, flags);
  }
  int sendpacket(void* data, int length, int flags, int mode, const std::uint8_t* key) override {
    const int r = NetPeerTcp::sendpacket(data, length, flags, mode, key);
    if (r == length) ++*sent_;
    return r;
  }

 private:
  std::uint16_t to_;
  std::vector<std::uint16_t>* asked_;
  std::atomic<std::size_t>* sent_;
};

TEST(FakeBroker, EveryExitOfTheLoginAgainstTheFake) {
  struct Case {
    const char* name;
    std::vector<std::string> knobs;
    const char* extra;
    std::uint32_t stopAfter;  // fake ms; 0: the broker ends it
    std::uint32_t reportEvery;
    int result;
    int exit;
    std::vector<std::string> expect;  // messages the fake must have seen, in order
  };
  const std::vector<Case> cases = {
      {"peers, then a re-login", {"--login", "peers"}, nullptr, 6000, 100000, SPRD_OK, 0,
       {"BD_START_STREAM", "BD_GET_PEERSLIST", "QUIT"}},
      {"a report", {"--login", "peers"}, nullptr, 3000, 2000, SPRD_OK, 0,
       {"BD_START_STREAM", "BD_PEER_INFO", "QUIT"}},
      {"login with a 20-digit extra", {"--login", "accepted"}, "00112233445566778899", 1000,
       100000, SPRD_OK, 0, {"BD_START_STREAM", "QUIT"}},
      {"login refused", {"--login", "deny:0x10105"}, nullptr, 0, 100000, SPRD_BROKER_REFUSED,
       0x10105, {"BD_START_STREAM", "QUIT"}},
      {"login held", {"--login", "deny:0x10102"}, nullptr, 3000, 100000, SPRD_OK, 0x10102,
       {"BD_START_STREAM", "QUIT"}},
      {"told to quit", {"--login", "quit"}, nullptr, 0, 100000, SPRD_BROKER_QUIT,
       SPEER_EXIT_QUIT, {"BD_START_STREAM", "QUIT"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeBroker broker(k.knobs);
    ASSERT_NE(broker.port(), 0);
    qeb::test::ScopedSettings settings("[keys]\ntag_C=" + kKeyHex + "\n");
    EngineHarness h;
    h.linkType = 0x10;  // the broker over TCP
    std::vector<std::uint16_t> asked;
    std::atomic<std::size_t> sent{0};
    EngineSeams seams = Seams();
    seams.newSocket = [&](NetWorkMng*, int) -> NetPeerTcp* {
      auto* s = new RedirectSocket(broker.port(), &asked, &sent);
      if (s->socket(nullptr) == nullptr) {
        delete s;
        return nullptr;
      }
      return s;
    };
    seams.poll = [](pollfd* fds, nfds_t n, int timeoutMs) { return ::poll(fds, n, timeoutMs); };
    speer_global_data global;
    std::uint32_t start = h.now;
    seams.sleepUs = [&](std::uint32_t us) {
      broker.WaitDone(sent);
      ::usleep(200);
      h.now += us / 1000;
      if (k.stopAfter != 0 && h.now - start >= k.stopAfter) spchannel_quit(&global);
      if (h.now - start > 120000) spchannel_quit(&global);
    };
    SetEngineSeams(seams);
    spchannel_init_sc(&global, "0", "", "", 0, nullptr, nullptr, 0);
    spchannel_schedule_sc_init(&global, "0", 4000, 9000, 0, 0, k.extra);
    global.streams[0].tuning.peerInfoInterval = k.reportEvery;
    EXPECT_EQ(spchannel_schedule_sc(&global, "qebp://broker.test/1.1.0.1", 0), k.result);
    EXPECT_EQ(global.streams[0].exitValue.load(), k.exit);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], 3920);
    broker.WaitDone(sent);  // the last QUIT
    std::string problems;
    const std::vector<std::string> seen = broker.Received(&problems);
    EXPECT_EQ(problems, "");
    std::size_t at = 0;
    for (const auto& name : seen) {
      if (at < k.expect.size() && name == k.expect[at]) ++at;
    }
    EXPECT_EQ(at, k.expect.size()) << "seen: " << ::testing::PrintToString(seen);
  }
}

}  // namespace
}  // namespace qeb::engine::test
