// Writing the store's structs as a v1 update: one struct from a clock
// offset on, and everything a state vector does not cover.
#pragma once

#include <cstdint>
#include <map>

#include "ycrdt/encoding.hpp"
#include "ycrdt/id.hpp"
#include "ycrdt/item.hpp"

namespace ycrdt::internal {

struct ClockMap;

void write_item(Encoder& e, const Item* item, std::uint64_t offset);
// The structs `sv` does not cover, client by client (no delete set).
void write_state_as_update(const DocImpl& doc, Encoder& e, const std::map<ClientId, Clock>& sv);
void write_state_as_update(const DocImpl& doc, Encoder& e, const ClockMap& sv);
// The structs of the clients in `from` (sorted by client) from their clocks
// there on: a transaction's own structs, from the states it began with.
void write_structs_since(DocImpl& doc, Encoder& e, const ClockMap& from);

}  // namespace ycrdt::internal
