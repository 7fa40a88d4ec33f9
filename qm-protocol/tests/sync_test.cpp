// Sync and awareness message framing.
#include "qm/protocol/sync.hpp"

#include "qm/json/read.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace qm::protocol;
namespace json = qm::json;

namespace {

// Reduces a decode result to the message type and the payload length, as in "step1[2]", so a row
// can state it briefly. The error case must come first, because there is no value to visit then.
std::string show(const boost::system::result<SyncMessage, SyncError>& r) {
  if (!r) return std::string("error ") + std::string(sync_error_text(r.error()));
  auto bytes = [](ByteView p) { return std::string("[") + std::to_string(p.size()) + "]"; };
  struct {
    // A local struct cannot use the function's local variables, so the lambda is handed in as a
    // reference member.
    decltype(bytes)& b;
    std::string operator()(const SyncStep1& m) const { return "step1" + b(m.payload); }
    std::string operator()(const SyncStep2& m) const { return "step2" + b(m.payload); }
    std::string operator()(const SyncUpdate& m) const { return "update" + b(m.payload); }
    std::string operator()(const AwarenessMessage& m) const { return "awareness" + b(m.payload); }
    std::string operator()(const UnknownMessage& m) const { return "unknown " + std::to_string(m.type); }
  } visitor{bytes};
  return std::visit(visitor, *r);
}

}  // namespace

// A message starts with a varuint type. Type 0 has a varuint subtype (0 step1, 1 step2, 2 update),
// then a length and the payload; type 1 has the length and payload directly. A number that is
// missing or cut short is a varint error, and a length beyond the remaining bytes is a payload
// error. An unknown outer type returns at once, so {5} is enough.
TEST(SyncDecode, Messages) {
  struct Case {
    Bytes in;
    // For an unknown subtype the number shown is the outer type: {0, 7, 0} gives "unknown 0", not
    // 7.
    std::string out;
  } cases[] = {
      {{}, "error varint"},
      {{0}, "error varint"},
      {{0, 2}, "error varint"},
      {{0, 2, 3, 9, 9}, "error payload"},
      {{0, 2, 0}, "update[0]"},
      {{0, 0, 2, 1, 2, 99, 99}, "step1[2]"},  // trailing bytes ignored
      {{0, 1, 1, 7}, "step2[1]"},
      {{0, 7, 0}, "unknown 0"},
      {{0, 7, 1}, "error payload"},  // an unknown subtype still needs a whole payload
      {{0, 0x83, 0x01, 0}, "unknown 0"},
      {{5}, "unknown 5"},
      {{0x80, 0x01, 0xFF}, "unknown 128"},
      {{1, 0}, "awareness[0]"},
      {{1, 3, 1, 2}, "error payload"},
      {{1}, "error varint"},
      {{0x80}, "error varint"},
      // a length of 2^64 - 1 must not wrap the bounds check
      {{0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1}, "error payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(decode_sync_message(c.in)), c.out) << ::testing::PrintToString(c.in);
  }
}

// The payload is a view, so the input buffer must outlive the decoded message.
TEST(SyncDecode, PayloadViewsTheInput) {
  const Bytes in = {0, 1, 3, 'a', 'b', 'c'};
  auto r = decode_sync_message(in);
  ASSERT_TRUE(r);
  const auto& step2 = std::get<SyncStep2>(*r);
  // Compares addresses, so a copy of the same bytes would fail. The offset 3 covers type, subtype
  // and a one-byte length.
  EXPECT_EQ(step2.payload.data(), in.data() + 3);
  EXPECT_EQ(step2.payload.size(), 3u);
}

// Each byte carries seven bits, lowest group first, and its high bit says that another follows:
// 0xC8, 0x01 is 72 + 128 = 200. Nine bytes give 63 bits, so only the lowest bit of the tenth fits.
// A tenth byte of 0x03 therefore reads like 0x01, while one that asks for an eleventh byte is an
// error.
TEST(Varuint, ReadsTenByteEdge) {
  struct Case {
    Bytes in;
    bool ok;
    std::uint64_t value;
    std::size_t pos_after;
  } cases[] = {
      {{0}, true, 0, 1},
      {{0x7F}, true, 127, 1},
      {{0xC8, 0x01}, true, 200, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, std::numeric_limits<std::uint64_t>::max(), 10},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}, true, std::numeric_limits<std::uint64_t>::max(), 10},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, 0, 10},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}, false, 0, 0},
      {{0xFF, 0xFF}, false, 0, 0},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto r = read_varuint(c.in, pos);
    ASSERT_EQ(r.has_value(), c.ok) << ::testing::PrintToString(c.in);
    // In failing rows the value and position are fillers and are not compared.
    if (!c.ok) {
      EXPECT_EQ(r.error(), SyncError::varint);
      continue;
    }
    EXPECT_EQ(*r, c.value);
    EXPECT_EQ(pos, c.pos_after);
  }
  // The values sit on both sides of the length steps: 127 takes one byte and 128 two, 16383 takes
  // two and 16384 three.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 200ull, 16383ull, 16384ull, 1ull << 63, ~0ull}) {
    Bytes out;
    write_varuint(out, v);
    std::size_t pos = 0;
    EXPECT_EQ(*read_varuint(out, pos), v);
    // The reader must stop exactly where the writer did, or the next field would be read from the
    // wrong place.
    EXPECT_EQ(pos, out.size());
  }
}

