// Lenient readers of room-message arguments; see args.hpp.
#include "qm/messages/args.hpp"

#include <limits>

#include "qm/json/fill.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::messages {

// Turns loosely typed request members into C++ values or invalid_op refusals. The string and index
// readers look up one key each. Both mention readers run on one visitor that knows the accepted
// shapes and feeds a callback, so the list and the joined text cannot disagree about what counts
// as a mention. The separate mentions check repeats the visitor's acceptance rule without walking
// anything, so a change to one needs the same change in the other.
protocol::ErrorBody invalid(std::string message) {
  return protocol::make_error(protocol::ErrorCode::invalid_op, std::move(message));
}

Result<std::string_view> read_str_arg(const json::Value& args, std::string_view key) {
  const std::string* value = args.find_string(key);
  if (value == nullptr) return invalid(qm::fill("`{}` is missing or not a str", key));
  // The view points at the string held inside args, so args must outlive the result; a temporary
  // passed in would leave it dangling.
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

namespace {

// Hands each text of "mentions" to `each`, in order; false when the value
// is not iterable.
template <class Each>
bool visit_mentions(const json::Value& args, Each each) {
  const json::Value* mentions = args.find("mentions");
  // Truthiness is tested before the kind, so false, 0 and null visit nothing and still succeed
  // instead of reaching the refusal below.
  if (mentions == nullptr || !json::is_truthy(*mentions)) return true;
  switch (mentions->kind()) {
    case json::Kind::string: {
      // One text per character (a short string: no allocation).
      unicode::for_each_char(*mentions->as_string(), [&](const unicode::Char& c) {
        // This string lives only until the callback returns, so a callback must copy the text it
        // wants to keep.
        const std::string one = unicode::encode_utf8(c.cp);
        each(std::string_view(one));
      });
      return true;
    }
    case json::Kind::array:
      for (const json::Value& member : *mentions->as_array()) {
        if (const std::string* s = member.as_string()) each(std::string_view(*s));
      }
      return true;
    case json::Kind::object:
      // Byte order of UTF-8 keys is the order of their code points.
      for (const auto& [key, unused] : *mentions->as_object()) each(std::string_view(key));
      return true;
    default:
      // What is left here is true and non-zero numbers; no callback has run by then.
      return false;
  }
}

protocol::ErrorBody mentions_not_iterable() { return invalid("`mentions` is not iterable"); }

void join_one(std::string& out, std::string_view mention) {
  if (mention.empty()) return;
  // The separator depends on what has been written, not on the position in the list. So "@a:x",
  // "", "@b:y" gives "@a:x @b:y", with no doubled or leading space.
  if (!out.empty()) out.push_back(' ');
  out += mention;
}

}  // namespace

Result<std::vector<std::string>> read_mentions_arg(const json::Value& args) {
  std::vector<std::string> out;
  if (!visit_mentions(args, [&](std::string_view m) { out.emplace_back(m); })) return mentions_not_iterable();
  return out;
}

Result<std::string> read_joined_mentions(const json::Value& args) {
  std::string out;
  if (!visit_mentions(args, [&](std::string_view m) { join_one(out, m); })) return mentions_not_iterable();
  return out;
}

std::optional<protocol::ErrorBody> check_mentions_arg(const json::Value& args) {
  const json::Value* mentions = args.find("mentions");
  if (mentions == nullptr || !json::is_truthy(*mentions) || mentions->is_string() || mentions->is_array() ||
      mentions->is_object()) {
    return std::nullopt;
  }
  return mentions_not_iterable();
  return std::nullopt;
}

std::string join_mentions(const std::vector<std::string>& mentions) {
  std::string out;
  for (const std::string& m : mentions) join_one(out, m);
  return out;
}

json::Value wrap_action(json::Value action) {
  json::Value out = json::Value::object();
  out.set("action", std::move(action));
  return out;
}

}  // namespace qm::messages
