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

// The longest client or service text a log line carries, in characters.
inline constexpr std::size_t LOG_TEXT_MAX_CHARS = 200;

// A text from a client or the service made safe for one log line: cut to
// its first LOG_TEXT_MAX_CHARS characters, with "..." after a cut; a
// backslash written \\, tab, line feed and carriage return \t \n \r, other
// control characters (U+0000..U+001F, U+007F..U+009F) and the characters that
// break or reorder lines in a viewer (U+2028, U+2029, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) as \xNN or \uNNNN, and each byte of an
// ill-formed sequence as \xNN. Every log line that names such a text passes
// it through here, so that nobody can forge a line or make one of any length.
std::string log_text(std::string_view text);

// A file system path for a log line or a message on standard error: escaped
// as `log_text` escapes, never cut (the system bounds a path's length, and a
// path cut short names no file the reader could look at).
std::string log_path(std::string_view path);

// A client's text echoed in a message (an unknown op or view name): the
// first `limit` characters (Unicode scalar values of valid UTF-8), and "…"
// when there was more.
inline constexpr std::size_t ECHO_LIMIT = 64;
std::string cut_echo(std::string_view text, std::size_t limit = ECHO_LIMIT);

// A client's value quoted in a message: cut as `cut_echo` cuts, then quoted
// as `repr_quote` quotes. Every refusal that repeats what a client sent
// passes it through here, so that no reply grows with the argument.
std::string quote_echo(std::string_view text);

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
