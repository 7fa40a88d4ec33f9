// Readers of the request arguments that room messages take. Clients are
// read leniently, the way a dynamically typed peer reads them: a value is
// falsy when json::is_truthy says so (null, false, a number equal to zero,
// or an empty string, array or object), and a list may be given as a string
// (its characters), an object (its keys) or a falsy value (empty). Every
// refusal is an invalid_op error body with the message the client sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"

namespace qm::messages {

template <class T>
using Result = protocol::Result<T>;

// An invalid_op body with the message.
protocol::ErrorBody invalid(std::string message);

// The string member `key` (a view into `args`), or "`{}` is missing or not a
// str" naming the key when args is not an object, the key is absent, or its
// value is not a string.
Result<std::string_view> read_str_arg(const json::Value& args, std::string_view key);

// The optional occurrence index "nth": none when absent or null (or args is
// not an object); a signed 64-bit integer as written; an unsigned one above
// that range as 9223372036854775807; anything else (a fraction, an exponent,
// a larger integer, a string, a boolean, a list, an object) is refused with
// "`nth` is missing or not a int".
Result<std::optional<std::int64_t>> read_nth_arg(const json::Value& args);

// "mentions" read as a list of texts: falsy gives none; a string its
// characters, one text each; an array its string members in order (others
// skipped); an object its keys in sorted order. true and non-zero numbers are
// refused with "`mentions` is not iterable".
Result<std::vector<std::string>> read_mentions_arg(const json::Value& args);
// The same joined as join_mentions does, without a text per mention (a
// string of millions of characters is millions of mentions).
Result<std::string> read_joined_mentions(const json::Value& args);
// Only whether "mentions" is iterable: its refusal, or none. Nothing is
// expanded.
std::optional<protocol::ErrorBody> check_mentions_arg(const json::Value& args);

// {"action": action}: how an action is handed to the client.
json::Value wrap_action(json::Value action);

// The non-empty entries, in order, joined by one space.
std::string join_mentions(const std::vector<std::string>& mentions);

}  // namespace qm::messages
