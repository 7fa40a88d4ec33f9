#include "qm/transport/pump.hpp"

#include "qm/json/fill.hpp"
#include "qm/runtime/growing_buffer.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/task.hpp"
#include "qm/transport/link_silence.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <limits>
#include <vector>

namespace qm::transport::detail {
namespace {

// How a message of the service grows as it is read: in place up to
// 256 KiB, then in blocks made on the offload pool, so that a document of
// megabytes costs the worker neither the copies nor the page faults (see
// growing_buffer.hpp). The link's own limit on a message is the stream's.
constexpr runtime::Growth SERVICE_MESSAGE_GROWTH{256 * 1024, 64 * 1024, std::numeric_limits<std::size_t>::max()};

// One read of the reader task, handed to the pump.
struct ReadResult {
  bool message = false;
  std::vector<std::uint8_t> payload;  // message
  error_code ec;                      // failure
  std::optional<CloseFrame> close;    // failure by a Close frame (code 0: no code)
};

using ReadQueue = runtime::BoundedQueue<ReadResult>;
using GoQueue = runtime::BoundedQueue<char>;

// Reads one message, hands it over, and reads the next only when the pump
// says so (after it has queued the message for the upstream task).
// `close_seen` is set by the stream's control callback when a Close frame
// arrives: a read that then fails (in the closing handshake or its
// teardown) still reports that frame. The message is read piece by piece so
// that a large one arriving slowly counts as the service talking.
Awaitable<void> reader_task(std::shared_ptr<Ws> ws, std::shared_ptr<std::atomic<bool>> close_seen,
                            std::shared_ptr<Hearing> hearing, ReadQueue::Sender out, GoQueue::Receiver go) {
  for (;;) {
    // The message is read straight into the bytes it is handed over in.
    std::vector<std::uint8_t> payload;
    auto buffer = net::dynamic_buffer(payload);
    hearing->now();
    hearing->reading.store(true);
    error_code ec;
    std::size_t frame_rest = 0;
    do {
      if (runtime::must_grow(SERVICE_MESSAGE_GROWTH, payload, frame_rest)) {
        co_await runtime::grow_for_read(SERVICE_MESSAGE_GROWTH, payload, frame_rest);
      }
      auto [read_ec, n] = co_await ws->async_read_some(buffer, SERVICE_MESSAGE_GROWTH.read, use_tuple);
      (void)n;
      ec = read_ec;
      hearing->now();
      if (!ec) frame_rest = ws->read_size_hint(1);
    } while (!ec && !ws->is_message_done());
    hearing->reading.store(false);
    ReadResult r;
    if (ec) {
      r.ec = ec;
      if (ec == websocket::error::closed || close_seen->load()) {
        auto const& reason = ws->reason();
        r.close = CloseFrame{static_cast<std::uint16_t>(reason.code),
                             std::string(reason.reason.data(), reason.reason.size())};
      }
    } else {
      r.message = true;
      r.payload = std::move(payload);
    }
    bool failed = !r.message;
    if (!co_await out.send(std::move(r)) || failed) co_return;
    if (!co_await go.recv()) co_return;
  }
}


// The link error of a failed read, by client.
LinkError read_failure(ReadResult const& r, Client which) {
  // A message over the link's limit: the document cannot be taken whole, and
  // connecting again would fail the same way. Final, with its own text.
  if (r.ec == websocket::error::message_too_big) return LinkError(r.ec.message(), TOO_LARGE_TEXT, std::nullopt, 1009, false);
  if (r.close) {
    if (which == Client::second) return link_error_from_close(r.close);
    if (r.close->code == 0) return LinkError({}, {}, std::nullopt, 1005, false);
    return LinkError(r.close->reason, {}, std::nullopt, r.close->code, false);
  }
  // The connection ended without a Close frame.
  bool ended = r.ec == net::error::eof || r.ec == net::ssl::error::stream_truncated;
  if (ended && which == Client::second) return LinkError({}, {}, std::nullopt, 1006, false);
  return LinkError(r.ec.message(), {}, std::nullopt, 1006, false);
}

struct PumpSettings {
  std::shared_ptr<LinkClock> clock;
  runtime::TimePoint opened;
  std::chrono::nanoseconds ping_interval;
  std::chrono::nanoseconds close_timeout;
  std::chrono::nanoseconds silence_limit;
};

// A write (message or Ping) failed. The read side may know better: the
// service's Close frame or the connection's end may be what broke the
// write. Closing the socket ends the pending read at once; if it then reports
// a failure of its own (a Close frame, an end of stream, an I/O error) that
// is the link's account, otherwise the write's error is. Messages read before
// are still queued, in order.
Awaitable<std::optional<LinkError>> after_write_failure(error_code write_ec, Ws& ws, ReadQueue::Receiver& reads,
                                                        GoQueue::Sender& go, IncomingQueue::Sender& incoming,
                                                        Client which) {
  error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
  for (;;) {
    auto r = co_await reads.recv();
    if (!r) break;
    if (r->message) {
      if (!co_await incoming.send(LinkFrame(std::move(r->payload)))) co_return std::nullopt;
      go.try_send('g');
      continue;
    }
    bool ours = r->ec == net::error::operation_aborted || r->ec == net::error::bad_descriptor;
    if (r->close || !ours) co_return read_failure(*r, which);
    break;
  }
  co_return transient(write_ec.message());
}

Awaitable<void> pump(std::shared_ptr<Ws> ws, PumpEnds ends, Client which, PumpSettings settings) {
  Executor ex = co_await net::this_coro::executor;
  // From here on a closing handshake, either side's, is bounded.
  websocket::stream_base::timeout opt{settings.close_timeout, websocket::stream_base::none(), false};
  ws->set_option(opt);

  auto close_seen = std::make_shared<std::atomic<bool>>(false);
  auto hearing = std::make_shared<Hearing>(settings.clock);
  // Pongs (and the service's own Pings) are signs of life too.
  ws->control_callback([close_seen, hearing](websocket::frame_type kind, beast::string_view) {
    hearing->now();
    if (kind == websocket::frame_type::close) close_seen->store(true);
  });

  auto [read_tx, read_rx] = ReadQueue::create(1);
  auto [go_tx, go_rx] = GoQueue::create(1);
  runtime::Notify ping_due;
  runtime::ScopedTask pings(runtime::spawn_on(
      ex, tick_pings(settings.clock, settings.opened, settings.ping_interval, ping_due), "upstream pings"));
  runtime::ScopedTask reader(runtime::spawn_on(
      ex, reader_task(ws, close_seen, hearing, std::move(read_tx), std::move(go_rx)), "upstream reader"));
  std::shared_ptr<AnyStream> connection(ws, &ws->next_layer());
  runtime::ScopedTask silence(
      runtime::spawn_on(ex, watch_silence(connection, hearing, settings.silence_limit), "upstream silence"));
  OutgoingQueue::Receiver& outgoing = ends.outgoing;
  IncomingQueue::Sender& incoming = ends.incoming;
  LinkBacklog* backlog = ends.backlog.get();

  std::optional<LinkError> failure;
  bool silent = false;
  while (!failure && !silent) {
    std::size_t which_source = co_await runtime::select(ping_due, outgoing, read_rx);
    if (which_source == 0) {
      if (!ping_due.try_take()) continue;
      auto [ec] = co_await ws->async_ping({}, use_tuple);
      if (ec) {
        failure = co_await after_write_failure(ec, *ws, read_rx, go_tx, incoming, which);
        silent = !failure;
      }
    } else if (which_source == 1) {
      auto item = outgoing.try_recv();
      if (!item) {
        if (!outgoing.finished()) continue;
        // The upstream task dropped the link: say goodbye, report nothing.
        auto [ec] = co_await ws->async_close(websocket::close_code::normal, use_tuple);
        (void)ec;
        break;
      }
      ws->binary(true);
      auto [ec, n] = co_await ws->async_write(net::buffer(*item), use_tuple);
      (void)n;
      if (backlog) backlog->remove(item->size());
      if (item->size() >= SERVICE_MESSAGE_GROWTH.in_place) runtime::release_on_pool(ex, std::move(*item));
      if (ec) {
        failure = co_await after_write_failure(ec, *ws, read_rx, go_tx, incoming, which);
        silent = !failure;
      }
    } else {
      auto r = read_rx.try_recv();
      if (!r) {
        // The reader ended without a word; cannot happen while it runs.
        if (read_rx.finished()) failure = LinkError({}, {}, std::nullopt, 1006, false);
        continue;
      }
      if (!r->message) {
        failure = read_failure(*r, which);
        break;
      }
      if (!co_await incoming.send(LinkFrame(std::move(r->payload)))) {
        silent = true;  // nobody reads the link any more
        break;
      }
      go_tx.try_send('g');
    }
  }
  // However the closed socket showed up (a failed read or write), a link
  // the silence watch closed is reported as such.
  if (failure && hearing->expired.load()) {
    failure = transient(qm::fill("no answer from the service within {}", timeout_text(settings.silence_limit)));
  }
  silence = runtime::ScopedTask();
  if (failure) co_await incoming.send(std::move(*failure));
  error_code ignored;
  beast::get_lowest_layer(*ws).close(ignored);
}

}  // namespace

UpstreamLink start_pump(Attempt& a, Executor const& strand, Client which, Transport const& t) {
  auto [link, ends] = make_link_channels();
  std::shared_ptr<LinkClock> clock = t.options().link_clock ? t.options().link_clock : runtime::steady_timer_clock();
  // The link opens now: its first Ping falls due one interval later.
  const runtime::TimePoint opened = clock->now();
  PumpSettings settings{std::move(clock), opened, t.options().ping_interval, t.options().close_timeout,
                        t.options().silence_limit};
  runtime::spawn_on(strand, pump(std::move(a.ws), std::move(ends), which, settings), "upstream pump").detach();
  return std::move(link);
}

}  // namespace qm::transport::detail