TEST(SyncEncode, FramesPayloads) {
  const Bytes payload(200, 0xAB);
  const Bytes step2 = encode_sync_step2(payload);
  // 200 needs a two-byte length, so the frame is 1 + 1 + 2 + 200 bytes.
  ASSERT_EQ(step2.size(), 204u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Bytes(step2.begin(), step2.begin() + 4)), (Bytes{0, 1, 0xC8, 0x01}));
  EXPECT_EQ(encode_sync_update(Bytes{}), (Bytes{0, 2, 0}));
  EXPECT_EQ(encode_sync_step1(Bytes{5}), (Bytes{0, 0, 1, 5}));
  auto r = decode_sync_message(step2);
  ASSERT_TRUE(r);
  const auto& back = std::get<SyncStep2>(*r).payload;
  EXPECT_EQ(Bytes(back.begin(), back.end()), payload);
}

TEST(Awareness, EncodesAndDecodes) {
  // Going offline sends the state null with the clock raised by one, here from 3 to 4. The second
  // byte, 8, is the payload length: count, client, clock and state length at one byte each, plus
  // four for "null".
  EXPECT_EQ(encode_awareness_offline(7, 3), (Bytes{1, 8, 1, 7, 4, 4, 'n', 'u', 'l', 'l'}));
  // The update form has no message type or outer length and starts at the entry count. Client 300
  // is 0xAC, 0x02: 44 + 2 * 128.
  EXPECT_EQ(encode_awareness_update(300, 1, "{}"), (Bytes{1, 0xAC, 0x02, 1, 2, '{', '}'}));

  const json::Value state = *json::parse(R"({"user":{"name":"scribe","color":"#8b5cf6"},"cursor":null})");
  const Bytes msg = encode_awareness_message(5, 2, state);
  auto r = decode_sync_message(msg);
  ASSERT_TRUE(r);
  const auto entries = decode_awareness_update(std::get<AwarenessMessage>(*r).payload);
  EXPECT_TRUE(entries.complete);
  ASSERT_EQ(entries.entries.size(), 1u);
  EXPECT_EQ(entries.entries[0].client, 5u);
  EXPECT_EQ(entries.entries[0].clock, 2u);
  EXPECT_EQ(entries.entries[0].state, R"({"cursor":null,"user":{"color":"#8b5cf6","name":"scribe"}})");

  // The offline clock never wraps to 0 (which would read as an old state).
  const Bytes offline_max = encode_awareness_offline(1, std::numeric_limits<std::uint64_t>::max());
  // Skips the type and the length. The payload is 17 bytes, so its length takes one byte.
  const auto back = decode_awareness_update(ByteView(offline_max).subspan(2));
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].clock, std::numeric_limits<std::uint64_t>::max());
}

// Entries read before the bad one are kept, and complete turns false to show that the list was cut
// short.
TEST(Awareness, DecodeStopsAtTheFirstBadEntry) {
  // count 3: (1, 5, "{}"), (2, 4, "null"), then a state length past the end
  const Bytes payload = {3, 1, 5, 2, '{', '}', 2, 4, 4, 'n', 'u', 'l', 'l', 3, 1, 9, 'x'};
  const auto r = decode_awareness_update(payload);
  EXPECT_FALSE(r.complete);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].client, 2u);
  EXPECT_EQ(r.entries[1].state, "null");

  // The second state has a valid length but is not UTF-8. The first, "a", is kept although it is
  // not JSON, so decoding does not parse the state.
  const Bytes bad_utf8 = {2, 1, 1, 1, 'a', 2, 1, 1, 0xFF};
  const auto u = decode_awareness_update(bad_utf8);
  EXPECT_FALSE(u.complete);
  EXPECT_EQ(u.entries.size(), 1u);

  // Empty input lacks even the count and is incomplete, while a count of 0 is a complete, empty
  // list.
  EXPECT_FALSE(decode_awareness_update(Bytes{}).complete);
  EXPECT_TRUE(decode_awareness_update(Bytes{0}).complete);
  // The count reads as 2^32 - 1 but one entry follows. The end of the input must stop the loop,
  // and the count must not be used to reserve memory.
  const Bytes huge_count = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 1, 0};
  const auto h = decode_awareness_update(huge_count);
  EXPECT_FALSE(h.complete);
  EXPECT_EQ(h.entries.size(), 1u);
}
