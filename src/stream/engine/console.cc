// The engine's text console (see console.h).
#include "stream/engine/console.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stream/net/psocket.h"
#include "stream/sys/time_client.h"
#include "stream/playport/play_port_server.h"

// ---------------------------------------------------------------- buffer

namespace {

// Characters that still fit, leaving room for the terminating zero.
std::uint32_t Room(const splayer_tag* p) {
  // With out_len at SPLY_OUT_SIZE - 1 or more, or no buffer, there is no room.
  if (p->out_buf == nullptr || p->out_len >= SPLY_OUT_SIZE - 1) return 0;
  return SPLY_OUT_SIZE - 1 - p->out_len;
}

// Text beyond the room is dropped, and the zero after the last character is rewritten each time.
void Append(splayer_tag* p, const char* text, std::size_t n) {
  n = std::min<std::size_t>(n, Room(p));
  if (n == 0) return;
  std::memcpy(p->out_buf.get() + p->out_len, text, n);
  p->out_len += static_cast<std::uint32_t>(n);
  p->out_buf[p->out_len] = '\0';
}

// Pads in chunks no longer than kBlank, and stops as soon as the buffer is full.
void Spaces(splayer_tag* p, std::size_t n) {
  static constexpr char kBlank[] = "                                ";
  while (n > 0 && Room(p) > 0) {
    const std::size_t k = std::min(n, sizeof kBlank - 1);
    Append(p, kBlank, k);
    n -= k;
  }
}

// The text in a field of exactly `width` characters.
void Field(splayer_tag* p, const char* text, int width) {
  // Text longer than the width is cut: "12345" in width 3 gives "123", while "12" in width 3 gives
  // "12 ".
  if (width <= 0) return;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t n = std::min(std::strlen(text), w);
  Append(p, text, n);
  Spaces(p, w - n);
}

void Sep(splayer_tag* p) { Append(p, ":", 1); }
void Eol(splayer_tag* p) { Append(p, "\r\n", 2); }

}  // namespace

// Clears the whole buffer, not only the used part.
void sply_out_reset(splayer_tag* p) {
  p->out_len = 0;
  if (p->out_buf != nullptr) std::memset(p->out_buf.get(), 0, SPLY_OUT_SIZE);
}

void sply_out_text(splayer_tag* p, const char* text) { Append(p, text, std::strlen(text)); }

// ---------------------------------------------------------------- printers

void printINT(splayer_tag* p, std::uint32_t value, int width, int radix) {
  char text[16];
  // Any radix other than 10 prints lower-case hex.
  std::snprintf(text, sizeof text, radix == 10 ? "%u" : "%x", value);
  Field(p, text, width);
}

void printINTfloat(splayer_tag* p, std::uint32_t value, int width) {
  // Unsigned wrap-around: the same bits as the signed sum for every rate
  // below 2 GB/s, and no overflow above it.
  const std::uint32_t v = value + 59u;
  char text[24];
  // 12345 becomes 12404 and prints "12.4"; 12340 becomes 12399 and prints "12.3".
  std::snprintf(text, sizeof text, "%u.%u", v / 1000, (v % 1000) / 100);
  Field(p, text, width);
}

void printIP(splayer_tag* p, std::uint32_t address) {
  std::uint8_t b[4];
  // The bytes are printed in memory order, so a network-order address prints its first octet
  // first.
  std::memcpy(b, &address, sizeof b);
  char text[20];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  Field(p, text, 15);
}

void printPORT(splayer_tag* p, std::uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(ntohs(port)));
  Field(p, text, 6);
}

void printSTR(splayer_tag* p, const char* text, int width) {
  Field(p, text, std::min(width, SPLY_STR_MAX));
}

void sply_dumphex(splayer_tag* p, const std::uint8_t* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    char text[4];
    // "%.2x" on a byte always gives exactly two digits, so 2 characters are appended.
    std::snprintf(text, sizeof text, "%.2x", bytes[i]);
    Append(p, text, 2);
  }
}

// ---------------------------------------------------------------- lines

