// Writing the store's structs in the v1 format (see write_structs.hpp).
#include "ycrdt/write_structs.hpp"

#include <algorithm>

#include "ycrdt/store.hpp"

namespace ycrdt::internal {

// Writes a document's structs, client by client, in the v1 update layout. Both entry routes, by
// state vector and by transaction start clocks, write the number of client blocks first and then
// the blocks from the highest client id down. Each block goes through write_client_since, which
// starts its first struct at the wanted clock and writes the rest whole. The count and the blocks
// that follow must agree, because a reader relies on the count to find where the blocks end.
void write_item(Encoder& e, const Item* item, std::uint64_t offset) {
  if (item->is_gc()) {
    e.u8(0);
    e.var_uint(item->length - offset);
    return;
  }
  bool has_origin = offset > 0 || item->has_origin();
  // A struct cut at an offset names its own preceding clock as origin: with id clock 10 and offset
  // 3 the origin is clock 12, and the written part starts at 13.
  ID origin = offset > 0 ? ID{item->id.client, item->id.clock + offset - 1} : item->origin;
  bool has_ro = item->has_right_origin();
  std::uint8_t info = static_cast<std::uint8_t>((item->kind & 0x1F) | (has_origin ? 0x80 : 0) |
                                                (has_ro ? 0x40 : 0) | (item->parent_sub ? 0x20 : 0));
  e.u8(info);
  if (has_origin) {
    e.var_uint(origin.client);
    e.var_uint(origin.clock);
  }
  if (has_ro) {
    e.var_uint(item->right_origin.client);
    e.var_uint(item->right_origin.clock);
  }
  // The parent is spelled out only when no origin is written. A cut struct therefore never carries
  // it, since offset > 0 always gives an origin.
  if (!has_origin && !has_ro) {
    const Branch* p = item->parent;
    if (!p->item && !p->dead) {
      e.var_uint(1);
      e.var_string(root_key(p));
    } else {
      // A dead parent without an item is still named by the id kept in dead_id, so it is not
      // written as a root.
      ID pid = p->item ? p->item->id : p->dead_id;
      e.var_uint(0);
      e.var_uint(pid.client);
      e.var_uint(pid.clock);
    }
    if (item->parent_sub) e.var_string(*item->parent_sub);
  }
  write_content(e, item, offset);
}

// One client's block: its structs from `clock` on (the first one cut there).
static void write_client_since(Encoder& e, ClientId client, const StructList& structs, Clock clock) {
  // A clock of 0 for an unknown client is raised to the first struct held, so find gets a clock
  // inside the list.
  clock = std::max(clock, structs.front()->id.clock);
  std::size_t start = structs.find(clock);
  e.var_uint(structs.size() - start);
  e.var_uint(client);
  e.var_uint(clock);
  const Item* first = structs[start];
  write_item(e, first, clock - first->id.clock);
  for (std::size_t i = start + 1; i < structs.size(); i++) write_item(e, structs[i], 0);
}

template <class Sv>
static void write_state_as_update_impl(const DocImpl& doc, Encoder& e, const Sv& sv) {
  // Scratch kept per thread: every committed transaction comes through here
  // and would otherwise allocate this list each time.
  thread_local std::vector<std::pair<ClientId, Clock>> sm;
  sm.clear();
  for (const auto& [client, list] : doc.clients) {
    auto it = sv.find(client);
    if (it == sv.end()) {
      sm.emplace_back(client, 0);
    } else if (list.state() > it->second) {
      sm.emplace_back(client, it->second);
    }
  }
  std::sort(sm.begin(), sm.end(), [](auto& a, auto& b) { return a.first > b.first; });
  e.var_uint(sm.size());
  for (auto [client, clock] : sm) write_client_since(e, client, doc.clients.at(client), clock);
}

void write_structs_since(DocImpl& doc, Encoder& e, const ClockMap& from) {
  // The lists through the writer's lookup, which remembers the last client
  // (a transaction usually grew one).
  std::size_t n = 0;
  for (const auto& [client, clock] : from)
    if (doc.writer_state(client) > clock) n++;
  e.var_uint(n);
  // `from` is sorted by ascending client, so walking it backwards gives the descending order
  // without a sort.
  for (auto it = from.v.rbegin(); it != from.v.rend(); ++it) {
    const StructList& structs = doc.writer_list_at(it->first);
    if (structs.state() > it->second) write_client_since(e, it->first, structs, it->second);
  }
}

void write_state_as_update(const DocImpl& doc, Encoder& e, const std::map<ClientId, Clock>& sv) {
  write_state_as_update_impl(doc, e, sv);
}
void write_state_as_update(const DocImpl& doc, Encoder& e, const ClockMap& sv) {
  write_state_as_update_impl(doc, e, sv);
}

}  // namespace ycrdt::internal
