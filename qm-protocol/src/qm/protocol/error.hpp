// Error codes and error bodies: every failure that reaches a local client is
// an ErrorBody carrying one of the fifteen wire codes, a plain-English
// message, the retry hint and a few optional details. The JSON form omits
// absent details entirely (never null).
#pragma once

#include "qm/json/value.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::protocol {

// Wire order matters only for documentation; the wire text of each is its name.
enum class ErrorCode : std::uint8_t {
  protocol_mismatch,
  not_found,
  peer_refused,
  credential_mismatch,
  refused,
  unavailable,
  not_synced,
  capped,
  invalid_op,
  backpressure,
  decision_unverified,
  decision_expired,
  not_permitted,
  unsupported_op,
  internal,
};

inline constexpr std::size_t error_code_count = 15;

std::string_view error_code_text(ErrorCode code);

// True exactly for unavailable, not_synced, capped, backpressure and internal.
bool is_retryable(ErrorCode code);

// A code text that is none of the fifteen names. Never shown to clients:
// every caller maps it to `internal`.
struct UnknownErrorCode {
  std::string text;
  // "unknown error code 'X'; expected one of protocol_mismatch, not_found, ..."
  std::string message() const;
};

// Exact, case-sensitive match on the wire text.
boost::system::result<ErrorCode, UnknownErrorCode> parse_error_code(std::string_view text);

[[noreturn]] void throw_exception_from_error(UnknownErrorCode const& e, boost::source_location const& loc);

struct ErrorBody {
  ErrorCode code = ErrorCode::internal;
  std::string message;
  bool retryable = true;
  std::optional<std::uint16_t> status;          // HTTP status of a refused service handshake
  std::optional<std::uint16_t> close;           // WebSocket close code from the service
  std::optional<std::uint64_t> retry_after_ms;  // backpressure hint
  std::optional<json::Value> protocol;          // version-mismatch details
  std::optional<std::uint64_t> applied;         // edit operations applied before the failure
  std::optional<std::string> correlation;

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// A body with `retryable` by the rule above and no optional field.
ErrorBody make_error(ErrorCode code, std::string message);

// An invalid_op body with the message: a request this daemon will not carry
// out as it is written.
ErrorBody invalid_op(std::string message);

// The refusal of a request that lacks a member it needs: invalid_op with
// "`{key}` is required".
ErrorBody member_required(std::string_view key);

// The code named by `code_text`, or `internal` (retryable) when the text is
// not one of the fifteen names; optional fields absent.
ErrorBody error_from_code_text(std::string_view code_text, std::string message);

// The body as a JSON object (keys come out in byte order when written).
json::Value error_body_to_json(const ErrorBody& body);

// Result of an operation whose failures reach clients as error bodies.
template <class T>
using Result = boost::system::result<T, ErrorBody>;

[[noreturn]] void throw_exception_from_error(ErrorBody const& e, boost::source_location const& loc);

}  // namespace qm::protocol
