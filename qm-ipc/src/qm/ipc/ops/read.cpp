// The op "read"; see read.hpp.
#include "qm/ipc/ops/read.hpp"

#include "qm/ipc/ops/handles.hpp"
#include "qm/surfaces/views.hpp"

namespace qm::ipc {

protocol::Result<json::Value> run_read(Connection& connection, const json::Value& args) {
  auto surface = resolve_handle(connection, args);
  if (!surface) return surface.error();
  const std::string* view = args.find_string("view");
  if (view == nullptr) return protocol::member_required("view");

  json::Value value;
  if (*view == "peers") {
    json::Array peers;
    for (json::Value& user : (*surface)->list_peers()) peers.push_back(std::move(user));
    value = json::Value(std::move(peers));
  } else {
    // The handle may have been closed since it was resolved.
    auto cell = lookup_handle_entry(connection, args);
    if (!cell) return cell.error();
    const std::optional<std::string> open_post = (*cell)->get();
    protocol::Result<json::Value> read = [&] {
      session::DocReadLock doc = (*surface)->read_doc();
      return surfaces::read_view(doc.doc(), (*surface)->kind(), open_post, *view, args);
    }();
    if (!read) return read.error();
    value = std::move(*read);
  }
  (*surface)->touch_session();

  json::Value result = json::Value::object();
  result.set("sv", json::Value((*surface)->document_fingerprint()));
  result.set("value", std::move(value));
  result.set("view", json::Value(*view));
  return result;
}

runtime::Awaitable<protocol::Result<json::Value>> op_read(std::shared_ptr<Connection> connection, json::Value args) {
  co_return run_read(*connection, args);
}

}  // namespace qm::ipc
