// Composer posts: the checks of add_post in their order, the records it and
// set_status write, the open post that the text operations and the text view
// then address, and the "posts" view of records written by anyone.
#include "qm/surfaces/composer.hpp"
#include "qm/surfaces/views.hpp"
#include "surface_fixture.hpp"

namespace qm::surfaces {
namespace {

using test::J;
using test::Surface;
using test::W;

// The dash is spelled as its three UTF-8 bytes, so the expected messages do not depend on the
// encoding this source is read in.
const std::string dash = "\xE2\x80\x94";
// Starts with the full stop that closes "email needs 'subject'" or "email needs 'to'". The
// messages are compared whole, so this text has to match to the last character.
const std::string absent_field_tail =
    ". An absent field is the writer's bug: a renderer must never have to guess whether it is missing or merely "
    "empty.";

TEST(PostId, UsableIds) {
  // The longest id that is accepted: 32 letters pass, and the same string with one more letter is
  // refused below.
  const std::string max(32, 'a');
  // Only a leading dash is refused. A trailing dash, a doubled one and a lone digit all pass.
  for (const std::string& id : {std::string("a-"), std::string("a--b-"), std::string("0"), max})
    EXPECT_TRUE(is_usable_post_id(id)) << id;
  // The two bytes C3 A9 are a lowercase letter outside ASCII, which is refused like an uppercase
  // letter or an underscore. An empty id is refused too.
  for (const std::string& id : {std::string(""), std::string("-a"), std::string("A1"), std::string("a_b"),
                                std::string("\xC3\xA9"), max + "a"})
    EXPECT_FALSE(is_usable_post_id(id)) << id;
}

// Several operations carry more than one fault, and the expected message shows which check comes
// first. 'Bad' with type 'blog' is refused for its id, 'blog' with a field x for its type, and an
// email with an empty subject and a bcc for the unknown field, before the needed ones are looked
// at. Between the needed fields, subject comes before to.
TEST(AddPost, ChecksInOrder) {
  const std::string id_message =
      " is not a usable post id: lowercase letters, digits and dashes, up to 32 " + dash +
      " it becomes the name of a text root and travels in a caret.";
  // A needed field counts as absent when its value is empty in a wider sense: blanks only, false,
  // 0.0, an empty list, or a list holding nothing but blanks, where the wide space U+3000 is a
  // blank too.
  struct Case {
    // The members that follow "op":"add_post", without the braces; the loop splices them into a
    // batch of one operation.
    std::string op;
    // The message without its "op 0: " prefix, which the loop adds. An overlong field name is
    // expected as its first 64 characters and an ellipsis, so a name of 100,000 letters cannot
    // swell the reply.
    std::string error;
  } cases[] = {
      {R"("post_id":"Bad","artifact_type":"blog")", "'Bad'" + id_message},
      {R"("post_id":")" + std::string(33, 'a') + R"(","artifact_type":"email")", "'" + std::string(33, 'a') + "'" + id_message},
      {R"("post_id":"p1","artifact_type":"blog","fields":{"x":1})",
       "unknown draft type 'blog'. The renderers are ours and the set is closed: x_post, linkedin_post, email."},
      {R"("post_id":"p1","artifact_type":"x_post","fields":{"text":"hi","a":1})",
       "x_post has no field 'a' " + dash + " its content is the text"},
      {R"("post_id":"p1","artifact_type":"email")", "email needs 'subject'" + absent_field_tail},
      {R"("post_id":"p1","artifact_type":"email","fields":{})", "email needs 'subject'" + absent_field_tail},
      {R"("post_id":"p1","artifact_type":"email","fields":{"subject":"","to":"","bcc":"x"})",
       "email has no field 'bcc'; it takes subject, to, cc"},
      {R"("post_id":"p1","artifact_type":"email","fields":{"subject":" \t ","to":"ann"})",
       "email needs 'subject'" + absent_field_tail},
      {R"("post_id":"p1","artifact_type":"email","fields":{"subject":false,"to":"ann"})",
       "email needs 'subject'" + absent_field_tail},
      {R"("post_id":"p1","artifact_type":"email","fields":{"subject":0.0,"to":"ann"})",
       "email needs 'subject'" + absent_field_tail},
      {R"("post_id":"p1","artifact_type":"email","fields":{"subject":"s","to":[]})",
       "email needs 'to'" + absent_field_tail},
      {R"("post_id":"p1","artifact_type":"email","fields":{"subject":"s","to":[" ", "\u3000"]})",
       "email needs 'to'" + absent_field_tail},
      {R"("post_id":"p1","artifact_type":"email","fields":{"subject":"s","cc":"c"})",
       "email needs 'to'" + absent_field_tail},
      // A client's field name is quoted cut, however long.
      {R"("post_id":"p1","artifact_type":"email","fields":{")" + std::string(100000, 'f') + R"(":1})",
       "email has no field '" + std::string(64, 'f') + "\u2026'; it takes subject, to, cc"},
      {R"("post_id":"p1","artifact_type":"x_post","fields":{")" + std::string(100000, 'f') + R"(":1})",
       "x_post has no field '" + std::string(64, 'f') + "\u2026' " + dash + " its content is the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Each case gets a new surface, so that no post left open by an earlier case can hide a wrong
    // open_post.
    Surface s("composer");
    auto b = s.edit(R"([{"op":"add_post",)" + c.op + "}]");
    EXPECT_EQ(b.error, "op 0: " + c.error);
    // A refusal has to leave both the document and the handle alone: nothing is committed and no
    // post becomes open.
    EXPECT_FALSE(b.committed.changed);
    EXPECT_FALSE(s.open_post);
  }
}

TEST(AddPost, WritesTheRecordAndOpensThePost) {
  Surface s("composer");
  // Covers how values are normalised. The subject stays the number 7, while the single string
  // given as "to" is trimmed and becomes a list of one. In cc the empty entry is dropped, " bob "
  // is trimmed, 5 becomes "5" and null becomes "None".
  auto b = s.edit(R"([{"op":"add_post","post_id":"mail-1","artifact_type":"email","created":42,
                       "fields":{"subject":7,"to":" ann@example.org ","cc":[""," bob ",5,null]}}])");
  ASSERT_FALSE(b.error) << *b.error;
  // One expected text serves for both the reply and the stored map, so the two cannot drift apart.
  // "schema" is added by the operation; the fields lie beside "type" and "created" in the record,
  // not under a "fields" member.
  const std::string record =
      R"({"cc":["bob","5","None"],"created":42,"schema":1,"subject":7,"to":["ann@example.org"],"type":"email"})";
  EXPECT_EQ(W(b.results[0]), record);
  EXPECT_EQ(W(s.map("posts")), R"({"mail-1":)" + record + "}");
  EXPECT_EQ(s.open_post, "mail-1");

