// ycrdt-diff-runner: replays op logs written by the Node generator
// (tests/js/ycrdt/oplog.mjs, format in tests/js/ycrdt/OPLOG.md) with this
// library and checks that every byte matches what the real yjs produced:
// each transaction's own update, each sync answer, state vectors, full
// states and every root's toJSON.
//
//   ycrdt-diff-runner [--verbose] [--keep-going] LOG.json...
//
// Prints one line per log, "PASS seed=N ..." or "FAIL seed=N event=#i ..."
// followed by the details of the first disagreement (a log stops at its
// first one, since everything after it would differ too). --keep-going
// reports a differing update (of a transaction, an apply or a sync answer)
// or state fingerprint (the first one) and goes on with yjs's bytes, so that one can see whether the states
// still end equal; state, JSON and position checks still stop the log.
// Every fifth event that applies an update first applies it cut short, which
// must fail and change nothing.
// Exits 1 when a log failed, 2 when a log could not be read.
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ycrdt/any.hpp"
#include "ycrdt/doc.hpp"
#include "ycrdt/relative_position.hpp"

namespace json = boost::json;
using namespace ycrdt;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A disagreement with yjs; carries the text to print.
struct Mismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A log that does not follow the format.
struct BadLog : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes two lowercase digits a byte, high half first, so 0xAF becomes "af". The lower case
// matters in same(), which compares this text directly with the log's $u8 string.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Inverse of hex(), though it takes either case: "2a" gives 2 << 4 | 10 = 42, and an empty string
// gives no bytes. Bad input throws BadLog, so it is reported as a faulty log and not as a
// disagreement with yjs.
Bytes unhex(std::string_view s) {
  if (s.size() % 2) throw BadLog("odd hex length");
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw BadLog("bad hex digit");
  };
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(v(s[2 * i]) << 4 | v(s[2 * i + 1]));
  return out;
}

// Member lookup for everything the format requires. A missing member throws BadLog, which run_file
// turns into exit code 2; optional members are looked up with find() or contains() instead.
const json::value& at(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  if (it == o.end()) throw BadLog("missing member " + std::string(k));
  return it->value();
}
std::string str(const json::value& v) {
  if (!v.is_string()) throw BadLog("expected a string");
  return std::string(v.get_string());
}
// Reals are refused even when whole: 3 passes, 3.0 is a BadLog.
std::int64_t num(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return std::int64_t(v.get_uint64());
  throw BadLog("expected an integer");
}

// Where the two byte strings part, for the report.
std::string bytes_diff(const Bytes& want, const Bytes& got) {
  // Counts the common prefix. When one string is a prefix of the other, the shorter length is the
  // answer: 01 02 03 against 01 02 reports byte 2.
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  std::ostringstream o;
  o << "    yjs   (" << want.size() << " bytes): " << hex(want) << "\n"
    << "    ycrdt (" << got.size() << " bytes): " << hex(got) << "\n"
    << "    first difference at byte " << i;
  return o.str();
}

// ------------------------------------------------------------- values

// An op value from the log as an Any. One-key objects with a "$" key stand
// for what JSON cannot carry. Small bigints cannot be expressed (Any has no
// bigint kind below 2^53): *expressible turns false and the caller falls
// back to the yjs bytes. A whole number outside the 31-bit range is a
// JavaScript number that yjs writes as a float, so it is a Real here (our
// Integer of that size is written as a varint instead).
Any to_any(const json::value& v, bool* expressible) {
  // Arrays and objects recurse with the same flag. It is only ever cleared, so a caller sets it to
  // true first and may pass it through many values; one small bigint anywhere inside leaves it
  // false.
  switch (v.kind()) {
    case json::kind::null: return Any::null();
    case json::kind::bool_: return Any(v.get_bool());
    case json::kind::int64: {
      const std::int64_t n = v.get_int64();
      // The range is symmetric: 2147483647 and -2147483647 stay integers, while 2147483648 and
      // -2147483648 both become Reals.
      if (n > 0x7FFFFFFF || n < -0x7FFFFFFF) return Any(double(n));
      return Any(n);
    }
    // The parser uses this kind only for numbers too large for int64, so they are far outside the
    // 31-bit range and need no test.
    case json::kind::uint64: return Any(double(v.get_uint64()));
    case json::kind::double_: return Any(v.get_double());
    case json::kind::string: return Any(std::string(v.get_string()));
    case json::kind::array: {
      AnyArray a;
      for (auto& x : v.get_array()) a.push_back(to_any(x, expressible));
      return Any(std::move(a));
    }
    case json::kind::object: {
      auto& o = v.get_object();
      // Only an object with exactly one member can be a marker. One with more members, or with a
      // single key not handled here, is converted as ordinary data below.
      if (o.size() == 1) {
        auto& [k, x] = *o.begin();
        if (k == "$undef") return Any::undefined();
        if (k == "$u8") {
          auto b = unhex(str(x));
          return Any(Binary(b.begin(), b.end()));
        }
        // The bigint travels as decimal text. "5" clears the flag; "9007199254740992", which is
        // 2^53, does not, since both bounds are exclusive. A value is returned either way, so the
        // caller has to look at the flag.
        if (k == "$big") {
          long long n = std::stoll(str(x));
          if (n > -(1LL << 53) && n < (1LL << 53)) *expressible = false;
          return Any(std::int64_t(n));
        }
        if (k == "$num") {
          auto s = str(x);
          if (s == "-0") return Any(-0.0);
          if (s == "NaN") return Any(std::nan(""));
          if (s == "Infinity") return Any(HUGE_VAL);
          if (s == "-Infinity") return Any(-HUGE_VAL);
          throw BadLog("bad $num");
        }
      }
      // Members are appended in the order the log lists them, not sorted.
      AnyObject out;
      for (auto& [k, x] : o) out.emplace_back(std::string(k), to_any(x, expressible));
      return Any(std::move(out));
    }
  }
  throw BadLog("bad value");
}

