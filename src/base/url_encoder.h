// Form encoding for "xmltext=" request bodies.
#pragma once

#include <string>

class CURLEncoder {
 public:
  // Letters and digits stay, a space becomes "+", every other byte becomes
  // "%" and two lower-case hex digits.
  static std::string Encode(std::string text);
  static bool isOrdinaryChar(char c);
};
