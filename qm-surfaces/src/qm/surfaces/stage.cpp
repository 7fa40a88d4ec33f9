// Stage commands: checks first, then the writes; see stage.hpp.
#include "qm/surfaces/stage.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/values.hpp"

#include <cmath>
#include <string>

namespace qm::surfaces {

namespace {

using protocol::ErrorCode;
using protocol::repr_quote;

// What a checked command will write.
struct StagePlan {
  // An unset optional leaves that stage entry alone, while one set to an empty string is written
  // and so clears the spotlight or topic.
  std::optional<std::string> spot;
  std::optional<bool> speaking;      // the boolean given, if any
  bool speaking_member = false;      // "speaking" present, null included
  std::optional<std::string> topic;
  std::optional<std::string> move;
  std::optional<std::int64_t> slide;  // for "goto"
};

// A client's value shown in a refusal: its display text (a string quoted),
// cut as every echo is, so that a refusal never grows with what was sent.
std::string echo_value(const json::Value& value) {
  if (const std::string* s = value.as_string()) return protocol::quote_echo(*s);
  return protocol::cut_echo(render_value_text(value));
}

// Reads only the command and never the document, so a refusal here comes before anything is
// written. Members are checked in the order spot, speaking, topic, nav, and the first bad one ends
// the check.
protocol::Result<StagePlan> check_command(std::string_view kind, const json::Value& command) {
  StagePlan plan;
  if (const json::Value* spot = command.find("spot")) {
    if (spot->is_null()) {
      plan.spot.emplace();
    } else if (const std::string* text = spot->as_string()) {
      std::string collapsed = collapse_whitespace(*text);
      // The limit applies after collapsing and counts characters, not bytes: 200 two-byte letters
      // pass at 400 bytes.
      if (char_count(collapsed) > MAX_SPOT_CHARS)
        return protocol::invalid_op("a spotlight is at most 200 characters of the page's words");
      plan.spot = std::move(collapsed);
    } else {
      return protocol::invalid_op("`stage.spot` is a string or null");
    }
  }
  if (const json::Value* speaking = command.find("speaking")) {
    plan.speaking_member = true;
    if (const bool* b = speaking->as_bool()) {
      plan.speaking = *b;
    } else if (!speaking->is_null()) {
      return protocol::invalid_op("`stage.speaking` is a boolean");
    }
  }
  if (const json::Value* topic = command.find("topic")) {
    // The kind comes first: a topic means nothing off an HTML page, not
    // even a cleared one.
    if (!protocol::is_html_kind(kind))
      return protocol::invalid_op(fill("the stage belongs to the HTML page, not the {} document", repr_quote(kind)));
    if (topic->is_null()) {
      // Null is the one way to clear a topic, since is_topic_key refuses an empty string.
      plan.topic.emplace();
    } else if (const std::string* key = topic->as_string(); key && is_topic_key(*key)) {
      plan.topic = *key;
    } else {
      return protocol::invalid_op(fill("not a topic key: {} (letters, digits, . _ -; up to 64)", echo_value(*topic)));
    }
  }
  // A nav that is not an object is passed over without a refusal, unlike a spot or speaking of the
  // wrong type.
  if (const json::Value* nav = command.find("nav"); nav && nav->is_object()) {
    const json::Value* cmd = nav->find("cmd");
    // Values that are not strings are rendered so the refusal can show them; a missing cmd reads
    // as "None", just as a null one does.
    std::string move = cmd == nullptr ? "None" : cmd->is_string() ? *cmd->as_string() : render_value_text(*cmd);
    if (move != "next" && move != "prev" && move != "goto")
      return protocol::invalid_op(fill("not a move: {} (next, prev or goto)", protocol::quote_echo(move)));
    // Only goto looks at "n"; with next or prev it is neither checked nor stored.
    if (move == "goto") {
      const std::optional<std::int64_t> n = read_slide_number(*nav);
      if (!n || *n < 1 || *n > 999) {
        const json::Value* given = nav->find("n");
        return protocol::invalid_op(fill("goto needs a slide number 1\u2013999, not {}",
                           given ? echo_value(*given) : std::string("None")));
      }
      plan.slide = n;
    }
    plan.move = std::move(move);
  }
  return plan;
}

json::Value with_seq(json::Value seq) {
  json::Value entry = json::Value::object();
  entry.set("seq", std::move(seq));
  return entry;
}

// The next "seq" of the named entry, or the refusal when it has none.
protocol::Result<json::Value> next_seq_of(const ycrdt::Txn& txn, const ycrdt::MapRef& stage, std::string_view entry,
                                          std::uint64_t now_ms) {
  auto seq = next_stage_seq(read_map_value(txn, stage, entry), now_ms);
  if (!seq) {
    return protocol::invalid_op(fill("the stage's {} entry is at the largest seq and cannot be written again", repr_quote(entry)));
  }
  return std::move(*seq);
}

}  // namespace

bool is_topic_key(std::string_view text) {
  if (text.empty() || text.size() > 64 || !is_ascii_alnum(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// With 5000 stored, a clock of 4000 gives 5001 and a clock of 9000 gives 9000. The result is above
// the stored seq either way, even when the clock has stepped back.
std::optional<json::Value> next_stage_seq(const std::optional<json::Value>& stored, std::uint64_t now_ms) {
  std::optional<json::Value> candidate = json::Value(1);
  if (stored) {
    if (const json::Value* seq = stored->find("seq"); seq && seq->is_number()) {
      // A seq that does not read as a finite number counts as missing, so the candidate stays at
      // 1.
      auto d = seq->as_number()->to_double(json::DoubleRange::saturate);
      if (d && std::isfinite(*d)) candidate = next_integer_above(*d);
    }
  }
  if (!candidate) return std::nullopt;
  if (record_number(&*candidate) <= static_cast<double>(now_ms)) return json::Value(now_ms);
  return candidate;
}

std::optional<std::int64_t> read_slide_number(const json::Value& nav) {
  const json::Value* n = nav.find("n");
  return n ? n->as_i64() : std::nullopt;
}

protocol::Result<json::Value> write_stage_commands(ycrdt::WriteTxn& txn, std::string_view kind,
                                                   const json::Value& command, std::uint64_t now_ms) {
  if (!protocol::is_text_or_board_kind(kind)) return protocol::invalid_op(fill("the {} surface has no stage", repr_quote(kind)));
  if (!command.is_object()) return protocol::invalid_op("`stage` must be an object");
  auto plan = check_command(kind, command);
  if (!plan) return plan.error();

  auto stage = get_root_map(txn, "stage");
  if (!stage) return protocol::invalid_op(stage.error().message);
  // Both seqs are worked out before the first insert, because either can be refused. If nav's were
  // computed after the spot was written, its refusal would leave half a command in the
  // transaction.
  std::optional<json::Value> spot_seq;
  std::optional<json::Value> nav_seq;
  if (plan->spot) {
    auto seq = next_seq_of(txn, *stage, "spot", now_ms);
    if (!seq) return seq.error();
    spot_seq = std::move(*seq);
  }
  if (plan->move) {
    auto seq = next_seq_of(txn, *stage, "nav", now_ms);
    if (!seq) return seq.error();
    nav_seq = std::move(*seq);
  }

  if (plan->spot) {
    // The seq and its text are stored as one value, so a new seq never stands beside the old text.
    json::Value spot = with_seq(std::move(*spot_seq));
    spot.set("text", json::Value(std::move(*plan->spot)));
    insert_json(txn, *stage, "spot", spot);
  }
  // A topic changes how a null "speaking" is taken: {"topic": "intro", "speaking": null} leaves
  // the stored flag as it was, while {"speaking": null} alone writes false.
  if (plan->topic) {
    insert_json(txn, *stage, "topic", json::Value(std::move(*plan->topic)));
    // Unlike a seq, this is the plain clock reading and is not compared with the stored one.
    insert_json(txn, *stage, "ts", json::Value(now_ms));
    if (plan->speaking) insert_json(txn, *stage, "speaking", json::Value(*plan->speaking));
  } else if (plan->speaking_member) {
    // Without a topic, a null "speaking" means the agent stopped speaking.
    insert_json(txn, *stage, "speaking", json::Value(plan->speaking.value_or(false)));
  }
  if (plan->move) {
    json::Value nav = with_seq(std::move(*nav_seq));
    nav.set("cmd", json::Value(*plan->move));
    // The new entry replaces the old one whole, so a next after goto 7 leaves no stale "n" behind.
    if (plan->slide) nav.set("n", json::Value(*plan->slide));
    insert_json(txn, *stage, "nav", nav);
  }
  // Read in the same transaction after the inserts, so the answer holds the new entries along with
  // those the command did not touch.
  return root_map_object(txn, "stage");
}

}  // namespace qm::surfaces
