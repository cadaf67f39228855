/*
 * Reads the locator endpoint from defcfg.xml into a _ServiceInfo: every attribute is checked
 * before `out` is written, so any failure leaves the caller's record as it was.
 */
#include "app/hub/defcfg.h"

#include <cstdio>
#include <cstring>

#include "base/xml.h"

namespace qeb::hub {

namespace {

// Strictly shorter than the field, leaving room for the terminator; a null text fails.
bool Fits(const char* text, std::size_t field) { return text != nullptr && std::strlen(text) < field; }

// Decimal digits only, 1 to 65535.
bool ReadPort(const char* text, std::uint16_t* port) {
  // At most five characters, so the loop cannot overflow; "080" reads as 80, while "0" and "65536"
  // fail the range check.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return false;
  unsigned long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

bool ReadDefCfg(const std::string& folder, _ServiceInfo* out) {
  if (out == nullptr) return false;
  CXml xml;
  if (!xml.Open((folder + "/defcfg.xml").c_str())) return false;
  auto root = xml.GetRoot();
  if (!root) return false;
  const char* app = root->GetAttribute("app");
  if (app == nullptr || std::strcmp(app, "QEBPlayer") != 0) return false;
  auto locator = root->GetChild("Locator");
  if (!locator) return false;
  const char* server = locator->GetAttribute("server");
  const char* url = locator->GetAttribute("url");
  std::uint16_t port = 0;
  // A host or path cut to fit would name another endpoint: such values
  // count as missing.
  if (!Fits(server, sizeof out->server) || !Fits(url, sizeof out->url) ||
      !ReadPort(locator->GetAttribute("port"), &port)) {
    return false;
  }
  *out = _ServiceInfo{};
  // Fields not written below keep the zero values of the reset just above.
  std::snprintf(out->name, sizeof out->name, "%s", "Locator Service");
  std::snprintf(out->server, sizeof out->server, "%s", server);
  std::snprintf(out->url, sizeof out->url, "%s", url);
  out->port = port;
  out->address = 0;
  return true;
}

}  // namespace qeb::hub
