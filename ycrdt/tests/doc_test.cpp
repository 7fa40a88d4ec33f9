// Documents against bytes produced by the real yjs (13.6.33): the hex
// fixtures below are printed by tests/js/ycrdt/fixtures-basic.mjs, which
// runs the same operations in yjs. Also: malformed updates change nothing,
// pending updates wait for their dependencies, and updates round-trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ycrdt/doc.hpp"
#include "ycrdt/relative_position.hpp"
#include "ycrdt/update.hpp"
#include "hex.hpp"

using namespace ycrdt;

namespace {

std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

using ycrdt::testing::hex;

TEST(DocTest, TextEditsMatchYjsIncludingSurrogateSplit) {
  Doc doc(DocOptions{.client_id = 1, .gc = true, .guid = "g"});
  auto t = doc.get_text("text").value();
  auto step = [&](auto f) {
    auto txn = doc.write_txn();
    f(txn);
  };
  step([&](WriteTxn& x) { t.insert(x, 0, "hello"); });
  step([&](WriteTxn& x) { t.insert(x, 5, " world"); });
  step([&](WriteTxn& x) { t.remove_range(x, 0, 1); });
  step([&](WriteTxn& x) { t.insert(x, 2, "\xF0\x9F\x98\x80"); });
  step([&](WriteTxn& x) { t.insert(x, 3, "x"); });  // inside the pair
  EXPECT_EQ(hex(doc.encode_state_as_update()),
            "01060100010104746578740184010002656c840102086c6f20776f726c64c40102010303efbfbdc4010b010303efbfbdc4010b010c"
            "01780101010001");
  EXPECT_EQ(t.to_string(doc.read_txn()), "el\xEF\xBF\xBDx\xEF\xBF\xBDlo world");
}

// The text in pieces is the text, as a plain walk over its runs reads it:
// over more pieces than one batch holds, with deleted runs, a formatting run
// and an embed between them (left out, as to_string leaves them out), with
// attributes of the text (map entries of its branch) and a second text in
// the same struct lists; and over a history long enough to be walked by
// many cursors at once, from a loaded state too (another layout in memory).
TEST(DocTest, TextPiecesAreTheTextInOrder) {
  for (std::uint32_t edits : {300u, 12000u}) {
    Doc doc(DocOptions{.client_id = 1, .gc = true, .guid = "g"});
    auto t = doc.get_text("text").value();
    auto other = doc.get_text("other").value();
    for (std::uint32_t i = 0; i < edits; ++i) {
      auto x = doc.write_txn();
      if (i == 0) t.insert(x, 0, std::string(400, '.'));
      t.insert(x, (i * 7919) % t.length(x), i % 2 ? "a\xC3\xA9" : "b");
      if (i % 97 == 0) other.insert(x, 0, "o");
      if (i % 101 == 0) t.set_attribute(x, "k" + std::to_string(i % 3), Any(std::int64_t(i)));
      if (i % 89 == 0) t.remove_range(x, (i * 31) % (t.length(x) - 8), 5);
    }
    {
      auto x = doc.write_txn();
      t.format(x, 50, 20, Attrs{{"bold", Any(true)}});
      t.insert_embed(x, 90, Any(std::string("img")));
    }
    Doc loaded(DocOptions{.client_id = 2, .gc = true, .guid = "g"});
    ASSERT_TRUE(loaded.apply_update(doc.encode_state_as_update()));
    for (Doc* d : {&doc, &loaded}) {
      const auto txn = d->read_txn();
      const auto text = d->get_text("text").value();
      std::string walked;
      text.for_each_run(txn, [&](std::string_view run, std::uint64_t) {
        walked += run;
        return true;
      });
      std::string joined;
      std::size_t calls = 0;
      text.for_each_string(txn, [&](std::span<const std::string_view> pieces) {
        ++calls;
        for (std::string_view piece : pieces) joined += piece;
      });
      EXPECT_EQ(joined, walked) << edits;
      EXPECT_EQ(text.to_string(txn), walked) << edits;
      EXPECT_GT(calls, 1u);
      EXPECT_EQ(text.utf16_length(txn), text.length(txn));
      EXPECT_LE(text.utf16_length(txn), joined.size() + 1);  // the embed counts one
    }
  }
}

TEST(DocTest, ConcurrentInsertsConverge) {
  Doc a(DocOptions{.client_id = 1, .gc = true, .guid = "a"});
  Doc b(DocOptions{.client_id = 2, .gc = true, .guid = "b"});
  {
    auto x = a.write_txn();
    a.get_text("t").value().insert(x, 0, "aaa");
  }
  {
    auto x = b.write_txn();
    b.get_text("t").value().insert(x, 0, "bbb");
  }
  ASSERT_TRUE(a.apply_update(b.encode_state_as_update()).ok());
  ASSERT_TRUE(b.apply_update(a.encode_state_as_update()).ok());
  const char* want = "020102000401017403626262010100040101740361616100";
  EXPECT_EQ(hex(a.encode_state_as_update()), want);
  EXPECT_EQ(hex(b.encode_state_as_update()), want);
  EXPECT_EQ(a.get_text("t").value().to_string(a.read_txn()), "aaabbb");
}

TEST(DocTest, MapArrayXmlMatchYjs) {
  Doc d(DocOptions{.client_id = 7, .gc = true, .guid = "m"});
  auto m = d.get_map("m").value();
  auto f = d.get_xml_fragment("x").value();
  auto step = [&](auto fn) {
    auto txn = d.write_txn();
    fn(txn);
  };
  step([&](WriteTxn& x) { m.set(x, "n", Any(1)); });
  step([&](WriteTxn& x) { m.set(x, "r", Any(1.5)); });
  step([&](WriteTxn& x) { m.set(x, "s", Any("x")); });
  step([&](WriteTxn& x) { m.set(x, "n", Any(2)); });
  ArrayRef arr;
  step([&](WriteTxn& x) { arr = m.insert_array(x, "arr"); });
  step([&](WriteTxn& x) { ASSERT_TRUE(arr.insert(x, 0, {Any(1), Any("two"), Any(nullptr), Any(true)}).ok()); });
  step([&](WriteTxn& x) { ASSERT_TRUE(arr.remove_range(x, 1, 1).ok()); });
  XmlElementRef e;
  step([&](WriteTxn& x) { e = f.insert_element(x, 0, "P").value(); });
  step([&](WriteTxn& x) { e.set_attribute(x, "b", Any("2")); });
  step([&](WriteTxn& x) { e.set_attribute(x, "a", Any("1")); });
  XmlTextRef xt;
  step([&](WriteTxn& x) { xt = e.insert_text(x, 0).value(); });
  step([&](WriteTxn& x) { xt.insert(x, 0, "hi", Attrs{{"bold", Any(true)}}); });
  EXPECT_EQ(hex(d.encode_state_as_update()),
            "010f07002101016d016e012801016d0172017c3fc000002801016d017301770178a80700017d022701016d036172720008000704"
            "017d0181070501880706027e7807010178030150280007090162017701322800070901610177013107000709060600070c04626f"
            "6c64047472756584070d02686986070f04626f6c64046e756c6c01070200010601");
  auto txn = d.read_txn();
  EXPECT_EQ(m.to_json(txn).to_json(), R"({"n":2,"r":1.5,"s":"x","arr":[1,null,true]})");
  EXPECT_EQ(f.to_string(txn), R"(<p a="1" b="2"><bold>hi</bold></p>)");
  // Loading the state elsewhere gives the same bytes and values.
  Doc copy;
  ASSERT_TRUE(copy.apply_update(d.encode_state_as_update()).ok());
  EXPECT_EQ(copy.encode_state_as_update(), d.encode_state_as_update());
  // Roots that arrived in an update are untyped (toJSON undefined) until asked for.
  EXPECT_EQ(copy.to_json().to_json(), "{}");
  ASSERT_TRUE(copy.get_map("m").ok());
  ASSERT_TRUE(copy.get_xml_fragment("x").ok());
  EXPECT_EQ(copy.to_json().to_json(), d.to_json().to_json());
}

// for_each_entry reads what entries reads, in its order, without copies:
// plain values in place (a later set wins, a removed key is gone), other
// contents as null.
TEST(DocTest, MapEntriesReadInPlace) {
  Doc d(DocOptions{.client_id = 7, .gc = true, .guid = "e"});
  auto m = d.get_map("m").value();
  {
    auto x = d.write_txn();
    m.set(x, "a", Any(1));
    m.set(x, "b", Any(AnyObject{{"order", Any(2)}}));
    m.insert_map(x, "c");
    m.set(x, "d", Any("gone"));
    m.set(x, "a", Any("again"));
    m.remove(x, "d");
  }
  auto txn = d.read_txn();
  std::vector<std::string> keys, plain;
  m.for_each_entry(txn, [&](const std::string& key, const Any* value) {
    keys.push_back(key);
    plain.push_back(value ? value->to_json() : "-");
  });
  std::vector<std::string> expected_keys;
  for (const auto& [key, value] : m.entries(txn)) expected_keys.push_back(key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(plain, (std::vector<std::string>{R"("again")", R"({"order":2})", "-"}));
}

TEST(DocTest, PendingStructsWaitAndAreEncodedAsYjsDoes) {
  auto u1 = unhex("010103000401017402616200");
  auto u2 = unhex("0101030284030102636400");
  auto u3 = unhex("000103010102");
  Doc b(DocOptions{.client_id = 4, .gc = true, .guid = "b"});
  ASSERT_TRUE(b.apply_update(u2).ok());
  ASSERT_TRUE(b.apply_update(u3).ok());
  EXPECT_TRUE(b.has_pending());
  EXPECT_EQ(hex(b.encode_state_as_update()), "010103028403010263640103010102");
  ASSERT_TRUE(b.apply_update(u1).ok());
  EXPECT_FALSE(b.has_pending());
  EXPECT_EQ(b.get_text("t").value().to_string(b.read_txn()), "ad");
}

// Updates that all wait on a client that never comes are kept as Yjs keeps
// them, one merge after another (its pending update is the merge of the
// one before with each new rest), in any order of arrival: in order, with
// gaps filled later, backwards, twice, and with collected structs and
// deletions in them.
TEST(DocTest, WaitingUpdatesAreKeptAsYjsMergesThem) {
  // Client 3's "m" never arrives; client 4 types after it and deletes some.
  Doc missing(DocOptions{.client_id = 3, .gc = true, .guid = "m"});
  {
    auto x = missing.write_txn();
    missing.get_text("t").value().insert(x, 0, "m");
  }
  Doc writer(DocOptions{.client_id = 4, .gc = true, .guid = "w"});
  ASSERT_TRUE(writer.apply_update(missing.encode_state_as_update()).ok());
  auto t = writer.get_text("t").value();
  std::vector<std::vector<std::uint8_t>> updates;
  std::uint32_t seed = 5;
  for (int k = 0; k < 40; ++k) {
    StateVector before = writer.state_vector();
    {
      auto x = writer.write_txn();
      for (int j = 0; j < 6; ++j) {
        seed = seed * 1103515245u + 12345u;
        t.insert(x, 1 + (seed >> 8) % t.length(x), j % 3 ? "ab" : "c");
      }
      if (k % 7 == 3) t.remove_range(x, 2, 5);
    }
    // Against the state before: collected structs of deleted content (GC)
    // come as they are, as in a sync answer.
    updates.push_back(writer.encode_state_as_update(before));
  }
  struct Case {
    const char* name;
    std::vector<std::size_t> order;
  };
  std::vector<Case> cases;
  Case in_order{"in order", {}}, gaps{"gaps filled later", {}}, backwards{"backwards", {}}, twice{"twice", {}};
  for (std::size_t i = 0; i < updates.size(); ++i) {
    in_order.order.push_back(i);
    backwards.order.insert(backwards.order.begin(), i);
    twice.order.push_back(i);
    twice.order.push_back(i / 2);
    gaps.order.push_back(i % 2 ? i - 1 : i + 1 < updates.size() ? i + 1 : i);
  }
  cases = {in_order, gaps, backwards, twice};
  for (const Case& c : cases) {
    Doc doc(DocOptions{.client_id = 9, .gc = true, .guid = "d"});
    std::vector<std::uint8_t> model;  // Yjs's pending update: each rest merged into the one before
    for (std::size_t i : c.order) {
      ASSERT_TRUE(doc.apply_update(updates[i]).ok()) << c.name;
      if (model.empty()) {
        model = updates[i];
      } else {
        std::vector<std::span<const std::uint8_t>> parts{model, updates[i]};
        model = merge_updates(parts).value();
      }
    }
    EXPECT_TRUE(doc.has_pending()) << c.name;
    EXPECT_TRUE(doc.state_entries().empty()) << c.name;
    const std::vector<std::uint8_t> empty{0, 0};
    std::vector<std::span<const std::uint8_t>> parts{empty, model};
    EXPECT_EQ(hex(doc.encode_state_as_update()), hex(merge_updates(parts).value())) << c.name;
    // Once the missing client comes, everything applies.
    ASSERT_TRUE(doc.apply_update(missing.encode_state_as_update()).ok()) << c.name;
    EXPECT_FALSE(doc.has_pending()) << c.name;
    EXPECT_EQ(t.to_string(writer.read_txn()), doc.get_text("t").value().to_string(doc.read_txn())) << c.name;
  }
}

// Which of two structs at the same clock a merge keeps depends on the order
// its readers come to that client in, which the clients above it decide:
// client 5's text waits whole, then comes again parted, behind client 9's
// text in the same update, whose parted items yjs keeps (fixtures-basic.mjs,
// section 6).
TEST(DocTest, WaitingStructsPartedByTheirSenderAreKeptAsYjsKeepsThem) {
  const auto whole = unhex("010105008401000568656c6c6f00");
  const auto parted = unhex("0201090084010001510305008401000368656c840502026c6fc405020503015800");
  Doc doc(DocOptions{.client_id = 2, .gc = true, .guid = "p"});
  for (const auto* u : {&whole, &whole, &parted}) ASSERT_TRUE(doc.apply_update(*u).ok());
  ASSERT_TRUE(doc.has_pending());
  EXPECT_EQ(hex(doc.encode_state_as_update()),
            "0201090084010001510305008401000368656c840502026c6fc405020503015800");
  Doc missing(DocOptions{.client_id = 1, .gc = true, .guid = "m"});
  {
    auto x = missing.write_txn();
    missing.get_text("t").value().insert(x, 0, "m");
  }
  ASSERT_TRUE(doc.apply_update(missing.encode_state_as_update()).ok());
  EXPECT_FALSE(doc.has_pending());
  EXPECT_EQ(doc.get_text("t").value().to_string(doc.read_txn()), "mhelXloQ");
}

// The same with several clients above and below one another, each holding
// the others' texts as it parted them (some of it collected), against the
// chain of merges yjs makes of the waiting updates: the waiting structs may
// come from the same client above, from different ones, or from none.
TEST(DocTest, WaitingUpdatesOfManyClientsAreKeptAsYjsMergesThem) {
  Doc missing(DocOptions{.client_id = 3, .gc = true, .guid = "m"});
  {
    auto x = missing.write_txn();
    missing.get_text("t").value().insert(x, 0, "m");
  }
  const std::vector<std::uint8_t> from_missing = missing.encode_state_as_update();
  StateVector only_missing;
  only_missing.set(3, 1);
  std::vector<std::unique_ptr<Doc>> writers;
  for (ClientId client : {1, 4, 6, 9}) {
    writers.push_back(std::make_unique<Doc>(DocOptions{.client_id = client, .gc = true, .guid = "w"}));
    ASSERT_TRUE(writers.back()->apply_update(from_missing).ok());
  }
  std::uint32_t seed = 11;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<std::vector<std::uint8_t>> updates;
  for (int k = 0; k < 48; ++k) {
    Doc& w = *writers[next(writers.size())];
    if (next(3) == 0) {
      ASSERT_TRUE(w.apply_update(writers[next(writers.size())]->encode_state_as_update()).ok());
    }
    const StateVector before = w.state_vector();
    const bool first = before.get(w.client_id()) == 0;
    auto t = w.get_text("t").value();
    {
      auto x = w.write_txn();
      for (std::uint32_t j = 0, n = 1 + next(3); j < n; ++j) {
        const std::uint32_t at = 1 + next(t.length(x));
        t.insert(x, at, j % 2 ? "c" : "abc");
        // Typed and partly deleted at once: collected in later states (never
        // the writer's first struct, which would need nothing and apply).
        if (!first && j == 0 && next(2) == 0) t.remove_range(x, at + 1, 1);
      }
    }
    // A sync answer with all the writer has (others' texts as it parted
    // them), or what the transaction added.
    updates.push_back(w.encode_state_as_update(next(2) ? only_missing : before));
  }
  struct Case {
    const char* name;
    std::vector<std::size_t> order;
  };
  Case in_order{"in order", {}}, backwards{"backwards", {}}, twice{"twice", {}};
  for (std::size_t i = 0; i < updates.size(); ++i) {
    in_order.order.push_back(i);
    backwards.order.insert(backwards.order.begin(), i);
    twice.order.push_back(i);
    twice.order.push_back(i / 2);
  }
  Doc reference(DocOptions{.client_id = 8, .gc = true, .guid = "r"});
  ASSERT_TRUE(reference.apply_update(from_missing).ok());
  for (const auto& u : updates) ASSERT_TRUE(reference.apply_update(u).ok());
  for (const Case& c : {in_order, backwards, twice}) {
    Doc doc(DocOptions{.client_id = 2, .gc = true, .guid = "d"});
    std::vector<std::uint8_t> model;
    for (std::size_t i : c.order) {
      ASSERT_TRUE(doc.apply_update(updates[i]).ok()) << c.name;
      if (model.empty()) {
        model = updates[i];
      } else {
        std::vector<std::span<const std::uint8_t>> parts{model, updates[i]};
        model = merge_updates(parts).value();
      }
    }
    ASSERT_TRUE(doc.state_entries().empty()) << c.name;
    const std::vector<std::uint8_t> empty{0, 0};
    std::vector<std::span<const std::uint8_t>> parts{empty, model};
    EXPECT_EQ(hex(doc.encode_state_as_update()), hex(merge_updates(parts).value())) << c.name;
    ASSERT_TRUE(doc.apply_update(from_missing).ok()) << c.name;
    EXPECT_FALSE(doc.has_pending()) << c.name;
    EXPECT_EQ(doc.get_text("t").value().to_string(doc.read_txn()),
              reference.get_text("t").value().to_string(reference.read_txn()))
        << c.name;
  }
}

// A remote state vector in its encoding answers as the decoded one does,
// whatever clients it names beyond this document's, twice, or in any order.
TEST(DocTest, EncodedRemoteStateVectorAnswersAsTheDecodedOne) {
  Doc doc(DocOptions{.client_id = 5, .gc = true, .guid = "s"});
  Doc other(DocOptions{.client_id = 6, .gc = true, .guid = "o"});
  for (Doc* d : {&doc, &other}) {
    auto x = d->write_txn();
    d->get_text("t").value().insert(x, 0, "hello");
  }
  ASSERT_TRUE(doc.apply_update(other.encode_state_as_update()).ok());
  {
    auto x = doc.write_txn();
    doc.get_text("t").value().remove_range(x, 2, 3);
  }
  auto var = [](std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (; v > 0x7f; v >>= 7) out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  };
  const Case cases[] = {
      {"empty", {}},
      {"both known", {{5, 5}, {6, 2}}},
      {"unknown clients around", {{9, 4}, {5, 3}, {1, 7}, {6, 5}, {100000, 1}}},
      {"named twice", {{6, 1}, {5, 2}, {6, 4}}},
      {"ahead of this document", {{5, 50}, {6, 60}}},
  };
  // And with structs and deletions waiting on client 3, which the remote
  // state vector may name.
  Doc waiting(DocOptions{.client_id = 5, .gc = true, .guid = "w"});
  ASSERT_TRUE(waiting.apply_update(doc.encode_state_as_update()).ok());
  ASSERT_TRUE(waiting.apply_update(unhex("0101030284030102636400")).ok());
  ASSERT_TRUE(waiting.apply_update(unhex("000103010102")).ok());
  ASSERT_TRUE(waiting.has_pending());
  for (const Doc* d : {&doc, &waiting}) {
    for (const Case& c : cases) {
      for (bool name_waiting : {false, true}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entries = c.entries;
        if (name_waiting) entries.emplace_back(3, 3);
        std::vector<std::uint8_t> sv;
        var(sv, entries.size());
        StateVector decoded;
        for (auto [client, clock] : entries) {
          var(sv, client);
          var(sv, clock);
          decoded.set(client, clock);
        }
        auto answer = d->encode_state_as_update(sv);
        ASSERT_TRUE(answer.ok()) << c.name;
        EXPECT_EQ(hex(answer.value()), hex(d->encode_state_as_update(decoded))) << c.name << " " << name_waiting;
      }
    }
  }
  const std::vector<std::uint8_t> cut{2, 5, 3, 6};
  EXPECT_FALSE(doc.encode_state_as_update(cut).ok());
}

TEST(DocTest, MalformedUpdatesChangeNothing) {
  Doc d(DocOptions{.client_id = 9, .gc = true, .guid = "d"});
  {
    auto x = d.write_txn();
    d.get_text("t").value().insert(x, 0, "abc");
  }
  auto before = d.encode_state_as_update();
  auto good = unhex("020102000401017403626262010100040101740361616100");
  // Every truncation of a valid update, and a few corruptions.
  for (std::size_t n = 0; n + 1 < good.size(); n++) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = d.apply_update(cut);
    if (!r.ok()) {
      EXPECT_EQ(d.encode_state_as_update(), before) << n;
    }
  }
  for (auto bad : {"01ff", "0101010015", "010102000b01017403626262", "0101020004010174ff616161"}) {
    auto r = d.apply_update(unhex(bad));
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(d.encode_state_as_update(), before) << bad;
  }
  EXPECT_FALSE(StateVector::decode(unhex("02ff")).ok());
}

TEST(DocTest, TransactionUpdateAndStateVectorSync) {
  Doc a(DocOptions{.client_id = 1, .gc = true, .guid = "a"});
  Doc b(DocOptions{.client_id = 2, .gc = true, .guid = "b"});
  auto ta = a.get_text("t").value();
  TxnResult r;
  {
    auto x = a.write_txn();
    ta.insert(x, 0, "hello");
    r = x.commit();
  }
  EXPECT_TRUE(r.changed);
  ASSERT_TRUE(b.apply_update(r.update).ok());
  {
    auto x = a.write_txn();
    r = x.commit();
  }
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.update.empty());
  {
    auto x = a.write_txn();
    ta.remove_range(x, 1, 3);
  }
  auto diff = a.encode_state_as_update(b.encode_state_vector()).value();
  ASSERT_TRUE(b.apply_update(diff).ok());
  EXPECT_EQ(b.get_text("t").value().to_string(b.read_txn()), "ho");
  EXPECT_EQ(a.state_vector(), b.state_vector());
}

