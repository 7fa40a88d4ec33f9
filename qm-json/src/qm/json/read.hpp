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
  // A number past the range of a double (1e400, -1e400,
  // 1.7976931348623159e308) is an error that quotes it, cut to 64
  // characters, as a text that is no JSON is: no double can stand for it,
  // and taken as infinity or as 0.0 it would be stored as something the
  // sender never wrote. Numbers too small for a double read as zero.
  bool finite_numbers = false;
};

// Reads `text` as one JSON value. The error message names what was wrong and
// where, e.g. "expected ':' after an object key at line 1 column 6".
Result<Value> parse(std::string_view text, ReadOptions options = {});

}  // namespace qm::json
