// Bytes to hex text and back, for enciphered messages, play strings and keys.
#pragma once

class CStringTool {
 public:
  // Writes n bytes as 2n upper-case hex digits (no terminator: callers size
  // `out` 2n + 1 and zero it) and returns 2n.
  static unsigned int StringToHEX(const char* in, char* out, unsigned int n);

  // Reads hex digit pairs (either case) from the first `count` characters
  // of `hex`, one byte per pair into `out`. Stops at the first pair that is
  // not two hex digits and never reads beyond `count` (an odd last
  // character is left alone). Returns the characters consumed (even).
  static unsigned int HexStringToBytes(const char* hex, char* out, unsigned int count);

  // The value of one hex digit (either case), -1 for any other character.
  static int HexDigit(char c);
};
