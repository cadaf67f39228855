// IPv4 helpers for host texts and this computer's loopback address.
#pragma once

class CNetTool {
 public:
  // IPv4 address of a host text in network byte order: 0, or -1 when the
  // text names no address (empty, malformed dotted text, failed lookup);
  // *addr is then unchanged.
  static int _HostaddrByName(const char* host, unsigned int* addr);

  // "localhost" as dotted text (127.0.0.1 when it cannot be resolved).
  // Copies min(size, 16) bytes of the 16-byte text, so a size below 16
  // may leave no terminator. -1 for a null buffer or size below 1.
  static int GetLocalhostIpStringA(char* buffer, int size);
};
