// Small text helpers shared so that every module quotes, trims and splits
// text the same way, and the strict unpadded base64url decoder used for
// pinned keys and signed bundles. White space here is the Unicode White_Space
// set plus the information separators U+001C..U+001F.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::protocol {

// The text as a quoted literal for messages: single quotes, or double quotes
// when the text holds a single quote and no double quote. Escapes: \t \n \r,
// \\ for a backslash, a backslash before the chosen quote, and \xNN (lower-case
// hex) for every other character below U+0020 and for U+007F. Everything else,
// non-ASCII included, is written unchanged.
std::string repr_quote(std::string_view text);

// A client's text echoed in a message (an unknown op or view name): the
// first `limit` characters (Unicode scalar values of valid UTF-8), and "…"
// when there was more.
inline constexpr std::size_t ECHO_LIMIT = 64;
std::string cut_echo(std::string_view text, std::size_t limit = ECHO_LIMIT);

// The text without leading and trailing white space (a view of the input).
std::string_view strip_text(std::string_view text);

// The maximal runs of non-white-space characters, in order; never an empty piece.
std::vector<std::string_view> split_words(std::string_view text);

// The words joined by single spaces and cut to at most `limit` characters
// (Unicode scalar values), with nothing appended.
std::string one_line(std::string_view text, std::size_t limit);

// Strict unpadded base64url (A-Z a-z 0-9 - _): no "=", no length of 4k+1,
// unused trailing bits zero, and the text must be the canonical encoding of
// the result. None on any violation; the empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> decode_base64url_unpadded(std::string_view text);

}  // namespace qm::protocol
