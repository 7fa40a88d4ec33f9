// Surface feeds, the client side of the relay and the op "frames"; see
// frames.hpp.
#include "qm/ipc/relay/frames.hpp"

#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/session/relay.hpp"

namespace qm::ipc {

using runtime::detail::SelectAccess;

protocol::Result<SurfaceFeed> SurfaceFeed::open(std::shared_ptr<session::WarmSession> surface) {
  SurfaceFeed feed;
  feed.status_ = surface->status_receiver();
  feed.watching_status_ = true;
  feed.subscriber_ = surface->subscribe();
  if (auto ended = surface->ended_error()) {
    feed.subscriber_.reset();
    return std::move(*ended);
  }
  return feed;
}

void SurfaceFeed::check_status() {
  if (!watching_status_ || !status_.ready()) return;
  const bool gone = status_.sender_gone();
  const session::SessionStatus now = status_.get_and_update();
  if (!gone && !now.is_ended()) return;
  // Released (or refused for good): nothing more will come. Dropping the
  // subscription closes the stream after what is already queued.
  watching_status_ = false;
  status_.reset();
  if (subscriber_) subscriber_.session()->drop_subscriber(subscriber_.id());
}

SurfaceFeed::Next SurfaceFeed::try_next() {
  check_status();
  Next next;
  if (std::optional<session::SharedBytes> item = subscriber_.receiver().try_recv()) {
    next.step = Step::item;
    next.bytes = std::move(*item);
  } else if (subscriber_.receiver().finished()) {
    next.step = Step::ended;
  }
  return next;
}

void SurfaceFeed::abandon() {
  watching_status_ = false;
  status_.reset();
  subscriber_.release();
  subscriber_ = session::SubscriberGuard();
}

bool SurfaceFeed::ready() const {
  return subscriber_.receiver().ready() || (watching_status_ && status_.ready());
}

void SurfaceFeed::attach(const std::shared_ptr<runtime::detail::Waiter>& w) {
  SelectAccess::attach(subscriber_.receiver(), w);
  if (watching_status_) SelectAccess::attach(status_, w);
}

void SurfaceFeed::detach(const runtime::detail::Waiter* w) noexcept {
  SelectAccess::detach(subscriber_.receiver(), w);
  SelectAccess::detach(status_, w);
}

runtime::Awaitable<bool> relay_client_message(SurfaceFeed& feed, std::string_view bytes,
                                              const OutboundQueue::Sender& out) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  session::WarmSession& surface = *feed.surface();
  auto handle = [&] { return session::handle_client_sync(surface, feed.id(), session::ByteView(data, bytes.size())); };
  // A large message, or any on a large document, is handled on the offload
  // pool: it may hold a thread for long. So is any while long work on the
  // document goes on there: it would wait for that work on this worker.
  const bool elsewhere = surface.apply_is_long(bytes.size()) || surface.has_long_work();
  session::ClientSyncOutcome outcome = co_await session::offload_long_work(surface, elsewhere, handle);
  // A write waiting for the service is on disk before the client's next
  // message is read; the sync holds up neither the document nor the worker.
  if (outcome.sync_kept) (void)co_await runtime::offload([&surface] { return surface.sync_kept(); });
  switch (outcome.kind) {
    case session::ClientSyncOutcome::Kind::reply:
      co_await out.send(OutMessage::binary(std::string(outcome.reply.begin(), outcome.reply.end())));
      co_return true;
    case session::ClientSyncOutcome::Kind::nothing:
      co_return true;
    case session::ClientSyncOutcome::Kind::refusal:
      break;
  }
  co_return false;
}

namespace {

// A protocol 2 connection's relay in frames mode: the feed of its one
// handle's surface.
class FeedRelay final : public FramesRelay {
 public:
  explicit FeedRelay(SurfaceFeed feed) : feed_(std::move(feed)) {}

  Next to_client() override {
    SurfaceFeed::Next next = feed_.try_next();
    Next out;
    if (next.step == SurfaceFeed::Step::item) {
      out.step = Step::item;
      out.bytes.assign(next.bytes->begin(), next.bytes->end());
    } else if (next.step == SurfaceFeed::Step::ended) {
      out.step = Step::ended;
    }
    return out;
  }

  runtime::Awaitable<bool> from_client(std::string_view bytes, const OutboundQueue::Sender& out) override {
    return relay_client_message(feed_, bytes, out);
  }

  void abandon() override { feed_.abandon(); }

  bool ready() const override { return feed_.ready(); }

 private:
  void attach(const std::shared_ptr<runtime::detail::Waiter>& w) override { SelectAccess::attach(feed_, w); }
  void detach(const runtime::detail::Waiter* w) noexcept override { SelectAccess::detach(feed_, w); }

  SurfaceFeed feed_;
};

}  // namespace

protocol::Result<std::unique_ptr<FramesRelay>> op_frames(Connection& connection, const json::Value& args) {
  auto surface = resolve_handle(connection, args);
  if (!surface) return surface.error();
  const bool alone = op_state(connection).handles.size() == 1;
  const bool no_subs = op_state(connection).subs.empty();
  if (!alone || !no_subs || connection.inflight.load() != 0) {
    return protocol::make_error(protocol::ErrorCode::invalid_op,
                                "frames needs exactly this one handle and nothing in flight");
  }
  auto feed = SurfaceFeed::open(std::move(*surface));
  if (!feed) return feed.error();
  return std::unique_ptr<FramesRelay>(std::make_unique<FeedRelay>(std::move(*feed)));
}

}  // namespace qm::ipc
