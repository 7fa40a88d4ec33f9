// A value that threads share, reachable only under its mutex: `lock()` gives
// a guard, and the guard is the only way to the value. Like the documents'
// DocReadLock/DocWriteLock, the guard is for one short section of plain
// code: never hold it across a wait (a co_await), and never take a second
// guard of the same value while holding one.
#pragma once

#include <mutex>
#include <utility>

namespace qm::runtime {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T& value() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Lock(std::mutex& mu, T& value) : lk_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lk_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Lock lock() { return Lock(mu_, value_); }
  // A copy of the value, taken under the lock.
  T get() {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace qm::runtime
