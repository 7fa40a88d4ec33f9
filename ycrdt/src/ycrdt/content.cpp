// Item content, kind by kind: how each kind is read, written, copied,
// split and merged, what values it holds, and the hooks the list
// algorithms run for it. The functions at the end dispatch on the kind.
#include "ycrdt/content.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ycrdt/gc_merge.hpp"
#include "ycrdt/integrate.hpp"
#include "ycrdt/js_values.hpp"
#include "ycrdt/store.hpp"
#include "ycrdt/util.hpp"

namespace ycrdt::internal {

// ---------------------------------------------------------------- strings

namespace {

constexpr std::size_t kInlineBytes = sizeof(void*);

// Longer string payloads are malloc'd so that merging adjacent items (typing
// appends to the item on the left, one character at a time) can grow the
// left buffer in place instead of copying it.
char* str_alloc(std::size_t n) {
  auto* p = static_cast<char*>(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}

// Byte offset of UTF-16 offset `off` in valid UTF-8 `s`; sets `mid_pair`
// when `off` falls between the two halves of a surrogate pair (the byte
// offset then points at the start of that 4-byte sequence).
std::size_t utf16_to_byte(std::string_view s, std::uint64_t off, bool& mid_pair) {
  mid_pair = false;
  std::size_t i = 0;
  std::uint64_t u = 0;
  while (i < s.size() && u < off) {
    std::size_t n = utf8_seq_len(static_cast<unsigned char>(s[i]));
    std::uint64_t units = n == 4 ? 2 : 1;
    if (u + units > off) {
      mid_pair = true;
      return i;
    }
    u += units;
    i += n;
  }
  return i;
}

const char kReplacement[] = "\xEF\xBF\xBD";

// The left part stays in its buffer (it never grows: a split pair leaves 3
// bytes of U+FFFD where 4 were); the right part is copied.
void split_string(Item* left, Item* right, std::uint64_t off) {
  std::string_view s = left->str();
  char* buf = const_cast<char*>(s.data());
  if (left->flags & kAscii) {
    set_string(right, s.substr(off));
    left->str_bytes = static_cast<std::uint32_t>(off);
    return;
  }
  bool mid = false;
  std::size_t b = utf16_to_byte(s, off, mid);
  if (mid) {
    // Both halves of the split pair become U+FFFD, as Yjs does: one
    // character becomes two, which no marker's count has seen.
    if (left->parent) forget_marker_chars(left->parent);
    std::string r = kReplacement;
    r.append(s.substr(b + 4));
    set_string(right, r);
    std::memcpy(buf + b, kReplacement, 3);
    left->str_bytes = static_cast<std::uint32_t>(b + 3);
  } else {
    set_string(right, s.substr(b));
    left->str_bytes = static_cast<std::uint32_t>(b);
  }
  if (is_ascii(left->str())) left->flags |= kAscii;
}

// Appends valid UTF-8 `s` (pure ASCII when `ascii`) to the string of
// `left`; its length is the caller's to set.
void append_string_bytes(Item* left, std::string_view s, bool ascii) {
  std::size_t a = left->str_bytes, b = s.size();
  ascii = ascii && (left->flags & kAscii);
  char* p;
  if (left->flags & kInlineStr) {
    if (a + b <= kInlineBytes) {
      p = reinterpret_cast<char*>(&left->payload);
      if (b) std::memcpy(p + a, s.data(), b);
      left->str_bytes = static_cast<std::uint32_t>(a + b);
      left->flags = static_cast<std::uint8_t>(ascii ? left->flags | kAscii : left->flags & ~kAscii);
      return;
    }
    // Out of the pointer's bytes: onto the heap, with room for more.
    p = str_alloc(a + b + a / 2);
    std::memcpy(p, &left->payload, a);
    left->flags &= static_cast<std::uint8_t>(~kInlineStr);
  } else {
    p = static_cast<char*>(left->payload);
    if (malloc_usable_size(p) < a + b) {
      // Grow by half again, so that a run of appends copies little.
      auto* q = static_cast<char*>(std::realloc(p, a + b + a / 2));
      if (!q) throw std::bad_alloc();
      p = q;
    }
  }
  if (b) std::memcpy(p + a, s.data(), b);
  left->payload = p;
  left->str_bytes = static_cast<std::uint32_t>(a + b);
  if (ascii)
    left->flags |= kAscii;
  else
    left->flags &= static_cast<std::uint8_t>(~kAscii);
}

void merge_string(Item* left, Item* right) { append_string_bytes(left, right->str(), right->flags & kAscii); }

void write_string(Encoder& e, const Item* item, std::uint64_t offset) {
  std::string_view s = item->str();
  if (offset == 0) {
    e.var_string(s);
  } else if (item->flags & kAscii) {
    e.var_string(s.substr(offset));
  } else {
    bool mid = false;
    std::size_t b = utf16_to_byte(s, offset, mid);
    if (mid) {
      std::string t = kReplacement;
      t.append(s.substr(b + 4));
      e.var_string(t);
    } else {
      e.var_string(s.substr(b));
    }
  }
}

bool read_string(Decoder& d, Item* it) {
  // Straight from the update's bytes into the item (no temporary).
  auto b = d.var_buf();
  if (d.failed) return false;
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (is_ascii(s) || valid_utf8(s))
    set_string(it, s);
  else
    set_string(it, sanitize_utf8(s));
  return true;
}

// One UTF-16 unit per element, as JavaScript's split('').
Any string_unit(std::string_view s, std::size_t i) {
  std::size_t b = 0;
  std::size_t u = 0;
  while (b < s.size()) {
    std::size_t n = utf8_seq_len(static_cast<unsigned char>(s[b]));
    std::size_t units = n == 4 ? 2 : 1;
    if (u == i || (units == 2 && u + 1 == i))
      return Any(units == 2 ? std::string("\xEF\xBF\xBD") : std::string(s.substr(b, n)));
    u += units;
    b += n;
  }
  return Any();
}

}  // namespace

void set_string(Item* item, std::string_view s) {
  if (s.size() <= kInlineBytes) {
    item->payload = nullptr;
    if (!s.empty()) std::memcpy(&item->payload, s.data(), s.size());
    item->flags |= kInlineStr;
  } else {
    char* p = str_alloc(s.size());
    std::memcpy(p, s.data(), s.size());
    item->payload = p;
    item->flags &= static_cast<std::uint8_t>(~kInlineStr);
  }
  item->str_bytes = static_cast<std::uint32_t>(s.size());
  if (is_ascii(s)) {
    item->flags |= kAscii;
    item->length = s.size();
  } else {
    item->flags &= static_cast<std::uint8_t>(~kAscii);
    item->length = utf16_len(s);
  }
}

std::uint64_t append_string(Item* item, std::string_view s) {
  const bool ascii = is_ascii(s);
  const std::uint64_t units = ascii ? s.size() : utf16_len(s);
  append_string_bytes(item, s, ascii);
  item->length += units;
  return units;
}

// ---------------------------------------------------------------- JSON values

JsonContent* JsonContent::split_off(std::uint64_t off) {
  auto* c = new JsonContent();
  c->values.assign(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(off)),
                   std::make_move_iterator(values.end()));
  values.resize(off);
  return c;
}

void JsonContent::append(JsonContent& right) {
  auto& b = right.values;
  values.insert(values.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
}

void JsonContent::write(Encoder& e, std::uint64_t offset) const {
  e.var_uint(values.size() - offset);
  for (std::size_t i = offset; i < values.size(); i++)
    e.var_string(values[i].is_undefined() ? "undefined" : values[i].to_json());
}

bool JsonContent::read(Decoder& d) {
  std::uint64_t n = d.var_uint();
  for (std::uint64_t i = 0; i < n && !d.failed; i++) {
    std::string s = d.var_string();
    if (d.failed) break;
    if (s == "undefined") {
      values.emplace_back();
    } else {
      Any v;
      if (!Any::from_json(s, v)) return false;
      values.push_back(std::move(v));
    }
  }
  return true;
}

// ---------------------------------------------------------------- Any values

namespace {
// True when writing `v` gives exactly `raw`, the bytes it was decoded
// from (checked for the common cheap cases: a string without replaced
// bytes, and the one-byte values).
bool reencodes_to(const Any& v, std::string_view raw) {
  if (raw.size() == 1) {
    auto tag = static_cast<std::uint8_t>(raw[0]);
    return tag == 120 || tag == 121 || tag == 126 || tag == 127;
  }
  if (raw.empty() || static_cast<std::uint8_t>(raw[0]) != 119 || v.kind() != Any::Kind::String) return false;
  const std::string& str = v.as_string();
  std::size_t head = 1;
  for (std::size_t len = str.size(); len >= 0x80; len >>= 7) head++;
  head++;
  return raw.size() == head + str.size() && raw.compare(head, str.size(), str) == 0 &&
         static_cast<std::uint8_t>(raw[head - 1]) < 0x80;
}
}  // namespace

namespace {
// Owns a content while it is being built, so that a failed allocation on
// the way leaks nothing.
struct DestroyContent {
  void operator()(AnyContent* c) const { AnyContent::destroy(c); }
};
using OwnedContent = std::unique_ptr<AnyContent, DestroyContent>;
}  // namespace

AnyContent* AnyContent::make(std::size_t capacity) {
  if (capacity > UINT32_MAX) throw std::bad_alloc();
  void* m = ::operator new(sizeof(AnyContent) + capacity * sizeof(Any));
  auto* c = new (m) AnyContent();
  c->cap_ = static_cast<std::uint32_t>(capacity);
  return c;
}

AnyContent* AnyContent::make(std::vector<Any> values) {
  AnyContent* c = make(values.size());
  for (Any& v : values) new (c->values() + c->n_++) Any(std::move(v));
  return c;
}

void AnyContent::destroy(AnyContent* c) {
  if (!c) return;
  std::destroy_n(c->values(), c->n_);
  delete c->raw_;
  c->~AnyContent();
  ::operator delete(c);
}

AnyContent* AnyContent::clone() const {
  OwnedContent c(make(n_));
  for (const Any* v = values(); c->n_ < n_; ++v) {
    new (c->values() + c->n_) Any(*v);
    c->n_++;
  }
  if (raw_) c->raw_ = new std::vector<std::string>(*raw_);
  return c.release();
}

// `c` is left whole when the allocation fails, and freed when it succeeds.
AnyContent* AnyContent::grow(AnyContent* c, std::size_t n) {
  if (n <= c->cap_) return c;
  AnyContent* g = make(std::max<std::size_t>(n, std::size_t{c->cap_} * 2));
  for (Any* v = c->values(); g->n_ < c->n_; ++v) new (g->values() + g->n_++) Any(std::move(*v));
  g->raw_ = std::exchange(c->raw_, nullptr);
  destroy(c);
  return g;
}

void AnyContent::raw_at(std::size_t i, std::string_view bytes) {
  if (!raw_) raw_ = new std::vector<std::string>();
  raw_->resize(i);
  raw_->emplace_back(bytes);
}

AnyContent* AnyContent::split_off(std::uint64_t off) {
  const auto at = static_cast<std::size_t>(off);
  AnyContent* c = make(n_ - at);
  for (std::size_t i = at; i < n_; i++) new (c->values() + c->n_++) Any(std::move(values()[i]));
  std::destroy_n(values() + at, n_ - at);
  n_ = static_cast<std::uint32_t>(at);
  if (raw_ && raw_->size() > at) {  // raw may be shorter than the values
    c->raw_ = new std::vector<std::string>(std::make_move_iterator(raw_->begin() + static_cast<std::ptrdiff_t>(at)),
                                           std::make_move_iterator(raw_->end()));
    raw_->resize(at);
  }
  return c;
}

AnyContent* AnyContent::append(AnyContent* left, AnyContent& right) {
  // The raw bytes first, while `left` is still the one content.
  if (right.raw_) {
    for (std::size_t i = 0; i < right.raw_->size(); i++)
      if (!(*right.raw_)[i].empty()) left->raw_at(left->n_ + i, (*right.raw_)[i]);
  }
  AnyContent* c = grow(left, std::size_t{left->n_} + right.n_);
  for (std::size_t i = 0; i < right.n_; i++) new (c->values() + c->n_++) Any(std::move(right.values()[i]));
  return c;
}

void AnyContent::write(Encoder& e, std::uint64_t offset) const {
  e.var_uint(n_ - offset);
  for (std::size_t i = offset; i < n_; i++) {
    if (raw_ && i < raw_->size() && !(*raw_)[i].empty())
      e.bytes((*raw_)[i].data(), (*raw_)[i].size());
    else
      e.any(values()[i]);
  }
}

AnyContent* AnyContent::read(Decoder& d) {
  std::uint64_t n = d.var_uint();
  // Every value takes a byte at least: a hostile count reserves no more
  // than the input could hold.
  OwnedContent c(make(static_cast<std::size_t>(std::min<std::uint64_t>({n, d.data.size() - d.pos, 1024}))));
  for (std::uint64_t i = 0; i < n && !d.failed; i++) {
    std::size_t start = d.pos;
    Any v = d.any();
    if (d.failed) break;
    if (AnyContent* g = grow(c.get(), std::size_t{c->n_} + 1); g != c.get()) {
      (void)c.release();  // freed by grow
      c.reset(g);
    }
    new (c->values() + c->n_++) Any(std::move(v));
    std::string_view bytes(reinterpret_cast<const char*>(d.data.data() + start), d.pos - start);
    // Raw bytes are kept only for values that would not re-encode to
    // them; an empty entry (or none) means "encode the value".
    if (!reencodes_to(c->values()[c->n_ - 1], bytes)) c->raw_at(c->n_ - 1, bytes);
  }
  return c.release();
}

// ---------------------------------------------------------------- binary, embeds, formats, subdocuments

namespace {
bool read_json(Decoder& d, Any& out) {
  std::string s = d.var_string();
  if (d.failed) return false;
  return Any::from_json(s, out);
}

// A subdocument's options as Yjs writes them back: only gc:false, autoLoad
// and meta survive.
Any normalize_doc_opts(const Any& opts) {
  AnyObject out;
  if (opts.kind() == Any::Kind::Object) {
    const Any* gc = opts.find("gc");
    if (gc && !gc->is_undefined() && !js_truthy(*gc)) out.emplace_back("gc", Any(false));
    const Any* al = opts.find("autoLoad");
    if (al && js_truthy(*al)) out.emplace_back("autoLoad", Any(true));
    const Any* meta = opts.find("meta");
    if (meta && !meta->is_undefined() && !meta->is_null()) out.emplace_back("meta", *meta);
  }
  return Any(std::move(out));
}
}  // namespace

void BinaryContent::read(Decoder& d) {
  auto b = d.var_buf();
  data.assign(b.begin(), b.end());
}

void EmbedContent::write(Encoder& e) const { e.var_string(value.to_json()); }
bool EmbedContent::read(Decoder& d) { return read_json(d, value); }

std::uint64_t new_value_ident() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void FormatContent::write(Encoder& e) const {
  e.var_string(key);
  e.var_string(value.to_json());
}
bool FormatContent::read(Decoder& d) {
  key = d.var_string();
  if (d.failed || !read_json(d, value)) return false;
  ident = new_value_ident();
  return true;
}

void DocContent::write(Encoder& e) const {
  e.var_string(guid);
  e.any(opts);
}
void DocContent::read(Decoder& d) {
  guid = d.var_string();
  Any o = d.any();
  opts = normalize_doc_opts(o);
}

// ---------------------------------------------------------------- nested types

namespace {
// The type reference a nested type is written with.
void write_type_ref(Encoder& e, const Branch* b) {
  switch (b->kind) {
    case TypeKind::Array: e.var_uint(0); break;
    case TypeKind::Map: e.var_uint(1); break;
    case TypeKind::Text: e.var_uint(2); break;
    case TypeKind::XmlElement:
      e.var_uint(3);
      e.var_string(b->name);
      break;
    case TypeKind::XmlFragment: e.var_uint(4); break;
    case TypeKind::XmlHook:
      e.var_uint(5);
      e.var_string(b->name);
      break;
    case TypeKind::XmlText: e.var_uint(6); break;
    case TypeKind::Undefined: e.var_uint(1); break;
  }
}

Branch* read_type(Decoder& d) {
  std::uint64_t ref = d.var_uint();
  if (d.failed) return nullptr;
  auto* b = new Branch();
  switch (ref) {
    case 0: b->set_kind(TypeKind::Array); break;
    case 1: b->set_kind(TypeKind::Map); break;
    case 2: b->set_kind(TypeKind::Text); break;
    case 3:
      b->set_kind(TypeKind::XmlElement);
      b->name = d.var_string();
      break;
    case 4: b->set_kind(TypeKind::XmlFragment); break;
    case 5:
      b->set_kind(TypeKind::XmlHook);
      b->name = d.var_string();
      break;
    case 6: b->set_kind(TypeKind::XmlText); break;
    default: d.failed = true;
  }
  if (d.failed) {
    delete b;
    return nullptr;
  }
  return b;
}
}  // namespace

// ---------------------------------------------------------------- by kind

void free_payload(Item* item) {
  if (item->flags & kInlineStr) {
    item->flags &= static_cast<std::uint8_t>(~kInlineStr);
    item->payload = nullptr;
    item->str_bytes = 0;
    return;
  }
  if (!item->payload) return;
  switch (item->kind) {
    case kString: std::free(item->payload); break;
    case kJSON: delete static_cast<JsonContent*>(item->payload); break;
    case kAny: AnyContent::destroy(static_cast<AnyContent*>(item->payload)); break;
    case kBinary: delete static_cast<BinaryContent*>(item->payload); break;
    case kEmbed: delete static_cast<EmbedContent*>(item->payload); break;
    case kFormat: delete static_cast<FormatContent*>(item->payload); break;
    case kDoc: delete static_cast<DocContent*>(item->payload); break;
    case kType: delete static_cast<Branch*>(item->payload); break;
    default: break;
  }
  item->payload = nullptr;
  item->str_bytes = 0;
}

void copy_content(const Item* from, Item* to) {
  to->kind = from->kind;
  to->length = from->length;
  to->flags = from->flags;
  switch (from->kind) {
    case kString: {
      to->payload = nullptr;
      set_string(to, from->str());
      break;
    }
    case kJSON: to->payload = new JsonContent(from->json()); break;
    case kAny: to->payload = from->any().clone(); break;
    case kBinary: to->payload = new BinaryContent(from->binary()); break;
    case kEmbed: to->payload = new EmbedContent(from->embed()); break;
    case kFormat: to->payload = new FormatContent(from->format()); break;
    case kDoc: to->payload = new DocContent(from->doc()); break;
    case kType: {
      const Branch* b = from->type();
      auto* nb = new Branch();
      nb->set_kind(b->kind);
      nb->name = b->name;
      to->payload = nb;
      break;
    }
    default: to->payload = nullptr;
  }
}

bool read_content(Decoder& d, std::uint8_t kind, Item* it) {
  it->kind = kind;
  switch (kind) {
    case kDeleted: it->length = d.var_uint(); break;
    case kJSON: {
      auto* c = new JsonContent();
      it->payload = c;
      if (!c->read(d)) return false;
      it->length = c->values.size();
      break;
    }
    case kBinary: {
      auto* c = new BinaryContent();
      it->payload = c;
      c->read(d);
      it->length = 1;
      break;
    }
    case kString:
      if (!read_string(d, it)) return false;
      break;
    case kEmbed: {
      auto c = std::make_unique<EmbedContent>();
      if (!c->read(d)) return false;
      it->payload = c.release();
      it->length = 1;
      break;
    }
    case kFormat: {
      auto c = std::make_unique<FormatContent>();
      if (!c->read(d)) return false;
      it->payload = c.release();
      it->length = 1;
      break;
    }
    case kType: {
      Branch* b = read_type(d);
      if (!b) return false;
      it->payload = b;
      it->length = 1;
      break;
    }
    case kAny: {
      AnyContent* c = AnyContent::read(d);
      it->payload = c;
      it->length = c->size();
      break;
    }
    case kDoc: {
      auto* c = new DocContent();
      it->payload = c;
      c->read(d);
      it->length = 1;
      break;
    }
    default: return false;
  }
  if (kind_countable(kind)) it->flags |= kCountable;
  return !d.failed;
}

void write_content(Encoder& e, const Item* item, std::uint64_t offset) {
  switch (item->kind) {
    case kDeleted: e.var_uint(item->length - offset); break;
    case kJSON: item->json().write(e, offset); break;
    case kBinary: item->binary().write(e); break;
    case kString: write_string(e, item, offset); break;
    case kEmbed: item->embed().write(e); break;
    case kFormat: item->format().write(e); break;
    case kType: write_type_ref(e, item->type()); break;
    case kAny: item->any().write(e, offset); break;
    case kDoc: item->doc().write(e); break;
    default: break;
  }
}

std::uint64_t content_len(const Item* item) {
  switch (item->kind) {
    case kJSON: return item->json().values.size();
    case kAny: return item->any().size();
    case kBinary:
    case kEmbed:
    case kFormat:
    case kType:
    case kDoc: return 1;
    default: return item->length;
  }
}

Value content_value(const Item* it, std::size_t i) {
  Value v;
  switch (it->kind) {
    case kAny: v.any = it->any()[i]; break;
    case kJSON: v.any = it->json().values[i]; break;
    case kBinary: v.any = Any(it->binary().data); break;
    case kEmbed: v.any = it->embed().value; break;
    case kType:
      v.kind = Value::Kind::Type;
      v.type = TypeRef(it->type());
      break;
    case kDoc:
      v.kind = Value::Kind::Doc;
      v.doc_guid = it->doc().guid;
      v.doc_opts = it->doc().opts;
      break;
    case kString: v.any = string_unit(it->str(), i); break;
    default: break;
  }
  return v;
}

void split_content(Item* left, Item* right, std::uint64_t off) {
  const std::uint64_t total = left->length;
  right->kind = left->kind;
  switch (left->kind) {
    case kString: split_string(left, right, off); break;
    case kJSON: right->payload = left->json().split_off(off); break;
    case kAny: right->payload = left->any().split_off(off); break;
    default:
      // Deletions have no payload; other contents have length 1 and are
      // never split.
      break;
  }
  // A split pair of surrogates keeps its two units (both U+FFFD now).
  right->length = total - off;
  left->length = off;
}

void merge_content(Item* left, Item* right) {
  switch (left->kind) {
    case kString: merge_string(left, right); break;
    case kJSON: left->json().append(right->json()); break;
    case kAny: left->payload = AnyContent::append(&left->any(), right->any()); break;
    default: break;  // deletions: the lengths are all there is
  }
}

void content_integrated(DocImpl& doc, Item* item, Branch* parent) {
  switch (item->kind) {
    case kDeleted:
      if (doc.txn) doc.txn->add_deleted(item->id.client, item->id.clock, item->length);
      item->mark_deleted();
      break;
    case kFormat:
      clear_markers(parent);
      parent->markers_enabled = false;
      parent->has_formatting = true;
      parent->had_format_items = true;
      break;
    case kType: {
      Branch* b = item->type();
      b->doc = &doc;
      b->item = item;
      break;
    }
    default: break;
  }
}

Branch* content_deleted(Item* item) { return item->kind == kType ? item->type() : nullptr; }

Branch* content_collected(Item* item) {
  Branch* nested = nullptr;
  if (item->kind == kType) {
    // The branch outlives the payload: the collector drops its items, then
    // buries it.
    nested = item->type();
    item->payload = nullptr;
  }
  free_payload(item);
  return nested;
}

}  // namespace ycrdt::internal
