/*
 * Turns the guide page's hex hand-over into a sign-in decision. It converts the hex to bytes,
 * deciphers them, parses the XML and reads the L, F, N and U3 children into a GuideLogon. Every
 * failure along the way returns the default kIgnore result, and the cipher and plain buffers are
 * cleansed when they go out of scope.
 */
#include "app/subscribe/guide_handover.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/evp_encrypt.h"
#include "base/key_mgr.h"
#include "base/string_tool.h"
#include "base/xml.h"

namespace qeb::subscribe {

namespace {

// Wipes the deciphered record (it names the user) when dropped.
struct WipedBytes {
  std::vector<char> bytes;
  explicit WipedBytes(std::size_t n) : bytes(n, 0) {}
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

std::string ChildText(CXmlNode& root, const char* name, bool* present) {
  std::unique_ptr<CXmlNode> child = root.GetChild(name);
  // Reporting presence separately lets an empty L be told from a missing one; a child without a
  // value reads as empty.
  if (present) *present = child != nullptr;
  if (!child) return {};
  const char* value = child->GetValue();
  return value ? value : "";
}

// Only a whole decimal number in the 64-bit range is a user id; anything
// else (empty, signs, letters, overflow) is not.
bool ParseUserId(const std::string& text, unsigned long long* id) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // errno is cleared first because strtoull sets ERANGE only on overflow, so for example
  // 18446744073709551616 is rejected.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *id = v;
  return true;
}

}  // namespace

GuideLogon ReadGuideHandOver(const std::string& hex, const unsigned char* key) {
  GuideLogon result;
  if (hex.empty() || key == nullptr) return result;

  WipedBytes cipher(hex.size() / 2 + 1);
  const unsigned read =
      CStringTool::HexStringToBytes(hex.data(), cipher.bytes.data(), static_cast<unsigned>(hex.size()));
  // The returned count is halved to give the cipher length; a text that yields no bytes stops here
  // with kIgnore.
  const int n = static_cast<int>(read / 2);
  if (n <= 0) return result;

  CEvpEncrypt evp;
  if (evp.Initialize("aes-256-cbc", key, CEvpEncrypt::kKeySize, 0) != 0) return result;
  WipedBytes plain(static_cast<std::size_t>(2 * n + 130));
  const int got = evp.CryptData(cipher.bytes.data(), n, plain.bytes.data());
  if (got <= 0) return result;

  CXml xml;
  if (!xml.LoadXml(plain.bytes.data(), static_cast<unsigned>(got))) return result;
  std::unique_ptr<CXmlNode> root = xml.GetRoot();
  if (!root) return result;

  bool hasL = false;
  const std::string l = ChildText(*root, "L", &hasL);
  if (!hasL || l.empty()) return result;
  // Any L that does not read as the number 1, including text that atoi reads as 0, signs the user
  // out.
  if (std::atoi(l.c_str()) != 1) {
    result.action = GuideLogon::kSignOut;
    return result;
  }
  unsigned long long id = 0;
  if (!ParseUserId(ChildText(*root, "F", nullptr), &id)) return result;
  if (id == 0) {
    result.action = GuideLogon::kSignOut;
    return result;
  }
  char text[32];
  // The id is also kept as upper-case hex text, e.g. 255 becomes FF; the 32-char buffer holds the
  // 16 digits of any 64-bit value.
  std::snprintf(text, sizeof text, "%llX", id);
  result.action = GuideLogon::kSignIn;
  result.userId = id;
  result.userIdText = text;
  result.alias = ChildText(*root, "N", nullptr);
  result.userName = ChildText(*root, "U3", nullptr);
  return result;
}

GuideLogon ReadGuideHandOver(const std::string& hex) {
  unsigned char key[CKeyMgr::kKeySize];
  // Without a 'K' key the default kIgnore result is returned; the local key copy is cleansed after
  // use.
  if (CKeyMgr::GetInstance()->GetKeyByTag('K', key, sizeof key) != 0) return {};
  GuideLogon result = ReadGuideHandOver(hex, key);
  OPENSSL_cleanse(key, sizeof key);
  return result;
}

}  // namespace qeb::subscribe