TEST(DocTest, RelativePositionsFollowEdits) {
  Doc d(DocOptions{.client_id = 5, .gc = true, .guid = "r"});
  auto t = d.get_text("t").value();
  {
    auto x = d.write_txn();
    t.insert(x, 0, "abcdef");
  }
  auto rp = relative_position_from_index(d.read_txn(), t, 3);
  auto bytes = encode_relative_position(rp);
  EXPECT_EQ(hex(bytes), "00050300");
  auto back = decode_relative_position(bytes).value();
  EXPECT_EQ(back.item, rp.item);  // the byte form keeps only the item
  EXPECT_EQ(back.assoc, rp.assoc);
  {
    auto x = d.write_txn();
    t.insert(x, 0, "XY");
  }
  auto abs = absolute_position(d.read_txn(), back);
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->index, 5u);
  auto end = relative_position_from_index(d.read_txn(), t, 8);
  EXPECT_EQ(relative_position_to_json(end).to_json(), R"({"tname":"t","assoc":0})");
}

// A GC struct and an item at the same clock: yjs's mergeUpdates keeps the
// one its (inconsistent) comparison puts first under V8's sort, here the
// item of the second update. Bytes from yjs 13.6.33.
TEST(DocTest, MergeUpdatesPicksTheStructYjsPicks) {
  auto gc = unhex("010180800400001100");
  auto items = unhex(
      "0107808004004707040604000704047a71c39f06008080040004626f6c6404747275658680800404066974616c6963027b7d8480"
      "8004050a7a68656c6c6f3132c3b1868080040e04626f6c64046e756c6c868080040f066974616c6963046e756c6c00");
  auto merged = merge_updates({gc, items});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(hex(*merged), hex(items));
}

