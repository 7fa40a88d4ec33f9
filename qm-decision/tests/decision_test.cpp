// Decisions: the shape check's rules in their order, the local fallback and
// the continue target.
#include "qm/decision/decision.hpp"

#include <gtest/gtest.h>

#include "test_json.hpp"

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

namespace qm::decision {
namespace {

using testing::js;

// This decision has no surface member, which chat delivery accepts. Its task_ref is the string
// "5", matching the id that the test passes to validate_decision.
constexpr const char* GOOD =
    R"({"task_ref":"5","delivery":"chat","context":[],"collaborators":{"summon":[],"review":[]},)"
    R"("reply":{"where":"room","shape":"answer"}})";

// GOOD with one member replaced (or removed with null_out).
json::Value with(std::string_view key, const char* value) {
  // GOOD is parsed afresh on every call, so a change made for one row can't reach another.
  json::Value d = js(GOOD);
  if (value == nullptr) {
    d.as_object()->erase(std::string(key));
  } else {
    // The value is JSON text, not a plain string. A JSON string needs its own quotes, as in
    // "\"Chat\"", and a bare "5" becomes the number 5, which is why that row answers another task.
    d.set(std::string(key), js(value));
  }
  return d;
}

// Rows that break two rules pin the order of the checks: a numeric task_ref together with delivery
// "nope" reports the task first. Comparisons are case-sensitive, so "Chat" is an unknown delivery.
// For chat, a null surface counts the same as a missing one.
TEST(ValidateDecision, ReportsTheFirstBrokenRule) {
  struct Case {
    json::Value decision;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {js(GOOD), nullptr},
      {js("[]"), "not an object"},
      {with("task_ref", "5"), "answers another task"},
      {with("task_ref", nullptr), "answers another task"},
      {js(R"({"task_ref":5,"delivery":"nope"})"), "answers another task"},
      {with("delivery", "\"Chat\""), "unknown delivery"},
      {with("surface", "null"), nullptr},
      {with("surface", R"({"mode":"create"})"), "surface does not match delivery"},
      {[] {
         // Delivery "both" needs a surface, and a JSON null doesn't count as one.
         json::Value d = with("delivery", "\"both\"");
         d.set("surface", json::Value());
         return d;
       }(),
       "surface does not match delivery"},
      {[] {
         // Here a surface is present as the delivery demands, so the check moves on to its content
         // and refuses the capitalised mode.
         json::Value d = with("delivery", "\"surface\"");
         d.set("surface", js(R"({"mode":"Continue"})"));
         return d;
       }(),
       "malformed surface"},
      {[] {
         // A string is not null, so it gets past the delivery match and fails as a malformed
         // surface instead.
         json::Value d = with("delivery", "\"surface\"");
         d.set("surface", js("\"html\""));
         return d;
       }(),
       "malformed surface"},
      {[] {
         // A continued db surface is accepted without a target; continue_target likewise gives
         // "db" for that kind without using the target.
         json::Value d = with("delivery", "\"both\"");
         d.set("surface", js(R"({"mode":"continue","kind":"db"})"));
         return d;
       }(),
       nullptr},
      {with("context", R"([{}])"), "malformed context"},
      {with("context", R"([{"type":"file"}])"), "malformed context"},
      {with("context", R"([{"type":"page","ref":1}])"), nullptr},
      {with("context", R"({})"), "malformed context"},
      {with("collaborators", R"({"summon":[]})"), "malformed collaborators"},
      {with("collaborators", R"({"summon":{},"review":[]})"), "malformed collaborators"},
      {with("reply", R"({"where":"thread","shape":"one_line_pointer"})"), nullptr},
      {with("reply", R"({"where":"dm","shape":"answer"})"), "malformed reply"},
      {with("reply", nullptr), "malformed reply"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto reason = validate_decision(cases[i].decision, "5");
    if (cases[i].reason == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which means reason holds a
      // value by the time it is dereferenced.
      EXPECT_FALSE(reason) << i << ": " << *reason;
    } else {
      // An unexpected acceptance shows up as "(accepted)" in the mismatch, and no empty optional
      // is dereferenced.
      EXPECT_EQ(reason.value_or("(accepted)"), cases[i].reason) << i;
    }
  }
}

// The thread root wins over reply_to when a task has both. With neither, the context is empty and
// the reply goes to the room. A task that isn't an object still gets a complete decision, with
// "task" as its task_ref.
TEST(LocalFallback, AnswersInTheThreadWhenThereIsOne) {
  struct Case {
    const char* task;
    const char* decision;
  } cases[] = {
      {R"({"id":"t","thread_root":"$root","reply_to":"$reply"})",
       R"({"collaborators":{"handoff":null,"review":[],"summon":[]},"context":[{"ref":"$root","type":"thread"}],)"
       R"("delivery":"chat","policy_version":"local-fallback-1","reply":{"shape":"answer","where":"thread"},)"
       R"("surface":null,"task_ref":"t"})"},
      {R"({"id":"t","reply_to":"$reply"})",
       R"({"collaborators":{"handoff":null,"review":[],"summon":[]},"context":[{"ref":"$reply","type":"thread"}],)"
       R"("delivery":"chat","policy_version":"local-fallback-1","reply":{"shape":"answer","where":"thread"},)"
       R"("surface":null,"task_ref":"t"})"},
      {R"("not a task")",
       R"({"collaborators":{"handoff":null,"review":[],"summon":[]},"context":[],)"
       R"("delivery":"chat","policy_version":"local-fallback-1","reply":{"shape":"answer","where":"room"},)"
       R"("surface":null,"task_ref":"task"})"},
  };
  // Comparing the whole written text also catches extra members, and the expected strings rely on
  // the writer putting keys in sorted order.
  for (const Case& c : cases) EXPECT_EQ(json::write(local_fallback_decision(js(c.task))), c.decision) << c.task;
}

// Kind db is its own target, so the 7 in the first row is ignored. Kind html needs a non-empty
// string target, and mode "create" yields none whatever else is set.
TEST(ContinueTarget, ReadsContinuedSurfacesOnly) {
  struct Case {
    const char* surface;
    const char* target;  // nullptr: none
  } cases[] = {
      {R"({"mode":"continue","kind":"db","target":7})", "db"},
      {R"({"mode":"continue","kind":"html","target":"board"})", "board"},
      {R"({"mode":"continue","kind":"html","target":""})", nullptr},
      {R"({"mode":"continue","kind":"html"})", nullptr},
      {R"({"mode":"continue","kind":"html","target":5})", nullptr},
      {R"({"mode":"create","kind":"db","target":"x"})", nullptr},
      {R"({})", nullptr},
      {R"(null)", nullptr},
  };
  for (const Case& c : cases) {
    // The decision holds nothing but the surface, so continue_target has to work without the other
    // members.
    json::Value decision = json::Value::object();
    decision.set("surface", js(c.surface));
    auto target = continue_target(decision);
    if (c.target == nullptr) {
      EXPECT_FALSE(target) << c.surface;
    } else {
      EXPECT_EQ(target.value_or("(none)"), c.target) << c.surface;
    }
  }
}

}  // namespace
}  // namespace qm::decision
