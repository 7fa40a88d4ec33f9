// The op "edit" and its batch; see edit.hpp.
#include "qm/ipc/ops/edit.hpp"

#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/ops/local_write.hpp"
#include "qm/ipc/ops/presence.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/json/fill.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/surfaces/apply.hpp"
#include "qm/unicode/utf8.hpp"

#include <algorithm>
#include <span>
#include <utility>

namespace qm::ipc {

using protocol::ErrorCode;

namespace {

thread_local bool in_edit_flag = false;

// Sets the flag for one batch and restores the previous value.
class InEditScope {
 public:
  InEditScope() : previous_(in_edit_flag) { in_edit_flag = true; }
  ~InEditScope() { in_edit_flag = previous_; }
  InEditScope(const InEditScope&) = delete;
  InEditScope& operator=(const InEditScope&) = delete;

 private:
  bool previous_;
};

}  // namespace

bool in_edit() { return in_edit_flag; }

std::optional<std::string> caret_text_root(std::string_view kind, const std::optional<std::string>& open_post) {
  if (auto text = protocol::canonical_text_kind(kind)) {
    return std::string(*text == protocol::TextKind::html ? "html" : "markdown");
  }
  if (kind == "composer" && open_post) return "post:" + *open_post;
  return std::nullopt;
}

protocol::Result<EditOutcome> apply_edit_batch(OpenPostCell& open_post, session::WarmSession& surface,
                                               const std::vector<surfaces::EditOp>& ops, std::size_t request_bytes) {
  InEditScope scope;
  OpenPostCell::Lock post = open_post.lock();
  if (auto refusal = surface.write_refusal(request_bytes)) return *refusal;
  surface.touch_session();

  surfaces::EditContext context;
  context.open_post = &post.value();
  context.kind = surface.kind();
  context.now = wall_clock_millis();

  EditOutcome outcome;
  std::optional<protocol::ErrorBody> failure;
  {
    session::DocWriteLock doc = surface.write_doc();
    ycrdt::WriteTxn txn = doc.doc().write_txn();
    for (const surfaces::EditOp& op : ops) {
      auto result = surfaces::apply_edit_op(txn, context, op);
      if (!result) {
        failure = protocol::make_error(ErrorCode::invalid_op,
                                       qm::fill("op {}: {}", outcome.applied, result.error().message));
        failure->applied = outcome.applied;
        break;
      }
      outcome.results.push_back(std::move(*result));
      ++outcome.applied;
    }
    // Shared while the document is still locked, so that subscribers and
    // the service receive the batches in the order they were committed.
    if (auto ack = commit_and_share(surface, txn)) outcome.ack = *ack;
  }
  // A "queued" answer waits for the disk, out of the document's lock (such
  // a batch runs off the workers: edit_stays_short). A sync that fails
  // leaves the batch applied but not known to be on disk: it is answered
  // as one that could not be filed is ("sent": it goes when the link is
  // back, and a stop keeps it), never "queued".
  if (outcome.ack == session::EditAck::queued && surface.sync_kept()) outcome.ack = session::EditAck::sent;
  if (failure) return std::move(*failure);
  outcome.caret = context.caret;
  outcome.text_root = caret_text_root(surface.kind(), post.value());
  return outcome;
}

std::optional<IdemKey> idem_key(const session::WarmSession& surface, const json::Value& args) {
  const std::string* idem = args.find_string("idem");
  if (idem == nullptr) return std::nullopt;
  return IdemKey{surface.room(), surface.kind(), *idem};
}

json::Value build_edit_result(Connection& connection, const json::Value& args,
                              const std::shared_ptr<session::WarmSession>& surface, EditOutcome outcome) {
  ++op_state(*connection.server).edits;
  set_presence_cursor(connection, args, *surface, outcome.caret, outcome.text_root);
  json::Value result = json::Value::object();
  result.set("ack", json::Value(session::edit_ack_text(outcome.ack)));
  result.set("applied", json::Value(outcome.applied));
  result.set("results", json::Value(std::move(outcome.results)));
  result.set("sv", json::Value(surface->document_fingerprint()));
  return result;
}

std::optional<IdemCache::Turn> edit_turn(Connection& connection, const json::Value& args) {
  auto surface = resolve_handle(connection, args);
  if (!surface) return std::nullopt;
  std::optional<IdemKey> key = idem_key(**surface, args);
  // An overlong key is refused by the run itself.
  if (!key || key->idem.size() > MAX_IDEM_BYTES) return std::nullopt;
  return op_state(*connection.server).idem.take_turn(*key);
}

namespace {

// What a batch's appends and inserts may cost a large text on a worker: the
// walks from the search markers and the pieces cut (a few hundred
// microseconds at most).
constexpr ycrdt::PlaceCost SHORT_TEXT_WORK{4096, 128 * 1024};

// The text writes of a batch: whether it appends, and the places of its
// inserts (characters, each with the characters the inserts before it add).
struct TextWrites {
  bool appends = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inserts;
};

// Whether the batch's text writes cost the text at most SHORT_TEXT_WORK in
// all. An insert's place in the text as it is now lies between its index
// less what the inserts before it add and its index: looking at both ends
// finds every piece longer than that span that the insert may cut. The
// appends after the first find the end where the first left a marker.
bool text_writes_stay_short(const session::WarmSession& document, const TextWrites& writes) {
  const std::optional<std::string_view> root_name = protocol::canonical_text_kind_name(document.kind());
  // The composer's texts, by the handle's open post: its appends are taken
  // as short, its inserts as long.
  if (!root_name) return writes.inserts.empty();
  const std::optional<session::DocReadLock> doc = document.try_read_doc();
  if (!doc) return false;
  const ycrdt::ReadTxn txn = doc->txn();
  const std::optional<ycrdt::TypeRef> root = doc->doc().root(*root_name);
  if (!root) return true;  // an empty text: nothing to walk or cut
  if (root->kind() != ycrdt::TypeKind::Text) return false;
  const ycrdt::TextRef text = root->as_text();
  ycrdt::PlaceCost left = SHORT_TEXT_WORK;
  const auto spend = [&](const std::optional<ycrdt::PlaceCost>& cost) {
    if (!cost) return false;
    left.items -= cost->items;
    left.bytes -= cost->bytes;
    return true;
  };
  if (writes.appends && !spend(text.end_cost(txn, left))) return false;
  for (const auto& [index, shift] : writes.inserts) {
    if (!spend(text.place_cost(txn, index, left))) return false;
    if (shift > 0 && !spend(text.place_cost(txn, index > shift ? index - shift : 0, left))) return false;
  }
  return true;
}

}  // namespace

bool edit_stays_short(const json::Value& args, const session::WarmSession& document) {
  // Its answer would wait for the disk.
  if (document.writes_wait_for_disk()) return false;
  // Its reply's fingerprint, of the state vector after the batch, would be
  // long work of its own on a document that has seen many clients.
  if (!document.fingerprint_stays_short(true)) return false;
  const json::Value* ops_value = args.find("ops");
  const json::Array* ops = ops_value != nullptr ? ops_value->as_array() : nullptr;
  if (ops == nullptr || ops->empty()) return false;
  TextWrites writes;
  std::uint64_t inserted = 0;
  for (const json::Value& op : *ops) {
    const std::string* name = op.find_string("op");
    if (name == nullptr) return false;
    if (*name == "append") {
      writes.appends = true;
      continue;
    }
    if (*name != "insert") return false;
    const json::Value* index = op.find("index");
    const std::optional<std::uint64_t> at = index != nullptr ? index->as_u64() : std::nullopt;
    const std::string* text = op.find_string("text");
    if (!at || text == nullptr) return false;
    writes.inserts.emplace_back(*at, inserted);
    inserted += unicode::char_count(*text);
  }
  return text_writes_stay_short(document, writes);
}

protocol::Result<json::Value> run_edit(Connection& connection, const json::Value& args) {
  auto surface = resolve_handle(connection, args);
  if (!surface) return surface.error();

