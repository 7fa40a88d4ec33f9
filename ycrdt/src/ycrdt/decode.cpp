// v1 update decoding into refs, and writing refs back (used for pending
// structs and for merging/diffing updates without a document).
#include "ycrdt/decode.hpp"

#include "ycrdt/util.hpp"

namespace ycrdt::internal {

void free_ref_item(Item* it, ItemPool* pool) {
  if (!it) return;
  free_payload(it);
  if (pool)
    pool->release(it);
  else
    delete it;
}

namespace {

bool truthy(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null: return false;
    case Any::Kind::Bool: return v.as_bool();
    case Any::Kind::Integer: return v.as_integer() != 0;
    case Any::Kind::Real: return v.as_real() != 0 && v.as_real() == v.as_real();
    case Any::Kind::String: return !v.as_string().empty();
    default: return true;
  }
}

// A subdocument's options as Yjs writes them back: only gc:false, autoLoad
// and meta survive.
Any normalize_doc_opts(const Any& opts) {
  AnyObject out;
  if (opts.kind() == Any::Kind::Object) {
    const Any* gc = opts.find("gc");
    if (gc && !gc->is_undefined() && !truthy(*gc)) out.emplace_back("gc", Any(false));
    const Any* al = opts.find("autoLoad");
    if (al && truthy(*al)) out.emplace_back("autoLoad", Any(true));
    const Any* meta = opts.find("meta");
    if (meta && !meta->is_undefined() && !meta->is_null()) out.emplace_back("meta", *meta);
  }
  return Any(std::move(out));
}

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

bool read_json(Decoder& d, Any& out) {
  std::string s = d.var_string();
  if (d.failed) return false;
  return Any::from_json(s, out);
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

// Reads item content of `kind` into `it`; false on malformed bytes.
bool read_content(Decoder& d, std::uint8_t kind, Item* it) {
  it->kind = kind;
  switch (kind) {
    case kDeleted: it->length = d.var_uint(); break;
    case kJSON: {
      std::uint64_t n = d.var_uint();
      auto* c = new JsonContent();
      it->payload = c;
      for (std::uint64_t i = 0; i < n && !d.failed; i++) {
        std::string s = d.var_string();
        if (d.failed) break;
        if (s == "undefined") {
          c->values.emplace_back();
        } else {
          Any v;
          if (!Any::from_json(s, v)) return false;
          c->values.push_back(std::move(v));
        }
      }
      it->length = c->values.size();
      break;
    }
    case kBinary: {
      auto b = d.var_buf();
      it->payload = new BinaryContent{Binary(b.begin(), b.end())};
      it->length = 1;
      break;
    }
    case kString: {
      // Straight from the update's bytes into the item (no temporary).
      auto b = d.var_buf();
      if (d.failed) return false;
      std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
      if (is_ascii(s) || valid_utf8(s))
        set_string(it, s);
      else
        set_string(it, sanitize_utf8(s));
      break;
    }
    case kEmbed: {
      Any v;
      if (!read_json(d, v)) return false;
      it->payload = new EmbedContent{std::move(v)};
      it->length = 1;
      break;
    }
    case kFormat: {
      std::string key = d.var_string();
      Any v;
      if (d.failed || !read_json(d, v)) return false;
      it->payload = new FormatContent{std::move(key), std::move(v), new_value_ident()};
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
      std::uint64_t n = d.var_uint();
      auto* c = new AnyContent();
      it->payload = c;
      c->values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({n, d.data.size() - d.pos, 1024})));
      for (std::uint64_t i = 0; i < n && !d.failed; i++) {
        std::size_t start = d.pos;
        c->values.push_back(d.any());
        if (d.failed) break;
        std::string_view raw(reinterpret_cast<const char*>(d.data.data() + start), d.pos - start);
        // Raw bytes are kept only for values that would not re-encode to
        // them; an empty entry (or none) means "encode the value".
        if (reencodes_to(c->values.back(), raw)) continue;
        c->raw.resize(c->values.size() - 1);
        c->raw.emplace_back(raw);
      }
      it->length = c->values.size();
      break;
    }
    case kDoc: {
      std::string guid = d.var_string();
      Any opts = d.any();
      it->payload = new DocContent{std::move(guid), normalize_doc_opts(opts)};
      it->length = 1;
      break;
    }
    default: return false;
  }
  if (kind_countable(kind)) it->flags |= kCountable;
  return !d.failed;
}

}  // namespace