std::string show(const Any& a) { return a.to_json(); }

// FNV-1a, 32 bits, as the generator's fnv1a().
std::string fnv1a(const Bytes& b) {
  // Unsigned arithmetic wraps at 32 bits, which the hash relies on. Empty input gives the start
  // value, "811c9dc5".
  std::uint32_t h = 0x811c9dc5u;
  for (auto c : b) h = (h ^ c) * 0x01000193u;
  // Eight digits and the terminating zero. The zero padding is needed because event() compares
  // fingerprints as text.
  char out[9];
  std::snprintf(out, sizeof out, "%08x", h);
  return out;
}

// Compares our to_json() with yjs's (keys sorted there, in any order here;
// numbers by value, integer or real alike, since JavaScript has one kind).
bool same(const Any& a, const json::value& e, std::string& where) {
  // Records the reason and returns false in one step. The recursion below stops at the first
  // false, so `where` ends up describing the innermost values that differ, not the whole root.
  auto fail = [&](const std::string& why) {
    where = why + ": ycrdt " + show(a) + " vs yjs " + json::serialize(e);
    return false;
  };
  // The markers to_any() reads are handled before the plain kinds, plus $doc, which occurs only in
  // results. Without this step {"$undef": ...} would be compared as an object with one key.
  if (e.is_object() && e.get_object().size() == 1) {
    auto& [k, x] = *e.get_object().begin();
    if (k == "$undef") return a.is_undefined() ? true : fail("undefined");
    if (k == "$u8") {
      if (a.kind() != Any::Kind::Binary) return fail("binary");
      return hex(a.as_binary()) == str(x) ? true : fail("binary");
    }
    if (k == "$big") {
      // Here the kind counts as well as the value: a Real of the same size does not pass for a
      // bigint. Comparing decimal text avoids the rounding a double would bring above 2^53.
      if (a.kind() != Any::Kind::Integer) return fail("bigint");
      return std::to_string(a.as_integer()) == str(x) ? true : fail("bigint");
    }
    if (k == "$doc") {
      // A subdocument: our to_json() gives an empty object for it.
      return a.kind() == Any::Kind::Object && a.as_object().empty() ? true : fail("subdocument");
    }
    // These values need their own tests: 0.0 == -0.0 is true, so the sign bit has to be read, and
    // NaN is not equal even to itself.
    if (k == "$num") {
      if (a.kind() != Any::Kind::Real) return fail("number");
      double d = a.as_real();
      auto s = str(x);
      bool ok = (s == "-0" && d == 0 && std::signbit(d)) || (s == "NaN" && std::isnan(d)) ||
                (s == "Infinity" && d == HUGE_VAL) || (s == "-Infinity" && d == -HUGE_VAL);
      return ok ? true : fail("number");
    }
  }
  switch (e.kind()) {
    case json::kind::null: return a.is_null() ? true : fail("null");
    case json::kind::bool_:
      return a.kind() == Any::Kind::Bool && a.as_bool() == e.get_bool() ? true : fail("bool");
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: {
      if (!a.is_number()) return fail("number");
      // Both sides are compared as doubles, so an Integer 3 here matches 3 or 3.0 in the log.
      double want = e.is_double() ? e.get_double() : e.is_int64() ? double(e.get_int64()) : double(e.get_uint64());
      return a.as_number() == want ? true : fail("number");
    }
    case json::kind::string:
      return a.kind() == Any::Kind::String && a.as_string() == e.get_string() ? true : fail("string");
    case json::kind::array: {
      if (a.kind() != Any::Kind::Array) return fail("array");
      auto& ea = e.get_array();
      auto& aa = a.as_array();
      if (ea.size() != aa.size()) return fail("array length");
      for (std::size_t i = 0; i < ea.size(); ++i)
        if (!same(aa[i], ea[i], where)) return false;
      return true;
    }
    case json::kind::object: {
      if (a.kind() != Any::Kind::Object) return fail("object");
      auto& eo = e.get_object();
      auto& ao = a.as_object();
      // With equal sizes it is enough to find each of our keys on the other side; a key that only
      // yjs has would leave one of ours without a partner.
      if (eo.size() != ao.size()) return fail("object size");
      for (auto& [k, v] : ao) {
        auto it = eo.find(k);
        if (it == eo.end()) return fail("object key " + k);
        if (!same(v, it->value(), where)) return false;
      }
      return true;
    }
  }
  return fail("kind");
}

