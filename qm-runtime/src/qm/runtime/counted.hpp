// The handle core shared by the channels' senders and receivers: a shared
// reference to the channel's state that also counts itself in one of the
// state's handle counters (under the state's mutex). Copies add to the
// count, moves carry it along, and giving up the last handle of a kind runs
// `OnLast` under the same lock (for example, waking the receivers when the
// last sender goes: the waiters it claims are completed after the lock is
// released, see Wakeups).
//
// Thread safety: one handle is used by one task at a time; different handles
// of one channel may live on any threads.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "qm/runtime/wait.hpp"

namespace qm::runtime::detail {

template <class State, auto Count, auto OnLast = nullptr>
class CountedRef {
 public:
  CountedRef() = default;
  // Adopts a count the caller has already taken (or the state was made with).
  explicit CountedRef(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}

  CountedRef(const CountedRef& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->mu);
      ++((*st_).*Count);
    }
  }
  CountedRef(CountedRef&& o) noexcept = default;
  CountedRef& operator=(const CountedRef& o) {
    if (this != &o) *this = CountedRef(o);
    return *this;
  }
  CountedRef& operator=(CountedRef&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~CountedRef() { reset(); }

  void reset() noexcept {
    if (!st_) return;
    Wakeups woken;
    {
      std::lock_guard lk(st_->mu);
      if (--((*st_).*Count) == 0) {
        if constexpr (!std::is_null_pointer_v<decltype(OnLast)>) OnLast(*st_, woken);
      }
    }
    st_.reset();
  }

  explicit operator bool() const noexcept { return st_ != nullptr; }
  State* operator->() const noexcept { return st_.get(); }
  State& operator*() const noexcept { return *st_; }
  // The state itself, for operations that keep it alive without counting.
  const std::shared_ptr<State>& shared() const noexcept { return st_; }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qm::runtime::detail
