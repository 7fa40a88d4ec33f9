// Framing of the Yjs sync protocol's binary messages (sync step 1, sync step
// 2, update, awareness) and the awareness messages the daemon writes for the
// agent's presence. Payloads are produced and applied by the CRDT library;
// this layer only wraps and unwraps them. Decoding never throws and never
// reads past the end of its input.
//
// Layout (every integer an unsigned LEB128 "varuint"):
//   sync step 1   0, 0, len, state vector
//   sync step 2   0, 1, len, update
//   update        0, 2, len, update
//   awareness     1, len, awareness update
// Awareness update: count, then per entry: client id, clock, len, state JSON
// text (the text null withdraws the client).
#pragma once

#include "qm/json/value.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class SyncError { varint, payload };

// "varint" or "payload".
std::string_view sync_error_text(SyncError e);

[[noreturn]] void throw_exception_from_error(SyncError const& e, boost::source_location const& loc);

// Reads one varuint at `pos` and advances `pos` past it. At most 10 bytes;
// the tenth contributes only its lowest bit (bit 63) and must end the number.
boost::system::result<std::uint64_t, SyncError> read_varuint(ByteView bytes, std::size_t& pos);

void write_varuint(Bytes& out, std::uint64_t value);

// The decoded message. Payloads are views into the decoded bytes.
struct SyncStep1 {
  ByteView payload;
};
struct SyncStep2 {
  ByteView payload;
};
struct SyncUpdate {
  ByteView payload;
};
struct AwarenessMessage {
  ByteView payload;
};
// A sync message with an unknown subtype (type 0), or any message type >= 2.
struct UnknownMessage {
  std::uint64_t type;
};
using SyncMessage = std::variant<SyncStep1, SyncStep2, SyncUpdate, AwarenessMessage, UnknownMessage>;

// Bytes after the payload are ignored.
boost::system::result<SyncMessage, SyncError> decode_sync_message(ByteView bytes);

Bytes encode_sync_step1(ByteView state_vector);
Bytes encode_sync_step2(ByteView update);
Bytes encode_sync_update(ByteView update);

// One awareness entry: count 1, client, clock, the state text.
Bytes encode_awareness_update(std::uint64_t client, std::uint64_t clock, std::string_view state_text);
// A whole awareness message; the state is written as compact JSON with keys
// in byte order.
Bytes encode_awareness_message(std::uint64_t client, std::uint64_t clock, const json::Value& state);
// The message that withdraws `client`: its clock plus 1 (saturating) and the
// state text null.
Bytes encode_awareness_offline(std::uint64_t client, std::uint64_t clock);

// One entry of an awareness update; `state` views the payload bytes.
struct AwarenessEntry {
  std::uint64_t client;
  std::uint64_t clock;
  std::string_view state;
};

struct AwarenessEntries {
  std::vector<AwarenessEntry> entries;
  // False when reading stopped early: an unreadable count, a bad varuint, a
  // length past the end or a state that is not UTF-8. The entries read before
  // that point are kept.
  bool complete = true;
};

// Reads the entries of an awareness update (the payload of an awareness
// message), up to the announced count.
AwarenessEntries decode_awareness_update(ByteView payload);

}  // namespace qm::protocol
