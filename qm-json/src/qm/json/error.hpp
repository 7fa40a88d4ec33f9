// The error value of the JSON layer and the project-wide Result alias.
// Expected failures (bad input, out-of-range numbers) travel as values in a
// boost::system::result; exceptions are kept for bugs and bad_alloc.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace qm::json {

// A reader failure: `message` is a complete sentence fragment meant to be
// shown to people, e.g. "expected ',' or ']' after an array element at line 1
// column 7"; `offset` is the byte offset where the reader stopped.
// Not an aggregate on purpose: with C++20's parenthesised aggregate
// initialisation an aggregate would count as constructible from a lone
// std::string, and Result<std::string> could then not be built from a value.
struct Error {
  Error() = default;
  Error(std::string message_, std::size_t offset_) : message(std::move(message_)), offset(offset_) {}

  std::string message;
  std::size_t offset = 0;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Called by result::value() when it holds an error; throws std::runtime_error
// carrying the message.
[[noreturn]] void throw_exception_from_error(Error const& e, boost::source_location const& loc);

}  // namespace qm::json
