// The document, its transactions and the shared types (text, map, array,
// XML), compatible with the Yjs update format v1 and with Yjs's behaviour:
// the same operations with the same client ids give byte-identical updates
// and states.
//
// Usage:
//   ycrdt::Doc doc(ycrdt::DocOptions{.client_id = 1});
//   auto text = doc.get_text("text").value();       // root, no struct written
//   {
//     auto txn = doc.write_txn();
//     text.insert(txn, 0, "hello");
//     ycrdt::TxnResult r = txn.commit();             // r.update: v1 bytes
//   }
//   auto state = doc.encode_state_as_update();
//
// Offsets, lengths and clocks count UTF-16 code units. Strings cross the API
// as UTF-8; invalid UTF-8 is replaced by U+FFFD as TextDecoder does. A text
// split inside a surrogate pair turns both halves into U+FFFD, as Yjs does.
//
// Handles (TextRef, MapRef, ...) are small values pointing into the document;
// they stay valid while the document lives and the type has not been
// garbage-collected (a deleted nested type is collected at the end of the
// transaction that deleted it, when GC is on).
//
// Thread safety: the caller's lock orders readers against writers: one
// WriteTxn at a time with no readers (exclusive lock), or any number of
// readers at once from several threads (shared lock). Every call that takes
// a `const Txn&`, and every const member of Doc, is safe to run
// concurrently with the others. The only state such reads change is the
// search-marker index of arrays (ArrayRef::get moves a marker as Yjs's get
// does; it only speeds up later lookups and never changes bytes), and that
// happens under a small mutex inside the document, held for the lookup
// alone. The per-client struct lists' lookup hint is an atomic. Handles
// (TextRef, ...) are plain pointers and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ycrdt/any.hpp"
#include "ycrdt/id.hpp"
#include "ycrdt/result.hpp"

namespace ycrdt {

class Doc;
class Txn;
class WriteTxn;
struct Branch;   // internal: a shared type's node
struct DocImpl;  // internal

enum class TypeKind : std::uint8_t {
  Undefined,  // a root that arrived in an update before anyone asked for its type
  Array,
  Map,
  Text,
  XmlElement,
  XmlFragment,
  XmlHook,
  XmlText,
};

class TextRef;
class MapRef;
class ArrayRef;
class XmlElementRef;
class XmlFragmentRef;
class XmlTextRef;
class XmlHookRef;

// A handle to any shared type.
class TypeRef {
public:
  TypeRef() = default;
  explicit TypeRef(Branch* b) : b_(b) {}
  bool valid() const { return b_ != nullptr; }
  Branch* branch() const { return b_; }
  TypeKind kind() const;
  // Id of the item that holds this nested type; nullopt for a root.
  std::optional<ID> item_id() const;
  // Name of a root type; nullopt for a nested one.
  std::optional<std::string> root_name() const;
  // True when the type (or one of its parents) has been deleted.
  bool deleted() const;
  // Plain value equal to Yjs's toJSON(): text -> string, map -> object,
  // array -> array, XML -> its string form.
  Any to_json(const Txn& txn) const;

  // Typed views; an invalid handle when the kind does not match.
  TextRef as_text() const;
  MapRef as_map() const;
  ArrayRef as_array() const;
  XmlElementRef as_xml_element() const;
  XmlFragmentRef as_xml_fragment() const;
  XmlTextRef as_xml_text() const;
  XmlHookRef as_xml_hook() const;

  friend bool operator==(const TypeRef& a, const TypeRef& b) { return a.b_ == b.b_; }

protected:
  Branch* b_ = nullptr;
};

// A value read out of a type: a plain Any (Any, JSON, embed and binary
// contents), a nested shared type, or a subdocument (by guid).
struct Value {
  enum class Kind : std::uint8_t { Any, Type, Doc };
  Kind kind = Kind::Any;
  ycrdt::Any any;
  TypeRef type;
  std::string doc_guid;
  // The subdocument's options object (only for Kind::Doc).
  ycrdt::Any doc_opts;

