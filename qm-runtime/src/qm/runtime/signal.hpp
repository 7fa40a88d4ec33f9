// A stream of notifications for one POSIX signal (SIGTERM, SIGINT...).
//
// Guarantees:
// - From `listen` on, every delivery of the signal is counted; signals that
//   arrive while nobody waits are kept (as a count) for the next `recv` /
//   `try_recv`, so none is lost between two waits.
// - `recv` waits for one and consumes it; the stream is Selectable
//   (`ready()`: at least one delivery is pending).
// - While a stream exists the signal's default action (ending the process)
//   does not happen; destroying the stream restores nothing and stops
//   listening.
//
// Thread safety: a stream belongs to one task; create it with an executor of
// the context that task runs on (the daemon uses the main thread's context).
#pragma once

#include "qm/runtime/wait.hpp"

#include <boost/system/error_code.hpp>

#include <memory>

namespace qm::runtime {

class SignalStream final : public Selectable {
 public:
  SignalStream();  // not listening: never ready
  SignalStream(SignalStream&&) noexcept;
  SignalStream& operator=(SignalStream&&) noexcept;
  ~SignalStream();

  // Starts listening for `signal_number`. On failure `ec` is set and the
  // returned stream does not listen.
  static SignalStream listen(Executor ex, int signal_number, boost::system::error_code& ec);

  bool listening() const;
  // Waits for a delivery and consumes it; returns the signal number.
  Awaitable<int> recv();
  // Consumes one pending delivery without waiting.
  bool try_recv();

  bool ready() const override;

  struct State;

 private:
  void attach(const std::shared_ptr<detail::Waiter>& w) override;
  void detach(const detail::Waiter* w) noexcept override;
  std::shared_ptr<State> st_;
};

}  // namespace qm::runtime
