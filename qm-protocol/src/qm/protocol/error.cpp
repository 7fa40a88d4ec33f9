// Error codes, their texts and the JSON form of error bodies.
#include "qm/protocol/error.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/write.hpp"

#include <boost/throw_exception.hpp>

#include <array>
#include <stdexcept>

namespace qm::protocol {
namespace {

// Turns error codes into wire text and back, and builds the bodies that carry them. This table is
// indexed by the numeric value of ErrorCode, so its order must match the enum's; parsing searches
// the same table, and the unknown-code message lists it. Bodies get their retry hint from the code
// in make_error, and error_body_to_json later writes the stored hint without deriving it again.
constexpr std::array<std::string_view, error_code_count> code_texts = {
    "protocol_mismatch", "not_found",      "peer_refused",        "credential_mismatch", "refused",
    "unavailable",       "not_synced",     "capped",              "invalid_op",          "backpressure",
    "decision_unverified", "decision_expired", "not_permitted",   "unsupported_op",      "internal",
};

}  // namespace

std::string_view error_code_text(ErrorCode code) {
  const auto i = static_cast<std::size_t>(code);
  // A value cast from outside the enum, such as 15, would index past the table, so it reads as
  // internal.
  return i < code_texts.size() ? code_texts[i] : "internal";
}

bool is_retryable(ErrorCode code) {
  switch (code) {
    case ErrorCode::unavailable:
    case ErrorCode::not_synced:
    case ErrorCode::capped:
    case ErrorCode::backpressure:
    case ErrorCode::internal:
      return true;
    // A code added to the enum lands here, not retryable, until it is listed above.
    default:
      return false;
  }
}

std::string UnknownErrorCode::message() const {
  std::string names;
  for (std::string_view n : code_texts) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return fill("unknown error code {}; expected one of {}", json::quote(text), names);
}

boost::system::result<ErrorCode, UnknownErrorCode> parse_error_code(std::string_view text) {
  for (std::size_t i = 0; i < code_texts.size(); ++i) {
    // The index is the code: "capped" matches at 7, the value of ErrorCode::capped.
    if (code_texts[i] == text) return static_cast<ErrorCode>(i);
  }
  return UnknownErrorCode{std::string(text)};
}

// Boost finds this overload by argument-dependent lookup when value() is called on a result
// holding the error.
void throw_exception_from_error(UnknownErrorCode const& e, boost::source_location const& loc) {
  boost::throw_with_location(std::invalid_argument(e.message()), loc);
}

ErrorBody make_error(ErrorCode code, std::string message) {
  ErrorBody body;
  body.code = code;
  body.message = std::move(message);
  body.retryable = is_retryable(code);
  return body;
}

ErrorBody invalid_op(std::string message) { return make_error(ErrorCode::invalid_op, std::move(message)); }

ErrorBody member_required(std::string_view key) { return invalid_op(qm::fill("`{}` is required", key)); }

ErrorBody error_from_code_text(std::string_view code_text, std::string message) {
  auto code = parse_error_code(code_text);
  // The unrecognized text is dropped here; only the caller's message survives in the body.
  return make_error(code ? *code : ErrorCode::internal, std::move(message));
}

json::Value error_body_to_json(const ErrorBody& body) {
  json::Value out = json::Value::object();
  out.set("code", error_code_text(body.code));
  out.set("message", body.message);
  out.set("retryable", body.retryable);
  // Each test is for presence, not value, so an applied count of 0 is still written.
  if (body.status) out.set("status", *body.status);
  if (body.close) out.set("close", *body.close);
  if (body.retry_after_ms) out.set("retry_after_ms", *body.retry_after_ms);
  if (body.protocol) out.set("protocol", *body.protocol);
  if (body.applied) out.set("applied", *body.applied);
  if (body.correlation) out.set("correlation", *body.correlation);
  return out;
}

void throw_exception_from_error(ErrorBody const& e, boost::source_location const& loc) {
  boost::throw_with_location(std::runtime_error(std::string(error_code_text(e.code)) + ": " + e.message), loc);
}

}  // namespace qm::protocol
