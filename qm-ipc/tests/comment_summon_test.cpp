// The ops "comment" and "summon" without sockets: a comment anchored on a
// detached Doc surface writes nothing and sends nothing, handle errors pass
// through unchanged, and a summon by grant reads a decision cache filled by
// hand (the grant form's argument checks, each refusal of the cache, and
// the action built from the grant).
#include <gtest/gtest.h>

#include "qm/decision/cache.hpp"
#include "qm/decision/client.hpp"
#include "qm/ipc/ops/messages.hpp"
#include "qm/surfaces/text_position.hpp"
#include "surface_ops_support.hpp"

namespace qm::ipc {
namespace {

using protocol::ErrorCode;
using testing::parse;
using testing::SurfaceOps;

// Flattens a result into one string, the reply's JSON on success and "code: message" on failure,
// so that a table of cases can hold both kinds of outcome and compare them with one EXPECT_EQ.
std::string outcome(const protocol::Result<json::Value>& r) {
  if (r) return json::write(*r);
  return std::string(protocol::error_code_text(r.error().code)) + ": " + r.error().message;
}

// Calls run_comment straight on the fixture's connection, so the strings compared are the op's
// bare outcome, without the id and "ok" that a reply carries.
class CommentOp : public SurfaceOps {
 protected:
  std::string comment(std::string_view args) { return outcome(run_comment(*connection, parse(args))); }

  // Puts text into the Doc directly instead of through an edit request. The transaction is
  // declared after the lock, so it is destroyed first and ends while the document is still held
  // for writing.
  static void write_text(session::WarmSession& surface, const std::string& text) {
    session::DocWriteLock doc = surface.write_doc();
    auto root = surfaces::ensure_root_text(doc.doc(), "markdown").value();
    auto txn = doc.doc().write_txn();
    root.insert(txn, 0, text);
  }
};

TEST_F(CommentOp, AnchorsOnTheDocAndWritesNothing) {
  auto surface = open("h1", "markdown");
  write_text(*surface, "hello brave world");
  // Subscribed, and the fingerprint taken, only after the text is in place, so that any difference
  // seen at the end comes from the comments and not from the setup.
  auto sub = surface->subscribe();
  const std::string before = surface->document_fingerprint();
  // The body quotes the passage as "> brave", then a blank line, then the mention put in front of
  // the text. The same anchor appears twice, inside the event's content and beside the action.
  EXPECT_EQ(
      comment(R"({"handle":"h1","quote":"brave","text":"nice","mentions":["@a:x"]})"),
      R"({"action":{"action":"comment","body":"> brave\n\n@a:x nice","content":{"vondel.collab.doc.comment":{"anchor":{"end":"AAELAA==","nth":0,"quote":"brave","start":"AAEGAA=="},"v":1}},"event_type":"m.room.message","room":"!room:example.org","type":"CommentAction"},"anchor":{"end":"AAELAA==","nth":0,"quote":"brave","start":"AAEGAA=="}})");
  // "world" is the end of the text, with no character after it to pin to, and its end position is
  // written in another form than the one after "brave".
  EXPECT_EQ(comment(R"({"handle":"h1","quote":"world","text":"x"})").find(R"("end":"AQhtYXJrZG93bgA=")") !=
                std::string::npos,
            true);
  EXPECT_EQ(surface->document_fingerprint(), before);
  EXPECT_TRUE(drain(sub).updates.empty());
  EXPECT_EQ(surface->queued_writes(), 0u);
}

// Just a new comment with a quote needs a Doc surface: the board and the html surface refuse it,
// yet a reply on the board and a resolve on the html surface go through, since neither carries a
// quote.
TEST_F(CommentOp, HandlesKindsAndAnEmptyDoc) {
  auto board = open("h1", "board");
  auto fresh = open("h2", "markdown");
  auto html = open("h3", "html");
  auto sub = fresh->subscribe();
  const struct {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"quote":"a","text":"b"})", "invalid_op: `handle` is required"},
      {R"({"handle":"h9","quote":"a","text":"b"})", "not_found: no handle h9 on this connection"},
      {R"({"handle":"h1","quote":"a","text":"b"})",
       "invalid_op: comments are pinned to the Doc; the 'board' surface has none"},
      {R"({"handle":"h3","quote":"a","text":"b"})",
       "invalid_op: comments are pinned to the Doc; the 'html' surface has none"},
      {R"({"handle":"h1","reply_to":"$t","text":"b"})",
       R"({"action":{"action":"reply","body":"b","content":{"m.relates_to":{"event_id":"$t","rel_type":"m.thread"}},"event_type":"m.room.message","reply_to":"$t","room":"!room:example.org","type":"CommentAction"}})"},
      {R"({"handle":"h3","resolve":"$c","resolved":false})",
       R"({"action":{"action":"resolve","body":"","content":{"m.relates_to":{"event_id":"$c","rel_type":"m.reference"},"resolved":false},"event_type":"vondel.collab.doc.resolve","room":"!room:example.org","type":"CommentAction"}})"},
      // A Doc that has no text yet: its root is made without writing.
      {R"({"handle":"h2","quote":"a","text":"b"})", "invalid_op: the quoted text is not in the document: a"},
  };
  for (const auto& c : cases) EXPECT_EQ(comment(c.args), c.want) << c.args;
  // The subscription is on h2, so this guards the last case, the one that looks for a quote in a
  // Doc without text.
  EXPECT_TRUE(drain(sub).updates.empty());
}

