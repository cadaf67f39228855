// Targeting rule texts of advertisements: number rules (channels,
// affiliates, ages, groups), language lists and play-limit ("times") rules.
// Pure functions over the text; any thread.
//
// Number rules: tokens separated by ";": "*" every number, N, -N (up to
// N), N- (from N on), A-B (A to B). Numbers are unsigned 32-bit decimals;
// a token with another character, more than one "-", or a number that does
// not fit in 32 bits is ignored. When a rule is expanded into a set (group
// lists), a range of more than 65,536 numbers, or one that would take the
// set past 65,536 numbers, is ignored as well.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace qeb::ads {

// Stands for "every group" in an expanded group set, and for "all time" /
// "no limit" in a play-limit map.
constexpr std::uint32_t kRuleAll = 0xFFFFFFFFu;
// Widest range a group rule may expand into.
constexpr std::uint64_t kMaxRangeSpan = 65536;

class RuleParser {
 public:
  // Whether the rules cover x (an empty text covers nothing).
  static bool IsValidChannelID(std::uint32_t x, const std::string& rules);
  // Adds the numbers the rules name; "*" leaves only kRuleAll and ends.
  static void ParseGroupList(const std::string& rules, std::set<std::uint32_t>& out);
  // Adds the languages; "*" leaves only "*" and ends.
  static void ParseLanguageList(const std::string& list, std::set<std::string>& out);
};

class RuleParse2 {
 public:
  // Adds limits: minutes -> plays (at most that many plays in the last that
  // many minutes); kRuleAll as minutes is all time, as plays no limit. The
  // first rule for a window wins.
  static void ParsePlayList(const std::string& rules, std::map<std::uint32_t, std::uint32_t>& out);
};

}  // namespace qeb::ads
