// UTF-16 counts and relative positions in root texts.
#include "qm/surfaces/text_position.hpp"

#include "qm/json/fill.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/values.hpp"
#include "qm/unicode/utf8.hpp"

#include <limits>

namespace qm::surfaces {

namespace {
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
std::uint32_t saturate_u32(std::uint64_t n) { return static_cast<std::uint32_t>(n > u32_max ? u32_max : n); }
}  // namespace

namespace {

// UTF-16 units of the first n characters (all of them when fewer), and how
// many characters that was. ASCII is counted inline: long documents are
// mostly ASCII and this runs for every insert and replace.
struct Walk {
  std::uint64_t units = 0;
  std::uint64_t chars = 0;
};
Walk walk_chars(std::string_view text, std::uint64_t n) {
  Walk w;
  for (std::size_t pos = 0; pos < text.size() && w.chars < n; ++w.chars) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++w.units;
      ++pos;
      continue;
    }
    const unicode::Char c = unicode::decode_at(text, pos);
    w.units += unicode::utf16_width(c.cp);
    pos += c.size;
  }
  return w;
}

}  // namespace

std::uint32_t utf16_len(std::string_view text) { return saturate_u32(walk_chars(text, text.size()).units); }

std::optional<std::uint32_t> utf16_prefix_len(std::string_view text, std::uint64_t n) {
  const Walk w = walk_chars(text, n);
  if (w.chars < n) return std::nullopt;
  return saturate_u32(w.units);
}

SurfaceResult<ycrdt::TextRef> ensure_root_text(ycrdt::Doc& doc, std::string_view name) {
  auto txn = doc.write_txn();
  auto text = get_or_create_text_root(txn, name);
  txn.commit(false);
  return text;
}

SurfaceResult<ycrdt::RelativePosition> relative_position_at(const ycrdt::Txn& txn, const ycrdt::TextRef& text,
                                                            std::string_view root_name, std::uint32_t offset) {
  const std::uint32_t length = text.length(txn);
  if (offset > length) return fail(fill("{} is past the end of the text ({} units)", offset, length));
  if (offset == length) {
    ycrdt::RelativePosition end;
    end.tname = std::string(root_name);
    return end;
  }
  // Found from the search marker nearest the offset: an agent's caret is
  // placed after every edit, however long the text.
  const std::optional<ycrdt::ID> found = text.id_at(txn, offset);
  if (!found) return fail(fill("no position at {}", offset));
  // As Yjs makes it for a root type: the item, and the root's name beside it.
  ycrdt::RelativePosition pos;
  pos.item = *found;
  pos.tname = std::string(root_name);
  return pos;
}

json::Value relative_position_json(const json::Value& description, std::string_view root_name) {
  json::Value out = json::Value::object();
  const json::Value* assoc = description.find("assoc");
  out.set("assoc", assoc ? *assoc : json::Value(0));
  const json::Value* item = description.find("item");
  out.set("item", item ? *item : json::Value(nullptr));
  out.set("tname", std::string(root_name));
  out.set("type", nullptr);
  return out;
}

json::Value relative_position_json(const ycrdt::RelativePosition& pos, std::string_view root_name) {
  json::Value description = json::Value::object();
  if (pos.item) {
    json::Value item = json::Value::object();
    item.set("client", static_cast<std::uint64_t>(pos.item->client));
    item.set("clock", static_cast<std::uint64_t>(pos.item->clock));
    description.set("item", std::move(item));
  } else if (pos.tname) {
    description.set("tname", *pos.tname);
  }
  description.set("assoc", static_cast<std::int64_t>(pos.assoc));
  return relative_position_json(description, root_name);
}

}  // namespace qm::surfaces
