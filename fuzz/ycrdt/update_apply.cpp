// Feeds any bytes to the v1 update decoder and applier. The bytes are
// applied to a document that already holds content of every kind (formatted
// text, map with nested types, array, XML, deletions) and to one that holds
// pending structs and deletions, then merged and diffed without a document.
// Rules: no crash, no hang; a failed apply changes nothing (state, state
// vector, pending and contents as before); after a successful apply the
// document can still be read and its encoded state loads into a new one.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "ycrdt/doc.hpp"
#include "ycrdt/update.hpp"

using namespace ycrdt;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(const char* h) {
  Bytes out;
  auto nib = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (; h[0] && h[1]; h += 2) out.push_back(static_cast<std::uint8_t>(nib(h[0]) << 4 | nib(h[1])));
  return out;
}

// Made by yjs (tests/js/ycrdt/fixtures-fuzz-corpus.mjs): clients 1 and 2.
const Bytes& base_state() {
  static const Bytes b = unhex(
      "020a02000801056172726179017d01810200018802010178830202020102070103786d6c030170280002040269640177016107000204"
      "06060002060169047472756584020703786d6c86020a0169046e756c6c0b0100040104746578740568656c6c6f8401040120810105"
      "028401070b726c6420f09f988020c3bc46010004626f6c640474727565c60104010504626f6c64046e756c6c2801036d6170016e01"
      "7d012801036d61700173017701782801036d6170016f017601016b75037d017c402000007e2701036d61700174020400011502696e02"
      "0201010101010602");
  return b;
}
// Client 3's three steps: chain0 inserts, chain1 builds on it, chain2 deletes.
const Bytes& chain0() {
  static const Bytes b = unhex("0101030044011002414200");
  return b;
}
const Bytes& chain1() {
  static const Bytes b = unhex("01010302c403000301014300");
  return b;
}
const Bytes& chain2() {
  static const Bytes b = unhex("0001030200010201");
  return b;
}

void require(bool ok) {
  if (!ok) std::abort();
}

// Everything a failed apply must leave untouched.
struct Snapshot {
  Bytes state;
  Bytes sv;
  bool pending;
  std::string json;
  explicit Snapshot(const Doc& d)
      : state(d.encode_state_as_update()), sv(d.encode_state_vector()), pending(d.has_pending()),
        json(d.to_json().to_json()) {}
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Reads every root through its own type (typed access gives untyped roots
// a type only when they have none yet, so each name gets the kind it has).
void read_all(Doc& d) {
  (void)d.to_json().to_json();
  for (const auto& name : d.root_names()) {
    auto r = d.root(name);
    if (!r) continue;
    auto txn = d.read_txn();
    switch (r->kind()) {
      case TypeKind::Text: (void)r->as_text().to_delta(txn); break;
      case TypeKind::XmlFragment: (void)r->as_xml_fragment().to_string(txn); break;
      case TypeKind::Undefined: break;
      default: (void)r->to_json(txn); break;
    }
  }
  auto t = d.get_text("text");
  if (t) {
    auto txn = d.read_txn();
    (void)t->to_string(txn);
    (void)t->to_delta(txn);
  }
}

void apply_checked(Doc& d, std::span<const std::uint8_t> update) {
  Snapshot before(d);
  auto r = d.apply_update(update, true);
  if (!r) {
    require(Snapshot(d) == before);
    return;
  }
  read_all(d);
  // Our own state must load again.
  Doc copy(DocOptions{.client_id = 77, .gc = true, .guid = "copy"});
  require(copy.apply_update(d.encode_state_as_update()).ok());
  read_all(copy);
}

void load_base(Doc& d) { require(d.apply_update(base_state()).ok()); }

DocOptions opts(ClientId id, bool gc = true) { return DocOptions{.client_id = id, .gc = gc, .guid = "fuzz"}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  {
    Doc d(opts(42));
    load_base(d);
    // Local edits use the index paths after whatever arrived.
    read_all(d);
    apply_checked(d, in);
    auto t = d.get_text("text");
    if (t) {
      auto txn = d.write_txn();
      t->insert(txn, 1, "z");
      t->remove_range(txn, 0, 2);
    }
  }
  {
    // Pending structs and deletions wait; the input meets them.
    Doc d(opts(42));
    load_base(d);
    require(d.apply_update(chain2()).ok());
    require(d.apply_update(chain1()).ok());
    apply_checked(d, in);
    apply_checked(d, chain0());
  }
  {
    Doc d(opts(43, false));
    apply_checked(d, in);
  }
  if (validate_update(in).ok()) {
    std::vector<std::span<const std::uint8_t>> parts{in, chain1(), base_state()};
    auto merged = merge_updates(parts);
    if (merged) {
      Doc d(opts(44));
      apply_checked(d, *merged);
    }
    StateVector sv;
    sv.set(1, 5);
    sv.set(2, 3);
    auto diff = diff_update(in, sv);
    if (diff) {
      Doc d(opts(42));
      load_base(d);
      apply_checked(d, *diff);
    }
  }
  return 0;
}
