// The peer-server prefixes ("qebp://ip:port/") that play URLs start with:
// the service's list, then the locator's "Peer Service" endpoint; one is
// current. Any thread may ask for the current prefix or move on; all
// access is under the list's own mutex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "service/locator/service_info.h"

class CXml;

class CPeerUpdate {
 public:
  bool Initialize(const _ServiceInfo* peerService);
  int GetNextPeerServer();
  std::string GetPeerServerStr() const;
  bool UpdatePeerInfo(CXml& answer);
  // Applies a raw peer answer and writes it to `cachePath` when applied.
  bool RefreshPeer(const char* answer, std::size_t length, const std::string& cachePath);
  std::vector<std::string> GetList() const;
  int GetPosition() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_list;
  std::string m_current;
  std::string m_locatorPrefix;
  int m_position = -1;
};
