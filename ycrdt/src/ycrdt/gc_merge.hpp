// The end of a transaction's work on the store: collecting deleted items
// (their content dropped, nested types buried, items whose parent was
// collected turned into GC structs) and merging neighbouring structs of
// one client back into one where Yjs would.
#pragma once

#include "ycrdt/item.hpp"

namespace ycrdt::internal {

struct TxnState;
struct ClockMap;

// Collects what the transaction deleted (when the document collects) and
// merges the structs it touched; `after` is the state at its end.
void gc_and_merge_after_txn(DocImpl& doc, TxnState& t, const ClockMap& after);

}  // namespace ycrdt::internal
