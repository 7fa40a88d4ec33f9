// Opening frames and the answer frames.
#include "qm/protocol/ipc.hpp"

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

#include <gtest/gtest.h>

using namespace qm::protocol;
namespace json = qm::json;

namespace {

// Renders whichever alternative the parser chose as one line, so a table row can check the type
// and its fields with one string compare. An empty field shows as nothing after its equals sign,
// as in "client= fp=x".
std::string show(const OpeningFrame& f) {
  struct {
    std::string operator()(const Hello& h) const {
      return "Hello " + std::to_string(h.major) + "." + std::to_string(h.minor) + " client=" + h.client + " fp=" + h.fp;
    }
    std::string operator()(const ProtocolOne& p) const {
      return "ProtocolOne room=" + p.room + " kind=" + p.kind + " fp=" + p.fp;
    }
    // The value is written back as JSON, so the string "1" keeps its quotes and 1.0 stays distinct
    // from 1.
    std::string operator()(const UnsupportedVersion& u) const { return "Unsupported " + json::write(u.v); }
    std::string operator()(const FrameError& e) const { return "Error " + e.message; }
  } visitor;
  return std::visit(visitor, f);
}

}  // namespace

// A hello field is looked up in args first and then at the top level. A field present in args
// hides the top one even when its type is wrong: fp 7 in args with fp "x" outside gives an empty
// fp, while client, absent from args, still comes from outside. Protocol 1 fields are read from
// the top level alone, and a room of 5 reads as empty.
TEST(OpeningFrame, Parses) {
  // The op is examined before v: {"op":"hello","v":1} is a hello without a version and so an
  // error, while "Hello" in upper case is no hello and falls through to protocol 1. The major must
  // be written as a plain unsigned integer, so "2", 2.0, 2e0, -2 and 2^64 are errors. A missing or
  // unusable minor becomes 0 instead.
  struct Case {
    // Raw text, so that broken JSON can be a row. Space, tab, CR and LF may follow the value. Any
    // other byte is an error at its own column: {"v":1} is 7 bytes long, so a stray x or form feed
    // is reported at column 8.
    std::string in;
    // Protocol 1 needs v written exactly as 1; the forms 1.0, 1e0 and "1" come out as unsupported
    // versions.
    std::string out;
  } cases[] = {
      {R"({"op":"hello","args":{"protocol":{"major":2,"minor":0},"client":"cli","fp":"abc"}})",
       "Hello 2.0 client=cli fp=abc"},
      {R"({"op":"hello","protocol":{"major":2},"fp":"x"})", "Hello 2.0 client= fp=x"},
      {R"({"op":"hello","args":{"protocol":{"major":2}},"protocol":{"major":1}})", "Hello 2.0 client= fp="},
      {R"({"op":"hello","args":{"fp":7},"fp":"x","client":"top","protocol":{"major":2}})", "Hello 2.0 client=top fp="},
      {R"({"op":"hello","abi":{"major":2,"minor":1}})", "Hello 2.1 client= fp="},
      {R"({"op":"hello","args":{"abi":{"major":3}},"abi":{"major":2}})", "Hello 3.0 client= fp="},
      // "protocol" anywhere beats "abi" anywhere
      {R"({"op":"hello","args":{"abi":{"major":3}},"protocol":{"major":2}})", "Hello 2.0 client= fp="},
      // a present but unusable protocol object is not skipped
      {R"({"op":"hello","args":{"protocol":"x"},"protocol":{"major":2}})", "Error hello carries no protocol.major"},
      // args that is not an object: fields come from the top level
      {R"({"op":"hello","args":5,"protocol":{"major":2},"client":"c"})", "Hello 2.0 client=c fp="},
      {R"({"op":"hello","protocol":{"major":18446744073709551615,"minor":"1"}})",
       "Hello 18446744073709551615.0 client= fp="},
      {R"({"op":"hello","protocol":{"major":2,"minor":1.5}})", "Hello 2.0 client= fp="},
      {R"({"op":"hello","protocol":{"major":18446744073709551616}})", "Error hello carries no protocol.major"},
      {R"({"op":"hello","protocol":{"major":"2"}})", "Error hello carries no protocol.major"},
      {R"({"op":"hello","protocol":{"major":2.0}})", "Error hello carries no protocol.major"},
      {R"({"op":"hello","protocol":{"major":-2}})", "Error hello carries no protocol.major"},
      {R"({"op":"hello","protocol":{"major":2e0}})", "Error hello carries no protocol.major"},
      {R"({"op":"hello","protocol":[2]})", "Error hello carries no protocol.major"},
      {R"({"op":"hello","v":1})", "Error hello carries no protocol.major"},
      {R"({"v":1,"room":"!r:x","kind":"markdown"})", "ProtocolOne room=!r:x kind=markdown fp="},
      {R"({"v":1,"room":5,"kind":"k","fp":"f","args":{"room":"ignored"}})", "ProtocolOne room= kind=k fp=f"},
      {R"({"op":"Hello","v":1,"room":"r"})", "ProtocolOne room=r kind= fp="},
      {R"({"v":2})", "Unsupported 2"},
      {R"({"v":1.0})", "Unsupported 1.0"},
      {R"({"v":1e0})", "Unsupported 1e0"},
      {R"({"v":"1"})", "Unsupported \"1\""},
      {R"({"v":null})", "Unsupported null"},
      {R"({"v":{"b":1,"a":2}})", "Unsupported {\"a\":2,\"b\":1}"},
      {R"({"op":"hi"})", "Error neither a protocol 1 opening nor a hello"},
      {"[]", "Error neither a protocol 1 opening nor a hello"},
      {"{}", "Error neither a protocol 1 opening nor a hello"},
      {"\"hello\"", "Error neither a protocol 1 opening nor a hello"},
      {"{", "Error the opening frame did not parse: unexpected end of input inside an object at line 1 column 2"},
      {R"({"v":1}x)",
       "Error the opening frame did not parse: unexpected character 'x' after the JSON value at line 1 column 8"},
      {"{\"v\":1} \t\r\n", "ProtocolOne room= kind= fp="},
      {"{\"v\":1}\f", "Error the opening frame did not parse: unexpected byte 0x0c after the JSON value at line 1 column 8"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the input identifies the row that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(show(parse_opening_frame(c.in)), c.out) << c.in;
}

// The version keeps its source digits: a number stored as a double would come back as 2.5 and lose
// the final zero.
TEST(OpeningFrame, UnsupportedVersionKeepsTheNumberText) {
  auto f = parse_opening_frame(R"({"v":2.50})");
  // Without this check std::get would throw on another alternative.
  ASSERT_TRUE(std::holds_alternative<UnsupportedVersion>(f));
  EXPECT_EQ(std::get<UnsupportedVersion>(f).v.as_number()->text, "2.50");
}

// Frames are compared byte for byte, so spacing and key order count as part of the format.
TEST(AnswerFrames, AreCompactAndSorted) {
  EXPECT_EQ(encode_welcome_frame("api", "0011223344556677"),
            R"({"host":"api","nonce":"0011223344556677","ok":true,"v":1,"warm":true})");
  EXPECT_EQ(encode_refusal_frame("no room or kind"), R"({"ok":false,"why":"no room or kind"})");
  // The expected text is a raw string, so \" and \n in it are two-character escapes. A newline in
  // the reason therefore never appears as a real line break in the frame.
  EXPECT_EQ(encode_refusal_frame("say \"hi\"\n"), R"({"ok":false,"why":"say \"hi\"\n"})");
  const ErrorBody body = make_error(ErrorCode::credential_mismatch, "bad fp");
  EXPECT_EQ(encode_error_frame(body),
            R"({"error":{"code":"credential_mismatch","message":"bad fp","retryable":false},"ok":false})");
  // A null pointer still writes "id":null, whereas encode_error_frame leaves the key out
  // altogether.
  EXPECT_EQ(encode_request_error_frame(body, nullptr),
            R"({"error":{"code":"credential_mismatch","message":"bad fp","retryable":false},"id":null,"ok":false})");
  // The id is a named value because its address is passed on. It is echoed with its own digits,
  // 7.50 and not 7.5.
  const json::Value id = *json::parse("7.50");
  EXPECT_EQ(encode_request_error_frame(body, &id),
            R"({"error":{"code":"credential_mismatch","message":"bad fp","retryable":false},"id":7.50,"ok":false})");
}
