// The opening frame of a local client connection (a protocol 2 hello or a
// protocol 1 opening) and the short JSON answers the IPC server sends:
// the protocol 1 welcome and refusal, the refused-hello reply and the error
// form of a protocol 2 reply. Parsing never fails: every problem is the
// FrameError alternative, whose text the server sends back.
#pragma once

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qm::protocol {

// A protocol 2 hello. Missing or non-string client/fp are empty texts; the
// IPC server checks them.
struct Hello {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;  // 0 when missing or not a plain unsigned integer
  std::string client;
  std::string fp;  // the client's token fingerprint
  friend bool operator==(const Hello&, const Hello&) = default;
};

// A protocol 1 opening for one surface.
struct ProtocolOne {
  std::string room;
  std::string kind;
  std::string fp;
  friend bool operator==(const ProtocolOne&, const ProtocolOne&) = default;
};

// An opening naming any protocol version other than 1; carries "v" as sent.
struct UnsupportedVersion {
  json::Value v;
  friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};

// The frame is unusable; `message` says why.
struct FrameError {
  std::string message;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

using OpeningFrame = std::variant<Hello, ProtocolOne, UnsupportedVersion, FrameError>;

OpeningFrame parse_opening_frame(std::string_view text);

// A hello's string field: from `args` when it is an object holding `key`
// (that value if a string, else empty; the top level is then not consulted),
// otherwise from the top level of `frame` the same way, otherwise empty.
std::string opening_string_arg(const json::Value& args, const json::Value& frame, std::string_view key);

// {"host":…,"nonce":…,"ok":true,"v":1,"warm":true}
std::string encode_welcome_frame(std::string_view host, std::string_view nonce);
// {"ok":false,"why":…}
std::string encode_refusal_frame(std::string_view reason);
// {"error":{…},"ok":false}
std::string encode_error_frame(const ErrorBody& body);
// {"error":{…},"id":…,"ok":false}; `id` is the request's id as read (its
// number text unchanged), or nullptr for none, written as null.
std::string encode_request_error_frame(const ErrorBody& body, const json::Value* id);

}  // namespace qm::protocol
