// Request intake and reply texts; see request.hpp.
#include "qm/ipc/request.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/ipc.hpp"

namespace qm::ipc {

// Only bad JSON or a bad `id` is an error here. A missing or non-string `op` leaves `request.op`
// at its default, and `args` may be any JSON value.
boost::system::result<Request, protocol::ErrorBody> read_request(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return protocol::make_error(protocol::ErrorCode::invalid_op, qm::fill("not JSON: {}", parsed.error().message));
  }
  json::Value& value = *parsed;
  const json::Value* id = value.find("id");
  std::optional<std::uint64_t> number = id != nullptr ? id->as_u64() : std::nullopt;
  // A missing `id` and one that is not an unsigned integer both arrive here as an empty `number`,
  // so one check covers them and the range.
  if (!number || *number > MAX_REQUEST_ID) {
    return protocol::make_error(protocol::ErrorCode::invalid_op, "`id` must be an integer from 0 to 2^53-1");
  }
  Request request;
  // Kept as the JSON value, not as `number`, so that a reply can echo it.
  request.id = *id;
  if (const std::string* op = value.find_string("op")) request.op = *op;
  if (json::Value* args = value.find("args")) {
    // Moved out of the parsed document, which is dropped on return.
    request.args = std::move(*args);
  } else {
    request.args = json::Value::object();
  }
  return request;
}

std::string encode_reply(const json::Value& id, const json::Value& result) {
  json::Object reply;
  reply.emplace("id", id);
  reply.emplace("ok", json::Value(true));
  reply.emplace("result", result);
  return json::write(json::Value(std::move(reply)));
}

std::string encode_error_reply(const json::Value& id, const protocol::ErrorBody& error) {
  return protocol::encode_request_error_frame(error, &id);
}

}  // namespace qm::ipc
