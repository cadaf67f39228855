// The page's hand-over text as it comes (hex or not), and the input taken
// as the deciphered record: it is enciphered under a fixed key first, so
// the XML and user-id reading behind the cipher are reached too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/subscribe/guide_handover.h"
#include "base/evp_encrypt.h"
#include "base/string_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const std::string raw(reinterpret_cast<const char*>(data), size);
  qeb::subscribe::ReadGuideHandOver(raw, key);

  if (size > 4096) return 0;
  CEvpEncrypt evp;
  if (evp.Initialize("aes-256-cbc", key, 32, 1) != 0) return 0;
  std::vector<unsigned char> cipher(size + 32);
  const int n = evp.CryptData(data, static_cast<int>(size), cipher.data());
  if (n <= 0) return 0;
  std::vector<char> hex(2 * static_cast<size_t>(n) + 1, 0);
  CStringTool::StringToHEX(reinterpret_cast<const char*>(cipher.data()), hex.data(), static_cast<unsigned>(n));
  qeb::subscribe::ReadGuideHandOver(std::string(hex.data(), 2 * static_cast<size_t>(n)), key);
  return 0;
}
