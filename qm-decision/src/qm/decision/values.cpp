// The lenient value readers; see values.hpp.
#include "qm/decision/values.hpp"

#include "qm/json/fill.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::decision {

using json::Value;
using protocol::ErrorCode;

protocol::Result<std::vector<Value>> value_as_list(const Value* value, std::string_view name,
                                                   std::size_t max_chars) {
  std::vector<Value> out;
  // Falsy values leave here, so the default branch below meets only true and non-zero numbers;
  // zero, false and null give an empty list, not an error.
  if (value == nullptr || !is_truthy(*value)) return out;
  switch (value->kind()) {
    case json::Kind::string:
      // The cut comes before the loop, so characters past the limit are never encoded: with
      // max_chars 2, "abc" gives "a" and "b".
      unicode::for_each_char(unicode::take_chars(*value->as_string(), max_chars),
                             [&](unicode::Char c) { out.emplace_back(unicode::encode_utf8(c.cp)); });
      return out;
    case json::Kind::array:
      return *value->as_array();
    case json::Kind::object:
      for (const auto& [key, _] : *value->as_object()) out.emplace_back(key);
      return out;
    default:
      return protocol::make_error(ErrorCode::invalid_op, qm::fill("`{}` is not iterable", name));
  }
}

std::string take_chars(std::string_view text, std::size_t n) { return std::string(unicode::take_chars(text, n)); }

Value short_text_or_null(const Value* value) {
  const std::string* s = value ? value->as_string() : nullptr;
  // Folding the empty string into the null case gives absent, empty and non-string values the same
  // null result.
  if (s != nullptr && s->empty()) s = nullptr;
  return s ? Value(take_chars(*s, 32)) : Value();
}

}  // namespace qm::decision