// ------------------------------------------------------------- replay

struct Replay {
  // A reference, not a copy: the parsed log must outlive the Replay. run_file keeps it in `root`
  // for that long.
  const json::object& log;
  std::map<std::string, std::string> roots;  // name -> kind
  // One document for each peer, in the order of the log's "peers"; the "peer" and "from" numbers
  // of the events are indexes into it.
  std::vector<std::unique_ptr<Doc>> docs;
  bool verbose = false;
  bool keep_going = false;
  // Set at the first fingerprint difference under --keep-going. A state that has drifted tends to
  // differ after later events too, and each report prints the whole state.
  bool fp_reported = false;
  // Transactions replayed from yjs's bytes because the API could not express them. Their updates
  // are not compared, so the count shows how much of a log was covered less strictly.
  int fallbacks = 0;
  std::vector<std::string> soft;  // update differences passed over (--keep-going)
  // Besides naming the event in reports, it decides which apply events get the cut-short test and
  // how many bytes are cut off.
  std::size_t current = 0;        // index of the event being replayed

  // Documents start empty, with the client ids from the log: ids are part of the encoded bytes, so
  // with others no update could match. Roots are not created here; event_body does that when the
  // peer in yjs would have.
  explicit Replay(const json::object& l) : log(l) {
    for (auto& [k, v] : at(log, "roots").as_object()) roots[std::string(k)] = str(v);
    bool gc = at(log, "gc").as_bool();
    for (auto& p : at(log, "peers").as_array()) {
      DocOptions o;
      o.client_id = ClientId(num(at(p.as_object(), "client")));
      o.gc = gc;
      docs.push_back(std::make_unique<Doc>(o));
    }
  }

  // Opens a root with the kind the log declares. A name or kind the log does not define is a
  // BadLog, while a refusal by the library is a Mismatch, since yjs did open that root.
  TypeRef root(Doc& d, const std::string& name) {
    auto it = roots.find(name);
    if (it == roots.end()) throw BadLog("unknown root " + name);
    const std::string& k = it->second;
    // Generic because each getter returns a Result of a different reference type; all of them
    // convert to TypeRef.
    auto want = [&](auto r) -> TypeRef {
      if (!r) throw Mismatch("root '" + name + "' as " + k + ": " + r.error().message);
      return *r;
    };
    if (k == "text") return want(d.get_text(name));
    if (k == "map") return want(d.get_map(name));
    if (k == "array") return want(d.get_array(name));
    if (k == "xmlfragment") return want(d.get_xml_fragment(name));
    throw BadLog("unknown root kind " + k);
  }

  // Walks from a root to a nested type. The first step is the root's name, then a string is a map
  // key and a number a list index: ["m", "k", 0] takes root m, its entry k, and element 0 of that.
  // Each step, the last included, has to land on a shared type, so a plain value or a missing
  // entry is a Mismatch.
  TypeRef resolve(Doc& d, const Txn& txn, const json::array& path) {
    TypeRef t = root(d, str(path.at(0)));
    for (std::size_t i = 1; i < path.size(); ++i) {
      std::optional<Value> v;
      if (path[i].is_string()) {
        // A key applied to anything but a map or hook throws in as_map_like, so attributes of XML
        // elements cannot be part of a path.
        auto m = as_map_like(t);
        v = m.get(txn, str(path[i]));
      } else {
        auto idx = std::uint32_t(num(path[i]));
        switch (t.kind()) {
          case TypeKind::Array: v = t.as_array().get(txn, idx); break;
          case TypeKind::XmlFragment: v = t.as_xml_fragment().get(txn, idx); break;
          case TypeKind::XmlElement: v = t.as_xml_element().get(txn, idx); break;
          default: throw Mismatch("path index into a non-list");
        }
      }
      if (!v || v->kind != Value::Kind::Type)
        throw Mismatch("path " + json::serialize(path) + " does not lead to a shared type (step " +
                       std::to_string(i) + ")");
      t = v->type;
    }
    return t;
  }

