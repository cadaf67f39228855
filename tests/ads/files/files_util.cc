/*
 * Shared test helpers: a recorder that takes each FILES event list and turns it into text lines,
 * and a router that sends download events to the current updater or frees the task record when
 * none is set. Also here are a builder of null-terminated server arrays, a finder of a free
 * loopback port, a fixed app identity, and a polling wait for the download manager to go idle.
 */
#include "ads/files/files_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace qeb::test {

int FileEventRecorder::EventListen(unsigned event, unsigned op, void* data) {
  // The list is owned from the start, so it is also deleted when the event is refused.
  std::unique_ptr<UpdateFileList> list(static_cast<UpdateFileList*>(data));
  if (event != FILE_EVENT_UPDATE || !list) return -1;
  std::lock_guard<std::mutex> lock(m_);
  for (const auto& f : *list) {
    std::string ids;
    for (auto id : f.listChannelIDs) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    // Ops 0, 1 and 2 are ready, removed and no file.
    const char* name = op == 0 ? "READY" : op == 1 ? "REMOVED" : op == 2 ? "NOFILE" : "?";
    lines_.push_back(std::string(name) + " " + std::to_string(f.nFileType) + " " + f.strFilePath + " " + ids);
  }
  return 0;
}

std::vector<std::string> FileEventRecorder::Lines() {
  std::lock_guard<std::mutex> lock(m_);
  return lines_;
}

void FileEventRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_);
  lines_.clear();
}

int DownloadRouter::EventListen(unsigned event, void* data, unsigned status) {
  std::lock_guard<std::mutex> lock(mutex);
  if (updater == nullptr) {
    // With no updater, nothing else will free the task record, so it is freed here.
    FreeTaskRecord(*static_cast<TaskID*>(data));
    return -1;
  }
  return updater->EventListen(event, data, status);
}

void ServerList::Add(const std::string& host, int port, const std::string& path) {
  _ServiceInfo r;
  // snprintf cuts each value to its field and always ends it with a terminator.
  std::snprintf(r.name, sizeof r.name, "%s", "Down Service");
  std::snprintf(r.server, sizeof r.server, "%s", host.c_str());
  std::snprintf(r.url, sizeof r.url, "%s", path.c_str());
  r.port = static_cast<std::uint16_t>(port);
  records_.push_back(r);
}

_ServiceInfo** ServerList::Get() {
  // The array is rebuilt on each call. An Add that grows records_ leaves earlier arrays pointing
  // at moved records.
  pointers_.clear();
  for (auto& r : records_) pointers_.push_back(&r);
  pointers_.push_back(nullptr);
  return pointers_.data();
}

int UnusedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system choose a free port, which getsockname reads back before the
  // socket is closed.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

CAppInfo TestApp() {
  CAppInfo app;
  app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
  return app;
}

bool WaitIdle(CDownManager& mgr, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 5 ms and checks once more after the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!mgr.IsBusy()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !mgr.IsBusy();
}

}  // namespace qeb::test
