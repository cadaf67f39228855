// A headless engine node for the end-to-end tests: the real time client,
// the real network service and the engine loop (spchannel_ entry points)
// in one process, no play port. Prints what it did as lines the test
// script reads:
//   PORT <listen port>
//   HEADER <bytes> <sha256>
//   BLOCK <number> <size> <sha256>          every block that became complete
//   LAUNCH <ms since start>                 the first launch request taken
//   STAT <ms> <down B/s> <up B/s> <down total> <up total> <peers> <percent>
//   END <result> <exit value>
// With --asf FILE it writes the stream header and the payloads of the
// longest run of consecutive complete blocks as an ASF file.
//
// Usage: engine_node --url qebp://HOST:PORT/ID --seconds S [--port P]
//                    [--asf FILE] [--id-of URL]
// The settings file ($QEB_SETTINGS) names the time server and the broker key.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/engine/engine_internal.h"
#include "stream/engine/stream_id.h"
#include "stream/net/network_service.h"
#include "stream/sys/time_client.h"

namespace {

std::string Sha256(std::span<const std::uint8_t> b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

std::mutex gOut;
void Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(gOut);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, asf;
  int seconds = 30, port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--url") url = v;
    else if (k == "--seconds") seconds = std::atoi(v.c_str());
    else if (k == "--port") port = std::atoi(v.c_str());
    else if (k == "--asf") asf = v;
    else if (k == "--id-of") {
      std::uint32_t ids[STREAMID::kMaxIds] = {};
      if (STREAMID::parseURL(v.c_str(), ids) < 1) return 2;
      std::printf("%u\n", ids[0]);
      return 0;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: engine_node --url URL --seconds S [--port P] [--asf FILE]\n");
    return 2;
  }

  InitQEBTimeClient();
  qeb::net::SetProbeTiming(5, 2);  // no NAT-assist server here: give up fast
  if (open_server_network(static_cast<std::uint16_t>(port), "127.0.0.1") != 0) {
    std::fprintf(stderr, "cannot open the peer port\n");
    return 1;
  }
  Line("PORT %u\n", get_server_listen_port());

  // Loopback only; the link type says "v2 with the long forms, broker over TCP".
  std::vector<std::uint8_t> header;
  std::map<std::uint32_t, std::vector<std::uint8_t>> blocks;
  std::mutex blockLock;
  qeb::engine::EngineSeams s = qeb::engine::DefaultEngineSeams();
  s.linkType = [] { return std::uint32_t{SPEER_LINK_TCP_BROKER}; };
  s.externalIp = [] { return htonl(0x7F000001); };
  s.internalIp = [] { return htonl(0x7F000001); };
  s.onHeader = [&](std::span<const std::uint8_t> h) {
    header.assign(h.begin(), h.end());
    Line("HEADER %zu %s\n", h.size(), Sha256(h).c_str());
  };
  s.onBlock = [&](std::uint32_t b, std::span<const std::uint8_t> p) {
    Line("BLOCK %u %zu %s\n", b, p.size(), Sha256(p).c_str());
    if (!asf.empty()) {
      std::lock_guard<std::mutex> lock(blockLock);
      blocks[b].assign(p.begin(), p.end());
    }
  };
  qeb::engine::SetEngineSeams(s);

  auto* global = new speer_global_data();
  spchannel_init_sc(global, "0", "", "", 0, nullptr, "", 0);
  set_private_key(global->peerId);
  spchannel_schedule_sc_init(global, "0", get_server_listen_port(), 0, 0, 0, nullptr);

  const auto start = std::chrono::steady_clock::now();
  auto ms = [&] {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
  };
  std::atomic<int> result{0};
  std::atomic<bool> done{false};
  std::thread engine([&] {
    result = spchannel_schedule_sc(global, url.c_str(), 0);
    done = true;
  });
  bool launched = false;
  while (!done && ms() < seconds * 1000L) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    speer_stat st{};
    spchannel_stat(global, &st);
    if (st.launchRequest && spchannel_stat_restartPlayer(global) && !launched) {
      launched = true;
      Line("LAUNCH %ld\n", ms());
    }
    Line("STAT %ld %u %u %llu %llu %u %u\n", ms(), st.downloadRate, st.uploadRate,
         static_cast<unsigned long long>(st.downloadTotal),
         static_cast<unsigned long long>(st.uploadTotal), st.peerCount, st.bufferPercent);
  }
  spchannel_quit(global);
  engine.join();
  Line("END %d %d\n", result.load(), global->streams[0].exitValue.load());

  if (!asf.empty() && !header.empty()) {
    // The longest run of consecutive blocks, after the header.
    std::uint32_t bestFirst = 0, bestLen = 0, first = 0, len = 0, prev = 0;
    bool any = false;
    for (const auto& [b, p] : blocks) {
      if (any && b == prev + 1) {
        ++len;
      } else {
        first = b;
        len = 1;
      }
      if (len > bestLen) {
        bestLen = len;
        bestFirst = first;
      }
      prev = b;
      any = true;
    }
    std::ofstream out(asf, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<long>(header.size()));
    for (std::uint32_t k = 0; k < bestLen; ++k) {
      const auto& p = blocks[bestFirst + k];
      out.write(reinterpret_cast<const char*>(p.data()), static_cast<long>(p.size()));
    }
    Line("ASF %u %u\n", bestFirst, bestLen);
  }
  close_server_network();
  UnInitQEBTimeClient();
  delete global;
  return 0;
}