  // Checks the kind before converting, so that a replica whose structure has drifted gives a
  // Mismatch naming the problem. as_text_like does the same for texts.
  static MapRef as_map_like(const TypeRef& t) {
    if (t.kind() == TypeKind::XmlHook) return t.as_xml_hook();
    if (t.kind() == TypeKind::Map) return t.as_map();
    throw Mismatch("map op on a non-map type");
  }

  static TextRef as_text_like(const TypeRef& t) {
    if (t.kind() == TypeKind::XmlText) return t.as_xml_text();
    if (t.kind() == TypeKind::Text) return t.as_text();
    throw Mismatch("text op on a non-text type");
  }

  static Attrs attrs_of(const json::object& op, bool* expressible) {
    auto it = op.find("attrs");
    // No attributes in the op is the same as an empty set here. Callers for which the two differ,
    // such as the text insert, test for the member themselves.
    if (it == op.end()) return {};
    Any a = to_any(it->value(), expressible);
    return a.as_object();
  }

  // Turns a library error into a Mismatch: the op succeeded in yjs, so a refusal here is a
  // disagreement. The template below does the same for calls that return a value, which is
  // dropped.
  static void ok(const Result<void>& r, const char* what) {
    if (!r) throw Mismatch(std::string(what) + " failed: " + r.error().message);
  }
  template <class T>
  static void ok(const Result<T>& r, const char* what) {
    if (!r) throw Mismatch(std::string(what) + " failed: " + r.error().message);
  }

  // Whether every op of a transaction can be said through the API (there is
  // no call that creates a subdocument or an XML hook).
  static bool expressible(const json::array& ops) {
    // A dry run: the converted values are thrown away and only the flag is kept. It has to run
    // before a transaction is opened, because the fallback replaces the whole transaction and not
    // single ops.
    bool e = true;
    for (auto& o : ops) {
      auto& op = o.as_object();
      auto name = str(at(op, "op"));
      if (name == "setDoc" || name == "setHook") return false;
      if (auto it = op.find("value"); it != op.end()) to_any(it->value(), &e);
      if (auto it = op.find("values"); it != op.end()) to_any(it->value(), &e);
    }
    return e;
  }

  void run_op(Doc& d, WriteTxn& txn, const json::object& op) {
    bool expr = true;
    // Resolved again for every op and inside the open transaction, so a path can lead into a type
    // that an earlier op of the same transaction created, or use indexes that earlier ops have
    // shifted.
    TypeRef t = resolve(d, txn, at(op, "path").as_array());
    std::string name = str(at(op, "op"));
    TypeKind k = t.kind();
    // Read on demand: ops such as "set" carry no index or len, and reading them up front would
    // reject those as a bad log.
    auto index = [&] { return std::uint32_t(num(at(op, "index"))); };
    auto len = [&] { return std::uint32_t(num(at(op, "len"))); };
    if (name == "insert") {
      if (k == TypeKind::Text || k == TypeKind::XmlText) {
        auto txt = as_text_like(t);
        // Absent attributes and an empty set are different requests in yjs: without attributes the
        // text takes on the formatting in force at that place, with an empty set it is inserted
        // unformatted. Hence two calls.
        if (op.contains("attrs"))
          txt.insert(txn, index(), str(at(op, "text")), attrs_of(op, &expr));
        else
          txt.insert(txn, index(), str(at(op, "text")));
      } else if (k == TypeKind::Array) {
        std::vector<Any> vals;
        for (auto& v : at(op, "values").as_array()) vals.push_back(to_any(v, &expr));
        ok(t.as_array().insert(txn, index(), vals), "array insert");
      } else {
        throw Mismatch("insert on a wrong type");
      }
    } else if (name == "delete") {
      // Maps and hooks delete by key, sequences by index and length. The result is checked where
      // the call returns one.
      switch (k) {
        case TypeKind::Map:
        case TypeKind::XmlHook: as_map_like(t).remove(txn, str(at(op, "key"))); break;
        case TypeKind::Text:
        case TypeKind::XmlText: as_text_like(t).remove_range(txn, index(), len()); break;
        case TypeKind::Array: ok(t.as_array().remove_range(txn, index(), len()), "array delete"); break;
        case TypeKind::XmlFragment: ok(t.as_xml_fragment().remove_range(txn, index(), len()), "xml delete"); break;
        case TypeKind::XmlElement: ok(t.as_xml_element().remove_range(txn, index(), len()), "xml delete"); break;
        default: throw Mismatch("delete on a wrong type");
      }
    } else if (name == "format") {
      as_text_like(t).format(txn, index(), len(), attrs_of(op, &expr));
    } else if (name == "embed") {
      as_text_like(t).insert_embed(txn, index(), to_any(at(op, "embed"), &expr), attrs_of(op, &expr));
    } else if (name == "set") {
      as_map_like(t).set(txn, str(at(op, "key")), to_any(at(op, "value"), &expr));
    } else if (name == "setType") {
      // Puts a new, empty shared type under a key. Later ops fill it by a path that goes through
      // that key, so the returned reference is not kept.
      auto m = as_map_like(t);
      auto key = str(at(op, "key"));
      auto kind = str(at(op, "kind"));
      if (kind == "text") m.insert_text(txn, key);
      else if (kind == "map") m.insert_map(txn, key);
      else if (kind == "array") m.insert_array(txn, key);
      else if (kind == "xmlfragment") m.insert_xml_fragment(txn, key);
      else if (kind == "xmlelement") m.insert_xml_element(txn, key, "p");
      else if (kind == "xmltext") m.insert_xml_text(txn, key);
      else throw BadLog("bad kind " + kind);
    } else if (name == "insertType") {
      auto a = t.as_array();
      auto kind = str(at(op, "kind"));
      if (kind == "text") ok(a.insert_text(txn, index()), "array insert text");
      else if (kind == "map") ok(a.insert_map(txn, index()), "array insert map");
      else if (kind == "array") ok(a.insert_array(txn, index()), "array insert array");
      else throw BadLog("bad kind " + kind);
    } else if (name == "insertElement" || name == "insertText") {
      // An element is used through its fragment interface, so one call serves both. For any other
      // kind the conversion gives an invalid reference, which the next line catches before it is
      // used.
      XmlFragmentRef f = k == TypeKind::XmlElement ? XmlFragmentRef(t.as_xml_element()) : t.as_xml_fragment();
      if (!f.valid()) throw Mismatch(name + " on a non-XML type");
      if (name == "insertElement") ok(f.insert_element(txn, index(), str(at(op, "name"))), "insert element");
      else ok(f.insert_text(txn, index()), "insert xml text");
    } else if (name == "push") {
      std::vector<Any> vals;
      for (auto& v : at(op, "values").as_array()) vals.push_back(to_any(v, &expr));
      t.as_array().push(txn, vals);
    } else if (name == "setTypeAttr") {
      // Sets an attribute on the text type itself, unlike "format", which marks a range of its
      // characters.
      as_text_like(t).set_attribute(txn, str(at(op, "key")), to_any(at(op, "value"), &expr));
    } else if (name == "removeTypeAttr") {
      as_text_like(t).remove_attribute(txn, str(at(op, "key")));
    } else if (name == "setAttr") {
      t.as_xml_element().set_attribute(txn, str(at(op, "key")), to_any(at(op, "value"), &expr));
    } else if (name == "removeAttr") {
      t.as_xml_element().remove_attribute(txn, str(at(op, "key")));
    } else {
      throw BadLog("unknown op " + name);
    }
  }

