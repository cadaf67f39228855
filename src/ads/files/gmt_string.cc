/*
 * Converts between seconds since 1970 and the fixed 19-character UTC text through gmtime_r and
 * timegm.
 */
#include "ads/files/gmt_string.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int CGmtString::GmtTime2String(long seconds, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) {
    // A time gmtime_r cannot break down is replaced by the moment 0.
    t = 0;
    if (gmtime_r(&t, &tm) == nullptr) return -1;
  }
  // A buffer too small for the text gets an empty string, yet the call still answers 0.
  if (std::strftime(buffer, static_cast<std::size_t>(size), "%Y-%m-%d %H:%M:%S", &tm) == 0) buffer[0] = '\0';
  return 0;
}

long CGmtString::String2GmtTime(const char* text) {
  if (text == nullptr || std::strlen(text) != 19) return -1;
  // Each field is read with atoi from a fixed offset: year at 0, month 5, day 8, hour 11, minute
  // 14, second 17.
  auto field = [text](int at, int len) { return std::atoi(std::string(text + at, len).c_str()); };
  std::tm tm {};
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(5, 2) - 1;
  tm.tm_mday = field(8, 2);
  tm.tm_hour = field(11, 2);
  tm.tm_min = field(14, 2);
  tm.tm_sec = field(17, 2);
  return static_cast<long>(timegm(&tm));
}
