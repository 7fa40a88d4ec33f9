// The two fixed JSON forms the decision client writes itself, instead of the
// general compact writer:
//
// - the signing form: the exact bytes a decision bundle is signed over. No
//   white space, object members ordered by the UTF-16 code units of their
//   keys, numbers in the ECMAScript number-to-string form, minimal string
//   escapes (the JSON Canonicalization Scheme of RFC 8785);
// - the display form: the text of the decide request, posted as its body and
//   measured against its byte budget. Separators ", " and ": ", members in
//   the stored (byte) order, numbers exactly as their stored text.
//
// Some numbers have no signing form (an integer text no double holds, such as
// 9007199254740993, or a text that reads as infinity): `check_canonical_numbers`
// finds them, and whoever signs or verifies must run it first, since the
// writer itself never fails.
//
// Thread safety: pure functions.
#pragma once

#include "qm/json/value.hpp"

#include <string>
#include <string_view>

namespace qm::decision {

enum class CanonicalForm {
  signing,
  display,
};

// Appends the text of `value` in `form` (the whole tree takes the form). A
// number without a finite value is written 0 in the signing form.
void write_canonical_json(const json::Value& value, std::string& out, CanonicalForm form);

// Shorthand: the text of `value` in `form`.
std::string canonical_json(const json::Value& value, CanonicalForm form);

// Appends one JSON string literal: \b \t \n \f \r \" \\ escaped, the other
// characters below U+0020 as \u00xx (lower-case hex), everything else
// (U+007F and non-ASCII included) as its UTF-8 bytes.
void write_json_string(std::string_view text, std::string& out);

// True when key `a` orders before key `b` in the signing form: compared as
// UTF-16 code units, unsigned, a proper prefix first. Differs from byte order
// only where a character above U+FFFF meets one of U+E000..U+FFFF.
bool compare_utf16_keys(std::string_view a, std::string_view b);

// True when every number in the tree has a signing form: it reads as a
// finite double and, when written as a plain integer (optional "-" and
// digits), names exactly the value that double holds.
bool check_canonical_numbers(const json::Value& value);

// The signing-form text of one stored number text ("1.0" -> "1",
// "1e21" -> "1e+21", "-0" -> "0"); "0" for a text that does not read as a
// finite double.
std::string signing_number_text(std::string_view text);

// The canonical-number test for one stored number text.
bool has_canonical_number(std::string_view text);

}  // namespace qm::decision
