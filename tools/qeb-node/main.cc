// qeb-node URL [--peer-id HEX16] [--extra HEX] [--seconds S]
//
// A headless node: drives the stream bridge through its C interface as the
// front end does (InitStream, StartStreaming, StopStreaming, UninitStream)
// and prints the stream statuses the bridge posts. Settings come from
// $QEB_SETTINGS. Standard output carries only these lines:
//   PEERPORT <n>        the peer listening port (after InitStream)
//   PLAYPORT <n>        the play port; play it as http://127.0.0.1:<n>
//   STATUS CONNECTING 0 | BUFFERING <percent> | LAUNCH 0 | RELAUNCH 0 |
//          STOP <exit value>
// On STOP, after S seconds, or on SIGINT/SIGTERM it stops the run,
// uninitialises and exits 0; exit 1 when InitStream fails, 2 on bad usage.
// Library diagnostics go to standard error.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "stream/bridge/status_notification.h"
#include "stream/bridge/stream_buffer.h"
#include "stream/bridge/unique_peer_id.h"

namespace {

// The values the front end passes.
constexpr std::uint32_t kAffiliate = 1200;
constexpr std::uint16_t kClientType = 210;

std::atomic<bool> g_signalled{false};
void OnSignal(int) { g_signalled = true; }

struct Output {
  std::mutex mutex;
  std::condition_variable stopped;
  bool sawStop = false;
  FILE* out = nullptr;

  void Line(const char* fmt, long value) {
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(out, fmt, value);
    std::fputc('\n', out);
    std::fflush(out);
  }
};

const char* StatusName(std::int32_t cmd) {
  switch (cmd) {
    case STREAM_CMD_CONNECTING: return "CONNECTING";
    case STREAM_CMD_BUFFERING: return "BUFFERING";
    case STREAM_CMD_STOP: return "STOP";
    case STREAM_CMD_LAUNCH_PLAYER: return "LAUNCH";
    case STREAM_CMD_RELAUNCH_PLAYER: return "RELAUNCH";
    default: return nullptr;
  }
}

bool ParseHexId(const char* text, unsigned char id[8]) {
  if (std::strlen(text) != 16) return false;
  for (int i = 0; i < 8; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[2 * i + j];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    id[i] = static_cast<unsigned char>(v);
  }
  return true;
}

int Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s URL [--peer-id HEX16] [--extra HEX] [--seconds S]\n", argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = nullptr;
  const char* extra = "";
  const char* peerIdText = nullptr;
  double seconds = 0;  // 0: until STOP or a signal
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--peer-id" || a == "--extra" || a == "--seconds") && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "--peer-id") {
        peerIdText = v;
      } else if (a == "--extra") {
        extra = v;
      } else {
        char* end = nullptr;
        seconds = std::strtod(v, &end);
        if (end == v || *end != '\0' || !(seconds > 0)) return Usage(argv[0]);
      }
    } else if (a.rfind("--", 0) != 0 && url == nullptr) {
      url = argv[i];
    } else {
      return Usage(argv[0]);
    }
  }
  if (url == nullptr) return Usage(argv[0]);
  unsigned char id[8] = {};
  if (peerIdText != nullptr && !ParseHexId(peerIdText, id)) {
    std::fprintf(stderr, "qeb-node: --peer-id wants 16 hexadecimal digits\n");
    return 2;
  }

  // Our own lines go to the real standard output; anything a library
  // prints there lands on standard error instead.
  Output output;
  int outFd = ::dup(1);
  output.out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
  if (output.out == nullptr || ::dup2(2, 1) < 0) {
    std::perror("qeb-node: standard output");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  CUniquePeerId* pid = CUniquePeerId::GetInstance();
  if (peerIdText != nullptr) {
    pid->SetPeerId(id);
  } else {
    pid->Initialize();
    if (pid->LoadPeerId() != 0) {
      if (pid->GenerateUniquePeerId() != 0) {
        std::fprintf(stderr,
                     "qeb-node: no peer id: no Ethernet interface to build one from "
                     "(give one with --peer-id)\n");
        return 1;
      }
      pid->SavePeerId();
    }
  }

  qeb::ObserverToken token = qeb::NotificationCenter::Default().AddObserver(
      kQEBRecvMSG, [&output](const qeb::Notification& n) {
        const QEBSendMag* m = QEBMessageOf(n);
        if (m == nullptr || m->Get_CmdType() != NOTIFY_TYPE_STREAM) return;
        const char* name = StatusName(m->Get_Cmd());
        if (name == nullptr) return;
        std::string fmt = std::string("STATUS ") + name + " %ld";
        output.Line(fmt.c_str(), m->Get_IntValue());
        if (m->Get_Cmd() == STREAM_CMD_STOP) {
          std::lock_guard<std::mutex> lock(output.mutex);
          output.sawStop = true;
          output.stopped.notify_all();
        }
      });

  if (InitStream(kAffiliate, kClientType) != 1) {
    std::fprintf(stderr,
                 "qeb-node: InitStream failed: the peer listening port or the play port could "
                 "not be opened (see the messages above)\n");
    UninitStream();
    qeb::NotificationCenter::Default().RemoveObserver(token);
    return 1;
  }
  output.Line("PEERPORT %ld", static_cast<long>(gStrmBuf->m_localPort));
  output.Line("PLAYPORT %ld", static_cast<long>(getPlayerPort()));
  StartStreaming(url, 0, extra);

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  {
    std::unique_lock<std::mutex> lock(output.mutex);
    // Short slices: a signal handler cannot wake the wait itself.
    while (!output.sawStop && !g_signalled.load() &&
           (seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
      output.stopped.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  StopStreaming();
  UninitStream();
  qeb::NotificationCenter::Default().RemoveObserver(token);
  std::fclose(output.out);
  return 0;
}
