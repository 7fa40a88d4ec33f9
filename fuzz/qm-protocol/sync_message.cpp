// Feeds any bytes to the sync message decoder. A decoded sync payload must
// lie inside the input and re-frame to a message that decodes to the same
// payload; awareness payloads are walked entry by entry.
#include "qm/protocol/sync.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace qm::protocol;

namespace {

void check_inside(ByteView outer, ByteView inner) {
  if (inner.size() > outer.size()) std::abort();
  if (!inner.empty() && (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size()))
    std::abort();
}

void check_reframe(Bytes framed, ByteView payload, std::size_t index) {
  auto back = decode_sync_message(framed);
  if (!back || back->index() != index) std::abort();
  ByteView p = std::visit(
      [](const auto& m) -> ByteView {
        if constexpr (requires { m.payload; }) return m.payload;
        else return {};
      },
      *back);
  if (!std::equal(p.begin(), p.end(), payload.begin(), payload.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  auto msg = decode_sync_message(in);
  if (msg) {
    if (const auto* m = std::get_if<SyncStep1>(&*msg)) {
      check_inside(in, m->payload);
      check_reframe(encode_sync_step1(m->payload), m->payload, 0);
    } else if (const auto* m = std::get_if<SyncStep2>(&*msg)) {
      check_inside(in, m->payload);
      check_reframe(encode_sync_step2(m->payload), m->payload, 1);
    } else if (const auto* m = std::get_if<SyncUpdate>(&*msg)) {
      check_inside(in, m->payload);
      check_reframe(encode_sync_update(m->payload), m->payload, 2);
    } else if (const auto* m = std::get_if<AwarenessMessage>(&*msg)) {
      check_inside(in, m->payload);
      const auto entries = decode_awareness_update(m->payload);
      for (const auto& e : entries.entries) {
        const Bytes one = encode_awareness_update(e.client, e.clock, e.state);
        const auto again = decode_awareness_update(one);
        if (!again.complete || again.entries.size() != 1 || again.entries[0].state != e.state ||
            again.entries[0].clock != e.clock || again.entries[0].client != e.client)
          std::abort();
      }
    }
  }
  // The awareness reader on its own, and the varuint reader walking the input.
  (void)decode_awareness_update(in);
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t before = pos;
    if (!read_varuint(in, pos)) break;
    if (pos <= before || pos > size) std::abort();
  }
  return 0;
}
