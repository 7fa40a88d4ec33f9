// The decide request builder: the field rules, the list rule and its two
// refusals, the digest merge, and the byte budget at its edges.
#include "qm/decision/request.hpp"
#include "qm/decision/decision.hpp"

#include <gtest/gtest.h>

#include "test_json.hpp"

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::decision {
namespace {

using testing::js;
using testing::compact;

TEST(BuildDecideRequest, NormalisesTheTask) {
  struct Case {
    const char* task;
    const char* expected_task;  // nullptr: refused with `error`
    const char* error = nullptr;
  } cases[] = {
      {R"({"room":"r"})",
       R"({"id":"task","mentions":[],"origin":"message","room":"r","sender":"@unknown:invalid","text":""})"},
      {R"("just text")",
       R"({"id":"task","mentions":[],"origin":"message","room":"r","sender":"@unknown:invalid","text":""})"},
      {R"({"id":"t1","text":5,"sender":"","origin":"Summon","thread_root":"","reply_to":"$e"})",
       R"({"id":"t1","mentions":[],"origin":"message","reply_to":"$e","room":"r","sender":"@unknown:invalid","text":""})"},
      {R"({"origin":"summon"})",
       R"({"id":"task","mentions":[],"origin":"message","room":"r","sender":"@unknown:invalid","text":""})"},
      {R"({"origin":"summon","summon":{"kind":0}})",
       R"({"id":"task","mentions":[],"origin":"message","room":"r","sender":"@unknown:invalid","text":""})"},
      {R"({"origin":"summon","summon":{"kind":true,"context":"c"}})",
       R"({"id":"task","mentions":[],"origin":"summon","room":"r","sender":"@unknown:invalid","summon":{"context":"c","kind":""},"text":""})"},
      {R"({"origin":"surface_request","mentions":"ab"})",
       R"({"id":"task","mentions":["a","b"],"origin":"surface_request","room":"r","sender":"@unknown:invalid","text":""})"},
      {R"({"mentions":{"@b:x":1,"@a:x":2}})",
       R"({"id":"task","mentions":["@a:x","@b:x"],"origin":"message","room":"r","sender":"@unknown:invalid","text":""})"},
      {R"({"mentions":["",3,"@a:x"]})",
       R"({"id":"task","mentions":["@a:x"],"origin":"message","room":"r","sender":"@unknown:invalid","text":""})"},
      {R"({"mentions":true})", nullptr, "`mentions` is not iterable"},
  };
  for (const Case& c : cases) {
    auto request = build_decide_request(js(c.task), "r");
    if (c.expected_task == nullptr) {
      ASSERT_FALSE(request) << c.task;
      EXPECT_EQ(request.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(request) << c.task;
    EXPECT_EQ(compact(request->task()), c.expected_task) << c.task;
    EXPECT_EQ(compact(*request->value.find("digest")), R"({"dbs":[],"live":[],"members":[],"surfaces":[]})");
    EXPECT_EQ(compact(*request->value.find("v")), "1");
  }
}

TEST(BuildDecideRequest, CutsByCharactersAndCaps) {
  std::string long_id(300, 'x');
  long_id += "é";
  json::Value task = json::Value::object();
  task.set("id", json::Value("é" + long_id));
  json::Value mentions = json::Value::array();
  for (int i = 0; i < 40; ++i) mentions.push_back(json::Value("@m" + std::to_string(i) + ":x"));
  task.set("mentions", mentions);
  auto request = build_decide_request(task, std::string(300, 'r'));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->task_ref(), "é" + std::string(254, 'x'));
  EXPECT_EQ(request->task().find_string("room")->size(), 255u);
  const json::Array& kept = *request->task().find("mentions")->as_array();
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(*kept.back().as_string(), "@m31:x");
}

TEST(BuildDecideRequest, DigestEntryRules) {
  const json::Value digest = js(R"({
    "surfaces": [{"kind":"html","title":"T","updated":12}, {"title":"no kind"}, {"kind":"a","updated":true},
                 {"kind":"b","updated":-1}, {"kind":"c","updated":1.5}, {"kind":"d","updated":1e3},
                 {"kind":"e","updated":"12"}, {"kind":"f","updated":18446744073709551616}, {"kind":7}],
    "dbs": [{"id":"d1","template":""}, {"id":""}, {"id":2,"title":3,"template":"kanban"}],
    "members": [{"mxid":"@a:x","kind":"human"}, {"mxid":"@b:x","kind":"Human"}, {"kind":"agent"},
                {"mxid":"@c:x","kind":"agent","extra":1}],
    "live": ["html", "", 3, "board"],
    "readme": {"updated":"2024-01-01T00:00:00Z-and-more-than-32-chars", "seen": ""}
  })");
  auto request = build_decide_request(js(R"({"room":"r"})"), "r", &digest);
  ASSERT_TRUE(request);
  EXPECT_EQ(compact(*request->value.find("digest")),
            R"({"dbs":[{"id":"d1","template":null,"title":""},{"id":"","template":"kanban","title":""}],)"
            R"("live":["html","board"],)"
            R"("members":[{"kind":"human","mxid":"@a:x"},{"kind":"agent","mxid":"@c:x"}],)"
            R"("readme":{"seen":null,"updated":"2024-01-01T00:00:00Z-and-more-th"},)"
            R"("surfaces":[{"kind":"html","title":"T","updated":12},{"kind":"a","title":"","updated":true},)"
            R"({"kind":"b","title":"","updated":null},{"kind":"c","title":"","updated":null},)"
            R"({"kind":"d","title":"","updated":null},{"kind":"e","title":"","updated":null},)"
            R"({"kind":"f","title":"","updated":null},{"kind":"","title":"","updated":null}]})");
}

TEST(BuildDecideRequest, RefusesEntriesThatAreNotObjects) {
  struct Case {
    const char* digest;
    const char* error;
  } cases[] = {
      {R"({"surfaces":["html"]})", "a `surfaces` entry is not an object"},
      {R"({"dbs":[{"id":"a"},1]})", "a `dbs` entry is not an object"},
      {R"({"members":"ab"})", "a `members` entry is not an object"},
      {R"({"live":true})", "`live` is not iterable"},
      {R"({"surfaces":[{"kind":"a"}],"dbs":5})", "`dbs` is not iterable"},
  };
  for (const Case& c : cases) {
    json::Value digest = js(c.digest);
    auto request = build_decide_request(js("{}"), "r", &digest);
    ASSERT_FALSE(request) << c.digest;
    EXPECT_EQ(request.error().message, c.error) << c.digest;
  }
}

TEST(BuildDecideRequest, CapsDigestLists) {
  json::Value digest = json::Value::object();
  json::Value surfaces = json::Value::array();
  for (int i = 0; i < 70; ++i) surfaces.push_back(js(R"({"kind":"html"})"));
  json::Value live = json::Value::array();
  for (int i = 0; i < 17; ++i) live.push_back(json::Value("k" + std::to_string(i)));
  digest.set("surfaces", surfaces);
  digest.set("live", live);
  auto request = build_decide_request(js("{}"), "r", &digest);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->value.find("digest")->find("surfaces")->as_array()->size(), 64u);
  EXPECT_EQ(request->value.find("digest")->find("live")->as_array()->size(), 16u);
}

TEST(MergeDigests, ConcatenatesInOrderAndKeepsTheLastReadme) {
  json::Value client = js(R"({"surfaces":[{"kind":"a"}],"live":"x","readme":{"seen":"s"}})");
  json::Value daemon = js(R"({"surfaces":[{"kind":"b"}],"dbs":[],"live":["html"]})");
  auto merged = merge_digests({&client, &daemon});
  ASSERT_TRUE(merged);
  EXPECT_EQ(compact(*merged),
            R"({"dbs":[],"live":["x","html"],"members":[],"readme":{"seen":"s"},"surfaces":[{"kind":"a"},{"kind":"b"}]})");

  json::Value bad_client = js(R"({"surfaces":true})");
  json::Value bad_daemon = js(R"({"dbs":true})");
  auto refused = merge_digests({&bad_client, &bad_daemon});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "`surfaces` is not iterable");

  json::Value not_object = js("[1]");
  auto empty = merge_digests({&not_object});
  ASSERT_TRUE(empty);
  EXPECT_EQ(compact(*empty), R"({"dbs":[],"live":[],"members":[],"surfaces":[]})");
}

