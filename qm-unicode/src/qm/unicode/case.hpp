// Full Unicode lower-casing and the character classes the daemon matches
// words with, both from ICU's character database.
#pragma once

#include <string>
#include <string_view>

namespace qm::unicode {

// Full lower-case mapping with the locale-independent (root) rules: one
// character may become several (U+0130 becomes "i" + U+0307), and a final
// capital sigma becomes U+03C2. Ill-formed UTF-8 is first read as U+FFFD.
std::string to_lower(std::string_view s);

// The Unicode Alphabetic property.
bool is_alphabetic(char32_t cp);
// A numeric general category: Nd, Nl or No.
bool is_numeric(char32_t cp);
// is_alphabetic or is_numeric.
bool is_alphanumeric(char32_t cp);

}  // namespace qm::unicode