  // A cc given as null is kept as the text of null.
  b = s.edit(R"([{"op":"add_post","post_id":"mail-2","artifact_type":"email",
                  "fields":{"subject":"s","to":["x"],"cc":null}}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(W(b.results[0]), R"({"cc":["None"],"schema":1,"subject":"s","to":["x"],"type":"email"})");
  // Each successful add_post moves the open post, so mail-2 takes the place of mail-1.
  EXPECT_EQ(s.open_post, "mail-2");

  // An x_post keeps its content in its text root, so an empty "fields" is accepted and leaves no
  // trace in the record. "created" is likewise left out when the operation does not give it.
  b = s.edit(R"([{"op":"add_post","post_id":"x1","artifact_type":"x_post","fields":{}}])");
  // The error is not asserted first here, so at() matters: it throws if the operation was refused
  // and gave no result, where an index would read past the end.
  EXPECT_EQ(W(b.results.at(0)), R"({"schema":1,"type":"x_post"})");
}

// The reply is the record as stored, which is what every reader sees: a
// "created" beyond 2^53 is the nearest double.
TEST(AddPost, AnswersWhatWasStored) {
  // 2^53 - 1 is exact and comes back unchanged. 9007199254740993 lies halfway between two doubles
  // and goes to the even one, 2^53, still written as an integer. 9007199254740995 goes to
  // 9007199254740996 in the same way, but above 2^53 the number is written as a double, hence the
  // ".0". The largest 64-bit integer becomes 2^63.
  const struct Case {
    // Kept as text and spliced into the JSON, so that the digits reach the parser without first
    // being rounded by a C++ type in the test.
    const char* created;
    const char* answered;
  } cases[] = {
      {"9007199254740991", "9007199254740991"},
      {"9007199254740993", "9007199254740992"},
      {"9007199254740995", "9007199254740996.0"},
      {"9223372036854775807", "9.223372036854776e+18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    Surface s("composer");
    auto b = s.edit(std::string(R"([{"op":"add_post","post_id":"p1","artifact_type":"x_post","created":)") +
                    c.created + "}]");
    ASSERT_FALSE(b.error) << *b.error;
    const std::string record = std::string(R"({"created":)") + c.answered + R"(,"schema":1,"type":"x_post"})";
    EXPECT_EQ(W(b.results.at(0)), record);
    EXPECT_EQ(W(s.map("posts")), R"({"p1":)" + record + "}");
    // The "at" of set_status goes through the same rounding as "created", and again both the reply
    // and the stored record are checked.
    b = s.edit(std::string(R"([{"op":"set_status","post_id":"p1","status":"sent","at":)") + c.created + "}]");
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_EQ(W(*b.results.at(0).find("status_at")), c.answered);
    EXPECT_EQ(W(*s.map("posts").find("p1")->find("status_at")), c.answered);
  }
}

TEST(AddPost, ATakenIdIsRefusedAndTheOpenPostStays) {
  Surface s("composer");
  // The second add_post of the batch leaves p2 open. The refusal below names p1, so an open post
  // that wrongly moved would show.
  s.edit(R"([{"op":"add_post","post_id":"p1","artifact_type":"x_post"},
             {"op":"add_post","post_id":"p2","artifact_type":"linkedin_post"}])");
  const std::string before = W(s.map("posts"));
  // Everything but the id is valid, so the refusal can only come from the id being taken. A
  // different type does not help: p1 is an x_post, and an email may not replace it.
  auto b = s.edit(R"([{"op":"add_post","post_id":"p1","artifact_type":"email","fields":{"subject":"s","to":"t"}}])");
  EXPECT_EQ(b.error,
            "op 0: post 'p1' is already on this composer. Writing it again would replace the row someone else may be "
            "editing; open it instead.");
  EXPECT_EQ(W(s.map("posts")), before);
  EXPECT_EQ(s.open_post, "p2");
}

TEST(AddPost, TextOperationsAndTheTextViewUseTheOpenPost) {
  Surface s("composer");
  auto b = s.edit(R"([{"op":"append","text":"x"}])");
  EXPECT_EQ(b.error,
            "op 0: cannot append text on the 'composer' document until a post is open: it holds one text per post, "
            "so a write with no post named has no destination. Call open_post(<id>) or add_post(...) first.");
  // Operations of one batch see the post opened earlier in the same batch, so a post can be added
  // and filled in one go. The escaped surrogate pair is a single character, stored as the four
  // UTF-8 bytes expected below.
  b = s.edit(R"([{"op":"add_post","post_id":"p1","artifact_type":"x_post"},{"op":"append","text":"Hello \ud83d\ude00"},
                 {"op":"insert","index":0,"text":">"}])");
  ASSERT_FALSE(b.error) << *b.error;
  // The caret follows the last operation, not the furthest text: inserting one character at index
  // 0 leaves it at 1, although the append before had written to the end.
  EXPECT_EQ(b.caret, 1u);
  EXPECT_EQ(s.text("post:p1"), ">Hello \xF0\x9F\x98\x80");
  // Adding p2 redirects the append that follows it; the text of p1 must come out unchanged.
  s.edit(R"([{"op":"add_post","post_id":"p2","artifact_type":"x_post"},{"op":"append","text":"second"}])");
  EXPECT_EQ(s.text("post:p1"), ">Hello \xF0\x9F\x98\x80");
  EXPECT_EQ(s.text("post:p2"), "second");
  // The text view reads whichever post id it is handed. With the surface's open post that is p2;
  // the next line passes p1 and gets the other text from the same document.
  EXPECT_EQ(W(*read_view(s.doc, "composer", s.open_post, "text", J("{}"))), R"("second")");
  EXPECT_EQ(W(*read_view(s.doc, "composer", std::string("p1"), "text", J("{}"))), "\">Hello \xF0\x9F\x98\x80\"");
}

