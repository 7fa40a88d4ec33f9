// Summon actions; see summon.hpp.
#include "qm/messages/summon.hpp"

#include <array>
#include <utility>

#include "qm/json/fill.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/protocol/text.hpp"
#include "qm/unicode/utf8.hpp"
#include "qm/unicode/whitespace.hpp"

namespace qm::messages {

namespace {

// The kinds one can be summoned to, in the order refusals list them, with
// the words the body uses for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> SUMMONABLE{{
    {"board", "whiteboard"},
    {"db", "database"},
    {"html", "HTML page"},
    {"kanban", "kanban board"},
    {"markdown", "Doc"},
    {"sheet", "sheet"},
}};

// Walks decoded characters rather than bytes, so Unicode spaces and separators beyond ASCII count
// too.
bool has_white_space(std::string_view s) {
  bool found = false;
  unicode::for_each_char(s, [&](const unicode::Char& c) {
    if (unicode::is_white_space_or_separator(c.cp)) found = true;
  });
  return found;
}

// @local:server: a non-empty local part up to the first colon, a non-empty
// server part (which may hold further colons, as a port does), neither with
// white space.
bool is_matrix_user_id(std::string_view id) {
  if (id.empty() || id.front() != '@') return false;
  // The first colon splits the id, so "@ana:example.org:8448" has the local part "ana" and the
  // server "example.org:8448". For "@:y" the colon is at 1 and the local part comes out empty,
  // which the last test refuses.
  const std::size_t colon = id.find(':', 1);
  if (colon == std::string_view::npos) return false;
  const std::string_view local = id.substr(1, colon - 1);
  const std::string_view server = id.substr(colon + 1);
  return !local.empty() && !server.empty() && !has_white_space(local) && !has_white_space(server);
}

// The message is taken by value so that its body and content can be moved into the action; the
// caller gives it up.
json::Value summon_action_object(std::string_view room, std::string_view invitee, std::string_view kind,
                                 std::string_view origin, SummonMessage message) {
  json::Value action = json::Value::object();
  action.set("type", json::Value("SummonAction"));
  action.set("room", json::Value(room));
  action.set("invitee", json::Value(invitee));
  action.set("kind", json::Value(kind));
  action.set("origin", json::Value(origin));
  action.set("event_type", json::Value("m.room.message"));
  action.set("body", json::Value(std::move(message.body)));
  action.set("content", std::move(message.content));
  return action;
}

}  // namespace

Result<SummonMessage> build_summon_message(std::string_view room, std::string_view user_id, std::string_view kind,
                                           std::optional<std::string_view> context) {
  // A view into user_id. From here on the body and the content use this stripped form, while a
  // refusal quotes the id as it was sent.
  const std::string_view m = protocol::strip_text(user_id);
  if (!is_matrix_user_id(m)) {
    return invalid(qm::fill("a summon needs the mxid of whoever is called, like @name:server \u2014 got {}",
                            protocol::quote_echo(user_id)));
  }
  // Maps a page or the readme to its base kind: "html-zz00zz00" to "html", "readme" to "markdown".
  // Where there is no such mapping the kind is kept as given, and the table below decides whether
  // it is known.
  const std::string_view canonical = protocol::canonical_text_kind_name(kind).value_or(kind);
  std::string_view label;
  // An empty label after the loop means that the kind was not found, so an entry of the table must
  // not have empty words.
  for (const auto& [name, words] : SUMMONABLE) {
    if (name == canonical) label = words;
  }
  if (label.empty()) {
    std::string kinds;
    // The list in the refusal is built from the table itself, so a kind added there shows up in
    // the message, in table order.
    for (const auto& [name, words] : SUMMONABLE) {
      if (!kinds.empty()) kinds += ", ";
      kinds += name;
    }
    return invalid(qm::fill("{} is not a surface to summon anyone to; use one of {}", protocol::quote_echo(kind), kinds));
  }
  // No page title is known here: a page (or the readme) is "a page".
  const std::string place = kind == canonical ? qm::fill("this room's {}", label)
                                              : qm::fill("\"{}\" in this room's {}", "a page", label);
  // An absent context becomes an empty view, and one of white space alone also comes out empty.
  // Both then leave the quote out of the body and the key out of the content.
  const std::string ctx = protocol::one_line(context.value_or(std::string_view()), SUMMON_CONTEXT_CHARS);

  SummonMessage out;
  out.body = qm::fill("{} \u2014 you're needed in {}.", m, place);
  if (!ctx.empty()) out.body += qm::fill("\n\n> {}", ctx);

  json::Value summon = json::Value::object();
  summon.set("room_id", json::Value(room));
  // The kind goes in as given, not in its base form, so a summon to a page still says which page
  // although the body only says "a page".
  summon.set("kind", json::Value(kind));
  summon.set("invitee", json::Value(m));
  summon.set("v", json::Value(3));
  if (!ctx.empty()) summon.set("context", json::Value(ctx));
  json::Value user_ids = json::Value::array();
  user_ids.push_back(json::Value(m));
  json::Value mentions = json::Value::object();
  mentions.set("user_ids", std::move(user_ids));
  out.content = json::Value::object();
  out.content.set("vondel.collab.doc.summon", std::move(summon));
  out.content.set("m.mentions", std::move(mentions));
  return out;
}

Result<json::Value> summon_action_explicit(const json::Value& args) {
  auto room = read_str_arg(args, "room");
  if (!room) return room.error();
  auto invitee = read_str_arg(args, "invitee");
  if (!invitee) return invitee.error();
  auto kind = read_str_arg(args, "kind");
  if (!kind) return kind.error();
  std::optional<std::string_view> context;
  // An explicit null counts as no context; other values that are not strings are refused rather
  // than dropped.
  if (const json::Value* given = args.find("context"); given != nullptr && !given->is_null()) {
    if (!given->is_string()) return invalid("`context` is missing or not a str");
    context = *given->as_string();
  }
  auto message = build_summon_message(*room, *invitee, *kind, context);
  if (!message) return message.error();
  // Stripped again here so that the action's invitee matches the one in the content, which
  // build_summon_message strips for itself.
  return wrap_action(
      summon_action_object(*room, protocol::strip_text(*invitee), *kind, "explicit", std::move(*message)));
}

Result<json::Value> summon_action_from_grant(std::string_view task_ref, std::string_view room,
                                             const json::Value& grant) {
  // The lookup gives null for an absent key, for a value that is not a string and for a grant that
  // is not an object, so one message covers all three.
  const std::string* mxid = grant.find_string("mxid");
  if (mxid == nullptr) return invalid(qm::fill("the summon entry has no {} string", protocol::repr_quote("mxid")));
  const std::string* kind = grant.find_string("kind");
  if (kind == nullptr) return invalid(qm::fill("the summon entry has no {} string", protocol::repr_quote("kind")));
  std::optional<std::string_view> context;
  // Unlike in the explicit form, a context that is not a string is ignored here, not refused.
  if (const std::string* given = grant.find_string("context")) context = *given;
  auto message = build_summon_message(room, *mxid, *kind, context);
  if (!message) return message.error();
  // The action carries the mxid as the grant spells it; only the body and the content hold the
  // stripped form.
  json::Value action = summon_action_object(room, *mxid, *kind, "bundle", std::move(*message));
  action.set("task_ref", json::Value(task_ref));
  return wrap_action(std::move(action));
}

}  // namespace qm::messages
