// Client relays of a warm surface's Yjs messages: the shared piece of
// protocol 1 connections and of protocol 2 connections in frames mode, and
// the op "frames" that switches a protocol 2 connection with one handle to
// relaying binary Yjs sync messages.
//
// `SurfaceFeed` is one subscriber of a warm surface's message stream that
// also ends when the surface ends. A surface can be released at any moment
// (idle sweep, warm cap, memory budget), and releasing it removes the
// subscribers it has at that moment: a subscriber added a moment later
// would wait for ever on a surface that will never send again. The feed
// therefore takes its status receiver before subscribing, checks the
// status right after subscribing, and drops its own subscription once the
// status turns Ended later; its stream then ends after what was queued.
#pragma once

#include <memory>
#include <string_view>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/protocols.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/session/warm.hpp"

namespace qm::ipc {

class SurfaceFeed final : public runtime::Selectable {
 public:
  SurfaceFeed() = default;
  SurfaceFeed(SurfaceFeed&&) noexcept = default;
  SurfaceFeed& operator=(SurfaceFeed&&) noexcept = default;

  // Subscribes to the surface; its end body when the surface has ended (then
  // nothing stays subscribed).
  static protocol::Result<SurfaceFeed> open(std::shared_ptr<session::WarmSession> surface);

  enum class Step {
    item,     // `bytes` holds one whole message of the session
    nothing,  // nothing yet (select again)
    ended,    // the stream ended: released surface, dropped subscriber
  };
  struct Next {
    Step step = Step::nothing;
    session::SharedBytes bytes;
  };
  // Never waits; use after a select picked this feed.
  Next try_next();

  session::SubscriberId id() const { return subscriber_.id(); }
  const std::shared_ptr<session::WarmSession>& surface() const { return subscriber_.session(); }

  // Unsubscribes (announcing the client's awareness clients as gone).
  void unsubscribe() { subscriber_.reset(); }
  // Lets go without unsubscribing: the surface forgets the subscriber at
  // its next fan-out, once it finds the stream's receiving side gone.
  void abandon();

  bool ready() const override;

 private:
  void attach(const std::shared_ptr<runtime::detail::Waiter>& w) override;
  void detach(const runtime::detail::Waiter* w) noexcept override;
  void check_status();

  // Mutable: the guard hands out its receiver only through a non-const
  // accessor, and `ready()` (const) must look at it.
  mutable session::SubscriberGuard subscriber_;
  session::StatusWatch::Receiver status_;
  bool watching_status_ = false;
};

// Relays one binary message of the client to the feed's surface
// (`handle_client_sync`) and queues the answer, if any, on `out`. False when
// the surface refused the write: the caller ends the relay with 1013.
runtime::Awaitable<bool> relay_client_message(SurfaceFeed& feed, std::string_view bytes,
                                              const OutboundQueue::Sender& out);

// The op "frames": resolves the handle; refuses unless the connection holds
// exactly this one handle, has no subscription and no other request in
// flight ("frames needs exactly this one handle and nothing in flight");
// then subscribes to the handle's surface, for the connection to relay.
protocol::Result<std::unique_ptr<FramesRelay>> op_frames(Connection& connection, const json::Value& args);

}  // namespace qm::ipc
