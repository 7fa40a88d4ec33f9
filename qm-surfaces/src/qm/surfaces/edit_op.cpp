// Reading and checking the members of an edit request's "ops".
#include "qm/surfaces/edit_op.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/board.hpp"
#include "qm/surfaces/kanban.hpp"
#include "qm/surfaces/values.hpp"

#include <limits>
#include <stdexcept>

namespace qm::surfaces {

// The position of a name is the operation's number throughout: edit_op_name indexes this with the
// position of the alternative held by EditOp, and op_index returns it to be compared with the Op
// values below. All three orders must agree, so a new operation takes the same place in each.
const std::string_view edit_op_names[17] = {
    "append",       "insert",     "replace",       "add_page",      "put_elements", "delete_element",
    "put_cards",    "put_columns", "put_sheet",    "put_database",  "put_row_body", "add_post",
    "set_status",   "set_app_state", "save_version", "restore_version", "open_post",
};

std::string_view edit_op_name(const EditOp& op) { return edit_op_names[op.index()]; }

// Boost.System finds this overload by argument-dependent lookup when value() is called on a result
// that holds an EditOpFailure. The exception carries the message but not the `unsupported` flag,
// so code that needs the error code has to look at the failure itself.
void throw_exception_from_error(EditOpFailure const& e, boost::source_location const&) {
  throw std::runtime_error(e.message);
}

// `unsupported` is set in one case, an operation name that read_edit_op does not find; the other
// failures become invalid_op.
protocol::ErrorBody edit_op_error_body(const EditOpFailure& failure) {
  return protocol::make_error(failure.unsupported ? protocol::ErrorCode::unsupported_op
                                                  : protocol::ErrorCode::invalid_op,
                              failure.message);
}

namespace {

// Unscoped so that the values convert to std::size_t and can be compared with what op_index
// returns.
enum Op : std::size_t {
  op_append,
  op_insert,
  op_replace,
  op_add_page,
  op_put_elements,
  op_delete_element,
  op_put_cards,
  op_put_columns,
  op_put_sheet,
  op_put_database,
  op_put_row_body,
  op_add_post,
  op_set_status,
  op_set_app_state,
  op_save_version,
  op_restore_version,
  op_open_post,
};

std::optional<std::size_t> op_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(edit_op_names); ++i)
    if (edit_op_names[i] == name) return i;
  return std::nullopt;
}

// ---- field readers (stage 1)

SurfaceError needs(std::string_view op, std::string_view key, std::string_view type) {
  // The wording for a required member that is absent or of the wrong type; both get the same text,
  // such as "append needs `text` (str)".
  return fail(fill("{} needs `{}` ({})", op, key, type));
}

SurfaceError must_be(std::string_view op, std::string_view key, std::string_view what) {
  return fail(fill("{} `{}` must be a {}", op, key, what));
}

// An empty string passes here. Emptiness and length belong to stage 3, so that a request on the
// wrong surface is told about the surface first.
SurfaceResult<std::string> require_string(std::string_view op, const json::Object& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (!v || !v->is_string()) return needs(op, key, "str");
  return *v->as_string();
}

// The pointer leads into `obj` and is valid no longer than the request is; callers copy out what
// they keep.
SurfaceResult<const json::Array*> require_list(std::string_view op, const json::Object& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (!v || !v->is_array()) return needs(op, key, "list");
  return v->as_array();
}

SurfaceResult<const json::Object*> require_writes(std::string_view op, const json::Object& obj) {
  const json::Value* v = member(obj, "writes");
  if (!v || !v->is_object()) return needs(op, "writes", "dict");
  return v->as_object();
}

// For the optional members an explicit null means the same as leaving the member out.
bool absent_or_null(const json::Value* v) { return !v || v->is_null(); }

// 0 is accepted. A negative number, a fraction or a value beyond the signed 64-bit range is
// refused, not clamped, unlike the index of insert.
SurfaceResult<std::optional<std::int64_t>> optional_count(std::string_view op, const json::Object& obj,
                                                          std::string_view key) {
  const json::Value* v = member(obj, key);
  if (absent_or_null(v)) return std::optional<std::int64_t>();
  if (v->is_number()) {
    auto i = v->as_number()->to_i64();
    if (i && *i >= 0) return std::optional<std::int64_t>(*i);
  }
  return must_be(op, key, "non-negative integer");
}

SurfaceResult<std::optional<json::Object>> optional_fields(std::string_view op, const json::Object& obj) {
  const json::Value* v = member(obj, "fields");
  if (absent_or_null(v)) return std::optional<json::Object>();
  if (!v->is_object()) return must_be(op, "fields", "object");
  return std::optional<json::Object>(*v->as_object());
}

