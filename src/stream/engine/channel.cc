// The engine's entry points, the set-up of its records, peer ids and keys,
// and the settings read at each stream start.
#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/key_mgr.h"
#include "base/settings.h"
#include "base/string_tool.h"
#include "stream/engine/engine_internal.h"
#include "stream/engine/stream_id.h"
#include "stream/engine/url.h"

using qeb::engine::Seams;

namespace {

void DefaultLoginExtra(speer_global_data* global) {
  std::memset(global->loginExtra, 0, sizeof global->loginExtra);
  global->loginExtraLength = SPEER_LOGIN_EXTRA_DEFAULT;
}

// Decodes the channel's extra text into the login extra bytes: an even
// number of 2..510 hex digits, else the default of 8 zero bytes.
void DecodeLoginExtra(speer_global_data* global, const char* hex) {
  // The default is set first, so any rejected text leaves 8 zero bytes rather than a partial
  // decode.
  DefaultLoginExtra(global);
  if (hex == nullptr) return;
  std::size_t n = std::strlen(hex);
  // Odd or out-of-range lengths are rejected, so "abc" keeps the default while "0a1b" yields the 2
  // bytes 0x0a, 0x1b.
  if (n < 2 || n > 2 * (SPEER_LOGIN_EXTRA_MAX - 1) || n % 2 != 0) return;
  std::uint8_t bytes[SPEER_LOGIN_EXTRA_MAX] = {};
  for (std::size_t i = 0; i < n; i += 2) {
    int hi = CStringTool::HexDigit(hex[i]);
    int lo = CStringTool::HexDigit(hex[i + 1]);
    // A single bad digit anywhere rejects the whole text.
    if (hi < 0 || lo < 0) return;
    bytes[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  std::memcpy(global->loginExtra, bytes, n / 2);
  global->loginExtraLength = static_cast<std::int32_t>(n / 2);
}

// Frees what a stream record's lists own (left over when a loop never ran
// its clean-up).
void FreeStreamLists(speer_data* data) {
  // Each remaining connection is closed through speer_close before the lists are emptied.
  while (queue_size(&data->connections) > 0) {
    auto* tag = static_cast<speer_tag*>(queue_get(&data->connections, nullptr, QUEUE_HEAD));
    speer_close(tag, data);
  }
  queue_clear(&data->candidates, true);
  queue_clear(&data->failureLog, true);
  queue_clear(&data->players, false);
}

}  // namespace

namespace qeb::engine {

// peersPerAddress is read with GetInt rather than the fresh read, and any value below 1 (0 or -3)
// is raised to 1. Its default comes from a default-built speer_tuning.
void ReadStreamSettings(speer_data* data) {
  // From the file as it is at this stream's start: an edit between two
  // streams takes effect without restarting the process.
  data->continusblock = static_cast<std::int32_t>(qeb::settings::GetIntFresh(
      "qebplayer", "continusblock", speer_const::kContinusBlockDefault));
  data->releasetimeout = static_cast<std::int32_t>(qeb::settings::GetIntFresh(
      "qebplayer", "releasetimeout", speer_const::kReleaseTimeoutDefault));
  data->tuning.peersPerAddress = static_cast<std::int32_t>(std::max<long>(
      1, qeb::settings::GetInt("network", "peers_per_address", speer_tuning{}.peersPerAddress)));
}

std::string EngineUser() { return qeb::settings::GetString("engine", "user", "Default"); }
std::string EnginePassword() { return qeb::settings::GetString("engine", "password", "kelm"); }

}  // namespace qeb::engine

void GenCommunicationKey(std::uint8_t* key, const std::uint8_t* id) {
  for (int i = 0; i < 4; ++i) std::memcpy(key + 8 * i, id, 8);
}

// The first 4 bytes are the address as stored. Kind 1 sets the top bit of byte 2, which
// IsCacheOrSo tests, and every other kind clears it. The last 4 bytes are two 16-bit draws, each
// taken after reseeding the shared Seams generator from the pid and the microseconds in swapped
// arrangements; later random() calls continue from the second seed.
void GenPeerid(std::uint8_t* id, std::uint32_t address, int kind) {
  std::memcpy(id, &address, 4);  // network order as stored
  if (kind == 1) {
    id[2] |= 0x80;
  } else {
    id[2] &= 0x7F;
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  auto pid = static_cast<unsigned>(getpid());
  auto usec = static_cast<unsigned>(tv.tv_usec);
  Seams().seed(pid << 16 | usec);
  auto a = static_cast<std::uint16_t>(Seams().random());
  Seams().seed((pid & 0xFFFF) | usec << 16);
  auto b = static_cast<std::uint16_t>(Seams().random());
  std::memcpy(id + 4, &a, 2);
  std::memcpy(id + 6, &b, 2);
}

// Only the bits under SPEER_LINK_CLASS_MASK are compared, so any bits outside the mask are
// ignored.
bool IsLinkType(std::uint32_t type, std::uint32_t linkClass) {
  return (type & SPEER_LINK_CLASS_MASK) == linkClass;
}

bool IsClientType(std::uint32_t type, std::uint32_t value) { return type == value; }

bool IsCacheOrSo(const speer_tag* tag) {
  return tag->peerVersion == SPEER_PEER_VERSION_CACHE || (tag->peer.id[2] & 0x80) != 0;
}

// Lowercases in place and returns the same pointer; null comes back as null.
char* strlwr(char* text) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

namespace {
// A port text: decimal digits only, 1 to 65535.
bool ReadPort(const std::string& text, std::uint16_t* port) {
  // "0", "65536", "+80" and a six-digit text are all rejected, while "08080" is read as 8080.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < 1 || v > 0xFFFF) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}
}  // namespace

// Reads whitespace-separated tokens of the form host,externalPort,internalPort, for example
// "host,7000,7001". Malformed or unresolvable tokens are skipped. Each accepted peer gets a random
// id, the same resolved address for both its internal and external address, and ports in network
// order. The function appends to the vector and returns how many entries it appended.
int ReadPeerFromConfig(const char* path, std::vector<peerAddr>* peers) {
  if (path == nullptr || peers == nullptr) return 0;
  std::ifstream in(path);
  int n = 0;
  std::string token;
  while (in >> token) {
    const std::size_t a = token.find(',');
    const std::size_t b = a == std::string::npos ? a : token.find(',', a + 1);
    // This rejects tokens with an empty host or fewer than two commas; a third comma ends up in
    // the internal port text, and ReadPort rejects it.
    if (b == std::string::npos || a == 0) continue;
    std::uint16_t ext = 0, internal = 0;
    if (!ReadPort(token.substr(a + 1, b - a - 1), &ext) || !ReadPort(token.substr(b + 1), &internal)) continue;
    std::uint32_t address = 0;
    // A zero result from resolve means the host did not resolve, so the token is skipped.
    if (Seams().resolve(token.substr(0, a).c_str(), &address) == 0) continue;
    peerAddr p{};
    for (std::uint8_t& byte : p.id) byte = static_cast<std::uint8_t>(Seams().random());
    p.externalAddr = address;
    p.internalAddr = address;
    p.externalPort = htons(ext);
    p.internalPort = htons(internal);
    peers->push_back(p);
    ++n;
  }
  return n;
}

int SetUserId(speer_global_data* global, std::uint64_t id) {
  // The id is stored most significant byte first: 0x0102030405060708 becomes 01 02 03 04 05 06 07
  // 08.
  for (int i = 0; i < 8; ++i) global->userId[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
  return 0;
}

int ClearUserId(speer_global_data* global) {
  std::memset(global->userId, 0, sizeof global->userId);
  return 0;
}

int SetPeerId(speer_global_data* global, const std::uint8_t* id) {
  // The communication key is rebuilt from the new id so the two always stay matched.
  std::memcpy(global->peerId, id, 8);
  GenCommunicationKey(global->commKey, global->peerId);
  return 0;
}

// Resets every field to its default-constructed value.
int spglb_init_sc(speer_global_data* global) {
  *global = speer_global_data{};
  return 0;
}

int sprd_login(speer_global_data* global, std::uint16_t version) {
  std::memcpy(global->idText, "00000000", 8);
  global->protocolVersion = version;
  return 0;
}

int spchannel_init_sc(speer_global_data* global, const char*, const char*, const char*,
                      std::uint64_t userId, const std::uint8_t* peerId, const char*, int) {
  // The unnamed arguments are ignored, and the record is reset before being filled, so nothing
  // from a previous init survives. Without a given peer id, one is generated with kind 2, which
  // clears the top bit of byte 2.
  spglb_init_sc(global);
  const auto& s = Seams();
  global->clientType = SPEER_CLIENT_TYPE_INITIAL;
  global->externalAddr = s.externalIp();
  global->internalAddr = s.internalIp();
  global->linkFlags = s.linkType() + SPEER_LINK_OWN_ADD;
  if (peerId != nullptr) {
    std::memcpy(global->peerId, peerId, 8);
  } else {
    GenPeerid(global->peerId, global->externalAddr, 2);
  }
  GenCommunicationKey(global->commKey, global->peerId);
  // The broker key comes from the key manager under tag 'C', sized to the brokerKey field.
  CKeyMgr::GetInstance()->GetKeyByTag('C', global->brokerKey, sizeof global->brokerKey);
  SetUserId(global, userId);
  std::memcpy(global->idText, "00000000", 8);
  global->protocolVersion = SPEER_VERSION;
  DefaultLoginExtra(global);
  return 0;
}

int spdata_init_sc(speer_data* data, speer_global_data* global) {
  // This releases the previous stream's connections and lists before the record is overwritten;
  // the four queues are then reinitialised empty.
  FreeStreamLists(data);
  *data = speer_data{};
  data->global = global;
  data->tuning = speer_tuning{};
  queue_init(&data->connections);
  queue_init(&data->failureLog);
  queue_init(&data->candidates);
  queue_init(&data->players);
  data->role = SPEER_ROLE_NODE;
  // The shared generator is reseeded from now()/1000 on every stream record init.
  Seams().seed(static_cast<unsigned>(Seams().now() / 1000));
  return 0;
}

int spchannel_schedule_sc_init(speer_global_data* global, const char*, int localPort,
                               int playerPort, int lowBufferTimeout, int requestHorizon,
                               const char* extraHex) {
  // Every stream record is reset. A zero lowBufferTimeout or requestHorizon keeps the tuning
  // default, and a null extraHex leaves the login extra as it was.
  for (auto& data : global->streams) {
    spdata_init_sc(&data, global);
    if (lowBufferTimeout != 0) data.tuning.lowBufferTimeout = static_cast<std::uint32_t>(lowBufferTimeout);
    if (requestHorizon != 0) data.tuning.requestHorizon = static_cast<std::uint32_t>(requestHorizon);
  }
  global->localPort = static_cast<std::uint32_t>(localPort);
  global->playerPort = static_cast<std::uint32_t>(playerPort);
  if (extraHex != nullptr) DecodeLoginExtra(global, extraHex);
  return 0;
}

int spchannel_set_playport(speer_global_data* global, CQEBPlayPortServer* server) {
  for (auto& data : global->streams) data.playPort = server;
  return 0;
}

int spchannel_schedule_sc(speer_global_data* global, const char* url, int portOverride) {
  std::uint32_t ids[STREAMID::kMaxIds] = {};
  // A null URL or a parse failure gives zero streams; the first n stream records are scheduled in
  // order.
  int n = url ? STREAMID::parseURL(url, ids) : -1;
  if (n < 0) n = 0;
  global->streamCount = n;
  std::memcpy(global->streamIds, ids, sizeof ids);
  url_t u;
  // If the URL does not parse, a default url_t is used, so each stream is scheduled with its empty
  // host and default port.
  if (url == nullptr || URL::parse(url, &u) != 0) u = url_t{};
  int result = 0;
  for (int i = 0; i < n; ++i) {
    SPEER_PRINT("streamID=%x\n", ids[i]);
    result = sprd_schedule(&global->streams[i], u.host.c_str(), u.port, ids[i], "", "", "0",
                           static_cast<int>(global->localPort), portOverride,
                           static_cast<int>(global->playerPort));
  }
  // Only the last sprd_schedule result is returned, and 0 when there were no ids.
  return result;
}

int spchannel_schedule_sc_misc(speer_global_data* global, const char* url) {
  return spchannel_schedule_sc(global, url, 0);
}

int spchannel_quit(speer_global_data* global) {
  // Only sets the stop flag on every stream; the stream loops act on it.
  for (auto& data : global->streams) data.stopRequest.store(1);
  return 0;
}

int spchannel_setaffiliateid(speer_global_data* global, std::uint32_t number) {
  global->affiliate = number;
  return 0;
}

int spchannel_setclienttype(speer_global_data* global, std::uint16_t type) {
  global->clientType = type;
  return 0;
}

void spdata_set_exit(speer_data* data, int value) {
  int current = data->exitValue.load();
  // Only none or soft can be replaced, so the first other exit value recorded stays.
  if (current == SPEER_EXIT_NONE || current == SPEER_EXIT_SOFT) data->exitValue.store(value);
}

// A stopped stream returns -1 with only stopped set. A zero window returns 0 with all fields zero.
// The buffer percentage uses the same formula as the broker health: with a window of 112 and 50
// buffered blocks, it is 50.
int spdata_stat(speer_data* data, speer_stat* stat) {
  std::memset(stat, 0, sizeof *stat);
  if (data->stopRequest.load() != 0) {
    stat->stopped = 1;
    return -1;
  }
  std::uint32_t window = data->statWindowSize.load();
  if (window == 0) return 0;
  stat->uploadRate = data->uploadRate.load();
  stat->downloadRate = data->downloadRate.load();
  stat->uploadTotal = data->uploadTotal.load();
  stat->downloadTotal = data->downloadTotal.load();
  stat->peerCount = data->connectionCount.load();
  std::uint32_t full = window * 100 / 112;
  std::uint32_t percent = full == 0 ? 0 : data->statBuffered.load() * 100 / full;
  stat->bufferPercent = percent > 100 ? 100 : percent;
  stat->streamType = data->statStreamType.load();
  stat->launchRequest = data->launch.request.load();
  stat->stopped = static_cast<std::uint32_t>(data->stopRequest.load());
  return 0;
}

int spdata_stat_restartPlayer(speer_data* data) {
  // One exchange: a request raised after the read is never cleared unseen.
  return static_cast<int>(spdata_stat_restartPlayer(data->launch));
}

// The channel-level stat functions and the flag functions below look only at stream 0.
int spchannel_stat(speer_global_data* global, speer_stat* stat) {
  return spdata_stat(&global->streams[0], stat);
}

int spchannel_stat_restartPlayer(speer_global_data* global) {
  return spdata_stat_restartPlayer(&global->streams[0]);
}

int spdata_stat_advflag(speer_data* data, const std::uint8_t** text, std::uint32_t* count,
                        std::uint32_t* a, std::uint32_t* b) {
  // Nothing in the engine raises the signal; it reads as 0 with empty values.
  if (text) *text = data->advText;
  // Each null out-pointer is skipped, which the channel checks rely on.
  if (count) *count = data->advValues[0];
  if (a) *a = data->advValues[1];
  if (b) *b = data->advValues[2];
  return data->advFlag;
}

int spchannel_stat_checkadvflag(speer_global_data* global) {
  return spdata_stat_advflag(&global->streams[0], nullptr, nullptr, nullptr, nullptr);
}
int spchannel_stat_checkadvflag1(speer_global_data* global) {
  return spdata_stat_advflag(&global->streams[0], nullptr, nullptr, nullptr, nullptr);
}
int spchannel_stat_clearadvflag(speer_global_data* global) {
  // This clears only stream 0's flag; its text and values are left unchanged.
  global->streams[0].advFlag = 0;
  return 0;
}