void sply_control_cmd_help(splayer_tag* p) {
  sply_out_text(p, "  h:  Help\r\n  p:  Peers\r\n  s:  Status\r\n  q:  Quit\r\n\r\n");
  sply_out_text(p, "  b:  Block\r\n  P:  All peers\r\n  \r\n\r\n");
}

void sply_status_text(splayer_tag* p, const sply_status_values& v) {
  printSTR(p, "StreamID:", 11);
  printINT(p, v.streamId, 12, 16);
  Eol(p);

  printSTR(p, "Time:", 11);
  printINT(p, v.now, 12, 10);
  Sep(p);
  printINT(p, v.timeDiff, 12, 10);
  Sep(p);
  printINT(p, v.timeDiffNew, 12, 10);
  Sep(p);
  printINT(p, v.startBlock, 11, 10);
  Sep(p);
  printINT(p, v.nextGenBlock, 11, 10);
  Eol(p);

  printSTR(p, "Blocks:", 11);
  printINT(p, v.windowSize, 6, 10);
  Sep(p);
  printINT(p, v.headerFlags, 6, 10);
  Sep(p);
  printINT(p, v.blockDuration, 6, 10);
  Sep(p);
  printINT(p, v.buffered, 6, 10);
  Eol(p);

  printSTR(p, "Statistic:", 11);
  printINT(p, v.downloadRate, 7, 10);
  Sep(p);
  printINT(p, v.uploadRate, 7, 10);
  Sep(p);
  // Totals are printed in KiB, cut to 32 bits.
  printINT(p, static_cast<std::uint32_t>(v.downloadTotal / 1024), 9, 10);
  Sep(p);
  printINT(p, static_cast<std::uint32_t>(v.uploadTotal / 1024), 9, 10);
  Sep(p);
  printINT(p, v.highestDownload / 1024, 6, 10);
  Sep(p);
  printINT(p, v.highestUpload / 1024, 6, 10);
  Sep(p);
  printINT(p, v.connections, 6, 10);
  Eol(p);

  printSTR(p, "Info:", 11);
  sply_dumphex(p, v.peerId, 8);
  Sep(p);
  printIP(p, v.externalAddr);
  Sep(p);
  // The ports are held in host order, and printPORT converts back with ntohs, so htons keeps them
  // right.
  printPORT(p, htons(v.announcedPort));
  Sep(p);
  printIP(p, v.internalAddr);
  Sep(p);
  printPORT(p, htons(v.listenPort));
  Sep(p);
  printINT(p, v.linkFlags, 5, 16);
  Sep(p);
  printINT(p, SPEER_VERSION, 4, 10);
  Sep(p);
  printINT(p, 1, 3, 10);
  Sep(p);
  printINT(p, v.role, 3, 10);
  Eol(p);
  Eol(p);
}

namespace {

void TransportDigit(splayer_tag* p, int transport) {
  if (transport == NET_PEER_TYPE_TCP) {
    Append(p, "1", 1);
  } else if (transport == NET_PEER_TYPE_UDP) {
    Append(p, "2", 1);
  }
}

// Bit 7 of a status byte marks a block as present.
bool Present(std::uint8_t status) { return (status & 0x80) != 0; }

}  // namespace

void sply_dumppeer(splayer_tag* p, const sply_peer_values& v) {
  sply_dumphex(p, v.peer.id, 8);
  Sep(p);
  printINT(p, v.version, 4, 16);
  Sep(p);
  printIP(p, v.peer.externalAddr);
  Sep(p);
  printPORT(p, v.peer.externalPort);
  Sep(p);
  printIP(p, v.peer.internalAddr);
  Sep(p);
  printPORT(p, v.peer.internalPort);
  Sep(p);
  printINT(p, v.downloadRate, 6, 10);
  Sep(p);
  printINT(p, v.uploadRate, 6, 10);
  Sep(p);
  printINT(p, ntohs(v.peer.linkType), 3, 16);
  Sep(p);
  TransportDigit(p, v.transport);
  // Any low nibble other than accepted or outgoing prints "L".
  switch (v.kind & 0xF) {
    case SPEER_KIND_ACCEPTED:
      Append(p, "i", 1);
      break;
    case SPEER_KIND_OUTGOING:
      Append(p, "o", 1);
      break;
    default:
      Append(p, "L", 1);
      break;
  }
  Sep(p);
  // "d" for a connected record, "c" otherwise.
  Append(p, v.connected ? "d" : "c", 1);
  Sep(p);
  printINT(p, v.socketPeer, 8, 16);
  Sep(p);
  printINT(p, v.downloadRate, 7, 10);
  Sep(p);
  printINT(p, v.uploadRate, 7, 10);
  Eol(p);
}