  // Yjs's toJSON of the value (a nested type converted with its to_json).
  ycrdt::Any to_json(const Txn& txn) const;
};

// Format attributes (insertion order kept, as in a JavaScript object).
using Attrs = AnyObject;

// One insert run of a text's delta (toDelta()).
struct DeltaInsert {
  Value insert;  // a string run (Any string), an embed (Any) or a nested type
  Attrs attributes;
};

// One struct of a type's item list, for relative positions and diagnostics.
struct ItemView {
  ID id;
  std::uint32_t length;  // in clock units
  bool deleted;
  bool countable;  // false for format markers and deleted content
  // The characters of a string run (UTF-8), valid while the transaction is
  // open; empty for every other content.
  std::string_view text{};
};

// Shared behaviour of the list-like types (Text, Array, XML).
class SeqRef : public TypeRef {
public:
  using TypeRef::TypeRef;
  // Number of countable units (UTF-16 code units for text, elements for
  // arrays and XML children).
  std::uint32_t length(const Txn& txn) const;
  // Walk every struct of the list in order (deleted ones included).
  void for_each_item(const Txn& txn, const std::function<void(const ItemView&)>& f) const;
  // The id of the unit at `index` (its item's id, the clock advanced by the
  // offset within the item); none at or past the end. Found from the
  // nearest search marker, as an index lookup is, not by a walk from the
  // start of the list.
  std::optional<ID> id_at(const Txn& txn, std::uint32_t index) const;
};

// What finding a place in a text and cutting it there costs (TextRef::place_cost).
struct PlaceCost {
  std::uint64_t items = 0;  // items the lookup passes
  std::uint64_t bytes = 0;  // string bytes it reads or copies
};

class TextRef : public SeqRef {
public:
  using SeqRef::SeqRef;
  // The live string content (format markers and embeds left out).
  std::string to_string(const Txn& txn) const;
  // The same content in pieces, in order, a batch of pieces per call (fewer
  // calls than pieces, and each piece's bytes fetched from memory before the
  // call), for a caller that writes the text somewhere of its own. The
  // pieces are valid until the transaction ends.
  void for_each_string(const Txn& txn, const std::function<void(std::span<const std::string_view>)>& f) const;
  // The text's length in UTF-16 units (embeds and nested types count one):
  // at most the UTF-8 size of its string content when there are none, and
  // equal to it for ASCII.
  std::uint64_t utf16_length(const Txn& txn) const;
  // The UTF-16 offset of the place before character `chars`, counting a
  // string's code points and one character per embed or nested type; none
  // when the text has fewer characters. It starts from the search marker
  // nearest in characters, so its cost follows the distance from the last
  // edits rather than the text's length (the first lookup on a text walks
  // from its start).
  std::optional<std::uint32_t> offset_of_char(const Txn& txn, std::uint64_t chars) const;
  // Characters of the whole text, counted as offset_of_char counts them.
  std::uint64_t char_length(const Txn& txn) const;
  // What an insert before character `chars` costs the text, told by looking
  // no further than `limit` allows: the items offset_of_char passes from the
  // search marker it starts from, and the bytes read or copied on the way,
  // those of each string beyond ASCII whose characters it counts, and those
  // of the piece holding the place when the place lies inside it (an insert
  // there cuts that piece in two, copying its tail). None once either count
  // would pass its limit (nothing more is looked at then), and when the
  // text has fewer characters. A piece of ten million characters written at
  // once is one item: an insert in its middle costs all of it, one at its
  // edge nothing.
  std::optional<PlaceCost> place_cost(const Txn& txn, std::uint64_t chars, PlaceCost limit) const;
  // The same for an insert at the end (an append): the items the lookup of
  // the end passes from the search marker nearest it (from the start when
  // there is none: a text that another replica changed, or one with
  // formatting, keeps none), and the bytes of the strings beyond ASCII
  // whose characters it counts on the way when the text keeps character
  // counts. None once either would pass its limit.
  std::optional<PlaceCost> end_cost(const Txn& txn, PlaceCost limit) const;
  // Visits the live content in order without building it: each string run
  // with its UTF-8 text, each embed or nested type with empty text; `units`
  // is the run's UTF-16 length. Stops when `f` returns false.
  void for_each_run(const Txn& txn, const std::function<bool(std::string_view text, std::uint64_t units)>& f) const;
  // Insert at a UTF-16 offset; the new text takes the formatting in force at
  // that position (Yjs's insert without attributes). An index beyond the end
  // inserts at the end, as Yjs does.
  void insert(WriteTxn& txn, std::uint32_t index, std::string_view text);
  // Insert with explicit attributes (a null value removes an attribute).
  void insert(WriteTxn& txn, std::uint32_t index, std::string_view text, const Attrs& attrs);
  void insert_embed(WriteTxn& txn, std::uint32_t index, const Any& embed, const Attrs& attrs = {});
  // Delete `len` UTF-16 units from `index` (clamped to the end, as Yjs).
  void remove_range(WriteTxn& txn, std::uint32_t index, std::uint32_t len);
  // Apply attributes to a range (Yjs's format()).
  void format(WriteTxn& txn, std::uint32_t index, std::uint32_t len, const Attrs& attrs);
  // Yjs's toDelta() without snapshots.
  std::vector<DeltaInsert> to_delta(const Txn& txn) const;

