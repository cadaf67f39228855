// The application's identity as every service request names it: a plain
// record filled by the front end at start and copied by the requesters.
#pragma once

#include <cstdint>

class CAppInfo {
 public:
  char name[64] = {};       // application name, sent as APP / name
  char userAgent[64] = {};  // HTTP user-agent text
  char version[64] = {};    // sent as APPVER / ver
  char localeS[64] = {};    // sent as S
  char localeC[64] = {};    // sent as C
  std::int32_t affiliate = 0;  // sent as AFF

  // Copies the texts (cut to fit) and the affiliate number.
  void Set(const char* appName, const char* agent, const char* appVersion, std::int32_t aff);
};