// Many updates merged in rounds give the document one flat merge gives,
// whatever their number (a round boundary falls inside runs of one client,
// between clients, and among deletions).
TEST(DocTest, ManyUpdatesMergedInRoundsGiveTheFlatMergesDocument) {
  for (const int n : {1, 2, 31, 32, 33, 1025, 3000}) {
    Doc a(DocOptions{.client_id = 1, .gc = true, .guid = "m"});
    Doc b(DocOptions{.client_id = 2, .gc = true, .guid = "m"});
    std::vector<std::vector<std::uint8_t>> updates;
    std::uint32_t seed = 7;
    for (int i = 0; i < n; ++i) {
      Doc& d = (i % 5 == 4) ? b : a;
      Doc& other = (&d == &a) ? b : a;
      auto x = d.write_txn();
      auto t = d.get_text("t").value();
      const std::uint32_t len = t.length(x);
      seed = seed * 1103515245u + 12345u;
      t.insert(x, len ? (seed >> 8) % (len + 1) : 0, "ab");
      if (i % 7 == 3) t.remove_range(x, (seed >> 4) % (len + 1), 1);
      updates.push_back(x.commit().update);
      ASSERT_TRUE(other.apply_update(updates.back()).ok());
    }
    std::vector<std::span<const std::uint8_t>> parts(updates.begin(), updates.end());
    const std::vector<std::uint8_t> flat = merge_updates(parts).value();
    auto rounds = merge_many_updates(updates);
    ASSERT_TRUE(rounds.ok()) << n;
    Doc from_flat(DocOptions{.client_id = 9, .gc = true, .guid = "m"});
    Doc from_rounds(DocOptions{.client_id = 9, .gc = true, .guid = "m"});
    ASSERT_TRUE(from_flat.apply_update(flat).ok());
    ASSERT_TRUE(from_rounds.apply_update(*rounds).ok());
    EXPECT_EQ(hex(from_rounds.encode_state_as_update()), hex(from_flat.encode_state_as_update())) << n;
    EXPECT_EQ(hex(from_rounds.encode_state_as_update()), hex(a.encode_state_as_update())) << n;
    EXPECT_FALSE(from_rounds.has_pending()) << n;
  }
  // A record that does not decode fails the whole merge.
  EXPECT_FALSE(merge_many_updates({{0, 0}, {1, 2, 3}}).ok());
}