SurfaceResult<std::optional<bool>> optional_append(std::string_view op, const json::Object& obj) {
  const json::Value* v = member(obj, "append");
  if (absent_or_null(v)) return std::optional<bool>();
  if (!v->is_bool()) return must_be(op, "append", "boolean");
  return std::optional<bool>(*v->as_bool());
}

SurfaceResult<std::optional<std::string>> optional_parent(std::string_view op, const json::Object& obj) {
  const json::Value* v = member(obj, "parent");
  if (absent_or_null(v)) return std::optional<std::string>();
  if (!v->is_string()) return must_be(op, "parent", "string");
  return std::optional<std::string>(*v->as_string());
}

// Members that are not objects are skipped without a word, so the callers run their check of the
// list first and collect afterwards.
std::vector<json::Object> collect_objects(const json::Array& list) {
  std::vector<json::Object> out;
  for (const json::Value& m : list)
    if (const json::Object* o = m.as_object()) out.push_back(*o);
  return out;
}

// "index" of insert: an integer text that fits i64 or u64; u64 values above
// i64's range count as its maximum. Negative values are returned as they
// are for the caller's own check.
SurfaceResult<std::int64_t> read_index(const json::Object& obj) {
  const json::Value* v = member(obj, "index");
  if (!v || !v->is_number()) return needs("insert", "index", "int");
  const json::Number& n = *v->as_number();
  // 7 is returned as 7 and -3 as -3, which parse_text_op then refuses. 18446744073709551615 fits
  // just the unsigned type and becomes the signed maximum; 1.5 fits neither and is refused.
  if (auto i = n.to_i64()) return *i;
  if (n.to_u64()) return std::numeric_limits<std::int64_t>::max();
  return needs("insert", "index", "int");
}

// ---- stage 2: which kinds accept which operations

bool is_text_kind(std::string_view kind) {
  // "composer" is added by hand because its text lies in the bodies of its posts.
  return protocol::canonical_text_kind(kind).has_value() || kind == "composer";
}

// The text operations are settled first since they share one rule. An operation without a case
// ends in the default and is refused on all kinds, so a new one has to be listed here before it
// can be used.
bool kind_accepts(std::string_view kind, std::size_t op) {
  if (op == op_append || op == op_insert || op == op_replace) return is_text_kind(kind);
  switch (op) {
    // Compares with two exact names, while the version and app state operations below go by
    // is_html_kind.
    case op_add_page: return kind == "html" || kind == "markdown";
    case op_save_version:
    case op_restore_version:
    case op_set_app_state: return protocol::is_html_kind(kind);
    case op_add_post:
    case op_set_status:
    case op_open_post: return kind == "composer";
    case op_put_elements:
    case op_delete_element: return kind == "board";
    case op_put_cards:
    case op_put_columns: return kind == "kanban";
    case op_put_sheet: return kind == "sheet";
    case op_put_database:
    case op_put_row_body: return kind == "db";
    default: return false;
  }
}

// None means the operation may go on, the form QM_CHECK expects. The text operations get their own
// wording, which says that the surface holds no text.
std::optional<SurfaceError> check_kind(std::string_view kind, std::size_t op) {
  if (kind_accepts(kind, op)) return std::nullopt;
  if (op == op_append || op == op_insert || op == op_replace) {
    return fail(
        fill("{} is a text op; the {} surface holds no text", edit_op_names[op], protocol::repr_quote(kind)));
  }
  return fail(fill("{} does not apply to the {} surface", edit_op_names[op], protocol::repr_quote(kind)));
}

// ---- stage 3 helpers

std::optional<SurfaceError> check_chars(std::string_view op, std::string_view key, std::string_view text,
                                        std::size_t lo, std::size_t hi) {
  // Counts characters and not bytes, both ends included. A title of 201 characters gives "add_page
  // `title` holds 1 to 200 characters, not 201"; a `lo` of 0 lets an empty text through.
  const std::size_t n = char_count(text);
  if (n >= lo && n <= hi) return std::nullopt;
  return fail(fill("{} `{}` holds {} to {} characters, not {}", op, key, lo, hi, n));
}

// The length is in bytes, which equals characters for a key that passes, as all the allowed ones
// are ASCII. "a.b_1" passes; ".a" fails on its first character.
bool is_state_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  if (!is_ascii_alnum(static_cast<unsigned char>(key[0]))) return false;
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Evaluates a result, returns its error from the enclosing function, or else declares `var` with
// the value moved out. It expands to several statements and two names, so it needs a block of its
// own: hence the braces around the cases, and it cannot be the unbraced body of an `if`.
#define QM_TRY(var, expr)             \
  auto var##_r = (expr);              \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

