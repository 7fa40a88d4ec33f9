// Seeded random edits on map, array and nested text (see random_edits.hpp
// and bench/js/random-edits.mjs for the drawing rules).
#include "random_edits.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "trace.hpp"
#include "ycrdt/doc.hpp"

namespace bench {
namespace {

// mulberry32, bit for bit as the JavaScript version (Math.imul is a 32-bit
// wrapping multiply; >>> is a logical shift).
class Mulberry32 {
public:
  explicit Mulberry32(std::uint32_t seed) : a_(seed) {}
  double next() {
    a_ += 0x6D2B79F5u;
    std::uint32_t t = (a_ ^ (a_ >> 15)) * (1u | a_);
    t = (t + ((t ^ (t >> 7)) * (61u | t))) ^ t;
    // Dividing by 2^32 keeps the result in [0, 1), since the largest 32-bit value still gives less
    // than 1.
    return double(t ^ (t >> 14)) / 4294967296.0;
  }
  // Yields 0 to n - 1 and uses up one draw; a draw added, dropped or reordered shifts every later
  // edit.
  std::uint32_t below(std::uint32_t n) { return std::uint32_t(std::floor(next() * n)); }

private:
  std::uint32_t a_;
};

}  // namespace

RandomEditsResult random_edits(int n) {
  RandomEditsResult res;
  ycrdt::DocOptions o;
  o.client_id = 1;
  ycrdt::Doc doc(o);
  ycrdt::MapRef map = *doc.get_map("map");
  ycrdt::ArrayRef arr = *doc.get_array("array");
  Mulberry32 rng(42);
  auto key = [&](char c, std::uint32_t k) { return std::string(1, c) + std::to_string(rng.below(k)); };
  double t0 = now_ms();
  for (int i = 0; i < n; ++i) {
    // Ten equal outcomes set the mix: 0-2 set a number, 3 inserts a text, 4-5 insert into the
    // array, 6 removes from it, 7-9 edit a nested text.
    std::uint32_t r = rng.below(10);
    auto txn = doc.write_txn();
    if (r <= 2) {
      // The key is drawn in its own statement because C++ leaves the order of argument evaluation
      // open, and the value below draws too.
      std::string k = key('k', 100);
      map.set(txn, k, ycrdt::Any(std::int64_t(rng.below(1000))));
    } else if (r == 3) {
      map.insert_text(txn, key('t', 20));
    } else if (r <= 5) {
      std::uint32_t len = arr.length(txn);
      // len + 1 lets the position equal the length, which appends, and gives 0 for an empty array.
      std::uint32_t at = rng.below(len + 1);
      std::string v = "v" + std::to_string(rng.below(100));
      (void)arr.insert(txn, at, {ycrdt::Any(v)});
    } else if (r == 6) {
      std::uint32_t len = arr.length(txn);
      // An empty array takes no draw here, yet its transaction is still committed below.
      if (len > 0) (void)arr.remove_range(txn, rng.below(len), 1);
    } else {
      std::string k = key('t', 20);
      ycrdt::TextRef t;
      if (auto v = map.get(txn, k); v && v->kind == ycrdt::Value::Kind::Type && v->type.kind() == ycrdt::TypeKind::Text)
        t = v->type.as_text();
      if (!t.valid()) t = map.insert_text(txn, k);
      std::uint32_t len = t.length(txn);
      // The length test comes first, so an empty text skips this draw and goes straight to the
      // insert.
      if (len > 0 && rng.below(3) == 0) {
        std::uint32_t p = rng.below(len);
        // Clamped at the end: with len 5 and p 4, one unit is removed instead of two.
        t.remove_range(txn, p, std::min<std::uint32_t>(2, len - p));
      } else {
        std::uint32_t at = rng.below(len + 1);
        t.insert(txn, at, std::string("abcdefgh").substr(0, 1 + rng.below(3)));
      }
    }
    // Encoding each update falls inside the timed span; encoding the final state does not.
    res.update_bytes += txn.commit(true).update.size();
  }
  res.ms = now_ms() - t0;
  res.state = doc.encode_state_as_update();
  return res;
}

}  // namespace bench