// A string read as a list is its characters: the same task and digest with
// the string spelled out as an array of one-character strings give the same
// request or the same refusal, though only the characters that can be kept
// are taken from the string.
json::Value spelled_out(std::string_view text) {
  json::Value list = json::Value::array();
  unicode::for_each_char(text, [&](unicode::Char c) { list.push_back(json::Value(unicode::encode_utf8(c.cp))); });
  return list;
}

std::string outcome(const protocol::Result<DecideRequest>& request) {
  return request ? request->body : "refused: " + request.error().message;
}

// Builds the request from a task and a client digest, merged with a daemon
// digest as the decide operation does.
protocol::Result<DecideRequest> build_merged(const json::Value& task, const json::Value& client_digest) {
  const json::Value daemon = js(R"({"surfaces":[{"kind":"html"}],"dbs":[],"live":["html","board"]})");
  auto merged = merge_digests({&client_digest, &daemon});
  if (!merged) return merged.error();
  return build_decide_request(task, "r", &*merged);
}

TEST(StringLists, ReadLikeTheirCharacters) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += static_cast<char>('A' + i);
  struct Case {
    const char* field;  // "mentions" in the task, else a member of the client digest
    std::string text;
    const char* other_digest_member = nullptr;  // added to the client digest as it is
  } cases[] = {
      {"mentions", "ab"},
      {"mentions", forty},
      {"mentions", "é😀x"},
      {"live", "abc"},
      {"live", forty},
      {"live", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
      {"surfaces", "ab"},
      {"dbs", "x"},
      {"members", forty},
      {"surfaces", "ab", R"("dbs":true)"},  // the merge's refusal comes first
      {"live", forty, R"("members":"m")"},
  };
  for (const Case& c : cases) {
    json::Value task = js(R"({"room":"r","id":"t"})");
    json::Value digest = c.other_digest_member ? js(std::string("{") + c.other_digest_member + "}")
                                               : json::Value::object();
    json::Value task_spelled = task;
    json::Value digest_spelled = digest;
    json::Value& target = std::string_view(c.field) == "mentions" ? task : digest;
    json::Value& target_spelled = std::string_view(c.field) == "mentions" ? task_spelled : digest_spelled;
    target.set(c.field, json::Value(c.text));
    target_spelled.set(c.field, spelled_out(c.text));
    EXPECT_EQ(outcome(build_merged(task, digest)), outcome(build_merged(task_spelled, digest_spelled)))
        << c.field << " " << c.text;
  }
}

