// Result<T>: a value or an Error, for the library's expected failures (bad
// update bytes, wrong root type, index out of range). Nothing in the library
// throws for bad input; exceptions mean bugs or bad_alloc only.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ycrdt {

enum class ErrorCode {
  MalformedUpdate,       // update bytes could not be decoded
  MalformedStateVector,  // state vector bytes could not be decoded
  MalformedPosition,     // relative position bytes/JSON could not be decoded
  TypeMismatch,          // root or value already has another type
  IndexOutOfRange,       // index/length beyond the type's length
  InvalidArgument,
};

struct Error {
  ErrorCode code;
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }

private:
  Error err_{ErrorCode::InvalidArgument, {}};
  bool ok_ = true;
};

inline Error make_error(ErrorCode c, std::string msg) { return Error{c, std::move(msg)}; }

}  // namespace ycrdt
