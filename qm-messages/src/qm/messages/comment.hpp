// Comments, replies and resolves. The daemon never talks to the room's chat
// itself: it checks the arguments, anchors a new comment to its quoted
// passage of the Doc, and answers with an action, a ready-made Matrix event
// (event type, body and content) that the client sends to the room. Nothing
// is written to the document on any path.
//
// The request picks its form by its keys: "resolve" present gives a resolve,
// else "reply_to" present gives a reply, else it is a comment on the Doc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm/anchors/anchor.hpp"
#include "qm/json/value.hpp"
#include "qm/messages/args.hpp"

namespace qm::messages {

// The surface a comment request names, as the caller found it behind the
// handle, and, for the Doc kinds, its "markdown" text under a read
// transaction the caller holds until the call returns.
struct CommentSurface {
  std::string room;
  std::string kind;
  // Set for the Doc kinds; when the root text could not be had, `text` is
  // null and `text_failure` says why.
  const anchors::TextTarget* text = nullptr;
  std::string text_failure;
};

// {"action": CommentAction} for a resolve or a reply, {"action":
// CommentAction, "anchor": CommentAnchor} for a comment; or the invalid_op
// body of the first check that failed (mentions, event id, text, reply
// text, kind, quote, nth, anchoring, page, comment text, in that order).
Result<json::Value> comment_action(const CommentSurface& surface, const json::Value& args);

// The body of a reply: the stripped text after the mentions (joined, see
// read_joined_mentions); "a reply needs something to say" when the stripped
// text is empty.
Result<std::string> build_reply_body(std::string_view text, std::string_view mentions);

struct CommentMessage {
  std::string body;
  json::Value content;  // {"vondel.collab.doc.comment": {"anchor", "page"?, "v"}}
};

// "> {quote}\n\n{mentions and stripped text}" and the content; "a comment
// needs something to say" when the stripped text is empty.
Result<CommentMessage> build_comment_message(const anchors::CommentAnchor& anchor, std::string_view text,
                                             std::string_view mentions, const std::optional<std::string>& page);

// The longest event id taken, in bytes: Matrix's own bound.
inline constexpr std::size_t MAX_EVENT_ID_BYTES = 255;

// The event id a reply or a resolve (`form`) names, stripped: a text
// beginning with "$" of at most MAX_EVENT_ID_BYTES bytes. The refusal quotes
// what was given, cut.
Result<std::string_view> read_event_id(std::string_view form, std::string_view event_id);

// {"m.relates_to": {"event_id", "rel_type": "m.reference"}, "resolved"};
// the event id as `read_event_id` takes it.
Result<json::Value> build_resolve_content(std::string_view event_id, bool resolved);

// (before, after) the first "-" of a kind; none without one.
std::optional<std::pair<std::string_view, std::string_view>> split_page_id(std::string_view kind);

}  // namespace qm::messages
