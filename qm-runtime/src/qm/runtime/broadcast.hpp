// Broadcast: every receiver sees every item sent after it subscribed, from a
// ring of fixed capacity; a receiver that falls behind is told how many
// items it missed.
//
//   auto tx = Broadcast<ChangeOrigin>::create(1024);
//   auto rx = tx.subscribe();
//
// Guarantees:
// - The ring keeps the last `capacity` items. A receiver whose next item has
//   been overwritten gets one `lagged` result carrying the number of items
//   it missed, and then continues with the oldest item still kept.
// - `send` with no receiver drops the item and returns 0 (not an error).
// - Senders are counted; once all are gone a receiver gets `closed` after
//   it has taken every item still kept for it.
// - `recv` waits for an item, a lag or the end; a cancelled recv takes
//   nothing. The receiver is `Selectable` (`ready()`: item, lag or end);
//   `try_recv` never waits and answers `empty` when there is nothing.
// - Sending never waits: a slow receiver cannot hold back the sender.
//
// Thread safety: handles may be used from any thread; one handle object must
// not be used by two threads at once. Items are copied to each receiver.
#pragma once

#include "qm/runtime/counted.hpp"
#include "qm/runtime/wait.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qm::runtime {

enum class BroadcastStatus { item, lagged, empty, closed };

template <class T>
struct BroadcastRecv {
  BroadcastStatus status = BroadcastStatus::empty;
  std::optional<T> item;      // set with status `item`
  std::uint64_t missed = 0;   // set with status `lagged`
};

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}
    mutable std::mutex mu;
    std::vector<std::optional<T>> ring;
    std::uint64_t next_seq = 0;  // sequence number of the next item sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    detail::WaitList waiters;
  };

 public:
  class Sender;
  class Receiver;

  // A capacity of 0 is taken as 1. The creator holds no receiver.
  static Sender create(std::size_t capacity) { return Sender(std::make_shared<State>(capacity)); }

  class Sender {
   public:
    Sender() = default;

    void reset() noexcept { st_.reset(); }
    explicit operator bool() const { return static_cast<bool>(st_); }

    // Sends to every current receiver; returns how many there are (0: the
    // item was dropped).
    std::size_t send(T value) {
      if (!st_) return 0;
      std::optional<T> old;
      std::size_t n;
      {
        std::lock_guard lk(st_->mu);
        n = st_->receivers;
        if (n == 0) return 0;
        auto& slot = st_->ring[st_->next_seq % st_->ring.size()];
        old.swap(slot);
        slot.emplace(std::move(value));
        ++st_->next_seq;
        st_->waiters.wake_all();
      }
      return n;
    }

    // A receiver that sees the items sent from now on.
    Receiver subscribe() const {
      std::uint64_t at;
      {
        std::lock_guard lk(st_->mu);
        at = st_->next_seq;
        ++st_->receivers;
      }
      return Receiver(st_.shared(), at);
    }
    std::size_t receiver_count() const {
      if (!st_) return 0;
      std::lock_guard lk(st_->mu);
      return st_->receivers;
    }
    std::size_t capacity() const { return st_ ? st_->ring.size() : 0; }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    static void wake_receivers(State& st) { st.waiters.wake_all(); }
    detail::CountedRef<State, &State::senders, &wake_receivers> st_;
  };

  class Receiver final : public Selectable {
   public:
    Receiver() = default;  // an empty handle: closed

    void reset() noexcept { st_.reset(); }
    explicit operator bool() const { return static_cast<bool>(st_); }

    // Never waits: item, lagged (with the number missed), empty or closed.
    BroadcastRecv<T> try_recv() {
      BroadcastRecv<T> r;
      if (!st_) {
        r.status = BroadcastStatus::closed;
        return r;
      }
      std::lock_guard lk(st_->mu);
      const std::uint64_t cap = st_->ring.size();
      if (next_ < st_->next_seq) {
        const std::uint64_t oldest = st_->next_seq > cap ? st_->next_seq - cap : 0;
        if (next_ < oldest) {
          r.status = BroadcastStatus::lagged;
          r.missed = oldest - next_;
          next_ = oldest;
        } else {
          r.status = BroadcastStatus::item;
          r.item = st_->ring[next_ % cap];
          ++next_;
        }
      } else if (st_->senders == 0) {
        r.status = BroadcastStatus::closed;
      }
      return r;
    }

    // Waits until try_recv would not answer `empty`, then answers like it.
    // This receiver must outlive the wait.
    Awaitable<BroadcastRecv<T>> recv() {
      for (;;) {
        BroadcastRecv<T> r = try_recv();
        if (r.status != BroadcastStatus::empty) co_return r;
        co_await detail::wait_ready(*this);
      }
    }

    bool ready() const override { return detail::ready_under_lock(st_.shared().get(), item_or_end()); }

   private:
    friend class Broadcast;
    // Adopts a receiver count the caller has taken.
    Receiver(std::shared_ptr<State> st, std::uint64_t at) : st_(std::move(st)), next_(at) {}
    // Ready: an item (or a lag) not taken yet, or no sender left (asked
    // under the state's lock).
    auto item_or_end() const {
      return [next = next_](const State& st) { return next < st.next_seq || st.senders == 0; };
    }

    void attach(const std::shared_ptr<detail::Waiter>& w) override {
      detail::attach_under_lock<&State::waiters>(st_.shared().get(), w, item_or_end());
    }
    void detach(const detail::Waiter* w) noexcept override {
      detail::detach_under_lock<&State::waiters>(st_.shared().get(), w);
    }

    detail::CountedRef<State, &State::receivers> st_;
    std::uint64_t next_ = 0;
  };
};

}  // namespace qm::runtime
