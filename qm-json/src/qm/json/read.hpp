// The strict JSON reader for everything that comes from outside: exactly one
// value, only JSON whitespace (space, tab, line feed, carriage return) around
// it, nesting limited, strings of valid UTF-8 without lone surrogates.
// Duplicate object keys: the last one wins. Never throws on any input (only
// bad_alloc), never reads past the end.
#pragma once

#include "qm/json/error.hpp"
#include "qm/json/value.hpp"

#include <cstddef>
#include <string_view>

namespace qm::json {

struct ReadOptions {
  // Arrays and objects may nest this deep; one more level is an error.
  std::size_t max_depth = 128;
};

// Reads `text` as one JSON value. The error message names what was wrong and
// where, e.g. "expected ':' after an object key at line 1 column 6".
Result<Value> parse(std::string_view text, ReadOptions options = {});

}  // namespace qm::json
