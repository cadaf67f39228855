// Fake NAT-assist server: a reliable-UDP responder on two ports of one
// address. Probes need nothing but the ordinary CONNECT / VERIFY exchange,
// whose VERIFY reports the address and port the request came from.
//
// Usage: nat_assist_server ADDRESS PORT_A PORT_B
// Prints "ready" on its own line once both ports are bound; runs until
// SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "stream/rudp/rudp_host.h"

namespace {
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT_A PORT_B\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  in_addr a{};
  if (inet_pton(AF_INET, argv[1], &a) != 1) return 2;
  std::vector<std::unique_ptr<ENetPlusHost>> hosts;
  for (int i = 2; i <= 3; ++i) {
    auto h = std::make_unique<ENetPlusHost>();
    ENetPlusAddress addr{a.s_addr, static_cast<std::uint16_t>(std::atoi(argv[i]))};
    if (h->ENetPlus_Host_Create(addr, 64) != 0) {
      std::fprintf(stderr, "cannot bind %s:%s\n", argv[1], argv[i]);
      return 1;
    }
    hosts.push_back(std::move(h));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop.load()) {
    for (auto& h : hosts) {
      h->doOneCircle();
      // Accepted connections are kept until the prober closes them.
      while (h->acceptNormal() != nullptr) {
      }
    }
  }
  return 0;
}