  // Attributes on the text type itself (setAttribute/getAttribute).
  void set_attribute(WriteTxn& txn, std::string_view name, const Any& value);
  void remove_attribute(WriteTxn& txn, std::string_view name);
  std::optional<Any> get_attribute(const Txn& txn, std::string_view name) const;
  AnyObject attributes(const Txn& txn) const;
};

class MapRef : public TypeRef {
public:
  using TypeRef::TypeRef;
  // Yjs semantics: the last element of the current item's content, absent
  // when the current item is deleted.
  std::optional<Value> get(const Txn& txn, std::string_view key) const;
  bool contains(const Txn& txn, std::string_view key) const;
  std::size_t size(const Txn& txn) const;
  // Live entries in the order Yjs iterates them (first set in this replica).
  std::vector<std::pair<std::string, Value>> entries(const Txn& txn) const;
  // The live entries in the same order, read in place: `plain` is the
  // stored value of an entry set to a plain value (what `get` gives as its
  // Any), null for any other content (a nested type, a subdocument, binary,
  // string or embed content), which `get` reads.
  void for_each_entry(const Txn& txn,
                      const std::function<void(const std::string& key, const Any* plain)>& fn) const;
  // Sets a plain value; a top-level Binary is stored as binary content, as
  // Yjs stores a Uint8Array.
  void set(WriteTxn& txn, std::string_view key, const Any& value);
  TextRef insert_text(WriteTxn& txn, std::string_view key);
  MapRef insert_map(WriteTxn& txn, std::string_view key);
  ArrayRef insert_array(WriteTxn& txn, std::string_view key);
  XmlElementRef insert_xml_element(WriteTxn& txn, std::string_view key, std::string_view name);
  XmlFragmentRef insert_xml_fragment(WriteTxn& txn, std::string_view key);
  XmlTextRef insert_xml_text(WriteTxn& txn, std::string_view key);
  void remove(WriteTxn& txn, std::string_view key);
};

class ArrayRef : public SeqRef {
public:
  using SeqRef::SeqRef;
  std::optional<Value> get(const Txn& txn, std::uint32_t index) const;
  std::vector<Value> to_vector(const Txn& txn) const;
  // Inserts plain values at index (IndexOutOfRange beyond the length).
  // Consecutive values share one item; a top-level Binary gets its own
  // binary item, as in Yjs.
  Result<void> insert(WriteTxn& txn, std::uint32_t index, const std::vector<Any>& values);
  // Appends after the very last struct (Yjs's push(); differs from
  // insert(length) when deleted items trail the list).
  void push(WriteTxn& txn, const std::vector<Any>& values);
  Result<TextRef> insert_text(WriteTxn& txn, std::uint32_t index);
  Result<MapRef> insert_map(WriteTxn& txn, std::uint32_t index);
  Result<ArrayRef> insert_array(WriteTxn& txn, std::uint32_t index);
  Result<XmlElementRef> insert_xml_element(WriteTxn& txn, std::uint32_t index, std::string_view name);
  Result<XmlFragmentRef> insert_xml_fragment(WriteTxn& txn, std::uint32_t index);
  Result<XmlTextRef> insert_xml_text(WriteTxn& txn, std::uint32_t index);
  Result<void> remove_range(WriteTxn& txn, std::uint32_t index, std::uint32_t len);
};

class XmlFragmentRef : public SeqRef {
public:
  using SeqRef::SeqRef;
  std::optional<Value> get(const Txn& txn, std::uint32_t index) const;
  std::vector<TypeRef> children(const Txn& txn) const;
  Result<XmlElementRef> insert_element(WriteTxn& txn, std::uint32_t index, std::string_view name);
  Result<XmlTextRef> insert_text(WriteTxn& txn, std::uint32_t index);
  Result<void> remove_range(WriteTxn& txn, std::uint32_t index, std::uint32_t len);
  // Yjs's toString(): the children's string forms concatenated.
  std::string to_string(const Txn& txn) const;
};

class XmlElementRef : public XmlFragmentRef {
public:
  using XmlFragmentRef::XmlFragmentRef;
  const std::string& name() const;
  void set_attribute(WriteTxn& txn, std::string_view name, const Any& value);
  void remove_attribute(WriteTxn& txn, std::string_view name);
  std::optional<Any> get_attribute(const Txn& txn, std::string_view name) const;
  AnyObject attributes(const Txn& txn) const;
  // <name a="1" b="2">children</name>, attributes sorted, name lower-cased.
  std::string to_string(const Txn& txn) const;
};

class XmlTextRef : public TextRef {
public:
  using TextRef::TextRef;
  // The delta with formats written as nested tags, as Yjs's YXmlText.toString().
  std::string to_string(const Txn& txn) const;
};

class XmlHookRef : public MapRef {
public:
  using MapRef::MapRef;
  const std::string& hook_name() const;
};

// Outcome of a committed write transaction.
struct TxnResult {
  // New structs or deletions happened (Yjs would emit an 'update' event).
  bool changed = false;
  // The transaction's own v1 update (its new structs from the before-state
  // plus its delete set); empty when !changed or when not requested.
  std::vector<std::uint8_t> update;
  // Updates of follow-up transactions that the cleanup ran on its own, in
  // order: after a remote change to formatted text, Yjs removes redundant
  // format markers in a separate local transaction with its own update.
  std::vector<std::vector<std::uint8_t>> cleanup_updates;
};

// Read access. Any Txn (read or write) can be used for reads.
class Txn {
public:
  const Doc& doc() const { return *doc_; }
  StateVector state_vector() const;

protected:
  explicit Txn(const Doc* d) : doc_(d) {}
  const Doc* doc_;
};

class ReadTxn : public Txn {
public:
  explicit ReadTxn(const Doc& d) : Txn(&d) {}
};

// The one exclusive write transaction. Commits on destruction if commit()
// was not called. Cleanup on commit follows Yjs: delete-set merge, garbage
// collection of deleted content (if the document's gc is on), merge of
// adjacent structs, formatting cleanup after remote changes.
class WriteTxn : public Txn {
public:
  explicit WriteTxn(Doc& d);
  WriteTxn(WriteTxn&& o) noexcept;
  WriteTxn& operator=(WriteTxn&&) = delete;
  WriteTxn(const WriteTxn&) = delete;
  ~WriteTxn();

