// The live engine's records: the global record (one per stream bridge) with
// its sixteen per-stream records, the per-connection record, the 28-byte
// peer address, the candidate record, the statistics snapshot and the
// engine's tuning values and result codes, each named once.
//
// Threads: the engine thread alone changes these records. Three kinds of
// words are touched by other threads and are atomic (shared_word): the
// stop requests (set by the bridge's main thread), and the statistics,
// the ended/stopped flags, the exit value and the player-launch request of
// the first stream (read by the bridge's status thread, which also takes
// the launch request). Every field below says who writes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/engine/block_window.h"
#include "stream/engine/engine_queue.h"
#include "stream/engine/message.h"
#include "stream/engine/statistics.h"
#include "stream/engine/stream_headers.h"
#include "stream/net/psocket.h"

class NetWorkMng;
class CQEBPlayPortServer;
struct CDLibPlayHandle;
class CPlayClientInfo;
struct splayer_tag;

constexpr int SPEER_MAX_STREAMS = 16;
using qeb::engine::SPEER_VERSION;
constexpr int SPEER_KEY_SIZE = 32;
constexpr int SPEER_LOGIN_EXTRA_MAX = 256;
constexpr int SPEER_LOGIN_EXTRA_DEFAULT = 8;
constexpr std::uint16_t SPEER_BROKER_PORT = 3920;
constexpr std::uint16_t SPEER_BROKER_PORT_80 = 80;
// Network manager application id of the engine's peer connections.
constexpr std::uint32_t SPEER_APP_ID = 1;
// Client type before the bridge sets its own.
constexpr std::uint16_t SPEER_CLIENT_TYPE_INITIAL = 1;

// A word that another thread reads or writes. Copy-assignment stores the
// other word's value, so records that hold these can still be cleared by
// assigning a fresh record.
template <class T>
class shared_word {
 public:
  shared_word(T v = T{}) : v_(v) {}  // NOLINT: plain-value initialisation
  shared_word(const shared_word& o) : v_(o.load()) {}
  shared_word& operator=(const shared_word& o) {
    v_.store(o.load());
    return *this;
  }
  shared_word& operator=(T v) {
    v_.store(v);
    return *this;
  }
  T load() const { return v_.load(); }
  void store(T v) { v_.store(v); }
  T exchange(T v) { return v_.exchange(v); }
  operator T() const { return v_.load(); }  // NOLINT: reads like the plain word

 private:
  std::atomic<T> v_;
};

// --- Link type bits (host value of the 16-bit field) ---
enum SpeerLinkBits : std::uint32_t {
  SPEER_LINK_TCP_BROKER = 0x10,   // reach the broker over TCP
  SPEER_LINK_RELAY = 0x20,        // reachable through a relay
  SPEER_LINK_OWN_ADD = 0x8040,    // added to the network service's link type
  SPEER_LINK_CLASS_MASK = 0x7000,
  SPEER_LINK_CLASS_CACHE = 0x4000,  // dropped when the window is well filled
  SPEER_LINK_V2 = 0x8000,         // speaks version 2, protected messages
};

// 28 bytes, the same in memory and inside messages; multi-byte fields in
// network byte order.
#pragma pack(push, 1)
struct peerAddr {
  std::uint8_t id[8];
  std::uint32_t externalAddr;
  std::uint16_t externalPort;
  std::uint32_t internalAddr;
  std::uint16_t internalPort;
  std::uint16_t linkType;
  std::uint32_t relayAddr;
  std::uint16_t relayPort;
};
#pragma pack(pop)
static_assert(sizeof(peerAddr) == 28);
static_assert(offsetof(peerAddr, externalAddr) == 8);
static_assert(offsetof(peerAddr, externalPort) == 12);
static_assert(offsetof(peerAddr, internalAddr) == 14);
static_assert(offsetof(peerAddr, internalPort) == 18);
static_assert(offsetof(peerAddr, linkType) == 20);
static_assert(offsetof(peerAddr, relayAddr) == 22);
static_assert(offsetof(peerAddr, relayPort) == 26);

