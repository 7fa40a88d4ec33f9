// The protocol 1 surface relay; see protocol_one.hpp.
#include "qm/ipc/relay/protocol_one.hpp"

#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include "qm/ipc/conn/credential.hpp"
#include "qm/ipc/relay/frames.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/conn/session_id.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/json/fill.hpp"
#include "qm/runtime/select.hpp"
#include "qm/session/manager.hpp"

namespace qm::ipc {

using runtime::Awaitable;

namespace {

// Gives the text of the first check that fails, or nullopt when the client may go on. The peer
// check comes before the others, so a client with the wrong uid gets that message whatever
// credential, room or kind it sent.
std::optional<std::string> refusal_of(const IpcServer& server, const protocol::ProtocolOne& opening,
                                      std::optional<uid_t> peer_uid, bool peer_bad) {
  if (peer_bad) {
    // `peer_bad` covers both an unreadable uid and a wrong one; only the second has a number to
    // put in the message.
    if (!peer_uid) return std::string("the peer's uid cannot be read; this session serves its own user only");
    return qm::fill("uid {} is not this session's user", *peer_uid);
  }
  if (!credential_matches(opening.fp, server.fingerprint)) return std::string("a different credential; dial your own surface");
  if (opening.room.empty() || opening.kind.empty()) return std::string("no room or kind");
  return std::nullopt;
}

std::string as_text(const session::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

Awaitable<void> serve_protocol_one(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server,
                                   protocol::ProtocolOne opening, std::optional<uid_t> peer_uid, bool peer_bad,
                                   runtime::ScopedTask reader, InboundQueue::Receiver incoming) {
  std::optional<std::string> refused = refusal_of(*server, opening, peer_uid, peer_bad);
  std::shared_ptr<session::WarmSession> surface;
  // Held until the feed's subscription keeps it in use.
  session::Holder held;
  // A refused opening never reaches the session manager, so it warms no surface. Later failures
  // also land in `refused`, which gives all of them the one exit below.
  if (!refused) {
    auto acquired = co_await op_state(*server).sessions->acquire_warm_surface(opening.room, opening.kind);
    if (acquired) {
      surface = std::move(acquired->session);
      held = std::move(acquired->holder);
    } else {
      refused = acquired.error().message;
    }
  }
  // Subscribed before the welcome, with no wait since the acquire: a
  // surface released in between (memory budget, warm cap) is refused here
  // instead of leaving the relay attached to a surface that never sends.
  SurfaceFeed feed;
  if (!refused) {
    auto opened = SurfaceFeed::open(surface);
    if (opened) {
      feed = std::move(*opened);
    } else {
      refused = opened.error().message;
    }
  }
  // Let go on both paths: either the feed is subscribed by now, or the client is about to be
  // refused.
  held.reset();
  if (refused) {
    // Written straight to the socket, since the outbound queue and its writer do not exist yet.
    co_await socket->write(OutMessage::text(protocol::encode_refusal_frame(*refused)));
    co_await close_socket(*socket, 1000, "");
    co_return;
  }

  const std::string welcome =
      protocol::encode_welcome_frame(surface->via_realtime_host() ? "rt" : "api", new_session_id());
  // Goes out before the writer starts, so no relayed message can overtake the welcome. What the
  // surface sends meanwhile waits in the feed, which is already subscribed.
  if (!co_await socket->write(OutMessage::text(welcome))) co_return;
  const int send_buffer = CLIENT_SOCKET_BUFFER;
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);

  const runtime::Executor strand = co_await boost::asio::this_coro::executor;
  auto [outbound_tx, outbound_rx] = make_outbound_queue(SURFACE_OUTBOUND_QUEUE);
  // (A named variable: g++ 12 destroys a braced temporary in a coroutine's
  // call twice.)
  WriterOptions writer_options{false, server->outbound_stall, server};
  runtime::TaskHandle writer = runtime::spawn_on(
      strand, run_writer(std::move(outbound_rx), socket, std::move(writer_options)), "ipc surface writer");

  for (bool relaying = true; relaying;) {
    // Gives the position of the ready argument: 0 for the client's messages, 1 for the feed.
    const std::size_t ready = co_await runtime::select(incoming, feed);
    if (ready == 0) {
      std::optional<InMessage> message = incoming.try_recv();
      if (!message) {
        // An empty receive alone does not end the relay; unless the queue has finished, the loop
        // selects again.
        if (incoming.finished()) relaying = false;
        continue;
      }
      switch (message->kind) {
        case InMessage::Kind::binary:
          // The relay gets only a view of the data, so `message` has to outlive this await.
          if (!co_await relay_client_message(feed, message->data, outbound_tx)) {
            // Queued rather than written directly, so it follows the answers already in the queue.
            co_await outbound_tx.send(OutMessage::close(1013, "the warm session cannot hold more writes"));
            relaying = false;
          }
          break;
        // Text frames are ignored and leave the connection open.
        case InMessage::Kind::text:
          break;
        case InMessage::Kind::too_large:
        case InMessage::Kind::refused:
        case InMessage::Kind::closed:
          relaying = false;
          break;
      }
    } else {
      SurfaceFeed::Next next = feed.try_next();
      if (next.step == SurfaceFeed::Step::item) {
        co_await outbound_tx.send(OutMessage::binary(as_text(*next.bytes)));
      } else if (next.step == SurfaceFeed::Step::ended) {
        // A step of `nothing` falls through to the next select, for instance after a status change
        // that did not end the surface.
        relaying = false;
      }
    }
  }

  // The order matters: unsubscribe, give up this coroutine's sender so that it no longer holds the
  // queue open, then wait for the writer. The reader task is let go only after the writer is done.
  feed.unsubscribe();
  outbound_tx.reset();
  co_await writer.join();
  reader = runtime::ScopedTask();
}

}  // namespace qm::ipc
