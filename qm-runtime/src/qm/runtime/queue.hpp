// Bounded multi-producer, single-consumer queue.
//
//   auto [tx, rx] = BoundedQueue<Message>::create(80);
//
// Guarantees:
// - Sender handles are counted: every copy of a Sender counts, a moved-from,
//   reset or destroyed one does not. When the count reaches zero the
//   receiver still gets every buffered item, in order, and only then sees
//   the end (`recv` gives nullopt).
// - `try_send` never waits: `sent`, `full` (the item stays with the caller)
//   or `closed` (the receiver is gone or closed).
// - `send` waits for room and gives false once the receiver is gone, also
//   when it goes while the send waits. A cancelled send queues nothing.
//   `room` waits the same way without queuing anything.
// - `recv` waits for an item or the end; a cancelled recv takes nothing.
// - The receiver is `Selectable`: `ready()` is "an item is buffered or the
//   queue has ended", so `select` can watch it and `try_recv` takes the item
//   afterwards without waiting.
// - Dropping the receiver drops the buffered items and wakes every waiting
//   sender (their sends give false).
// - Each slot that comes free wakes one waiting sender (oldest first), so a
//   queue with many parked senders costs each item one wake-up, not one per
//   sender.
//
// Thread safety: Sender and Receiver objects may live on different threads;
// one Sender object (or one Receiver object) must not be used by two threads
// at once. Each call takes the queue's mutex for a few instructions only.
#pragma once

#include "qm/runtime/counted.hpp"
#include "qm/runtime/wait.hpp"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm::runtime {

enum class SendStatus { sent, full, closed };

