// The two white-space sets of the system, and trimming and splitting by them.
// Each caller names the set it needs:
//   Space::unicode          the Unicode White_Space property: U+0009..U+000D,
//                           U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
//                           U+2028, U+2029, U+202F, U+205F, U+3000
//   Space::with_separators  that plus the information separators U+001C..U+001F
// U+200B (zero width space) and U+FEFF are in neither set.
#pragma once

#include <string_view>
#include <vector>

namespace qm::unicode {

enum class Space { unicode, with_separators };

bool is_white_space(char32_t cp);                  // Space::unicode
bool is_white_space_or_separator(char32_t cp);     // Space::with_separators
bool is_space(char32_t cp, Space set);

// Views of `s` without leading and/or trailing white space of the given set.
std::string_view trim(std::string_view s, Space set);
std::string_view trim_start(std::string_view s, Space set);
std::string_view trim_end(std::string_view s, Space set);

// Maximal runs of characters outside the set, in order; never an empty piece.
std::vector<std::string_view> split_white_space(std::string_view s, Space set);

}  // namespace qm::unicode