  Doc& doc() { return *const_cast<Doc*>(doc_); }
  // Decodes the whole v1 update first (nothing changes if it is malformed),
  // then integrates it; structs and deletions whose dependencies are missing
  // wait in the pending store and are retried on later updates.
  Result<void> apply_update(std::span<const std::uint8_t> update);
  TxnResult commit(bool encode_update = true);
  bool committed() const { return done_; }

private:
  bool done_ = false;
};

struct DocOptions {
  // Random 32-bit id when unset (as Yjs's generateNewClientId).
  std::optional<ClientId> client_id;
  bool gc = true;
  std::string guid = {};  // random when empty
};

// The v1 encoding of a state vector given as entries sorted by client
// (Doc::state_entries), clients in descending order as Yjs writes them.
std::vector<std::uint8_t> encode_state_entries(std::span<const StateEntry> entries);
// The same encoding in pieces, for a caller that keeps parts of it from one
// state to the next: the count that opens it, and runs of entries (each a
// slice of the sorted entries, written last first). The whole is the count
// of all entries, then the runs from the slice at the end of the sorted
// entries to the one at their start. Both append to `out`.
void append_state_count(std::size_t count, std::vector<std::uint8_t>& out);
void append_state_run(std::span<const StateEntry> run, std::vector<std::uint8_t>& out);

class Doc {
public:
  Doc();
  explicit Doc(DocOptions opts);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  ClientId client_id() const;
  void set_client_id(ClientId id);
  bool gc() const;
  void set_gc(bool on);
  const std::string& guid() const;