// Thousands of structs of one client, split and merged in the middle of
// its struct list: contents and the state round trip stay right.
TEST(DocTest, LongStructListsSplitAndMerge) {
  Doc d(DocOptions{.client_id = 3, .gc = true, .guid = "l"});
  auto t = d.get_text("t").value();
  std::string model;
  for (int i = 0; i < 3000; i++) model.push_back(static_cast<char>('a' + i % 26));
  {
    auto x = d.write_txn();
    t.insert(x, 0, model);
  }
  // Deletes from the end backwards leave one struct per kept run.
  for (int i = static_cast<int>(model.size()) - 2; i > 0; i -= 3) {
    auto x = d.write_txn();
    t.remove_range(x, static_cast<std::uint32_t>(i), 1);
    model.erase(static_cast<std::size_t>(i), 1);
  }
  // Inserts inside runs split structs in the middle of the list.
  for (std::size_t i = 7; i < model.size(); i += 97) {
    auto x = d.write_txn();
    t.insert(x, static_cast<std::uint32_t>(i), "XY");
    model.insert(i, "XY");
  }
  EXPECT_EQ(t.to_string(d.read_txn()), model);
  auto state = d.encode_state_as_update();
  Doc copy(DocOptions{.client_id = 4, .gc = true, .guid = "c"});
  ASSERT_TRUE(copy.apply_update(state).ok());
  EXPECT_EQ(copy.get_text("t").value().to_string(copy.read_txn()), model);
  EXPECT_EQ(copy.encode_state_as_update(), state);
}

