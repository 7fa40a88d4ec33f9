// The client sync relay: makes a local client that keeps its own copy of a
// surface document (protocol 1, or protocol 2 in frames mode) a peer of the
// warm session. The IPC server subscribes the client (`subscribe`), forwards
// what the session fans out to it, and hands every binary message the
// client sends to `handle_client_sync`.
#pragma once

#include "qm/protocol/error.hpp"
#include "qm/protocol/sync.hpp"
#include "qm/session/warm.hpp"

namespace qm::session {

struct ClientSyncOutcome {
  enum class Kind {
    nothing,  // applied / relayed; nothing to answer
    reply,    // send `reply` back to this client as one binary message
    refusal,  // end this client's relay with `refusal`; it is unsubscribed
  };
  Kind kind = Kind::nothing;
  Bytes reply;
  ErrorBody refusal;
  // The write waits for the service: the caller makes it durable
  // (`WarmSession::sync_kept`, off the workers) before taking the client's
  // next message.
  bool sync_kept = false;
};

// Handles one message of subscriber `subscriber` (the id `subscribe` gave
// it). Synchronous, never waits, safe from several connection tasks at once:
// - sync step 1: answered with a sync step 2 of what the client lacks (the
//   whole document when its state vector does not decode);
// - sync step 2 / update: while `can_take_write`, applied, queued upstream
//   as a counted frame, fanned out to the other subscribers and announced as
//   a local change (also when the payload did not apply), `sync_kept` set
//   when it waits in the outage queue; otherwise the
//   subscriber is removed and the "backpressure" refusal answered;
// - awareness: its clients recorded as announced by this subscriber, queued
//   upstream uncounted, fanned out to the others;
// - anything else (undecodable included): queued uncounted, fanned out to
//   the others.
ClientSyncOutcome handle_client_sync(WarmSession& session, SubscriberId subscriber, ByteView message);

}  // namespace qm::session
