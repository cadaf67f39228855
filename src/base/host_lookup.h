// Host text to IPv4 address, shared by the base helpers and the streaming
// core so that both resolve host texts the same way.
#pragma once

#include <cstdint>

namespace qeb {

// Turns a host text into one IPv4 address in network byte order.
//
// A text that ends in a decimal digit is first tried as a dotted-decimal
// address (exactly four parts). A text made only of digits and dots that
// is not such an address ("1.2.3", "1.2.3.999") fails: it names no host.
// Anything else is resolved with getaddrinfo (IPv4 only) and the first
// answer is used. Returns false for a null or empty text and when the
// lookup fails; *addr is then unchanged.
bool HostToIPv4(const char* host, std::uint32_t* addr);

}  // namespace qeb