// Short strings live in the item itself until a merge outgrows it: typed
// a character at a time (each merged into the run on its left), split
// inside and next to that limit, astral characters split in two, and the
// whole history applied on another document update by update (remote
// items that arrive in pieces, duplicates cut at an offset) reads and
// encodes the same.
TEST(DocTest, ShortStringsGrowSplitAndTravel) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;  // one transaction each, appended
    std::uint32_t split_at;          // then "|" inserted here (UTF-16 units)
    std::string text;                // the result
  };
  const std::string pair = "\xF0\x9F\x98\x80";  // one character, two units
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"seven", {"a", "b", "c", "d", "e", "f", "g"}, 3, "abc|defg"},
      {"eight", {"ab", "cd", "ef", "gh"}, 8, "abcdefgh|"},
      {"nine", {"abcd", "efgh", "i"}, 8, "abcdefgh|i"},
      {"pairs", {pair, "a", pair, pair}, 1, fffd + "|" + fffd + "a" + pair + pair},
      {"pair at the limit", {"abcd", pair, "e"}, 5, "abcd" + fffd + "|" + fffd + "e"},
      {"one long", {"0123456789abcdef"}, 9, "012345678|9abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d(DocOptions{.client_id = 5, .gc = true, .guid = "s"});
    auto t = d.get_text("t").value();
    std::vector<std::vector<std::uint8_t>> updates;
    std::uint32_t at = 0;
    for (const std::string& s : c.typed) {
      auto x = d.write_txn();
      t.insert(x, at, s);
      at = t.length(x);
      updates.push_back(x.commit().update);
    }
    {
      auto x = d.write_txn();
      t.insert(x, c.split_at, "|");
      updates.push_back(x.commit().update);
    }
    EXPECT_EQ(t.to_string(d.read_txn()), c.text);
    const auto state = d.encode_state_as_update();
    // Update by update, in reverse (everything waits, then arrives at
    // once), and the whole state again (all of it known already).
    Doc copy(DocOptions{.client_id = 6, .gc = true, .guid = "c"});
    for (auto u = updates.rbegin(); u != updates.rend(); ++u) ASSERT_TRUE(copy.apply_update(*u).ok());
    ASSERT_TRUE(copy.apply_update(state).ok());
    // The first update, then the state: its merged run arrives with its
    // first characters known, and the rest is cut from it.
    Doc cut(DocOptions{.client_id = 7, .gc = true, .guid = "d"});
    ASSERT_TRUE(cut.apply_update(updates.front()).ok());
    ASSERT_TRUE(cut.apply_update(state).ok());
    for (Doc* r : {&copy, &cut}) {
      EXPECT_EQ(r->get_text("t").value().to_string(r->read_txn()), c.text);
      EXPECT_EQ(r->encode_state_as_update(), state);
    }
  }
}