TEST(StringLists, AHugeStringIsReadOnlyAsFarAsItIsKept) {
  const std::string huge(16 << 20, 'a');
  const json::Value text(huge);
  EXPECT_EQ(value_as_list(&text, "live", 16)->size(), 16u);
  EXPECT_EQ(value_as_list(&text, "live", 0)->size(), 0u);

  json::Value task = js(R"({"room":"r","id":"t"})");
  task.set("mentions", text);
  json::Value digest = json::Value::object();
  digest.set("live", text);
  auto request = build_merged(task, digest);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->task().find("mentions")->as_array()->size(), 32u);
  EXPECT_EQ(compact(*request->value.find("digest")->find("live")), compact(spelled_out(std::string(16, 'a'))));

  digest.set("surfaces", text);
  auto merged = merge_digests({&digest});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->find("surfaces")->as_array()->size(), 1u);
  EXPECT_EQ(outcome(build_decide_request(task, "r", &*merged)), "refused: a `surfaces` entry is not an object");
}

json::Value entries(std::size_t count, std::string_view key, std::size_t key_chars) {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < count; ++i) {
    json::Value e = json::Value::object();
    e.set(std::string(key), json::Value(std::string(key_chars, 'k')));
    e.set("title", json::Value(std::string(200, 't')));
    list.push_back(std::move(e));
  }
  return list;
}

