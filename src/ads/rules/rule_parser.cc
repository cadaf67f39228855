/*
 * Parses rule texts with one shared tokenizer and splitter. Number rules are walked by
 * NumberRulesMatchObject, which sorts each ";" token into "*", N, -N, N- or A-B and calls one
 * handler per form; one subclass tests a single number and the other expands the rules into a set.
 * Language and play lists use the same tokenizer with their own loops, and play lists divide at
 * "/". Each public method builds its walker on the caller's string, runs it once and keeps
 * nothing.
 */
#include "ads/rules/rule_parser.h"

#include <string_view>
#include <vector>

namespace qeb::ads {

namespace {

struct StringTraits {
  static constexpr std::string_view DELIMITERS = ";";
  static constexpr std::string_view STAR_STRING = "*";
  static constexpr std::string_view LEGALITY_STRING = "0123456789-";
  static constexpr char DIVISION = '-';
};

struct StringTraits2 {
  static constexpr std::string_view delimiters = ";";
  static constexpr std::string_view stars = "*";
  static constexpr char divisions = '/';
  static constexpr std::string_view legalitys = "0123456789/*";
};

// Walks the tokens between delimiter characters.
class Tokenizer {
 public:
  Tokenizer(std::string_view text, std::string_view delimiters) : m_text(text), m_delims(delimiters) {}
  // Runs of delimiters are skipped, so ";;5;" yields only "5", and an empty or all-";" text yields
  // no token; m_pos stops at the delimiter after the token, where the next search begins.
  bool NextToken(std::string_view& token) {
    std::size_t b = m_text.find_first_not_of(m_delims, m_pos);
    if (b == std::string_view::npos) return false;
    std::size_t e = m_text.find_first_of(m_delims, b);
    if (e == std::string_view::npos) e = m_text.size();
    token = m_text.substr(b, e - b);
    m_pos = e;
    return true;
  }

 private:
  std::string_view m_text;
  std::string_view m_delims;
  std::size_t m_pos = 0;
};

// A token cut at every divider: the non-empty pieces and, for each divider,
// the divider itself, in order.
struct Parts {
  std::vector<std::string_view> items;
  int dividers = 0;
  bool IsDivider(std::size_t i) const { return items[i].size() == 1 && items[i][0] == divider; }
  char divider;
};

// "10-20" gives "10", "-", "20" with one divider; "-5" gives "-", "5" and "5-" gives "5", "-".
// Empty pieces between adjacent dividers are dropped, so "5--6" gives "5", "-", "-", "6" with two
// dividers.
Parts split_string(std::string_view token, char divider) {
  Parts parts;
  parts.divider = divider;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == divider) {
      if (i > start) parts.items.push_back(token.substr(start, i - start));
      if (i < token.size()) {
        parts.items.push_back(token.substr(i, 1));
        ++parts.dividers;
      }
      start = i + 1;
    }
  }
  return parts;
}

bool OnlyOf(std::string_view token, std::string_view allowed) {
  return token.find_first_not_of(allowed) == std::string_view::npos;
}

// Unsigned 32-bit decimal; false for an empty text, another character or a
// value that does not fit.
bool ReadNumber(std::string_view text, std::uint32_t& value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // The check after every digit keeps v below 2^32 before the next multiply, so v * 10 + 9 never
    // overflows 64 bits; "4294967296" fails on its last digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  value = static_cast<std::uint32_t>(v);
  return true;
}

// The walk over number rules; each handler that decides clears m_continue.
class NumberRulesMatchObject {
 public:
  explicit NumberRulesMatchObject(const std::string& rules) : m_rules(rules) {}
  virtual ~NumberRulesMatchObject() = default;

  // Stops at the first token after a handler clears m_continue. A token of stars other than
  // exactly "*" (such as "**") is ignored, and a token with "-" in none of the three shapes below
  // reaches no handler.
  void operator()() {
    Tokenizer tokens(m_rules, StringTraits::DELIMITERS);
    std::string_view token;
    while (m_continue && tokens.NextToken(token)) {
      if (OnlyOf(token, StringTraits::STAR_STRING)) {
        if (token == StringTraits::STAR_STRING) HandleRules0(token);
        continue;
      }
      if (!OnlyOf(token, StringTraits::LEGALITY_STRING)) continue;
      Parts p = split_string(token, StringTraits::DIVISION);
      std::uint32_t a = 0, b = 0;
      if (p.dividers == 0 && p.items.size() == 1) {
        if (ReadNumber(p.items[0], a)) HandleRules1(a);
      } else if (p.dividers == 1 && p.items.size() == 2) {
        if (p.IsDivider(0) && ReadNumber(p.items[1], a)) {
          HandleRules2(a);
        } else if (p.IsDivider(1) && ReadNumber(p.items[0], a)) {
          HandleRules3(a);
        }
      } else if (p.dividers == 1 && p.items.size() == 3 && p.IsDivider(1)) {
        if (ReadNumber(p.items[0], a) && ReadNumber(p.items[2], b)) HandleRules4(a, b);
      }
    }
  }

 protected:
  virtual void HandleRules0(std::string_view token) = 0;
  virtual void HandleRules1(std::uint32_t n) = 0;
  virtual void HandleRules2(std::uint32_t n) = 0;
  virtual void HandleRules3(std::uint32_t n) = 0;
  virtual void HandleRules4(std::uint32_t a, std::uint32_t b) = 0;