// One known but unconnected peer (owned by the candidate list).
#pragma pack(push, 1)
struct speer_candidate {
  peerAddr peer;
  std::uint32_t reportTime;
  std::uint32_t reporterRelayAddr;  // 0 when the broker reported it
  std::uint16_t reporterRelayPort;
};
#pragma pack(pop)
static_assert(sizeof(speer_candidate) == 38);

// One entry of the failure log.
struct speer_failure {
  std::uint32_t time;
  std::uint8_t id[8];
};
static_assert(sizeof(speer_failure) == 12);

// --- Result codes of connections and hooks ---
enum SpeerResult : int {
  SPEER_NO_MEMORY = -9,
  SPEER_CLOSED = -13,          // socket closed; also "done, close it" from hooks
  SPEER_READ_ERROR = -14,
  SPEER_SOCKET_CLOSED = -17,   // closed on send, or a connect that failed
  SPEER_UNEXPECTED = -19,      // message of an unexpected type
  SPEER_NO_CANDIDATE = -20,    // candidates ran out
  SPEER_MSG_QUEUE_FULL = -22,
  SPEER_BLOCK_QUEUE_FULL = -24,
  SPEER_BLOCK_IN_PROGRESS = -25,
  SPEER_SHORT_MESSAGE = -26,   // a broker answer shorter than its layout
  SPEER_DENIED = -30,
  SPEER_QUIT = -31,
  SPEER_NOT_QUEUED = -38,      // could not go at once and flags ask not to queue
};

// speer_send flag: refuse rather than queue.
constexpr int SPEER_SEND_NO_QUEUE = 1;

// --- Results of sprd_schedule ---
enum SprdResult : int {
  SPRD_OK = 0,
  SPRD_HOST = -1,
  SPRD_BROKER_TCP = -5,
  SPRD_BROKER_UDP = -6,
  SPRD_SELECT = -12,
  SPRD_SLIDE = -13,
  SPRD_SCHEDULE = -14,
  SPRD_RELOGIN_TCP = -15,
  SPRD_RELOGIN_UDP = -16,
  SPRD_NO_CONNECTION = -17,
  SPRD_LOW_BUFFER = -18,
  SPRD_BROKER_QUIT = -20,
  SPRD_BROKER_REFUSED = -21,
};

// --- Exit values of a stream (what the bridge reports) ---
enum SpeerExit : int {
  SPEER_EXIT_NONE = 0,
  SPEER_EXIT_UNREACHABLE = -39,
  SPEER_EXIT_QUIT = -31,
  SPEER_EXIT_REFUSED = -34,
  SPEER_EXIT_STARVED = -37,
  // Written like "none": a later cause still wins, and a broker connection
  // that connects again clears it.
  SPEER_EXIT_SOFT = 100,
};

// --- Connection states and kinds ---
enum SpeerState : std::int32_t {
  SPEER_STATE_FIRST = 0,       // accepted: waiting for the first message; broker: connecting
  SPEER_STATE_CONNECTING = 1,  // outgoing connect in progress
  SPEER_STATE_CONNECTED = 2,   // connect sent / broker connected
  SPEER_STATE_REPORTED = 4,    // broker report or quit sent
  SPEER_STATE_ACCEPTED = 9,
  SPEER_STATE_WORKING = 10,
};
enum SpeerKind : std::uint32_t {
  SPEER_KIND_LISTENER = 0,
  SPEER_KIND_ACCEPTED = 1,
  SPEER_KIND_OUTGOING = 2,
  SPEER_KIND_DELETE = 0x1000,
};

// Node roles.
constexpr std::int32_t SPEER_ROLE_ORIGINATOR = 1;
constexpr std::int32_t SPEER_ROLE_NODE = 2;

// Peer version that marks a cache or stream originator.
constexpr std::int32_t SPEER_PEER_VERSION_CACHE = 11;

