// The op "present" and the agent's caret; see presence.hpp.
#include "qm/ipc/ops/presence.hpp"

#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/ops/local_write.hpp"
#include "qm/ipc/ops/participant.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/json/fill.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/surfaces/stage.hpp"
#include "qm/surfaces/text_position.hpp"

namespace qm::ipc {

using protocol::ErrorCode;

namespace {

// Counts the characters of UTF-8 text without decoding it: continuation bytes have the form
// 10xxxxxx, so counting the other bytes gives one per character. "é" is the bytes C3 A9; only C3
// counts, giving 1. The result is used for the error message in present_cursor.
std::uint64_t count_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string handle_name_of(const json::Value& args) {
  const std::string* name = args.find_string("handle");
  return name ? *name : std::string();
}

// The participant of the handle's presence; none when the handle is gone or
// has published none.
std::shared_ptr<PresenceParticipant> presence_participant(Connection& connection, const std::string& name) {
  // The shared pointer is copied out while the handle table is locked, so the caller can lock the
  // participant after the table is released. The copy keeps the participant alive even if the
  // handle closes or leaves meanwhile.
  std::shared_ptr<PresenceParticipant> participant;
  op_state(connection).handles.visit(name, [&](const HandleEntry& entry) {
    if (entry.presence) participant = entry.presence->participant;
  });
  return participant;
}

// Step "presence": publish or change the agent's user object.
std::optional<protocol::ErrorBody> present_user(Connection& connection, const std::string& name,
                                                const std::shared_ptr<session::WarmSession>& surface,
                                                const json::Value& presence) {
  if (!presence.is_object() || presence.find_string("name") == nullptr) return protocol::invalid_op("`presence.name` is required");
  if (auto refused = presence_refusal(presence)) return refused;
  // The test for an existing presence and the publishing of a new one happen in a single visit, so
  // two requests on one handle cannot both find it missing. visit reports whether the handle was
  // found, which catches one closed since run_present resolved it.
  const bool open = op_state(connection).handles.visit(name, [&](HandleEntry& entry) {
    if (entry.presence && entry.presence->participant) {
      PresenceParticipant::Lock content = entry.presence->participant->lock();
      surface->send_presence_frame(set_presence_user(content.value(), presence));
    } else {
      // Also taken when a presence is recorded without a participant; the new one replaces it.
      entry.presence = spawn_presence_participant(connection.home, surface, presence);
    }
  });
  if (!open) return handle_closed_error();
  return std::nullopt;
}

// Step "cursor": null clears the caret, {"index": n} places it after the
// first n characters of the surface's text.
std::optional<protocol::ErrorBody> present_cursor(Connection& connection, const json::Value& args,
                                                  const std::string& name, session::WarmSession& surface,
                                                  const json::Value& cursor) {
  // run_present handles "presence" before "cursor", so a request that carries both finds the
  // participant it has just published.
  std::shared_ptr<PresenceParticipant> participant = presence_participant(connection, name);
  if (!participant) return protocol::invalid_op("publish presence before a caret");
  if (cursor.is_null()) {
    PresenceParticipant::Lock content = participant->lock();
    // `gone` is tested under the participant's lock, as the pointer may outlive the presence in
    // the table. Clearing the caret of a gone participant sends nothing and still succeeds.
    if (!content->gone) surface.send_presence_frame(clear_presence_cursor(content.value()));
    return std::nullopt;
  }
  const json::Value* index = cursor.find("index");
  const std::optional<std::uint64_t> n = index ? index->as_u64() : std::nullopt;
  if (!n) return protocol::invalid_op("`cursor` is {index} or null");
  auto text = surface.read_surface_text();
  if (!text) return text.error();
  // Converts characters to UTF-16 units. In "a😀b", index 2 becomes offset 3, because the emoji
  // takes two units; index 4 has no offset, and the error reads "cursor 4 is outside the text
  // (3)".
  const std::optional<std::uint32_t> offset = surfaces::utf16_prefix_len(*text, *n);
  if (!offset) return protocol::invalid_op(qm::fill("cursor {} is outside the text ({})", *n, count_chars(*text)));
  std::optional<std::string> root;
  // A kind without a canonical text name leaves `root` empty; set_presence_cursor then returns at
  // once, and this step still reports success.
  if (auto r = protocol::canonical_text_kind_name(surface.kind())) root = std::string(*r);
  set_presence_cursor(connection, args, surface, offset, root);
  return std::nullopt;
}

// Step "leave": withdraws the presence (once) and stops its heartbeat.
void present_leave(Connection& connection, const std::string& name, session::WarmSession& surface) {
  op_state(connection).handles.visit(name, [&](HandleEntry& entry) {
    if (!entry.presence) return;
    // The presence is moved out and its slot emptied before leave_presence runs, so a second
    // "leave" finds nothing to withdraw, and a later "presence" step publishes a fresh one.
    Presence presence = std::move(*entry.presence);
    entry.presence.reset();
    leave_presence(presence, surface);
  });
}

}  // namespace

void set_presence_cursor(Connection& connection, const json::Value& args, session::WarmSession& surface,
                         std::optional<std::uint32_t> offset, const std::optional<std::string>& root) {
  if (!offset || !root) return;
  const std::string name = handle_name_of(args);
  std::shared_ptr<PresenceParticipant> participant = presence_participant(connection, name);
  if (!participant) return;

  std::optional<ycrdt::TextRef> text;
  {
    // ensure_root_text works on the document through the write lock. The block ends that lock
    // before the read lock below is taken, so this function never holds both.
    session::DocWriteLock doc = surface.write_doc();
    auto made = surfaces::ensure_root_text(doc.doc(), *root);
    if (!made) return;
    text = *made;
  }
  json::Value position;
  {
    // Root types are never collected, so the handle stays good between the
    // two locks.
    session::DocReadLock doc = surface.read_doc();
    ycrdt::ReadTxn txn = doc.txn();
    auto pos = surfaces::relative_position_at(txn, *text, *root, *offset);
    if (!pos) return;
    position = surfaces::relative_position_json(*pos, *root);
  }

  // Taken after both document locks are released. One hold covers the `gone` test, the storing of
  // the caret and the sending, so carets leave in the order they were stored, and none is sent for
  // a participant that went while the position was computed.
  PresenceParticipant::Lock content = participant->lock();
  if (content->gone) return;
  surface.send_presence_frame(set_presence_caret(content.value(), position));
}

protocol::Result<json::Value> apply_stage_commands(session::WarmSession& surface, const json::Value& command) {
  // The command as sent bounds what it writes.
  if (auto refusal = surface.write_refusal(client_write_bytes(surface, command))) return *refusal;
  surface.touch_session();
  const std::uint64_t now = wall_clock_millis();
  // Set inside the lambda but read after it: sync_kept is called once the lambda's document lock
  // has been released, and then only for a change that was queued.
  std::optional<session::EditAck> ack;
  protocol::Result<json::Value> stage = [&] {
    session::DocWriteLock doc = surface.write_doc();
    ycrdt::WriteTxn txn = doc.doc().write_txn();
    auto written = surfaces::write_stage_commands(txn, surface.kind(), command, now);
    // A refused command has written nothing, and then nothing is sent.
    ack = commit_and_share(surface, txn);
    return written;
  }();
  // Out of the document's lock, as an edit's.
  if (ack == session::EditAck::queued && surface.sync_kept()) ack = session::EditAck::sent;
  return stage;
}

// A null cursor counts as short because it only clears the caret, and a stage that is not an
// object because run_present ignores it. {"cursor": {"index": 0}} is not short, even though the
// index is zero.
bool present_stays_short(const json::Value& args, const session::WarmSession&) {
  const json::Value* cursor = args.find("cursor");
  const json::Value* stage = args.find("stage");
  return (cursor == nullptr || cursor->is_null()) && (stage == nullptr || !stage->is_object());
}

protocol::Result<json::Value> run_present(Connection& connection, const json::Value& args) {
  auto surface = resolve_handle(connection, args);
  if (!surface) return surface.error();
  const std::string name = handle_name_of(args);
  json::Value result = json::Value::object();
  result.set("ok", json::Value(true));

