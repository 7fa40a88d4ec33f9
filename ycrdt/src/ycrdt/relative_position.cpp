// Relative positions as Yjs builds, encodes and resolves them.
#include "ycrdt/relative_position.hpp"

// g++ 12 reports a false "may be used uninitialized" inside std::variant's
// move of Any objects built here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ycrdt/encoding.hpp"
#include "ycrdt/store.hpp"

namespace ycrdt {
using namespace internal;

namespace {
// Turns an index in a list into a position tied to an item's id, carries it as JSON or bytes, and
// resolves it to an index again. relative_position_from_index walks the items and lets make_rel
// name the type as well, by root name or by id. JSON keeps all the anchors that are set, while the
// byte form keeps one, preferring the item. absolute_position counts back from that item, or takes
// an end of the type when there is none. Both readers report bad input as a MalformedPosition
// error.
RelativePosition make_rel(const Branch* b, std::optional<ID> item, std::int64_t assoc) {
  RelativePosition r;
  if (!b->item && b->root_name) {
    r.tname = *b->root_name;
  } else if (b->item) {
    r.type = b->item->id;
  } else {
    r.type = b->dead_id;
  }
  r.item = item;
  r.assoc = assoc;
  return r;
}

Any id_json(const ID& id) {
  AnyObject o;
  o.emplace_back("client", Any(static_cast<std::int64_t>(id.client)));
  o.emplace_back("clock", Any(static_cast<std::int64_t>(id.clock)));
  return Any(std::move(o));
}

// `out` is written only on success, and members other than client and clock are ignored.
bool id_from_json(const Any& v, ID& out) {
  if (v.kind() != Any::Kind::Object) return false;
  const Any* c = v.find("client");
  const Any* k = v.find("clock");
  if (!c || !k || !c->is_number() || !k->is_number()) return false;
  double cd = c->as_number(), kd = k->as_number();
  if (cd < 0 || kd < 0 || cd > 9007199254740991.0 || kd > 9007199254740991.0) return false;
  out = ID{static_cast<ClientId>(cd), static_cast<Clock>(kd)};
  return true;
}
}  // namespace

RelativePosition relative_position_from_index(const Txn&, const SeqRef& type, std::uint32_t index,
                                              std::int64_t assoc) {
  const Branch* b = type.branch();
  std::uint64_t idx = index;
  // Left association names the element before the index. With one item "abc" at clocks 0 to 2,
  // index 2 gives clock 1 here, but clock 2 with right association.
  if (assoc < 0) {
    // Nothing lies to the left of index 0, so only the type is named; absolute_position turns that
    // back into 0.
    if (idx == 0) return make_rel(b, std::nullopt, assoc);
    idx--;
  }
  for (const Item* t = b->start; t; t = t->right) {
    // Deleted and uncountable items take up no index, so they are passed without reducing `idx`.
    if (!t->deleted() && t->countable()) {
      // `idx` is now the offset inside this item: with 2 left and an item at clock 5 of length 4,
      // the position names clock 7.
      if (t->length > idx) return make_rel(b, ID{t->id.client, t->id.clock + idx}, assoc);
      idx -= t->length;
    }
    // Reached when the index lies beyond the list: left association then holds on to the last
    // item, even a deleted one.
    if (!t->right && assoc < 0) return make_rel(b, t->last_id(), assoc);
  }
  // No item with right association means the end of the type, wherever that is when the position
  // is resolved.
  return make_rel(b, std::nullopt, assoc);
}

Any relative_position_to_json(const RelativePosition& pos) {
  AnyObject o;
  if (pos.type) o.emplace_back("type", id_json(*pos.type));
  if (pos.tname) o.emplace_back("tname", Any(*pos.tname));
  if (pos.item) o.emplace_back("item", id_json(*pos.item));
  o.emplace_back("assoc", Any(pos.assoc));
  return Any(std::move(o));
}

Result<RelativePosition> relative_position_from_json(const Any& json) {
  if (json.kind() != Any::Kind::Object) return make_error(ErrorCode::MalformedPosition, "not an object");
  RelativePosition r;
  // Here and below, a null or undefined member counts as absent, while one of the wrong kind is an
  // error.
  if (const Any* t = json.find("type"); t && !t->is_null() && !t->is_undefined()) {
    ID id;
    if (!id_from_json(*t, id)) return make_error(ErrorCode::MalformedPosition, "bad type id");
    r.type = id;
  }
  if (const Any* t = json.find("tname"); t && !t->is_null() && !t->is_undefined()) {
    if (t->kind() != Any::Kind::String) return make_error(ErrorCode::MalformedPosition, "bad tname");
    r.tname = t->as_string();
  }
  if (const Any* t = json.find("item"); t && !t->is_null() && !t->is_undefined()) {
    ID id;
    if (!id_from_json(*t, id)) return make_error(ErrorCode::MalformedPosition, "bad item id");
    r.item = id;
  }
  // Without assoc the default 0 stays, which is right association.
  if (const Any* a = json.find("assoc"); a && !a->is_null() && !a->is_undefined()) {
    if (!a->is_number()) return make_error(ErrorCode::MalformedPosition, "bad assoc");
    r.assoc = static_cast<std::int64_t>(a->as_number());
  }
  // assoc alone names no place, so at least one anchor is required.
  if (!r.item && !r.tname && !r.type) return make_error(ErrorCode::MalformedPosition, "empty position");
  return r;
}

std::vector<std::uint8_t> encode_relative_position(const RelativePosition& pos) {
  Encoder e;
  // The leading number tells the decoder which anchor follows. Item client 5, clock 3 with assoc 0
  // is written as 0, 5, 3, 0, and its type or tname is dropped.
  if (pos.item) {
    e.var_uint(0);
    e.var_uint(pos.item->client);
    e.var_uint(pos.item->clock);
  } else if (pos.tname) {
    e.u8(1);
    e.var_string(*pos.tname);
  } else if (pos.type) {
    e.u8(2);
    e.var_uint(pos.type->client);
    e.var_uint(pos.type->clock);
  }
  e.var_int(pos.assoc);
  // buf is a member of the local encoder, so without the move the return would copy it.
  return std::move(e.buf);
}

Result<RelativePosition> decode_relative_position(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  RelativePosition r;
  switch (d.var_uint()) {
    case 0: {
      ID id;
      id.client = d.var_uint();
      id.clock = d.var_uint();
      r.item = id;
      break;
    }
    case 1: r.tname = d.var_string(); break;
    case 2: {
      ID id;
      id.client = d.var_uint();
      id.clock = d.var_uint();
      r.type = id;
      break;
    }
    // An unknown tag joins the failed reads, so the single check at the end covers both.
    default: d.failed = true;
  }
  // assoc is optional in the bytes: input that ends after the anchor keeps 0.
  if (!d.failed && d.has_content()) r.assoc = d.var_int();
  if (d.failed) return make_error(ErrorCode::MalformedPosition, "the position could not be decoded");
  return r;
}

std::optional<AbsolutePosition> absolute_position(const Txn& txn, const RelativePosition& pos) {
  DocImpl& doc = txn.doc().impl();
  Branch* type = nullptr;
  std::uint64_t index = 0;
  if (pos.item) {
    // state is the first clock not yet known for the client: at state 5, clocks 0 to 4 can be
    // looked up and 5 cannot. This must be checked before find.
    if (doc.state(pos.item->client) <= pos.item->clock) return std::nullopt;
    Item* right = doc.find(*pos.item);
    if (right->is_gc() || !right->parent) return std::nullopt;
    // The item found may start before the clock asked for: clock 7 in an item starting at 5 gives
    // 2.
    std::uint64_t diff = pos.item->clock - right->id.clock;
    type = right->parent;
    // When the item holding the type is deleted, the index stays 0.
    if (!type->item || !type->item->deleted()) {
      // A deleted target adds nothing, so the position falls to where it stood. Left association
      // adds 1 to land after the named element: clock 1 of "abc" gives back index 2.
      index = (right->deleted() || !right->countable()) ? 0 : diff + (pos.assoc >= 0 ? 0 : 1);
      for (const Item* n = right->left; n; n = n->left)
        if (!n->deleted() && n->countable()) index += n->length;
    }
  } else {
    if (pos.tname) {
      auto it = doc.share.find(*pos.tname);
      // An unknown root is no failure: the result has an empty type and index 0, and nothing is
      // added to `share`.
      if (it == doc.share.end()) return AbsolutePosition{TypeRef(), 0, pos.assoc};
      type = it->second.get();
    } else if (pos.type) {
      if (doc.state(pos.type->client) <= pos.type->clock) return std::nullopt;
      Item* it = doc.find(*pos.type);
      if (it->is_gc() || it->kind != kType) return std::nullopt;
      type = it->type();
    } else {
      return std::nullopt;
    }
    // With no item, right association means the end and left association the start, mirroring
    // relative_position_from_index.
    index = pos.assoc >= 0 ? type->length : 0;
  }
  return AbsolutePosition{TypeRef(type), static_cast<std::uint32_t>(index), pos.assoc};
}

}  // namespace ycrdt
