// Self-zeroing secret strings; see secret.hpp.
#include "qm/platform/secret.hpp"

#include <cstring>
#include <utility>

namespace qm::platform {

// Every path that gives up a buffer, destruction and both assignments alike, ends in clear(),
// which wipes and then frees; a move hands the pointer over and leaves the source empty, so each
// buffer has one owner.
void secure_zero(void* data, std::size_t size) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
  // Tell the compiler the zeroed memory is observed, so neither the loop
  // nor the stores can be removed ahead of a free.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

void secure_zero(std::string& text) noexcept { secure_zero(text.data(), text.size()); }

SecretString::SecretString(std::string_view text) {
  // Empty text allocates nothing: data_ stays null and both counts stay 0.
  if (text.empty()) return;
  data_ = new char[text.size()];
  std::memcpy(data_, text.data(), text.size());
  size_ = capacity_ = text.size();
}

SecretString::SecretString(const SecretString& other) : SecretString(other.view()) {}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    // The copy is allocated before the old buffer is touched, so if new throws, this string still
    // holds its former value.
    SecretString copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::wipe() noexcept {
  // Bounded by capacity, not size: after an earlier wipe() size is already 0 while the buffer
  // keeps its length.
  if (data_ != nullptr) secure_zero(data_, capacity_);
  size_ = 0;
}

void SecretString::clear() noexcept {
  wipe();
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace qm::platform
