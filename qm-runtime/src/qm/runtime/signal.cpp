// SignalStream over Asio's signal_set: a perpetual wait on the set counts
// deliveries into a small state that the module's waiters can park on.
//
// The signal_set's handler holds only a weak reference to the state, so the
// stream's owner alone decides when listening stops; the handler runs on the
// owner's executor, never concurrently with the owner.
#include "qm/runtime/signal.hpp"

#include <boost/asio/signal_set.hpp>

#include <cstdint>
#include <mutex>
#include <optional>

namespace asio = boost::asio;
using boost::system::error_code;

namespace qm::runtime {

struct SignalStream::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::uint64_t pending = 0;
  int signal_number = 0;
  detail::WaitList waiters;
  std::optional<asio::signal_set> set;

  void arm() {
    set->async_wait([weak = weak_from_this()](const error_code& ec, int) {
      auto st = weak.lock();
      if (!st || ec) return;
      {
        detail::Wakeups woken;
        std::lock_guard lk(st->mu);
        ++st->pending;
        st->waiters.wake_all(woken);
      }
      st->arm();
    });
  }
};

SignalStream::SignalStream() = default;
SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&&) noexcept = default;
SignalStream::~SignalStream() = default;

SignalStream SignalStream::listen(Executor ex, int signal_number, error_code& ec) {
  ec.clear();
  auto st = std::make_shared<State>();
  st->signal_number = signal_number;
  st->set.emplace(std::move(ex));
  st->set->add(signal_number, ec);
  SignalStream out;
  if (ec) return out;
  st->arm();
  out.st_ = std::move(st);
  return out;
}

bool SignalStream::listening() const { return st_ != nullptr; }

bool SignalStream::try_recv() {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  if (st_->pending == 0) return false;
  --st_->pending;
  return true;
}

Awaitable<int> SignalStream::recv() {
  while (!try_recv()) co_await detail::wait_ready(*this);
  co_return st_->signal_number;
}

bool SignalStream::ready() const {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  return st_->pending > 0;
}

void SignalStream::attach(const std::shared_ptr<detail::Waiter>& w) {
  if (!st_) return;  // never ready: parked until cancelled
  detail::Wakeups woken;
  std::lock_guard lk(st_->mu);
  if (st_->pending > 0)
    woken.claim(w);
  else
    st_->waiters.add(w);
}

void SignalStream::detach(const detail::Waiter* w) noexcept {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  st_->waiters.remove(w);
}

}  // namespace qm::runtime
