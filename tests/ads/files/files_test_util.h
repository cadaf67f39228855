// Shared pieces of the file-updater tests: a listener that records the
// FILES events an updater sends (as the hub would get them), a router that
// hands download events to one updater under a lock (as the file manager
// does), server lists for the fake service, and a settable clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/download/down_manager.h"
#include "ads/download/event_listener.h"
#include "ads/files/channel_file_updater.h"
#include "ads/files/file_updater.h"
#include "service/app_info.h"
#include "service/locator/service_info.h"

namespace qeb::test {

// Every FILES event as one line: "<op> <type> <path> <ids joined by ,>".
class FileEventRecorder : public CEventListener {
 public:
  int EventListen(unsigned event, unsigned op, void* data) override;
  using CEventListener::EventListen;
  std::vector<std::string> Lines();
  void Clear();

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Hands every download event to one updater under its own mutex.
class DownloadRouter : public CEventListener {
 public:
  int EventListen(unsigned event, void* data, unsigned status) override;
  using CEventListener::EventListen;
  std::mutex mutex;
  CFileUpdater* updater = nullptr;
};

// A null-terminated server list of one or more endpoints.
class ServerList {
 public:
  void Add(const std::string& host, int port, const std::string& path);
  _ServiceInfo** Get();

 private:
  std::vector<_ServiceInfo> records_;
  std::vector<_ServiceInfo*> pointers_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int UnusedPort();

CAppInfo TestApp();

// Waits until the download manager has nothing queued or running.
bool WaitIdle(CDownManager& mgr, std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace qeb::test
