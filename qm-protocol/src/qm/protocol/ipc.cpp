// Opening-frame parsing and the answer frames.
#include "qm/protocol/ipc.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

namespace qm::protocol {
namespace {

// Turns the first text of a client connection into one of the four OpeningFrame alternatives, and
// writes the short JSON replies. parse_opening_frame parses the text, hands an object whose "op"
// is "hello" to parse_hello, and settles everything else by its "v" member; problems come back as
// FrameError values. The encoders stand apart from parsing and keep no state: each builds a fresh
// object, setting its keys in byte order, and serialises it with json::write.
constexpr std::string_view neither = "neither a protocol 1 opening nor a hello";
constexpr std::string_view no_major = "hello carries no protocol.major";

// A JSON number whose text is digits only and fits in 64 bits; 2.0, -2, 1e0
// and "2" are not.
std::optional<std::uint64_t> plain_u64(const json::Value* v) {
  // A null pointer stands for a missing member, so a lookup result can be passed in unchecked.
  if (!v) return std::nullopt;
  const json::Number* n = v->as_number();
  if (!n || !n->is_plain_unsigned()) return std::nullopt;
  auto r = n->to_u64();
  if (!r) return std::nullopt;
  return *r;
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

OpeningFrame parse_hello(const json::Value& frame) {
  // Without "args" the frame itself plays that part, so a flat hello with its fields at the top
  // level is read by the same lookups.
  const json::Value* args_member = member(frame, "args");
  const json::Value& args = args_member ? *args_member : frame;

  // The first of these keys that is present names the protocol object,
  // whatever it holds.
  const json::Value* proto = member(args, "protocol");
  if (!proto) proto = member(frame, "protocol");
  if (!proto) proto = member(args, "abi");
  if (!proto) proto = member(frame, "abi");
  // Presence has already settled the choice, so
  // {"op":"hello","args":{"protocol":2},"abi":{"major":2}} is refused here: the number 2 was
  // picked and "abi" is not tried.
  if (!proto || !proto->is_object()) return FrameError{std::string(no_major)};
  const auto major = plain_u64(member(*proto, "major"));
  if (!major) return FrameError{std::string(no_major)};

  Hello hello;
  hello.major = *major;
  hello.minor = plain_u64(member(*proto, "minor")).value_or(0);
  hello.client = opening_string_arg(args, frame, "client");
  hello.fp = opening_string_arg(args, frame, "fp");
  return hello;
}

std::string top_string(const json::Value& frame, std::string_view key) {
  const std::string* s = frame.find_string(key);
  return s ? *s : std::string();
}

}  // namespace

std::string opening_string_arg(const json::Value& args, const json::Value& frame, std::string_view key) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v) v = frame.find(key);
  if (!v) return {};
  const std::string* s = v->as_string();
  return s ? *s : std::string();
}

OpeningFrame parse_opening_frame(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return FrameError{fill("the opening frame did not parse: {}", parsed.error().message)};
  const json::Value& frame = *parsed;
  const json::Object* obj = frame.as_object();
  if (!obj || obj->empty()) return FrameError{std::string(neither)};

  const std::string* op = frame.find_string("op");
  // Tested before "v", so {"op":"hello","v":1} is a hello. Another "op" value is no error in
  // itself; the frame is then judged by "v".
  if (op && *op == "hello") return parse_hello(frame);

  const json::Value* v = frame.find("v");
  if (!v) return FrameError{std::string(neither)};
  const json::Number* n = v->as_number();
  // to_u64 is tested before it is dereferenced because a digits-only number can still exceed 64
  // bits. Such a number, like 1.0 or "1", ends as UnsupportedVersion.
  if (n && n->is_plain_unsigned() && n->to_u64() && *n->to_u64() == 1) {
    return ProtocolOne{top_string(frame, "room"), top_string(frame, "kind"), top_string(frame, "fp")};
  }
  // The value is copied, since v points into the parsed document, which dies on return.
  return UnsupportedVersion{*v};
}

std::string encode_welcome_frame(std::string_view host, std::string_view nonce) {
  json::Value v = json::Value::object();
  v.set("host", host);
  v.set("nonce", nonce);
  v.set("ok", true);
  v.set("v", 1);
  v.set("warm", true);
  return json::write(v);
}

std::string encode_refusal_frame(std::string_view reason) {
  json::Value v = json::Value::object();
  v.set("ok", false);
  v.set("why", reason);
  return json::write(v);
}

std::string encode_error_frame(const ErrorBody& body) {
  json::Value v = json::Value::object();
  v.set("error", error_body_to_json(body));
  v.set("ok", false);
  return json::write(v);
}

std::string encode_request_error_frame(const ErrorBody& body, const json::Value* id) {
  json::Value v = json::Value::object();
  v.set("error", error_body_to_json(body));
  v.set("id", id ? *id : json::Value(nullptr));
  v.set("ok", false);
  return json::write(v);
}

}  // namespace qm::protocol