  // The update a transaction or an apply emitted in yjs (the first one; a
  // remote change to formatted text makes yjs emit a second, local cleanup
  // transaction, listed after it).
  static std::vector<Bytes> emitted(const json::object& ev) {
    // A missing member gives an empty list, which expect_update_hard reads as "yjs saw no change".
    std::vector<Bytes> out;
    if (auto it = ev.find("emitted"); it != ev.end())
      for (auto& u : it->value().as_array()) out.push_back(unhex(str(u)));
    return out;
  }

  void expect_update(const std::vector<Bytes>& want, const TxnResult& got, const char* what) {
    // Without --keep-going a difference leaves as an exception and ends the log. With it only a
    // Mismatch is stored; a BadLog still passes through.
    if (!keep_going) return expect_update_hard(want, got, what);
    try {
      expect_update_hard(want, got, what);
    } catch (const Mismatch& m) {
      soft.push_back("event=#" + std::to_string(current) + ": " + m.what());
    }
  }

  void expect_update_hard(const std::vector<Bytes>& want, const TxnResult& got, const char* what) {
    // An event without effect must be without effect here too; a reported change fails even if the
    // states would still be equal.
    if (want.empty()) {
      if (got.changed)
        throw Mismatch(std::string(what) + ": yjs saw no change, ycrdt reports a change with update " +
                       hex(got.update));
      return;
    }
    if (!got.changed) throw Mismatch(std::string(what) + ": yjs emitted an update, ycrdt reports no change\n" +
                                     bytes_diff(want[0], got.update));
    // Only the first update is compared. Any further ones are yjs's cleanup transactions, so their
    // number is just mentioned in the message as a hint.
    if (got.update != want[0]) {
      std::string more = want.size() > 1 ? "\n    (yjs also emitted " + std::to_string(want.size() - 1) +
                                               " cleanup update(s) after it)"
                                         : "";
      throw Mismatch(std::string(what) + ": update differs\n" + bytes_diff(want[0], got.update) + more);
    }
  }

  // Used for "apply" and "sync" events. A refused update is always fatal, even with --keep-going,
  // because the document then lacks content that the following events build on.
  void apply(Doc& d, const Bytes& u, const std::vector<Bytes>& want, const char* what) {
    auto r = d.apply_update(u, true);
    if (!r) throw Mismatch(std::string(what) + ": apply_update failed: " + r.error().message);
    expect_update(want, *r, what);
  }

