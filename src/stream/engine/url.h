// Splitting of channel URLs: "qebp://" host ":" port "/" stream ids.
#pragma once

#include <optional>
#include <string>

struct url_t {
  std::string scheme;
  std::string host;
  std::optional<std::string> path;  // from the first "/" on; none when absent
  int port = 0;                     // 0 when none is named, -1 when not a number
};

class URL {
 public:
  // 0 done, -1 failed (the fields are then cleared).
  //
  // A ":" anywhere after the "//" ends the host and starts the port, even
  // one inside the path; that is how channel URLs have always been read.
  static int parse(const char* text, url_t* url);
};
