// Fixed 32-byte symmetric keys looked up by a one-letter tag ('A' to 'N').
// Each key comes from the setting [keys] tag_<letter> (64 hex digits) and
// falls back to a built-in default.
#pragma once

class CKeyMgr {
 public:
  static constexpr int kKeySize = 32;

  static CKeyMgr* GetInstance();

  // 0 with exactly 32 key bytes written to `buffer`; 1 when `size` is below
  // 32 (buffer untouched); 2 for an unknown tag.
  int GetKeyByTag(char tag, unsigned char* buffer, unsigned int size);

 private:
  CKeyMgr() = default;
};
