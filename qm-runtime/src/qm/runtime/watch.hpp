// Watch: one current value, any number of receivers, change notification.
//
//   auto [tx, rx] = Watch<Status>::create(Status::connecting);
//
// Guarantees:
// - Every `publish` (or `modify`) stores the value and bumps a version
//   counter, and wakes every waiting receiver, even when the new value
//   equals the old one. Receivers compare versions, never values.
// - A receiver remembers the last version it has seen. A new receiver (from
//   `subscribe` or `create`) has seen the current value; a copied receiver
//   has seen what its original had seen.
// - `changed()` gives true once a version newer than the seen one exists
//   (and marks it seen), false once every sender is gone and nothing unseen
//   is left: "sender gone" is observable. Publications that happen between
//   two waits are folded into one wake-up; the receiver reads the latest.
// - `publish` works with no receiver left; the value is stored.
// - The receiver is `Selectable`: `ready()` is "unseen version or sender
//   gone"; after a select, `get_and_update()` reads and marks.
//
// Thread safety: handles may be used from any thread; one handle object must
// not be used by two threads at once. The value is copied out under a short
// lock, so `T` should be cheap to copy (or a shared_ptr).
#pragma once

#include "qm/runtime/counted.hpp"
#include "qm/runtime/wait.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace qm::runtime {

template <class T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    detail::WaitList waiters;
  };

 public:
  class Sender;
  class Receiver;

  static std::pair<Sender, Receiver> create(T initial) {
    auto st = std::make_shared<State>(std::move(initial));
    Sender tx(st);
    Receiver rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
  }

  class Sender {
   public:
    Sender() = default;  // an empty handle

    // Gives up this handle; when it was the last, receivers see "sender gone".
    void reset() noexcept { st_.reset(); }
    explicit operator bool() const { return static_cast<bool>(st_); }

    // Stores `value` as a new version and wakes every receiver.
    void publish(T value) {
      if (!st_) return;
      {
        std::lock_guard lk(st_->mu);
        std::swap(st_->value, value);
        ++st_->version;
        st_->waiters.wake_all();
      }
      // the old value is destroyed here, outside the lock
    }

    // Changes the value in place (under the lock: keep `f` short, no waits)
    // and publishes it as a new version.
    template <class F>
    void modify(F&& f) {
      if (!st_) return;
      std::lock_guard lk(st_->mu);
      f(st_->value);
      ++st_->version;
      st_->waiters.wake_all();
    }

    T get() const {
      std::lock_guard lk(st_->mu);
      return st_->value;
    }
    std::uint64_t version() const {
      std::lock_guard lk(st_->mu);
      return st_->version;
    }
    std::size_t receiver_count() const {
      if (!st_) return 0;
      std::lock_guard lk(st_->mu);
      return st_->receivers;
    }

    // A new receiver that has seen the current value.
    Receiver subscribe() const {
      std::uint64_t v;
      {
        std::lock_guard lk(st_->mu);
        v = st_->version;
        ++st_->receivers;
      }
      return Receiver(st_.shared(), v);
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    static void wake_receivers(State& st) { st.waiters.wake_all(); }
    detail::CountedRef<State, &State::senders, &wake_receivers> st_;
  };

  class Receiver final : public Selectable {
   public:
    Receiver() = default;  // an empty handle: sender gone

    void reset() noexcept { st_.reset(); }
    explicit operator bool() const { return static_cast<bool>(st_); }

    // A copy of the current value; does not mark it seen.
    T get() const {
      std::lock_guard lk(st_->mu);
      return st_->value;
    }
    // A copy of the current value, marked seen.
    T get_and_update() {
      std::lock_guard lk(st_->mu);
      seen_ = st_->version;
      return st_->value;
    }
    // Marks the current version seen without reading it.
    void mark_seen() {
      std::lock_guard lk(st_->mu);
      seen_ = st_->version;
    }
    bool has_changed() const {
      if (!st_) return false;
      std::lock_guard lk(st_->mu);
      return st_->version != seen_;
    }
    bool sender_gone() const {
      if (!st_) return true;
      std::lock_guard lk(st_->mu);
      return st_->senders == 0;
    }

    // Waits for a publication newer than the seen one: true (and marks it
    // seen), or false once every sender is gone with nothing unseen left.
    // This receiver must outlive the wait.
    Awaitable<bool> changed() {
      if (!st_) co_return false;
      for (;;) {
        int outcome = 0;  // 1 changed, -1 sender gone
        {
          std::lock_guard lk(st_->mu);
          if (st_->version != seen_) {
            seen_ = st_->version;
            outcome = 1;
          } else if (st_->senders == 0) {
            outcome = -1;
          }
        }
        if (outcome != 0) co_return outcome > 0;
        co_await detail::wait_ready(*this);
      }
    }

    bool ready() const override { return detail::ready_under_lock(st_.shared().get(), unseen_or_gone()); }

   private:
    friend class Watch;
    // Adopts a receiver count the caller has taken.
    Receiver(std::shared_ptr<State> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}
    // Ready: a version not seen yet, or no sender left (asked under the
    // state's lock).
    auto unseen_or_gone() const {
      return [seen = seen_](const State& st) { return st.version != seen || st.senders == 0; };
    }

    void attach(const std::shared_ptr<detail::Waiter>& w) override {
      detail::attach_under_lock<&State::waiters>(st_.shared().get(), w, unseen_or_gone());
    }
    void detach(const detail::Waiter* w) noexcept override {
      detail::detach_under_lock<&State::waiters>(st_.shared().get(), w);
    }

    detail::CountedRef<State, &State::receivers> st_;
    std::uint64_t seen_ = 0;
  };
};

}  // namespace qm::runtime
