// The decide request builder; see request.hpp.
#include "qm/decision/request.hpp"

#include "qm/decision/canonical.hpp"
#include "qm/json/fill.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::decision {

using json::Array;
using json::Object;
using json::Value;
using protocol::ErrorCode;

namespace {

constexpr std::size_t MAX_SURFACES = 64;
constexpr std::size_t MAX_DBS = 32;
constexpr std::size_t MAX_MEMBERS = 256;
constexpr std::size_t MAX_LIVE = 16;
constexpr std::size_t MAX_MENTIONS = 32;

protocol::ErrorBody not_an_object(std::string_view name) {
  return protocol::make_error(ErrorCode::invalid_op, qm::fill("a `{}` entry is not an object", name));
}

// The member `key` of `value` when `value` is an object.
const Value* member(const Value* value, std::string_view key) { return value ? value->find(key) : nullptr; }

const std::string* non_empty_string(const Value* value) {
  const std::string* s = value ? value->as_string() : nullptr;
  return s && !s->empty() ? s : nullptr;
}

// A string cut to n characters; any other value gives the empty string.
Value cut_or_empty(const Value* value, std::size_t n) {
  const std::string* s = value ? value->as_string() : nullptr;
  return Value(s ? take_chars(*s, n) : std::string());
}

// The "updated" of a surface entry: a boolean, or a plain unsigned integer
// that fits 64 bits (kept with its text); anything else is null.
Value updated_value(const Value* value) {
  if (value == nullptr) return Value();
  if (value->is_bool()) return *value;
  if (value->as_u64()) return *value;
  return Value();
}

// Reads the digest's list `name` and turns each kept entry into its
// normalised form with `make` (which answers null to drop one).
template <class Make>
protocol::Result<Array> read_entries(const Value* digest, std::string_view name, std::size_t cap, Make make) {
  auto list = value_as_list(member(digest, name), name);
  if (!list) return list.error();
  Array out;
  for (const Value& entry : *list) {
    if (!entry.is_object()) return not_an_object(name);
    if (out.size() == cap) continue;  // later entries must still be objects
    Value made = make(entry);
    if (!made.is_null()) out.push_back(std::move(made));
  }
  return out;
}

Value surface_entry(const Value& entry) {
  const Value* kind = entry.find("kind");
  if (!is_truthy(kind)) return Value();
  Object out;
  out.emplace("kind", cut_or_empty(kind, 64));
  out.emplace("title", cut_or_empty(entry.find("title"), 200));
  out.emplace("updated", updated_value(entry.find("updated")));
  return Value(std::move(out));
}

Value db_entry(const Value& entry) {
  const Value* id = entry.find("id");
  if (!is_truthy(id)) return Value();
  Object out;
  out.emplace("id", cut_or_empty(id, 64));
  out.emplace("title", cut_or_empty(entry.find("title"), 200));
  const std::string* tpl = non_empty_string(entry.find("template"));
  out.emplace("template", tpl ? Value(take_chars(*tpl, 64)) : Value());
  return Value(std::move(out));
}

Value member_entry(const Value& entry) {
  const std::string* kind = entry.find_string("kind");
  if (kind == nullptr || (*kind != "human" && *kind != "agent")) return Value();
  const Value* mxid = entry.find("mxid");
  if (!is_truthy(mxid)) return Value();
  Object out;
  out.emplace("kind", Value(*kind));
  out.emplace("mxid", cut_or_empty(mxid, 255));
  return Value(std::move(out));
}

// The request in the display form.
std::string display_text(const Value& request) {
  std::string out;
  write_canonical_json(request, out, CanonicalForm::display);
  return out;
}

std::size_t display_size(const Value& value) { return display_text(value).size(); }

// One round of the budget: shortens the longest list, or else the text.
// False when there is nothing left to shorten.
bool shorten(Object& task, Object& digest) {
  // On equal sizes the earlier name wins.
  static constexpr std::string_view order[] = {"surfaces", "dbs", "members"};
  Array* longest = nullptr;
  std::size_t longest_size = 0;
  for (std::string_view name : order) {
    Value& list = digest.find(name)->second;
    const std::size_t size = display_size(list);
    if (longest == nullptr || size > longest_size) {
      longest = list.as_array();
      longest_size = size;
    }
  }
  if (!longest->empty()) {
    longest->resize(longest->size() / 2);
    return true;
  }
  std::string& text = *task.find("text")->second.as_string();
  if (text.empty()) return false;
  text = take_chars(text, unicode::char_count(text) / 2);
  return true;
}

}  // namespace

