// The waiter behind every wait of the module, and the fair select.
//
// A Waiter is one parked coroutine. It completes exactly once: either a
// source wakes it (success) or its cancellation slot fires
// (operation_aborted); whichever comes first wins through an atomic flag.
// The completion is always posted to the coroutine's own executor (its
// strand), never run inline, so a wake-up from another thread or from inside
// a source's lock cannot re-enter the waiting code, and the cancellation
// slot is only touched on that strand. It is posted as a continuation of
// the waking handler (asio::defer): a worker thread that wakes a waiter
// runs it itself after its current handler instead of waking the other
// worker, which costs a reactor interrupt and a futex per hand-off (the
// reader, connection loop and writer of one connection hand off on every
// request).
#include "qm/runtime/wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>

namespace asio = boost::asio;
using boost::system::error_code;

namespace qm::runtime::detail {

class Waiter {
 public:
  // Stores the completion handler and hooks the cancellation slot. Called
  // once, during initiation, on the waiting coroutine's strand, before the
  // waiter is shown to any source.
  template <class Handler>
  void arm(Handler&& h, const std::shared_ptr<Waiter>& self) {
    auto slot = asio::get_associated_cancellation_slot(h);
    handler_ = std::make_unique<HandlerImpl<std::decay_t<Handler>>>(std::forward<Handler>(h));
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(self);
  }

  bool fire(error_code ec) noexcept {
    if (!claim()) return false;
    complete(ec);
    return true;
  }

  // The two halves of `fire`: deciding that this waiter is woken (once), and
  // handing its completion to its strand (see Wakeups for why they may come
  // apart). `complete` only after a successful `claim`.
  bool claim() noexcept { return !fired_.exchange(true, std::memory_order_acq_rel); }
  void complete(error_code ec) noexcept {
    std::unique_ptr<HandlerBase> h = std::move(handler_);
    h->post(ec);
  }

  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

 private:
  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void post(error_code ec) = 0;
  };

  template <class H>
  struct HandlerImpl final : HandlerBase {
    explicit HandlerImpl(H h) : handler(std::move(h)) {}
    void post(error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      asio::defer(ex, [h = std::move(handler), slot, ec]() mutable {
        // On the waiting strand now: the slot may be cleared safely.
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }
    H handler;
  };

  struct CancelWaiter {
    explicit CancelWaiter(std::shared_ptr<Waiter> w) : w(std::move(w)) {}
    void operator()(asio::cancellation_type_t type) {
      if (type != asio::cancellation_type::none) w->fire(asio::error::operation_aborted);
    }
    std::shared_ptr<Waiter> w;
  };

  std::atomic<bool> fired_{false};
  std::unique_ptr<HandlerBase> handler_;
};

bool wake(Waiter& w) noexcept { return w.fire(error_code()); }

Wakeups::~Wakeups() {
  if (first_) first_->complete(error_code());
  for (auto& w : more_) w->complete(error_code());
}

bool Wakeups::claim(std::shared_ptr<Waiter> w) noexcept {
  if (!w->claim()) return false;
  if (!first_)
    first_ = std::move(w);
  else
    more_.push_back(std::move(w));  // bad_alloc here ends the process: noexcept
  return true;
}

void WaitList::add(std::shared_ptr<Waiter> w) {
  if (waiters_.size() >= sweep_at_) {
    work_ += waiters_.size();
    std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& p) { return p->fired(); });
    sweep_at_ = std::max(MIN_SWEEP, 2 * waiters_.size());
  }
  waiters_.push_back(std::move(w));
}

void WaitList::remove(const Waiter* w) noexcept {
  // A wait leaves its sources only once it has completed, so its entry is
  // normally one of an ended wait, left for later. Only a wait abandoned
  // before completing (its frame destroyed, or an attach that failed) still
  // counts as waiting, and is searched for.
  if (w->fired()) return;
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const std::shared_ptr<Waiter>& p) {
    ++work_;
    return p.get() == w;
  });
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::wake_all(Wakeups& woken) noexcept {
  if (waiters_.empty()) return;
  sweep_at_ = MIN_SWEEP;
  work_ += waiters_.size();
  for (auto& w : waiters_) woken.claim(std::move(w));
  waiters_.clear();
}

bool WaitList::wake_one(Wakeups& woken) noexcept {
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    ++work_;
    if (woken.claim(std::move(w))) return true;
  }
  return false;
}

namespace {

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand gen([] {
    std::random_device rd;
    return rd();
  }());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

// Tests the sources in turn from a random start; the first ready one wins.
std::optional<std::size_t> pick_ready(const std::vector<Selectable*>& sources) {
  const std::size_t n = sources.size();
  const std::size_t start = n > 1 ? random_below(n) : 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (start + k) % n;
    if (sources[i]->ready()) return i;
  }
  return std::nullopt;
}

struct DetachAll {
  const std::vector<Selectable*>& sources;
  const Waiter* w;
  ~DetachAll() {
    for (Selectable* s : sources) SelectAccess::detach(*s, w);
  }
};

// Parks until one of the sources wakes the waiter (or it is cancelled).
Awaitable<void> park(const std::vector<Selectable*>& sources) {
  auto w = std::make_shared<Waiter>();
  DetachAll guard{sources, w.get()};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&sources, &w](auto handler) {
        w->arm(std::move(handler), w);
        for (Selectable* s : sources) {
          SelectAccess::attach(*s, w);
          if (w->fired()) break;
        }
      },
      asio::use_awaitable);
}

}  // namespace

Awaitable<std::size_t> select_ready(std::vector<Selectable*> sources) {
  for (;;) {
    if (auto i = pick_ready(sources)) co_return *i;
    co_await park(sources);
  }
}

Awaitable<void> wait_ready(Selectable& s) {
  std::vector<Selectable*> one{&s};
  while (!s.ready()) co_await park(one);
}

}  // namespace qm::runtime::detail
