// Notification with one stored permit, and an asynchronous semaphore / lock
// whose permits come back through RAII, also when the holder is aborted.
//
// Notify guarantees:
// - `notify_one` stores one permit (several calls before a wait still store
//   one) and wakes the waiter; `notified()` consumes the permit, waiting for
//   one when none is stored. A wake-up that arrives while the waiter is busy
//   is therefore never lost: its next wait ends at once.
// - `Notify` is Selectable (`ready()`: a permit is stored); after a select,
//   `try_take()` consumes the permit.
// - Copies of a Notify share one permit (it is a handle).
//
// Semaphore guarantees:
// - `acquire()` waits for a permit and returns a `Semaphore::Permit`, which
//   gives the permit back when destroyed (or `release()`d). An abort of the
//   holder unwinds through that destructor, so no permit leaks; a waiter
//   cancelled before it got a permit takes none.
// - Waiters are woken oldest first, one per returned permit; a caller that
//   arrives just as a permit is returned may take it first (no strict FIFO).
// - The permit keeps the semaphore's state alive, so it may outlive the
//   Semaphore object.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include "qm/runtime/wait.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace qm::runtime {

class Notify final : public Selectable {
 public:
  Notify();

  // Stores the permit (if not stored already) and wakes waiters.
  void notify_one();
  // Consumes the permit, waiting until there is one.
  Awaitable<void> notified();
  // Consumes the permit when stored; never waits.
  bool try_take();

  bool ready() const override;

  struct State;

 private:
  void attach(const std::shared_ptr<detail::Waiter>& w) override;
  void detach(const detail::Waiter* w) noexcept override;
  std::shared_ptr<State> st_;
};

class Semaphore {
 public:
  struct State;

  // A held permit; returns it when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept;
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    // Gives the permit back now (no-op when not holding one).
    void release() noexcept;
    explicit operator bool() const { return st_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits for a permit. Throws system_error(operation_aborted) when
  // cancelled, holding nothing.
  Awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<State> st_;
};

// A mutual-exclusion lock that may be held across waits: a semaphore with
// one permit.
class AsyncLock {
 public:
  using Guard = Semaphore::Permit;
  AsyncLock() : sem_(1) {}
  Awaitable<Guard> lock() { return sem_.acquire(); }
  bool is_locked() const { return sem_.available() == 0; }

 private:
  Semaphore sem_;
};

}  // namespace qm::runtime