// A post written by a handle since closed is opened again by open_post: the
// text operations of the batch and of later batches address it, and the
// document is not touched.
TEST(OpenPost, OpensAWrittenPostAndWritesNothing) {
  Surface s("composer");
  // The position in the batch decides the destination: "one" goes to p1 because p2 is added only
  // after it.
  s.edit(R"([{"op":"add_post","post_id":"p1","artifact_type":"x_post","created":3},{"op":"append","text":"one"},
             {"op":"add_post","post_id":"p2","artifact_type":"x_post"}])");
  s.open_post.reset();  // the handle that wrote them is gone

  auto b = s.edit(R"([{"op":"open_post","post_id":"p1"}])");
  ASSERT_FALSE(b.error) << *b.error;
  // The reply to open_post is the stored record, in the form add_post answers with.
  EXPECT_EQ(W(b.results.at(0)), R"({"created":3,"schema":1,"type":"x_post"})");
  EXPECT_FALSE(b.committed.changed);
  EXPECT_EQ(s.open_post, "p1");
  // " more" relies on p1 being still open from the batch before, while the open_post in the middle
  // sends "two" to p2.
  b = s.edit(R"([{"op":"append","text":" more"},{"op":"open_post","post_id":"p2"},{"op":"append","text":"two"}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(s.text("post:p1"), "one more");
  EXPECT_EQ(s.text("post:p2"), "two");
  EXPECT_EQ(s.open_post, "p2");
}

