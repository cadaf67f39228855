/*
 * Resolves host text to an IPv4 address through qeb::HostToIPv4 and prints this computer's
 * loopback address as dotted text, using the resolved "localhost" address when lookup succeeds.
 */
#include "base/net_tool.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/host_lookup.h"

int CNetTool::_HostaddrByName(const char* host, unsigned int* addr) {
  if (host == nullptr || addr == nullptr) return -1;
  std::uint32_t a = 0;
  if (!qeb::HostToIPv4(host, &a)) return -1;
  *addr = a;
  return 0;
}

int CNetTool::GetLocalhostIpStringA(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  unsigned int addr = htonl(INADDR_LOOPBACK);
  unsigned int found = 0;
  if (_HostaddrByName("localhost", &found) == 0) addr = found;
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  char text[16] = {};
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  std::memcpy(buffer, text, static_cast<std::size_t>(std::min(size, 16)));
  return 0;
}
