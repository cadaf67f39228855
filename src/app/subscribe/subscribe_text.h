// Checks and texts of the subscription dialogs: sign-in name and password
// rules, the create-account verification code, the card view's input
// filters, the country table of the card view and the order sentence.
//
// Threads: main thread only (the dialogs call in there).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qeb::subscribe {

// Contains "@" and "." and no blank.
bool IsValidLoginName(const std::string& text);
// More than 5 characters.
bool IsValidPassword(const std::string& text);

// The letters a verification code is made of: no l, o, I, L or O, which
// read too much like digits.
inline constexpr char kCodeAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr int kCodeAlphabetSize = sizeof(kCodeAlphabet) - 1;  // 47
inline constexpr int kCodeLength = 4;

// A source of non-negative random numbers (rand() in spirit); injected so
// tests can fix the code.
using RandomSource = std::function<unsigned()>;
// Seeded from the clock, like the C library's generator after srand(time).
RandomSource ClockSeededRandom();
// Four letters, each the next number modulo 47 as an index into the
// alphabet.
std::string MakeVerificationCode(const RandomSource& random);

// The card view's four filtered fields.
enum class CardField { kNumber, kCvv, kZip, kPhone };

// Keeps a field to its allowed characters and length as the user types:
// an acceptable text is remembered, anything else is replaced by the last
// remembered one. The texts may be a card number or a security code, so
// they are wiped when replaced or dropped.
class CardFilter {
 public:
  explicit CardFilter(CardField field);
  ~CardFilter();
  CardFilter(const CardFilter&) = delete;
  CardFilter& operator=(const CardFilter&) = delete;

  // True when `text` is kept; false when `text` must be replaced by
  // LastText().
  bool Check(const std::string& text);
  const std::string& LastText() const { return m_last; }
  // Forgets the last text (a new card view starts empty).
  void Reset();

  std::size_t Limit() const { return m_limit; }

 private:
  std::size_t m_limit;
  const char* m_extra;  // allowed besides digits
  std::string m_last;
};

// The country pop-up's 240 entries and the two-letter codes sent for them,
// in the same order.
inline constexpr int kCountryCount = 240;
const char* CountryName(int index);  // null outside 0..239
const char* CountryCode(int index);  // null outside 0..239

// The month pop-up's selected index (0 for January) as two digits.
std::string MonthText(int index);

// "ending in" shows only the last four characters of the card text.
std::string CardTail(const std::string& cardText);
// The order view's sentence for the card text and the user's name.
std::string OrderSentence(const std::string& cardText, const std::string& userName);

// The text with the first "%s" replaced by `value` (a looked-up message
// is never used as a printf format).
std::string FillPercentS(const std::string& format, const std::string& value);

}  // namespace qeb::subscribe
