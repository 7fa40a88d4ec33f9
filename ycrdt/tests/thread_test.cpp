// Concurrent readers of one document. The daemon reads a document from
// several threads at once under a shared lock; array reads move search
// markers (as Yjs's get does), so these tests run many readers over one doc
// with text, array, map and XML content and check every result against a
// single-threaded reading. Built for the ThreadSanitizer run as well.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "ycrdt/doc.hpp"
#include "ycrdt/relative_position.hpp"

using namespace ycrdt;

namespace {

// Many small items so that position lookups go through search markers:
// single values inserted at scattered places, some ranges deleted.
void build(Doc& doc, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto text = doc.get_text("text").value();
  auto arr = doc.get_array("arr").value();
  auto map = doc.get_map("map").value();
  auto frag = doc.get_xml_fragment("xml").value();
  for (int i = 0; i < 600; i++) {
    auto txn = doc.write_txn();
    std::uint32_t tl = text.length(txn);
    text.insert(txn, tl ? rng() % (tl + 1) : 0, std::string(1, static_cast<char>('a' + i % 26)) + "\xF0\x9F\x98\x80");
    std::uint32_t al = arr.length(txn);
    ASSERT_TRUE(arr.insert(txn, al ? rng() % (al + 1) : 0, {Any(static_cast<std::int64_t>(i)), Any("v")}).ok());
    if (i % 7 == 6) {
      tl = text.length(txn);
      text.remove_range(txn, rng() % tl, 3);
      al = arr.length(txn);
      ASSERT_TRUE(arr.remove_range(txn, rng() % (al - 2), 2).ok());
    }
    if (i % 50 == 0) map.set(txn, "k" + std::to_string(i), Any(static_cast<double>(i) / 4));
  }
  auto txn = doc.write_txn();
  text.format(txn, 5, 20, Attrs{{"bold", Any(true)}});
  auto nested = map.insert_array(txn, "nested");
  ASSERT_TRUE(nested.insert(txn, 0, {Any("x"), Any("y"), Any("z")}).ok());
  auto el = frag.insert_element(txn, 0, "p").value();
  el.set_attribute(txn, "class", Any("c"));
  auto xt = el.insert_text(txn, 0).value();
  xt.insert(txn, 0, "hello world");
  xt.format(txn, 0, 5, Attrs{{"b", Any(AnyObject{})}});
  ASSERT_TRUE(arr.insert_map(txn, 3).ok());
}

struct Expected {
  std::vector<Value> arr;
  std::string text;
  std::vector<DeltaInsert> delta;
  Any json;
  std::string xml;
  std::vector<std::uint8_t> state;
  std::vector<RelativePosition> rel;
};

Expected read_all(const Doc& doc) {
  auto txn = doc.read_txn();
  Expected e;
  auto arr = doc.root("arr")->as_array();
  auto text = doc.root("text")->as_text();
  for (std::uint32_t i = 0; i < arr.length(txn); i++) e.arr.push_back(*arr.get(txn, i));
  e.text = text.to_string(txn);
  e.delta = text.to_delta(txn);
  e.json = doc.to_json();
  e.xml = doc.root("xml")->as_xml_fragment().to_string(txn);
  e.state = doc.encode_state_as_update();
  for (std::uint32_t i = 0; i <= text.length(txn); i += 37) e.rel.push_back(relative_position_from_index(txn, text, i));
  return e;
}

bool same_value(const Value& a, const Value& b) {
  return a.kind == b.kind && a.any == b.any && a.type == b.type;
}

TEST(ThreadTest, ConcurrentReadersSeeTheSameDocument) {
  Doc doc(DocOptions{.client_id = 7, .gc = true, .guid = "t"});
  build(doc, 1);
  const Expected want = read_all(doc);
  ASSERT_GT(want.arr.size(), 500u);

  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + static_cast<std::uint32_t>(t));
      auto txn = doc.read_txn();
      auto arr = doc.root("arr")->as_array();
      auto text = doc.root("text")->as_text();
      auto bad = [&](bool ok) {
        if (!ok) failures++;
      };
      for (int round = 0; round < 3; round++) {
        // Scattered and sequential array reads: markers move both ways.
        for (std::size_t k = 0; k < want.arr.size(); k++) {
          std::size_t i = (t % 2) ? rng() % want.arr.size() : (k * 13 + static_cast<std::size_t>(t)) % want.arr.size();
          auto v = arr.get(txn, static_cast<std::uint32_t>(i));
          bad(v && same_value(*v, want.arr[i]));
        }
        bad(!arr.get(txn, static_cast<std::uint32_t>(want.arr.size())));
        bad(text.to_string(txn) == want.text);
        bad(doc.to_json() == want.json);
        bad(doc.encode_state_as_update() == want.state);
        bad(doc.root("xml")->as_xml_fragment().to_string(txn) == want.xml);
        auto delta = text.to_delta(txn);
        bad(delta.size() == want.delta.size());
        for (std::uint32_t j = 0, n = 0; j <= text.length(txn); j += 37, n++) {
          bad(relative_position_from_index(txn, text, j) == want.rel[n]);
          auto abs = absolute_position(txn, want.rel[n]);
          bad(abs && abs->index == j);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Readers left the document as it was.
  EXPECT_EQ(doc.encode_state_as_update(), want.state);
}

// Markers moved by reads are only an index: a document that was read from
// many threads writes the same bytes as its twin that was never read.
TEST(ThreadTest, ReadsDoNotChangeLaterUpdates) {
  Doc read(DocOptions{.client_id = 7, .gc = true, .guid = "t"});
  Doc quiet(DocOptions{.client_id = 7, .gc = true, .guid = "t"});
  build(read, 2);
  build(quiet, 2);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&, t] {
        auto txn = read.read_txn();
        auto arr = read.root("arr")->as_array();
        std::uint32_t n = arr.length(txn);
        for (std::uint32_t k = 0; k < n; k++) (void)arr.get(txn, (k * 31 + static_cast<std::uint32_t>(t) * 101) % n);
      });
    for (auto& th : threads) th.join();
  }
  std::mt19937 rng(9);
  for (int i = 0; i < 200; i++) {
    std::uint32_t r1 = rng(), r2 = rng(), r3 = rng();
    auto edit = [&](Doc& d) {
      auto txn = d.write_txn();
      auto arr = d.root("arr")->as_array();
      auto text = d.root("text")->as_text();
      std::uint32_t al = arr.length(txn);
      EXPECT_TRUE(arr.insert(txn, r1 % (al + 1), {Any("n")}).ok());
      if (i % 3 == 0) {
        EXPECT_TRUE(arr.remove_range(txn, r2 % al, 1).ok());
      }
      std::uint32_t tl = text.length(txn);
      text.insert(txn, r3 % (tl + 1), "q");
      return txn.commit().update;
    };
    ASSERT_EQ(edit(read), edit(quiet)) << "edit " << i;
  }
  EXPECT_EQ(read.encode_state_as_update(), quiet.encode_state_as_update());
}

}  // namespace