  // A v1 update cut short cannot be read to its end; applying it must fail
  // and leave the document (pending structs included) as it was.
  void truncated_changes_nothing(Doc& d, const Bytes& update) {
    // With fewer than two bytes nothing would be left after the cut.
    if (update.size() < 2) return;
    // Cuts 1 to 7 bytes but always leaves at least one. For 4 bytes at event 10 the modulus is
    // min(3, 7) = 3, so 1 + 10 % 3 = 2 bytes go and 2 remain. The length depends only on the event
    // index, so a failure repeats on the next run.
    Bytes cut(update.begin(), update.end() - std::ptrdiff_t(1 + current % std::min<std::size_t>(update.size() - 1, 7)));
    auto before = d.encode_state_as_update();
    bool pending = d.has_pending();
    auto r = d.apply_update(cut, true);
    if (r) throw Mismatch("an update cut to " + std::to_string(cut.size()) + " of " + std::to_string(update.size()) +
                          " bytes was accepted: " + hex(cut));
    if (d.encode_state_as_update() != before || d.has_pending() != pending)
      throw Mismatch("a rejected (cut short) update changed the document");
  }

  // Goes from the summary to the detail: state vector, pending flag, full state, then the JSON of
  // the roots listed. A missing struct is thus reported as a short vector difference and not as
  // two long states. These differences stop the log even with --keep-going.
  void check(Doc& d, const json::object& ev) {
    auto sv = unhex(str(at(ev, "sv")));
    auto got_sv = d.encode_state_vector();
    if (got_sv != sv) throw Mismatch("state vector differs\n" + bytes_diff(sv, got_sv));
    bool pending = at(ev, "pending").as_bool();
    if (d.has_pending() != pending)
      throw Mismatch(std::string("pending: yjs ") + (pending ? "has" : "has none") + ", ycrdt " +
                     (d.has_pending() ? "has" : "has none"));
    auto state = unhex(str(at(ev, "state")));
    auto got = d.encode_state_as_update();
    if (got != state) throw Mismatch("encodeStateAsUpdate differs\n" + bytes_diff(state, got));
    auto& js = at(ev, "json").as_object();
    for (auto& [name, want] : js) {
      TypeRef t = root(d, std::string(name));
      auto txn = d.read_txn();
      Any a = t.to_json(txn);
      std::string where;
      if (!same(a, want, where)) throw Mismatch("toJSON of root '" + std::string(name) + "' differs: " + where);
    }
  }

  void event(const json::object& ev) {
    // Runs first because the fingerprint describes the state after the event. Transactions that
    // took the fallback return early from there but still reach the check below, which makes up in
    // part for their uncompared updates.
    event_body(ev);
    // The state's fingerprint after every change, so that a replica that
    // drifted is caught at the event that made it drift.
    if (auto it = ev.find("fp"); it != ev.end()) {
      // A peer number outside the list throws from at(), which run_file reports as an error and
      // not as a mismatch.
      Doc& d = *docs.at(std::size_t(num(at(ev, "peer"))));
      auto state = d.encode_state_as_update();
      if (fnv1a(state) != str(it->value())) {
        std::string m = "the peer's encodeStateAsUpdate after this event differs (fingerprint " + fnv1a(state) +
                        ", yjs " + str(it->value()) + "); ycrdt's state: " + hex(state);
        if (!keep_going) throw Mismatch(m);
        // Reported once per log: the next full check tells the rest.
        if (!fp_reported) soft.push_back("event=#" + std::to_string(current) + ": " + m);
        fp_reported = true;
      }
    }
  }

