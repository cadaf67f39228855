// Ad media throughput of the local ad server: "/co" of one 5 MB ad by 20
// clients at once over loopback.
//
//   adserver_bench [CLIENTS] [MEGABYTES]   (default 20 clients, 5 MB)
//
// Makes a store in a temporary folder with one ad of that size, starts the
// server on a free loopback port, and lets every client fetch the whole ad
// over its own socket at the same time. Prints "mbit_s <total throughput>"
// and "rss_mb <peak resident size of this process>". The server streams
// segment by segment through each connection's 2 MiB buffer, so the peak
// stays near clients x 2 MiB plus the store's cache, however large the ad.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ads/adserver/ads_server.h"
#include "ads/store/db_operator.h"
#include "base/diag.h"
#include "service/app_info.h"

namespace {

long PeakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Bytes of the body, or -1.
long long Fetch(std::uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // The server answers only requests addressed to it: host and port.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(256 * 1024);
  long long total = 0;
  std::string head;
  bool inBody = false;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (inBody) {
      total += n;
      continue;
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      inBody = true;
      total += static_cast<long long>(head.size() - end - 4);
    }
  }
  close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 20;
  const long megabytes = argc > 2 ? std::atol(argv[2]) : 5;
  const std::uint32_t size = static_cast<std::uint32_t>(megabytes * 1000 * 1000);
  qeb::diag::Capture quiet;  // the server's per-request lines would swamp the output

  const std::string dir = (std::filesystem::temp_directory_path() / ("adserver_bench." + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  {
    CDBOperator db;
    if (db.Initialize(dir.c_str(), "UserData", false) != 0) return 1;
    {
      std::ofstream f(dir + "/ad.wmv", std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
      for (std::uint32_t left = size; left > 0;) {
        std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(chunk.size()));
        f.write(chunk.data(), n);
        left -= n;
      }
    }
    _tagAdFileInfo ad;
    ad.nFileID = 1;
    ad.nTypeID = 3;
    ad.nFileSize = size;
    ad.strExtension = "wmv";
    ad.nStatus = 4;
    ad.nEndTime = 4000000000ull;
    ad.nDuration = 30;
    ad.strChannels = ad.strAffiliateID = ad.strAge = "*";
    if (db.SaveAdFileInfo(&ad, 2, (dir + "/ad.wmv").c_str()) != 0) return 1;
    std::filesystem::remove(dir + "/ad.wmv");
  }
  const long rssBefore = PeakRssKb();

  CAppInfo app;
  app.Set("QEBAx", "bench", "1", 1200);
  qeb::ads::CAdsServer server(0, dir.c_str(), "", "UserData", app);
  std::thread run([&] { server.Start(); });
  while (!server.Listening()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  std::atomic<long long> bytes{0};
  std::atomic<int> short_reads{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < clients; ++i) {
    pool.emplace_back([&, i] {
      long long n = Fetch(server.GetPort(), "/co?fid=1&seq=" + std::to_string(i % 1024) + "&rpt=r&loc=l&affid=1&af=1");
      if (n != size) ++short_reads;
      if (n > 0) bytes += n;
    });
  }
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  server.Stop();
  run.join();

  std::printf("clients %d ad_bytes %u short_replies %d seconds %.3f\n", clients, size, short_reads.load(), seconds);
  std::printf("mbit_s %.1f\n", static_cast<double>(bytes.load()) * 8 / 1e6 / seconds);
  std::printf("rss_mb %.1f (store set-up %.1f)\n", PeakRssKb() / 1024.0, rssBefore / 1024.0);
  std::filesystem::remove_all(dir);
  return short_reads == 0 ? 0 : 1;
}
