// Play and progress report texts and tracking URLs, apart from the server
// so they can be built and checked on their own. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace qeb::ads {

struct tag_Ads_Ping_Info;

// The report before enciphering, in the local time zone at `now`
// (seconds since 1970): a play report, or a progress report when
// `progress` is set. Empty when the header (rpt) has no first field.
std::string AdsReportText(const tag_Ads_Ping_Info& ping, bool progress, std::uint64_t now);

// AES-256-CBC with the 32-byte key and a zero IV, standard padding, as
// lower-case hex; empty when the cipher fails.
std::string AdsReportHex(const unsigned char* key, const std::string& text);

// "<loc>?ad=<fileId>&m=1&content=<hex>".
std::string AdsReportUrl(const std::string& loc, std::uint32_t fileId, const std::string& hex);

}  // namespace qeb::ads
