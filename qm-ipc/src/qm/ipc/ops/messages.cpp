// The ops "comment" and "summon"; see messages.hpp.
#include "qm/ipc/ops/messages.hpp"

#include <chrono>
#include <optional>

#include "qm/anchors/anchor.hpp"
#include "qm/decision/bundle.hpp"
#include "qm/decision/cache.hpp"
#include "qm/decision/client.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/json/fill.hpp"
#include "qm/messages/comment.hpp"
#include "qm/messages/summon.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/session/manager.hpp"
#include "qm/surfaces/text_position.hpp"

namespace qm::ipc {

using protocol::ErrorCode;

protocol::Result<json::Value> run_comment(Connection& connection, const json::Value& args) {
  auto surface = resolve_handle(connection, args);
  if (!surface) return surface.error();
  session::WarmSession& session = **surface;
  messages::CommentSurface target{session.room(), session.kind(), nullptr, {}};

  const std::optional<std::string_view> root = protocol::canonical_text_kind_name(target.kind);
  if (!root) return messages::comment_action(target, args);

  std::optional<ycrdt::TextRef> text;
  {
    session::DocWriteLock doc = session.write_doc();
    auto made = surfaces::ensure_root_text(doc.doc(), *root);
    if (made) text = *made;
    else target.text_failure = made.error().message;
  }
  // One read transaction for the whole comment: the anchor is taken from one
  // state of the text. Root types are never collected, so the text stays
  // good between the two locks.
  session::DocReadLock doc = session.read_doc();
  ycrdt::ReadTxn txn = doc.txn();
  std::optional<anchors::TextTarget> anchor_target;
  if (text && *root == "markdown") {
    anchor_target.emplace(anchors::TextTarget{txn, *text, *root});
    target.text = &*anchor_target;
  }
  return messages::comment_action(target, args);
}

protocol::Result<json::Value> summon_from_grant(decision::DecisionClient* decider, const json::Value& args,
                                                double now) {
  const std::string* task_ref = args.find_string("task_ref");
  if (task_ref == nullptr) return protocol::member_required("task_ref");
  const json::Value* index_value = args.find("index");
  const std::optional<std::int64_t> index = index_value ? index_value->as_i64() : std::nullopt;
  if (!index) return protocol::member_required("index");

  protocol::Result<decision::SummonGrant> found = [&]() -> protocol::Result<decision::SummonGrant> {
    if (decider != nullptr) return decision::lookup_summon_grant(*decider, *task_ref, *index, now);
    return decision::DecisionCache().find_summon_grant(*task_ref, *index, now);
  }();
  if (!found) return found.error();
  return messages::summon_action_from_grant(*task_ref, found->room, found->grant);
}

runtime::Awaitable<protocol::Result<json::Value>> op_summon(std::shared_ptr<Connection> connection,
                                                            json::Value args) {
  const json::Value* is_explicit = args.find("explicit");
  const bool explicit_form = is_explicit != nullptr && is_explicit->as_bool() && *is_explicit->as_bool();
  if (!explicit_form) {
    const double now = decision::system_time_seconds(std::chrono::system_clock::now());
    co_return summon_from_grant(op_state(*connection->server).decider.get(), args, now);
  }

  auto action = messages::summon_action_explicit(args);
  if (!action) co_return action.error();
  // The builder has checked both already; these only guard the warm-up.
  const std::string* room = args.find_string("room");
  if (room == nullptr) co_return protocol::member_required("room");
  const std::string* kind = args.find_string("kind");
  if (kind == nullptr) co_return protocol::member_required("kind");
  // The surface summoned to, by its own kind: a page and the readme are
  // documents of their own, apart from the main Doc and HTML page.
  // The manager outlives the wait: this task keeps the connection, which
  // keeps the server and its manager.
  const std::shared_ptr<session::SessionManager> sessions = op_state(*connection->server).sessions;
  auto warmed = co_await sessions->acquire_warm_surface(*room, *kind, connection->draining.subscribe());
  if (!warmed) co_return warmed.error();
  // Nothing is held: the surface stays warm until the sweep finds it idle.
  co_return std::move(*action);
}

}  // namespace qm::ipc
