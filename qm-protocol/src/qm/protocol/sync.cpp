// Sync and awareness message framing.
#include "qm/protocol/sync.hpp"

#include "qm/json/write.hpp"
#include "qm/unicode/utf8.hpp"

#include <boost/throw_exception.hpp>

#include <limits>
#include <stdexcept>

namespace qm::protocol {

// Reads and writes the binary framing of sync and awareness messages, built on one pair of varuint
// functions. Decoding walks a position through the input, checks each length against the bytes
// left, and returns views, so the input must outlive the result. Encoding goes the other way: a
// sync payload gets a type, subtype and length in front, while an awareness state is first wrapped
// as a one-entry update and then as a message.
std::string_view sync_error_text(SyncError e) { return e == SyncError::varint ? "varint" : "payload"; }

// Boost.System finds this function by argument-dependent lookup when value() is called on a result
// that holds a SyncError, and it turns the code into a runtime_error.
void throw_exception_from_error(SyncError const& e, boost::source_location const& loc) {
  boost::throw_with_location(std::runtime_error(std::string(sync_error_text(e))), loc);
}

boost::system::result<std::uint64_t, SyncError> read_varuint(ByteView bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    // Running out of bytes in mid-number is an error, and pos then stays past the bytes already
    // consumed.
    if (pos >= bytes.size()) return SyncError::varint;
    const std::uint8_t b = bytes[pos++];
    if (i == 9) {
      // Only one bit of the tenth byte fits; a set top bit would promise more.
      if (b & 0x80) return SyncError::varint;
      // Nine bytes of seven bits fill bits 0 to 62, which leaves bit 63 for the tenth.
      return value | (static_cast<std::uint64_t>(b & 1) << 63);
    }
    // The lowest seven bits come first: AC 02 gives 44, then 2 << 7 = 256, together 300.
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return SyncError::varint;  // not reached
}

void write_varuint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, that is seven bits of value with the continuation bit
    // set. For 300 this writes AC, and the 2 left after the shift is written below as the final
    // byte.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

namespace {

// The payload of `len` bytes at `pos`, when it lies wholly within the bytes.
boost::system::result<ByteView, SyncError> take_payload(ByteView bytes, std::size_t pos) {
  // pos is this function's own copy, so the caller's position does not move past the payload.
  auto len = read_varuint(bytes, pos);
  if (!len) return len.error();
  if (*len > bytes.size() - pos) return SyncError::payload;  // pos <= size here, so no overflow
  return bytes.subspan(pos, static_cast<std::size_t>(*len));
}

Bytes frame_sync(std::uint8_t subtype, ByteView payload) {
  Bytes out;
  // Two header bytes plus room for a six-byte length; a longer length would merely make the vector
  // grow.
  out.reserve(payload.size() + 8);
  out.push_back(0);
  out.push_back(subtype);
  write_varuint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

boost::system::result<SyncMessage, SyncError> decode_sync_message(ByteView bytes) {
  std::size_t pos = 0;
  auto type = read_varuint(bytes, pos);
  if (!type) return type.error();
  if (*type == 0) {
    auto subtype = read_varuint(bytes, pos);
    if (!subtype) return subtype.error();
    // Read before the subtype is looked at, so an unknown subtype with a broken length is an error
    // and not an UnknownMessage.
    auto payload = take_payload(bytes, pos);
    if (!payload) return payload.error();
    switch (*subtype) {
      case 0: return SyncMessage{SyncStep1{*payload}};
      case 1: return SyncMessage{SyncStep2{*payload}};
      case 2: return SyncMessage{SyncUpdate{*payload}};
      // The 0 is the message type; the unknown subtype itself is not passed on.
      default: return SyncMessage{UnknownMessage{0}};
    }
  }
  if (*type == 1) {
    auto payload = take_payload(bytes, pos);
    if (!payload) return payload.error();
    return SyncMessage{AwarenessMessage{*payload}};
  }
  return SyncMessage{UnknownMessage{*type}};
}

Bytes encode_sync_step1(ByteView state_vector) { return frame_sync(0, state_vector); }
Bytes encode_sync_step2(ByteView update) { return frame_sync(1, update); }
Bytes encode_sync_update(ByteView update) { return frame_sync(2, update); }

Bytes encode_awareness_update(std::uint64_t client, std::uint64_t clock, std::string_view state_text) {
  Bytes out;
  out.reserve(state_text.size() + 24);
  write_varuint(out, 1);
  write_varuint(out, client);
  write_varuint(out, clock);
  write_varuint(out, state_text.size());
  out.insert(out.end(), state_text.begin(), state_text.end());
  return out;
}

namespace {

Bytes awareness_message(std::uint64_t client, std::uint64_t clock, std::string_view state_text) {
  const Bytes update = encode_awareness_update(client, clock, state_text);
  Bytes out;
  // One byte for the type and at most ten for the length.
  out.reserve(update.size() + 11);
  write_varuint(out, 1);
  write_varuint(out, update.size());
  out.insert(out.end(), update.begin(), update.end());
  return out;
}

}  // namespace

Bytes encode_awareness_message(std::uint64_t client, std::uint64_t clock, const json::Value& state) {
  return awareness_message(client, clock, json::write(state));
}

Bytes encode_awareness_offline(std::uint64_t client, std::uint64_t clock) {
  // Raising the clock makes the withdrawal newer than the last state, so 5 becomes 6. At the
  // maximum it stays put, since adding 1 would wrap to 0 and look older than everything before.
  const std::uint64_t next = clock == std::numeric_limits<std::uint64_t>::max() ? clock : clock + 1;
  return awareness_message(client, next, "null");
}

AwarenessEntries decode_awareness_update(ByteView payload) {
  AwarenessEntries out;
  std::size_t pos = 0;
  auto count = read_varuint(payload, pos);
  if (!count) {
    out.complete = false;
    return out;
  }
  // The count comes from the input, so nothing is reserved from it. An entry takes at least three
  // bytes, which means an inflated count stops at the first failed read.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto client = read_varuint(payload, pos);
    if (!client) break;
    auto clock = read_varuint(payload, pos);
    if (!clock) break;
    auto len = read_varuint(payload, pos);
    // The comparison with the remaining bytes cannot wrap, as read_varuint never moves pos past
    // the end.
    if (!len || *len > payload.size() - pos) break;
    const std::string_view state(reinterpret_cast<const char*>(payload.data()) + pos, static_cast<std::size_t>(*len));
    if (!unicode::is_valid_utf8(state)) break;
    pos += static_cast<std::size_t>(*len);
    out.entries.push_back({*client, *clock, state});
  }
  // Each break leaves fewer entries than announced, so comparing the counts detects them all. A
  // count of 0 is complete with no entries.
  out.complete = out.entries.size() == *count;
  return out;
}

}  // namespace qm::protocol
