// Hello checks and answers; see handshake.hpp.
#include "qm/ipc/conn/handshake.hpp"

#include "qm/ipc/conn/version.hpp"
#include "qm/ipc/conn/credential.hpp"
#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "qm/json/write.hpp"

namespace qm::ipc {

namespace {
// Both halves are written as JSON numbers, so 2 and 0 give {"major":2,"minor":0}, the shape shared
// by the hello reply and the range in a mismatch error.
json::Value version_object(std::uint64_t major, std::uint64_t minor) {
  json::Object o;
  o.emplace("major", json::Value(major));
  o.emplace("minor", json::Value(minor));
  return json::Value(std::move(o));
}
}  // namespace

json::Value limits_to_json(const Limits& limits) {
  json::Object o;
  o.emplace("events_queue", json::Value(limits.events_queue));
  o.emplace("frame_bytes", json::Value(limits.frame_bytes));
  o.emplace("handles", json::Value(limits.handles));
  o.emplace("hello_timeout_ms", json::Value(limits.hello_timeout_ms));
  o.emplace("idem_ttl_ms", json::Value(limits.idem_ttl_ms));
  o.emplace("inflight", json::Value(limits.inflight));
  o.emplace("outage_queue", json::Value(limits.outage_queue));
  return json::Value(std::move(o));
}

const std::vector<std::string_view>& daemon_features() {
  // The views point at string literals, so they stay valid for the whole run. The order here is
  // the order the client receives.
  static const std::vector<std::string_view> features{"decide", "actions", "explicit", "frames"};
  return features;
}

std::string encode_hello_reply(const Limits& limits, bool signed_bundles, std::string_view session_id) {
  json::Array features;
  for (std::string_view f : daemon_features()) features.emplace_back(f);
  // Appended to the reply's own array, after the fixed features; the static list is shared by
  // every call and stays unchanged.
  if (signed_bundles) features.emplace_back("signed_bundles");
  json::Object reply;
  reply.emplace("daemon", json::Value(DAEMON_VERSION));
  reply.emplace("features", json::Value(std::move(features)));
  reply.emplace("limits", limits_to_json(limits));
  reply.emplace("ok", json::Value(true));
  reply.emplace("protocol", version_object(2, 0));
  reply.emplace("session", json::Value(session_id));
  return json::write(json::Value(std::move(reply)));
}

bool peer_is_bad(std::optional<uid_t> peer_uid, uid_t daemon_uid) {
  // The empty case is tested first, so the dereference only happens when a uid is present.
  return !peer_uid || *peer_uid != daemon_uid;
}

std::optional<protocol::ErrorBody> check_hello(const protocol::Hello& hello, bool peer_bad,
                                               std::string_view fingerprint) {
  using protocol::ErrorCode;
  // Comes first so that a refused peer gets the same answer whatever version or credential it
  // sent.
  if (peer_bad) return protocol::make_error(ErrorCode::peer_refused, "the peer uid is not this daemon's");
  // Only the major decides. A hello for major 3 is answered "protocol 3.x asked; this daemon
  // serves 2.0 to 2.0".
  if (hello.major != 2) {
    protocol::ErrorBody body = protocol::make_error(
        ErrorCode::protocol_mismatch,
        qm::fill("protocol {}.x asked; this daemon serves 2.0 to 2.{}", hello.major, 0));
    // The same range as in the message, in a form a client can read without parsing text. Both
    // ends are 2.0, so a new minor means changing `max`, the 0 filled into the message and the
    // version in encode_hello_reply together.
    json::Object range;
    range.emplace("max", version_object(2, 0));
    range.emplace("min", version_object(2, 0));
    body.protocol = json::Value(std::move(range));
    return body;
  }
  if (!credential_matches(hello.fp, fingerprint)) {
    return protocol::make_error(ErrorCode::credential_mismatch, "a different credential; use the workspace that holds it");
  }
  return std::nullopt;
}

std::string unsupported_version_reason(const json::Value& version) {
  // `version` may be any JSON value: the number 3 reads "protocol 3, ...", while a string keeps
  // its quotes. The cut keeps a long value from filling the reason.
  return qm::fill("protocol {}, this daemon speaks 1 and 2", protocol::cut_echo(json::write(version)));
}

}  // namespace qm::ipc