  void event_body(const json::object& ev) {
    auto e = str(at(ev, "e"));
    Doc& d = *docs.at(std::size_t(num(at(ev, "peer"))));
    // The generator's peer asks for every root (typed) whenever it runs a
    // transaction, checks or makes or resolves a position; until then a root
    // stays as it arrived. Typed or not decides whether yjs cleans up
    // formatting after remote changes, so do the same.
    if (e != "apply" && e != "sync")
      for (auto& [name, kind] : roots) root(d, name);
    if (e == "txn") {
      auto& ops = at(ev, "ops").as_array();
      auto want = emitted(ev);
      if (!expressible(ops)) {
        // Said through yjs's bytes instead (see to_any).
        // Our own structs arriving as a remote update make the document
        // pick a new client id (as yjs does); the peer keeps its own.
        ++fallbacks;
        // Saved before the updates go in and put back after them. With another id the peer's next
        // local transaction would be encoded under the wrong client and differ from yjs.
        ClientId own = d.client_id();
        for (auto& u : want) {
          auto r = d.apply_update(u);
          if (!r) throw Mismatch("fallback apply failed: " + r.error().message);
        }
        d.set_client_id(own);
        return;
      }
      auto txn = d.write_txn();
      // All ops share one transaction, as in yjs, so they yield a single update to compare at the
      // commit.
      for (auto& op : ops) run_op(d, txn, op.as_object());
      TxnResult r = txn.commit(true);
      if (want.size() > 1) throw Mismatch("yjs emitted several updates for one local transaction");
      expect_update(want, r, "transaction");
    } else if (e == "apply") {
      auto update = unhex(str(at(ev, "update")));
      // Runs on the same document just before the real apply, so if the cut update had left
      // anything behind, the checks that follow would work on it too. It touches "apply" events
      // with index 0, 5, 10 and so on; "sync" events are left out.
      if (current % 5 == 0) truncated_changes_nothing(d, update);
      apply(d, update, emitted(ev), "apply");
      if (d.has_pending() != at(ev, "pending").as_bool())
        throw Mismatch(std::string("after apply, pending: yjs ") + (at(ev, "pending").as_bool() ? "has" : "has none") +
                       ", ycrdt " + (d.has_pending() ? "has" : "has none"));
    } else if (e == "sync") {
      // `from` is the sender and `d` the receiver: the sender answers with what the receiver's
      // state vector lacks.
      Doc& from = *docs.at(std::size_t(num(at(ev, "from"))));
      auto sv = unhex(str(at(ev, "sv")));
      auto got_sv = d.encode_state_vector();
      // Compared first because the answer depends on this vector; if the receiver had already
      // drifted, blaming the sender's encoding would mislead.
      if (got_sv != sv) throw Mismatch("receiver's state vector differs\n" + bytes_diff(sv, got_sv));
      auto want = unhex(str(at(ev, "update")));
      auto got = from.encode_state_as_update(std::span<const std::uint8_t>(sv));
      if (!got) throw Mismatch("encode_state_as_update(sv) failed: " + got.error().message);
      if (*got != want) {
        std::string m = "encodeStateAsUpdate(sender, receiver's sv) differs\n" + bytes_diff(want, *got);
        if (!keep_going) throw Mismatch(m);
        soft.push_back("event=#" + std::to_string(current) + ": " + m);
      }
      // Applies yjs's bytes, not our own answer. After a difference passed over with --keep-going,
      // the receiver still gets what it got in yjs, so one difference does not spread to later
      // events.
      apply(d, want, emitted(ev), "sync apply");
    } else if (e == "check") {
      check(d, ev);
    } else if (e == "relpos") {
      auto txn = d.read_txn();
      TypeRef t = resolve(d, txn, at(ev, "path").as_array());
      // Makes a position at an index of the resolved sequence. It is checked three ways: its
      // bytes, its JSON form, and the position read back from yjs's JSON.
      RelativePosition pos = relative_position_from_index(txn, SeqRef(t.branch()), std::uint32_t(num(at(ev, "index"))),
                                                          num(at(ev, "assoc")));
      auto want = unhex(str(at(ev, "bytes")));
      auto got = encode_relative_position(pos);
      if (got != want) throw Mismatch("relative position bytes differ\n" + bytes_diff(want, got));
      std::string where;
      if (!same(relative_position_to_json(pos), at(ev, "json"), where))
        throw Mismatch("relative position JSON differs: " + where);
      // yjs's JSON form read back must give the same position.
      bool expr = true;
      auto back = relative_position_from_json(to_any(at(ev, "json"), &expr));
      if (!back) throw Mismatch("relative_position_from_json of yjs's JSON failed: " + back.error().message);
      // Positions are compared by their encoding, so the bytes already checked above serve as the
      // reference again.
      if (encode_relative_position(*back) != want)
        throw Mismatch("relative position read from yjs's JSON encodes differently\n" +
                       bytes_diff(want, encode_relative_position(*back)));
    } else if (e == "resolve") {
      // The reverse of "relpos": the bytes come from the log, possibly made by another peer, and
      // are resolved against this peer's present state.
      auto bytes = unhex(str(at(ev, "bytes")));
      auto pos = decode_relative_position(bytes);
      if (!pos) throw Mismatch("decode_relative_position failed: " + pos.error().message);
      auto txn = d.read_txn();
      auto abs = absolute_position(txn, *pos);
      const json::value& want = at(ev, "abs");
      // Null means yjs found no place for the position. That is an expected outcome, and ours has
      // to be nothing as well.
      if (want.is_null()) {
        if (abs) throw Mismatch("yjs resolves the position to nothing, ycrdt to index " + std::to_string(abs->index));
        return;
      }
      if (!abs) throw Mismatch("yjs resolves the position, ycrdt to nothing: " + json::serialize(want));
      auto& w = want.as_object();
      if (std::int64_t(abs->index) != num(at(w, "index")) || abs->assoc != num(at(w, "assoc")))
        throw Mismatch("resolved position differs: yjs " + json::serialize(want) + ", ycrdt index " +
                       std::to_string(abs->index) + " assoc " + std::to_string(abs->assoc));
      // Index and assoc alone could match in the wrong type, so the type is checked too: a root by
      // its name, a nested type by the client and clock of the item that holds it.
      if (auto it = w.find("root"); it != w.end()) {
        auto name = abs->type.root_name();
        if (!name || *name != str(it->value()))
          throw Mismatch("resolved position is in another type: yjs root " + str(it->value()));
      } else {
        auto& item = at(w, "item").as_object();
        auto id = abs->type.item_id();
        if (!id || std::int64_t(id->client) != num(at(item, "client")) || std::int64_t(id->clock) != num(at(item, "clock")))
          throw Mismatch("resolved position is in another type: yjs " + json::serialize(want));
      }
    } else {
      throw BadLog("unknown event " + e);
    }
  }
};

