// playport-feed FILE|-
//
// Serves an ASF file (or standard input) on the play port the way the
// engine's play feed does: opens the play port, starts the play-port server,
// registers one stream and feeds every live client the stream header and
// then blocks of whole data packets at live pace (by the packets' send
// times). The first line on standard output is "PORT <n>". Runs until
// killed or until the input has ended and every client has had it all.
// The time client is started as the stream bridge starts it; the network
// service (peer port, NAT detection) is not part of this tool.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/asf/asf_lib.h"
#include "stream/bridge/unique_peer_id.h"
#include "stream/net/control_port.h"
#include "stream/net/network_service.h"
#include "stream/playport/play_port_server.h"
#include "stream/sys/time_client.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStreamId = 1;
constexpr std::uint32_t kBlockDuration = 100;  // ms of stream per block
constexpr std::size_t kWindowBlocks = 300;     // blocks kept for late clients
constexpr int kBlocksPerCycle = 3;
// Packets read ahead of their send time at most (bytes): the reader waits
// when a fast input (a file, a pipe from a producer that does not pace)
// gets this far ahead.
constexpr std::size_t kReadAheadBytes = 4u << 20;
// A send time this far from the previous packet's is a jump in the
// stream's clock (a restart, a damaged packet), not a pause: the feed goes
// on at the same pace instead of waiting for it.
constexpr std::int32_t kMaxSendJumpMs = 5000;

std::atomic<bool> g_quit{false};
void OnSignal(int) { g_quit = true; }

// Reads exactly n bytes; false at the end of the input.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) {
      if (g_quit) return false;
      continue;
    }
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Shared by the reader thread and main; the reader may outlive main's
// scope (it can be blocked on a read of standard input), so it holds a
// reference of its own.
struct Input {
  std::mutex mutex;
  std::condition_variable cv;  // the reader waits here while far ahead
  std::deque<Bytes> packets;
  std::size_t bytes = 0;
  bool ended = false;
};

// Reads whole packets until the data object ends (its packet count, or an
// object GUID where a packet should start) or the input ends.
void ReadPackets(int fd, std::uint32_t packetSize, std::uint64_t count, std::shared_ptr<Input> in) {
  for (std::uint64_t i = 0; !g_quit && (count == 0 || i < count); ++i) {
    Bytes p(packetSize);
    if (!ReadAll(fd, p.data(), p.size())) break;
    if (packetSize >= 16 && get_guid(p.data(), 0) != 0) break;  // an index object follows the data
    std::unique_lock<std::mutex> lock(in->mutex);
    while (!g_quit && in->bytes >= kReadAheadBytes) in->cv.wait_for(lock, std::chrono::milliseconds(100));
    in->bytes += p.size();
    in->packets.push_back(std::move(p));
  }
  std::lock_guard<std::mutex> lock(in->mutex);
  in->ended = true;
}

// What was started, undone on every way out of main: the play-port
// server first, then the ports, then the time client.
struct Started {
  bool timeClient = false;
  bool peerPort = false;
  bool playPort = false;
  std::unique_ptr<CQEBPlayPortServer> server;
  CDLibPlayHandle* handle = nullptr;
  ~Started() {
    if (server != nullptr && handle != nullptr) server->Unregister(handle);
    server.reset();
    if (playPort) close_control_port();
    if (peerPort) close_server_network();
    if (timeClient) UnInitQEBTimeClient();
  }
};

struct Block {
  Bytes data;
  std::uint64_t time = 0;
  bool key = false;
};

struct Player {
  CPlayClientInfo* client = nullptr;
  bool headerSent = false;
  std::uint64_t next = 0;  // number of the next block to queue
};

}  // namespace