// Walks the window in a circle from startSlot: with windowSize 4 and startSlot 3 the slots read 3,
// 0, 1, 2. The count of present slots follows, then the last three digits of startBlock and the
// six rates.
void sply_dumpblock_myself(splayer_tag* p, const sply_self_values& v) {
  if (v.status == nullptr || v.windowSize == 0) return;
  std::uint32_t complete = 0;
  for (std::uint32_t i = 0; i < v.windowSize; ++i) {
    const bool has = Present(v.status[(v.startSlot + i) % v.windowSize]);
    complete += has ? 1 : 0;
    Append(p, has ? "1" : "0", 1);
  }
  Sep(p);
  printSTR(p, " ", 1);
  printINT(p, complete, 4, 10);
  Sep(p);
  printINT(p, v.startBlock % 1000, 4, 10);
  for (std::uint32_t rate : v.rates) {
    Sep(p);
    printINTfloat(p, rate, 5);
  }
  Sep(p);
  printSTR(p, "Self", 8);
  Eol(p);
}

// Aligns the peer's map (starting at block s) to the window starting at w0, so every row is
// mapLength characters wide. With s=100, w0=103 and l=10, entries 3 to 9 print, then 3 spaces.
// With s=105, w0=100 and l=10, 5 zeros print, then entries 0 to 4. A map that is l or more blocks
// away prints l zeros. A mapStart of 0 prints nothing.
void sply_dumpblock(splayer_tag* p, const sply_peer_values& v, std::uint32_t w0) {
  if (v.map == nullptr || v.mapStart == 0) return;
  const std::uint32_t s = v.mapStart;
  const std::uint32_t l = v.mapLength;
  if ((s <= w0 && w0 - s >= l) || (s > w0 && s - w0 >= l)) {
    for (std::uint32_t i = 0; i < l && Room(p) > 0; ++i) Append(p, "0", 1);
  } else if (s <= w0) {
    for (std::uint32_t i = w0 - s; i < l; ++i) Append(p, Present(v.map[i]) ? "1" : "0", 1);
    printSTR(p, " ", static_cast<int>(w0 - s));
  } else {
    for (std::uint32_t i = 0; i < s - w0; ++i) Append(p, "0", 1);
    for (std::uint32_t i = 0; i < l - (s - w0); ++i) Append(p, Present(v.map[i]) ? "1" : "0", 1);
  }
  std::uint32_t present = 0;
  // The count covers the whole map, including entries not shown in the row.
  for (std::uint32_t i = 0; i < l; ++i) present += Present(v.map[i]) ? 1 : 0;
  Sep(p);
  printINT(p, present, 4, 10);
  Sep(p);
  printINT(p, s % 1000, 4, 10);
  Sep(p);
  printINT(p, v.reportedQueue, 2, 10);
  Sep(p);
  printINT(p, v.blockQueue, 2, 10);
  Sep(p);
  printINT(p, v.msgQueue, 2, 10);
  Sep(p);
  printIP(p, v.peer.externalAddr);
  Sep(p);
  printPORT(p, v.peer.externalPort);
  Sep(p);
  printINTfloat(p, v.downloadRate, 5);
  Sep(p);
  printINTfloat(p, v.uploadRate, 4);
  Sep(p);
  printINT(p, ntohs(v.peer.linkType), 1, 16);
  Sep(p);
  TransportDigit(p, v.transport);
  Sep(p);
  printINTfloat(p, v.reportedDownload, 5);
  Sep(p);
  printINTfloat(p, v.reportedUpload, 5);
  Sep(p);
  printINTfloat(p, v.instantDownload, 5);
  Sep(p);
  printINTfloat(p, v.instantUpload, 5);
  Eol(p);
}

