// Any bytes a process can put into the helper's queue: the first byte picks
// the command code, the rest is the record's data part at any length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pullout/pages.h"
#include "pullout/pullout_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const long code = static_cast<long>(data[0]) - 8;
  const qeb::pullout::PullOutRecord r = qeb::pullout::DecodeRecord(code, data + 1, size - 1);
  if (r.url.size() > 256 || std::memchr(r.url.data(), 0, r.url.size()) != nullptr) std::abort();
  // The URL text goes on to the link and URL rules.
  (void)qeb::pullout::IsValidUrl(r.url);
  (void)qeb::pullout::UrlHost(r.url);
  (void)qeb::pullout::DecideLinkClicked(r.url, "help.example");
  return 0;
}