// A decision client whose cache the test fills by hand.
struct Decider {
  std::shared_ptr<decision::DecisionClient> client =
      std::make_shared<decision::DecisionClient>(decision::DecisionClientConfig{}, runtime::LogSink{}, nullptr);
  // A fixed instant in seconds, passed both when a decision is stored and when it is read, so that
  // expiry here does not depend on the system's clock.
  static constexpr double now = 1'800'000'000.0;

  // The room is given here and not in the summon's arguments: the action built from a grant must
  // name the room stored with the decision.
  void cache(std::string_view task_ref, std::string_view decision) {
    client->cache().cache_decision(task_ref, "!decided:example.org", parse(decision), now);
  }
  std::string summon(std::string_view args, double at = now) {
    return outcome(summon_from_grant(client.get(), parse(args), at));
  }
};

TEST(SummonByGrant, FromAFilledCache) {
  Decider d;
  // Entry 1 has spaces around its mxid: they are trimmed in the body and the content but kept in
  // the action's own "invitee". Entry 2 has no mxid, yet counts towards the 3 grants, so index 2
  // passes the range check and fails on the entry itself, while index 3 is out of range.
  d.cache("t1", R"({"collaborators":{"summon":[{"mxid":"@a:x","kind":"board"},
                                                 {"mxid":" @b:y ","kind":"markdown-0a1b2c3d","context":"the intro"},
                                                 {"kind":"sheet"}]}})");
  // `task_ref` is checked before `index`, as the [1] case shows, which has neither. An index must
  // be written as an integer that fits 64 signed bits: 0.0, 1e0, "1" and 9223372036854775808 (one
  // past the largest) count as absent, while -1 is an integer and is refused by the range check
  // instead.
  const struct {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"task_ref":"t1","index":1})",
       "{\"action\":{\"body\":\"@b:y \u2014 you're needed in \\\"a page\\\" in this room's Doc.\\n\\n> the intro\","
       R"("content":{"m.mentions":{"user_ids":["@b:y"]},"vondel.collab.doc.summon":{"context":"the intro","invitee":"@b:y","kind":"markdown-0a1b2c3d","room_id":"!decided:example.org","v":3}},)"
       R"("event_type":"m.room.message","invitee":" @b:y ","kind":"markdown-0a1b2c3d","origin":"bundle","room":"!decided:example.org","task_ref":"t1","type":"SummonAction"}})"},
      {R"({"task_ref":"t1","index":3})", "not_permitted: the bundle for 't1' grants 3 summon(s)"},
      {R"({"task_ref":"t1","index":-1})", "not_permitted: the bundle for 't1' grants 3 summon(s)"},
      {R"({"task_ref":"t1","index":2})", "invalid_op: the summon entry has no 'mxid' string"},
      {R"({"task_ref":"t2","index":0})", "decision_expired: no live bundle for 't2'; decide again"},
      {R"({"task_ref":"t1","index":0.0})", "invalid_op: `index` is required"},
      {R"({"task_ref":"t1","index":1e0})", "invalid_op: `index` is required"},
      {R"({"task_ref":"t1","index":"1"})", "invalid_op: `index` is required"},
      {R"({"task_ref":"t1","index":9223372036854775808})", "invalid_op: `index` is required"},
      {R"({"task_ref":"t1"})", "invalid_op: `index` is required"},
      {R"({"index":0})", "invalid_op: `task_ref` is required"},
      {R"({"explicit":"true","index":0})", "invalid_op: `task_ref` is required"},
      {R"([1])", "invalid_op: `task_ref` is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(d.summon(c.args), c.want) << c.args;
  // The refusals above have not used up the decision: entry 0 can still be summoned.
  EXPECT_TRUE(d.summon(R"({"task_ref":"t1","index":0})").starts_with(R"({"action":{"body":"@a:x )"));

  // Ten minutes later the decision has run out.
  EXPECT_EQ(d.summon(R"({"task_ref":"t1","index":0})", Decider::now + 600),
            "decision_expired: no live bundle for 't1'; decide again");
  // A refused bundle: its own error, until the mark runs out.
  d.client->cache().mark_unverified("t1", Decider::now);
  // The same request at the same instant succeeded above; the mark alone turns it into a refusal.
  EXPECT_EQ(d.summon(R"({"task_ref":"t1","index":0})"),
            "decision_unverified: the bundle for 't1' failed verification; decide again");
}

// A task reference of any length is quoted cut to 64 characters.
TEST(SummonByGrant, ATaskReferenceIsQuotedCut) {
  Decider d;
  const std::string huge(100000, 't');
  EXPECT_EQ(d.summon(R"({"task_ref":")" + huge + R"(","index":0})"),
            "decision_expired: no live bundle for '" + std::string(64, 't') + "\u2026'; decide again");
  // Marked under the whole reference, and found by it: the cut shows in the message.
  d.client->cache().mark_unverified(huge, Decider::now);
  EXPECT_EQ(d.summon(R"({"task_ref":")" + huge + R"(","index":0})"),
            "decision_unverified: the bundle for '" + std::string(64, 't') + "\u2026' failed verification; decide again");
}

// A missing client gives the same error as a client with nothing cached for the task, so a caller
// need not tell the two apart.
TEST(SummonByGrant, WithoutADecisionClient) {
  EXPECT_EQ(outcome(summon_from_grant(nullptr, parse(R"({"task_ref":"t","index":0})"), 0)),
            "decision_expired: no live bundle for 't'; decide again");
}

}  // namespace
}  // namespace qm::ipc
