// The room digest; see room_digest.hpp.
#include "qm/ipc/ops/room_digest.hpp"

#include "qm/json/fill.hpp"
#include "qm/session/warm.hpp"
#include "qm/surfaces/views.hpp"

namespace qm::ipc {

using json::Value;

namespace {

Value read_empty_params(const session::WarmSession& session, std::string_view view) {
  auto value = [&] {
    session::DocReadLock doc = session.read_doc();
    return surfaces::read_view(doc.doc(), session.kind(), std::nullopt, view, Value::object());
  }();
  return value ? std::move(*value) : Value();
}

Value copy_or(const Value* value, Value otherwise) { return value ? *value : std::move(otherwise); }

// `key`: the database's key in the view's "dbs" object, its id when the
// record does not name one itself.
void add_db(json::Array& dbs, const Value& db, const Value& key) {
  Value entry = Value::object();
  entry.set("id", copy_or(db.find("id"), key));
  entry.set("title", copy_or(db.find("title"), Value("")));
  entry.set("template", copy_or(db.find("template"), Value()));
  dbs.push_back(std::move(entry));
}

}  // namespace

Value room_digest(const std::vector<std::shared_ptr<session::WarmSession>>& in_room) {
  json::Array surfaces;
  json::Array dbs;
  json::Array live;
  for (const std::shared_ptr<session::WarmSession>& session : in_room) {
    const std::string& kind = session->kind();
    live.emplace_back(kind);
    if (!session->status().is_live()) continue;
    if (kind == "html" || kind == "markdown") {
      Value main = Value::object();
      main.set("kind", Value(kind));
      surfaces.push_back(std::move(main));
      Value pages = read_empty_params(*session, "pages");
      if (const json::Array* list = pages.as_array()) {
        for (const Value& page : *list) {
          const std::string* id = page.find_string("id");
          if (id == nullptr) continue;
          Value entry = Value::object();
          entry.set("kind", Value(qm::fill("{}-{}", kind, *id)));
          entry.set("title", copy_or(page.find("title"), Value("")));
          surfaces.push_back(std::move(entry));
        }
      }
    } else if (kind == "db") {
      // The database view keys the room's databases by id: their values, in
      // key order, are the databases, and a record without an "id" of its
      // own has its key for one. (A list is taken as it is.)
      Value database = read_empty_params(*session, "database");
      if (const Value* held = database.find("dbs")) {
        if (const json::Object* by_id = held->as_object()) {
          for (const auto& [id, db] : *by_id) add_db(dbs, db, Value(id));
        } else if (const json::Array* list = held->as_array()) {
          for (const Value& db : *list) add_db(dbs, db, Value());
        }
      }
    }
  }
  Value out = Value::object();
  out.set("dbs", Value(std::move(dbs)));
  out.set("live", Value(std::move(live)));
  out.set("surfaces", Value(std::move(surfaces)));
  return out;
}

}  // namespace qm::ipc
