// Version time texts "%Y-%m-%d %H:%M:%S" in UTC, as the file servers send
// them and expect them back. Never the local zone: a text read and written
// again must be the same text on every machine.
#pragma once

class CGmtString {
 public:
  // 0, or -1 for a null buffer, a size below 1 or a time that cannot be
  // broken down (the moment 0 is written in place of one that cannot).
  static int GmtTime2String(long seconds, char* buffer, int size);
  // Seconds since 1970 of a 19-character text read as UTC; -1 for null or
  // another length. Fields are read at fixed positions.
  static long String2GmtTime(const char* text);
};
