// Request intake and reply texts; see request.hpp.
#include "qm/ipc/conn/request.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/ipc.hpp"

#include <vector>

namespace qm::ipc {

boost::system::result<Request, protocol::ErrorBody> read_request(std::string_view text) {
  // A number no double holds is refused here, once for every op, as a text
  // that is no JSON is.
  json::ReadOptions options;
  options.finite_numbers = true;
  auto parsed = json::parse(text, options);
  if (!parsed) {
    return protocol::make_error(protocol::ErrorCode::invalid_op, qm::fill("not JSON: {}", parsed.error().message));
  }
  json::Value& value = *parsed;
  const json::Value* id = value.find("id");
  std::optional<std::uint64_t> number = id != nullptr ? id->as_u64() : std::nullopt;
  if (!number || *number > MAX_REQUEST_ID) {
    return protocol::make_error(protocol::ErrorCode::invalid_op, "`id` must be an integer from 0 to 2^53-1");
  }
  Request request;
  request.id = *id;
  request.bytes = text.size();
  if (const std::string* op = value.find_string("op")) request.op = *op;
  if (json::Value* args = value.find("args")) {
    request.args = std::move(*args);
  } else {
    request.args = json::Value::object();
  }
  return request;
}

namespace {

// About the length of the compact text of a value that is no container
// with members.
std::size_t flat_size_hint(const json::Value& v) {
  if (const std::string* s = v.as_string()) return s->size() + 2;
  if (const json::Number* n = v.as_number()) return n->text.size();
  return 8;
}

bool has_members(const json::Value& v) {
  if (const json::Array* a = v.as_array()) return !a->empty();
  if (const json::Object* o = v.as_object()) return !o->empty();
  return false;
}

// About the length of the compact text of `value` (escapes aside), so that
// a reply carrying a long text is written into one buffer instead of being
// copied at every growth. A view of a peer's document can nest many
// thousands of levels: containers inside containers wait on a list (which
// a flat reply never allocates) instead of being recursed into.
std::size_t text_size_hint(const json::Value& value) {
  std::size_t size = 0;
  std::vector<const json::Value*> nested;
  const json::Value* v = &value;
  for (;;) {
    size += flat_size_hint(*v);
    auto add_member = [&](const json::Value& m) {
      if (has_members(m)) {
        nested.push_back(&m);
      } else {
        size += flat_size_hint(m);
      }
    };
    if (const json::Array* a = v->as_array()) {
      for (const json::Value& item : *a) {
        size += 1;
        add_member(item);
      }
    } else if (const json::Object* o = v->as_object()) {
      for (const auto& [key, item] : *o) {
        size += key.size() + 4;
        add_member(item);
      }
    }
    if (nested.empty()) return size;
    v = nested.back();
    nested.pop_back();
  }
}

}  // namespace

std::string encode_reply(const json::Value& id, const json::Value& result) {
  // The reply object's text written in place, its keys in the object's
  // byte order: building the object first would copy the result.
  std::string out;
  out.reserve(text_size_hint(result) + 48);
  out += "{\"id\":";
  json::write_to(out, id);
  out += ",\"ok\":true,\"result\":";
  json::write_to(out, result);
  out.push_back('}');
  return out;
}

std::string encode_error_reply(const json::Value& id, const protocol::ErrorBody& error) {
  return protocol::encode_request_error_frame(error, &id);
}

}  // namespace qm::ipc
