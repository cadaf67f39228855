// The locator's answer reader. The input is the plain answer text: it is
// enciphered with the locator key first so the XML reading behind the
// cipher is what gets exercised; odd inputs also go in raw as "hex".
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/evp_encrypt.h"
#include "base/program_key.h"
#include "base/string_tool.h"
#include "service/locator/service_locator.h"

namespace {

CServiceLocator& Locator() {
  static CAppInfo app;
  static CServiceLocator* loc = [] {
    qeb::service::SetResolver([](const char*, std::uint32_t*) { return false; });
    auto* l = new CServiceLocator;
    app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
    l->Initialize(nullptr, &app);
    return l;
  }();
  return *loc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeb::diag::SetSink([](qeb::diag::Stream, std::string_view) {});
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  CServiceLocator& loc = Locator();
  if (size % 2 == 1) {
    loc.UpdateServerInfo(reinterpret_cast<const char*>(data), static_cast<int>(size));
    return 0;
  }
  auto key = qeb::ProgramKey();
  CEvpEncrypt cipher;
  std::vector<unsigned char> out(size + 32);
  if (cipher.Initialize("aes-256-cbc", key.data(), 32, 1) != 0) return 0;
  int n = cipher.CryptData(data, static_cast<int>(size), out.data());
  if (n <= 0) return 0;
  std::string hex(static_cast<std::size_t>(n) * 2 + 1, '\0');
  CStringTool::StringToHEX(reinterpret_cast<const char*>(out.data()), hex.data(), static_cast<unsigned>(n));
  loc.UpdateServerInfo(hex.data(), n * 2);
  return 0;
}