// For checks that return an optional error: none goes on, a value is returned as the error. It is
// a single `if`, so it may follow another `if` without braces, as with "parent" in add_page, but
// an `else` after it would bind to the inner one.
#define QM_CHECK(expr)            \
  if (auto err_ = (expr)) return *err_

// Shows the order the parsers keep: read the members, check the kind, then check the contents. On
// a board, append without "text" is told about the missing member, while append with an empty
// "text" is told that the surface holds no text.
SurfaceResult<EditOp> parse_text_op(std::string_view kind, std::size_t op, const json::Object& obj) {
  switch (op) {
    case op_append: {
      QM_TRY(text, require_string("append", obj, "text"));
      QM_CHECK(check_kind(kind, op));
      if (text.empty()) return fail("append needs non-empty text");
      return EditOp(Append{std::move(text)});
    }
    case op_insert: {
      QM_TRY(index, read_index(obj));
      QM_TRY(text, require_string("insert", obj, "text"));
      // Comes ahead of the kind check, unlike the test for empty text. It also means the cast to
      // unsigned below cannot wrap a negative index into a huge one.
      if (index < 0) return fail("insert needs an index of 0 or more");
      QM_CHECK(check_kind(kind, op));
      if (text.empty()) return fail("insert needs non-empty text");
      return EditOp(Insert{static_cast<std::uint64_t>(index), std::move(text)});
    }
    default: {
      QM_TRY(old_text, require_string("replace", obj, "old"));
      QM_TRY(new_text, require_string("replace", obj, "new"));
      QM_CHECK(check_kind(kind, op));
      // "old" must hold something to look for; "new" may be empty.
      if (old_text.empty()) return fail("replace needs non-empty text");
      return EditOp(Replace{std::move(old_text), std::move(new_text)});
    }
  }
}

SurfaceResult<EditOp> parse_put_sheet(std::string_view kind, const json::Object& obj) {
  // Read leniently: a member that is not an object counts as absent here and
  // is refused after the kind check.
  auto lenient = [&](std::string_view key) -> std::optional<json::Object> {
    const json::Value* v = member(obj, key);
    if (v && v->is_object()) return *v->as_object();
    return std::nullopt;
  };
  PutSheet sheet{lenient("rows"), lenient("cols"), lenient("cells")};
  QM_CHECK(check_kind(kind, op_put_sheet));
  // Looks at the raw members again, since `lenient` has turned the malformed ones into absent
  // ones. A null is refused here, unlike in the optional members of other operations. With none of
  // the three present the operation still parses, with three empty optionals.
  for (std::string_view key : {"rows", "cols", "cells"}) {
    const json::Value* v = member(obj, key);
    if (v && !v->is_object()) return fail(fill("put_sheet `{}` must be an object", key));
  }
  return EditOp(std::move(sheet));
}

// Values that are not objects are first collected as empty optionals, so that the kind check can
// speak before they are refused. By the time `db` is returned each name is one of the five maps
// and each value is an object.
SurfaceResult<EditOp> parse_put_database(std::string_view kind, const json::Object& obj) {
  QM_TRY(writes, require_writes("put_database", obj));
  PutDatabase db;
  for (const auto& [name, value] : *writes) {
    db.writes.emplace_back(name, value.is_object() ? std::optional<json::Object>(*value.as_object())
                                                   : std::optional<json::Object>());
  }
  QM_CHECK(check_kind(kind, op_put_database));
  // The unknown names are echoed as any client value is, cut: each name,
  // and the list, which stops once it holds more than an echo shows.
  json::Array unknown;
  std::size_t unknown_chars = 0;
  bool non_object = false;
  for (const auto& [name, value] : *writes) {
    // The limit is tested before a name is added, so the list can pass it by one name and then
    // stops growing. A six-byte name adds 10 to the count. The loop itself goes on, because later
    // members still need the object test below.
    if (name != "dbs" && name != "props" && name != "rows" && name != "cells" && name != "views" &&
        unknown_chars <= protocol::ECHO_LIMIT) {
      unknown.emplace_back(protocol::cut_echo(name));
      unknown_chars += unknown.back().as_string()->size() + 4;
    }
    if (!value.is_object()) non_object = true;
  }
  if (!unknown.empty() || non_object) {
    return fail(fill("put_database writes only the dbs, props, rows, cells and views maps: {}",
                     protocol::cut_echo(render_value_text(json::Value(std::move(unknown))))));
  }
  return EditOp(std::move(db));
}

}  // namespace

