// Test seam of the name lookups (host_lookup.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qeb::lookup_internal {

// What a lookup thread runs in place of getaddrinfo; it gets its own copy
// of the name. Null restores getaddrinfo. Returns the one set before.
using Resolver = std::vector<std::uint32_t> (*)(const std::string& name, std::size_t capacity);
Resolver SetResolverForTests(Resolver resolver);

}  // namespace qeb::lookup_internal
