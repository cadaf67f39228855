/*
 * Holds one INI set, read from FilePath on first use and kept in a never-destroyed store guarded
 * by a shared mutex. Every getter goes through lookup and withIni, which read under a shared lock
 * and take the exclusive lock only to load; Set and Reload change the set under the exclusive
 * lock. GetIntFresh alone reads the file anew on each call, outside the store.
 */
#include "base/settings.h"

// Only the narrow-character form is used: no Unicode conversion library.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace qeb::settings {
namespace {

struct Store {
  std::shared_mutex mutex;
  std::unique_ptr<CSimpleIniA> ini;  // null until first use
};

// Never destroyed: a thread still running while the process exits (one a
// program did not stop before leaving main, such as the time client's)
// may read settings after static destructors have begun.
Store& store() {
  static Store* s = new Store;
  return *s;
}

std::string defaultUserFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // XDG_CONFIG_HOME counts only when it is absolute; without HOME the base becomes "/.config".
  // With HOME=/home/u and no XDG value the result is /home/u/.config followed by the program's
  // subfolder.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return base + "/Ostrilon/QEBPlayer";
}

std::unique_ptr<CSimpleIniA> load() {
  auto ini = std::make_unique<CSimpleIniA>(/*isUtf8=*/true, /*multiKey=*/false,
                                           /*multiLine=*/false);
  // A missing or unreadable file leaves the set empty: defaults apply.
  ini->LoadFile(FilePath().c_str());
  return ini;
}

// Runs f(ini) under a shared lock, loading the file on first use.
template <typename F>
auto withIni(F&& f) {
  Store& s = store();
  {
    std::shared_lock lock(s.mutex);
    if (s.ini) return f(*s.ini);
  }
  // Another thread may have loaded between dropping the shared lock and taking this one, so the
  // check is repeated before loading.
  std::unique_lock lock(s.mutex);
  if (!s.ini) s.ini = load();
  return f(*s.ini);
}

// Bytes are cast to unsigned char before isspace, which is undefined for negative values other
// than EOF.
std::string trim(std::string_view v) {
  std::size_t b = 0;
  std::size_t e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  return std::string(v.substr(b, e - b));
}

bool lookup(std::string_view section, std::string_view key, std::string* out) {
  // GetValue needs terminated strings, so the views are copied before the lock is taken.
  std::string sec(section);
  std::string k(key);
  return withIni([&](CSimpleIniA& ini) {
    const char* v = ini.GetValue(sec.c_str(), k.c_str(), nullptr);
    if (v == nullptr) return false;
    *out = v;
    return true;
  });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseHex(std::string_view text, std::size_t n, std::vector<std::uint8_t>* out) {
  // Length must be exactly 2n: for n = 2, "0a1F" gives {0x0A, 0x1F}, while "0a1" or "0a1F00" is
  // refused. out is written only on success, so after a rejected setting it is still empty for the
  // default's attempt.
  if (text.size() != 2 * n) return false;
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace

std::string FilePath() {
  const char* env = std::getenv("QEB_SETTINGS");
  if (env != nullptr && env[0] != '\0') return env;
  return defaultUserFolder() + "/settings.ini";
}

std::string GetString(std::string_view section, std::string_view key, std::string_view def) {
  std::string v;
  if (lookup(section, key, &v)) return v;
  return std::string(def);
}

namespace {
long toLong(std::string v, long def) {
  v = trim(v);
  if (v.empty()) return def;
  char* end = nullptr;
  errno = 0;
  // Base 0 follows C prefixes: "0x10" is 16 and "010" is 8. Out-of-range values (ERANGE) and
  // trailing characters such as "12abc" give the default; trimming first lets " 42 " read as 42.
  long n = std::strtol(v.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return def;
  return n;
}
}  // namespace

long GetInt(std::string_view section, std::string_view key, long def) {
  std::string v;
  if (!lookup(section, key, &v)) return def;
  return toLong(std::move(v), def);
}

long GetIntFresh(std::string_view section, std::string_view key, long def) {
  // A separate set is read on each call and dropped afterwards; a value in the file wins over one
  // given to Set, which only the fallback to GetInt can see.
  const auto ini = load();
  const char* v = ini->GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
  if (v == nullptr) return GetInt(section, key, def);
  return toLong(v, def);
}

bool GetBool(std::string_view section, std::string_view key, bool def) {
  std::string v;
  if (!lookup(section, key, &v)) return def;
  v = trim(v);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

std::vector<std::string> GetList(std::string_view section, std::string_view key,
                                 std::string_view def) {
  std::string v;
  if (!lookup(section, key, &v)) v = std::string(def);
  std::vector<std::string> items;
  std::size_t start = 0;
  // Using <= also processes the text after the last comma: "a, ,b," gives {"a", "b"}, and an empty
  // value gives no items.
  while (start <= v.size()) {
    std::size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    std::string item = trim(std::string_view(v).substr(start, comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  return items;
}

std::vector<std::uint8_t> GetHexBytes(std::string_view section, std::string_view key,
                                      std::string_view defHex, std::size_t n) {
  std::vector<std::uint8_t> out;
  std::string v;
  if (lookup(section, key, &v) && parseHex(trim(v), n, &out)) return out;
  if (parseHex(defHex, n, &out)) return out;
  // When even the default is not 2n hex digits, n zero bytes are returned, so callers always
  // receive exactly n bytes.
  return std::vector<std::uint8_t>(n, 0);
}

void Set(std::string_view section, std::string_view key, std::string_view value) {
  std::string sec(section);
  std::string k(key);
  std::string val(value);
  Store& s = store();
  std::unique_lock lock(s.mutex);
  // Loading before the change keeps the value from being replaced by a later first-use load.
  if (!s.ini) s.ini = load();
  s.ini->SetValue(sec.c_str(), k.c_str(), val.c_str());
}

void Reload() {
  Store& s = store();
  std::unique_lock lock(s.mutex);
  // The new set replaces the old one entirely, discarding values given to Set.
  s.ini = load();
}

std::string UserFolder() { return GetString("paths", "user_folder", defaultUserFolder()); }

std::string SharedFolder() {
  return GetString("paths", "shared_folder", "/var/lib/Ostrilon/QEBPlayer");
}

}  // namespace qeb::settings
