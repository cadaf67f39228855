/*
 * Fills the identity record from the front end's texts, turning a null text into an empty one.
 */
#include "service/app_info.h"

#include <cstdio>

void CAppInfo::Set(const char* appName, const char* agent, const char* appVersion,
                   std::int32_t aff) {
  // snprintf always ends the text, so one of 64 or more characters keeps only its first 63.
  std::snprintf(name, sizeof name, "%s", appName != nullptr ? appName : "");
  std::snprintf(userAgent, sizeof userAgent, "%s", agent != nullptr ? agent : "");
  std::snprintf(version, sizeof version, "%s", appVersion != nullptr ? appVersion : "");
  affiliate = aff;
}
