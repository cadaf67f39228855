// The command record the commander puts into the helper's message queue,
// and the codes it carries.
//
// The layout is the one both sides compile from the same C declaration: a
// C long with the command code, then 272 data bytes (a 256-character
// NUL-terminated text and four 32-bit signed integers in the machine's own
// byte order). Only the command thread decodes records; a decoded record
// is a plain value that is copied to the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qeb::pullout {

enum PullOutCommand : long {
  PULLOUT_CMD_URL = 1,
  PULLOUT_CMD_HIDE = 2,
  PULLOUT_CMD_UNHIDE = 3,
  PULLOUT_CMD_CLOSE = 4,
  PULLOUT_CMD_GEOMETRY = 5,
  PULLOUT_CMD_RESHOW = 6,
  PULLOUT_CMD_UNDISPLAY = 7,
  PULLOUT_CMD_REOPEN = 8,
  PULLOUT_CMD_RESIZE = 9,
};

// The record as it lies in the queue (the msgsnd/msgrcv buffer).
struct msgtype {
  long mtype;
  char buffer[256];
  std::int32_t x;
  std::int32_t y;
  std::int32_t w;
  std::int32_t h;
};

// Bytes after mtype: what msgsnd and msgrcv are given as the size.
inline constexpr std::size_t kRecordDataSize = 272;
static_assert(sizeof(msgtype) - offsetof(msgtype, buffer) == kRecordDataSize);
static_assert(offsetof(msgtype, x) - offsetof(msgtype, buffer) == 256);

// A record as the helper acts on it.
struct PullOutRecord {
  long mtype = 0;
  std::string url;  // the text of buffer, up to its first NUL (at most 256 characters)
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
};

// Decodes the data part of a received message. `size` is what msgrcv
// reported; a shorter message leaves the missing fields zero, a text without
// a NUL ends at the buffer's end, and anything past 272 bytes is ignored.
PullOutRecord DecodeRecord(long mtype, const void* data, std::size_t size);

}  // namespace qeb::pullout
