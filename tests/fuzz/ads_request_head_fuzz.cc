// Request heads as any local client may send them: the facade's reader and
// its check of who the request is for. Every field read must lie inside
// the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ads/httpd/tiny_httpd.h"

namespace {

void Inside(std::string_view whole, std::string_view part) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > qeb::ads::CTinyHttpd::kMaxHead) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qeb::ads::CTinyHttpd::RequestHead head;
  if (!qeb::ads::CTinyHttpd::ParseHead(text, head)) return 0;
  for (std::string_view part : {head.method, head.target, head.host, head.origin, head.fetchSite}) Inside(text, part);
  if (head.method.empty() || head.target.empty() || head.contentLength < 0) std::abort();
  qeb::ads::CTinyHttpd::RequestAllowed(head.host, head.origin, head.fetchSite, 8897);
  return 0;
}
