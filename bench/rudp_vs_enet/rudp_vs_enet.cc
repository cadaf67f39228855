// Moves the same data with our reliable UDP and with ENet (mtu 1300)
// through the same udp-impair settings, one after the other:
//   - bulk goodput: 20 MB in 1 KB and in 16 KB messages (each run capped in
//     time; goodput counts what arrived);
//   - a live-rate stream: about 1 Mbit/s of 1300-byte chunks, latency of
//     each chunk from the sender's call to the receiver's hand-over.
// Each figure is printed as "name value"; the last two lines are the
// goodput ratios ours / ENet at 0 % and 5 % loss.
//
// Usage: rudp_vs_enet [--mb N] [--cap-seconds S] [--live-seconds S]
#include <enet/enet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream/rudp/rudp_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both the stamp written by Stamp and the receiver's reading come from this one steady clock in
// the same process, so their difference is a true one-way latency. The absolute value has no
// meaning.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Puts the udp-impair program between the two ends. The child is aimed at the given target port,
// with the given drop fraction, a 1 ms delay and seed 1 on every run. The constructor learns the
// child's own port from the first line it prints, "PORT n". port() stays 0 when no such line
// arrives.
class Proxy {
 public:
  Proxy(std::uint16_t target, double loss) {
    int fds[2];
    // If the pipe cannot be made, pid_ stays -1 and port_ stays 0, so the destructor does nothing
    // and callers connect to port 0.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {QEB_UDP_IMPAIR, "--target",
                                     "127.0.0.1:" + std::to_string(target), "--seed", "1",
                                     "--drop", std::to_string(loss), "--delay", "1",
                                     "--seconds", "900"};
    // In the child, stdout goes into the pipe and stderr to /dev/null. _exit(127) ends a failed
    // exec without running the parent's exit handlers or flushing its copied stdio buffers.
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent closes its write end so that read returns 0 once the child has exited. Without
    // this, a child that dies before printing would leave the loop waiting on poll.
    close(fds[1]);
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    // Reads until a newline arrives. Each poll waits at most 10 s, and the loop gives up on EOF or
    // a read error.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[64];
      ssize_t r = read(fds[0], buf, sizeof buf);
      if (r <= 0) break;
      line.append(buf, static_cast<std::size_t>(r));
    }
    close(fds[0]);
    // For example, "PORT 40123\n" gives 40123, since stoi stops at the newline. Any other first
    // line leaves the port at 0.
    if (line.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  // Only a forked child is signalled and reaped; a Proxy whose pipe failed has pid_ -1.
  ~Proxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// totalBytes and capSeconds are read only by bulk jobs, and liveSeconds only by live ones.
// messageSize must be at least 16 to hold Stamp's header.
struct Job {
  bool live = false;
  std::uint32_t messageSize = 1024;
  std::uint64_t totalBytes = 0;      // bulk
  double capSeconds = 30;            // bulk
  double liveSeconds = 10;           // live
};

// bytes is the payload that was delivered. orderErrors counts messages whose counter was not one
// past the previous one. latencyMs is filled only for live jobs.
struct Result {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t orderErrors = 0;
  std::vector<double> latencyMs;
};

// Message layout: 8-byte counter, 8-byte send time, filler.
void Stamp(std::uint8_t* p, std::uint32_t size, std::uint64_t counter) {
  std::int64_t t = NowNs();
  std::memcpy(p, &counter, 8);
  std::memcpy(p + 8, &t, 8);
  // The filler depends on the counter, so messages of the same size still differ byte for byte.
  for (std::uint32_t i = 16; i < size; ++i) p[i] = static_cast<std::uint8_t>(counter + i);
}

// Shared pacing: bulk keeps at most 1 MB of application data on its way;
// the live stream sends a chunk every 10.4 ms.
struct Pace {
  // A reference to the caller's Job; each Run function keeps the Pace inside the call that owns
  // that Job.
  const Job& job;
  // Written by the receiver thread and read by the sender thread for the in-flight limit and the
  // finish test.
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<bool> done{false};
  // sent and counter are touched only by the sending thread.
  std::uint64_t sent = 0;
  std::uint64_t counter = 0;
  // start is reset just before sending begins, so connection setup is not timed.
  Clock::time_point start = Clock::now();
  Clock::time_point nextLive = Clock::now();
  // nextLive moves by a fixed step, not from now, so a sender that falls behind catches up by
  // queuing several chunks in one pass. 1300 bytes x 8 every 10.4 ms is 1 Mbit/s. In bulk mode, 1
  // MiB in flight means at most 1024 outstanding 1 KB messages, or 64 of 16 KB.
  bool mayQueue() {
    if (job.live) {
      if (Clock::now() - start > std::chrono::duration<double>(job.liveSeconds)) return false;
      if (Clock::now() < nextLive) return false;
      nextLive += std::chrono::microseconds(10400);
      return true;
    }
    return sent < job.totalBytes && sent - delivered.load() < (1u << 20);
  }
  bool senderFinished() const {
    if (job.live) return Clock::now() - start > std::chrono::duration<double>(job.liveSeconds);
    return sent >= job.totalBytes;
  }
  // A live run gets 5 s beyond its sending time for the last chunks to arrive.
  bool timeUp() const {
    double cap = job.live ? job.liveSeconds + 5 : job.capSeconds;
    return Clock::now() - start > std::chrono::duration<double>(cap);
  }
};

// Runs on the receiver thread without a lock. The sender reads Result only after joining it.
// Because expect resyncs on each message, a gap counts once: the counters 5, 7, 8 give one error.
void Receive(const std::uint8_t* p, std::uint32_t size, Pace& pace, Result& r,
             std::uint64_t& expect) {
  std::uint64_t counter;
  std::int64_t t;
  std::memcpy(&counter, p, 8);
  std::memcpy(&t, p + 8, 8);
  if (counter != expect) ++r.orderErrors;
  expect = counter + 1;
  r.bytes += size;
  pace.delivered += size;
  if (pace.job.live) r.latencyMs.push_back((NowNs() - t) / 1e6);
}

// Host a sends through the proxy to b, so loss applies only on the way to b. On any setup failure
// an empty Result, with seconds 0, is returned, and main prints a goodput of 0.
Result RunOurs(const Job& job, double loss) {
  Result r;
  ENetPlusHost a, b;
  if (a.ENetPlus_Host_Create({0x0100007F, 0}, 4) != 0 ||
      b.ENetPlus_Host_Create({0x0100007F, 0}, 4) != 0) {
    return r;
  }
  Proxy proxy(b.boundAddress().port, loss);
  ENetPlusConnectMsg m;
  m.target = {0x0100007F, proxy.port()};
  std::uint32_t ga = 0, gb = 0;
  ENetPlusPeer* pa = a.connectOut(m, &ga);
  ENetPlusPeer* pb = nullptr;
  auto until = Clock::now() + std::chrono::seconds(20);
  // Pumps both hosts for up to 20 s, until b has accepted a peer and a's peer is connected.
  while ((!pb || pa->stateFor(ga) != ENET_PLUS_PEER_STATE_CONNECTED) && Clock::now() < until) {
    a.doOneCircle();
    b.doOneCircle();
    if (!pb) pb = b.acceptNormal(&gb);
  }
  if (!pb) return r;
  Pace pace{job};
  std::uint64_t expect = 0;
  // Each host is driven by a single thread: b by this receiver, a by the sending loop below.
  std::thread receiver([&] {
    bool gone = false;
    while (!pace.done.load()) {
      b.doOneCircle();
      while (auto p = pb->recvPacket(&gone, gb)) Receive(p->data.get(), p->dataLength, pace, r, expect);
    }
  });
  pace.start = pace.nextLive = Clock::now();
  while (!pace.timeUp()) {
    while (pace.mayQueue()) {
      auto p = std::make_shared<ENetPlusPacket>(nullptr, job.messageSize);
      Stamp(p->data.get(), job.messageSize, pace.counter++);
      pa->sendPacket(p, ga);
      pace.sent += job.messageSize;
    }
    a.doOneCircle();
    // Stops early once everything sent has been handed over, so the elapsed time measures delivery
    // rather than the cap.
    if (pace.senderFinished() && pace.delivered.load() >= pace.sent) break;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - pace.start).count();
  pace.done = true;
  receiver.join();
  return r;
}

// The server host receives and the client host sends through the proxy. Bandwidth arguments of 0
// leave ENet unlimited. Port 0 lets the system choose a port, which is read back from the socket.
Result RunEnet(const Job& job, double loss) {
  Result r;
  ENetAddress addr{};
  enet_address_set_host_ip(&addr, "127.0.0.1");
  addr.port = 0;
  ENetHost* server = enet_host_create(&addr, 4, 2, 0, 0);
  ENetHost* client = enet_host_create(nullptr, 1, 2, 0, 0);
  if (!server || !client) return r;
  server->mtu = 1300;
  client->mtu = 1300;
  ENetAddress bound{};
  enet_socket_get_address(server->socket, &bound);
  Proxy proxy(bound.port, loss);
  ENetAddress via{};
  enet_address_set_host_ip(&via, "127.0.0.1");
  via.port = proxy.port();
  ENetPeer* peer = enet_host_connect(client, &via, 2, 0);
  bool up = false, accepted = false;
  ENetEvent ev;
  auto until = Clock::now() + std::chrono::seconds(20);
  while ((!up || !accepted) && Clock::now() < until) {
    // Services each side with a 1 ms timeout until both have seen a CONNECT event, or 20 s have
    // passed.
    while (enet_host_service(client, &ev, 1) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) up = true;
    }
    while (enet_host_service(server, &ev, 1) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) accepted = true;
    }
  }
  if (up && accepted) {
    Pace pace{job};
    std::uint64_t expect = 0;
    std::thread receiver([&] {
      ENetEvent e;
      while (!pace.done.load()) {
        while (enet_host_service(server, &e, 1) > 0) {
          if (e.type == ENET_EVENT_TYPE_RECEIVE) {
            Receive(e.packet->data, static_cast<std::uint32_t>(e.packet->dataLength), pace, r,
                    expect);
            enet_packet_destroy(e.packet);
          }
        }
      }
    });
    pace.start = pace.nextLive = Clock::now();
    // One buffer is reused for every message; enet_packet_create without the no-allocate flag
    // copies it.
    std::vector<std::uint8_t> buf(job.messageSize);
    while (!pace.timeUp()) {
      while (pace.mayQueue()) {
        Stamp(buf.data(), job.messageSize, pace.counter++);
        enet_peer_send(peer, 0,
                       enet_packet_create(buf.data(), job.messageSize, ENET_PACKET_FLAG_RELIABLE));
        pace.sent += job.messageSize;
      }
      ENetEvent e;
      // Servicing the client is what sends the queued packets and processes acknowledgements. Any
      // packets it receives are freed.
      while (enet_host_service(client, &e, 1) > 0) {
        if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
      }
      if (pace.senderFinished() && pace.delivered.load() >= pace.sent) break;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - pace.start).count();
    pace.done = true;
    receiver.join();
  }
  // Destroyed after the receiver has been joined, or straight away if the handshake failed.
  enet_host_destroy(client);
  enet_host_destroy(server);
  return r;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Print(const std::string& name, double value) {
  std::printf("%s %.3f\n", name.c_str(), value);
  // Flushed so that earlier figures are already visible if a later run hangs.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double mb = 20, cap = 30, liveSeconds = 10;
  // Reads options in flag and value pairs. An unknown flag skips its value, and a trailing flag
  // with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::atof(argv[i + 1]);
    else if (a == "--cap-seconds") cap = std::atof(argv[i + 1]);
    else if (a == "--live-seconds") liveSeconds = std::atof(argv[i + 1]);
  }
  // Sending to a peer that has gone then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (enet_initialize() != 0) {
    std::fprintf(stderr, "enet_initialize failed\n");
    return 1;
  }
  // Per loss level, our summed 1 KB and 16 KB goodputs over ENet's sum.
  double ratio[2] = {0, 0};
  const double losses[2] = {0.0, 0.05};
  for (int li = 0; li < 2; ++li) {
    const std::string tag = li == 0 ? "loss0" : "loss5";
    double ours = 0, theirs = 0;
    for (std::uint32_t size : {1024u, 16384u}) {
      Job job;
      job.messageSize = size;
      // mb counts MiB: the default 20 gives 20971520 bytes.
      job.totalBytes = static_cast<std::uint64_t>(mb * 1024 * 1024);
      job.capSeconds = cap;
      const std::string sz = size == 1024 ? "1k" : "16k";
      for (int t = 0; t < 2; ++t) {
        Result r = t == 0 ? RunOurs(job, losses[li]) : RunEnet(job, losses[li]);
        const std::string who = t == 0 ? "ours" : "enet";
        double mbps = r.seconds > 0 ? r.bytes * 8 / r.seconds / 1e6 : 0;
        Print(who + "_goodput_" + sz + "_" + tag + "_mbit_s", mbps);
        Print(who + "_delivered_" + sz + "_" + tag + "_mb", r.bytes / 1048576.0);
        if (r.orderErrors) Print(who + "_order_errors_" + sz + "_" + tag, double(r.orderErrors));
        (t == 0 ? ours : theirs) += mbps;
      }
    }
    Job live;
    live.live = true;
    live.messageSize = 1300;
    live.liveSeconds = liveSeconds;
    for (int t = 0; t < 2; ++t) {
      Result r = t == 0 ? RunOurs(live, losses[li]) : RunEnet(live, losses[li]);
      const std::string who = t == 0 ? "ours" : "enet";
      Print(who + "_live_p50_ms_" + tag, Percentile(r.latencyMs, 0.50));
      Print(who + "_live_p99_ms_" + tag, Percentile(r.latencyMs, 0.99));
      Print(who + "_live_max_ms_" + tag,
            r.latencyMs.empty() ? -1 : *std::max_element(r.latencyMs.begin(), r.latencyMs.end()));
      Print(who + "_live_chunks_" + tag, double(r.latencyMs.size()));
    }
    // 0 when ENet delivered nothing, which keeps the division away from zero.
    ratio[li] = theirs > 0 ? ours / theirs : 0;
  }
  enet_deinitialize();
  Print("goodput_ratio_loss0", ratio[0]);
  Print("goodput_ratio_loss5", ratio[1]);
  return 0;
}