// Typing on at the end of one's own last text, then parted again within
// the same transaction (a deletion, an insertion between, text typed before
// it, astral characters cut), against the updates and state yjs gives for
// the same operations (fixtures-basic.mjs, section 5), and typing on after
// another peer's text came between the last typed and its right origin.
TEST(DocTest, TypingOnAndPartingInOneTransactionMatchYjs) {
  struct Op {
    char kind;  // 'i'nsert, 'd'elete, or 'r': apply the update in `text` (hex)
    std::uint32_t at;
    std::string text;  // insert
    std::uint32_t len = 0;  // delete
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Op>> txns;
    std::vector<std::string> updates;
    std::string state;
    std::string text;
  };
  const std::string pair = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"typed on",
       {{{'i', 0, "ab"}}, {{'i', 2, "c"}, {'i', 3, "d"}}},
       {"010109000401017402616200", "0101090284090102636400"},
       "0101090004010174046162636400",
       "abcd"},
      {"typed then deleted",
       {{{'i', 0, "ab"}}, {{'i', 2, "cd"}, {'d', 3, "", 1}}},
       {"010109000401017402616200", "010209028409010163810902010109010301"},
       "010209000401017403616263810902010109010301",
       "abc"},
      {"typed then split",
       {{{'i', 0, "ab"}}, {{'i', 2, "cd"}, {'i', 3, "X"}}},
       {"010109000401017402616200", "0103090284090101638409020164c409020903015800"},
       "0103090004010174036162638409020164c409020903015800",
       "abcXd"},
      {"deleted across",
       {{{'i', 0, "abc"}}, {{'i', 3, "de"}, {'d', 1, "", 3}}},
       {"01010900040101740361626300", "010209038109020184090301650109010103"},
       "010309000401017401618109000384090301650109010103",
       "ae"},
      {"typed before",
       {{{'i', 0, "ab"}}, {{'i', 2, "c"}, {'i', 2, "Y"}, {'i', 4, "d"}}},
       {"010109000401017402616200", "010309028409010163c4090109020159840902016400"},
       "01040900040101740261628409010163c4090109020159840902016400",
       "abYcd"},
      {"astral",
       {{{'i', 0, "a" + pair}}, {{'i', 3, "\xC3\xA9"}, {'i', 4, pair}, {'d', 3, "", 1}, {'i', 3, "b"}}},
       {"01010900040101740561f09f988000", "010309038109020184090304f09f9880c40903090401620109010301"},
       "01040900040101740561f09f98808109020184090304f09f9880c40903090401620109010301",
       "a" + pair + "b" + pair},
      {"all deleted, typed again",
       {{{'i', 0, "ab"}}, {{'i', 2, "c"}, {'d', 0, "", 3}, {'i', 0, "z"}, {'i', 1, "y"}}},
       {"010109000401017402616200", "0102090281090101840902027a790109010003"},
       "010209000101017403840902027a790109010003",
       "zy"},
      {"typed in the middle",
       {{{'i', 0, "abcd"}}, {{'i', 2, "x"}}, {{'i', 3, "y"}, {'i', 4, "z"}}, {{'d', 3, "", 1}}},
       {"0101090004010174046162636400", "01010904c409010902017800", "01010905c40904090202797a00", "000109010501"},
       "0105090004010174026162840901026364c4090109020178c10904090201c409050902017a0109010501",
       "abxzcd"},
      {"typed after a remote insert",  // "Q" comes between "b" and its right origin
       {{{'i', 0, "ad"}}, {{'i', 1, "b"}}, {{'r', 0, "01010300c409020901015100"}}, {{'i', 2, "c"}}},
       {"010109000401017402616400", "01010902c409000901016200", "01010300c409020901015100",
        "01010903c409020300016300"},
       "020409000401017401618409000164c4090009010162c4090203000163010300c409020901015100",
       "abcQd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d(DocOptions{.client_id = 9, .gc = true, .guid = "t"});
    auto t = d.get_text("t").value();
    std::vector<std::string> updates;
    for (const auto& ops : c.txns) {
      auto x = d.write_txn();
      for (const Op& op : ops) {
        if (op.kind == 'i')
          t.insert(x, op.at, op.text);
        else if (op.kind == 'd')
          t.remove_range(x, op.at, op.len);
        else
          ASSERT_TRUE(x.apply_update(unhex(op.text)).ok());
      }
      updates.push_back(hex(x.commit().update));
    }
    EXPECT_EQ(updates, c.updates);
    EXPECT_EQ(hex(d.encode_state_as_update()), c.state);
    EXPECT_EQ(t.to_string(d.read_txn()), c.text);
  }
}

// An update large enough to bring its items in one reserved slab (over
// 20,000 structs of one client): the copy reads and re-encodes the same,
// and keeps editing (splits, merges) with items from that slab and beyond.
TEST(DocTest, LargeUpdateIntoAFreshDocument) {
  Doc d(DocOptions{.client_id = 5, .gc = true, .guid = "big"});
  auto t = d.get_text("t").value();
  std::string model;
  {
    auto x = d.write_txn();
    // Inserting at the front makes one struct per character.
    for (int i = 0; i < 30000; i++) {
      const char c[2] = {static_cast<char>('a' + i % 26), 0};
      t.insert(x, 0, c);
      model.insert(0, c);
    }
  }
  auto state = d.encode_state_as_update();
  Doc copy(DocOptions{.client_id = 6, .gc = true, .guid = "c"});
  ASSERT_TRUE(copy.apply_update(state).ok());
  auto ct = copy.get_text("t").value();
  EXPECT_EQ(ct.to_string(copy.read_txn()), model);
  EXPECT_EQ(copy.encode_state_as_update(), state);
  for (std::size_t i = 5; i + 10 < model.size(); i += 1001) {
    auto x = copy.write_txn();
    ct.remove_range(x, static_cast<std::uint32_t>(i), 3);
    ct.insert(x, static_cast<std::uint32_t>(i), "XYZW");
    model.replace(i, 3, "XYZW");
  }
  EXPECT_EQ(ct.to_string(copy.read_txn()), model);
  ASSERT_TRUE(d.apply_update(copy.encode_state_as_update()).ok());
  EXPECT_EQ(t.to_string(d.read_txn()), model);
  EXPECT_EQ(d.encode_state_as_update(), copy.encode_state_as_update());
}