  const json::Value* ops_value = args.find("ops");
  const json::Array* ops_array = ops_value ? ops_value->as_array() : nullptr;
  if (ops_array == nullptr) return protocol::member_required("ops");
  if (ops_array->empty() || ops_array->size() > MAX_EDIT_OPS) {
    return protocol::make_error(ErrorCode::invalid_op, "`ops` holds 1 to 256 ops");
  }
  auto ops = surfaces::read_edit_ops(*ops_array, (*surface)->kind());
  if (!ops) return surfaces::edit_op_error_body(ops.error());
  // Keys are remembered for ten minutes: their length is bounded.
  if (const std::string* idem = args.find_string("idem"); idem != nullptr && idem->size() > MAX_IDEM_BYTES) {
    return protocol::make_error(ErrorCode::invalid_op, qm::fill("`idem` is at most {} bytes", MAX_IDEM_BYTES));
  }

  ServerState& served = op_state(*connection.server);
  const std::optional<IdemKey> key = idem_key(**surface, args);
  // The caller holds the key's turn (edit_turn): no other run of this key
  // goes on between this lookup and the store below.
  if (key) {
    if (auto stored = served.idem.lookup(*key, runtime::Clock::now(), served.idem_ttl)) {
      // The first run may have been on another handle: this one is left
      // with the post that run left open on its own.
      const std::size_t applied =
          *stored ? ops->size()
                  : static_cast<std::size_t>(std::min<std::uint64_t>(stored->error().applied.value_or(0), ops->size()));
      if (auto post = surfaces::post_opened_by(std::span(*ops).first(applied))) {
        auto cell = lookup_handle_entry(connection, args);
        if (!cell) return cell.error();
        (*cell)->lock().value() = std::move(*post);
      }
      if (!*stored) return std::move(*stored);
      json::Value replay = std::move(stored->value());
      replay.set("replayed", json::Value(true));
      return replay;
    }
  }

  auto cell = lookup_handle_entry(connection, args);
  if (!cell) return cell.error();

  protocol::Result<json::Value> reply = [&]() -> protocol::Result<json::Value> {
    auto outcome = apply_edit_batch(**cell, **surface, *ops, client_write_bytes(**surface, *ops_value));
    if (!outcome) return outcome.error();
    return build_edit_result(connection, args, *surface, std::move(*outcome));
  }();
  // A refusal for backpressure is not remembered (a retry after the service
  // is back must apply the batch); an op that failed after the batch had
  // started writing is, so that a retry writes nothing more.
  if (key && (reply || reply.error().applied)) served.idem.store(*key, reply, runtime::Clock::now());
  return reply;
}

}  // namespace qm::ipc