std::string describe(const json::object& ev) {
  std::string s = json::serialize(ev);
  // Long events are cut to 4,000 bytes to keep the report readable, so the printed text may not be
  // complete JSON.
  if (s.size() > 4000) s = s.substr(0, 4000) + "...";
  return s;
}

// Replays one log and returns its exit code: 0 when everything matched, 1 for a disagreement with
// yjs, 2 when the log could not be read or followed.
int run_file(const std::string& file, bool verbose, bool keep_going) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cout << "ERROR " << file << ": cannot open\n";
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  json::value root;
  try {
    root = json::parse(ss.str());
  } catch (const std::exception& e) {
    std::cout << "ERROR " << file << ": " << e.what() << "\n";
    return 2;
  }
  auto& log = root.as_object();
  std::string seed = json::serialize(log.at("seed"));
  // Declared outside the try so that the handlers below can name the event that failed. It is
  // still 0 if setting up the Replay throws.
  std::size_t i = 0;
  try {
    if (str(at(log, "format")) != "ycrdt-oplog/1") throw BadLog("unknown format");
    Replay r(log);
    r.verbose = verbose;
    r.keep_going = keep_going;
    auto& events = at(log, "events").as_array();
    auto report_soft = [&] {
      for (auto& m : r.soft) std::cout << "  differing update at " << m << "\n";
    };
    // The inner try exists because `r` is gone once the outer handlers run: differences collected
    // so far are printed here, then the Mismatch travels on to be reported as the failure.
    try {
      for (; i < events.size(); ++i) {
        r.current = i;
        r.event(events[i].as_object());
      }
    } catch (const Mismatch&) {
      if (!r.soft.empty()) {
        std::cout << "(" << r.soft.size() << " differing updates before the failure below)\n";
        report_soft();
      }
      throw;
    }
    // Reached only when no event stopped the log. Stored differences still make it a FAIL with
    // code 1, so --keep-going changes how far a log runs, not its verdict.
    std::cout << (r.soft.empty() ? "PASS" : "FAIL") << " seed=" << seed << " events=" << events.size();
    if (r.fallbacks) std::cout << " fallbacks=" << r.fallbacks;
    if (!r.soft.empty()) std::cout << " differing-updates=" << r.soft.size() << " (states still equal)";
    std::cout << "\n";
    report_soft();
    return r.soft.empty() ? 0 : 1;
  } catch (const Mismatch& m) {
    auto& ev = at(log, "events").as_array()[i].as_object();
    std::cout << "FAIL seed=" << seed << " event=#" << i << " (" << str(at(ev, "e")) << " peer "
              << num(at(ev, "peer")) << "): " << m.what() << "\n";
    if (verbose) std::cout << "    event: " << describe(ev) << "\n";
    return 1;
  } catch (const BadLog& b) {
    // Mismatch and BadLog both derive from std::exception, so their handlers have to stand before
    // the general one, which catches the rest: wrong JSON kinds, bad indexes, unreadable bigints.
    std::cout << "ERROR seed=" << seed << " event=#" << i << ": bad log: " << b.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cout << "ERROR seed=" << seed << " event=#" << i << ": " << e.what() << "\n";
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false, keep_going = false;
  int worst = 0;
  // Arguments are handled in order, so an option affects only the logs named after it: with
  // "a.json --verbose b.json" only b.json is replayed verbosely.
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    if (arg == "--verbose") {
      verbose = true;
      continue;
    }
    if (arg == "--keep-going") {
      keep_going = true;
      continue;
    }
    int rc = run_file(arg, verbose, keep_going);
    // The highest code wins, so an unreadable log (2) outranks a failed one (1), and one bad log
    // does not keep the others from being replayed.
    if (rc > worst) worst = rc;
    // Flushed after each log, so finished results are already out if a later log brings the
    // process down.
    std::cout.flush();
  }
  return worst;
}
