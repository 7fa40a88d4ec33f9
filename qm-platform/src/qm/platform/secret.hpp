// Secrets in memory: the access token and anything derived from it.
//
// `SecretString` owns its bytes in a buffer of its own (never a std::string,
// whose growth would leave stray copies behind) and overwrites every byte with
// zero before the buffer is given back, so a released token does not linger in
// freed heap memory. `secure_zero` is the overwrite: one byte at a time through
// a volatile pointer, followed by a compiler barrier, so the stores cannot be
// dropped as dead writes to memory about to be freed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::platform {

void secure_zero(void* data, std::size_t size) noexcept;

// Zeroes the characters of a plain string in place (its size is kept). For
// temporaries that briefly held a secret, e.g. environment values.
void secure_zero(std::string& text) noexcept;

class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  std::string_view view() const noexcept { return {data_, size_}; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Zeroes the bytes and frees the buffer; the string is empty afterwards.
  void clear() noexcept;

  // Zeroes the bytes but keeps the buffer (size becomes 0). Lets a caller
  // check the overwrite without reading freed memory.
  void wipe() noexcept;

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.view() == b.view();
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qm::platform
