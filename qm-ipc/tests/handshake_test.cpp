// The pure parts of the IPC server: Close-frame reasons, the credential and
// its comparison, the hello checks and answers, request intake and the
// number layouts of replies. The server itself is tested end to end with the
// real binary (tests/js/daemon).
#include <gtest/gtest.h>

#include <string>

#include "qm/ipc/conn/close_reason.hpp"
#include "qm/ipc/conn/credential.hpp"
#include "qm/ipc/conn/handshake.hpp"
#include "qm/ipc/conn/request.hpp"
#include "qm/ipc/ops/status.hpp"
#include "qm/ipc/ops/open.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::ipc {
namespace {

using protocol::ErrorCode;

// The count is in pieces, not bytes: 61 repeats of a two-byte character give 122 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A reason is held to 100 characters and 123 bytes at once, and whichever limit is met first
// decides. In the mixed case 60 + 16 * 4 = 124 bytes is one too many, so the whole last character
// goes and 120 bytes stay. In the case with the three-byte dash only 102 bytes are used when the
// 100th character is reached, so the final "c" is dropped.
TEST(CloseReason, CutByCharactersAndBytesOnACharacterBoundary) {
  struct Case {
    const char* what;
    std::string reason;
    std::string expected;
  } cases[] = {
      {"short ASCII stays", "frame too large", "frame too large"},
      {"empty stays empty", "", ""},
      {"ASCII cut at 100 characters", repeat("a", 150), repeat("a", 100)},
      // 100 characters of two bytes would be 200 bytes: the byte limit
      // decides, 61 characters (122 bytes) fit.
      {"two-byte characters cut at 123 bytes", repeat("\xc3\xa9", 100), repeat("\xc3\xa9", 61)},
      // Four-byte characters: 30 fit (120 bytes); a 31st would split.
      {"four-byte characters never split", repeat("\xf0\x9f\x98\x80", 40), repeat("\xf0\x9f\x98\x80", 30)},
      {"mixed: 76 characters of 124 bytes lose the last one", repeat("b", 60) + repeat("\xf0\x9f\x98\x80", 16),
       repeat("b", 60) + repeat("\xf0\x9f\x98\x80", 15)},
      {"100 characters reached first", repeat("b", 99) + "\xe2\x80\x94" + "c", repeat("b", 99) + "\xe2\x80\x94"},
      {"invalid UTF-8 becomes U+FFFD", "bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    const std::string cut = cut_close_reason(c.reason);
    EXPECT_EQ(cut, c.expected) << c.what;
    // Checked on the result, not the input, because repairing invalid UTF-8 can lengthen a text:
    // the stray byte in the last case becomes three, turning 10 bytes into 12.
    EXPECT_LE(cut.size(), CLOSE_REASON_MAX_BYTES) << c.what;
    EXPECT_LE(unicode::char_count(cut), CLOSE_REASON_MAX_CHARS) << c.what;
    EXPECT_TRUE(unicode::is_valid_utf8(cut)) << c.what;
  }
  // 100 characters of up to 123 bytes: ASCII plus one two-byte character at
  // the end still fits whole.
  const std::string edge = repeat("x", 99) + "\xc3\xa9";
  EXPECT_EQ(cut_close_reason(edge), edge);
}

// The near misses differ from the credential in the first byte, the last byte, letter case, or by
// one character too few or too many, so a comparison that stops early, folds case or accepts a
// prefix fails here.
TEST(Credential, ComparisonNeedsEveryByteAndTheLength) {
  const std::string fp = "1a7674eb4ee78df7";
  struct Case {
    std::string presented;
    bool matches;
  } cases[] = {
      {"1a7674eb4ee78df7", true},   {"0a7674eb4ee78df7", false}, {"1a4498bf10bddd4f", false},
      {"1A7674EB4EE78DF7", false},  {"1a7674eb4ee78df", false},  {"1a7674eb4ee78df77", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(credential_matches(c.presented, fp), c.matches) << c.presented;
  EXPECT_FALSE(credential_matches("", ""));  // an empty credential never matches
}

TEST(Handshake, PeerWithUnknownUidIsRefused) {
  EXPECT_FALSE(peer_is_bad(1000u, 1000u));
  EXPECT_TRUE(peer_is_bad(1001u, 1000u));
  EXPECT_TRUE(peer_is_bad(std::nullopt, 1000u));  // unreadable credentials fail closed
  // A missing uid must not be read as 0: a daemon running as uid 0 would then take an unidentified
  // peer for its own.
  EXPECT_TRUE(peer_is_bad(std::nullopt, 0u));
}

// The order is peer, then major version, then credential. Hellos with several faults at once pin
// it, since the code returned shows which check ran first.
TEST(Handshake, HelloChecksInOrder) {
  const std::string fp = "1a7674eb4ee78df7";
  auto hello = [](std::uint64_t major, std::string presented) {
    protocol::Hello h;
    h.major = major;
    // Above the minor 0 that the daemon serves, so the admitted case also shows that a newer minor
    // is no ground for refusal.
    h.minor = 7;
    h.fp = std::move(presented);
    return h;
  };
  struct Case {
    const char* what;
    protocol::Hello hello;
    bool peer_bad;
    std::optional<ErrorCode> refused;
  } cases[] = {
      {"good (any minor)", hello(2, fp), false, std::nullopt},
      {"bad peer wins over everything", hello(3, "nope"), true, ErrorCode::peer_refused},
      {"major before credential", hello(3, "nope"), false, ErrorCode::protocol_mismatch},
      {"major 1 is refused on protocol 2", hello(1, fp), false, ErrorCode::protocol_mismatch},
      {"wrong credential", hello(2, "1a4498bf10bddd4f"), false, ErrorCode::credential_mismatch},
      {"empty credential", hello(2, ""), false, ErrorCode::credential_mismatch},
  };
  for (const Case& c : cases) {
    auto refused = check_hello(c.hello, c.peer_bad, fp);
    // This must stop the test on a mismatch: the lines below dereference both optionals.
    ASSERT_EQ(refused.has_value(), c.refused.has_value()) << c.what;
    if (!refused) continue;
    EXPECT_EQ(refused->code, *c.refused) << c.what;
    EXPECT_FALSE(refused->retryable) << c.what;
  }
  // The credential is right here, so the major version alone causes the refusal. The frame carries
  // the served range as numbers as well as in the message, and unlike an error reply it has no id.
  auto mismatch = check_hello(hello(3, fp), false, fp);
  EXPECT_EQ(protocol::encode_error_frame(*mismatch),
            "{\"error\":{\"code\":\"protocol_mismatch\",\"message\":\"protocol 3.x asked; this daemon serves 2.0 to "
            "2.0\",\"protocol\":{\"max\":{\"major\":2,\"minor\":0},\"min\":{\"major\":2,\"minor\":0}},\"retryable\":"
            "false},\"ok\":false}");
  // The same hello is sent twice with a wrong credential; only the peer flag changes, and with it
  // the message.
  EXPECT_EQ(check_hello(hello(2, "x"), true, fp)->message, "the peer uid is not this daemon's");
  EXPECT_EQ(check_hello(hello(2, "x"), false, fp)->message, "a different credential; use the workspace that holds it");
}

TEST(Handshake, HelloReplyWithDefaultsAndPinnedKeys) {
  // Compared as exact text, so a changed default limit, a renamed feature or a different key order
  // shows up here. Keys come out in alphabetical order at each level.
  EXPECT_EQ(encode_hello_reply(Limits{}, false, "0011223344556677"),
            "{\"daemon\":\"quillmered/0.1.0\",\"features\":[\"decide\",\"actions\",\"explicit\",\"frames\"],"
            "\"limits\":{\"events_queue\":512,\"frame_bytes\":67108864,\"handles\":16,\"hello_timeout_ms\":5000,"
            "\"idem_ttl_ms\":600000,\"inflight\":32,\"outage_queue\":512},\"ok\":true,\"protocol\":{\"major\":2,"
            "\"minor\":0},\"session\":\"0011223344556677\"}");
  // With the flag set, one feature is appended after the four fixed ones; their order stays the
  // same.
  auto with_keys = json::parse(encode_hello_reply(Limits{}, true, "0011223344556677"));
  ASSERT_TRUE(with_keys);
  // A reference into the parsed value, which has to stay alive while the features are read.
  const json::Array& features = *with_keys->find("features")->as_array();
  ASSERT_EQ(features.size(), 5u);
  EXPECT_EQ(*features.back().as_string(), "signed_bundles");
}

TEST(Handshake, UnsupportedVersionIsWrittenAsCompactJson) {
  // The version is echoed as JSON, so a number stands bare and a string keeps its quotes, which
  // tells 2 from "2".
  EXPECT_EQ(unsupported_version_reason(json::Value(std::uint64_t{3})), "protocol 3, this daemon speaks 1 and 2");
  EXPECT_EQ(unsupported_version_reason(json::Value("2")), "protocol \"2\", this daemon speaks 1 and 2");
  // A version of any length is echoed cut, as every echo is.
  const std::string huge(1000000, 'v');
  // The cut applies to the written JSON: 64 characters are kept, the opening quote and 63 letters,
  // then the ellipsis. The closing quote is lost with the rest.
  EXPECT_EQ(unsupported_version_reason(json::Value(huge)),
            "protocol \"" + std::string(63, 'v') + "\u2026, this daemon speaks 1 and 2");
}

// A number no double holds is refused as a text that is no JSON, wherever
// it stands (an app state value, a sheet cell, a slide number), quoting
// what was sent, cut; a number too small for a double is taken.
TEST(RequestIntake, NumbersPastTheDoubleRangeAreRefused) {
  // Long enough to overflow a double by its digits alone, without an exponent, yet still below the
  // default frame limit of 67108864 bytes. The error quotes only the first 64 digits.
  const std::string digits(60'000'000, '7');
  struct Case {
    std::string text;
    std::string error;  // empty: admitted
  } cases[] = {
      {R"({"id":1,"op":"edit","args":{"handle":"h1","ops":[{"op":"set_app_state","key":"k","value":1e400}]}})",
       "not JSON: the number 1e400 is past the range of a double at line 1 column 90"},
      {R"({"id":1,"op":"edit","args":{"ops":[{"op":"set_app_state","value":-1e400}]}})",
       "not JSON: the number -1e400 is past the range of a double at line 1 column 66"},
      {R"({"id":1,"args":{"value":1.7976931348623159e308}})",
       "not JSON: the number 1.7976931348623159e308 is past the range of a double at line 1 column 25"},
      {R"({"id":1,"args":{"cells":{"A1":-1e999}}})",
       "not JSON: the number -1e999 is past the range of a double at line 1 column 31"},
      {R"({"id":1,"args":{"nav":{"cmd":"goto","n":)" + digits + "}}}",
       "not JSON: the number " + std::string(64, '7') + "\u2026 is past the range of a double at line 1 column 41"},
      {R"({"id":1,"args":{"value":1.7976931348623157e308}})", ""},
      {R"({"id":1,"args":{"value":-1e-400}})", ""},
  };
  // The column in each error is where the number starts, its sign included: in the cells case 30
  // characters come before the minus, hence column 31. The two admitted texts mark the edges: the
  // largest finite double, and a value so small that it rounds to zero.
  for (const Case& c : cases) {
    auto request = read_request(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(request) << c.text;
    } else {
      // Cut for the failure output, which would otherwise print sixty million digits.
      ASSERT_FALSE(request) << c.text.substr(0, 80);
      EXPECT_EQ(request.error().code, ErrorCode::invalid_op);
      EXPECT_EQ(request.error().message, c.error) << c.text.substr(0, 80);
    }
  }
}

// The id is judged by its spelling as well as its value: 1.0 and 1e2 are whole numbers but are
// refused. The upper edge is 9007199254740991, and one more fails. A text that is valid JSON but
// no object gets the same error as a missing id.
TEST(RequestIntake, IdsAndDefaults) {
  const std::string bad_id = "`id` must be an integer from 0 to 2^53-1";
  struct Case {
    const char* text;
    std::string error;  // empty: admitted
  } cases[] = {
      {R"({"id":-1,"op":"status"})", bad_id},
      {R"({"id":1.5,"op":"status"})", bad_id},
      {R"({"id":1.0,"op":"status"})", bad_id},
      {R"({"id":1e2,"op":"status"})", bad_id},
      {R"({"id":"1","op":"status"})", bad_id},
      {R"({"op":"status"})", bad_id},
      {R"([1,2])", bad_id},
      {R"({"id":9007199254740992})", bad_id},
      {R"({"id":9007199254740991,"op":"status"})", ""},
      {R"({"id":0})", ""},
  };
  for (const Case& c : cases) {
    auto request = read_request(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(request) << c.text;
    } else {
      ASSERT_FALSE(request) << c.text;
      EXPECT_EQ(request.error().message, c.error) << c.text;
      EXPECT_EQ(request.error().code, ErrorCode::invalid_op) << c.text;
    }
  }
  auto not_json = read_request("{");
  ASSERT_FALSE(not_json);
  // A search limited to position 0 is a prefix test; the parser's own wording after it is left
  // open.
  EXPECT_EQ(not_json.error().message.rfind("not JSON: ", 0), 0u);

  // A missing op is admitted as the empty text and missing args as an empty object.
  auto bare = read_request(R"({"id":3})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->op, "");
  EXPECT_EQ(json::write(bare->args), "{}");
  // An op of the wrong type also becomes the empty text, but an args that is present is kept as
  // sent, even null, and does not fall back to the empty object.
  auto typed = read_request(R"({"id":4,"op":7,"args":null})");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->op, "");
  EXPECT_TRUE(typed->args.is_null());
  // The id keeps its text and comes back in both reply forms.
  auto kept = read_request(R"({"id":12,"op":"x"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(encode_reply(kept->id, json::Value(true)), R"({"id":12,"ok":true,"result":true})");
  EXPECT_EQ(encode_error_reply(kept->id, protocol::make_error(ErrorCode::unsupported_op, "unknown op x")),
            R"({"error":{"code":"unsupported_op","message":"unknown op x","retryable":false},"id":12,"ok":false})");
}

// A read's value can nest as deep as a collaborator wrote it: the reply is
// written whole.
TEST(RequestIntake, RepliesCarryValuesOfAnyDepth) {
  constexpr std::size_t depth = 100000;
  // Both container kinds are nested, because a writer handles them on separate paths and either
  // could run out of stack if it recursed once per level.
  for (const bool arrays : {true, false}) {
    json::Value v(7);
    // Built from the inside out, each pass wrapping the previous value. The moves matter: copying
    // would duplicate the whole nest at each level.
    for (std::size_t i = 0; i < depth; ++i) {
      json::Value outer = arrays ? json::Value::array() : json::Value::object();
      if (arrays) {
        outer.push_back(std::move(v));
        // An element after the nested one makes the writer return to each level and go on there,
        // not merely close it.
        outer.push_back(json::Value("x"));
      } else {
        outer.set("k", std::move(v));
      }
      v = std::move(outer);
    }
    const std::string reply = encode_reply(json::Value(5), v);
    // The 27 characters of the head plus the first two of the value.
    EXPECT_EQ(reply.substr(0, 29), arrays ? R"({"id":5,"ok":true,"result":[[)" : R"({"id":5,"ok":true,"result":{")");
    // The reply's head (27 characters), six characters a level, the 7 and the closing brace.
    EXPECT_EQ(reply.size(), 27 + depth * 6 + 1 + 1);
  }
}

// The decimal is written even when it is zero, so these fields keep one layout: 12.0 does not
// shrink to 12, and 0.04 rounds down to 0.0.
TEST(ReplyNumbers, UsableAndUptimeLayouts) {
  EXPECT_EQ(json::write(one_decimal(12.345)), "12.3");
  EXPECT_EQ(json::write(one_decimal(0.04)), "0.0");
  EXPECT_EQ(json::write(one_decimal(0.05)), "0.1");
  EXPECT_EQ(json::write(one_decimal(12.0)), "12.0");
  using std::chrono::milliseconds;
  EXPECT_EQ(json::write(whole_seconds_value(milliseconds(2400))), "2.0");
  // A half second rounds up, where rounding to even would give 2.0.
  EXPECT_EQ(json::write(whole_seconds_value(milliseconds(2500))), "3.0");
  // A negative duration gives plain zero, with no minus sign.
  EXPECT_EQ(json::write(whole_seconds_value(milliseconds(-5))), "0.0");
  EXPECT_EQ(json::write(whole_seconds_value(std::chrono::seconds(42))), "42.0");
}

}  // namespace
}  // namespace qm::ipc