// An update from many clients, each with one character typed after the one
// before it: `from` to `to` (exclusive) of `n` clients, ids 1000 + i, the
// first with the root "t" as parent, and a delete set of every tenth
// character.
std::vector<std::uint8_t> chain_update(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> out;
  auto var = [&](std::uint64_t v) {
    for (; v > 0x7f; v >>= 7) out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  var(to - from);
  for (std::uint64_t i = to; i-- > from;) {  // clients in descending order, as Yjs writes them
    var(1);
    var(1000 + i);
    var(0);
    if (i == 0) {
      out.push_back(4);
      var(1);
      var(1);
      out.push_back('t');
    } else {
      out.push_back(4 | 0x80);
      var(1000 + i - 1);
      var(0);
    }
    var(1);
    out.push_back(static_cast<std::uint8_t>('a' + i % 26));
  }
  std::uint64_t deleted = 0;
  for (std::uint64_t i = from; i < to; i++) deleted += i % 10 == 0;
  var(deleted);
  for (std::uint64_t i = from; i < to; i++) {
    if (i % 10 != 0) continue;
    var(1000 + i);
    var(1);
    var(0);
    var(1);
  }
  return out;
}

// The state vector written from sorted entries, whole or in pieces (the
// count, then runs of the entries from the last to the first, split at
// every place), is the state vector's own encoding (var-uints at their byte
// boundaries included).
TEST(DocTest, StateEntriesEncodeAsTheirStateVector) {
  const std::vector<std::vector<StateEntry>> cases = {
      {},
      {{0, 0}},
      {{0x7f, 0x80}, {0x80, 0x3fff}, {0x3fff, 0x4000}, {0x4000, 1}},
      {{1, (std::uint64_t{1} << 53) - 1}, {(std::uint64_t{1} << 53) - 1, 0x7f}},
      {{5, 1}, {0xffffffff, 300}, {std::uint64_t{1} << 35, 2}},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    const std::span<const StateEntry> entries = cases[i];
    const std::vector<std::uint8_t> want =
        StateVector(std::map<ClientId, Clock>(entries.begin(), entries.end())).encode();
    EXPECT_EQ(encode_state_entries(entries), want) << "case " << i;
    for (std::size_t split = 0; split <= entries.size(); split++) {
      std::vector<std::uint8_t> pieces;
      append_state_count(entries.size(), pieces);
      append_state_run(entries.subspan(split), pieces);
      append_state_run(entries.first(split), pieces);
      EXPECT_EQ(pieces, want) << "case " << i << ", split at " << split;
    }
  }
}

// A document of many clients: whole or in two parts (the later part first,
// waiting for the earlier), it holds the same; the sum of clocks is the
// state vector's; a local edit afterwards makes an update of its own client
// only, which the other copy takes.
TEST(DocTest, ManyClientsAppliedWholeOrInParts) {
  constexpr std::uint64_t n = 5000;
  Doc whole(DocOptions{.client_id = 1, .gc = true, .guid = "w"});
  ASSERT_TRUE(whole.apply_update(chain_update(0, n)).ok());
  Doc parts(DocOptions{.client_id = 2, .gc = true, .guid = "p"});
  ASSERT_TRUE(parts.apply_update(chain_update(n / 2, n)).ok());
  EXPECT_TRUE(parts.has_pending());
  EXPECT_TRUE(parts.state_entries().empty()) << "nothing of the later half could be integrated";
  ASSERT_TRUE(parts.apply_update(chain_update(0, n / 2)).ok());
  EXPECT_FALSE(parts.has_pending());

  // The state vector kept in place names every client once, in order.
  std::vector<StateEntry> clients;
  for (std::uint64_t i = 0; i < n; i++) clients.emplace_back(1000 + i, 1);
  auto entries = [](const Doc& d) {
    auto view = d.state_entries();
    return std::vector<StateEntry>(view.begin(), view.end());
  };
  EXPECT_EQ(entries(whole), clients);
  EXPECT_EQ(entries(parts), clients);

  std::string model;
  for (std::uint64_t i = 0; i < n; i++)
    if (i % 10 != 0) model.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(whole.get_text("t").value().to_string(whole.read_txn()), model);
  EXPECT_EQ(parts.get_text("t").value().to_string(parts.read_txn()), model);
  EXPECT_EQ(whole.encode_state_as_update(), parts.encode_state_as_update());
  EXPECT_EQ(whole.encode_state_vector(), whole.state_vector().encode());
  EXPECT_EQ(whole.state_vector().size(), n);
  EXPECT_EQ(whole.state_clock_sum(), n);
  EXPECT_EQ(parts.state_clock_sum(), n);

  auto t = whole.get_text("t").value();
  std::vector<std::uint8_t> update;
  {
    auto x = whole.write_txn();
    t.insert(x, 7, "xy");
    update = x.commit().update;
  }
  ASSERT_FALSE(update.empty());
  EXPECT_EQ(update[0], 1) << "the update names one client";
  EXPECT_EQ(whole.state_clock_sum(), n + 2);
  ASSERT_TRUE(parts.apply_update(update).ok());
  EXPECT_EQ(parts.encode_state_as_update(), whole.encode_state_as_update());
  EXPECT_EQ(parts.state_clock_sum(), n + 2);
  clients.insert(clients.begin(), StateEntry{1, 2});
  EXPECT_EQ(entries(whole), clients);
  EXPECT_EQ(entries(parts), clients);
  {
    auto x = parts.write_txn();
    parts.get_text("t").value().insert(x, 0, "z");
  }
  clients.insert(clients.begin() + 1, StateEntry{2, 1});
  EXPECT_EQ(entries(parts), clients);
}

// A client named twice in one update keeps its last block, as Yjs does.
TEST(DocTest, AClientNamedTwiceInAnUpdateKeepsItsLastBlock) {
  // Client 7 inserts "a", then (as a second block of the same client) "b".
  auto u = unhex("0201070004010174016101070004010174016200");
  Doc d(DocOptions{.client_id = 1, .gc = true, .guid = "d"});
  ASSERT_TRUE(d.apply_update(u).ok());
  EXPECT_EQ(d.get_text("t").value().to_string(d.read_txn()), "b");
}

// Repeated deletions at one place in one transaction cross the run they
// already deleted in one step; an item that enters the run (here a remote
// insert applied in the same transaction) must still be found and deleted.
TEST(DocTest, RepeatedDeletesAtOnePlaceSeeItemsEnteringTheRun) {
  Doc a(DocOptions{.client_id = 1, .gc = true, .guid = "a"});
  Doc b(DocOptions{.client_id = 2, .gc = true, .guid = "b"});
  auto ta = a.get_text("t").value();
  {
    auto x = a.write_txn();
    for (std::uint32_t i = 0; i < 10; i++) ta.insert(x, i, std::string(1, static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(b.apply_update(a.encode_state_as_update()).ok());
  auto tb = b.get_text("t").value();
  std::vector<std::uint8_t> remote;
  {
    auto x = b.write_txn();
    tb.insert(x, 5, "X");  // between e and f
    remote = x.commit().update;
  }
  {
    auto x = a.write_txn();
    for (int k = 0; k < 5; k++) ta.remove_range(x, 2, 1);  // c..g
    EXPECT_EQ(ta.to_string(x), "abhij");
    ASSERT_TRUE(x.apply_update(remote).ok());
    EXPECT_EQ(ta.to_string(x), "abXhij");
    ta.remove_range(x, 2, 1);  // X, inside the deleted run
    EXPECT_EQ(ta.to_string(x), "abhij");
    ta.remove_range(x, 2, 2);
    ta.insert(x, 2, "Q");
    ta.remove_range(x, 3, 1);
    ta.remove_range(x, 1, 1);
    EXPECT_EQ(ta.to_string(x), "aQ");
  }
  ASSERT_TRUE(b.apply_update(a.encode_state_as_update()).ok());
  EXPECT_EQ(tb.to_string(b.read_txn()), "aQ");
  EXPECT_EQ(b.encode_state_as_update(), a.encode_state_as_update());

  // Many deletions at one place between single-unit items, in one
  // transaction and across several, against a plain string.
  Doc d(DocOptions{.client_id = 5, .gc = true, .guid = "d"});
  auto t = d.get_text("t").value();
  std::string model;
  for (int round = 0; round < 3; round++) {
    auto x = d.write_txn();
    for (int i = 0; i < 400; i++) {
      std::uint32_t at = static_cast<std::uint32_t>(model.size());
      t.insert(x, at, std::string(1, static_cast<char>('a' + i % 26)));
      model.push_back(static_cast<char>('a' + i % 26));
    }
    std::uint32_t at = static_cast<std::uint32_t>(model.size() / 3);
    for (int i = 0; i < 150; i++) {
      t.remove_range(x, at, 1);
      model.erase(at, 1);
      if (i % 40 == 39) {
        t.insert(x, at, "Z");
        model.insert(at, "Z");
        at++;
      }
    }
  }
  EXPECT_EQ(t.to_string(d.read_txn()), model);
  Doc copy(DocOptions{.client_id = 6, .gc = true, .guid = "c"});
  ASSERT_TRUE(copy.apply_update(d.encode_state_as_update()).ok());
  EXPECT_EQ(copy.get_text("t").value().to_string(copy.read_txn()), model);
}

// Many concurrent inserts at one place (the conflict scan switches to its
// hash table past 16 items): every delivery order gives the same document.
TEST(DocTest, ManyConcurrentInsertsAtOnePlaceConverge) {
  Doc base(DocOptions{.client_id = 1000, .gc = true, .guid = "b"});
  {
    auto x = base.write_txn();
    base.get_text("t").value().insert(x, 0, "[]");
  }
  auto start = base.encode_state_as_update();
  std::vector<std::vector<std::uint8_t>> updates;
  for (ClientId c = 1; c <= 40; c++) {
    Doc p(DocOptions{.client_id = c * 7 % 41, .gc = true, .guid = "p"});
    ASSERT_TRUE(p.apply_update(start).ok());
    auto x = p.write_txn();
    p.get_text("t").value().insert(x, 1, std::string(1 + c % 3, static_cast<char>('a' + c % 26)));
    updates.push_back(x.commit().update);
  }
  std::vector<std::uint8_t> want;
  std::string want_text;
  for (int order = 0; order < 4; order++) {
    Doc d(DocOptions{.client_id = 999, .gc = true, .guid = "d"});
    ASSERT_TRUE(d.apply_update(start).ok());
    std::vector<std::size_t> idx(updates.size());
    const std::size_t step[] = {1, 3, 7, 9};  // coprime with 40: permutations
    for (std::size_t i = 0; i < idx.size(); i++) idx[i] = (i * step[order] + static_cast<std::size_t>(order) * 5) % idx.size();
    if (order == 3) std::reverse(idx.begin(), idx.end());
    for (std::size_t i : idx) ASSERT_TRUE(d.apply_update(updates[i]).ok());
    auto state = d.encode_state_as_update();
    auto text = d.get_text("t").value().to_string(d.read_txn());
    if (order == 0) {
      want = state;
      want_text = text;
      EXPECT_EQ(text.size(), 2u + 80u);
    } else {
      EXPECT_EQ(state, want) << "order " << order;
      EXPECT_EQ(text, want_text) << "order " << order;
    }
  }
}

// Concurrent sets of one key form a chain of values that integration
// orders from its first item; peers that saw some of the others' sets first
// put new items at the start, in the middle and at the end of that chain.
TEST(DocTest, ConcurrentMapSetsConvergeInAnyDeliveryOrder) {
  std::vector<std::vector<std::uint8_t>> updates;
  for (ClientId c = 1; c <= 12; c++) {
    Doc p(DocOptions{.client_id = c * 5 % 13, .gc = true, .guid = "p"});
    // Every third peer has seen the updates made so far.
    if (c % 3 == 0) {
      for (const auto& u : updates) ASSERT_TRUE(p.apply_update(u).ok());
    }
    for (int round = 0; round < 2; round++) {
      auto x = p.write_txn();
      auto m = p.get_map("m").value();
      m.set(x, "k", Any(static_cast<std::int64_t>(c * 10 + static_cast<ClientId>(round))));
      m.set(x, "j" + std::to_string(c % 3), Any(static_cast<std::int64_t>(c)));
      updates.push_back(x.commit().update);
    }
  }
  std::vector<std::uint8_t> want;
  std::string want_k;
  for (int order = 0; order < 4; order++) {
    Doc d(DocOptions{.client_id = 999, .gc = true, .guid = "d"});
    std::vector<std::size_t> idx(updates.size());
    const std::size_t step[] = {1, 5, 7, 11};  // coprime with 24: permutations
    for (std::size_t i = 0; i < idx.size(); i++) idx[i] = (i * step[order] + static_cast<std::size_t>(order) * 5) % idx.size();
    if (order == 3) std::reverse(idx.begin(), idx.end());
    for (std::size_t i : idx) ASSERT_TRUE(d.apply_update(updates[i]).ok());
    auto state = d.encode_state_as_update();
    auto k = d.get_map("m").value().get(d.read_txn(), "k");
    ASSERT_TRUE(k.has_value());
    auto rt = d.read_txn();
    std::string ks = k->to_json(rt).to_json();
    if (order == 0) {
      want = state;
      want_k = ks;
    } else {
      EXPECT_EQ(state, want) << "order " << order;
      EXPECT_EQ(ks, want_k) << "order " << order;
    }
  }
}

}  // namespace
