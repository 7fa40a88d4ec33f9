// Comment anchors: the byte form of relative positions (pinned vectors), the
// quote search against the plain search it replaces, and anchors whose
// positions the CRDT library resolves back to the quoted characters.
#include "qm/anchors/anchor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qm/json/write.hpp"
#include "qm/surfaces/text_position.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::anchors {
namespace {

const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

std::vector<std::uint8_t> unbase64(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

TEST(RelativePositionBytes, PinnedVectors) {
  ycrdt::RelativePosition end;
  end.tname = "markdown";
  const std::vector<std::uint8_t> end_bytes{0x01, 0x08, 0x6d, 0x61, 0x72, 0x6b, 0x64, 0x6f, 0x77, 0x6e, 0x00};
  EXPECT_EQ(relative_position_bytes(end), end_bytes);
  EXPECT_EQ(base64_padded(end_bytes), "AQhtYXJrZG93bgA=");

  ycrdt::RelativePosition item;
  item.item = ycrdt::ID{123, 5};
  item.tname = "markdown";  // set beside an item, as for root texts: the item wins
  const std::vector<std::uint8_t> item_bytes{0x00, 0x7b, 0x05, 0x00};
  EXPECT_EQ(relative_position_bytes(item), item_bytes);
  EXPECT_EQ(base64_padded(item_bytes), "AHsFAA==");
}

TEST(RelativePositionBytes, LongIdsTypesAndAssociations) {
  struct Case {
    const char* what;
    ycrdt::RelativePosition pos;
    std::vector<std::uint8_t> bytes;
  };
  ycrdt::RelativePosition big_client;
  big_client.item = ycrdt::ID{(std::uint64_t{1} << 53) + 300, 128};  // only the low 53 bits travel
  ycrdt::RelativePosition type;
  type.type = ycrdt::ID{1, 2};
  ycrdt::RelativePosition before;
  before.item = ycrdt::ID{1, 0};
  before.assoc = -1;
  ycrdt::RelativePosition wide_assoc;
  wide_assoc.tname = "";
  wide_assoc.assoc = 64;
  const Case cases[] = {
      {"53-bit client, two-byte clock", big_client, {0x00, 0xac, 0x02, 0x80, 0x01, 0x00}},
      {"type id", type, {0x02, 0x01, 0x02, 0x00}},
      {"association before", before, {0x00, 0x01, 0x00, 0x41}},
      {"association of two bytes", wide_assoc, {0x01, 0x00, 0x80, 0x01}},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_position_bytes(c.pos), c.bytes) << c.what;
  // What the library itself decodes from them.
  auto decoded = ycrdt::decode_relative_position(relative_position_bytes(before));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->item, (ycrdt::ID{1, 0}));
  EXPECT_EQ(decoded->assoc, -1);
}

TEST(Base64, PaddingForEveryRemainder) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0xfb}, "+w=="},
      {{0xfb, 0xff}, "+/8="},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{'h', 'e', 'l', 'l', 'o'}, "aGVsbG8="},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_padded(c.bytes), c.text);
}

// The search a quote is defined by: a fresh substring search that starts one
// character after the previous match's start.
std::vector<std::size_t> plain_search(const std::string& text, const std::string& quote) {
  std::vector<std::size_t> starts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(quote, from);
    if (at == std::string::npos) return starts;
    starts.push_back(at);
    from = at + unicode::decode_at(text, at).size;
  }
}

std::vector<std::size_t> occurrences(const std::string& text, const std::string& quote) {
  std::vector<std::size_t> starts;
  for_each_occurrence(text, quote, [&](std::size_t at) {
    starts.push_back(at);
    return true;
  });
  return starts;
}

