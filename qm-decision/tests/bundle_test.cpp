// Signed bundles: the order of the checks and their texts, Ed25519 through
// OpenSSL, RFC 3339 reading and repr rendering. Signing keys are made with
// OpenSSL when the tests run.
#include "qm/decision/bundle.hpp"

#include "qm/decision/canonical.hpp"
#include "qm/json/read.hpp"
#include "test_json.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/text.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace qm;
using namespace qm::decision;
using namespace std::chrono_literals;

namespace {

using qm::decision::testing::parse;

// Takes two digits at a time: "72" gives the single byte 0x72. An empty text gives no bytes, and
// an odd last digit is left out because a whole pair must fit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies 32 bytes without looking at the size, so `v` must hold at least that many.
std::array<std::uint8_t, 32> key_bytes(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, 32> out{};
  std::copy_n(v.begin(), 32, out.begin());
  return out;
}

// Writes no padding: three bytes become four characters, a rest of one byte two, a rest of two
// bytes three. A 64-byte signature is 21 full groups and one byte, so 84 + 2 = 86 characters, the
// length that the cases with 85 and 87 sit around.
std::string base64url(const std::vector<std::uint8_t>& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    // Shifts of 18, 12, 6 and 0 take the 24 bits six at a time from the top, so the bytes 4d 61 6e
    // give "TWFu".
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(n >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    // The one byte left fills the first character and the top two bits of the second, whose low
    // four bits stay zero: ff gives "_w".
    const std::uint32_t n = bytes[i] << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    // Sixteen bits spread over three characters; the last one carries four of them and two zero
    // bits at its low end.
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
  }
  return out;
}

// An Ed25519 key pair made by OpenSSL for this run.
class TestSigner {
 public:
  TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    // Throwing here keeps a null key from reaching the other methods, which hand key_ to OpenSSL
    // without looking at it.
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
  }

  std::array<std::uint8_t, 32> public_key() const {
    std::array<std::uint8_t, 32> out{};
    std::size_t len = out.size();
    // `len` goes in as the room in the buffer and comes back as the number of bytes written, so it
    // is checked as well as the return code.
    if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) != 1 || len != 32) {
      throw std::runtime_error("no raw public key");
    }
    return out;
  }

  std::vector<std::uint8_t> sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    // No digest is named, since Ed25519 does its own hashing, and the whole message goes into one
    // call because the algorithm has no update step in OpenSSL.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != 64) {
      throw std::runtime_error("signing failed");
    }
    return sig;
  }

  // Sets "signature" over the bundle's signing text.
  void sign_bundle(json::Value& bundle) const {
    // A signature already in the bundle plays no part in this text, so a bundle can be changed and
    // signed again in place. The key used is this signer's, whatever "kid" the bundle names.
    const auto text = bundle_signing_text(bundle);
    if (!text) throw std::runtime_error("the test bundle has no signing form");
    bundle.set("signature", base64url(sign(*text)));
  }

 private:
  // The unique_ptr frees the key with OpenSSL's own function and makes a signer impossible to
  // copy, so the key has one owner.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The cast is explicit because a duration in double does not convert by itself to a clock that
// counts whole ticks; anything finer than a tick is cut off.
std::chrono::system_clock::time_point at(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

constexpr double t_2024 = 1704067200;  // 2024-01-01T00:00:00Z

// The unsigned starting point of the fixture's bundles. It is valid for one hour from t_2024, and
// it spells one weight as 1e2 so that tests can tell a number's spelling from its value.
constexpr std::string_view decision_text = R"({
  "policy_version": "p1", "task_ref": "t1", "delivery": "chat", "surface": null, "context": [],
  "collaborators": {"summon": [{"mxid": "@ann:example.org", "kind": "board"}], "review": [], "handoff": null},
  "reply": {"where": "room", "shape": "answer"}, "weights": [0.5, 1e2, -3],
  "bundle_version": 1, "issued_at": "2024-01-01T00:00:00Z", "expires_at": "2024-01-01T01:00:00Z", "kid": "k1"})";

}  // namespace

