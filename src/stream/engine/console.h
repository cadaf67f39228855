// The engine's text console: a console client of the play port types one
// command byte per engine cycle and gets a block of fixed-width text about
// the stream, its connections, its block window and its candidates.
//
// Every answer is built in the console record's buffer (SPLY_OUT_SIZE
// bytes) and queued with one WriteClient. Every printer appends at
// out_len, checks the room left and cuts there, so an answer holds at most
// SPLY_OUT_SIZE - 1 characters and always ends with a zero. The console
// only reads the engine's records; 0x01 may ask the stream to stop.
// Engine thread only.
//
// The printers and line builders take plain values, so their text can be
// checked without an engine; the command functions read the records into
// those values.
#pragma once

#include <cstdint>

#include "stream/engine/engine_records.h"
#include "stream/engine/play_feed.h"

// Result of the 'q' command: the engine ends the console client.
constexpr int SPLY_CONSOLE_QUIT = -13;
// Widest field printSTR writes.
constexpr int SPLY_STR_MAX = 120;
// Client type for which 0x01 stops the stream.
constexpr std::uint16_t SPLY_STOP_CLIENT_TYPE = 3;

// --- the answer buffer ---
// Empties the buffer (every byte cleared).
void sply_out_reset(splayer_tag* p);
// Appends text as it stands (separators), cut at the room left.
void sply_out_text(splayer_tag* p, const char* text);

// --- field printers: exactly `width` characters, left-aligned, padded
// with spaces, cut when longer ---
void printINT(splayer_tag* p, std::uint32_t value, int width, int radix);
// (value + 59) / 1000 "." its hundreds digit: a rate in thousands with
// one decimal, rounded from .x41 up.
void printINTfloat(splayer_tag* p, std::uint32_t value, int width);
// An IPv4 address as stored (network order), width 15.
void printIP(splayer_tag* p, std::uint32_t address);
// A port as stored (network order), in host order, width 6.
void printPORT(splayer_tag* p, std::uint16_t port);
// Width capped at SPLY_STR_MAX; width 0 writes nothing.
void printSTR(splayer_tag* p, const char* text, int width);
// Two lower-case hex digits per byte, no padding.
void sply_dumphex(splayer_tag* p, const std::uint8_t* bytes, int count);

// --- values of the lines ---

// What the lines of one connection show.
struct sply_peer_values {
  peerAddr peer{};
  std::uint32_t version = 0;       // the peer's announced protocol version
  std::uint32_t downloadRate = 0;
  std::uint32_t uploadRate = 0;
  int transport = 0;               // socket type: 6 TCP, 17 reliable UDP
  std::uint32_t kind = 0;          // low 4 bits: 1 accepted, 2 outgoing
  bool connected = false;
  std::uint32_t socketPeer = 0;    // the socket's getpeer()
  // The peer's block map: status bytes (bit 7: present) from mapStart.
  std::uint32_t mapStart = 0;      // 0: no map
  const std::uint8_t* map = nullptr;
  std::uint32_t mapLength = 0;
  std::uint32_t reportedQueue = 0;
  std::uint32_t blockQueue = 0;
  std::uint32_t msgQueue = 0;
  std::uint32_t reportedDownload = 0;
  std::uint32_t reportedUpload = 0;
  std::uint32_t instantDownload = 0;
  std::uint32_t instantUpload = 0;
};

struct sply_status_values {
  std::uint32_t streamId = 0;
  std::uint32_t now = 0;
  std::uint32_t timeDiff = 0;
  std::uint32_t timeDiffNew = 0;
  std::uint32_t startBlock = 0;
  std::uint32_t nextGenBlock = 0;
  std::uint32_t windowSize = 0;
  std::uint32_t headerFlags = 0;
  std::uint32_t blockDuration = 0;
  std::uint32_t buffered = 0;
  std::uint32_t downloadRate = 0;
  std::uint32_t uploadRate = 0;
  std::uint64_t downloadTotal = 0;
  std::uint64_t uploadTotal = 0;
  std::uint32_t highestDownload = 0;
  std::uint32_t highestUpload = 0;
  std::uint32_t connections = 0;
  std::uint8_t peerId[8]{};
  std::uint32_t externalAddr = 0;  // network order
  std::uint16_t announcedPort = 0; // host order
  std::uint32_t internalAddr = 0;  // network order
  std::uint16_t listenPort = 0;    // host order
  std::uint32_t linkFlags = 0;
  std::uint32_t role = 0;
};

struct sply_self_values {
  const std::uint8_t* status = nullptr;  // per-slot status bytes; null: no line
  std::uint32_t windowSize = 0;
  std::uint32_t startSlot = 0;
  std::uint32_t startBlock = 0;
  // Stream's highest download and upload rates, then the global record's
  // first download, first upload, second download, second upload values.
  std::uint32_t rates[6]{};
};

struct sply_variables_values {
  std::uint32_t blockDuration = 0;
  std::uint32_t windowSize = 0;  // the description's 16-bit window size
  std::uint32_t slide = 0;
  std::int32_t connectionLimit = 0;
  std::int32_t connectionMargin = 0;
  std::uint32_t connections = 0;
};

// --- line builders over plain values ---
void sply_control_cmd_help(splayer_tag* p);
void sply_status_text(splayer_tag* p, const sply_status_values& v);
void sply_dumppeer(splayer_tag* p, const sply_peer_values& v);
void sply_dumpblock_myself(splayer_tag* p, const sply_self_values& v);
void sply_dumpblock(splayer_tag* p, const sply_peer_values& v, std::uint32_t windowStart);
void sply_addr_row(splayer_tag* p, const peerAddr& peer, std::uint32_t relayAddr,
                   std::uint16_t relayPort);
void sply_variables_text(splayer_tag* p, const sply_variables_values& v);

// --- the commands over the stream's records ---
void sply_control_cmd_status(splayer_tag* p, sply_stream& s);
void sply_control_cmd_peers(splayer_tag* p, sply_stream& s);
void sply_control_cmd_blocks(splayer_tag* p, sply_stream& s);
void sply_control_cmd_all_peers(splayer_tag* p, sply_stream& s);
void sply_control_cmd_variables(splayer_tag* p, sply_stream& s);
void sply_control_enet_channel_dump(splayer_tag* p, sply_stream& s);

// Builds and queues the answer to one command byte: SPLY_CONSOLE_QUIT for
// 'q', else 0.
int sply_control_cmd(splayer_tag* p, sply_stream& s, const std::uint8_t* command);

// What the connection's lines show, read from its record.
sply_peer_values sply_peer_values_of(const speer_tag* tag);