TEST(OpenPost, RefusalsLeaveTheOpenPost) {
  Surface s("composer");
  auto b = s.edit(R"([{"op":"open_post","post_id":"p1"}])");
  EXPECT_EQ(b.error, "op 0: no post 'p1' on this composer to open. Call add_post(...) to write it first.");
  EXPECT_FALSE(s.open_post);
  // Opens p1, so that the refusals below have an open post they could wrongly clear or replace.
  s.edit(R"([{"op":"add_post","post_id":"p1","artifact_type":"x_post"}])");
  {
    // The transaction ends with this block, before the next edit runs on the same document.
    auto txn = s.doc.write_txn();
    auto posts = get_root_map(txn, "posts");
    insert_json(txn, *posts, "p2", J(R"("text")"));
    insert_json(txn, *posts, "p3", J("{}"));
    // Inserting and then removing leaves p3 as a deleted key, a different state in the document
    // from an id that was never written.
    remove_map_key(txn, *posts, "p3");
  }
  // A record that is no object, or a deleted one, is no post.
  for (const char* id : {"p2", "p3"}) {
    b = s.edit(std::string(R"([{"op":"open_post","post_id":")") + id + "\"}]");
    EXPECT_EQ(b.error, std::string("op 0: no post '") + id +
                           "' on this composer to open. Call add_post(...) to write it first.");
    EXPECT_EQ(s.open_post, "p1");
  }
  // These are refused while the operations are being read, before any document is involved, which
  // is why the loop needs no surface. The kind matters as well: the same open_post that a composer
  // takes is turned away for markdown.
  const struct {
    const char* kind;
    const char* op;
    const char* error;
  } refused[] = {
      {"composer", R"({"op":"open_post"})", "op 0: open_post needs `post_id` (str). Nothing was written."},
      {"composer", R"({"op":"open_post","post_id":""})",
       "op 0: open_post `post_id` holds 1 to 128 characters, not 0. Nothing was written."},
      {"markdown", R"({"op":"open_post","post_id":"p1"})",
       "op 0: open_post does not apply to the 'markdown' surface. Nothing was written."},
  };
  for (const auto& c : refused) {
    // The reader takes an array of operations, so the single one is wrapped in brackets; its index
    // 0 is what the "op 0: " of each message refers to.
    auto ops = read_edit_ops(*J(std::string("[") + c.op + "]").as_array(), c.kind);
    ASSERT_FALSE(ops) << c.op;
    EXPECT_EQ(ops.error().message, c.error);
  }
}