void sply_addr_row(splayer_tag* p, const peerAddr& peer, std::uint32_t relayAddr,
                   std::uint16_t relayPort) {
  printIP(p, peer.externalAddr);
  Append(p, "\t", 1);
  printPORT(p, peer.externalPort);
  Append(p, "\t", 1);
  printIP(p, peer.internalAddr);
  Append(p, "\t", 1);
  printPORT(p, peer.internalPort);
  Append(p, "\t", 1);
  printIP(p, relayAddr);
  Append(p, "\t", 1);
  printPORT(p, relayPort);
  Eol(p);
}

void sply_variables_text(splayer_tag* p, const sply_variables_values& v) {
  char line[96];
  std::snprintf(line, sizeof line, "version:%d\r\n", static_cast<int>(SPEER_VERSION));
  sply_out_text(p, line);
  std::snprintf(line, sizeof line, "block time:%dms\r\n", static_cast<int>(v.blockDuration));
  sply_out_text(p, line);
  std::snprintf(line, sizeof line, "block count:%d\r\n", static_cast<int>(v.windowSize));
  sply_out_text(p, line);
  std::snprintf(line, sizeof line, "slide:%d\r\n", static_cast<int>(v.slide));
  sply_out_text(p, line);
  // The queue limit is skipped when blockDuration is 0; with 40 ms it prints 5120/40 = 128.
  if (v.blockDuration != 0) {
    std::snprintf(line, sizeof line, "send que limit:%d\r\n",
                  static_cast<int>(5120u / v.blockDuration));
    sply_out_text(p, line);
  }
  std::snprintf(line, sizeof line, "connection limit total:%d in:%d real:%d\r\n",
                static_cast<int>(v.connectionLimit), static_cast<int>(v.connectionMargin),
                static_cast<int>(v.connections));
  sply_out_text(p, line);
  Eol(p);
}

// ---------------------------------------------------------------- commands

void sply_control_enet_channel_dump(splayer_tag* p, sply_stream&) { Eol(p); }

// The buffer is reset first, so 'q', 0x01 and unknown bytes leave out_len at 0 and queue no
// answer.
int sply_control_cmd(splayer_tag* p, sply_stream& s, const std::uint8_t* command) {
  sply_out_reset(p);
  switch (*command) {
    case 'h':
      sply_control_cmd_help(p);
      break;
    case 'p':
      sply_control_cmd_peers(p, s);
      break;
    case 's':
      sply_control_cmd_status(p, s);
      break;
    case 'q':
      return SPLY_CONSOLE_QUIT;
    case 'b':
      sply_control_cmd_blocks(p, s);
      break;
    case 'P':
      sply_control_cmd_all_peers(p, s);
      break;
    case 'v':
      sply_control_cmd_variables(p, s);
      break;
    case 'c':
      sply_control_enet_channel_dump(p, s);
      break;
    case 'm':
      Eol(p);
      break;
    // Only a client of SPLY_STOP_CLIENT_TYPE may raise stopRequest; the command writes no text.
    case 0x01:
      if (s.data != nullptr && s.data->global != nullptr &&
          s.data->global->clientType == SPLY_STOP_CLIENT_TYPE) {
        s.data->stopRequest.store(1);
      }
      break;
    default:
      break;
  }
  // A refused answer (queue full, no memory) is dropped; the next command
  // starts afresh.
  if (p->out_len > 0 && s.port != nullptr) {
    s.port->WriteClient(p->client, reinterpret_cast<const std::uint8_t*>(p->out_buf.get()),
                        p->out_len, 0, 0);
  }
  return 0;
}
