/*
 * Converts between bytes and upper-case hex text, reading each digit of a pair through HexDigit.
 */
#include "base/string_tool.h"

int CStringTool::HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned int CStringTool::StringToHEX(const char* in, char* out, unsigned int n) {
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(in[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return 2 * n;
}

unsigned int CStringTool::HexStringToBytes(const char* hex, char* out, unsigned int count) {
  unsigned int used = 0;
  // A pair is taken only while both characters lie inside count: for "1A2g" with count 4 it writes
  // 0x1A, stops at the invalid 'g' and returns 2.
  while (used + 2 <= count) {
    int hi = HexDigit(hex[used]);
    if (hi < 0) break;
    int lo = HexDigit(hex[used + 1]);
    if (lo < 0) break;
    out[used / 2] = static_cast<char>(hi << 4 | lo);
    used += 2;
  }
  return used;
}
