// The guide page's sign-in hand-over: a hex text of an XML record
// enciphered with AES-256-CBC under key 'K' (zero IV), naming the user the
// page signed in (L, F, N, U3).
//
// Threads: main thread only.
#pragma once

#include <string>

namespace qeb::subscribe {

struct GuideLogon {
  enum Action {
    kIgnore,   // not hex, not deciphered, not XML, no L, or no usable F
    kSignOut,  // L other than 1, or F 0
    kSignIn,   // L 1 with a user id
  } action = kIgnore;
  unsigned long long userId = 0;
  std::string userIdText;  // upper-case hexadecimal of userId
  std::string alias;       // N, empty when absent
  std::string userName;    // U3, empty when absent
};

// Reads a hand-over text with the 32-byte key. Never prints what it read.
GuideLogon ReadGuideHandOver(const std::string& hex, const unsigned char* key);

// The same with key 'K' of the key manager ([keys] tag_K).
GuideLogon ReadGuideHandOver(const std::string& hex);

}  // namespace qeb::subscribe