  // A null "presence" is skipped like a missing one, unlike a null "cursor" below, which is a
  // request to clear the caret.
  if (const json::Value* presence = args.find("presence"); presence && !presence->is_null()) {
    if (auto failure = present_user(connection, name, *surface, *presence)) return std::move(*failure);
  }
  if (const json::Value* cursor = args.find("cursor")) {
    if (auto failure = present_cursor(connection, args, name, **surface, *cursor)) return std::move(*failure);
  }
  // A "stage" that is not an object is passed over without an error. The surface's kind is checked
  // before the command is applied, and "stage" appears in the reply only when one was.
  if (const json::Value* stage = args.find("stage"); stage && stage->is_object()) {
    const std::string& kind = (*surface)->kind();
    if (!protocol::is_text_or_board_kind(kind)) return protocol::invalid_op(qm::fill("the {} surface has no stage", kind));
    auto staged = apply_stage_commands(**surface, *stage);
    if (!staged) return staged.error();
    result.set("stage", std::move(*staged));
  }
  // Runs last, so a request can publish, act and withdraw at once. The first test is that the
  // value is a boolean at all, the second that it is true.
  if (const json::Value* leave = args.find("leave"); leave && leave->as_bool() && *leave->as_bool()) {
    present_leave(connection, name, **surface);
  }
  return result;
}

}  // namespace qm::ipc
