// Comment, reply and resolve actions; see comment.hpp.
#include "qm/messages/comment.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/protocol/text.hpp"

namespace qm::messages {

namespace {

// Builds the chat events for comments, replies and resolves as JSON actions, without touching the
// document. The entry point checks the mentions, picks a form by which key is present, and runs
// that form's checks in a fixed order, so the first failure decides the message. The helpers each
// validate and strip their own input and return either a finished piece or a refusal, which is
// passed up unchanged. The pieces then meet in one common action object that is wrapped for the
// client.
json::Value comment_action_object(std::string_view action, const std::string& room, std::string_view event_type,
                                  std::string body, json::Value content) {
  json::Value out = json::Value::object();
  out.set("type", json::Value("CommentAction"));
  out.set("action", json::Value(action));
  out.set("room", json::Value(room));
  out.set("event_type", json::Value(event_type));
  out.set("body", json::Value(std::move(body)));
  out.set("content", std::move(content));
  return out;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> split_page_id(std::string_view kind) {
  const std::size_t dash = kind.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Both parts are views into the kind's own storage and must be copied to outlive it. A kind
  // ending in its only dash gives an empty second part, not none.
  return std::make_pair(kind.substr(0, dash), kind.substr(dash + 1));
}

Result<std::string> build_reply_body(std::string_view text, std::string_view m) {
  // Stripping comes before the emptiness test, so a reply of white space alone is refused even
  // when there are mentions to send.
  const std::string_view t = protocol::strip_text(text);
  if (t.empty()) return invalid("a reply needs something to say");
  return m.empty() ? std::string(t) : qm::fill("{} {}", m, t);
}

Result<CommentMessage> build_comment_message(const anchors::CommentAnchor& anchor, std::string_view text,
                                             std::string_view m, const std::optional<std::string>& page) {
  const std::string_view t = protocol::strip_text(text);
  if (t.empty()) return invalid("a comment needs something to say");
  const std::string said = m.empty() ? std::string(t) : qm::fill("{} {}", m, t);

  json::Value comment = json::Value::object();
  comment.set("anchor", anchor.to_json());
  comment.set("v", json::Value(1));
  // For the main Doc the key is left out altogether rather than written as null.
  if (page) comment.set("page", json::Value(*page));
  CommentMessage out;
  // The blank line ends the Markdown quote block; without it the comment's own words would read as
  // part of the quoted passage.
  out.body = qm::fill("> {}\n\n{}", anchor.quote, said);
  out.content = json::Value::object();
  out.content.set("vondel.collab.doc.comment", std::move(comment));
  return out;
}

Result<std::string_view> read_event_id(std::string_view form, std::string_view event_id) {
  const std::string_view id = protocol::strip_text(event_id);
  // The emptiness test has to come first, since front() on an empty view is undefined. The size is
  // that of the stripped id, so surrounding white space does not count towards the limit.
  if (id.empty() || id.front() != '$' || id.size() > MAX_EVENT_ID_BYTES) {
    return invalid(qm::fill("a {} names the comment's event id ($...), got {}", form, protocol::quote_echo(event_id)));
  }
  return id;
}

Result<json::Value> build_resolve_content(std::string_view event_id, bool resolved) {
  auto checked = read_event_id("resolve", event_id);
  if (!checked) return checked.error();
  const std::string_view id = *checked;
  json::Value relates = json::Value::object();
  relates.set("rel_type", json::Value("m.reference"));
  relates.set("event_id", json::Value(id));
  json::Value content = json::Value::object();
  content.set("resolved", json::Value(resolved));
  content.set("m.relates_to", std::move(relates));
  return content;
}

Result<json::Value> comment_action(const CommentSurface& surface, const json::Value& args) {
  // Checked first, expanded only for the forms that write them: a resolve
  // never does.
  if (auto refused = check_mentions_arg(args)) return std::move(*refused);

  // Presence alone decides, whatever the value: {"resolve": null} is a resolve with a bad id and
  // is refused, not read as a comment.
  if (args.find("resolve") != nullptr) {
    const json::Value* resolved = args.find("resolved");
    // An absent "resolved" means true, but an explicit null is falsy and means false.
    const bool flag = resolved == nullptr || json::is_truthy(*resolved);
    auto event_id = read_str_arg(args, "resolve");
    if (!event_id) return event_id.error();
    auto content = build_resolve_content(*event_id, flag);
    if (!content) return content.error();
    return wrap_action(
        comment_action_object("resolve", surface.room, "vondel.collab.doc.resolve", std::string(), std::move(*content)));
  }

  // Replies and comments both need "text", so it is read before the forms part: a missing text is
  // reported ahead of a bad "reply_to" or "quote".
  auto text = read_str_arg(args, "text");
  if (!text) return text.error();
  // Accepts the same shapes as the check at the top, so a refusal here would mean that the two
  // rules had drifted apart.
  auto mentions = read_joined_mentions(args);
  if (!mentions) return mentions.error();

  // Handled before the surface's kind is looked at, so a reply works from any surface, including
  // one whose text is null.
  if (args.find("reply_to") != nullptr) {
    auto given = read_str_arg(args, "reply_to");
    if (!given) return given.error();
    auto reply_to = read_event_id("reply", *given);
    if (!reply_to) return reply_to.error();
    auto body = build_reply_body(*text, *mentions);
    if (!body) return body.error();
    json::Value relates = json::Value::object();
    relates.set("rel_type", json::Value("m.thread"));
    relates.set("event_id", json::Value(*reply_to));
    json::Value content = json::Value::object();
    content.set("m.relates_to", std::move(relates));
    json::Value action =
        comment_action_object("reply", surface.room, "m.room.message", std::move(*body), std::move(content));
    action.set("reply_to", json::Value(*reply_to));
    return wrap_action(std::move(action));
  }

  if (!protocol::is_markdown_kind(surface.kind)) {
    return invalid(
        qm::fill("comments are pinned to the Doc; the {} surface has none", protocol::repr_quote(surface.kind)));
  }
  // The readme is a Doc of its own that a comment's content cannot name (it
  // names the main Doc or one of its pages): refused here rather than
  // anchored and then failed, or sent pointing at the wrong document.
  if (surface.kind == "readme") {
    return invalid(qm::fill("comments are pinned to the Doc and its pages; the {} surface cannot hold them",
                            protocol::repr_quote(surface.kind)));
  }
  auto quote = read_str_arg(args, "quote");
  if (!quote) return quote.error();
  auto nth = read_nth_arg(args);
  if (!nth) return nth.error();
  // Tested after "quote" and "nth", so malformed arguments are reported even when the text could
  // not be had, and before the pointer is dereferenced below.
  if (surface.text == nullptr) return invalid(surface.text_failure);
  auto anchor = anchors::anchor_quote_signed(*surface.text, *quote, *nth);
  if (!anchor) return invalid(anchor.error().message);

  std::optional<std::string> page;
  // "markdown-0a1b2c3d" gives the page "0a1b2c3d"; plain "markdown" has no dash and leaves the
  // page unset.
  if (auto parts = split_page_id(surface.kind)) page = std::string(parts->second);
  auto message = build_comment_message(*anchor, *text, *mentions, page);
  if (!message) return message.error();

  // The body is moved but the content is passed as a copy on purpose: the next statement still
  // takes the anchor out of message->content. Moving the content here would leave nothing to find.
  json::Value result = wrap_action(
      comment_action_object("comment", surface.room, "m.room.message", std::move(message->body), message->content));
  // Both lookups are dereferenced unchecked because build_comment_message sets these two keys on
  // every success. Renaming either one there means renaming it here.
  result.set("anchor", std::move(*message->content.find("vondel.collab.doc.comment")->find("anchor")));
  return result;
}

}  // namespace qm::messages