  ReadTxn read_txn() const { return ReadTxn(*this); }
  WriteTxn write_txn() { return WriteTxn(*this); }

  // Roots. root() looks up without creating. The get_* calls create the
  // root if needed (writing no struct), give an untyped root its type, and
  // return TypeMismatch when the root already has another type.
  std::optional<TypeRef> root(std::string_view name) const;
  std::vector<std::string> root_names() const;
  Result<TextRef> get_text(std::string_view name);
  Result<MapRef> get_map(std::string_view name);
  Result<ArrayRef> get_array(std::string_view name);
  Result<XmlFragmentRef> get_xml_fragment(std::string_view name);
  Result<XmlTextRef> get_xml_text(std::string_view name);
  Result<XmlElementRef> get_xml_element(std::string_view name);

  StateVector state_vector() const;
  std::vector<std::uint8_t> encode_state_vector() const;
  // The state vector in place: every client with its next clock, sorted by
  // client, kept up to date by each commit at the cost of what it changed.
  // What a caller that reads the state vector often should use on a
  // document that has seen many clients: state_vector() builds a tree of
  // them, a node each. Valid until the next write transaction commits.
  std::span<const StateEntry> state_entries() const;
  // The sum of the state vector's clocks. A client's clock never goes back,
  // so the sum grows with every change of the state vector and stays put
  // otherwise: whether the state vector changed since the sum was last
  // taken, without building it.
  std::uint64_t state_clock_sum() const;
  // The state as one v1 update, against a remote state vector (everything
  // when empty), pending structs and deletions merged in as Yjs does.
  std::vector<std::uint8_t> encode_state_as_update(const StateVector& remote = {}) const;
  // The same against a state vector in its v1 encoding. Only the entries of
  // clients this document has seen (or its pending structs wait with) are
  // kept while it is read, so that what a peer's long state vector costs
  // follows this document, not the message.
  Result<std::vector<std::uint8_t>> encode_state_as_update(std::span<const std::uint8_t> remote_sv) const;
  // Applies an update in its own transaction.
  Result<TxnResult> apply_update(std::span<const std::uint8_t> update, bool encode_update = false);

  // { root name: root.to_json() } for every root, as Yjs's doc.toJSON().
  Any to_json() const;
  // Pending structs or deletions waiting for missing dependencies.
  bool has_pending() const;
  // The lowest missing clock per client that pending structs wait for.
  StateVector pending_missing() const;

  // Internal access (for the library's own code).
  DocImpl& impl() const { return *impl_; }

private:
  std::unique_ptr<DocImpl> impl_;
};

}  // namespace ycrdt
