// The op "edit": a batch of up to 256 edit operations on the surface behind
// a handle, applied in one document transaction whose update goes to every
// local subscriber and to the collaboration service, with an idempotency key
// that lets a client retry a batch without applying it twice.
//
// The edit operations themselves (names, fields, checks, results) belong to
// the surfaces (qm/surfaces/edit_op.hpp, apply.hpp); this file owns the
// batch around them, the acknowledgement and the result.
//
// A batch counts as a change when its transaction added structs or deleted
// anything: a batch that only deletes (a cleared app-state key, a null sheet
// cell, a replace with an empty text, a shorter row body) leaves the state
// vector where it was, yet its delete set must reach the service and the
// other clients. The reply's "sv" stays the hash of the state vector.
//
// Locks, in this order: the handle's open-post lock (the whole batch), the
// document's write lock, then the session's state lock (briefly, inside
// can_take_write, touch_session and share_local_write). The idempotency
// cache's lock is never held with them; a key's turn is no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/idem_cache.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/session/warm.hpp"
#include "qm/surfaces/edit_op.hpp"

namespace qm::ipc {

// The most ops one batch may hold.
inline constexpr std::size_t MAX_EDIT_OPS = 256;
// Longest idempotency key (`idem`), in bytes.
inline constexpr std::size_t MAX_IDEM_BYTES = 256;

// What a batch yields when every op applied.
struct EditOutcome {
  json::Array results;                   // per-op results, in op order
  std::optional<std::uint32_t> caret;    // UTF-16 offset after the last text written
  std::uint64_t applied = 0;             // ops applied (all of them)
  session::EditAck ack = session::EditAck::applied;
  std::optional<std::string> text_root;  // the root the caret refers to
};

// The text root a caret on this kind refers to: "html" for html kinds,
// "markdown" for the other text kinds, "post:{id}" on the composer with an
// open post; none otherwise.
std::optional<std::string> caret_text_root(std::string_view kind, const std::optional<std::string>& open_post);

// Applies the parsed ops in one transaction with the handle's open-post lock
// held. Fails with the session's write refusal (nothing done) when the
// surface cannot take writes or a batch of `request_bytes` (the size of its
// ops as sent, a bound on what they add) could take the document past what
// the service link takes, or with "op {}: {}" and "applied" when an op
// fails; what the ops before it wrote is committed and sent all the same.
protocol::Result<EditOutcome> apply_edit_batch(OpenPostCell& open_post, session::WarmSession& surface,
                                               const std::vector<surfaces::EditOp>& ops, std::size_t request_bytes);

// True while the calling thread runs an edit batch.
bool in_edit();

// The cache key of a request: the surface's room and kind and args' "idem"
// when it is a string; none otherwise (the edit is not remembered).
std::optional<IdemKey> idem_key(const session::WarmSession& surface, const json::Value& args);

// Counts the edit, moves the agent's caret, and builds
// {"ack", "applied", "results", "sv"}.
json::Value build_edit_result(Connection& connection, const json::Value& args,
                              const std::shared_ptr<session::WarmSession>& surface, EditOutcome outcome);

// The turn a keyed edit takes before it runs (IdemCache::take_turn), so
// that the runs of one key follow one another; none for an edit without a
// usable key or whose handle does not resolve (the run answers that).
std::optional<IdemCache::Turn> edit_turn(Connection& connection, const json::Value& args);

// Whether the edit's work stays short on a text of any length (the
// request's frame being small): every op appends or inserts, where the
// text shows the walk to the place and the cut there to be short
// (ycrdt::TextRef::end_cost and place_cost, within a bound for the whole
// batch), and no write holds the document meanwhile. An insert inside a
// long piece of the text copies that piece (the first insert in the middle
// of a text of 10 M characters written at once holds a thread for tens of
// milliseconds), and an append or insert far from every search marker (as
// after a change from another replica) walks many pieces; a replace
// searches the text, and the other ops rewrite other parts of the document.
bool edit_stays_short(const json::Value& args, const session::WarmSession& document);

// The op "edit": "handle", "ops" (1 to 256), optional "idem". With a key,
// the caller holds its turn (edit_turn) for the whole run.
protocol::Result<json::Value> run_edit(Connection& connection, const json::Value& args);

}  // namespace qm::ipc
