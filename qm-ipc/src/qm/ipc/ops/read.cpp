// The op "read"; see read.hpp.
#include "qm/ipc/ops/read.hpp"

#include "qm/ipc/conn/reply_buffers.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/fingerprint.hpp"
#include "qm/surfaces/views.hpp"

#include <algorithm>
#include <cstring>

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

namespace {

// The reply to an outline read around the outline's text, pulled as it is
// sent: the reply's opening (its id, fingerprint and the rest before the
// value), the outline, its close. It holds the outline's source and a
// window of a piece or so of the reply, refilled as the pieces are taken.
class OutlineReply final : public PulledPayload {
 public:
  OutlineReply(std::string head, std::unique_ptr<surfaces::OutlineText> outline, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), outline_(std::move(outline)),
        size_(head_.size() + outline_->size() + tail_.size()) {}

  std::size_t size() const override { return size_; }

  bool write_next(char* out, std::size_t n) override {
    while (n > 0) {
      if (at_ == window_.size() && !refill(n)) return false;
      const std::size_t k = std::min(n, window_.size() - at_);
      std::memcpy(out, window_.data() + at_, k);
      out += k;
      n -= k;
      at_ += k;
    }
    return true;
  }

 private:
  // The next part of the reply in the window, at least `want` bytes of the
  // outline's when it has that many; false past the reply's end.
  bool refill(std::size_t want) {
    window_.clear();
    at_ = 0;
    while (window_.empty()) {
      switch (stage_++) {
        case 0:
          window_ = std::move(head_);
          break;
        case 1:
          outline_->write_some(window_, want);
          // More of the outline until it writes nothing.
          if (!window_.empty()) --stage_;
          break;
        case 2:
          window_ = std::move(tail_);
          break;
        default:
          return false;
      }
    }
    return true;
  }

  std::string head_, tail_;
  std::unique_ptr<surfaces::OutlineText> outline_;
  const std::size_t size_;
  std::string window_;
  std::size_t at_ = 0;
  int stage_ = 0;
};

// An outline reply from this size on is pulled as it is sent; a smaller one
// is written whole (a message framed in one piece by the socket).
constexpr std::size_t PULLED_REPLY_BYTES = 1024 * 1024;

}  // namespace

std::optional<OutMessage> write_read_reply(Connection& connection, const json::Value& id, const json::Value& args) {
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
  // read, as in run_read.
  const auto write_head = [&](std::string& reply) {
    reply += "{\"id\":";
    json::write_to(reply, id);
    reply += ",\"ok\":true,\"result\":{";
    if ((*surface)->incomplete()) reply += "\"incomplete\":true,";
    reply += "\"sv\":\"";
  };
  if (!text) {
    // The outline is read from a copy of its text, taken under the read
    // lock; the document is not held while the outline is worked out or
    // written.
    std::string head;
    write_head(head);
    std::string source;
    {
      session::DocReadLock doc = (*surface)->read_doc();
      source = surfaces::outline_source(doc.doc(), (*surface)->kind());
    }
    (*surface)->touch_session();
    const std::string sv = (*surface)->document_fingerprint();
    if (sv.size() != protocol::FINGERPRINT_CHARS) return std::nullopt;
    head += sv;
    head += "\",\"value\":";
    std::string tail = ",\"view\":\"outline\"}}";
    std::unique_ptr<surfaces::OutlineText> outline = surfaces::outline_text(std::move(source), (*surface)->kind());
    // A reply of many megabytes (a heading on every short line) is held
    // nowhere whole: the socket pulls it a frame at a time.
    if (head.size() + outline->size() + tail.size() >= PULLED_REPLY_BYTES) {
      return OutMessage::pulled_text(
          std::make_shared<OutlineReply>(std::move(head), std::move(outline), std::move(tail)));
    }
    std::string reply = std::move(head);
    reply.reserve(reply.size() + outline->size() + tail.size());
    outline->write_some(reply, outline->size());
    reply += tail;
    return OutMessage::text(std::move(reply));
  }
  // The text is written over a placeholder of the fingerprint's fixed length,
  // filled in afterwards. The reply of a large document is built in a spare
  // buffer when there is one (see reply_buffers.hpp); a small one leaves the
  // spares alone.
  std::string reply = (*surface)->is_large() ? take_reply_buffer() : std::string();
  const auto refused = [&reply] {
    give_back_reply_buffer(std::move(reply));
    return std::nullopt;
  };
  write_head(reply);
  const std::size_t sv_at = reply.size();
  reply.append(protocol::FINGERPRINT_CHARS, '0');
  reply += "\",\"value\":";
  {
    session::DocReadLock doc = (*surface)->read_doc();
    if (surfaces::write_text_view(doc.doc(), (*surface)->kind(), *open_post, reply)) return refused();
  }
  (*surface)->touch_session();
  const std::string sv = (*surface)->document_fingerprint();
  if (sv.size() != protocol::FINGERPRINT_CHARS) return refused();
  reply.replace(sv_at, sv.size(), sv);
  reply += ",\"view\":\"text\"}}";
  return OutMessage::text(std::move(reply));
}

}  // namespace qm::ipc