TEST(SetStatus, ChecksAndKeepsTheRestOfTheRecord) {
  Surface s("composer");
  s.edit(R"([{"op":"add_post","post_id":"p1","artifact_type":"x_post","created":1}])");
  // Both the id and the status are wrong here, and the message is about the post: its existence is
  // checked before the status, which is merely quoted.
  auto b = s.edit(R"([{"op":"set_status","post_id":"p9","status":"bogus"}])");
  EXPECT_EQ(b.error, "op 0: no post 'p9' on this composer to mark 'bogus'.");
  b = s.edit(R"([{"op":"set_status","post_id":"p1","status":"bogus"}])");
  EXPECT_EQ(b.error, "op 0: unknown status 'bogus': one of draft, sent, dropped");
  EXPECT_FALSE(b.committed.changed);

  b = s.edit(R"([{"op":"set_status","post_id":"p1","status":"dropped","at":5}])");
  EXPECT_EQ(W(b.results.at(0)), R"({"created":1,"schema":1,"status":"dropped","status_at":5,"type":"x_post"})");
  // Without "at" the earlier time is kept: the status changes from dropped to sent, while
  // status_at stays 5 from the operation before.
  b = s.edit(R"([{"op":"set_status","post_id":"p1","status":"sent"}])");
  EXPECT_EQ(W(b.results.at(0)), R"({"created":1,"schema":1,"status":"sent","status_at":5,"type":"x_post"})");
  EXPECT_EQ(W(s.map("posts")), R"({"p1":{"created":1,"schema":1,"status":"sent","status_at":5,"type":"x_post"}})");
  EXPECT_EQ(s.open_post, "p1");  // set_status opens nothing

  // A record that is no object cannot be marked.
  {
    // Written straight into the map, since add_post always stores an object and could not produce
    // such a record.
    auto txn = s.doc.write_txn();
    auto posts = get_root_map(txn, "posts");
    insert_json(txn, *posts, "p2", J(R"("text")"));
    txn.commit();
  }
  b = s.edit(R"([{"op":"set_status","post_id":"p2","status":"sent"}])");
  EXPECT_EQ(b.error, "op 0: no post 'p2' on this composer to mark 'sent'.");
}

// The rewrite of set_status changes "status" and "status_at" only: a peer's
// BigInts stay BigInts, however small, also nested ones, and the reply shows
// what is stored.
TEST(SetStatus, KeepsAPeersBigints) {
  Surface s("composer");
  // This is 2^60 + 1, which no double can hold: a detour through one would give
  // 1152921504606846976, and the expected digits below would differ.
  const ycrdt::Any big = ycrdt::Any::bigint(1152921504606846977);
  // A BigInt inside an array inside an object, so that converting only the top members, or only
  // objects, would be caught.
  const ycrdt::Any nested(ycrdt::AnyObject{{"n", ycrdt::Any(ycrdt::AnyArray{ycrdt::Any::bigint(1)})}});
  {
    auto txn = s.doc.write_txn();
    auto posts = get_root_map(txn, "posts");
    // Set directly, as a peer would do it. The 5 is small enough for a plain number, so its type
    // is lost if the rewrite picks the type by size.
    posts->set(txn, "p1", ycrdt::Any(ycrdt::AnyObject{{"type", ycrdt::Any("x_post")}, {"schema", ycrdt::Any(1)},
                                                      {"created", big}, {"small", ycrdt::Any::bigint(5)},
                                                      {"meta", nested}}));
  }
  auto b = s.edit(R"([{"op":"set_status","post_id":"p1","status":"sent","at":1797463484836}])");
  ASSERT_FALSE(b.error) << *b.error;
  // In the reply a BigInt looks like any other number, so this text proves the digits but not the
  // types. Those are checked on the second document below.
  EXPECT_EQ(W(b.results.at(0)),
            R"({"created":1152921504606846977,"meta":{"n":[1]},"schema":1,"small":5,"status":"sent",)"
            R"("status_at":1797463484836,"type":"x_post"})");
  // What peers receive: the BigInts written as BigInts (tag 122).
  ycrdt::Doc peer(test::client(99));
  // The check reads a document rebuilt from the encoded update, so it covers what is sent and not
  // just what this replica holds in memory.
  ASSERT_TRUE(peer.apply_update(s.doc.encode_state_as_update()).ok());
  auto txn = peer.read_txn();
  const ycrdt::Any stored = find_root_map(txn, "posts")->get(txn, "p1")->any;
  EXPECT_TRUE(stored.find("created")->is_bigint());
  EXPECT_TRUE(stored.find("small")->is_bigint());
  EXPECT_EQ(*stored.find("small"), ycrdt::Any::bigint(5));
  EXPECT_EQ(*stored.find("meta"), nested);
  // The new time is an ordinary number: keeping the BigInts of a record must not turn the values
  // written by set_status into BigInts.
  EXPECT_EQ(*stored.find("status_at"), ycrdt::Any(std::int64_t(1797463484836)));
  EXPECT_FALSE(stored.find("status_at")->is_bigint());
}

