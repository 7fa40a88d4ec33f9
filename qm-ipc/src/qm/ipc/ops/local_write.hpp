// Committing an agent's write: the edit batch and the stage commands both
// commit their write transaction here, and a change is shared through
// `WarmSession::share_local_write` (to every local subscriber of the
// surface, announced as a local change to its watchers, and queued for the
// collaboration service as a counted write kept through an outage).
//
// A transaction counts as a change when it added structs or deleted
// anything. Comparing state vectors alone would miss a write that only
// deletes, and its delete set would never leave this daemon.
#pragma once

#include <cstdint>
#include <optional>

#include "qm/json/value.hpp"
#include "qm/session/warm.hpp"
#include "ycrdt/doc.hpp"

namespace qm::ipc {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t wall_clock_millis();

// Commits `txn` and, when it changed the document, shares its update (and
// the updates of any cleanup transactions, in order). Answers how far the
// write got, or none when nothing changed and nothing was sent.
//
// Call with the document's write lock held, so that subscribers and the
// service receive local writes in the order they were committed.
// What an agent's batch or stage command may add to the document's state,
// for `WarmSession::write_refusal`: the value as written, worked out only
// when a message of the largest size a client may send could pass the bound
// (writing a large batch again just to count it would double its memory on
// every edit); 0 otherwise, which the bound then takes as it would the size.
std::size_t client_write_bytes(const session::WarmSession& surface, const json::Value& written);

std::optional<session::EditAck> commit_and_share(session::WarmSession& surface, ycrdt::WriteTxn& txn);

}  // namespace qm::ipc
