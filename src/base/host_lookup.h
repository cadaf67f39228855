// Host text to IPv4 address, shared by the base helpers and the streaming
// core so that both resolve host texts the same way.
//
// A name lookup can wait for a long time (a name server that never
// answers costs the C library's time-out on every try, 10 s a name by
// default). Each lookup therefore runs on a short-lived thread of its own
// and its caller waits for it only while the answer is still wanted: once
// the process is on its way out (AbandonLookups) or the start-up of the
// streaming services is broken off (qeb::startup::BreakOff), the caller
// gets a failure within a tenth of a second and the lookup is left to end
// by itself, its answer dropped. The lookups made, their order and their
// answers are otherwise those of getaddrinfo.
//
// Threads: any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qeb {

// Turns a host text into one IPv4 address in network byte order.
//
// A text that ends in a decimal digit is first tried as a dotted-decimal
// address (exactly four parts). A text made only of digits and dots that
// is not such an address ("1.2.3", "1.2.3.999") fails: it names no host.
// Anything else is resolved with getaddrinfo (IPv4 only) and the first
// answer is used. Returns false for a null or empty text and when the
// lookup fails or is given up; *addr is then unchanged.
bool HostToIPv4(const char* host, std::uint32_t* addr);

// Resolves a name with getaddrinfo (IPv4 only) into at most `capacity`
// addresses (network byte order) in the order the lookup lists them.
// Empty when the lookup fails or is given up.
std::vector<std::uint32_t> LookupIPv4(const char* name, std::size_t capacity);

// The process is ending: lookups still running are given up and new ones
// fail at once. ResumeLookups undoes it (tests).
void AbandonLookups();
void ResumeLookups();

}  // namespace qeb
