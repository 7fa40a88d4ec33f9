// Error codes, the retry rule and the JSON form of error bodies.
#include "qm/protocol/error.hpp"

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

#include <gtest/gtest.h>

using namespace qm::protocol;
namespace json = qm::json;

// Each row ties a wire text to its enum value and its retry flag, and the loop checks parsing,
// printing, the retry rule and the body builder against that one row. The rows are in the order
// that the unknown-code message lists the codes, so a new code needs both a row here and a place
// in that message.
TEST(ErrorCode, EveryNameRoundTripsWithItsRetryRule) {
  struct Case {
    const char* text;
    ErrorCode code;
    bool retryable;
  } cases[] = {
      {"protocol_mismatch", ErrorCode::protocol_mismatch, false},
      {"not_found", ErrorCode::not_found, false},
      {"peer_refused", ErrorCode::peer_refused, false},
      {"credential_mismatch", ErrorCode::credential_mismatch, false},
      {"refused", ErrorCode::refused, false},
      {"unavailable", ErrorCode::unavailable, true},
      {"not_synced", ErrorCode::not_synced, true},
      {"capped", ErrorCode::capped, true},
      {"invalid_op", ErrorCode::invalid_op, false},
      {"backpressure", ErrorCode::backpressure, true},
      {"decision_unverified", ErrorCode::decision_unverified, false},
      {"decision_expired", ErrorCode::decision_expired, false},
      {"not_permitted", ErrorCode::not_permitted, false},
      {"unsupported_op", ErrorCode::unsupported_op, false},
      {"internal", ErrorCode::internal, true},
  };
  // Stops the build when a code is added without a row. It compares counts alone, so each new row
  // must carry its own code.
  static_assert(std::size(cases) == error_code_count);
  for (const auto& c : cases) {
    auto parsed = parse_error_code(c.text);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.code);
    EXPECT_EQ(error_code_text(c.code), c.text);
    EXPECT_EQ(is_retryable(c.code), c.retryable) << c.text;
    const ErrorBody body = error_from_code_text(c.text, "m");
    EXPECT_EQ(body.code, c.code);
    EXPECT_EQ(body.retryable, c.retryable) << c.text;
  }
}

// Matching is exact: other case, outer spaces, a hyphen for an underscore and the empty text all
// fail to parse. The body builder does not fail on them but falls back to internal, which is
// retryable, and keeps the caller's message.
TEST(ErrorCode, UnknownTextsBecomeInternal) {
  for (const char* text : {"Refused", " refused", "refused ", "", "INTERNAL", "not-found"}) {
    auto parsed = parse_error_code(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text, text);
    const ErrorBody body = error_from_code_text(text, "the message stays");
    EXPECT_EQ(body.code, ErrorCode::internal);
    EXPECT_TRUE(body.retryable);
    EXPECT_EQ(body.message, "the message stays");
    EXPECT_EQ(body, make_error(ErrorCode::internal, "the message stays"));  // no optional field set
  }
  EXPECT_EQ(parse_error_code("Refused").error().message(),
            "unknown error code \"Refused\"; expected one of protocol_mismatch, not_found, peer_refused, "
            "credential_mismatch, refused, unavailable, not_synced, capped, invalid_op, backpressure, "
            "decision_unverified, decision_expired, not_permitted, unsupported_op, internal");
}

// The bodies are compared as whole strings, so a field that is not set must be left out, not
// written as null.
TEST(ErrorBodyJson, OptionalFieldsOnlyWhenPresentInByteOrder) {
  EXPECT_EQ(json::write(error_body_to_json(make_error(ErrorCode::unavailable, "the surface was released"))),
            R"({"code":"unavailable","message":"the surface was released","retryable":true})");

  ErrorBody bp = error_from_code_text("backpressure", "slow down");
  // In byte order "retry_after_ms" comes before "retryable", since '_' (0x5F) is below 'a' (0x61).
  bp.retry_after_ms = 1000;
  EXPECT_EQ(json::write(error_body_to_json(bp)),
            R"({"code":"backpressure","message":"slow down","retry_after_ms":1000,"retryable":true})");

  ErrorBody all = make_error(ErrorCode::refused, "m");
  all.status = 403;
  all.close = 4403;
  // This is 2^64 - 1. A trip through a double would round it to 18446744073709551616.
  all.retry_after_ms = 18446744073709551615ull;
  // The keys are out of order at both levels, so the output shows that nested objects are sorted
  // too.
  all.protocol = *json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  // Zero is a set value: whether the field is present decides if it is written, not whether it is
  // non-zero.
  all.applied = 0;
  all.correlation = "c-1";
  EXPECT_EQ(json::write(error_body_to_json(all)),
            R"({"applied":0,"close":4403,"code":"refused","correlation":"c-1","message":"m",)"
            R"("protocol":{"a":{"b":3,"y":2},"z":1},"retry_after_ms":18446744073709551615,"retryable":false,"status":403})");
}