TEST(Budget, OnEqualListsHalvesSurfacesFirst) {
  // A surface entry writes 42 bytes around its kind and title, a database
  // entry 41 around its id and title: kinds of 61 and ids of 62 characters
  // make both lists the same length. The text (4000 four-byte characters)
  // pushes the request over the budget but is not a list.
  json::Value digest = json::Value::object();
  digest.set("surfaces", entries(32, "kind", 61));
  digest.set("dbs", entries(32, "id", 62));
  json::Value task = json::Value::object();
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "😀";
  task.set("text", json::Value(text));
  auto request = build_decide_request(task, "r", &digest);
  ASSERT_TRUE(request);
  const json::Value& out = *request->value.find("digest");
  EXPECT_EQ(out.find("surfaces")->as_array()->size(), 16u);
  EXPECT_EQ(out.find("dbs")->as_array()->size(), 32u);
  EXPECT_LE(request->body.size(), REQUEST_BUDGET);
}

TEST(Budget, SendsWhatCannotBeShortened) {
  // Mentions are not shortened by the budget: 32 mentions of 255 control
  // characters (each written as a six-byte escape) exceed it on their own.
  json::Value task = json::Value::object();
  json::Value mentions = json::Value::array();
  for (int i = 0; i < 32; ++i) mentions.push_back(json::Value(std::string(255, '\x01')));
  task.set("mentions", mentions);
  task.set("text", json::Value("a"));
  json::Value digest = json::Value::object();
  digest.set("surfaces", entries(3, "kind", 1));
  auto request = build_decide_request(task, "r", &digest);
  ASSERT_TRUE(request);
  EXPECT_GT(request->body.size(), REQUEST_BUDGET);
  EXPECT_EQ(*request->task().find_string("text"), "");  // one character halves to none
  EXPECT_TRUE(request->value.find("digest")->find("surfaces")->as_array()->empty());
  EXPECT_EQ(request->task().find("mentions")->as_array()->size(), 32u);
}

TEST(Budget, StopsAtTheEdge) {
  // Find a text length at which the request is exactly the budget, then one
  // byte over: the first is sent whole, the second has its text halved.
  json::Value task = json::Value::object();
  task.set("text", json::Value(""));
  json::Value digest = json::Value::object();
  json::Value members = json::Value::array();
  for (int i = 0; i < 256; ++i) {
    json::Value m = json::Value::object();
    m.set("kind", json::Value("human"));
    m.set("mxid", json::Value(std::string(120, 'm')));
    members.push_back(std::move(m));
  }
  digest.set("members", members);
  auto base = build_decide_request(task, "r", &digest);
  ASSERT_TRUE(base);
  // 256 members of ~140 bytes: over the budget, halved once to 128.
  EXPECT_EQ(base->value.find("digest")->find("members")->as_array()->size(), 128u);
  EXPECT_LE(base->body.size(), REQUEST_BUDGET);

  // Exactly at the budget with 128 members: pad the text (at most 4000
  // characters, so with four-byte characters and a few ASCII ones).
  const std::size_t room_left = REQUEST_BUDGET - base->body.size();
  for (std::size_t extra : {room_left, room_left + 1}) {
    std::string text;
    for (std::size_t i = 0; i < extra / 4; ++i) text += "😀";
    text += std::string(extra % 4, 'a');
    json::Value t = task;
    t.set("text", json::Value(text));
    json::Value d = digest;
    d.set("members", json::Value(json::Array(members.as_array()->begin(), members.as_array()->begin() + 128)));
    auto request = build_decide_request(t, "r", &d);
    ASSERT_TRUE(request);
    const std::size_t kept = request->value.find("digest")->find("members")->as_array()->size();
    if (extra == room_left) {
      EXPECT_EQ(request->body.size(), REQUEST_BUDGET);
      EXPECT_EQ(kept, 128u);
    } else {
      EXPECT_EQ(kept, 64u);  // one byte over: the longest list is halved
      EXPECT_EQ(*request->task().find_string("text"), text);
    }
  }
}

TEST(LocalFallback, PassesItsOwnShapeCheck) {
  auto request = build_decide_request(js(R"({"id":"abc","reply_to":"$r"})"), "room");
  ASSERT_TRUE(request);
  json::Value decision = local_fallback_decision(request->task());
  EXPECT_FALSE(validate_decision(decision, request->task_ref()));
  EXPECT_FALSE(continue_target(decision));
}

}  // namespace
}  // namespace qm::decision
