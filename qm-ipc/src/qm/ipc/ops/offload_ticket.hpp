// Offload tickets: which requests of a connection go to the offload pool,
// and the count of them per surface that keeps a later request on one of
// those surfaces behind them (see OffloadedWork in connection_state.hpp).
#pragma once

#include <memory>
#include <optional>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/request.hpp"
#include "qm/json/value.hpp"
#include "qm/runtime/wait.hpp"
#include "qm/session/warm.hpp"

namespace qm::ipc {

// A request of this connection on the offload pool, counted against its
// surface in the connection's `offloaded` (see OffloadedWork) until the
// ticket is dropped.
class OffloadTicket {
 public:
  OffloadTicket(std::shared_ptr<Connection> connection, const session::WarmSession* surface,
                std::optional<runtime::Executor> serial,
                std::optional<session::WarmSession::LongWork> long_work = std::nullopt)
      : connection_(std::move(connection)), surface_(surface), serial_(std::move(serial)),
        long_work_(std::move(long_work)) {}
  // (A moved-from ticket has no connection and counts nothing down.)
  OffloadTicket(OffloadTicket&&) noexcept = default;
  OffloadTicket(const OffloadTicket&) = delete;
  OffloadTicket& operator=(const OffloadTicket&) = delete;
  OffloadTicket& operator=(OffloadTicket&&) = delete;
  ~OffloadTicket();

  // The connection's pool strand.
  const std::optional<runtime::Executor>& serial() const { return serial_; }

 private:
  std::shared_ptr<Connection> connection_;
  const session::WarmSession* surface_;
  std::optional<runtime::Executor> serial_;
  // Held for a large request on a small document (see LongWork).
  std::optional<session::WarmSession::LongWork> long_work_;
};

// A ticket when the request's work belongs on the offload pool: its
// document is large, the request itself is (a 16 MiB append to a small
// document is as long as a read of a large one), long work on the document
// goes on there (the request would wait for it on the worker), or work of
// this connection on it is there already. None when it runs at once (a small request on a
// small document, or a handle that does not resolve: the runner answers
// that error).
std::optional<OffloadTicket> offload_ticket(const std::shared_ptr<Connection>& connection,
                                            const runtime::Executor& here, const Request& request);

}  // namespace qm::ipc
