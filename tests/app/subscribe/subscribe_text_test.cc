#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/subscribe/subscribe_text.h"

namespace qeb::subscribe {
namespace {

TEST(LoginRules, NameAndPassword) {
  const struct {
    const char* text;
    bool name;
    bool password;
  } cases[] = {
      {"a@b.c", true, false},       // five characters: too short for a password
      {"ab@cd.e", true, true},      // six
      {"a@bc", false, false},       // no dot
      {"a@b c.d", false, true},     // a blank
      {"a.b", false, false},        // no at sign
      {"", false, false},
      {"a @b", false, false},       // at sign, blank, no dot
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidLoginName(c.text), c.name) << c.text;
    EXPECT_EQ(IsValidPassword(c.text), c.password) << c.text;
  }
}

TEST(VerificationCode, FourLettersModuloTheAlphabet) {
  EXPECT_EQ(kCodeAlphabetSize, 47);
  const std::string alphabet = kCodeAlphabet;
  for (char c : std::string("loILO")) EXPECT_EQ(alphabet.find(c), std::string::npos) << c;

  // 0, 46, 47 (wraps to 0) and the largest: 4294967295 % 47 = 41 -> 'U'.
  const unsigned numbers[] = {0, 46, 47, 4294967295u};
  int i = 0;
  EXPECT_EQ(MakeVerificationCode([&] { return numbers[i++]; }), "aZaU");

  // The clock-seeded source only ever yields letters of the alphabet.
  RandomSource random = ClockSeededRandom();
  for (int n = 0; n < 50; ++n) {
    const std::string code = MakeVerificationCode(random);
    ASSERT_EQ(code.size(), 4u);
    for (char c : code) EXPECT_NE(alphabet.find(c), std::string::npos) << code;
  }
}

TEST(CardFilterTest, AllowedCharactersAndLimits) {
  const struct {
    CardField field;
    std::string text;
    bool kept;
  } cases[] = {
      {CardField::kNumber, "4111 1111-1111", true},
      {CardField::kNumber, "4111a", false},
      {CardField::kNumber, std::string(40, '4'), true},
      {CardField::kNumber, std::string(41, '4'), false},  // a pasted 41-digit number
      {CardField::kNumber, "+1", false},
      {CardField::kCvv, "1234", true},
      {CardField::kCvv, "12345", true},
      {CardField::kCvv, "123456", false},
      {CardField::kCvv, "12 3", false},
      {CardField::kCvv, "12-3", false},
      {CardField::kZip, "12345-678 9", true},
      {CardField::kZip, std::string(21, '1'), false},
      {CardField::kZip, "AB1", false},
      {CardField::kPhone, "+1 (555) 123-4567", true},
      {CardField::kPhone, "555.1234", false},
      {CardField::kPhone, std::string(21, '5'), false},
      {CardField::kPhone, std::string("12\0" "3", 4), false},  // a NUL is not allowed
      {CardField::kNumber, "", true},
  };
  for (const auto& c : cases) {
    CardFilter f(c.field);
    ASSERT_TRUE(f.Check("12"));
    EXPECT_EQ(f.Check(c.text), c.kept) << c.text;
    // A refused text leaves the last accepted one to put back.
    EXPECT_EQ(f.LastText(), c.kept ? c.text : "12") << c.text;
  }
}

TEST(CardFilterTest, ResetForgetsTheLastText) {
  CardFilter f(CardField::kCvv);
  ASSERT_TRUE(f.Check("987"));
  f.Reset();
  EXPECT_FALSE(f.Check("x"));
  EXPECT_EQ(f.LastText(), "");
}

TEST(Countries, TableOf240) {
  std::set<std::string> codes;
  for (int i = 0; i < kCountryCount; ++i) {
    ASSERT_NE(CountryName(i), nullptr) << i;
    const std::string code = CountryCode(i);
    EXPECT_EQ(code.size(), 2u) << i;
    EXPECT_TRUE(codes.insert(code).second) << "duplicate " << code;
    // Codes run in alphabetical order, which catches a shifted entry.
    if (i > 0) {
      EXPECT_LT(std::string(CountryCode(i - 1)), code) << i;
    }
  }
  EXPECT_EQ(CountryName(-1), nullptr);
  EXPECT_EQ(CountryCode(240), nullptr);

  const struct {
    int index;
    const char* name;
    const char* code;
  } spots[] = {
      {0, "Andorra", "AD"},
      {37, "Democratic republic of Congo ", "CD"},  // the name keeps its blank
      {54, "Germany", "DE"},
      {74, "United Kingdom", "GB"},
      {116, "Korea, Republic of", "KR"},
      {222, "United States", "US"},
      {239, "Zimbabwe", "ZW"},
  };
  for (const auto& s : spots) {
    EXPECT_STREQ(CountryName(s.index), s.name);
    EXPECT_STREQ(CountryCode(s.index), s.code);
  }
}

TEST(OrderText, MonthTailAndSentence) {
  EXPECT_EQ(MonthText(0), "01");
  EXPECT_EQ(MonthText(8), "09");
  EXPECT_EQ(MonthText(11), "12");

  EXPECT_EQ(CardTail("4111-1111-1111-1234"), "1234");
  EXPECT_EQ(CardTail("XXXXXXXXXXXX9876"), "9876");
  EXPECT_EQ(CardTail("123"), "123");
  EXPECT_EQ(OrderSentence("4111111111111234", "ann@example.com"),
            "We charged your credit card ending in 1234 and send you an email confirmation to ann@example.com");
  // Markers inside the values are not replaced again (and cannot loop).
  EXPECT_EQ(OrderSentence("AAAA", "BBBB AAAA"),
            "We charged your credit card ending in AAAA and send you an email confirmation to BBBB AAAA");

  EXPECT_EQ(FillPercentS("take effect on %s.", "2026-01-01"), "take effect on 2026-01-01.");
  // A looked-up text is not a printf format: other conversions stay as text.
  EXPECT_EQ(FillPercentS("%d %n on %s", "x"), "%d %n on x");
}

}  // namespace
}  // namespace qeb::subscribe