// "plain" is true, with a "why", when the id, type or schema is not known; "why_about" names each
// cause. The schema is judged only for a known type: 'blog' with schema 7 is faulted for its type
// alone. An unknown status shows as draft with the original in "status_said", but a null one
// leaves no such member. Whole numbers such as 9.0 become integers, 1.5 becomes null, and 1e30 is
// held at the largest 64-bit integer.
TEST(ListPosts, HowEachRecordIsShown) {
  const std::string schema_why = R"("why":"schema 2 is not 1; showing the fields as text")";
  struct Case {
    const char* id;
    const char* record;
    // The complete expected view, so a member that appears or vanishes fails the case just as a
    // wrong value does.
    const char* view;
  } cases[] = {
      {"p1", R"({"type":"email","schema":1,"subject":"s","to":["a"],"created":3})",
       R"({"archived":false,"created":3,"fields":{"subject":"s","to":["a"]},"id":"p1","plain":false,"root":"post:p1",)"
       R"("schema":1,"status":"draft","status_at":null,"type":"email"})"},
      {"p1", R"({"type":"email","schema":2})",
       R"({"archived":false,"created":null,"fields":{},"id":"p1","plain":true,"root":"post:p1","schema":2,)"
       R"("status":"draft","status_at":null,"type":"email","why":"schema 2 is not 1; showing the fields as text",)"
       R"("why_about":[{"kind":"schema","subject":2}]})"},
      {"p1", R"({"type":"x_post","schema":1.0})",
       R"({"archived":false,"created":null,"fields":{},"id":"p1","plain":false,"root":"post:p1","schema":1,)"
       R"("status":"draft","status_at":null,"type":"x_post"})"},
      {"p1", R"({"type":"email","schema":"1"})",
       R"({"archived":false,"created":null,"fields":{},"id":"p1","plain":true,"root":"post:p1","schema":null,)"
       R"("status":"draft","status_at":null,"type":"email","why":"schema '1' is not 1; showing the fields as text",)"
       R"("why_about":[{"kind":"schema","subject":"1"}]})"},
      {"p1", R"({"type":"email"})",
       R"({"archived":false,"created":null,"fields":{},"id":"p1","plain":true,"root":"post:p1","schema":null,)"
       R"("status":"draft","status_at":null,"type":"email","why":"schema None is not 1; showing the fields as text",)"
       R"("why_about":[{"kind":"schema","subject":null}]})"},
      {"p1", R"({"schema":1,"body":"x"})",
       R"({"archived":false,"created":null,"fields":{"body":"x"},"id":"p1","plain":true,"root":"post:p1","schema":1,)"
       R"("status":"draft","status_at":null,"type":null,)"
       R"("why":"type None is not one this reader knows; showing the fields as text",)"
       R"("why_about":[{"kind":"type","subject":null}]})"},
      {"p1", R"("just a string")",
       R"({"archived":false,"created":null,"fields":{},"id":"p1","plain":true,"root":"post:p1","schema":null,)"
       R"("status":"draft","status_at":null,"type":null,)"
       R"("why":"type None is not one this reader knows; showing the fields as text",)"
       R"("why_about":[{"kind":"type","subject":null}]})"},
      {"Bad_Id", R"({"type":"blog","schema":7})",
       R"({"archived":false,"created":null,"fields":{},"id":"Bad_Id","plain":true,"root":"post:Bad_Id","schema":7,)"
       R"("status":"draft","status_at":null,"type":"blog",)"
       R"("why":"post id 'Bad_Id' is not one this reader knows how to check; type 'blog' is not one this reader )"
       R"(knows; showing the fields as text",)"
       R"("why_about":[{"kind":"post-id","subject":"Bad_Id"},{"kind":"type","subject":"blog"}]})"},
      {"Up", R"({"type":"x_post","schema":1})",
       R"({"archived":false,"created":null,"fields":{},"id":"Up","plain":true,"root":"post:Up","schema":1,)"
       R"("status":"draft","status_at":null,"type":"x_post",)"
       R"("why":"post id 'Up' is not one this reader knows how to check",)"
       R"("why_about":[{"kind":"post-id","subject":"Up"}]})"},
      {"p1", R"({"type":"x_post","schema":1,"status":"published","status_at":9.0})",
       R"({"archived":false,"created":null,"fields":{},"id":"p1","plain":false,"root":"post:p1","schema":1,)"
       R"("status":"draft","status_at":9,"status_said":"published","type":"x_post"})"},
      {"p1", R"({"type":"x_post","schema":1,"status":null,"created":1.5})",
       R"({"archived":false,"created":null,"fields":{},"id":"p1","plain":false,"root":"post:p1","schema":1,)"
       R"("status":"draft","status_at":null,"type":"x_post"})"},
      {"p1", R"({"type":"x_post","schema":1,"status":"sent","created":1e30})",
       R"({"archived":true,"created":9223372036854775807,"fields":{},"id":"p1","plain":false,"root":"post:p1",)"
       R"("schema":1,"status":"sent","status_at":null,"type":"x_post"})"},
      {"p1", R"({"type":"x_post","schema":1,"status":["dropped"]})",
       R"({"archived":false,"created":null,"fields":{},"id":"p1","plain":false,"root":"post:p1","schema":1,)"
       R"("status":"draft","status_at":null,"status_said":["dropped"],"type":"x_post"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const auto views = list_posts({{c.id, J(c.record)}});
    // Asserted rather than expected, because the next line indexes the first view and must not run
    // on an empty list.
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(W(views[0]), c.view);
  }
}