// Each case reads the members in a fixed order and stops at the first problem, so a request with
// several faults gets one message, that of the earliest stage. The texts returned here carry no
// operation index; read_edit_op adds it.
SurfaceResult<EditOp> parse_edit_op(std::string_view kind, std::string_view name, const json::Object& obj) {
  const auto found = op_index(name);
  if (!found) return fail(fill("no edit op {}", protocol::quote_echo(name)));
  const std::size_t op = *found;
  switch (op) {
    case op_append:
    case op_insert:
    case op_replace:
      return parse_text_op(kind, op, obj);
    case op_add_page: {
      QM_TRY(title, require_string("add_page", obj, "title"));
      QM_TRY(by, require_string("add_page", obj, "by"));
      QM_TRY(parent, optional_parent("add_page", obj));
      QM_CHECK(check_kind(kind, op));
      QM_CHECK(check_chars("add_page", "title", title, 1, 200));
      QM_CHECK(check_chars("add_page", "by", by, 1, 255));
      // A parent that is given may be empty, as the lower bound is 0; an absent or null one is not
      // checked at all.
      if (parent) QM_CHECK(check_chars("add_page", "parent", *parent, 0, 64));
      return EditOp(AddPage{std::move(title), std::move(by), std::move(parent)});
    }
    case op_put_elements: {
      QM_TRY(list, require_list("put_elements", obj, "elements"));
      QM_CHECK(check_kind(kind, op));
      // Must run before collect_objects, which would otherwise drop the members that are not
      // objects instead of having them refused.
      if (auto refusal = check_put_elements(*list)) return fail(std::move(*refusal));
      return EditOp(PutElements{collect_objects(*list)});
    }
    case op_delete_element: {
      QM_TRY(id, require_string("delete_element", obj, "id"));
      QM_CHECK(check_kind(kind, op));
      QM_CHECK(check_chars("delete_element", "id", id, 1, 128));
      return EditOp(DeleteElement{std::move(id)});
    }
    case op_put_cards: {
      QM_TRY(list, require_list("put_cards", obj, "cards"));
      QM_CHECK(check_kind(kind, op));
      if (auto refusal = check_put_cards(*list)) return fail(std::move(*refusal));
      return EditOp(PutCards{collect_objects(*list)});
    }
    case op_put_columns: {
      QM_TRY(list, require_list("put_columns", obj, "columns"));
      QM_CHECK(check_kind(kind, op));
      if (auto refusal = check_put_columns(*list)) return fail(std::move(*refusal));
      return EditOp(PutColumns{collect_objects(*list)});
    }
    case op_put_sheet:
      return parse_put_sheet(kind, obj);
    case op_put_database:
      return parse_put_database(kind, obj);
    case op_put_row_body: {
      QM_TRY(db, require_string("put_row_body", obj, "db"));
      QM_TRY(row, require_string("put_row_body", obj, "row"));
      QM_TRY(text, require_string("put_row_body", obj, "text"));
      QM_TRY(append, optional_append("put_row_body", obj));
      QM_CHECK(check_kind(kind, op));
      // The ids are bounded but "text" is not, and it may be empty. `append` is passed on as an
      // optional, so leaving it out stays distinct from false.
      QM_CHECK(check_chars("put_row_body", "db", db, 1, 64));
      QM_CHECK(check_chars("put_row_body", "row", row, 1, 128));
      return EditOp(PutRowBody{std::move(db), std::move(row), std::move(text), append});
    }
    case op_add_post: {
      QM_TRY(post_id, require_string("add_post", obj, "post_id"));
      QM_TRY(artifact_type, require_string("add_post", obj, "artifact_type"));
      QM_TRY(fields, optional_fields("add_post", obj));
      QM_TRY(created, optional_count("add_post", obj, "created"));
      QM_CHECK(check_kind(kind, op));
      // A wider bound than the id rule of the composer: an id of 40 characters parses here and is
      // refused later by add_post, through is_usable_post_id.
      QM_CHECK(check_chars("add_post", "post_id", post_id, 1, 128));
      QM_CHECK(check_chars("add_post", "artifact_type", artifact_type, 1, 64));
      return EditOp(AddPost{std::move(post_id), std::move(artifact_type), std::move(fields), created});
    }
    case op_set_status: {
      QM_TRY(post_id, require_string("set_status", obj, "post_id"));
      QM_TRY(status, require_string("set_status", obj, "status"));
      QM_TRY(at, optional_count("set_status", obj, "at"));
      QM_CHECK(check_kind(kind, op));
      QM_CHECK(check_chars("set_status", "post_id", post_id, 1, 128));
      // Bounds the length alone; whether the status is a known one is decided by set_status when
      // the operation runs.
      QM_CHECK(check_chars("set_status", "status", status, 1, 32));
      return EditOp(SetStatus{std::move(post_id), std::move(status), at});
    }
    case op_open_post: {
      QM_TRY(post_id, require_string("open_post", obj, "post_id"));
      QM_CHECK(check_kind(kind, op));
      QM_CHECK(check_chars("open_post", "post_id", post_id, 1, 128));
      return EditOp(OpenPost{std::move(post_id)});
    }
    case op_set_app_state: {
      QM_TRY(key, require_string("set_app_state", obj, "key"));
      QM_CHECK(check_kind(kind, op));
      // A missing "value" is refused, while a "value" of null goes through as JSON null, which
      // asks for deletion. The two must not be folded together as absent_or_null does elsewhere.
      const json::Value* value = member(obj, "value");
      if (!is_state_key(key) || !value) {
        return fail("set_app_state needs a state key and a value (null deletes)");
      }
      return EditOp(SetAppState{std::move(key), *value});
    }
    case op_save_version: {
      QM_TRY(name_text, require_string("save_version", obj, "name"));
      QM_TRY(by, require_string("save_version", obj, "by"));
      QM_CHECK(check_kind(kind, op));
      QM_CHECK(check_chars("save_version", "name", name_text, 1, 200));
      QM_CHECK(check_chars("save_version", "by", by, 1, 255));
      return EditOp(SaveVersion{std::move(name_text), std::move(by)});
    }
    // Stands for restore_version, the one operation without a case above: op_index returns
    // positions in edit_op_names and nothing else.
    default: {
      QM_TRY(ref, require_string("restore_version", obj, "ref"));
      QM_TRY(by, require_string("restore_version", obj, "by"));
      QM_CHECK(check_kind(kind, op));
      QM_CHECK(check_chars("restore_version", "ref", ref, 1, 200));
      QM_CHECK(check_chars("restore_version", "by", by, 1, 255));
      return EditOp(RestoreVersion{std::move(ref), std::move(by)});
    }
  }
}

