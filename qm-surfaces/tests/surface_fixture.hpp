// A surface document for tests, edited the way the IPC server edits one: the
// batch is read first, then applied in one write transaction with one
// EditContext, stopping at the first failing operation.
#pragma once

#include "qm/surfaces/apply.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/roots.hpp"
#include "test_util.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qm::surfaces::test {

struct Batch {
  std::vector<json::Value> results;
  std::optional<std::string> error;  // "op {}: {}" of the failing operation
  std::optional<std::uint32_t> caret;
  ycrdt::TxnResult committed;
};

struct Surface {
  explicit Surface(std::string k, std::uint64_t client_id = 7) : doc(client(client_id)), kind(std::move(k)) {}

  Batch edit(std::string_view ops_json) {
    Batch batch;
    const json::Value ops = J(ops_json);
    auto parsed = read_edit_ops(*ops.as_array(), kind);
    if (!parsed) {
      ADD_FAILURE() << "batch refused by the reader: " << parsed.error().message;
      batch.error = parsed.error().message;
      return batch;
    }
    EditContext ctx;
    ctx.kind = kind;
    ctx.open_post = &open_post;
    ctx.now = 1700000000000;
    auto txn = doc.write_txn();
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      auto r = apply_edit_op(txn, ctx, (*parsed)[i]);
      if (!r) {
        batch.error = "op " + std::to_string(i) + ": " + r.error().message;
        batch.results.clear();
        break;
      }
      batch.results.push_back(*r);
    }
    batch.caret = ctx.caret;
    batch.committed = txn.commit();
    return batch;
  }

  std::string text(std::string_view root) const {
    auto txn = doc.read_txn();
    return read_root_text(txn, root);
  }
  json::Value map(std::string_view root) const {
    auto txn = doc.read_txn();
    return root_map_object(txn, root);
  }

  ycrdt::Doc doc;
  std::string kind;
  std::optional<std::string> open_post;
};

}  // namespace qm::surfaces::test