// The keys, messages and signatures are in hex. The first message is empty, so a text of length
// zero must verify too.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto key = key_bytes(from_hex(c.key));
    const auto raw = from_hex(c.message);
    const std::string message(raw.begin(), raw.end());
    auto sig = from_hex(c.signature);
    EXPECT_TRUE(ed25519_verify(key, message, sig)) << c.key;
    EXPECT_FALSE(ed25519_verify(key, message + "x", sig));
    // The length is still 64 after this flip, so the refusal has to come from the verification
    // itself.
    sig[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(key, message, sig));
    // With 63 bytes the size check answers before OpenSSL is called.
    sig.pop_back();
    EXPECT_FALSE(ed25519_verify(key, message, sig));
  }
}

TEST(Ed25519, KeyThatIsNoCurvePointIsRefusedCleanly) {
  const auto bytes = protocol::decode_base64url_unpadded("AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(bytes);
  // key_bytes copies 32 bytes unchecked, so a wrong length has to stop the test here.
  ASSERT_EQ(bytes->size(), 32u);
  const TestSigner signer;
  // A genuine signature of full length gets past the size check, so the call reaches OpenSSL and
  // its handling of the key.
  const auto sig = signer.sign("hello");
  // Empties the queue of anything left by signing or by earlier tests; otherwise the peek at the
  // end could report an error that ed25519_verify did not cause.
  ERR_clear_error();
  EXPECT_FALSE(ed25519_verify(key_bytes(*bytes), "hello", sig));
  // No error left behind for whatever OpenSSL user runs next on this thread.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

class BundleChecks : public ::testing::Test {
 protected:
  // The signers are declared before the members filled here, so both key pairs exist when this
  // body runs. GoogleTest builds a new fixture for each test, which therefore starts with fresh
  // keys and an unchanged bundle. "k1" is the signer's key and "k2" the other's.
  BundleChecks() {
    keys = {{"k1", signer.public_key()}, {"k2", other.public_key()}};
    signed_bundle = parse(decision_text);
    signer.sign_bundle(signed_bundle);
  }

  TestSigner signer;
  TestSigner other;
  PinnedKeySet keys;
  json::Value signed_bundle;
  // This is 00:10:00, ten minutes after issue and fifty before expiry, and the time cases are
  // placed around it. An expiry equal to it counts as expired, while one a millisecond later is
  // current. An issue time 60 s ahead (00:11:00) is still accepted, and 60.001 s is not.
  std::chrono::system_clock::time_point arrival = at(t_2024 + 600);
};

TEST_F(BundleChecks, CorrectlySignedBundleIsAccepted) {
  EXPECT_EQ(verify_bundle(signed_bundle, keys, arrival), std::nullopt);
  // Member order, spacing and number spelling of the received text play no part.
  std::string text = "{\"kid\":\"k1\",\"bundle_version\":1.0,\"signature\":" +
                     json::write(*signed_bundle.find("signature")) + ",";
  for (const auto& [key, value] : *signed_bundle.as_object()) {
    // These three were written at the front already, with the version as 1.0; writing them again
    // would give duplicate members.
    if (key == "kid" || key == "bundle_version" || key == "signature") continue;
    text += "\n  " + json::write(json::Value(key)) + " :  " + json::write(value) + ",";
  }
  // Each member was followed by a comma, so the last comma is the place for the closing brace.
  text.back() = '}';
  // The number is still spelled as it was in the input, which is why it can be searched for. The
  // assertion comes first because replacing at npos would throw.
  const auto pos = text.find("1e2");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 3, "100.00");
  EXPECT_EQ(verify_bundle(parse(text), keys, arrival), std::nullopt) << text;
}

// Each row changes a copy of the signed bundle and names the first refusal expected. Rows with two
// faults pin the order: missing members, bundle_version, kid, signature, readable times, expiry,
// then issue time. A refusal quotes the offending value in the repr style, so null appears as None
// and a kid holding a single quote appears in double quotes.
TEST_F(BundleChecks, ChecksInTheirOrder) {
  using Mutate = std::function<void(json::Value&)>;
  auto set = [](std::string key, json::Value v) -> Mutate {
    // Key and value are captured by copy because the returned function outlives this call.
    return [key, v](json::Value& b) { b.set(key, v); };
  };
  auto erase = [](std::vector<std::string> names) -> Mutate {
    return [names](json::Value& b) {
      // The object pointer is used unchecked, so this helper suits only bundles that are objects.
      for (const auto& n : names) b.as_object()->erase(n);
    };
  };
  struct Case {
    const char* name;
    Mutate mutate;
    // Without a new signature, a changed member would stop at "bad signature", so the rows aimed
    // at the time checks need true. Rows that expect an earlier refusal can leave the old
    // signature in place.
    bool resign;  // sign again after the change (with the k1 key)
    // Empty when the bundle must be accepted.
    std::optional<std::string> expected;
  } cases[] = {
      {"array", [](json::Value& b) { b = parse("[]"); }, false, "not an object"},
      {"empty object", [](json::Value& b) { b = json::Value::object(); }, false,
       "unsigned (missing bundle_version, issued_at, expires_at, kid, signature)"},
      {"no kid, no signature", erase({"kid", "signature"}), false, "unsigned (missing kid, signature)"},
      {"presence before version",
       [](json::Value& b) {
         // Two faults at once: the answer must name the missing signature and not version 2.
         b.as_object()->erase("signature");
         b.set("bundle_version", 2);
       },
       false, "unsigned (missing signature)"},
      {"null is present", set("kid", nullptr), false, "kid None is not pinned for this environment"},
      {"version true", set("bundle_version", true), true, std::nullopt},
      {"version 1.0", set("bundle_version", json::Number{"1.0"}), true, std::nullopt},
      {"version 1e0", set("bundle_version", json::Number{"1e0"}), true, std::nullopt},
      {"version 2", set("bundle_version", 2), true, "bundle_version 2"},
      {"version string", set("bundle_version", "1"), true, "bundle_version '1'"},
      {"version false", set("bundle_version", false), true, "bundle_version False"},
      {"version null", set("bundle_version", nullptr), true, "bundle_version None"},
      {"version before kid",
       [](json::Value& b) {
         // Neither the version nor the kid is acceptable here, and only the version may be named.
         b.set("bundle_version", 2);
         b.set("kid", "nope");
       },
       false, "bundle_version 2"},
      {"unknown kid", set("kid", "k9"), false, "kid 'k9' is not pinned for this environment"},
      {"kid with a quote", set("kid", "it's"), false, "kid \"it's\" is not pinned for this environment"},
      {"numeric kid", set("kid", 1), false, "kid 1 is not pinned for this environment"},
      {"kid is compared byte for byte", set("kid", "K1"), false, "kid 'K1' is not pinned for this environment"},
      {"no canonical form", set("weights", parse("[9007199254740993]")), false, "bad signature (no canonical form)"},
      {"no canonical form, nested",
       set("collaborators", parse(R"({"summon":[{"n":1e400}],"review":[],"handoff":null})")), false,
       "bad signature (no canonical form)"},
      {"padded signature",
       [](json::Value& b) { b.set("signature", *b.find_string("signature") + "=="); }, false, "bad signature"},
      {"85 characters",
       [](json::Value& b) { b.set("signature", b.find_string("signature")->substr(0, 85)); }, false,
       "bad signature"},
      {"87 characters", [](json::Value& b) { b.set("signature", *b.find_string("signature") + "A"); }, false,
       "bad signature"},
      {"signature not a string", set("signature", 12), false, "bad signature"},
      {"signature null", set("signature", nullptr), false, "bad signature"},
      {"other pinned key's id", set("kid", "k2"), false, "bad signature"},
      {"changed decision member", set("task_ref", "t2"), false, "bad signature"},
      {"changed issued_at", set("issued_at", "2024-01-01T00:00:01Z"), false, "bad signature"},
      {"changed number", set("weights", parse("[0.5, 101, -3]")), false, "bad signature"},
      {"signature before times",
       [](json::Value& b) {
         // Both times are bad, but the bundle is not signed again, so the signature has to be
         // refused before the times are looked at.
         b.set("expires_at", "2000-01-01T00:00:00Z");
         b.set("issued_at", "soon");
       },
       false, "bad signature"},
      {"numeric issued_at", set("issued_at", 1704067200), true, "unreadable issued_at or expires_at"},
      {"no such day", set("issued_at", "2024-02-30T00:00:00Z"), true, "unreadable issued_at or expires_at"},
      {"lower-case t", set("issued_at", "2024-01-01t00:00:00Z"), true, "unreadable issued_at or expires_at"},
      {"unreadable expires_at", set("expires_at", "tomorrow"), true, "unreadable issued_at or expires_at"},
      {"both read before comparing",
       [](json::Value& b) {
         // If the expiry were compared as soon as it was read, this would be "expired on arrival";
         // the unreadable issued_at must win.
         b.set("expires_at", "2000-01-01T00:00:00Z");
         b.set("issued_at", "never");
       },
       true, "unreadable issued_at or expires_at"},
      {"expired at arrival", set("expires_at", "2024-01-01T00:10:00Z"), true, "expired on arrival"},
      {"expired before arrival", set("expires_at", "2024-01-01T00:09:59.999Z"), true, "expired on arrival"},
      {"current just after arrival", set("expires_at", "2024-01-01T00:10:00.001Z"), true, std::nullopt},
      {"expiry before issue time",
       [](json::Value& b) {
         // The bundle is both expired and issued far in the future, and the expiry is what gets
         // reported.
         b.set("expires_at", "2000-01-01T00:00:00Z");
         b.set("issued_at", "2099-01-01T00:00:00Z");
       },
       true, "expired on arrival"},
      {"issued 60 s ahead", set("issued_at", "2024-01-01T00:11:00Z"), true, std::nullopt},
      {"issued 60.001 s ahead", set("issued_at", "2024-01-01T00:11:00.001Z"), true, "issued in the future"},
      {"issued after expiry is fine",
       [](json::Value& b) {
         // Issue is 30 s after arrival, within the 60 s allowance, and expiry 20 s after it. Each
         // time is compared with the arrival and not with the other, so the bundle passes.
         b.set("issued_at", "2024-01-01T00:10:30Z");
         b.set("expires_at", "2024-01-01T00:10:20Z");
       },
       true, std::nullopt},
      {"any age", set("issued_at", "1970-01-01T00:00:00Z"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's change out of the next.
    json::Value bundle = signed_bundle;
    c.mutate(bundle);
    // Signing comes after the change, so that the signature covers the changed members.
    if (c.resign) signer.sign_bundle(bundle);
    // Taken after the change and the signing, so the comparison below shows that verification
    // itself alters nothing.
    const json::Value before = bundle;
    EXPECT_EQ(verify_bundle(bundle, keys, arrival), c.expected) << c.name;
    EXPECT_EQ(bundle, before) << c.name;
  }
}

TEST_F(BundleChecks, OnlyTheFirstKeyOfAnIdIsTried) {
  json::Value bundle = parse(decision_text);
  // The bundle still names k1 but carries the other signer's signature, so the order of the two k1
  // entries decides. With the matching key second it is never tried and the bundle is refused;
  // with it first the bundle is accepted.
  other.sign_bundle(bundle);
  EXPECT_EQ(verify_bundle(bundle, PinnedKeySet{{"k1", signer.public_key()}, {"k1", other.public_key()}}, arrival),
            "bad signature");
  EXPECT_EQ(verify_bundle(bundle, PinnedKeySet{{"k1", other.public_key()}, {"k1", signer.public_key()}}, arrival),
            std::nullopt);
}

TEST_F(BundleChecks, PinnedKeyThatIsNoCurvePoint) {
  const auto bytes = protocol::decode_base64url_unpadded("AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(bytes);
  // The id is found, so the answer is not that the kid is unpinned; the unusable key shows up as
  // an ordinary failed signature.
  EXPECT_EQ(verify_bundle(signed_bundle, PinnedKeySet{{"k1", key_bytes(*bytes)}}, arrival), "bad signature");
}

TEST_F(BundleChecks, SigningTextLeavesOutOnlyTheSignature) {
  const auto text = bundle_signing_text(signed_bundle);
  ASSERT_TRUE(text);
  // The search is for the bare word, which works because no other member of the test decision
  // contains it.
  EXPECT_EQ(text->find("signature"), std::string::npos);
  EXPECT_NE(text->find(R"("kid":"k1")"), std::string::npos);
  // The weight given as 1e2 appears as 100, which is why the spelling of a number in the received
  // text does not affect the signature.
  EXPECT_NE(text->find(R"("weights":[0.5,100,-3])"), std::string::npos);
  // This number is 2^53 + 1, which a double cannot hold exactly; the text is refused instead of
  // being made from a rounded value.
  EXPECT_EQ(bundle_signing_text(parse(R"({"a":9007199254740993,"signature":"x"})")), std::nullopt);
  // The same number inside "signature" does no harm, since that member is left out of the text.
  EXPECT_EQ(bundle_signing_text(parse(R"({"a":1,"signature":9007199254740993})")), R"({"a":1})");
}

// An offset is subtracted to reach UTC: 12:00:00+01:00 is 11:00:00Z, 3600 s less than the row with
// +00:00. Seconds of 60 and 61 are simply added on, so 23:59:60 on 30 June equals midnight of 1
// July, while 62 is refused. A lower-case z is accepted but a lower-case t is not.
TEST(Rfc3339, AcceptedAndRefused) {
  struct Case {
    const char* text;
    // Seconds since 1970, negative before it; empty when the text must be refused.
    std::optional<double> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00z", 0},
      {"2024-01-01T00:00:00Z", 1704067200},
      {"2024-01-01T00:00:00.5Z", 1704067200.5},
      {"2024-01-01T00:00:00.000000000000000000000001Z", 1704067200},
      {"2000-02-29T12:00:00+01:00", 951822000},
      {"2000-02-29T12:00:00-01:30", 951831000},
      {"2000-02-29T12:00:00+00:00", 951825600},
      {"2024-06-30T23:59:60Z", 1719792000},
      {"2024-06-30T23:59:61Z", 1719792001},
      {"2024-01-01T00:00:00+99:99", 1704067200.0 - 99 * 3600 - 99 * 60},
      {"2024-01-01T00:00:00+-1:+1", 1704067200.0 + 3600 - 60},
      {"1969-12-31T23:59:59Z", -1},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2023-02-28T00:00:00Z", 1677542400},
      {"1900-02-28T00:00:00Z", -2203977600},
      {"1900-02-29T00:00:00Z", std::nullopt},  // 1900 is no leap year
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:62Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},        // no zone
      {"2024-01-01T00:00:00.Z", std::nullopt},      // fraction without digits
      {"2024-01-01T00:00:00.5", std::nullopt},      // nothing after the fraction
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00+01:00:00", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"2024-01-01T00:00:00ZZ", std::nullopt},
      {"2024-01-01t00:00:00Z", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"+024-01-01T00:00:00Z", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"2024-01-01T0 :00:00Z", std::nullopt},
      {"2024/01/01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+ab:00", std::nullopt},
      {"2024-01-01T00:00:00+ 1:00", std::nullopt},
      {"2024-01-01T00:00:00\xc3\xa9", std::nullopt},
      {"2024-01-01T00:00:0\xc3\xa9Z", std::nullopt},
      {"", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    // The comparison has no tolerance. Half a second is exact in a double, and the fraction of
    // 1e-24 vanishes beside 1704067200, so that row equals the one without a fraction.
    EXPECT_EQ(parse_rfc3339_text(c.text), c.seconds) << c.text;
    // The JSON reader has to agree with the text reader on every row, refusals included.
    EXPECT_EQ(parse_rfc3339(json::Value(c.text)), c.seconds) << c.text;
  }
  // A number is refused even when it is the right count of seconds, as are null and an array
  // around a valid text.
  EXPECT_EQ(parse_rfc3339(json::Value(1704067200)), std::nullopt);
  EXPECT_EQ(parse_rfc3339(json::Value(nullptr)), std::nullopt);
  EXPECT_EQ(parse_rfc3339(parse(R"(["2024-01-01T00:00:00Z"])")), std::nullopt);
}

// Days are counted from 1970-01-01, so 2024-01-01 is 19723, and times 86400 that gives 1704067200.
// The rows stand on both sides of likely slips: 29 February and 1 March 2000 are neighbours, and
// year 0 is a leap year, so its 1 January and 1 March lie 60 days apart.
TEST(Rfc3339, DaysFromCivil) {
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0}, {2000, 3, 1, 11017}, {2024, 1, 1, 19723}, {1969, 12, 31, -1},
      {2000, 2, 29, 11016}, {0, 1, 1, -719528}, {0, 3, 1, -719468}, {-1, 12, 31, -719529},
  };
  for (const auto& c : cases) EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
}

TEST(Rfc3339, SystemTimeSeconds) {
  using std::chrono::system_clock;
  EXPECT_EQ(system_time_seconds(system_clock::time_point{}), 0.0);
  EXPECT_EQ(system_time_seconds(system_clock::time_point{1500ms}), 1.5);
  // Before the epoch the fraction is kept and the sign covers the whole value, with no rounding to
  // a full second.
  EXPECT_EQ(system_time_seconds(system_clock::time_point{-1500ms}), -1.5);
  // Doubles of this size lie about 0.24 microseconds apart, so a millisecond survives; the
  // conversion must still land on the same double as the literal.
  EXPECT_EQ(system_time_seconds(system_clock::time_point{std::chrono::seconds(1704067200) + 1ms}), 1704067200.001);
}

// Double quotes are used only for a text that holds a single quote and no double quote; with both,
// single quotes stay and the inner one is escaped. Numbers keep their JSON spelling, so 1e2 and -0
// are not rewritten, and "a" is printed before "b" although it was given second.
TEST(ReprValue, PythonStyle) {
  struct Case {
    std::string json;
    std::string repr;
  } cases[] = {
      {R"({"b":[1,null],"a":true})", "{'a': True, 'b': [1, None]}"},
      {"null", "None"},
      {"false", "False"},
      {"1.0", "1.0"},
      {"1e2", "1e2"},
      {"-0", "-0"},
      {R"("it's")", "\"it's\""},
      {R"("it's \"x\"")", R"('it\'s "x"')"},
      {R"("a\tb\u0001\u007f\\")", R"('a\tb\x01\x7f\\')"},
      {R"("é")", "'é'"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"it's":{"k":[[]]}})", R"({"it's": {'k': [[]]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_value(parse(c.json)), c.repr) << c.json;
}

TEST(BundleVector, SignedElsewhereOverItsCanonicalText) {
  // Signed by the OpenSSL command line with RFC 8032's first test key over
  // {"bundle_version":1,"expires_at":"2024-01-01T01:00:00Z",
  //  "issued_at":"2023-12-31T23:59:30Z","kid":"k1","task_ref":"t"};
  // received in another member order and with 1.0 for 1.
  const json::Value bundle = parse(
      R"({"task_ref":"t","kid":"k1","signature":"0dYYMBfsiqwfxPCOFLShlUGyjahbtE4eZEGDE8m7bfvkL8dvizXjIxBr89_k5GbHWFI3nUgJNiKbdO9ZOjj6Bw","issued_at":"2023-12-31T23:59:30Z","expires_at":"2024-01-01T01:00:00Z","bundle_version":1.0})");
  // The same public key as in the first Ed25519 case above.
  const PinnedKeySet keys{
      {"k1", key_bytes(from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"))}};
  // The signature was not made through bundle_signing_text, so this also checks the canonical text
  // itself; a mistake shared by signing and verifying would go unseen in the fixture's tests.
  EXPECT_EQ(verify_bundle(bundle, keys, at(t_2024)), std::nullopt);
  // 3600 s after t_2024 is 01:00:00Z, exactly expires_at, which already counts as expired.
  EXPECT_EQ(verify_bundle(bundle, keys, at(t_2024 + 3600)), "expired on arrival");
  json::Value changed = bundle;
  changed.set("task_ref", "u");
  // At this arrival the times are in order, so the changed member is the only ground for refusal.
  EXPECT_EQ(verify_bundle(changed, keys, at(t_2024)), "bad signature");
}