#undef QM_TRY
#undef QM_CHECK

// Wraps a failure with the position of the operation in the request, counted from 0: an empty
// append in third place gives "op 2: append needs non-empty text. Nothing was written."
boost::system::result<EditOp, EditOpFailure> read_edit_op(const json::Value& member_value, std::size_t index,
                                                          std::string_view kind) {
  auto invalid = [&](std::string_view message) {
    return EditOpFailure{false, fill("op {}: {}. Nothing was written.", index, message)};
  };
  const json::Object* obj = member_value.as_object();
  if (!obj) return invalid(fill("not an edit op: {}", protocol::cut_echo(render_value_text(member_value))));
  const json::Value* name = member(*obj, "op");
  if (!name) return invalid("not an edit op: None");
  if (!name->is_string()) return invalid(fill("not an edit op: {}", protocol::cut_echo(render_value_text(*name))));
  // The name is looked up here, ahead of parse_edit_op, because an unknown operation needs the
  // `unsupported` flag and with it another error code. parse_edit_op would report it as a plain
  // SurfaceError, which would end up as invalid_op.
  if (!op_index(*name->as_string())) {
    return EditOpFailure{true, fill("op {}: no edit op {}", index, protocol::quote_echo(*name->as_string()))};
  }
  auto op = parse_edit_op(kind, *name->as_string(), *obj);
  if (!op) return invalid(op.error().message);
  return std::move(*op);
}

// Nothing is returned both at the end of the list and on a failure, so a caller has to look at
// failure() once the loop ends. The failure is kept, and further calls return nothing without
// reading the members after the bad one.
std::optional<EditOp> EditOpReader::next() {
  if (failure_ || index_ >= ops_->size()) return std::nullopt;
  const std::size_t i = index_++;
  auto op = read_edit_op((*ops_)[i], i, kind_);
  if (!op) {
    failure_ = op.error();
    return std::nullopt;
  }
  return std::move(*op);
}

// All or nothing: when one member fails, the operations already read are dropped and the failure
// is returned in their place. An empty list gives an empty vector.
boost::system::result<std::vector<EditOp>, EditOpFailure> read_edit_ops(const json::Array& ops,
                                                                        std::string_view kind) {
  std::vector<EditOp> out;
  out.reserve(ops.size());
  EditOpReader reader(ops, std::string(kind));
  while (auto op = reader.next()) out.push_back(std::move(*op));
  if (reader.failure()) return *reader.failure();
  return out;
}

}  // namespace qm::surfaces
