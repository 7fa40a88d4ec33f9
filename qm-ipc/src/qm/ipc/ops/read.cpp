// The op "read"; see read.hpp.
#include "qm/ipc/ops/read.hpp"

#include "qm/ipc/conn/reply_buffers.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/fingerprint.hpp"
#include "qm/surfaces/views.hpp"

namespace qm::ipc {

namespace {

// The open composer post of the handle in `args`, which may have been closed
// since its surface was resolved.
protocol::Result<std::optional<std::string>> open_post_of(Connection& connection, const json::Value& args) {
  auto cell = lookup_handle_entry(connection, args);
  if (!cell) return cell.error();
  return (*cell)->get();
}

}  // namespace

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
    auto open_post = open_post_of(connection, args);
    if (!open_post) return open_post.error();
    protocol::Result<json::Value> read = [&] {
      session::DocReadLock doc = (*surface)->read_doc();
      return surfaces::read_view(doc.doc(), (*surface)->kind(), *open_post, *view, args);
    }();
    if (!read) return read.error();
    value = std::move(*read);
  }
  (*surface)->touch_session();

  json::Value result = json::Value::object();
  // The document lacks an update from the service it could not apply.
  if ((*surface)->incomplete()) result.set("incomplete", json::Value(true));
  result.set("sv", json::Value((*surface)->document_fingerprint()));
  result.set("value", std::move(value));
  result.set("view", json::Value(*view));
  return result;
}

bool read_stays_short(const json::Value& args, const session::WarmSession& document) {
  const std::string* view = args.find_string("view");
  // The reply's fingerprint is long work too when it must be worked out
  // anew for a document that has seen many clients.
  return (view == nullptr || !surfaces::view_reads_document(document.kind(), *view)) &&
         document.fingerprint_stays_short(false);
}

std::optional<std::string> write_read_reply(Connection& connection, const json::Value& id, const json::Value& args) {
  const std::string* view = args.find_string("view");
  if (view == nullptr) return std::nullopt;
  const bool text = *view == "text";
  if (!text && *view != "outline") return std::nullopt;
  auto surface = resolve_handle(connection, args);
  if (!surface) return std::nullopt;
  if (!text && !surfaces::writes_outline_view((*surface)->kind())) return std::nullopt;
  auto open_post = open_post_of(connection, args);
  if (!open_post) return std::nullopt;
  // The reply as encode_reply writes it, its keys in byte order
  // ("incomplete" < "sv" < "value" < "view"). The fingerprint follows the
  // read, as in run_read: it is written over a placeholder of its fixed
  // length afterwards.
  // The reply of a large document is built in a spare buffer when there is
  // one (see reply_buffers.hpp); a small one leaves the spares alone.
  std::string reply = (*surface)->is_large() ? take_reply_buffer() : std::string();
  const auto refused = [&reply] {
    give_back_reply_buffer(std::move(reply));
    return std::nullopt;
  };
  reply += "{\"id\":";
  json::write_to(reply, id);
  reply += ",\"ok\":true,\"result\":{";
  if ((*surface)->incomplete()) reply += "\"incomplete\":true,";
  reply += "\"sv\":\"";
  const std::size_t sv_at = reply.size();
  reply.append(protocol::FINGERPRINT_CHARS, '0');
  reply += "\",\"value\":";
  {
    session::DocReadLock doc = (*surface)->read_doc();
    if (!text)
      surfaces::write_outline_view(doc.doc(), (*surface)->kind(), reply);
    else if (surfaces::write_text_view(doc.doc(), (*surface)->kind(), *open_post, reply))
      return refused();
  }
  (*surface)->touch_session();
  const std::string sv = (*surface)->document_fingerprint();
  if (sv.size() != protocol::FINGERPRINT_CHARS) return refused();
  reply.replace(sv_at, sv.size(), sv);
  reply += text ? ",\"view\":\"text\"}}" : ",\"view\":\"outline\"}}";
  return reply;
}

}  // namespace qm::ipc
