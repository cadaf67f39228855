// Readers of the local ad server's answers to the hub: the PRELOAD record
// of a start ad and the event playlist of an in-stream break. No state:
// the hub's requests and the fuzz targets call them.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "app/hub/unify_app_ax.h"

namespace qeb::hub {

struct PreloadAnswer {
  int duration = 0;
  int command = 0;       // 0 without CMD
  int stopOnClick = -1;  // -1 without a SOCLICK value, else 0 or 1
  std::string url;
};

// True with the record read from the first "<PRELOAD>" on; false when it
// is missing, not XML, or lacks a DUR (or has a negative one) or a URL.
bool ReadPreloadAnswer(const char* content, std::size_t length, PreloadAnswer* out);

// Appends the usable entries of the playlist from the first "<ASX" on,
// each URL followed by "&affid=<affiliate>"; entries without REF HREF,
// DURATION VALUE or CMD (or with a duration text over 19 characters) are
// skipped. 0; -3 for an empty answer, -4 without "<ASX", -1 when it is not
// XML or its root has no children (the list is then unchanged).
int ReadEventAsx(const char* content, std::size_t length, int affiliate, std::list<_INTERADITEM>& list);

}  // namespace qeb::hub