bool decode_structs(Decoder& d, DecodedUpdate& out, bool keep_duplicates) {
  std::uint64_t nclients = d.var_uint();
  for (std::uint64_t ci = 0; ci < nclients && !d.failed; ci++) {
    std::uint64_t nstructs = d.var_uint();
    ClientId client = d.var_uint();
    Clock clock = d.var_uint();
    if (d.failed) return false;
    ClientRefs cr;
    cr.client = client;
    // Every struct takes at least two bytes; capped besides, so that a
    // hostile count reserves little more than the input could hold.
    cr.refs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({nstructs, (d.data.size() - d.pos) / 2, 1u << 16})));
    for (std::uint64_t si = 0; si < nstructs; si++) {
      if (!d.has_content()) return false;
      std::uint8_t info = d.u8();
      std::uint8_t kind = info & 0x1F;
      Ref r;
      r.pool = out.pool;
      r.item = out.pool ? out.pool->alloc() : new Item();
      Item* it = r.item;
      it->id = ID{client, clock};
      cr.refs.push_back(std::move(r));
      if (kind == kGC || kind == kSkip) {
        it->kind = kind;
        it->length = d.var_uint();
      } else {
        if (info & 0x80) {
          it->origin.client = d.var_uint();
          it->origin.clock = d.var_uint();
          it->flags |= kHasOrigin;
          if (it->origin.client == client && it->origin.clock >= clock) return false;
        }
        if (info & 0x40) {
          it->right_origin.client = d.var_uint();
          it->right_origin.clock = d.var_uint();
          it->flags |= kHasRightOrigin;
          if (it->right_origin.client == client && it->right_origin.clock >= clock) return false;
        }
        if ((info & 0xC0) == 0) {
          auto p = std::make_unique<RefParent>();
          if (d.var_uint() == 1) {
            p->is_name = true;
            p->name = d.var_string();
          } else {
            p->id.client = d.var_uint();
            p->id.clock = d.var_uint();
            if (p->id.client == client && p->id.clock >= clock) return false;
          }
          if (info & 0x20) {
            p->has_sub = true;
            p->sub = d.var_string();
          }
          cr.refs.back().parent = std::move(p);
        }
        if (d.failed || !read_content(d, kind, it)) return false;
      }
      if (d.failed || it->length == 0 || it->length > kMaxSafe - clock) return false;
      clock += it->length;
    }
    if (!keep_duplicates) {
      std::erase_if(out.clients, [&](const ClientRefs& c) { return c.client == client; });
    }
    out.clients.push_back(std::move(cr));
  }
  return !d.failed;
}

bool decode_delete_set(Decoder& d, DecodedUpdate& out) {
  std::uint64_t n = d.var_uint();
  for (std::uint64_t i = 0; i < n && !d.failed; i++) {
    ClientId client = d.var_uint();
    std::uint64_t nd = d.var_uint();
    std::vector<std::pair<Clock, Clock>> ranges;
    for (std::uint64_t k = 0; k < nd && !d.failed; k++) {
      Clock c = d.var_uint();
      Clock l = d.var_uint();
      ranges.emplace_back(c, l);
    }
    if (d.failed) return false;
    out.ds.emplace_back(client, std::move(ranges));
  }
  return !d.failed;
}

bool decode_update(std::span<const std::uint8_t> bytes, DecodedUpdate& out, bool keep_duplicates) {
  Decoder d(bytes);
  if (!decode_structs(d, out, keep_duplicates)) return false;
  return decode_delete_set(d, out);
}

void write_ref(Encoder& e, const Ref& r, std::uint64_t offset) {
  const Item* it = r.item;
  if (it->kind == kGC) {
    e.u8(0);
    e.var_uint(it->length - offset);
    return;
  }
  if (it->kind == kSkip) {
    e.u8(kSkip);
    e.var_uint(it->length - offset);
    return;
  }
  bool has_origin = offset > 0 || it->has_origin();
  ID origin = offset > 0 ? ID{it->id.client, it->id.clock + offset - 1} : it->origin;
  bool has_ro = it->has_right_origin();
  const RefParent* p = r.parent.get();
  bool sub = p && p->has_sub;
  std::uint8_t info = static_cast<std::uint8_t>((it->kind & 0x1F) | (has_origin ? 0x80 : 0) | (has_ro ? 0x40 : 0) |
                                                (sub ? 0x20 : 0));
  e.u8(info);
  if (has_origin) {
    e.var_uint(origin.client);
    e.var_uint(origin.clock);
  }
  if (has_ro) {
    e.var_uint(it->right_origin.client);
    e.var_uint(it->right_origin.clock);
  }
  if (!has_origin && !has_ro) {
    if (p && p->is_name) {
      e.var_uint(1);
      e.var_string(p->name);
    } else {
      ID pid = p ? p->id : ID{};
      e.var_uint(0);
      e.var_uint(pid.client);
      e.var_uint(pid.clock);
    }
    if (sub) e.var_string(p->sub);
  }
  write_content(e, it, offset);
}

static void copy_content(const Item* from, Item* to) {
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
    case kAny: to->payload = new AnyContent(from->any()); break;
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

Ref clone_ref(const Ref& r) {
  Ref out;
  out.item = new Item();
  out.item->id = r.item->id;
  out.item->origin = r.item->origin;
  out.item->right_origin = r.item->right_origin;
  copy_content(r.item, out.item);
  if (r.parent) out.parent = std::make_unique<RefParent>(*r.parent);
  return out;
}

Ref slice_ref(const Ref& r, std::uint64_t diff) {
  Ref out = clone_ref(r);
  Item* it = out.item;
  if (it->kind == kGC || it->kind == kSkip) {
    it->id.clock += diff;
    it->length -= diff;
    return out;
  }
  Item head = *it;
  Item tail;
  split_content(&head, &tail, diff);
  free_payload(&head);
  it->payload = tail.payload;
  it->str_bytes = tail.str_bytes;
  it->length = it->kind == kString ? tail.length : r.item->length - diff;
  it->flags = static_cast<std::uint8_t>((it->flags & ~kAscii) | (tail.flags & kAscii) | kHasOrigin);
  it->id.clock += diff;
  it->origin = ID{it->id.client, it->id.clock - 1};
  // A sliced item gets its origin, so parent info is not written (and
  // Yjs's slice keeps parent/parentSub, which are then not encoded).
  return out;
}

}  // namespace ycrdt::internal