protocol::Result<Value> merge_digests(const std::vector<const Value*>& digests) {
  static constexpr std::string_view names[] = {"surfaces", "dbs", "members", "live"};
  // Of a list given as a string, the characters the request can use: one
  // of an entry list (a one-character string is not an object, so the first
  // already refuses the request) and the "live" cap.
  static constexpr std::size_t chars_used[] = {1, 1, 1, MAX_LIVE};
  Array lists[4];
  std::optional<Value> readme;
  for (const Value* digest : digests) {
    const Value* object = digest && digest->is_object() ? digest : nullptr;
    for (std::size_t i = 0; i < 4; ++i) {
      auto list = value_as_list(member(object, names[i]), names[i], chars_used[i]);
      if (!list) return list.error();
      for (Value& v : *list) lists[i].push_back(std::move(v));
    }
    if (const Value* r = member(object, "readme"); r && r->is_object()) readme = *r;
  }
  Object out;
  for (std::size_t i = 0; i < 4; ++i) out.emplace(std::string(names[i]), Value(std::move(lists[i])));
  if (readme) out.emplace("readme", std::move(*readme));
  return Value(std::move(out));
}

protocol::Result<DecideRequest> build_decide_request(const Value& task_in, std::string_view room,
                                                     const Value* digest_in) {
  const Value* in = task_in.is_object() ? &task_in : nullptr;

  // Origin, and whether a summon stays.
  std::string origin = "message";
  if (const std::string* o = in ? in->find_string("origin") : nullptr;
      o && (*o == "message" || *o == "summon" || *o == "surface_request")) {
    origin = *o;
  }
  const Value* summon = member(in, "summon");
  if (origin == "summon" && !(summon && summon->is_object() && is_truthy(*summon) && is_truthy(summon->find("kind")))) {
    origin = "message";
  }

  auto mention_list = value_as_list(member(in, "mentions"), "mentions", MAX_MENTIONS);
  if (!mention_list) return mention_list.error();
  Array mentions;
  for (const Value& m : *mention_list) {
    if (mentions.size() == MAX_MENTIONS) break;
    if (const std::string* s = non_empty_string(&m)) mentions.emplace_back(take_chars(*s, 255));
  }

  Object task;
  const std::string* id = non_empty_string(member(in, "id"));
  task.emplace("id", Value(id ? take_chars(*id, 255) : std::string("task")));
  task.emplace("text", cut_or_empty(member(in, "text"), 4000));
  const std::string* sender = non_empty_string(member(in, "sender"));
  task.emplace("sender", Value(sender ? take_chars(*sender, 255) : std::string("@unknown:invalid")));
  task.emplace("room", Value(take_chars(room, 255)));
  task.emplace("origin", Value(origin));
  task.emplace("mentions", Value(std::move(mentions)));
  for (std::string_view key : {"thread_root", "reply_to"}) {
    if (const std::string* s = non_empty_string(member(in, key))) task.emplace(std::string(key), Value(take_chars(*s, 255)));
  }
  if (origin == "summon") {
    Object s;
    s.emplace("kind", cut_or_empty(summon->find("kind"), 64));
    s.emplace("context", cut_or_empty(summon->find("context"), 400));
    task.emplace("summon", Value(std::move(s)));
  }

  const Value* digest = digest_in && digest_in->is_object() ? digest_in : nullptr;
  auto surfaces = read_entries(digest, "surfaces", MAX_SURFACES, surface_entry);
  if (!surfaces) return surfaces.error();
  auto dbs = read_entries(digest, "dbs", MAX_DBS, db_entry);
  if (!dbs) return dbs.error();
  auto members = read_entries(digest, "members", MAX_MEMBERS, member_entry);
  if (!members) return members.error();
  auto live_list = value_as_list(member(digest, "live"), "live");
  if (!live_list) return live_list.error();
  Array live;
  for (const Value& k : *live_list) {
    if (live.size() == MAX_LIVE) break;
    if (const std::string* s = non_empty_string(&k)) live.emplace_back(take_chars(*s, 64));
  }

  Object out_digest;
  out_digest.emplace("surfaces", Value(std::move(*surfaces)));
  out_digest.emplace("dbs", Value(std::move(*dbs)));
  out_digest.emplace("members", Value(std::move(*members)));
  out_digest.emplace("live", Value(std::move(live)));
  if (const Value* readme = member(digest, "readme"); readme && readme->is_object()) {
    Object r;
    r.emplace("updated", short_text_or_null(readme->find("updated")));
    r.emplace("seen", short_text_or_null(readme->find("seen")));
    out_digest.emplace("readme", Value(std::move(r)));
  }

  // The budget: each round writes the whole request again; halving keeps
  // the rounds logarithmic in the list sizes and the text length.
  std::string body;
  for (;;) {
    Value request = Value::object();
    request.set("digest", Value(out_digest));
    request.set("task", Value(task));
    request.set("v", Value(1));
    body = display_text(request);
    if (body.size() <= REQUEST_BUDGET || !shorten(task, out_digest)) {
      return DecideRequest{std::move(request), std::move(body)};
    }
  }
}

}  // namespace qm::decision
