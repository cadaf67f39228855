// Fixtures shared by the reliable-UDP tests: a settable clock, hosts on
// 127.0.0.1, a pump that runs their cycles, captured datagrams and the
// impairment proxy as a child process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "impair_model.h"
#include "stream/rudp/rudp_host.h"

namespace qeb::rudp::test {

// Time under the test's control. Starts far from 0 so that no protocol
// time is 0 by accident.
struct FakeClock {
  std::atomic<std::uint32_t> now{1000000};
  void advance(std::uint32_t ms) { now += ms; }
};

// Datagrams a host handed to the socket, in order.
struct SentDatagram {
  ENetPlusAddress to;
  std::vector<std::uint8_t> bytes;
};
struct Capture {
  std::mutex m;
  std::vector<SentDatagram> sent;
  // Errors to report instead of sending, by destination port; `remaining`
  // counts down (a negative count never ends).
  struct Failure {
    std::uint16_t port;
    int error;
    int remaining;
  };
  std::vector<Failure> failures;
  // Datagrams for which this answers true are swallowed (reported sent).
  std::function<bool(const SentDatagram&)> drop;
  std::vector<SentDatagram> take();
};

struct HostOptions {
  std::function<std::uint32_t()> now;
  std::function<std::uint32_t()> random;
  Capture* capture = nullptr;
  // The send seam itself, when not capturing (an ImpairedLink's).
  std::function<ssize_t(int fd, const msghdr* msg, int flags)> sendmsg;
  int peers = 8;
  std::uint32_t bindHost = 0x0100007F;  // 127.0.0.1 in network order
  // The host's own subnets; none when empty.
  std::vector<ENetPlusSubnet> localSubnets;
  ENetPlusLimits limits;
};
std::unique_ptr<ENetPlusHost> MakeHost(const HostOptions& o);

ENetPlusAddress Loopback(std::uint16_t port);
ENetPlusAddress AddressOf(const char* dotted, std::uint16_t port);

// Runs one cycle of every host, then advances the clock (if any), `cycles`
// times or until `until` holds.
bool Pump(const std::vector<ENetPlusHost*>& hosts, int cycles,
          const std::function<bool()>& until = nullptr, FakeClock* clock = nullptr,
          std::uint32_t stepMs = 0);

ENetPlusPacketPtr MakePattern(std::uint32_t length, std::uint32_t seed);
bool IsPattern(const ENetPlusPacket& p, std::uint32_t length, std::uint32_t seed);

std::vector<std::uint8_t> Hex(const std::string& text);  // blanks ignored

// Hosts joined by an impaired link that the test itself runs. A host's
// datagrams leave through its send seam into the impairment model, which
// runs on the test's stepped clock, and reach the host they are addressed
// to as if read from its socket. Every choice of the model comes from its
// seed and every timer runs on the stepped clock, so a run goes the same
// way on a fast machine and on a slow, busy one.
class ImpairedLink {
 public:
  ImpairedLink(const qeb::impair::ImpairSettings& settings, std::uint64_t seed, FakeClock* clock);
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  // The send seam for every host on the link (HostOptions::sendmsg).
  std::function<ssize_t(int fd, const msghdr* msg, int flags)> sendSeam();
  // Puts a host on the link (its socket then takes nothing in); what it
  // sends goes in direction `dir` (0 forward, 1 back), each with its own
  // loss rate.
  void attach(ENetPlusHost* host, int dir);
  // One cycle of every host, then the clock moves on by `stepMs` and what
  // has become due arrives.
  void step(std::uint32_t stepMs);
  // Steps of `stepMs` until `until` holds or `steps` were made.
  bool run(int steps, std::uint32_t stepMs, const std::function<bool()>& until = nullptr);
  const qeb::impair::ImpairCounters& counters() const { return model_.counters(); }
  std::size_t inFlight() const { return model_.inFlight(); }

 private:
  struct Datagram {
    ENetPlusAddress from, to;
    std::vector<std::uint8_t> bytes;
  };
  struct Attached {
    ENetPlusHost* host;
    int dir;
  };
  ssize_t send(int fd, const msghdr* msg);

  qeb::impair::ImpairModel<Datagram> model_;
  FakeClock* clock_;
  std::vector<Attached> hosts_;
};

// The impairment proxy as a child process. Arguments are passed as they
// stand; the proxy's port is read from its first line.
class ImpairProxy {
 public:
  ImpairProxy(std::uint16_t targetPort, const std::vector<std::string>& args);
  ~ImpairProxy();
  std::uint16_t port() const { return port_; }
  bool ok() const { return port_ != 0; }
  void toggleBlackhole();  // SIGUSR1
  // Waits for the proxy to report `line` on its output ("BLACKHOLE on"):
  // false when it ended, or said nothing of it within `timeoutMs`.
  bool waitForLine(const std::string& line, int timeoutMs);

 private:
  // The next line of the proxy's output, or false at its end or the deadline.
  bool readLine(std::string* line, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;  // the proxy's standard output
  std::string pending_;  // read, not yet split into lines
  std::uint16_t port_ = 0;
};

}  // namespace qeb::rudp::test
