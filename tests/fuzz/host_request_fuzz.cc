// The page host's readers of what a page sends: the qebplugin: request
// (target, name, parameters), the typed values in it and the origins of
// URLs; plus the JSON quoting of whatever comes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/host_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string origin = qeb::host::OriginOf(text);
  // An origin is its own origin.
  if (!origin.empty() && qeb::host::OriginOf(origin) != origin) std::abort();
  if (auto r = qeb::host::ParseSchemeRequest(text)) {
    for (const auto& [k, v] : r->params) {
      (void)k;
      const auto value = qeb::host::DecodeValue(v);
      const std::string json = value.type == qeb::host::PageValue::kString
                                   ? qeb::host::JsonString(value.text)
                                   : qeb::host::JsonNumber(value.number);
      if (json.empty()) std::abort();
    }
  }
  const std::string quoted = qeb::host::JsonString(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  return 0;
}