// --- Tuning values (milliseconds unless named otherwise) ---
struct speer_tuning {
  std::int32_t selectTimeout = 1;
  std::int32_t connectionLimit = 40;
  std::int32_t connectionMargin = 5;
  std::uint32_t brokerRelogin = 30000;
  std::int32_t mapLimit = 2;
  std::int32_t mapPieces = 1;
  std::int32_t mapInterval = 16;  // x 512 ms
  std::uint32_t slideStep = 1000;
  std::uint32_t requestTimeout = 300;
  std::int32_t lowQueue = 2;
  std::uint32_t peerInfoInterval = 100000;
  std::uint32_t driftInterval = 120000;
  std::uint32_t driftThreshold = 5000;
  std::int32_t pacingBlocks = 90;
  std::uint32_t fastConnect = 1200;
  std::uint32_t slowConnect = 10000;
  std::uint32_t discardAge = 20000;
  std::uint32_t failureLifetime = 40000;
  std::uint32_t noConnectionTimeout = 40000;
  std::uint32_t lowBufferTimeout = 60000;
  std::uint32_t requestHorizon = 12000;
  std::int32_t requestsPerPeer = 24;
  std::uint32_t candidateExpiry = 90000;
  std::uint32_t peersListInterval = 60000;
  std::int32_t candidateLimit = 200;
  // Blocks an originator's health looks back over (speer_so_health).
  std::uint32_t healthRange = 100;
  // Connections from one remote address, accepted and outgoing together
  // ([network] peers_per_address): one host must not take every slot.
  std::int32_t peersPerAddress = 4;
};

// Fixed numbers of the loop that are not per-stream tuning values.
namespace speer_const {
constexpr std::uint32_t kCycleSleepUs = 5000;
constexpr std::uint32_t kReloginNoConnection = 4500;
// A reliable-UDP re-login that found no socket slot is tried again after this.
constexpr std::uint32_t kReloginRetryMs = 1000;
constexpr std::uint32_t kDiscardEvery = 10000;
constexpr std::uint32_t kDropMin = 5000;
constexpr std::uint32_t kDropMax = 30000;
constexpr std::uint32_t kDropPerStatus = 1000;
constexpr std::uint32_t kBlockStatusMaxSeconds = 30;
constexpr std::uint32_t kCacheMaxAge = 60000;
constexpr int kCacheWindowPercent = 80;
constexpr int kLowBufferBlocks = 2;
constexpr std::uint32_t kQuitServeMs = 1500;
constexpr int kQuitPollMs = 100;
constexpr int kMessageQueueLimit = 49;
constexpr int kBlockQueueLimit = 100;
constexpr int kFlushMessages = 30;
constexpr std::uint32_t kPeersListBackdate = 60000;
constexpr int kContinusBlockDefault = 13;
constexpr int kReleaseTimeoutDefault = 50000;
}  // namespace speer_const

struct speer_data;
struct speer_tag;
struct spsc_read_set;

// The hook the loop calls for one connection: 0 nothing to report, a
// positive value: go on with the next, negative: close it.
using speer_hook = int (*)(speer_tag* tag, speer_data* data, const spsc_read_set* set);

// One block waiting in a connection's block send queue. The queue stores
// a byte copy of the record; the record owns `hold` (one reference to the
// block's buffer, so the block outlives its window slot while it is being
// sent) and frees it with speer_block_info_free.
struct put_block_data_info {
  std::uint32_t block;
  std::uint32_t size;
  std::uint32_t offset;  // bytes sent, the 13-byte head included; above 0: in progress
  std::uint8_t entryByte0;   // header sequence number
  std::uint8_t entryByte1;   // flag byte
  std::uint16_t entryValue16;
  std::uint32_t entryValue32;
  const std::uint8_t* data;  // the block buffer (13-byte prefix, then the payload)
  spbuf_ref* hold;           // heap reference keeping `data` alive; may be null
};

// One connection. Engine thread only.
struct speer_tag {
  NetPeerTcp* socket = nullptr;  // owned
  std::int32_t connected = 0;
  std::uint32_t started = 0;     // creation (or accept) time
  std::uint32_t lastSend = 0;    // wall-clock seconds of the last speer_send
  std::uint32_t peerInfoTime = 0;
  peerAddr peer{};
  std::int32_t peerVersion = 0;
  std::int32_t peerClientType = 0;
  std::uint32_t peersListTime = 0;
  std::uint32_t kind = 0;
  std::int32_t state = 0;

  // Rates and totals, mirrored from the estimators in `req` once a cycle.
  std::uint32_t uploadRate = 0;
  std::uint32_t downloadRate = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  // What the peer reported of itself in its PEER_INFO.
  std::uint32_t peerUploadRate = 0;
  std::uint32_t peerDownloadRate = 0;

