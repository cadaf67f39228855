// Targeting rule texts: coverage, group and language expansion, play
// limits. A group set never grows past what its tokens may expand to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "ads/rules/rule_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::uint32_t x = size >= 4 ? (data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24) : 7;
  (void)qeb::ads::RuleParser::IsValidChannelID(x, text);

  std::set<std::uint32_t> groups;
  qeb::ads::RuleParser::ParseGroupList(text, groups);
  std::size_t tokens = 1;
  for (char c : text) tokens += c == ';';
  if (groups.size() > tokens + qeb::ads::kMaxRangeSpan) std::abort();

  std::set<std::string> languages;
  qeb::ads::RuleParser::ParseLanguageList(text, languages);
  if (languages.count("*") != 0 && languages.size() != 1) std::abort();

  std::map<std::uint32_t, std::uint32_t> limits;
  qeb::ads::RuleParse2::ParsePlayList(text, limits);
  return 0;
}
