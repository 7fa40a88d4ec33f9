// Composer posts: add_post, open_post, set_status and the "posts" view.
#include "qm/surfaces/composer.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace qm::surfaces {

namespace {

// The renderers are ours: these sets are closed, and their order is the
// order of the lists in messages.
constexpr std::array<std::string_view, 3> draft_types = {"x_post", "linkedin_post", "email"};
// The closed set of field names for "email". post_record refuses other keys, and the refusal lists
// the set through joined() as "subject, to, cc".
constexpr std::array<std::string_view, 3> email_fields = {"subject", "to", "cc"};
// "draft" is also the status post_view falls back to when a record's own status is absent or not
// in this set; the other two make a post archived.
constexpr std::array<std::string_view, 3> post_statuses = {"draft", "sent", "dropped"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The separator goes in once `out` holds text, so an empty first item would get no ", " after it;
// the sets above have no empty names.
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& set) {
  std::string out;
  for (std::string_view item : set) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// An element's text for the e-mail fields: a string as it is, anything else
// as it would be displayed.
std::string element_text(const json::Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  return render_value_text(v);
}

// "to" and "cc" as stored: the trimmed, non-empty texts of the elements (a
// lone value counts as one element).
json::Value recipients(const json::Value& value) {
  // Order and duplicates are kept: [" ann ", "", "bob"] becomes ["ann", "bob"], and a lone "ann"
  // becomes ["ann"]. When nothing is left the result is an empty array, not null.
  json::Array out;
  auto add = [&](const json::Value& element) {
    const std::string text = element_text(element);
    const std::string_view stripped = protocol::strip_text(text);
    if (!stripped.empty()) out.emplace_back(stripped);
  };
  if (const json::Array* list = value.as_array()) {
    for (const json::Value& element : *list) add(element);
  } else {
    add(value);
  }
  return json::Value(std::move(out));
}

// Builds the record in memory and touches no document, so a refusal here leaves nothing half
// written. The keys copied from `op.fields` at the end come from email_fields alone and so cannot
// overwrite "schema", "type" or "created".
SurfaceResult<json::Object> post_record(const AddPost& op) {
  json::Object record;
  record.emplace("schema", json::Value(1));
  record.emplace("type", json::Value(op.artifact_type));
  if (op.created) record.emplace("created", json::Value(*op.created));
  // An empty fields object counts as no fields: an "x_post" with {} is accepted, while an "email"
  // with {} is refused for its missing subject.
  const bool has_fields = op.fields && !op.fields->empty();
  if (op.artifact_type != "email") {
    if (has_fields) {
      return fail(qm::fill("{} has no field {}{}", op.artifact_type, protocol::quote_echo(op.fields->begin()->first),
                       " \xE2\x80\x94 its content is the text"));
    }
    return record;
  }
  auto missing = [](std::string_view field) {
    return fail(qm::fill("{} needs {}. An absent field is the writer's bug: a renderer must never have to guess whether "
                     "it is missing or merely empty.",
                     "email", protocol::quote_echo(field)));
  };
  if (!has_fields) return missing("subject");
  // Unknown names are refused before the required ones are looked for, so {"title": "Hi"} is
  // reported as having no such field rather than as lacking a subject.
  for (const auto& [key, value] : *op.fields) {
    if (!one_of(email_fields, key)) {
      return fail(qm::fill("{} has no field {}{}", "email", protocol::quote_echo(key),
                       qm::fill("; it takes {}", joined(email_fields))));
    }
  }
  // "cc" may be left out. "to" is tested in its raw form, before recipients() turns it into a
  // list, so [" "] is refused here and never stored as an empty list.
  for (std::string_view required : {"subject", "to"}) {
    const json::Value* value = member(*op.fields, required);
    if (!value || !is_filled(*value)) return missing(required);
  }
  // "subject" is stored just as given, which may be a number or true because is_filled accepts
  // those. "to" and "cc" are stored as arrays of strings whatever form they came in.
  for (const auto& [key, value] : *op.fields) record.insert_or_assign(key, key == "subject" ? value : recipients(value));
  return record;
}

// A record's number as a JSON integer when its value is finite and whole
// (saturating to the 64-bit range); null otherwise.
json::Value whole_number(const json::Value* v) {
  if (!v || !v->is_number()) return json::Value(nullptr);
  const json::Number& n = *v->as_number();
  if (auto i = n.to_i64()) return json::Value(*i);
  // Numbers that to_i64 does not take go through a double: 2.5 has a fraction and gives null,
  // while 1e30 is whole and ends at the 64-bit maximum.
  auto d = n.to_double(json::DoubleRange::saturate);
  if (!d || !std::isfinite(*d) || *d != std::trunc(*d)) return json::Value(nullptr);
  // As a double this literal rounds up to 2^63, one more than the largest int64. The test must
  // therefore be >= and come before the cast, since casting an out-of-range double is undefined
  // behaviour.
  if (*d >= 9223372036854775807.0) return json::Value(std::numeric_limits<std::int64_t>::max());
  if (*d <= -9223372036854775808.0) return json::Value(std::numeric_limits<std::int64_t>::min());
  return json::Value(static_cast<std::int64_t>(*d));
}

// The structured counterpart of one clause of "why": a client can branch on "kind" and show
// "subject" without parsing the sentence.
json::Value reason(std::string_view kind, json::Value subject) {
  json::Object out;
  out.emplace("kind", json::Value(kind));
  out.emplace("subject", std::move(subject));
  return json::Value(std::move(out));
}

// Has a result for whatever value is stored. A value that is not an object is read as a record
// with no keys, so its type is null and it comes out plain with a "type" reason.
json::Value post_view(const std::string& id, const json::Value& value) {
  static const json::Object no_keys;
  const json::Object& record = value.is_object() ? *value.as_object() : no_keys;
  const json::Value* t = member(record, "type");
  const json::Value null_value(nullptr);
  const json::Value& s = member(record, "schema") ? *member(record, "schema") : null_value;
  const bool known = t && t->is_string() && one_of(draft_types, *t->as_string());
  // The is_number test keeps out a schema such as the string "1". An unknown type makes this false
  // too, whatever the schema says.
  const bool current = known && s.is_number() && record_number(&s) == 1.0;

  json::Object view;
  view.emplace("type", t && t->is_string() ? *t : json::Value(nullptr));
  view.emplace("schema", whole_number(&s));
  bool plain = !current;
  std::string why;
  json::Array why_about;
  if (!current) {
    // One of the two reasons is given, not both: when the type is unknown the schema is not
    // mentioned, because schema 1 has a meaning just for the known types.
    if (known) {
      why = qm::fill("schema {} is not 1; showing the fields as text", render_value_text(s));
      why_about.push_back(reason("schema", s));
    } else {
      const json::Value& type_value = t ? *t : null_value;
      why = qm::fill("type {} is not one this reader knows; showing the fields as text", render_value_text(type_value));
      why_about.push_back(reason("type", type_value));
    }
  }
  view.emplace("id", json::Value(id));
  view.emplace("root", json::Value(qm::fill("post:{}", id)));
  // Entries in the map need not have come through add_post, so the id is checked again here. Its
  // message and its reason both go in front, which keeps the clauses of "why" and the entries of
  // "why_about" in the same order.
  if (!is_usable_post_id(id)) {
    plain = true;
    const std::string message = qm::fill("post id {} is not one this reader knows how to check", protocol::quote_echo(id));
    why = why.empty() ? message : qm::fill("{}; {}", message, why);
    why_about.insert(why_about.begin(), reason("post-id", json::Value(id)));
  }
  view.emplace("plain", json::Value(plain));
  if (plain) {
    view.emplace("why", json::Value(std::move(why)));
    view.emplace("why_about", json::Value(std::move(why_about)));
  }
  view.emplace("created", whole_number(member(record, "created")));

  const json::Value* raw = member(record, "status");
  // A null status counts as absent, so it reads as "draft" and leaves no "status_said".
  if (raw && raw->is_null()) raw = nullptr;
  const std::string* said = raw ? raw->as_string() : nullptr;
  // A stored "posted" shows as status "draft" with "status_said" "posted"; a stored 5 does the
  // same with "status_said" 5. The original value thus stays visible while "status" remains within
  // the closed set.
  const std::string status = said && one_of(post_statuses, *said) ? *said : "draft";
  view.emplace("archived", json::Value(status == "sent" || status == "dropped"));
  if (raw && !(said && *said == status)) view.emplace("status_said", *raw);
  view.emplace("status", json::Value(status));
  view.emplace("status_at", whole_number(member(record, "status_at")));

  json::Object fields;
  for (const auto& [key, field] : record) {
    // The keys shown elsewhere in the view are left out. Whatever else the record holds goes
    // through unfiltered, including keys that add_post would have refused.
    if (key != "type" && key != "schema" && key != "created" && key != "status" && key != "status_at") {
      fields.emplace(key, field);
    }
  }
  view.emplace("fields", json::Value(std::move(fields)));
  return json::Value(std::move(view));
}

// The sort key of list_posts. A post with no usable creation time counts as 0 and so comes before
// those with a positive one.
std::int64_t created_order(const json::Value& view) {
  const json::Value* created = view.find("created");
  if (!created || !created->is_number()) return 0;
  return created->as_i64().value_or(0);
}

// The record just written under `id`, read back as any reader reads it.
json::Value stored_record(const ycrdt::Txn& txn, const ycrdt::MapRef& posts, std::string_view id) {
  return read_map_value(txn, posts, id).value_or(json::Value(nullptr));
}

}  // namespace

bool is_usable_post_id(std::string_view id) {
  // The size tests must come first, because id[0] is read in the same expression. "a-1" passes;
  // "-a" and "Post" do not.
  if (id.empty() || id.size() > 32 || !is_lower_alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

bool is_filled(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null: return false;
    case json::Kind::boolean: return *value.as_bool();
    case json::Kind::number: {
      auto d = value.as_number()->to_double(json::DoubleRange::saturate);
      return d && std::isfinite(*d) && *d != 0.0;
    }
    case json::Kind::string: return !protocol::strip_text(*value.as_string()).empty();
    // Uses the same text and trimming as recipients(), so a "to" array that passes here keeps at
    // least one entry when it is stored.
    case json::Kind::array:
      return std::any_of(value.as_array()->begin(), value.as_array()->end(), [](const json::Value& element) {
        return !protocol::strip_text(element_text(element)).empty();
      });
    case json::Kind::object: return !value.as_object()->empty();
  }
  return false;
}

// The checks run from the request to the document: id, type, fields, then the "posts" map. The
// insert comes after the last refusal, and the open post changes after the insert, so a refused
// call leaves both as they were.
SurfaceResult<json::Value> add_post(ycrdt::WriteTxn& txn, EditContext& ctx, const AddPost& op) {
  if (!is_usable_post_id(op.post_id)) {
    return fail(qm::fill("{} is not a usable post id: lowercase letters, digits and dashes, up to 32 \xE2\x80\x94 it "
                     "becomes the name of a text root and travels in a caret.",
                     protocol::quote_echo(op.post_id)));
  }
  if (!one_of(draft_types, op.artifact_type)) {
    return fail(qm::fill("unknown draft type {}. The renderers are ours and the set is closed: {}.",
                     protocol::quote_echo(op.artifact_type), joined(draft_types)));
  }
  auto record = post_record(op);
  if (!record) return record.error();
  auto posts = get_root_map(txn, "posts");
  if (!posts) return posts.error();
  // The key alone decides. A value under this id that is not a record, and that open_post would
  // refuse, still blocks the add.
  if (posts->contains(txn, op.post_id)) {
    return fail(qm::fill("post {} is already on this composer. Writing it again would replace the row someone else may "
                     "be editing; open it instead.",
                     protocol::quote_echo(op.post_id)));
  }
  insert_json(txn, *posts, op.post_id, json::Value(std::move(*record)));
  if (ctx.open_post) *ctx.open_post = op.post_id;
  // The record as stored, which is what every reader sees: a "created"
  // beyond 2^53 is kept as the nearest double.
  return stored_record(txn, *posts, op.post_id);
}

SurfaceResult<json::Value> open_post(const ycrdt::Txn& txn, EditContext& ctx, const OpenPost& op) {
  // Looks the map up without creating it, as this operation must not write. A document without
  // "posts" gets the same refusal as an unknown id.
  auto posts = find_root_map(txn, "posts");
  std::optional<json::Value> record = posts ? read_map_value(txn, *posts, op.post_id) : std::nullopt;
  if (!record || !record->is_object()) {
    return fail(qm::fill("no post {} on this composer to open. Call add_post(...) to write it first.",
                         protocol::quote_echo(op.post_id)));
  }
  if (ctx.open_post) *ctx.open_post = op.post_id;
  return std::move(*record);
}

SurfaceResult<json::Value> set_status(ycrdt::WriteTxn& txn, const SetStatus& op) {
  auto posts = get_root_map(txn, "posts");
  if (!posts) return posts.error();
  // The post is looked up before the status is checked, so a request wrong in both is told about
  // the missing post.
  std::optional<json::Value> record = read_map_value(txn, *posts, op.post_id);
  if (!record || !record->is_object()) {
    return fail(qm::fill("no post {} on this composer to mark {}.", protocol::quote_echo(op.post_id),
                     protocol::quote_echo(op.status)));
  }
  if (!one_of(post_statuses, op.status)) {
    return fail(qm::fill("unknown status {}: one of {}", protocol::quote_echo(op.status), joined(post_statuses)));
  }
  // The change is made on the whole record as read, so the keys this operation does not know go
  // back with it. Without `at`, a "status_at" already in the record stays as it is.
  record->set("status", json::Value(op.status));
  if (op.at) record->set("status_at", json::Value(*op.at));
  rewrite_record(txn, *posts, op.post_id, *record->as_object());
  return stored_record(txn, *posts, op.post_id);
}

json::Array list_posts(const std::vector<std::pair<std::string, json::Value>>& entries) {
  json::Array views;
  views.reserve(entries.size());
  for (const auto& [id, value] : entries) views.push_back(post_view(id, value));
  // Sorts the finished views, so the order follows the "created" that readers see. post_view puts
  // a string "id" in each view, which is what lets find_string be dereferenced; ids, being map
  // keys, differ, so the order does not depend on that of `entries`.
  std::sort(views.begin(), views.end(), [](const json::Value& a, const json::Value& b) {
    const std::int64_t ca = created_order(a);
    const std::int64_t cb = created_order(b);
    if (ca != cb) return ca < cb;
    return *a.find_string("id") < *b.find_string("id");
  });
  return views;
}

}  // namespace qm::surfaces