TEST(Occurrences, SameStartsAsThePlainSearch) {
  struct Case {
    std::string text, quote;
  };
  const Case cases[] = {
      {"aaa", "aa"},
      {"aaaa", "a"},
      {"abababab", "abab"},
      {"abcabdabcabc", "abcabc"},
      {"xyz", "xyzw"},
      {"", "a"},
      {grin + grin + grin, grin + grin},
      {"\xC3\xA9\xC3\xA9x\xC3\xA9", "\xC3\xA9"},
      {"ab ab  ab", " ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(occurrences(c.text, c.quote), plain_search(c.text, c.quote)) << c.text;

  // Random texts over a tiny alphabet (with a multi-byte character), where
  // overlaps and near misses are everywhere.
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a", "b", "\xC3\xA9", grin};
  for (int round = 0; round < 300; ++round) {
    std::string text, quote;
    for (int i = std::uniform_int_distribution<int>(0, 60)(rng); i > 0; --i) text += alphabet[rng() % 4];
    for (int i = std::uniform_int_distribution<int>(1, 5)(rng); i > 0; --i) quote += alphabet[rng() % 3];
    ASSERT_EQ(occurrences(text, quote), plain_search(text, quote)) << text << " / " << quote;
  }
}

TEST(Occurrences, AMegabyteWithANearMissEverywhereIsLinear) {
  // The quote matches at every position but its last byte: a search that
  // starts over at each character would compare about 10^10 bytes here.
  const std::string text(1 << 20, 'a');
  const std::string near_miss = std::string(10 * 1024, 'a') + "b";
  EXPECT_TRUE(occurrences(text, near_miss).empty());
  // And a quote that does match everywhere: every start, in order.
  const std::vector<std::size_t> all = occurrences(text, std::string(10 * 1024, 'a'));
  ASSERT_EQ(all.size(), text.size() - 10 * 1024 + 1);
  EXPECT_EQ(all.front(), 0u);
  EXPECT_EQ(all.back(), text.size() - 10 * 1024);
}

// A document with one root text "markdown", written by client 7.
struct Doc {
  ycrdt::Doc doc{[] {
    ycrdt::DocOptions o;
    o.client_id = 7;
    return o;
  }()};
  ycrdt::TextRef text = surfaces::ensure_root_text(doc, "markdown").value();

  Doc& insert(std::uint32_t at, const std::string& s) {
    auto txn = doc.write_txn();
    text.insert(txn, at, s);
    return *this;
  }
  Doc& remove(std::uint32_t at, std::uint32_t n) {
    auto txn = doc.write_txn();
    text.remove_range(txn, at, n);
    return *this;
  }
  Doc& embed(std::uint32_t at) {
    auto txn = doc.write_txn();
    text.insert_embed(txn, at, ycrdt::Any(std::string("image")));
    return *this;
  }

  SurfaceResult<CommentAnchor> anchor(const std::string& quote, std::optional<std::uint64_t> nth = std::nullopt) {
    auto txn = doc.read_txn();
    return anchor_quote(TextTarget{txn, text, "markdown"}, quote, nth);
  }
  // The document offset a position (base64 bytes) resolves to.
  std::optional<std::uint32_t> resolve(const std::string& b64) {
    auto pos = ycrdt::decode_relative_position(unbase64(b64));
    if (!pos) return std::nullopt;
    auto txn = doc.read_txn();
    auto abs = ycrdt::absolute_position(txn, *pos);
    if (!abs) return std::nullopt;
    return abs->index;
  }
};

std::string failure(const SurfaceResult<CommentAnchor>& r) { return r ? "(anchored)" : r.error().message; }

TEST(AnchorQuote, Refusals) {
  Doc d;
  d.insert(0, "aaa and the rest, once");
  const std::string long_missing(70, 'z');
  struct Case {
    std::string quote;
    std::optional<std::uint64_t> nth;
    std::string message;
  };
  const Case cases[] = {
      {"", std::nullopt, "a comment needs the text it is on: the quote is empty"},
      {std::string(2001, 'a'), std::nullopt,
       "the quote is 2001 chars; a comment anchors to at most 2000 \u2014 quote less of the passage"},
      {long_missing, 5, "the quoted text is not in the document: " + std::string(60, 'z')},
      {"aa", std::nullopt, "aa occurs 2 times; pass --nth 0..1 (0 is the first) or quote more of the passage"},
      {"aa", 2, "--nth 2, but aa occurs 2 time(s)"},
      {"once", 1, "--nth 1, but once occurs 1 time(s)"},
      {"Once", std::nullopt, "the quoted text is not in the document: Once"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(d.anchor(c.quote, c.nth)), c.message) << c.quote;
  // A negative index is refused once the quote is found, never before.
  {
  auto txn = d.doc.read_txn();
  const TextTarget target{txn, d.text, "markdown"};
  EXPECT_EQ(failure(anchor_quote_signed(target, "aa", -1)), "--nth -1, but aa occurs 2 time(s)");
  EXPECT_EQ(failure(anchor_quote_signed(target, "once", -5)), "--nth -5, but once occurs 1 time(s)");
  EXPECT_EQ(failure(anchor_quote_signed(target, "", -1)), "a comment needs the text it is on: the quote is empty");
  EXPECT_EQ(failure(anchor_quote_signed(target, "zz", -1)), "the quoted text is not in the document: zz");
  EXPECT_EQ(json::write(anchor_quote_signed(target, "once", 0)->to_json()),
            json::write(anchor_quote(target, "once", std::nullopt)->to_json()));
  }
  // 2000 characters (of two bytes each) are still a quote; not found here.
  std::string two_thousand;
  for (int i = 0; i < 2000; ++i) two_thousand += "\xC3\xA9";
  EXPECT_EQ(failure(d.anchor(two_thousand)),
            "the quoted text is not in the document: " + std::string(unicode::take_chars(two_thousand, 60)));
}

TEST(AnchorQuote, OverlappingOccurrencesAndTheirPositions) {
  Doc d;
  d.insert(0, "aaa");
  auto second = d.anchor("aa", 1);
  ASSERT_TRUE(second) << failure(second);
  EXPECT_EQ(second->nth, 1u);
  EXPECT_EQ(d.resolve(second->start), 1u);
  EXPECT_EQ(d.resolve(second->end), 3u);
  // The end of the text is the root-name form.
  EXPECT_EQ(second->end, "AQhtYXJrZG93bgA=");
  EXPECT_EQ(json::write(second->to_json()), R"({"end":"AQhtYXJrZG93bgA=","nth":1,"quote":"aa","start":"AAcBAA=="})");

  auto first = d.anchor("aa", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start, "AAcAAA==");  // client 7, clock 0
  EXPECT_EQ(first->end, "AAcCAA==");
}

TEST(AnchorQuote, OneOccurrenceAnchorsAlikeWithAndWithoutNth) {
  Doc d;
  d.insert(0, "one two three");
  auto plain = d.anchor(" two ");
  auto zero = d.anchor(" two ", 0);
  ASSERT_TRUE(plain && zero);
  EXPECT_EQ(json::write(plain->to_json()), json::write(zero->to_json()));
  EXPECT_EQ(plain->quote, " two ");  // searched and kept with its spaces
  EXPECT_EQ(d.resolve(plain->start), 3u);
  EXPECT_EQ(d.resolve(plain->end), 8u);
  // Nothing changed: the same bytes again.
  EXPECT_EQ(json::write(d.anchor(" two ")->to_json()), json::write(plain->to_json()));
}

TEST(AnchorQuote, AstralCharactersBeforeThePassageCountTwoUnits) {
  Doc d;
  d.insert(0, grin + "x" + grin + "quote" + grin);
  auto a = d.anchor("quote");
  ASSERT_TRUE(a) << failure(a);
  EXPECT_EQ(d.resolve(a->start), 5u);
  EXPECT_EQ(d.resolve(a->end), 10u);
  auto astral = d.anchor(grin, 2);
  ASSERT_TRUE(astral);
  EXPECT_EQ(d.resolve(astral->start), 10u);
  EXPECT_EQ(astral->end, "AQhtYXJrZG93bgA=");
}

TEST(AnchorQuote, DeletedTextIsInvisible) {
  Doc d;
  d.insert(0, "keep gone here");
  d.remove(4, 5);  // "keep here"
  EXPECT_EQ(failure(d.anchor("gone")), "the quoted text is not in the document: gone");
  EXPECT_EQ(failure(d.anchor("keep gone")), "the quoted text is not in the document: keep gone");
  // The characters on both sides of the deleted run are adjacent.
  auto across = d.anchor("p h");
  ASSERT_TRUE(across) << failure(across);
  EXPECT_EQ(d.resolve(across->start), 3u);
  EXPECT_EQ(d.resolve(across->end), 6u);
}

TEST(AnchorQuote, EmbeddedObjectsShiftTheDocumentOffsets) {
  // "ab" [embed] "cd" [embed] "ef": the search sees "abcdef", the document
  // counts 8 units. Each end of the anchor sits beside its own character.
  Doc d;
  d.insert(0, "abcdef").embed(4).embed(2);
  auto a = d.anchor("cde");
  ASSERT_TRUE(a) << failure(a);
  EXPECT_EQ(d.resolve(a->start), 3u);
  EXPECT_EQ(d.resolve(a->end), 7u);
  auto tail = d.anchor("f");
  ASSERT_TRUE(tail);
  EXPECT_EQ(d.resolve(tail->start), 7u);
  EXPECT_EQ(tail->end, "AQhtYXJrZG93bgA=");
}

TEST(AnchorQuote, AMegabyteDocWithAMaximalNearMissQuote) {
  // Two thousand characters that match everywhere but at their last one.
  Doc d;
  d.insert(0, std::string(1 << 20, 'a'));
  EXPECT_EQ(failure(d.anchor(std::string(1999, 'a') + "b")),
            "the quoted text is not in the document: " + std::string(60, 'a'));
  d.insert(1 << 20, "b");
  auto a = d.anchor(std::string(1999, 'a') + "b");
  ASSERT_TRUE(a) << failure(a);
  EXPECT_EQ(d.resolve(a->start), (1u << 20) - 1999);
}

TEST(EncodeRelativePosition, PassesOnThePositionFailure) {
  Doc d;
  d.insert(0, "abc");
  auto txn = d.doc.read_txn();
  const TextTarget target{txn, d.text, "markdown"};
  EXPECT_EQ(encode_relative_position(target, 4).error().message, "4 is past the end of the text (3 units)");
  EXPECT_EQ(base64_padded(encode_relative_position(target, 3).value()), "AQhtYXJrZG93bgA=");
  EXPECT_EQ(encode_relative_position(target, 1).value(), (std::vector<std::uint8_t>{0x00, 0x07, 0x01, 0x00}));
}

}  // namespace
}  // namespace qm::anchors
