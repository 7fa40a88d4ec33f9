// The transport's choice of address (realtime host or API host), its memory
// of failed realtime hosts, the connector, and the texts of a failed connect.
// The WebSocket work itself lives in upstream.cpp.
#include "qm/transport/transport.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/refusal.hpp"
#include "qm/unicode/whitespace.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace qm::transport {

namespace net = boost::asio;

void throw_exception_from_error(LinkError const& e, boost::source_location const&) {
  throw std::runtime_error(e.message.empty() ? e.detail : e.message);
}

void throw_exception_from_error(RoomConnectError const& e, boost::source_location const&) {
  throw std::runtime_error(describe_connect_error(e));
}

std::pair<UpstreamLink, PumpEnds> make_link_channels() {
  auto [out_tx, out_rx] = OutgoingQueue::create(LINK_QUEUE);
  auto [in_tx, in_rx] = IncomingQueue::create(LINK_QUEUE);
  auto backlog = std::make_shared<LinkBacklog>();
  return {UpstreamLink{std::move(out_tx), std::move(in_rx), false, backlog},
          PumpEnds{std::move(out_rx), std::move(in_tx), backlog}};
}

runtime::Awaitable<bool> UpstreamLink::send(std::vector<std::uint8_t> bytes) {
  // Counted before the hand-over: the pump may write it and lower the
  // count before this task runs again.
  std::shared_ptr<LinkBacklog> counted = backlog;
  const std::size_t size = bytes.size();
  if (counted) counted->add(size);
  const bool handed = co_await outgoing.send(std::move(bytes));
  if (!handed && counted) counted->remove(size);
  co_return handed;
}

LinkError link_error_from_close(std::optional<CloseFrame> const& frame) {
  if (!frame || frame->code == 0) return LinkError({}, {}, std::nullopt, 1006, false);
  return LinkError(frame->reason, {}, std::nullopt, frame->code, false);
}

Transport::Transport(std::string api_root, std::string token, std::string user_agent, RealtimeHosts realtime_hosts,
                     std::shared_ptr<boost::asio::ssl::context> tls, TransportOptions options)
    : api_root_(std::move(api_root)),
      token_(std::move(token)),
      user_agent_(std::move(user_agent)),
      realtime_hosts_(std::move(realtime_hosts)),
      tls_(std::move(tls)),
      options_(std::move(options)) {
  if (!tls_) throw std::invalid_argument("Transport needs a TLS context");
}

std::chrono::steady_clock::time_point Transport::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::optional<std::string> Transport::realtime_host_for(std::string_view api_host) {
  auto it = realtime_hosts_.find(std::string(api_host));
  if (it == realtime_hosts_.end() || it->second == api_host) return std::nullopt;
  std::string const& rt = it->second;
  if (!realtime_host_acceptable(rt, api_host)) return std::nullopt;
  auto t = now();
  std::lock_guard lock(bad_hosts_mu_);
  auto bad = bad_hosts_.find(rt);
  if (bad != bad_hosts_.end()) {
    // Whole seconds elapsed, as the memory is kept in seconds.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(t - bad->second);
    if (elapsed < options_.bad_host_memory) return std::nullopt;
    bad_hosts_.erase(bad);
  }
  return rt;
}

void Transport::record_bad_host(std::string const& rt) {
  auto t = now();
  std::lock_guard lock(bad_hosts_mu_);
  bad_hosts_[rt] = t;
}

runtime::Awaitable<ConnectResult> connect_room(std::shared_ptr<Transport> transport, std::string room,
                                               std::string kind) {
  auto address = websocket_address(transport->api_root(), room, kind);
  if (!address) {
    co_return RoomConnectError(LinkError({}, address.error().text, std::nullopt, std::nullopt, true), {});
  }
  if (auto rt = transport->realtime_host_for(api_host(transport->api_root()))) {
    auto link = co_await open_upstream_socket(transport, realtime_address(*rt, *address),
                                              transport->options().realtime_answer_timeout);
    if (link) {
      link->via_realtime = true;
      co_return std::move(*link);
    }
    // An attempt cut short because the caller gave up says nothing about the
    // host: leave it out of the memory and stop here.
    auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) {
      throw boost::system::system_error(net::error::operation_aborted);
    }
    transport->record_bad_host(*rt);
  }
  auto link = co_await open_upstream_socket(transport, *address, transport->options().api_answer_timeout);
  if (link) co_return std::move(*link);
  co_return RoomConnectError(std::move(link).error(), without_user_info(*address));
}

std::string describe_connect_error(RoomConnectError const& e) {
  using qm::fill;
  std::string_view d = unicode::trim(e.detail, unicode::Space::unicode);
  if (e.status) {
    unsigned status = *e.status;
    switch (status) {
      case 401:
        return fill(
            "unknown to the service (401) at {}: {}\nThe token was presented; this deployment has no record of the "
            "agent behind it. That is provisioning, not room permission \u2014 ask whoever runs this deployment to "
            "register the agent. A different deployment may accept the same token.",
            e.url, d.empty() ? std::string_view("the bearer was rejected") : d);
      case 403: {
        if (d.find("error code: 1010") != std::string_view::npos) {
          return fill(
              "refused by the edge (403, Cloudflare 1010) in front of {}\nkeelhub never saw this request, so it "
              "says nothing about room access. The socket path is the supported one; a plain HTTP probe of a "
              "websocket route trips this.",
              e.url);
        }
        std::string reason = protocol::close_reason_text(d);
        if (auto explanation = protocol::explain_refusal_reason(reason)) {
          return fill("refused (403) by {}: {}\n{}", e.url, reason, *explanation);
        }
        return fill(
            "refused (403) by {}: {}\nThe service knows this agent and the room refuses it: below write power, or "
            "not authorized for the room's surfaces. A room admin fixes this, not a token.",
            e.url, d.empty() ? std::string_view("no detail given") : d);
      }
      case 404:
        return fill(
            "not found (404) at {}\nEither the room id is wrong or this account is not a member \u2014 non-members "
            "are told 404 so a room's existence stays hidden. Check the id, then ask for an invite.",
            e.url);
      case 426:
        return fill("{} answers websocket only (426): use the client, not an HTTP probe.", e.url);
      case 502:
      case 503:
      case 504:
        return fill(
            "not being served right now ({}) at {}\nThe edge answered for a service that is restarting, being "
            "rolled out, or (504) too slow to answer. Nobody fixes this: a watcher retries on its own, a one-shot "
            "command retries briefly and can be run again in a minute.",
            status, e.url);
      default:
        return fill("cannot open {}: HTTP {}: {}", e.url, status, d);
    }
  }
  if (e.close) {
    LinkError le = e.link_error();
    return protocol::explain_upstream_close(le.view());
  }
  return fill("cannot open {}: {}", e.url, e.message);
}

namespace {

class TransportConnector final : public Connector {
 public:
  explicit TransportConnector(std::shared_ptr<Transport> t) : transport_(std::move(t)) {}
  runtime::Awaitable<ConnectResult> connect(std::string room, std::string kind) override {
    return connect_room(transport_, std::move(room), std::move(kind));
  }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace

std::shared_ptr<Connector> make_connector(std::shared_ptr<Transport> transport) {
  return std::make_shared<TransportConnector>(std::move(transport));
}

}  // namespace qm::transport