  queue msgQueue{};  // heap copies of messages
  std::int32_t msgQueueLimit = 0;
  queue blockQueue{};  // put_block_data_info records (heap)
  std::int32_t blockQueueLimit = 0;

  // The peer's block map, the requests made of it, its rates and its
  // queue (block window and scheduler).
  spbuf_peer req;
  // Blocks the peer asked for: the put map (one byte per entry from
  // putStart) and the offset a resume request asked to start from.
  std::vector<std::uint8_t> putMap;
  std::uint32_t putStart = 0;
  std::uint32_t resumeOffset = 0;
  // By slot of the own window: the block last queued for the peer and when
  // (synchronised ms), so that a peer asking for the same blocks over and
  // over is served once per window pass (see speer_queue_block).
  std::vector<std::uint32_t> servedBlock;
  std::vector<std::uint32_t> servedTime;
  std::vector<std::uint8_t> served;
  std::uint32_t lastGetPeerInfo = 0;  // synchronised ms of the last GET_PEER_INFO sent

  std::uint32_t lastActivity = 0;
  speer_hook hook = nullptr;
  NetMessage lastMessage;  // the last received message (length in host order)
  std::int32_t lastMessageLength = 0;
  std::uint32_t blockStatusTime = 0;  // wall-clock seconds; 0: never reported
  std::int32_t protocolFlag = 0;      // 1 version 2 (protected), 0 version 1
  std::uint8_t sendKey[SPEER_KEY_SIZE]{};
  std::uint8_t recvKey[SPEER_KEY_SIZE]{};
  std::uint8_t peerConnectVersion = 0;
  // Unique for the process's life (never reused like an address), so that
  // records may name a connection that may since have gone.
  std::uint64_t serial = 0;
};

// Snapshot for the bridge: eleven 32-bit words.
#pragma pack(push, 4)
struct speer_stat {
  std::uint32_t uploadRate;
  std::uint32_t downloadRate;
  std::uint64_t uploadTotal;
  std::uint64_t downloadTotal;
  std::uint32_t peerCount;
  std::uint32_t bufferPercent;
  std::uint32_t streamType;
  std::uint32_t launchRequest;
  std::uint32_t stopped;
};
#pragma pack(pop)
static_assert(sizeof(speer_stat) == 44);

struct speer_global_data;

