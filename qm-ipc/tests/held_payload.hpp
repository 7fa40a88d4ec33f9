// A pulled payload for tests: it hands out a message it holds, piece by
// piece; one that promised more than it holds fails at the end of what it
// has.
#pragma once

#include <cstddef>
#include <string>

#include "qm/ipc/conn/write_machine.hpp"

namespace qm::ipc::testing {

class HeldPayload final : public PulledPayload {
 public:
  explicit HeldPayload(std::string message) : message_(std::move(message)), size_(message_.size()) {}
  HeldPayload(std::string message, std::size_t promised) : message_(std::move(message)), size_(promised) {}
  std::size_t size() const override { return size_; }
  bool write_next(char* out, std::size_t n) override {
    if (n > message_.size() - at_) return false;
    message_.copy(out, n, at_);
    at_ += n;
    return true;
  }

 private:
  const std::string message_;
  const std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace qm::ipc::testing
