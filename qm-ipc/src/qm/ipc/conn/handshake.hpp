// The pure parts of a connection's first phase: who may connect, what a
// hello must carry, and the answers (the hello reply with its limits, the
// refusal of an unknown protocol version). The connection task that reads
// the first frame and writes these answers is in server.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/protocol/ipc.hpp"

namespace qm::ipc {

// The limits a protocol 2 client is told in the hello reply.
struct Limits {
  std::uint64_t events_queue = 512;
  std::uint64_t frame_bytes = 64u * 1024 * 1024;
  std::uint64_t handles = 16;
  std::uint64_t hello_timeout_ms = 5000;
  std::uint64_t idem_ttl_ms = 600000;
  std::uint64_t inflight = 32;
  std::uint64_t outage_queue = 512;
};

json::Value limits_to_json(const Limits& limits);

// The fixed features every daemon has, in order.
const std::vector<std::string_view>& daemon_features();

// {"daemon":…,"features":[…],"limits":{…},"ok":true,"protocol":{"major":2,"minor":0},"session":…}
// "features" ends with "signed_bundles" when any key is pinned.
std::string encode_hello_reply(const Limits& limits, bool signed_bundles, std::string_view session_id);

// Whether the peer must be refused: its uid is unknown (its credentials
// could not be read: nothing proves it is the daemon's user, so it is not
// trusted) or differs from the daemon's effective uid.
bool peer_is_bad(std::optional<uid_t> peer_uid, uid_t daemon_uid);

// The hello checks in order (peer, protocol major, credential); the first
// failure's error body, or nothing when the hello is good.
std::optional<protocol::ErrorBody> check_hello(const protocol::Hello& hello, bool peer_bad,
                                               std::string_view fingerprint);

// "protocol {}, this daemon speaks 1 and 2" with the asked version as
// compact JSON, cut as protocol::cut_echo cuts an echo.
std::string unsupported_version_reason(const json::Value& version);

}  // namespace qm::ipc
