// Client values read the lenient way a dynamically typed peer reads them:
// truthiness, the list rule, and texts cut by characters. The decide request
// and the decisions read every loosely shaped input through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"

namespace qm::decision {

// Truthiness is json::is_truthy's (null, false, zero and the empty are
// falsy).
using json::is_truthy;

// A decimal digit, 0 to 9.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The list rule: absent and falsy values give no elements; a string its
// characters, an array its elements, an object its keys (byte order); true
// or another number fails with "`{name}` is not iterable".
//
// A string gives at most its first `max_chars` characters: callers that keep
// only the first n entries pass n, so that a client's multi-megabyte string
// is never turned into millions of one-character strings. (Every character
// makes an entry, so the entries kept are the same; arrays and objects are
// read whole, since their entries may be dropped.)
protocol::Result<std::vector<json::Value>> value_as_list(const json::Value* value, std::string_view name,
                                                         std::size_t max_chars = SIZE_MAX);

// The first `n` characters of `text` (Unicode scalar values).
std::string take_chars(std::string_view text, std::size_t n);

// The value cut to 32 characters when it is a non-empty string, else null.
json::Value short_text_or_null(const json::Value* value);

}  // namespace qm::decision
