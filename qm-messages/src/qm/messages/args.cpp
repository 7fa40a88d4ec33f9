// Lenient readers of room-message arguments; see args.hpp.
#include "qm/messages/args.hpp"

#include <limits>

#include "qm/json/fill.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::messages {

protocol::ErrorBody invalid(std::string message) {
  return protocol::make_error(protocol::ErrorCode::invalid_op, std::move(message));
}

Result<std::string_view> read_str_arg(const json::Value& args, std::string_view key) {
  const std::string* value = args.find_string(key);
  if (value == nullptr) return invalid(qm::fill("`{}` is missing or not a str", key));
  return std::string_view(*value);
}

Result<std::optional<std::int64_t>> read_nth_arg(const json::Value& args) {
  const json::Value* nth = args.find("nth");
  if (nth == nullptr || nth->is_null()) return std::optional<std::int64_t>();
  if (nth->is_number()) {
    if (auto v = nth->as_i64()) return std::optional<std::int64_t>(*v);
    // Past the signed range but still an unsigned 64-bit integer: the
    // largest index there is.
    if (nth->as_u64()) return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return invalid("`nth` is missing or not a int");
}

Result<std::vector<std::string>> read_mentions_arg(const json::Value& args) {
  std::vector<std::string> out;
  const json::Value* mentions = args.find("mentions");
  if (mentions == nullptr || !json::is_truthy(*mentions)) return out;
  switch (mentions->kind()) {
    case json::Kind::string:
      unicode::for_each_char(*mentions->as_string(), [&](const unicode::Char& c) {
        out.push_back(unicode::encode_utf8(c.cp));
      });
      return out;
    case json::Kind::array:
      for (const json::Value& member : *mentions->as_array()) {
        if (const std::string* s = member.as_string()) out.push_back(*s);
      }
      return out;
    case json::Kind::object:
      // Byte order of UTF-8 keys is the order of their code points.
      for (const auto& [key, unused] : *mentions->as_object()) out.push_back(key);
      return out;
    default:
      return invalid("`mentions` is not iterable");
  }
}

std::string join_mentions(const std::vector<std::string>& mentions) {
  std::string out;
  for (const std::string& m : mentions) {
    if (m.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += m;
  }
  return out;
}

json::Value wrap_action(json::Value action) {
  json::Value out = json::Value::object();
  out.set("action", std::move(action));
  return out;
}

}  // namespace qm::messages