  const std::string& m_rules;
  bool m_continue = true;
};

// The first token that covers m_x sets *m_result and ends the walk; nothing here sets it false, so
// the caller starts it false. For x = 12 and "5;10-20", "5" misses and "10-20" hits.
class NumberHasOnRulesObject : public NumberRulesMatchObject {
 public:
  NumberHasOnRulesObject(const std::string& rules, std::uint32_t x, bool* result)
      : NumberRulesMatchObject(rules), m_x(x), m_result(result) {}

 private:
  void Hit() {
    *m_result = true;
    m_continue = false;
  }
  void HandleRules0(std::string_view) override { Hit(); }
  void HandleRules1(std::uint32_t n) override {
    if (m_x == n) Hit();
  }
  void HandleRules2(std::uint32_t n) override {
    if (m_x <= n) Hit();
  }
  void HandleRules3(std::uint32_t n) override {
    if (m_x >= n) Hit();
  }
  void HandleRules4(std::uint32_t a, std::uint32_t b) override {
    if (a <= b && a <= m_x && m_x <= b) Hit();
  }

  std::uint32_t m_x;
  bool* m_result;
};

// Adds to whatever the caller left in *m_out; "N-" has no upper end and adds nothing, and a
// reversed range such as "20-10" adds nothing either.
class NumberTokenSpliterObject : public NumberRulesMatchObject {
 public:
  NumberTokenSpliterObject(const std::string& rules, std::set<std::uint32_t>* out)
      : NumberRulesMatchObject(rules), m_out(out) {}

 private:
  void HandleRules0(std::string_view) override {
    m_out->clear();
    m_out->insert(kRuleAll);
    m_continue = false;
  }
  void HandleRules1(std::uint32_t n) override { m_out->insert(n); }
  void HandleRules2(std::uint32_t n) override { InsertRange(0, n); }
  void HandleRules3(std::uint32_t) override {}
  void HandleRules4(std::uint32_t a, std::uint32_t b) override {
    if (a <= b) InsertRange(a, b);
  }
  // A range wider than kMaxRangeSpan is an illegal token: a rule such as
  // -4294967295 would otherwise expand into billions of numbers. So is a
  // range that would take the set past that many numbers: many wide
  // ranges in one text would add up the same way.
  void InsertRange(std::uint32_t a, std::uint32_t b) {
    // Worked out in 64 bits, so 0 to 0xFFFFFFFF gives 2^32 instead of wrapping to 0. With an empty
    // set "-65535" gives span 65536 and is taken, while "-65536" is refused; the size test also
    // counts numbers already present, even ones the range repeats.
    const std::uint64_t span = static_cast<std::uint64_t>(b) - a + 1;
    if (span > kMaxRangeSpan || m_out->size() + span > kMaxRangeSpan) return;
    for (std::uint64_t v = a; v <= b; ++v) m_out->insert(static_cast<std::uint32_t>(v));
  }

  std::set<std::uint32_t>* m_out;
};

}  // namespace

bool RuleParser::IsValidChannelID(std::uint32_t x, const std::string& rules) {
  bool result = false;
  NumberHasOnRulesObject walk(rules, x, &result);
  walk();
  return result;
}

void RuleParser::ParseGroupList(const std::string& rules, std::set<std::uint32_t>& out) {
  NumberTokenSpliterObject walk(rules, &out);
  walk();
}

// Tokens are taken as they are, unchecked. A "*" drops the earlier languages and stops the walk,
// so "en;*;de" leaves only "*".
void RuleParser::ParseLanguageList(const std::string& list, std::set<std::string>& out) {
  Tokenizer tokens(list, StringTraits::DELIMITERS);
  std::string_view token;
  while (tokens.NextToken(token)) {
    if (token == "*") {
      out.clear();
      out.insert("*");
      return;
    }
    out.insert(std::string(token));
  }
}

// Tokens may hold only digits, "/" and "*". One with two or more "/" is skipped, and without a "/"
// only a bare "*" counts, so a lone number is ignored.
void RuleParse2::ParsePlayList(const std::string& rules, std::map<std::uint32_t, std::uint32_t>& out) {
  Tokenizer tokens(rules, StringTraits2::delimiters);
  std::string_view token;
  while (tokens.NextToken(token)) {
    if (!OnlyOf(token, StringTraits2::legalitys)) continue;
    Parts p = split_string(token, StringTraits2::divisions);
    if (p.dividers > 1) continue;
    if (p.dividers == 0) {
      if (p.items.size() == 1 && p.items[0] == StringTraits2::stars && out.count(kRuleAll) == 0) {
        out[kRuleAll] = kRuleAll;
      }
      continue;
    }
    if (p.items.size() != 3 || !p.IsDivider(1)) continue;
    std::string_view first = p.items[0], third = p.items[2];
    std::uint32_t n = 0, m = 0;
    if (first == StringTraits2::stars) {
      if (out.count(kRuleAll) == 0) out[kRuleAll] = kRuleAll;
    } else if (third == StringTraits2::stars) {
      if (!ReadNumber(first, n)) continue;
      auto it = out.find(kRuleAll);
      if (it == out.end()) {
        out[kRuleAll] = n;
      } else if (it->second == kRuleAll || it->second < n) {
        it->second = n;
      }
    } else if (ReadNumber(first, n) && ReadNumber(third, m)) {
      out.emplace(m, n);  // the first rule for a window wins
    }
  }
}

}  // namespace qeb::ads
