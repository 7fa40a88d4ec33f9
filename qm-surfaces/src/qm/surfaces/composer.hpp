// Composer posts: the drafts agents write for people (X and LinkedIn posts,
// e-mails).
//
// The composer document keeps one record per post in the root map "posts"
// (post id -> {"type", "schema": 1, "created"?, "subject"?, "to"?, "cc"?,
// "status"?, "status_at"?}) and each post's body in a text root of its own,
// "post:<id>". add_post writes a record and opens the post on the handle, so
// that the text operations and the "text" view that follow address its body;
// open_post opens a post written earlier (by a handle since closed, before a
// restart) the same way; set_status marks a post draft, sent or dropped. The
// "posts" view lists every record as a reader should render it, and says why
// when a record cannot be trusted and must be shown as plain text.
#pragma once

#include "qm/json/value.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/outcome.hpp"

#include "ycrdt/doc.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::surfaces {

// 1 to 32 bytes; the first a-z or 0-9, the others a-z, 0-9 or "-". The id
// names a text root and travels in carets.
bool is_usable_post_id(std::string_view id);

// Whether a required e-mail field holds something: true, a finite non-zero
// number, a string with more than white space, an array with one element
// whose text has more than white space, a non-empty object.
bool is_filled(const json::Value& value);

// The add_post operation: checks the id, the type and its fields, writes the
// record and opens the post (ctx.open_post). Result: the record written.
SurfaceResult<json::Value> add_post(ycrdt::WriteTxn& txn, EditContext& ctx, const AddPost& op);

// The open_post operation: makes the post the handle's open post
// (ctx.open_post), for the later operations of the batch and later batches,
// as add_post does for the post it writes. Writes nothing. Result: the
// record as stored; refused when the post has no live record.
SurfaceResult<json::Value> open_post(const ycrdt::Txn& txn, EditContext& ctx, const OpenPost& op);

// The set_status operation. Result: the whole record after the change.
SurfaceResult<json::Value> set_status(ycrdt::WriteTxn& txn, const SetStatus& op);

// The "posts" view: one object per entry ("archived", "created", "fields",
// "id", "plain", "root", "schema", "status", "status_at", "type", and
// "status_said", "why", "why_about" when they apply), by creation time, then
// id. `entries` in any order, as read_root_map gives them. Never fails.
json::Array list_posts(const std::vector<std::pair<std::string, json::Value>>& entries);

}  // namespace qm::surfaces
