// The client sync relay: one local client's Yjs sync and awareness messages
// answered from, applied to and relayed through its warm session.
#include "qm/session/relay.hpp"

#include <map>
#include <utility>
#include <variant>
#include <vector>

namespace qm::session {

namespace {

// Awareness clients an awareness payload announces, with the clock of each
// client's last readable entry in the message.
std::vector<std::pair<std::uint64_t, std::uint64_t>> announced_clients(ByteView payload) {
  std::map<std::uint64_t, std::uint64_t> last;
  for (const protocol::AwarenessEntry& e : protocol::decode_awareness_update(payload).entries) last[e.client] = e.clock;
  return {last.begin(), last.end()};
}

// Relays a message that is not a write: to the service while the link is up
// (dropped while down), and to every other local subscriber.
void relay_uncounted(WarmSession& s, SubscriberId from, ByteView message) {
  s.queue_upstream(Bytes(message.begin(), message.end()), false);
  s.fan_out(message, from);
}

}  // namespace

ClientSyncOutcome handle_client_sync(WarmSession& s, SubscriberId from, ByteView message) {
  s.touch_session();
  ClientSyncOutcome out;
  auto decoded = protocol::decode_sync_message(message);
  if (!decoded) {
    relay_uncounted(s, from, message);
    return out;
  }
  const protocol::SyncMessage& m = *decoded;

  if (const auto* step1 = std::get_if<protocol::SyncStep1>(&m)) {
    out.kind = ClientSyncOutcome::Kind::reply;
    out.reply = protocol::encode_sync_step2(s.encode_diff(step1->payload));
    return out;
  }

  ByteView write;
  if (const auto* step2 = std::get_if<protocol::SyncStep2>(&m))
    write = step2->payload;
  else if (const auto* update = std::get_if<protocol::SyncUpdate>(&m))
    write = update->payload;
  else {
    if (const auto* aw = std::get_if<protocol::AwarenessMessage>(&m))
      s.record_announced(from, announced_clients(aw->payload));
    relay_uncounted(s, from, message);
    return out;
  }

  if (auto refusal = s.write_refusal(write.size())) {
    // The refused writer loses its place at once (no awareness clean-up).
    s.drop_subscriber(from);
    out.kind = ClientSyncOutcome::Kind::refusal;
    out.refusal = std::move(*refusal);
    return out;
  }
  // Queued and fanned out even when the payload did not apply.
  out.sync_kept = s.apply_client_write(write, message, from) == EditAck::queued;
  return out;
}

}  // namespace qm::session
