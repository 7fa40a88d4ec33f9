#include "qm/transport/resolve.hpp"

#include "qm/runtime/queue.hpp"

#include <boost/asio/this_coro.hpp>

namespace qm::transport::detail {
namespace {

// The system resolver runs in a task of its own: it cannot be cancelled, and
// an opening that gives up must not wait for it.
Awaitable<void> resolve_task(std::string host, std::uint16_t port, runtime::BoundedQueue<Resolved>::Sender out) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (ec) {
    out.try_send(Resolved(ec.message()));
    co_return;
  }
  Endpoints list;
  for (auto const& r : results) list.push_back(r.endpoint());
  out.try_send(Resolved(std::move(list)));
}

}  // namespace

Awaitable<Resolved> resolve(Transport const& t, ServiceUrl const& url) {
  error_code ec;
  auto literal = net::ip::make_address(url.host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(literal, url.port)};
  if (auto const& custom = t.options().resolver) {
    Endpoints list;
    for (ResolvedEndpoint const& e : custom(url.host, url.port)) {
      auto address = net::ip::make_address(e.address, ec);
      if (!ec) list.emplace_back(address, e.port);
    }
    if (list.empty()) co_return Resolved(std::string("failed to lookup address information: Name or service not known"));
    co_return list;
  }
  auto [tx, rx] = runtime::BoundedQueue<Resolved>::create(1);
  runtime::spawn(co_await net::this_coro::executor, resolve_task(url.host, url.port, std::move(tx)), "resolve")
      .detach();
  auto result = co_await rx.recv();
  if (!result) co_return Resolved(std::string("name resolution ended without an answer"));
  co_return std::move(*result);
}

}  // namespace qm::transport::detail
