// Request queries as the facade hands them on: decoding into variables,
// then the ad server's check of every path's variables. Accepted requests
// land in a queue of our own, which the fuzzer empties.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ads/adserver/ads_server.h"
#include "ads/httpd/tiny_httpd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (qeb::ads::CTinyHttpd::urldecode2(text).size() > text.size()) std::abort();

  static qeb::ads::CTinyHttpd httpd;  // never started: closing an id only fails
  static qeb::ads::CQueue<qeb::ads::tag_Ads_Request_Info> queue(qeb::ads::CAdsServer::kQueueCapacity);
  qeb::ads::s_pRequestQueue = &queue;
  for (std::uintptr_t path = 0; path <= 8; ++path) {
    auto* vars = new qeb::ads::VarMap;
    qeb::ads::CTinyHttpd::appendAllNameVars(text, *vars);
    qeb::ads::CAdsServer::HandleRequest(&httpd, 1, reinterpret_cast<void*>(path), vars);
    delete vars;
  }
  while (queue.Count() > 0) {
    qeb::ads::tag_Ads_Request_Info* r = queue.DeQueue();
    if (r == nullptr) break;
    if (r->type == 2 || r->type == 5) {
      if (r->seq > 1023) std::abort();
    }
    delete r;
  }
  return 0;
}
