// Fixtures shared by the reliable-UDP tests: a settable clock, hosts on
// 127.0.0.1, a pump that runs their cycles, captured datagrams and the
// impairment proxy as a child process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/rudp/rudp_host.h"

namespace qeb::rudp::test {

// Time under the test's control. Starts far from 0 so that no protocol
// time is 0 by accident.
struct FakeClock {
  std::atomic<std::uint32_t> now{1000000};
  void advance(std::uint32_t ms) { now += ms; }
};

// Real monotonic time running `scale` times faster: retransmission timers
// of about a second pass in about a tenth, while the proxy's delays stay
// real.
struct ScaledClock {
  explicit ScaledClock(std::uint32_t scale);
  std::uint32_t now() const;
  std::uint32_t scale;
  std::uint64_t startUs;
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

// The impairment proxy as a child process. Arguments are passed as they
// stand; the proxy's port is read from its first line.
class ImpairProxy {
 public:
  ImpairProxy(std::uint16_t targetPort, const std::vector<std::string>& args);
  ~ImpairProxy();
  std::uint16_t port() const { return port_; }
  bool ok() const { return port_ != 0; }
  void toggleBlackhole();  // SIGUSR1
 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qeb::rudp::test
