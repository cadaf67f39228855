/*
 * Provides the text helpers of the subscription dialogs: login-name and password checks, a
 * four-letter verification code drawn from an injected random source, per-field card filters, the
 * country table indexed by pop-up position, and the month, card-tail and order-sentence texts. The
 * card filters keep state between calls. Each new field text must go through Check so that
 * LastText stays the text to put back, and each text a filter replaces or drops goes through Wipe.
 */
#include "app/subscribe/subscribe_text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "service/account/account_text.h"
#include "service/account/ssl_requesters.h"

namespace qeb::subscribe {

// Only presence is checked, not order or count: "a.b@c" passes even though its dot comes before
// the at sign, "a@b" fails for lack of a dot, and "a@b. c" fails on the blank.
bool IsValidLoginName(const std::string& text) {
  return text.find('@') != std::string::npos && text.find('.') != std::string::npos &&
         text.find(' ') == std::string::npos;
}

// The size counts bytes, so "abcdef" (6) passes and "abcde" (5) fails, and a multibyte character
// counts more than once.
bool IsValidPassword(const std::string& text) { return text.size() > 5; }

RandomSource ClockSeededRandom() {
  // The engine sits behind a shared_ptr, so every copy of the returned function draws from one
  // sequence. The clock count is narrowed to unsigned for the seed.
  auto engine = std::make_shared<std::minstd_rand>(static_cast<unsigned>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  return [engine] { return static_cast<unsigned>((*engine)()); };
}

std::string MakeVerificationCode(const RandomSource& random) {
  std::string code;
  // Each draw picks one letter by remainder: a draw of 50 gives 50 % 47 = 3, the letter 'd'. The
  // code always has exactly kCodeLength letters.
  for (int i = 0; i < kCodeLength; ++i) code += kCodeAlphabet[random() % kCodeAlphabetSize];
  return code;
}

namespace {

struct FilterRule {
  std::size_t limit;
  const char* extra;
};

// Gives the length limit in characters and the characters allowed besides digits. The CVV rule
// allows digits only, while the number and zip rules also allow blank and hyphen.
FilterRule RuleOf(CardField field) {
  switch (field) {
    case CardField::kNumber: return {40, " -"};
    case CardField::kCvv: return {5, ""};
    case CardField::kZip: return {20, " -"};
    case CardField::kPhone: return {20, " -+()"};
  }
  // Reached only for a value outside the enum; a limit of 0 then admits nothing but the empty
  // text.
  return {0, ""};
}

}  // namespace

CardFilter::CardFilter(CardField field) {
  const FilterRule rule = RuleOf(field);
  m_limit = rule.limit;
  m_extra = rule.extra;
}

// The remembered text may hold card digits, so it goes through Wipe rather than being left to the
// string's own destructor.
CardFilter::~CardFilter() { qeb::account::Wipe(m_last); }

bool CardFilter::Check(const std::string& text) {
  // The length is tested first, and the loop stops at the first refused character. For the CVV
  // filter, "123" is kept, "12a" is refused, and "123456" fails the limit of 5.
  bool ok = text.size() <= m_limit;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    const char c = text[i];
    // The NUL test is needed because strchr also finds the terminator, so an embedded NUL would
    // otherwise count as an allowed character.
    ok = (c >= '0' && c <= '9') || (c != '\0' && std::strchr(m_extra, c) != nullptr);
  }
  // On refusal m_last is untouched, so the caller can put LastText back. An empty text passes and
  // becomes the new last text.
  if (!ok) return false;
  // The previous accepted text is wiped before the copy replaces it.
  qeb::account::Wipe(m_last);
  m_last = text;
  return true;
}

void CardFilter::Reset() { qeb::account::Wipe(m_last); }

namespace {

struct Country {
  const char* name;
  const char* code;
};

// The index order matches the pop-up, so reordering or inserting entries changes which code is
// sent for a selected index.
constexpr Country kCountries[] = {
    {"Andorra", "AD"},
    {"United Arab Emirates", "AE"},
    {"Afghanistan", "AF"},
    {"Antigua and Barbuda", "AG"},
    {"Anguilla", "AI"},
    {"Albania", "AL"},
    {"Armenia", "AM"},
    {"Netherlands Antilles", "AN"},
    {"Angola", "AO"},
    {"Antarctica", "AQ"},
    {"Argentina", "AR"},
    {"American Samoa", "AS"},
    {"Austria", "AT"},
    {"Australia", "AU"},
    {"Aruba", "AW"},
    {"Azerbaijan", "AZ"},
    {"Bosnia and Herzegovina", "BA"},
    {"Barbados", "BB"},
    {"Bangladesh", "BD"},
    {"Belgium", "BE"},
    {"Burkina Faso", "BF"},
    {"Bulgaria", "BG"},
    {"Bahrain", "BH"},
    {"Burundi", "BI"},
    {"Benin", "BJ"},
    {"Bermuda", "BM"},
    {"Brunei Darussalam", "BN"},
    {"Bolivia", "BO"},
    {"Brazil", "BR"},
    {"Bahamas", "BS"},
    {"Bhutan", "BT"},
    {"Bouvet Island", "BV"},
    {"Botswana", "BW"},
    {"Belarus", "BY"},
    {"Belize", "BZ"},
    {"Canada", "CA"},
    {"Cocos (Keeling) Islands", "CC"},
    {"Democratic republic of Congo ", "CD"},
    {"Central African Republic", "CF"},
    {"Congo", "CG"},
    {"Switzerland", "CH"},
    {"Cote D'Ivoire", "CI"},
    {"Cook Islands", "CK"},
    {"Chile", "CL"},
    {"Cameroon", "CM"},
    {"China", "CN"},
    {"Colombia", "CO"},
    {"Costa Rica", "CR"},
    {"Serbia and Montenegro", "CS"},
    {"Cuba", "CU"},
    {"Cape Verde", "CV"},
    {"Christmas Island", "CX"},
    {"Cyprus", "CY"},
    {"Czech Republic", "CZ"},
    {"Germany", "DE"},
    {"Djibouti", "DJ"},
    {"Denmark", "DK"},
    {"Dominica", "DM"},
    {"Dominican Republic", "DO"},
    {"Algeria", "DZ"},
    {"Ecuador", "EC"},
    {"Estonia", "EE"},
    {"Egypt", "EG"},
    {"Western Sahara", "EH"},
    {"Eritrea", "ER"},
    {"Spain", "ES"},
    {"Ethiopia", "ET"},
    {"Finland", "FI"},
    {"Fiji", "FJ"},
    {"Falkland Islands", "FK"},
    {"Micronesia", "FM"},
    {"Faroe Islands", "FO"},
    {"France", "FR"},
    {"Gabon", "GA"},
    {"United Kingdom", "GB"},
    {"Grenada", "GD"},
    {"Georgia", "GE"},
    {"French Guiana", "GF"},
    {"Ghana", "GH"},
    {"Gibraltar", "GI"},
    {"Greenland", "GL"},
    {"Gambia", "GM"},
    {"Guinea", "GN"},
    {"Guadeloupe", "GP"},
    {"Equatorial Guinea", "GQ"},
    {"Greece", "GR"},
    {"South Georgia and the South Sandwich Islands", "GS"},
    {"Guatemala", "GT"},
    {"Guam", "GU"},
    {"Guinea-Bissau", "GW"},
    {"Guyana", "GY"},
    {"Hong Kong", "HK"},
    {"Heard Island and McDonald Islands", "HM"},
    {"Honduras", "HN"},
    {"Croatia", "HR"},
    {"Haiti", "HT"},
    {"Hungary", "HU"},
    {"Indonesia", "ID"},
    {"Ireland", "IE"},
    {"Israel", "IL"},
    {"India", "IN"},
    {"British Indian Ocean Territory", "IO"},
    {"Iraq", "IQ"},
    {"Iran", "IR"},
    {"Iceland", "IS"},
    {"Italy", "IT"},
    {"Jamaica", "JM"},
    {"Jordan", "JO"},
    {"Japan", "JP"},
    {"Kenya", "KE"},
    {"Kyrgyzstan", "KG"},
    {"Cambodia", "KH"},
    {"Kiribati", "KI"},
    {"Comoros", "KM"},
    {"Saint Kitts and Nevis", "KN"},
    {"Democratic People's Republic of Korea", "KP"},
    {"Korea, Republic of", "KR"},
    {"Kuwait", "KW"},
    {"Cayman Islands", "KY"},
    {"Kazakhstan", "KZ"},
    {"Lao", "LA"},
    {"Lebanon", "LB"},
    {"Saint Lucia", "LC"},
    {"Liechtenstein", "LI"},
    {"Sri Lanka", "LK"},
    {"Liberia", "LR"},
    {"Lesotho", "LS"},
    {"Lithuania", "LT"},
    {"Luxembourg", "LU"},
    {"Latvia", "LV"},
    {"Libyan Arab Jamahiriya", "LY"},
    {"Morocco", "MA"},
    {"Monaco", "MC"},
    {"Moldova Republic of", "MD"},
    {"Madagascar", "MG"},
    {"Marshall Islands", "MH"},
    {"Macedonia", "MK"},
    {"Mali", "ML"},
    {"Myanmar", "MM"},
    {"Mongolia", "MN"},
    {"Macao", "MO"},
    {"Northern Mariana Islands", "MP"},
    {"Martinique", "MQ"},
    {"Mauritania", "MR"},
    {"Montserrat", "MS"},
    {"Malta", "MT"},
    {"Mauritius", "MU"},
    {"Maldives", "MV"},
    {"Malawi", "MW"},
    {"Mexico", "MX"},
    {"Malaysia", "MY"},
    {"Mozambique", "MZ"},
    {"Namibia", "NA"},
    {"New Caledonia", "NC"},
    {"Niger", "NE"},
    {"Norfolk Island", "NF"},
    {"Nigeria", "NG"},
    {"Nicaragua", "NI"},
    {"Netherlands", "NL"},
    {"Norway", "NO"},
    {"Nepal", "NP"},
    {"Nauru", "NR"},
    {"Niue", "NU"},
    {"New Zealand", "NZ"},
    {"Oman", "OM"},
    {"Panama", "PA"},
    {"Peru", "PE"},
    {"French Polynesia", "PF"},
    {"Papua New Guinea", "PG"},
    {"Philippines", "PH"},
    {"Pakistan", "PK"},
    {"Poland", "PL"},
    {"Saint-Pierre and Miquelon", "PM"},
    {"Pitcairn", "PN"},
    {"Puerto Rico", "PR"},
    {"Palestine", "PS"},
    {"Portugal", "PT"},
    {"Palau", "PW"},
    {"Paraguay", "PY"},
    {"Qatar", "QA"},
    {"Reunion", "RE"},
    {"Romania", "RO"},
    {"Russian Federation", "RU"},
    {"Rwanda", "RW"},
    {"Saudi Arabia", "SA"},
    {"Solomon Islands", "SB"},
    {"Seychelles", "SC"},
    {"Sudan", "SD"},
    {"Sweden", "SE"},
    {"Singapore", "SG"},
    {"Saint Helena", "SH"},
    {"Slovenia", "SI"},
    {"Svalbard and Jan Mayen", "SJ"},
    {"Slovakia", "SK"},
    {"Sierra Leone", "SL"},
    {"San Marino", "SM"},
    {"Senegal", "SN"},
    {"Somalia", "SO"},
    {"Suriname", "SR"},
    {"Sao Tome and Principe", "ST"},
    {"El Salvador", "SV"},
    {"Syrian Arab Republic", "SY"},
    {"Swaziland", "SZ"},
    {"Turks and Caicos Islands", "TC"},
    {"Chad", "TD"},
    {"French Southern Territories", "TF"},
    {"Togo", "TG"},
    {"Thailand", "TH"},
    {"Tajikistan", "TJ"},
    {"Tokelau", "TK"},
    {"Turkmenistan", "TM"},
    {"Tunisia", "TN"},
    {"Tonga", "TO"},
    {"East Timor", "TP"},
    {"Turkey", "TR"},
    {"Trinidad and Tobago", "TT"},
    {"Tuvalu", "TV"},
    {"Taiwan, CN", "TW"},
    {"Tanzania, United Republic Of", "TZ"},
    {"Ukraine", "UA"},
    {"Uganda", "UG"},
    {"United States Minor Outlying Islands", "UM"},
    {"United States", "US"},
    {"Uruguay", "UY"},
    {"Uzbekistan", "UZ"},
    {"Vatican City State", "VA"},
    {"Saint Vincent and the Grenadines", "VC"},
    {"Venezuela", "VE"},
    {"Virgin Islands, British", "VG"},
    {"Virgin Islands, U.S.", "VI"},
    {"Viet Nam", "VN"},
    {"Vanuatu", "VU"},
    {"Wallis and Futuna", "WF"},
    {"Samoa", "WS"},
    {"Yemen", "YE"},
    {"Mayotte", "YT"},
    {"Yugoslavia", "YU"},
    {"South Africa", "ZA"},
    {"Zambia", "ZM"},
    {"Zimbabwe", "ZW"},
};
// Ties the table to kCountryCount, so an edit that makes the two disagree fails to compile.
static_assert(sizeof(kCountries) / sizeof(kCountries[0]) == kCountryCount);

}  // namespace

const char* CountryName(int index) {
  // Index 239 is the last entry; 240 or -1 gives null, which callers must check.
  return index >= 0 && index < kCountryCount ? kCountries[index].name : nullptr;
}

const char* CountryCode(int index) {
  return index >= 0 && index < kCountryCount ? kCountries[index].code : nullptr;
}

std::string MonthText(int index) {
  char text[16];
  // Index 0 gives "01" and 11 gives "12". The buffer is large enough for any int, so no index can
  // overflow it.
  std::snprintf(text, sizeof text, "%02d", index + 1);
  return text;
}

std::string CardTail(const std::string& cardText) {
  // "4111222233334444" gives "4444"; a text of four or fewer characters, including the empty text,
  // comes back whole.
  return cardText.size() <= 4 ? cardText : cardText.substr(cardText.size() - 4);
}

std::string OrderSentence(const std::string& cardText, const std::string& userName) {
  std::string sentence =
      "We charged your credit card ending in AAAA and send you an email confirmation to BBBB";
  // The replacement goes on after each inserted text, so a value that
  // itself holds the marker cannot make it loop.
  CSSLFindPlanRequester::Plan::replace_all(sentence, "AAAA", CardTail(cardText));
  // Runs after the card marker, so the name is substituted into a sentence that already holds the
  // tail.
  CSSLFindPlanRequester::Plan::replace_all(sentence, "BBBB", userName);
  return sentence;
}

std::string FillPercentS(const std::string& format, const std::string& value) {
  std::string text = format;
  const std::size_t at = text.find("%s");
  // Only the first "%s" is filled and no other % sequence is touched: "Hi %s, %s" with "x" gives
  // "Hi x, %s". A format without "%s" comes back unchanged.
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace qeb::subscribe
