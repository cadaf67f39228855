// Small text helpers shared by the sign-in and the account requests.
#pragma once

#include <string>
#include <string_view>

namespace qeb::account {

// A value for the sign-in body: XML-escaped, then with the characters the
// server's form decoding would change (% + &) percent-encoded.
std::string FormValue(std::string_view value);

// Appending to a text that holds a secret: when `out` has to grow, its old
// buffer is wiped before it is freed, so no stray copy is left on the heap.
void AppendWiped(std::string& out, std::string_view piece);
// `value` XML-escaped (& < > "), appended as AppendWiped does.
void AppendEscapedWiped(std::string& out, std::string_view value);
// `value` encoded as FormValue does, appended as AppendWiped does.
void AppendFormValue(std::string& out, std::string_view value);

// A decimal number as the answers carry it: optional blanks and sign, then
// digits; anything after them is ignored. Out-of-range values are clamped
// to the int range; a text without digits gives 0.
int Decimal(const char* text);

// Overwrites a secret (password, card number) and empties the text.
void Wipe(std::string& secret);

}  // namespace qeb::account