template <class T>
class BoundedQueue {
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    mutable std::mutex mu;
    std::deque<T> items;
    const std::size_t capacity;
    // Optional bound on the summed weight of the buffered items (0: none).
    std::size_t max_weight = 0;
    std::function<std::size_t(const T&)> weigh;
    std::size_t weight = 0;
    std::size_t senders = 1;
    bool receiver_open = true;
    detail::WaitList recv_waiters;  // woken on a new item and on the end
    detail::WaitList send_waiters;  // woken when room appears or the receiver goes
  };
  static bool recv_ready(const State& s) { return !s.items.empty() || s.senders == 0; }
  // Room: below the item capacity and, with a weight bound, below it too;
  // an empty queue always takes one item, however heavy.
  static bool has_room(const State& s) {
    if (s.items.size() >= s.capacity) return false;
    return s.max_weight == 0 || s.items.empty() || s.weight < s.max_weight;
  }
  static bool room_ready(const State& s) { return !s.receiver_open || has_room(s); }
  using RecvCondition = detail::GuardedCondition<State, &recv_ready, &State::recv_waiters>;
  using RoomCondition = detail::GuardedCondition<State, &room_ready, &State::send_waiters>;

 public:
  class Sender;
  class Receiver;

  // A capacity of 0 is taken as 1.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto st = std::make_shared<State>(capacity);
    return {Sender(st), Receiver(st)};
  }

  // The same with a second bound: the summed `weigh` of the buffered items
  // (bytes, say). A send waits while the buffered weight has reached
  // `max_weight`; an empty queue takes any one item. `weigh` runs under the
  // queue's lock.
  static std::pair<Sender, Receiver> create(std::size_t capacity, std::size_t max_weight,
                                            std::function<std::size_t(const T&)> weigh) {
    auto st = std::make_shared<State>(capacity);
    st->max_weight = max_weight;
    st->weigh = std::move(weigh);
    return {Sender(st), Receiver(st)};
  }

  class Sender {
   public:
    Sender() = default;  // an empty handle: sends fail as closed

    // Gives up this handle now (the last one ends the queue for the
    // receiver once drained).
    void reset() noexcept { st_.reset(); }

    explicit operator bool() const { return static_cast<bool>(st_); }

    // Queues `value` when there is room. `value` is moved from only when the
    // result is `sent`.
    SendStatus try_send(T&& value) {
      if (!st_) return SendStatus::closed;
      std::lock_guard lk(st_->mu);
      if (!st_->receiver_open) return SendStatus::closed;
      if (!has_room(*st_)) return SendStatus::full;
      if (st_->weigh) st_->weight += st_->weigh(value);
      st_->items.push_back(std::move(value));
      st_->recv_waiters.wake_all();
      // Room is handed to waiting senders one at a time; pass it on when
      // this send left some.
      if (room_ready(*st_)) st_->send_waiters.wake_one();
      return SendStatus::sent;
    }
    SendStatus try_send(const T& value) {
      T copy(value);
      return try_send(std::move(copy));
    }

    // Waits for room and queues `value`: true when queued, false when the
    // receiver is gone (the value is dropped). The operation keeps its own
    // count on the queue, so this handle may be dropped meanwhile.
    Awaitable<bool> send(T value) const { return send_impl(*this, std::move(value)); }

    // Waits until a send would find room, queuing nothing: true, or false
    // once the receiver is gone. For a producer that makes its item only
    // when it can be queued (a large reply, say); another sender may take
    // the room meanwhile, and `send` then waits as usual.
    Awaitable<bool> room() const { return room_impl(*this); }

    // True when the receiver is gone or closed (or this handle is empty).
    bool is_closed() const {
      if (!st_) return true;
      std::lock_guard lk(st_->mu);
      return !st_->receiver_open;
    }
    std::size_t capacity() const { return st_ ? st_->capacity : 0; }
    // The summed weight of the buffered items (0 without a weight bound).
    std::size_t weight() const {
      if (!st_) return 0;
      std::lock_guard lk(st_->mu);
      return st_->weight;
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}

    static Awaitable<bool> send_impl(Sender self, T value) {
      if (!self.st_) co_return false;
      RoomCondition room(self.st_.shared());
      for (;;) {
        SendStatus s = self.try_send(std::move(value));
        if (s == SendStatus::sent) co_return true;
        if (s == SendStatus::closed) co_return false;
        co_await detail::wait_ready(room);
      }
    }

    static Awaitable<bool> room_impl(Sender self) {
      if (!self.st_) co_return false;
      RoomCondition room(self.st_.shared());
      for (bool woken = false;; woken = true) {
        int outcome = 0;  // 1 room, -1 receiver gone
        {
          std::lock_guard lk(self.st_->mu);
          if (!self.st_->receiver_open) {
            outcome = -1;
          } else if (has_room(*self.st_)) {
            outcome = 1;
            // Room is handed to one waiting sender at a time: this wait
            // took none of it, so it passes the turn on.
            if (woken) self.st_->send_waiters.wake_one();
          }
        }
        if (outcome != 0) co_return outcome > 0;
        co_await detail::wait_ready(room);
      }
    }

    static void wake_receiver(State& st) { st.recv_waiters.wake_all(); }
    detail::CountedRef<State, &State::senders, &wake_receiver> st_;
  };

  class Receiver final : public Selectable {
   public:
    Receiver() = default;  // an empty handle: already ended
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        reset();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Drops the receiving side now: buffered items are destroyed, waiting
    // and later sends fail.
    void reset() noexcept {
      if (!st_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lk(st_->mu);
        st_->receiver_open = false;
        dropped.swap(st_->items);
        st_->weight = 0;
        st_->send_waiters.wake_all();
      }
      st_.reset();
    }

    // Refuses further sends but keeps what is buffered for `recv`.
    void close() {
      if (!st_) return;
      std::lock_guard lk(st_->mu);
      st_->receiver_open = false;
      st_->send_waiters.wake_all();
    }

    explicit operator bool() const { return st_ != nullptr; }

    // The next item, waiting for one; nullopt once every sender is gone and
    // the buffer is drained.
    Awaitable<std::optional<T>> recv() { return recv_impl(st_); }

    // The next item without waiting; nullopt when none is buffered (use
    // `finished()` to tell "empty for now" from "ended").
    std::optional<T> try_recv() { return st_ ? take(*st_) : std::nullopt; }

    // True when every sender is gone and nothing is buffered.
    bool finished() const {
      if (!st_) return true;
      std::lock_guard lk(st_->mu);
      return st_->items.empty() && st_->senders == 0;
    }
    std::size_t size() const {
      if (!st_) return 0;
      std::lock_guard lk(st_->mu);
      return st_->items.size();
    }
    // True when a send would wait: the queue is at its bound in items or in
    // weight.
    bool full() const {
      if (!st_) return false;
      std::lock_guard lk(st_->mu);
      return !has_room(*st_);
    }
    // The summed weight of the buffered items (0 without a weight bound).
    std::size_t weight() const {
      if (!st_) return 0;
      std::lock_guard lk(st_->mu);
      return st_->weight;
    }

    // The work of the senders' waiting for room so far (see WaitList::work):
    // with many parked senders it grows with the items taken, never with
    // items times senders.
    std::uint64_t send_wait_work() const {
      if (!st_) return 0;
      std::lock_guard lk(st_->mu);
      return st_->send_waiters.work();
    }

    // An item is buffered or the queue has ended.
    bool ready() const override { return detail::ready_under_lock(st_.get(), recv_ready); }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

    static std::optional<T> take(State& st) {
      std::optional<T> out;
      std::lock_guard lk(st.mu);
      if (!st.items.empty()) {
        if (st.weigh) st.weight -= std::min(st.weight, st.weigh(st.items.front()));
        out.emplace(std::move(st.items.front()));
        st.items.pop_front();
        // One slot came free: wake one waiting sender, not all of them. With
        // many producers parked on a full queue (one per subscription of a
        // connection, say), waking all for every slot costs each item a
        // pass over every producer; that one passes the room on if it finds
        // more than it needs (see try_send).
        st.send_waiters.wake_one();
      }
      return out;
    }

    static Awaitable<std::optional<T>> recv_impl(std::shared_ptr<State> st) {
      if (!st) co_return std::nullopt;
      RecvCondition cond(st);
      for (;;) {
        std::optional<T> item = take(*st);
        if (item) co_return item;
        bool ended;
        {
          std::lock_guard lk(st->mu);
          ended = st->items.empty() && st->senders == 0;
        }
        if (ended) co_return std::nullopt;
        co_await detail::wait_ready(cond);
      }
    }

    void attach(const std::shared_ptr<detail::Waiter>& w) override {
      detail::attach_under_lock<&State::recv_waiters>(st_.get(), w, recv_ready);
    }
    void detach(const detail::Waiter* w) noexcept override {
      detail::detach_under_lock<&State::recv_waiters>(st_.get(), w);
    }

    std::shared_ptr<State> st_;
  };
};

}  // namespace qm::runtime
