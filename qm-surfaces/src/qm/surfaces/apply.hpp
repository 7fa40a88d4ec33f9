// Applying parsed edit operations to a surface document.
//
// `apply_edit_op` runs one operation inside the batch's write transaction
// and returns its JSON result or a message (without the operation's index;
// the batch prefixes "op {}: "). Every operation makes all its checks before
// its first write, so a failing operation has written nothing; what earlier
// operations of the batch wrote stays in the transaction. Opening (creating)
// a root adds no struct to the document and does not count as a write.
//
// Positions handed to the document and the context's caret are UTF-16 code
// units; the insert index, the replace message cut and row-body limits count
// characters.
//
// Deletions: set_app_state with null, a null sheet cell or database entry,
// replace and a shorter row body remove content without adding structs, so
// the document's state vector may not move. The batch must treat the
// transaction as changed when the commit reports deletions too
// (ycrdt::TxnResult::changed) and send its update with the delete set.
#pragma once

#include "qm/json/value.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/outcome.hpp"

#include "ycrdt/doc.hpp"

#include <optional>
#include <span>
#include <string>

namespace qm::surfaces {

// The largest row body, in characters.
inline constexpr std::size_t max_row_body_chars = 200000;
// The largest app-state value, in bytes of its json_text.
inline constexpr std::size_t max_app_state_bytes = 4096;

SurfaceResult<json::Value> apply_edit_op(ycrdt::WriteTxn& txn, EditContext& ctx, const EditOp& op);

// The post that these operations, applied in order and all successfully,
// leave open on the handle (the last add_post or open_post), or none when
// none of them opens one: what a replay of a batch sets on its handle.
std::optional<std::string> post_opened_by(std::span<const EditOp> ops);

}  // namespace qm::surfaces