TEST(ListPosts, OrderedByCreatedThenId) {
  // A "created" that is a string, a fraction or absent sorts as 0. So e with -1 comes first, then
  // c, d and f in order of id, then a and b, which share 2 and are also ordered by id. The input
  // is shuffled so that keeping its order would fail.
  const auto views = list_posts({{"b", J(R"({"created":2})")},
                                 {"c", J(R"({"created":"x"})")},
                                 {"a", J(R"({"created":2})")},
                                 {"d", J(R"({"created":1.5})")},
                                 {"e", J(R"({"created":-1})")},
                                 {"f", J(R"({})")}});
  // The ids are single letters, so joining them gives the whole order as one string to compare.
  std::string ids;
  for (const json::Value& v : views) ids += *v.find_string("id");
  EXPECT_EQ(ids, "ecdfab");
}

TEST(PostsView, ReadsThePostsMapWithoutCreatingIt) {
  ycrdt::Doc doc(test::client(1));
  EXPECT_EQ(W(*read_view(doc, "composer", std::nullopt, "posts", J("{}"))), "[]");
  // Merely looking at the view must not leave an empty "posts" root behind in the document.
  EXPECT_TRUE(doc.root_names().empty());
  Surface s("composer");
  s.edit(R"([{"op":"add_post","post_id":"p1","artifact_type":"x_post","created":5},
             {"op":"set_status","post_id":"p1","status":"sent","at":6}])");
  // No open post is passed, and none is needed: this view covers the whole map. The sent post is
  // still listed, marked as archived.
  EXPECT_EQ(W(*read_view(s.doc, "composer", std::nullopt, "posts", J("{}"))),
            R"([{"archived":true,"created":5,"fields":{},"id":"p1","plain":false,"root":"post:p1","schema":1,)"
            R"("status":"sent","status_at":6,"type":"x_post"}])");
}

}  // namespace
}  // namespace qm::surfaces
