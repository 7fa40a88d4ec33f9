// Shape check, local fallback and continue target of decisions; see
// decision.hpp.
#include "qm/decision/decision.hpp"

#include "qm/decision/values.hpp"

namespace qm::decision {

using json::Value;

namespace {

// A null `s`, meaning the member is absent or not a string, matches nothing, so callers pass a
// find_string result straight in without testing it first.
bool is_one_of(const std::string* s, std::initializer_list<std::string_view> allowed) {
  if (s == nullptr) return false;
  for (std::string_view a : allowed) {
    if (*s == a) return true;
  }
  return false;
}

bool is_array(const Value* v) { return v != nullptr && v->is_array(); }

}  // namespace

// Rules run in a fixed order and the first one broken is the answer, so a decision for another
// task is reported as such even when its surface is malformed too.
std::optional<std::string> validate_decision(const Value& decision, std::string_view task_ref) {
  if (!decision.is_object()) return "not an object";
  const std::string* ref = decision.find_string("task_ref");
  if (ref == nullptr || *ref != task_ref) return "answers another task";
  const std::string* delivery = decision.find_string("delivery");
  if (!is_one_of(delivery, {"surface", "chat", "both"})) return "unknown delivery";
  const Value* surface = decision.find("surface");
  // A JSON null surface counts as an absent one from here on, which lets the next rule test a
  // single pointer.
  if (surface != nullptr && surface->is_null()) surface = nullptr;
  // Both sides must agree: "chat" needs no surface, while "surface" and "both" need one. For
  // "chat" with a surface object the sides are true and false, so it is refused. `delivery` cannot
  // be null here, since is_one_of has already rejected that.
  if ((*delivery == "chat") != (surface == nullptr)) return "surface does not match delivery";
  if (surface != nullptr && !(surface->is_object() && is_one_of(surface->find_string("mode"), {"create", "continue"}))) {
    return "malformed surface";
  }
  const Value* context = decision.find("context");
  if (!is_array(context)) return "malformed context";
  for (const Value& entry : *context->as_array()) {
    if (!entry.is_object() || entry.as_object()->empty() ||
        !is_one_of(entry.find_string("type"), {"db", "thread", "readme", "page"})) {
      return "malformed context";
    }
  }
  const Value* collaborators = decision.find("collaborators");
  // Both lists must be present, even if empty; "handoff" is not checked.
  if (collaborators == nullptr || !collaborators->is_object() || !is_array(collaborators->find("summon")) ||
      !is_array(collaborators->find("review"))) {
    return "malformed collaborators";
  }
  const Value* reply = decision.find("reply");
  if (reply == nullptr || !reply->is_object() || !is_one_of(reply->find_string("where"), {"room", "thread"}) ||
      !is_one_of(reply->find_string("shape"), {"answer", "one_line_pointer"})) {
    return "malformed reply";
  }
  return std::nullopt;
}

Value local_fallback_decision(const Value& task) {
  // Points into `task`, so the value is copied when it goes into the context entry. A
  // "thread_root" that is not truthy, such as null, falls through to "reply_to".
  const Value* ref = nullptr;
  if (const Value* t = task.find("thread_root"); is_truthy(t)) {
    ref = t;
  } else if (const Value* r = task.find("reply_to"); is_truthy(r)) {
    ref = r;
  }
  Value context = Value::array();
  if (ref != nullptr) {
    Value entry = Value::object();
    entry.set("type", Value("thread"));
    entry.set("ref", *ref);
    context.push_back(std::move(entry));
  }
  Value collaborators = Value::object();
  collaborators.set("summon", Value::array());
  collaborators.set("review", Value::array());
  collaborators.set("handoff", Value());
  Value reply = Value::object();
  // The same `ref` decides the context entry and the place of the reply, so a "thread" reply comes
  // with the thread to read.
  reply.set("where", Value(ref != nullptr ? "thread" : "room"));
  reply.set("shape", Value("answer"));

  Value decision = Value::object();
  decision.set("policy_version", Value("local-fallback-1"));
  const Value* id = task.find("id");
  // Without a usable id the decision still carries a reference, the fixed text "task".
  decision.set("task_ref", is_truthy(id) ? *id : Value("task"));
  decision.set("delivery", Value("chat"));
  // A null surface goes with "chat" delivery, the pairing validate_decision demands.
  decision.set("surface", Value());
  decision.set("context", std::move(context));
  decision.set("collaborators", std::move(collaborators));
  decision.set("reply", std::move(reply));
  return decision;
}

std::optional<std::string> continue_target(const Value& decision) {
  const Value* surface = decision.find("surface");
  if (surface == nullptr || !surface->is_object() || !is_truthy(*surface)) return std::nullopt;
  const std::string* mode = surface->find_string("mode");
  if (mode == nullptr || *mode != "continue") return std::nullopt;
  const Value* target = surface->find("target");
  // The target must be truthy even for a "db" surface, whose result does not use the target's
  // text.
  if (!is_truthy(target)) return std::nullopt;
  // The kind is tested before the target: kind "db" with target "notes" gives "db", while kind
  // "page" with target "readme" gives "readme". A truthy target that is not a string gives nothing
  // unless the kind is "db".
  if (const std::string* kind = surface->find_string("kind"); kind && *kind == "db") return "db";
  if (const std::string* t = target->as_string()) return *t;
  return std::nullopt;
}

}  // namespace qm::decision
