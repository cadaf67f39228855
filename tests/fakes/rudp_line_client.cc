// A scripted reliable-UDP client for the fakes' self-test: one connection
// to ADDRESS:PORT (loopback only) from a host of its own on 127.0.0.1.
//
// Usage: rudp_line_client ADDRESS PORT
// stdout: "CONNECTED <own port>" once the connection stands, "RECV <hex>"
// for every packet received, "CLOSED" when the other side ends it (then
// exits 0), "FAILED" when no connection comes about (exit 1).
// stdin: one line of hex digits per packet to send; an empty line or the
// end of input closes the connection (exit 0).
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stream/rudp/rudp_host.h"

namespace {

bool FromHex(const std::string& text, std::vector<std::uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], '\0'};
    char* end = nullptr;
    long v = std::strtol(pair, &end, 16);
    if (end != pair + 2) return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  in_addr a{};
  char* end = nullptr;
  long port = argc == 3 ? std::strtol(argv[2], &end, 10) : 0;
  if (argc != 3 || inet_pton(AF_INET, argv[1], &a) != 1 || *end != '\0' || port < 1 ||
      port > 65535) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
    return 2;
  }
  if ((ntohl(a.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "%s is not a loopback address\n", argv[1]);
    return 2;
  }
  ENetPlusHost host;
  if (host.ENetPlus_Host_Create(ENetPlusAddress{htonl(INADDR_LOOPBACK), 0}, 4) != 0) {
    std::fprintf(stderr, "cannot bind 127.0.0.1\n");
    return 1;
  }
  ENetPlusConnectMsg req;
  req.kind = ENET_PLUS_CONNECT_NORMAL;
  req.target = ENetPlusAddress{a.s_addr, static_cast<std::uint16_t>(port)};
  std::uint32_t gen = 0;
  ENetPlusPeer* peer = host.connectOut(req, &gen);
  if (peer == nullptr) {
    Say("FAILED");
    return 1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (peer->stateFor(gen) != ENET_PLUS_PEER_STATE_CONNECTED) {
    if (std::chrono::steady_clock::now() > deadline ||
        peer->stateFor(gen) == ENET_PLUS_PEER_STATE_DISCONNECTED) {
      Say("FAILED");
      return 1;
    }
    host.doOneCircle();
  }
  Say("CONNECTED " + std::to_string(host.boundAddress().port));

  std::string pending;
  bool input = true;
  for (;;) {
    host.doOneCircle();
    bool gone = false;
    while (ENetPlusPacketPtr p = peer->recvPacket(&gone, gen)) {
      static const char* kDigits = "0123456789abcdef";
      std::string line = "RECV ";
      for (std::uint32_t i = 0; i < p->dataLength; ++i) {
        line += kDigits[p->data[i] >> 4];
        line += kDigits[p->data[i] & 15];
      }
      Say(line);
    }
    if (gone || peer->stateFor(gen) == ENET_PLUS_PEER_STATE_DISCONNECTED) {
      Say("CLOSED");
      return 0;
    }
    if (!input) continue;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) continue;
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input = false;
    } else {
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.empty()) {
        input = false;
        break;
      }
      std::vector<std::uint8_t> bytes;
      if (!FromHex(line, &bytes) || bytes.empty()) {
        std::fprintf(stderr, "not hex: %s\n", line.c_str());
        return 2;
      }
      peer->sendPacket(std::make_shared<ENetPlusPacket>(bytes.data(),
                                                        static_cast<std::uint32_t>(bytes.size())),
                       gen);
    }
    if (!input) {
      // Let what was queued leave before the disconnect that would
      // overtake it.
      auto drain = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while ((peer->nInMsgList.load() != 0 || peer->nInOutgoing.load() != 0 ||
              peer->nInTransit.load() != 0) &&
             std::chrono::steady_clock::now() < drain &&
             peer->stateFor(gen) == ENET_PLUS_PEER_STATE_CONNECTED) {
        host.doOneCircle();
      }
      peer->closePeer(gen);
      for (int i = 0; i < 20; ++i) host.doOneCircle();
      return 0;
    }
  }
}
