// Edit operations: the sixteen operation names clients send in an edit
// request's "ops", their typed form (`EditOp`), the context they are applied
// in (`EditContext`), and the reader that checks each member of "ops" against
// the surface kind before anything is written.
//
// Reading an operation touches no document: its outcome depends only on the
// operation object and the kind. The checks run in three stages (fields and
// their JSON types, then the surface kind, then values and lengths); the
// first failure wins. Every message is framed with the member's index:
// "op {}: {}. Nothing was written.", or "op {}: {}" for an unknown name,
// which is flagged `unsupported` (error code "unsupported_op"; every other
// failure is "invalid_op").
#pragma once

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/surfaces/outcome.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::surfaces {

struct Append {
  std::string text;
};
struct Insert {
  std::uint64_t index = 0;  // characters; at most 9223372036854775807
  std::string text;
};
struct Replace {
  std::string old_text;  // "old"
  std::string new_text;  // "new", may be empty
};
struct AddPage {
  std::string title;
  std::string by;
  std::optional<std::string> parent;
};
struct PutElements {
  std::vector<json::Object> elements;
};
struct DeleteElement {
  std::string id;
};
struct PutCards {
  std::vector<json::Object> cards;
};
struct PutColumns {
  std::vector<json::Object> columns;
};
struct PutSheet {
  std::optional<json::Object> rows;
  std::optional<json::Object> cols;
  std::optional<json::Object> cells;
};
struct PutDatabase {
  // One pair per member of "writes", in key order; the object is absent when
  // the member is not an object (never after validation).
  std::vector<std::pair<std::string, std::optional<json::Object>>> writes;
};
struct PutRowBody {
  std::string db;
  std::string row;
  std::string text;
  std::optional<bool> append;
};
struct AddPost {
  std::string post_id;
  std::string artifact_type;
  std::optional<json::Object> fields;
  std::optional<std::int64_t> created;
};
struct SetStatus {
  std::string post_id;
  std::string status;
  std::optional<std::int64_t> at;
};
// Makes an existing post the handle's open post; writes nothing.
struct OpenPost {
  std::string post_id;
};
struct SetAppState {
  std::string key;
  json::Value value;  // null deletes the key
};
struct SaveVersion {
  std::string name;
  std::string by;
};
struct RestoreVersion {
  std::string ref;
  std::string by;
};

// One parsed operation; the alternatives are in the order of their names in
// `edit_op_names`.
using EditOp = std::variant<Append, Insert, Replace, AddPage, PutElements, DeleteElement, PutCards, PutColumns,
                            PutSheet, PutDatabase, PutRowBody, AddPost, SetStatus, SetAppState, SaveVersion,
                            RestoreVersion, OpenPost>;

// "append", "insert", ... in the order of EditOp's alternatives.
extern const std::string_view edit_op_names[17];

// The wire name of an operation.
std::string_view edit_op_name(const EditOp& op);

// What one batch hands to every operation it applies.
// Thread safety: one batch, one task; the caller holds the handle's lock for
// the whole batch, which keeps `open_post` stable and writable.
struct EditContext {
  // UTF-16 offset just after the text the last text operation wrote, counted
  // from the start of its root; empty at the start of the batch.
  std::optional<std::uint32_t> caret;
  // The handle's open composer post (read by the text operations on the
  // composer, set by add_post and open_post). Never null.
  std::optional<std::string>* open_post = nullptr;
  // The surface kind of the warm session.
  std::string kind;
  // Milliseconds since the Unix epoch, read once for the batch (0 before the epoch).
  std::uint64_t now = 0;
  // The largest order among the listed pages (none while no page has a
  // finite one), once the batch's first add_page has read it; later adds
  // keep it up to date (only add_page writes the page list), so that a batch
  // walks the list once, not once per add.
  bool page_orders_read = false;
  std::optional<double> largest_page_order;
};

// A refused member of "ops": the framed message and whether the name was
// unknown.
struct EditOpFailure {
  bool unsupported = false;
  std::string message;
  friend bool operator==(const EditOpFailure&, const EditOpFailure&) = default;
};

[[noreturn]] void throw_exception_from_error(EditOpFailure const& e, boost::source_location const& loc);

// The error body of a refused member: "unsupported_op" when flagged, else
// "invalid_op"; retryable false, no optional field.
protocol::ErrorBody edit_op_error_body(const EditOpFailure& failure);

// Parses one operation object whose "op" is one of the sixteen names.
// Returns the operation or the unframed message. Pure.
SurfaceResult<EditOp> parse_edit_op(std::string_view kind, std::string_view name, const json::Object& op);

// Reads member `index` of "ops" under the surface kind: the operation, or
// the framed failure.
boost::system::result<EditOp, EditOpFailure> read_edit_op(const json::Value& member, std::size_t index,
                                                          std::string_view kind);

// The iterator over a request's "ops": each step yields the next operation,
// or ends at the end of the array or after storing a failure (later members
// are not read). The array must outlive the reader.
class EditOpReader {
 public:
  EditOpReader(const json::Array& ops, std::string kind) : ops_(&ops), kind_(std::move(kind)) {}

  std::optional<EditOp> next();
  // Index of the next member to read.
  std::size_t index() const { return index_; }
  const std::optional<EditOpFailure>& failure() const { return failure_; }

 private:
  const json::Array* ops_;
  std::string kind_;
  std::size_t index_ = 0;
  std::optional<EditOpFailure> failure_;
};

// Reads every member in order: all operations, or the first failure.
boost::system::result<std::vector<EditOp>, EditOpFailure> read_edit_ops(const json::Array& ops,
                                                                        std::string_view kind);

}  // namespace qm::surfaces
