/*
 * Keeps the ordered list of peer-server URL prefixes plus the currently chosen prefix and its
 * position, all guarded by m_mutex. Initialize seeds the list with the locator's prefix alone.
 * UpdatePeerInfo rebuilds the list from a peer-service XML answer, always placing the locator
 * prefix last and keeping the current prefix selected when it is still listed. GetNextPeerServer
 * cycles round-robin through the list. RefreshPeer finds the XML inside a raw answer, applies it
 * and writes it to a cache file.
 */
#include "service/channel/peer_update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/xml.h"

namespace {

std::string Prefix(const char* host, unsigned port) {
  char text[192];
  // snprintf truncates a longer host so that the text always fits in 191 characters.
  std::snprintf(text, sizeof text, "qebp://%s:%u/", host, port);
  return text;
}

}  // namespace

bool CPeerUpdate::Initialize(const _ServiceInfo* peerService) {
  if (peerService == nullptr) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_locatorPrefix = Prefix(peerService->server, peerService->port);
  m_list.assign(1, m_locatorPrefix);
  m_current = m_locatorPrefix;
  m_position = 0;
  return true;
}

int CPeerUpdate::GetNextPeerServer() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_list.empty()) {
    m_position = -1;
    return m_position;
  }
  // A position of -1 starts at 0; otherwise it wraps, so with 3 entries position 2 moves to 0.
  m_position = m_position < 0 ? 0 : (m_position + 1) % static_cast<int>(m_list.size());
  m_current = m_list[static_cast<std::size_t>(m_position)];
  return m_position;
}

std::string CPeerUpdate::GetPeerServerStr() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_current;
}

std::vector<std::string> CPeerUpdate::GetList() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_list;
}

int CPeerUpdate::GetPosition() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_position;
}

bool CPeerUpdate::UpdatePeerInfo(CXml& answer) {
  auto root = answer.GetRoot();
  if (!root || std::strcmp(root->GetName(), "X_GET_PEER_SERVICE_LIST_RESPONSE") != 0) return false;
  const char* result = root->GetAttribute("result");
  if (result == nullptr || std::strcmp(result, "success") != 0 || !root->HasChildren()) return false;

  // Read through the locking getter before the parse; the mutex is not recursive, so it must not
  // be held here and is taken again only for the final swap.
  std::string current = GetPeerServerStr();
  std::vector<std::string> fresh;
  int found = -1;
  auto kids = root->GetChildren();
  for (unsigned i = 0; i < kids->GetCount(); ++i) {
    auto ps = kids->GetItem(i);
    if (std::strcmp(ps->GetName(), "PEER_SERVICE") != 0) continue;
    auto ip = ps->GetChild("IP");
    auto port = ps->GetChild("PORT");
    if (!ip || !port) return false;  // one bad entry rejects the answer
    const char* ipText = ip->GetValue();
    const char* portText = port->GetValue();
    // The IP arrives as a decimal 32-bit address cut to its low 32 bits; a zero or unparsable
    // value skips the entry. For example 3232235777 becomes 192.168.1.1.
    auto addr = static_cast<std::uint32_t>(ipText != nullptr ? std::strtoull(ipText, nullptr, 10) : 0);
    if (addr == 0) continue;
    long long portValue = portText != nullptr ? std::strtoll(portText, nullptr, 10) : 0;
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF,
                  (addr >> 8) & 0xFF, addr & 0xFF);
    // The port is cut to 16 bits, so 70000 becomes 4464.
    fresh.push_back(Prefix(dotted, static_cast<std::uint16_t>(portValue)));
    // Only the first entry matching the current prefix counts.
    if (found < 0 && fresh.back() == current) found = static_cast<int>(fresh.size()) - 1;
  }

  std::lock_guard<std::mutex> lock(m_mutex);
  // The locator prefix is appended last, so the list is never empty here and the chosen position
  // always indexes a real entry.
  fresh.push_back(m_locatorPrefix);
  m_list = std::move(fresh);
  // When the current prefix is no longer listed, the first entry becomes current.
  m_position = found >= 0 ? found : 0;
  m_current = m_list[static_cast<std::size_t>(m_position)];
  return true;
}

bool CPeerUpdate::RefreshPeer(const char* answer, std::size_t length, const std::string& cachePath) {
  if (answer == nullptr || length == 0) return false;
  std::string_view text(answer, length);
  static constexpr std::string_view kRoot = "<X_GET_PEER_SERVICE_LIST_RESPONSE";
  // A cheap text check rejects answers without peer entries before any XML parsing.
  if (text.find("peer_service_id") == std::string_view::npos) return false;
  std::size_t at = text.find(kRoot);
  if (at == std::string_view::npos) return false;
  CXml xml;
  // Parsing starts at the root tag, skipping anything in front of it.
  if (!xml.LoadXml(answer + at, static_cast<unsigned>(length - at))) return false;
  // True here tells the caller the answer was well-formed; false is kept for answers that cannot
  // be found or parsed.
  if (!UpdatePeerInfo(xml)) return true;  // loaded but not applied: wait for the next cycle
  // A failed open or write is ignored; the applied list stays in effect.
  if (FILE* f = std::fopen(cachePath.c_str(), "wb+")) {
    std::fwrite(answer + at, 1, length - at, f);
    std::fclose(f);
  }
  return true;
}