// One stream id of a channel. Engine thread only, except where a heading
// says otherwise.
struct speer_data {
  // 1. Links.
  speer_global_data* global = nullptr;
  NetWorkMng* mng = nullptr;
  queue connections{};       // speer_tag*
  queue failureLog{};        // speer_failure (copies)
  std::int32_t role = 0;
  queue candidates{};        // speer_candidate* (heap)
  // 2. Own addresses as announced: addresses in network order, ports in
  //    host order.
  std::uint32_t internalAddr = 0;
  std::uint16_t listenPort = 0;
  std::uint32_t externalAddr = 0;
  std::uint16_t announcedPort = 0;
  std::uint16_t playerPort = 0;
  // 3. The stream.
  std::uint32_t streamId = 0;
  std::string brokerHost;
  std::string user;
  std::string password;
  std::string serverText;
  peerAddr broker{};  // address resolved from the host, port in network order
  // 4. Times (synchronised ms).
  std::uint32_t lastBrokerContact = 0;
  std::uint32_t lastPeerInfo = 0;
  std::uint32_t lastDriftCheck = 0;
  std::uint32_t lastWithConnection = 0;  // last cycle that had a connection
  std::uint32_t lastWithBuffer = 0;      // last cycle with more than 2 blocks buffered
  std::uint32_t startTime = 0;
  // 5. Statistics. Written by the engine thread; the status thread reads
  // the first stream's words for its snapshot.
  shared_word<std::uint32_t> downloadRate;
  shared_word<std::uint32_t> uploadRate;
  shared_word<std::uint64_t> downloadTotal;
  shared_word<std::uint64_t> uploadTotal;
  shared_word<std::uint32_t> connectionCount;
  //   Published by the engine thread once a cycle from the data path, so
  //   the snapshot never looks into the window itself.
  shared_word<std::uint32_t> statWindowSize;
  shared_word<std::uint32_t> statBuffered;
  shared_word<std::uint32_t> statStreamType;
  spdata_stream_rate downStat;  // the rate estimators
  spdata_stream_rate upStat;
  std::uint32_t lastDiscard = 0;
  std::uint32_t lastConnect = 0;
  std::int32_t reviewStatusCount = 0;  // connections with a block status at the last review
  // 6. Stream headers and block window (data path; the window's size is 0
  // until a stream header is adopted). The current description is the
  // current header's (sphman_current(headers)).
  sphman_ring headers;
  // The connection (its serial) the node took its stream header from: its
  // way to the source. Headers it announces may change the stream; others
  // need two peers of different addresses. 0: none; once the stream has a
  // header, the next connection that delivers a whole block takes the place.
  std::uint64_t headerSource = 0;
  spbuf_window window;
  std::uint32_t lastSchedule = 0;  // when the previous scheduling cycle ran
  // 7. Player clients.
  queue players{};
  std::uint32_t nextGenBlock = 0;
  // 8. Tuning values (spdata_init_sc).
  speer_tuning tuning{};
  // 9. Run state.
  //   Set by the bridge's main thread (spchannel_quit) and by the engine
  //   thread when the loop ends; read by both.
  shared_word<std::int32_t> stopRequest;
  //   Engine thread writes; the status thread reads.
  shared_word<std::int32_t> ended;
  shared_word<std::int32_t> exitValue;
  //   The player-launch request and launched flag: raised by the engine
  //   thread; the request is taken (exchanged with 0) by the status thread,
  //   which then sets `launched`. One word each, atomic.
  spdata_launch launch;
  std::int32_t loginSent = 0;
  // The two values of the broker's BD_ACCEPTED, kept by an originator.
  std::uint32_t acceptedValues[2]{};
  std::string playPath = "/";
  // 10. Configuration read at each start.
  std::int32_t continusblock = speer_const::kContinusBlockDefault;
  // The value as configured, before scaling by the window size.
  std::int32_t continusblockSetting = speer_const::kContinusBlockDefault;
  std::int32_t releasetimeout = speer_const::kReleaseTimeoutDefault;
  std::int32_t portOverride = 0;
  // 11. Ad signal (nothing raises it; reported as 0).
  std::int32_t advFlag = 0;
  std::uint8_t advText[1024]{};
  std::uint32_t advValues[3]{};
  // 12. Play port.
  CQEBPlayPortServer* playPort = nullptr;
  CDLibPlayHandle* playHandle = nullptr;
  CPlayClientInfo* playClients = nullptr;

  // 13. Play feed (engine thread only): the stream's listener record, which
  //     takes new play-port clients into `players`; null while the stream
  //     has no play port.
  splayer_tag* playListener = nullptr;
};

// One per stream bridge. Written by the engine entry points (on the
// bridge's threads before the engine thread runs, and on the engine
// thread); see speer_data for the shared words.
struct speer_global_data {
  std::uint8_t peerId[8]{};
  std::uint8_t userId[8]{};  // network order; 0 for nobody
  char idText[8]{};          // "00000000"
  std::uint32_t linkFlags = 0;
  std::uint32_t externalAddr = 0;  // network order
  std::uint32_t internalAddr = 0;  // network order
  std::uint32_t localPort = 0;
  std::uint32_t playerPort = 0;
  std::int32_t streamCount = 0;
  std::uint32_t streamIds[SPEER_MAX_STREAMS]{};
  speer_data streams[SPEER_MAX_STREAMS];
  std::uint16_t protocolVersion = 0;
  std::uint16_t clientType = 0;
  std::uint8_t brokerKey[SPEER_KEY_SIZE]{};
  std::uint8_t commKey[SPEER_KEY_SIZE]{};
  std::uint32_t highestRates[2]{};
  std::uint32_t affiliate = 0;
  std::uint8_t loginExtra[SPEER_LOGIN_EXTRA_MAX]{};
  std::int32_t loginExtraLength = SPEER_LOGIN_EXTRA_DEFAULT;
};