int main(int argc, char** argv) {
  bool peerPort = true;
  const char* inputPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-peer-port") == 0) {
      peerPort = false;
    } else if (inputPath == nullptr) {
      inputPath = argv[i];
    } else {
      inputPath = nullptr;
      break;
    }
  }
  if (inputPath == nullptr) {
    std::fprintf(stderr, "usage: %s [--no-peer-port] FILE|-\n", argv[0]);
    return 2;
  }
  int fd = std::strcmp(inputPath, "-") == 0 ? 0 : ::open(inputPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(inputPath);
    return 1;
  }
  // Standard output carries only this tool's own lines (PORT first);
  // anything else that writes there (FFmpeg's or other libraries' own
  // output) is sent to standard error instead.
  int outFd = ::dup(1);
  FILE* out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
  if (out == nullptr || ::dup2(2, 1) < 0) {
    std::perror("playport-feed: standard output");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // As the stream bridge does: the synchronised clock first (time servers
  // from [network] time_servers), the peer listening port with its NAT
  // probes and the packet key from the peer id, then the play port. The
  // play port does not need the peer side, so a failure there is only
  // reported.
  Started started;
  InitQEBTimeClient();
  started.timeClient = true;
  if (!peerPort) {
    // Skips the peer side (and its NAT probes, which take seconds when no
    // NAT-assist server answers).
  } else if (int n = open_server_network(0, "0.0.0.0"); n != 0) {
    std::fprintf(stderr, "playport-feed: peer listening port not opened (%d)\n", n);
  } else {
    started.peerPort = true;
    CUniquePeerId* pid = CUniquePeerId::GetInstance();
    pid->Initialize();
    if (pid->LoadPeerId() != 0 && pid->GenerateUniquePeerId() == 0) pid->SavePeerId();
    set_private_key(pid->GetPeerId());
    std::fprintf(stderr, "playport-feed: peer port %u, link type 0x%x\n",
                 get_server_listen_port(), get_server_link_type());
  }
  int r = open_control_port(0);
  if (r != 0) {
    std::fprintf(stderr, "playport-feed: cannot open the play port (%d)\n", r);
    return 1;
  }
  started.playPort = true;
  std::fprintf(out, "PORT %u\n", get_control_port());
  std::fflush(out);

  // The stream header: the Header Object and the Data Object's 50-byte head.
  Bytes header(30);
  if (!ReadAll(fd, header.data(), header.size())) {
    std::fprintf(stderr, "playport-feed: input ends before the ASF header\n");
    return 1;
  }
  std::uint32_t headerSize = header[16] | (header[17] << 8) | (header[18] << 16) |
                             (static_cast<std::uint32_t>(header[19]) << 24);
  if (headerSize < 30 || headerSize > (64u << 20)) {
    std::fprintf(stderr, "playport-feed: not an ASF stream\n");
    return 1;
  }
  header.resize(headerSize + 50);
  if (!ReadAll(fd, header.data() + 30, header.size() - 30)) {
    std::fprintf(stderr, "playport-feed: input ends inside the ASF header\n");
    return 1;
  }
  ASFHEADER info;
  if (int e = ParseASFHeader(header.data(), header.size(), &info); e != 0 || info.packetSize < ASF_MIN_DATA_PACKET_SIZE) {
    std::fprintf(stderr, "playport-feed: the ASF header does not parse (%d)\n", e);
    return 1;
  }
  std::uint64_t count = 0;
  for (int i = 7; i >= 0; --i) count = (count << 8) | header[headerSize + 40 + i];

  auto input = std::make_shared<Input>();
  std::thread reader(ReadPackets, fd, info.packetSize, count, input);

  started.server = std::make_unique<CQEBPlayPortServer>();
  CQEBPlayPortServer* server = started.server.get();
  server->StartPlayPort();
  started.handle = server->Register(kStreamId, nullptr);
  CDLibPlayHandle* handle = started.handle;

  std::deque<Block> blocks;  // window of recent blocks
  std::uint64_t firstBlock = 0;
  std::vector<Player> players;
  Block current;
  bool haveStart = false;
  Clock::time_point start;
  std::uint32_t firstSend = 0;
  std::uint32_t lastSend = 0;
  Clock::time_point blockStart = Clock::now();
  Clock::time_point drainUntil{};
  bool inputDone = false;

  auto nowMs = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  auto closeBlock = [&] {
    if (current.data.empty()) return;
    current.key = GetIFramePacket(current.data.data(), current.data.size(), info.packetSize) != nullptr;
    blocks.push_back(std::move(current));
    current = Block{};
    while (blocks.size() > kWindowBlocks) {
      blocks.pop_front();
      ++firstBlock;
    }
  };

  while (!g_quit) {
    // Accept at most one new client per cycle, as the engine does.
    CPlayClientInfo* client = nullptr;
    if (server->AcceptClient(handle, &client) == PLAY_PORT_OK) {
      if (server->GetContentType(client) == PLAY_PORT_CONTENT_TYPE_LIVE) {
        Player p;
        p.client = client;
        // Start at the latest block that starts a key frame.
        p.next = firstBlock + (blocks.empty() ? 0 : blocks.size() - 1);
        for (std::size_t i = blocks.size(); i-- > 0;) {
          if (blocks[i].key) {
            p.next = firstBlock + i;
            break;
          }
        }
        players.push_back(p);
      } else {
        server->ReleaseClient(client);  // there is no engine console here
      }
    }

    // Move due packets into the current block.
    {
      std::lock_guard<std::mutex> lock(input->mutex);
      while (!input->packets.empty()) {
        Bytes& p = input->packets.front();
        CASFPacketInfo pi;
        std::uint32_t send = 0;
        if (pi.DemuxPacket(p.data(), p.size()) == 0 || pi.sendTimePos != nullptr) {
          const std::uint8_t* s = pi.sendTimePos;
          send = s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<std::uint32_t>(s[3]) << 24);
        }
        if (!haveStart) {
          haveStart = true;
          start = Clock::now();
          firstSend = send;
          lastSend = send;
          blockStart = start;
        }
        if (std::int32_t jump = static_cast<std::int32_t>(send - lastSend); jump > kMaxSendJumpMs || jump < -kMaxSendJumpMs) {
          firstSend += send - lastSend;  // this packet is due with the one before
        }
        std::uint32_t due = send - firstSend;
        if (due < 0x80000000u && due > nowMs()) break;
        if (current.data.empty()) current.time = nowMs();
        current.data.insert(current.data.end(), p.begin(), p.end());
        lastSend = send;
        input->bytes -= p.size();
        input->packets.pop_front();
        input->cv.notify_one();
      }
      if (input->ended && input->packets.empty() && !inputDone) {
        inputDone = true;
        closeBlock();
        drainUntil = Clock::now() + std::chrono::seconds(10);
      }
    }
    if (Clock::now() - blockStart >= std::chrono::milliseconds(kBlockDuration)) {
      closeBlock();
      blockStart = Clock::now();
    }

    // Feed every live client, never skipping a block it can still get.
    bool allFed = true;
    for (auto it = players.begin(); it != players.end();) {
      if (server->NeedRelease(it->client)) {
        server->ReleaseClient(it->client);
        it = players.erase(it);
        continue;
      }
      if (!it->headerSent) {
        if (server->WriteClient(it->client, header.data(), static_cast<std::uint32_t>(header.size()),
                                kBlockDuration, 0) == 0) {
          it->headerSent = true;
        }
      }
      if (it->headerSent) {
        if (it->next < firstBlock) it->next = firstBlock;
        for (int n = 0; n < kBlocksPerCycle && it->next < firstBlock + blocks.size(); ++n) {
          const Block& b = blocks[it->next - firstBlock];
          if (server->WriteClient(it->client, b.data.data(), static_cast<std::uint32_t>(b.data.size()),
                                  kBlockDuration, b.time) != 0) {
            break;
          }
          ++it->next;
        }
      }
      if (!it->headerSent || it->next < firstBlock + blocks.size() || it->client->m_pQueue->Count() != 0) {
        allFed = false;
      }
      ++it;
    }
    if (inputDone && (allFed || Clock::now() > drainUntil)) {
      // Let the serving threads send what they hold, then close.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  for (const Player& p : players) server->ReleaseClient(p.client);
  g_quit = true;
  input->cv.notify_one();
  reader.detach();  // may be blocked on a read of standard input; holds its own input
  return 0;
}
