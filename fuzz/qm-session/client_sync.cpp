// Feeds any bytes to a warm session as a local client's message (the relay)
// and as a service awareness payload. The relay must answer a sync step 1
// with a sync step 2, must keep the document whole (its state re-applies to
// a fresh replica with the same text), and must deliver everything it
// relays to the other subscriber byte for byte.
#include "qm/protocol/sync.hpp"
#include "qm/session/relay.hpp"
#include "qm/session/warm.hpp"

#include <cstdint>
#include <cstdlib>
#include <variant>

using namespace qm;
using namespace qm::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const protocol::ByteView in(data, size);
  WarmOptions o;
  o.client_id = 1;
  o.outage_cap = 4;
  auto s = WarmSession::create_detached("r", "markdown", o);
  s->mark_connected(false);
  auto me = s->subscribe();
  auto other = s->subscribe();

  ClientSyncOutcome out = handle_client_sync(*s, me.id(), in);
  if (out.kind == ClientSyncOutcome::Kind::refusal) std::abort();  // the link is up
  if (out.kind == ClientSyncOutcome::Kind::reply) {
    auto m = protocol::decode_sync_message(out.reply);
    if (!m || !std::holds_alternative<protocol::SyncStep2>(*m)) std::abort();
  } else {
    // Relayed whole to the other subscriber.
    auto got = other.receiver().try_recv();
    if (!got || **got != protocol::Bytes(in.begin(), in.end())) std::abort();
  }

  // The document is still whole.
  protocol::Bytes state;
  std::string text;
  {
    DocReadLock d = s->read_doc();
    state = d.doc().encode_state_as_update();
  }
  auto t = s->read_surface_text();
  ycrdt::Doc copy;
  if (!copy.apply_update(state).ok()) std::abort();
  auto ct = copy.get_text("markdown");
  if (t && ct && ct->to_string(copy.read_txn()) != t.value()) std::abort();
  (void)s->document_fingerprint();

  // The same bytes as a service awareness payload.
  s->merge_service_awareness(in);
  (void)s->list_peers();
  return 0;
}
