// Room messages: the lenient argument readers, and the comment, reply,
// resolve and summon actions compared as the JSON text clients receive
// (keys in byte order, every text exact).
#include <gtest/gtest.h>

#include <string>

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/messages/args.hpp"
#include "qm/messages/comment.hpp"
#include "qm/messages/summon.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/text_position.hpp"

namespace qm::messages {
namespace {

// Pins down the exact text of room-message actions and of their refusals. Most tests are tables: a
// JSON literal is parsed, handed to a reader or an action builder, and the result is flattened to
// one string, with "!" in front of a failure, so that a whole outcome is compared at once. Comment
// tests go through a small document fixture that opens a read transaction per call, while the
// argument and summon tests need no document. Because the texts are compared in full, a change to
// any key or wording has to be made in these tables too.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << "bad JSON literal: " << text;
  return v ? *v : json::Value();
}

// The JSON text of a success, or "!" and the message of a failure (whose
// code must be invalid_op).
template <class T>
std::string outcome(const Result<T>& r) {
  // Only JSON results are compared by content. Another result type collapses to "(ok)", so a test
  // that cares about its value must look at it separately.
  if (r) {
    if constexpr (std::is_same_v<T, json::Value>) return json::write(*r);
    else return "(ok)";
  }
  // These are expectations, not assertions, so a wrong code is recorded and the message is still
  // returned for the caller's own comparison.
  EXPECT_EQ(r.error().code, protocol::ErrorCode::invalid_op) << r.error().message;
  EXPECT_FALSE(r.error().retryable);
  return "!" + r.error().message;
}

// An empty string is a string and is accepted. The last case looks up a key in an array: a value
// that is not an object is refused in the same words as a missing key, even though the array
// contains the text "text".
TEST(Args, ReadStr) {
  const struct {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"text":"hi"})", "hi"},
      {R"({"text":""})", ""},
      {R"({})", "!`text` is missing or not a str"},
      {R"({"text":null})", "!`text` is missing or not a str"},
      {R"({"text":1})", "!`text` is missing or not a str"},
      {R"(["text"])", "!`text` is missing or not a str"},
  };
  for (const auto& c : cases) {
    const json::Value args = J(c.args);  // the answer is a view into it
    auto r = read_str_arg(args, "text");
    // The view is copied into a string while args is still alive, at the end of the same loop
    // pass.
    EXPECT_EQ(r ? std::string(*r) : "!" + r.error().message, c.want) << c.args;
  }
}

// Covers both edges of the integer ranges. The smallest signed value passes unchanged,
// 9223372036854775808 and the largest unsigned value both become 9223372036854775807, and one step
// outside either range is refused. 2.0 and 1e0 are whole numbers but are refused because of how
// they are written.
TEST(Args, ReadNth) {
  const struct {
    const char* args;
    const char* want;  // the value, "none", or "!" and the message
  } cases[] = {
      {R"({})", "none"},
      {R"({"nth":null})", "none"},
      {R"(null)", "none"},
      {R"({"nth":2})", "2"},
      {R"({"nth":-1})", "-1"},
      {R"({"nth":-0})", "0"},
      {R"({"nth":-9223372036854775808})", "-9223372036854775808"},
      {R"({"nth":9223372036854775808})", "9223372036854775807"},
      {R"({"nth":18446744073709551615})", "9223372036854775807"},
      {R"({"nth":18446744073709551616})", "!`nth` is missing or not a int"},
      {R"({"nth":-9223372036854775809})", "!`nth` is missing or not a int"},
      {R"({"nth":2.0})", "!`nth` is missing or not a int"},
      {R"({"nth":1e0})", "!`nth` is missing or not a int"},
      {R"({"nth":"1"})", "!`nth` is missing or not a int"},
      {R"({"nth":true})", "!`nth` is missing or not a int"},
      {R"({"nth":[]})", "!`nth` is missing or not a int"},
      {R"({"nth":{}})", "!`nth` is missing or not a int"},
  };
  for (const auto& c : cases) {
    // The parsed arguments may be a temporary here, since the result holds an integer and not a
    // view into them.
    auto r = read_nth_arg(J(c.args));
    // Two layers are unwrapped: the result says whether the argument was accepted, and the
    // optional inside it whether an index was given at all. Both an absent and a null index print
    // as "none".
    const std::string got = !r ? "!" + r.error().message : *r ? std::to_string(**r) : "none";
    EXPECT_EQ(got, c.want) << c.args;
  }
}

// The falsy values come first and all give an empty list. The escaped case holds a two-byte and a
// four-byte character, which must become two mentions and not six. In the array case the empty
// string stays in the list while the number, the null and the nested array vanish; in the object
// case only the keys count, in sorted order.
TEST(Args, ReadMentionsAndJoin) {
  const struct {
    const char* args;
    const char* want;  // the list as JSON, or "!" and the message
  } cases[] = {
      {R"({})", "[]"},
      {R"({"mentions":null})", "[]"},
      {R"({"mentions":false})", "[]"},
      {R"({"mentions":0})", "[]"},
      {R"({"mentions":0.0})", "[]"},
      {R"({"mentions":""})", "[]"},
      {R"({"mentions":[]})", "[]"},
      {R"({"mentions":{}})", "[]"},
      {R"({"mentions":"ab"})", R"(["a","b"])"},
      {"{\"mentions\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", "[\"\xC3\xA9\",\"\xF0\x9F\x98\x80\"]"},
      {R"({"mentions":["@a:x",1,null,"","@b:y",["@c:z"]]})", R"(["@a:x","","@b:y"])"},
      {R"({"mentions":{"@b:y":1,"@a:x":0}})", R"(["@a:x","@b:y"])"},
      {R"({"mentions":true})", "!`mentions` is not iterable"},
      {R"({"mentions":1})", "!`mentions` is not iterable"},
      {R"({"mentions":-0.5})", "!`mentions` is not iterable"},
  };
  for (const auto& c : cases) {
    auto r = read_mentions_arg(J(c.args));
    std::string got;
    if (!r) {
      got = "!" + r.error().message;
    } else {
      json::Value list = json::Value::array();
      // Writing the list back as JSON makes the comparison cover the order and the empty entries,
      // which the joined form would hide.
      for (const std::string& m : *r) list.push_back(json::Value(m));
      got = json::write(list);
    }
    EXPECT_EQ(got, c.want) << c.args;
    // The joined form and the check agree with the list, without it.
    auto joined = read_joined_mentions(J(c.args));
    // All three readers get the same input, so a shape accepted by one and refused by another
    // fails here.
    EXPECT_EQ(joined.has_value(), r.has_value()) << c.args;
    if (r && joined) {
      EXPECT_EQ(*joined, join_mentions(*r)) << c.args;
    }
    // The check returns the refusal itself, so it holds a value exactly when the list reader has
    // none.
    EXPECT_EQ(check_mentions_arg(J(c.args)).has_value(), !r.has_value()) << c.args;
  }
  // Empty entries in the middle and at the end add no space; a list of nothing but empty entries
  // joins to an empty string.
  EXPECT_EQ(join_mentions({"@a:x", "", "@b:y", ""}), "@a:x @b:y");
  EXPECT_EQ(join_mentions({"", ""}), "");
}

// A Doc (or page) surface with text, read under one transaction.
struct DocSurface {
  // The client id is fixed because the expected anchors below are compared byte for byte, and
  // positions in the document are tied to the client that wrote the text.
  ycrdt::Doc doc{[] {
    ycrdt::DocOptions o;
    o.client_id = 7;
    return o;
  }()};
  // Declared after the document because its initializer uses it; members are initialized in the
  // order of their declaration.
  ycrdt::TextRef text = surfaces::ensure_root_text(doc, "markdown").value();

  explicit DocSurface(const std::string& content) {
    // The write transaction ends with the constructor, before any call below opens a read
    // transaction on the same document.
    auto txn = doc.write_txn();
    text.insert(txn, 0, content);
  }

  std::string comment(const std::string& kind, const char* args) { return comment(kind, J(args)); }
  std::string comment(const std::string& kind, const json::Value& args) {
    // The transaction and the target are locals of this call. The surface holds only a pointer to
    // the target, so both must stay alive until comment_action has returned.
    auto txn = doc.read_txn();
    const anchors::TextTarget target{txn, text, "markdown"};
    // The text is passed for the Doc kinds alone, as CommentSurface asks. For other kinds the
    // pointer is null and the failure text empty, so a kind check that let one through would show
    // up as a bare "!".
    CommentSurface surface{"!room:example.org", kind, protocol::is_markdown_kind(kind) ? &target : nullptr, ""};
    return outcome(comment_action(surface, args));
  }
};

// The id is taken without the white space around it, but a refusal quotes it with that white
// space. The last case shows that bad mentions are refused even though a resolve never writes
// them.
TEST(Comment, ResolveForms) {
  DocSurface d("text");
  const struct {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"resolve":"  $ev1:x \n"})",
       R"({"action":{"action":"resolve","body":"","content":{"m.relates_to":{"event_id":"$ev1:x","rel_type":"m.reference"},"resolved":true},"event_type":"vondel.collab.doc.resolve","room":"!room:example.org","type":"CommentAction"}})"},
      // Its presence picks the form: "reply_to" and "quote" are ignored.
      {R"({"resolve":"$e","resolved":0,"reply_to":"$r","quote":"zz"})",
       R"({"action":{"action":"resolve","body":"","content":{"m.relates_to":{"event_id":"$e","rel_type":"m.reference"},"resolved":false},"event_type":"vondel.collab.doc.resolve","room":"!room:example.org","type":"CommentAction"}})"},
      {R"({"resolve":"ev1"})", "!a resolve names the comment's event id ($...), got 'ev1'"},
      {R"({"resolve":"  "})", "!a resolve names the comment's event id ($...), got '  '"},
      {R"({"resolve":null})", "!`resolve` is missing or not a str"},
      {R"({"resolve":"$e","mentions":true})", "!`mentions` is not iterable"},
  };
  for (const auto& c : cases) EXPECT_EQ(d.comment("markdown", c.args), c.want) << c.args;
}

// An event id is at most 255 bytes, as Matrix bounds it; what is refused
// is quoted cut to 64 characters, however large the argument.
TEST(Comment, EventIdsAreBoundedAndTheirRefusalsCut) {
  DocSurface d("text");
  // One "$" and 254 letters make exactly 255 bytes, the longest id accepted. The table below adds
  // a single letter to step over the limit.
  const std::string longest = "$" + std::string(254, 'e');
  const std::string huge = "$" + std::string(60'000'000, 'e');
  // What the echo of the huge id must be: the "$" and 63 letters make 64 characters, then the
  // ellipsis, with the quotes around it all.
  const std::string huge_echo = "'$" + std::string(63, 'e') + "\u2026'";
  for (const char* form : {"resolve", "reply_to"}) {
    // The request key is "reply_to" while the refusal calls the form a "reply", so the word has to
    // be chosen separately from the key.
    const std::string noun = std::string(form) == "resolve" ? "resolve" : "reply";
    const struct {
      std::string id;
      std::string want;  // empty: taken
    } cases[] = {
        {longest, ""},
        {" " + longest + "\n", ""},  // the white space around is not counted
        {longest + "e", "!a " + noun + " names the comment's event id ($...), got '" + longest.substr(0, 64) + "\u2026'"},
        {huge, "!a " + noun + " names the comment's event id ($...), got " + huge_echo},
        {std::string(60'000'000, 'x'),
         "!a " + noun + " names the comment's event id ($...), got '" + std::string(64, 'x') + "\u2026'"},
    };
    for (const auto& c : cases) {
      // Built member by member because the ids are variables, not literals. "text" is always set:
      // a reply without it would be refused before its id was looked at, and a resolve ignores it.
      json::Value args = json::Value::object();
      args.set(form, json::Value(c.id));
      args.set("text", json::Value("ok"));
      const std::string got = d.comment("markdown", args);
      if (c.want.empty()) {
        // An accepted id is searched for with its closing quote, so that a padded or longer one
        // would not match. Output on failure is cut to 80 bytes.
        EXPECT_NE(got.find("\"event_id\":\"" + longest + "\""), std::string::npos) << form << " " << got.substr(0, 80);
      } else {
        // Reports the size of the id in place of the id, which can be 60 million bytes long.
        EXPECT_EQ(got, c.want) << form << " " << c.id.size();
      }
    }
  }

  // The truth of "resolved".
  const struct {
    const char* resolved;
    bool want;
  } truths[] = {{"null", false}, {"false", false}, {"true", true}, {"0", false}, {"0.0", false}, {"2", true},
                {"\"\"", false}, {"\"no\"", true}, {"[]", false}, {"[0]", true}, {"{}", false}, {"{\"a\":1}", true}};
  // Runs on a board to show that a resolve does not depend on the kind of surface. "no" comes out
  // true because a string is judged by being non-empty, not by its meaning.
  for (const auto& t : truths) {
    const std::string args = std::string(R"({"resolve":"$e","resolved":)") + t.resolved + "}";
    const std::string got = d.comment("board", args.c_str());
    EXPECT_NE(got.find(t.want ? "\"resolved\":true" : "\"resolved\":false"), std::string::npos) << t.resolved;
  }
}

// Replies succeed on a kanban board as well as on a Doc, and the quote that occurs nowhere in the
// text is ignored. Mentions given as the string "ab" turn into "a b" in front of the text. The
// last case has a valid id and fails on the missing text.
TEST(Comment, ReplyForms) {
  DocSurface d("text");
  const struct {
    const char* kind;
    const char* args;
    const char* want;
  } cases[] = {
      {"kanban", R"({"reply_to":"$t","text":" thanks! ","mentions":["@a:x","","@b:y"],"quote":"nowhere"})",
       R"({"action":{"action":"reply","body":"@a:x @b:y thanks!","content":{"m.relates_to":{"event_id":"$t","rel_type":"m.thread"}},"event_type":"m.room.message","reply_to":"$t","room":"!room:example.org","type":"CommentAction"}})"},
      {"markdown", R"({"reply_to":" $t\n","text":"ok","mentions":"ab"})",
       R"({"action":{"action":"reply","body":"a b ok","content":{"m.relates_to":{"event_id":"$t","rel_type":"m.thread"}},"event_type":"m.room.message","reply_to":"$t","room":"!room:example.org","type":"CommentAction"}})"},
      {"markdown", R"({"reply_to":" not-an-id ","text":"ok"})",
       "!a reply names the comment's event id ($...), got ' not-an-id '"},
      {"sheet", R"({"reply_to":"$t","text":" \t"})", "!a reply needs something to say"},
      {"sheet", R"({"reply_to":7,"text":"x"})", "!`reply_to` is missing or not a str"},
      {"sheet", R"({"reply_to":"$t"})", "!`text` is missing or not a str"},
  };
  for (const auto& c : cases) EXPECT_EQ(d.comment(c.kind, c.args), c.want) << c.args;
}

TEST(Comment, CommentForms) {
  // "one fine" occurs twice, at offsets 0 and 14, which the ambiguity and index cases rely on;
  // "fine day" occurs once, from 4 to 12. Changing this sentence changes the anchors and the
  // counts expected below.
  DocSurface d("one fine day, one fine night");
  const struct {
    const char* kind;
    const char* args;
    const char* want;
  } cases[] = {
      {"markdown", R"({"quote":"fine day","text":"  why? ","mentions":{"@b:y":1}})",
       R"({"action":{"action":"comment","body":"> fine day\n\n@b:y why?","content":{"vondel.collab.doc.comment":{"anchor":{"end":"AAcMAA==","nth":0,"quote":"fine day","start":"AAcEAA=="},"v":1}},"event_type":"m.room.message","room":"!room:example.org","type":"CommentAction"},"anchor":{"end":"AAcMAA==","nth":0,"quote":"fine day","start":"AAcEAA=="}})"},
      {"markdown-0a1b2c3d", R"({"quote":"one fine","nth":1,"text":"again"})",
       R"({"action":{"action":"comment","body":"> one fine\n\nagain","content":{"vondel.collab.doc.comment":{"anchor":{"end":"AAcWAA==","nth":1,"quote":"one fine","start":"AAcOAA=="},"page":"0a1b2c3d","v":1}},"event_type":"m.room.message","room":"!room:example.org","type":"CommentAction"},"anchor":{"end":"AAcWAA==","nth":1,"quote":"one fine","start":"AAcOAA=="}})"},
      {"board", R"({"quote":"one","text":"x"})", "!comments are pinned to the Doc; the 'board' surface has none"},
      {"html", R"({"quote":"one","text":"x"})", "!comments are pinned to the Doc; the 'html' surface has none"},
      {"readme", R"({"quote":"one","text":"x"})",
       "!comments are pinned to the Doc and its pages; the 'readme' surface cannot hold them"},
      {"markdown", R"({"text":"x"})", "!`quote` is missing or not a str"},
      {"markdown", R"({"quote":"one","text":"x","nth":2.0})", "!`nth` is missing or not a int"},
      {"markdown", R"({"quote":"one fine","text":"x"})",
       "!one fine occurs 2 times; pass --nth 0..1 (0 is the first) or quote more of the passage"},
      {"markdown", R"({"quote":"one fine","text":"x","nth":-1})", "!--nth -1, but one fine occurs 2 time(s)"},
      {"markdown", R"({"quote":"one fine","text":"x","nth":18446744073709551615})",
       "!--nth 9223372036854775807, but one fine occurs 2 time(s)"},
      {"markdown", R"({"quote":"","text":"x","nth":-1})", "!a comment needs the text it is on: the quote is empty"},
      {"markdown", R"({"quote":"noon","text":"x"})", "!the quoted text is not in the document: noon"},
      // The empty text is reported only once the quote is anchored.
      {"markdown", R"({"quote":"day","text":"   "})", "!a comment needs something to say"},
      {"markdown", R"({"quote":"noon","text":"   "})", "!the quoted text is not in the document: noon"},
      {"markdown", R"({"quote":"day"})", "!`text` is missing or not a str"},
  };
  // The order of the checks shows in inputs that are wrong in two ways: an empty quote is reported
  // ahead of a negative index, and a quote that is not found ahead of a blank text.
  for (const auto& c : cases) EXPECT_EQ(d.comment(c.kind, c.args), c.want) << c.kind << " " << c.args;
}

TEST(Comment, ADocWhoseTextRootCannotBeHad) {
  // No document is needed: the text pointer is null, and the surface's own failure text must come
  // back word for word as the refusal. The reply that follows uses the same surface and still
  // yields an action.
  CommentSurface surface{"!r:x", "markdown", nullptr, "the root markdown holds a map, not a text"};
  EXPECT_EQ(outcome(comment_action(surface, J(R"({"quote":"a","text":"b"})"))),
            "!the root markdown holds a map, not a text");
  // The other forms do not need the text.
  EXPECT_EQ(outcome(comment_action(surface, J(R"({"reply_to":"$a","text":"b"})"))).substr(0, 11), "{\"action\":{");
}

TEST(Comment, SplitPageId) {
  EXPECT_EQ(split_page_id("markdown-0a1b2c3d"), std::make_pair(std::string_view("markdown"), std::string_view("0a1b2c3d")));
  // Only the first dash splits, so later ones stay in the second part.
  EXPECT_EQ(split_page_id("a-b-c"), std::make_pair(std::string_view("a"), std::string_view("b-c")));
  EXPECT_EQ(split_page_id("markdown"), std::nullopt);
}

// The first case keeps the port in the server part and strips the invitee. The readme and the HTML
// page are both called "a page", while the kind in the JSON stays as sent. A context of null and
// one of white space leave out the same things. Page ids are accepted on text kinds only, so the
// one on "db" is refused, as is the one in capitals.
TEST(Summon, ExplicitActions) {
  const struct {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"room":"!r:x","invitee":" @ana:example.org:8448\n","kind":"markdown","context":"please look"})",
       "{\"action\":{\"body\":\"@ana:example.org:8448 \u2014 you're needed in this room's Doc.\\n\\n> please look\","
       R"("content":{"m.mentions":{"user_ids":["@ana:example.org:8448"]},"vondel.collab.doc.summon":{"context":"please look","invitee":"@ana:example.org:8448","kind":"markdown","room_id":"!r:x","v":3}},)"
       R"("event_type":"m.room.message","invitee":"@ana:example.org:8448","kind":"markdown","origin":"explicit","room":"!r:x","type":"SummonAction"}})"},
      {R"({"room":"!r:x","invitee":"@b:y","kind":"readme","context":null})",
       "{\"action\":{\"body\":\"@b:y \u2014 you're needed in \\\"a page\\\" in this room's Doc.\","
       R"("content":{"m.mentions":{"user_ids":["@b:y"]},"vondel.collab.doc.summon":{"invitee":"@b:y","kind":"readme","room_id":"!r:x","v":3}},)"
       R"("event_type":"m.room.message","invitee":"@b:y","kind":"readme","origin":"explicit","room":"!r:x","type":"SummonAction"}})"},
      {R"({"room":"!r:x","invitee":"@b:y","kind":"html-zz00zz00","context":" \n "})",
       "{\"action\":{\"body\":\"@b:y \u2014 you're needed in \\\"a page\\\" in this room's HTML page.\","
       R"("content":{"m.mentions":{"user_ids":["@b:y"]},"vondel.collab.doc.summon":{"invitee":"@b:y","kind":"html-zz00zz00","room_id":"!r:x","v":3}},)"
       R"("event_type":"m.room.message","invitee":"@b:y","kind":"html-zz00zz00","origin":"explicit","room":"!r:x","type":"SummonAction"}})"},
      {R"({"invitee":"@b:y","kind":"board"})", "!`room` is missing or not a str"},
      {R"({"room":"!r:x","kind":"board"})", "!`invitee` is missing or not a str"},
      {R"({"room":"!r:x","invitee":"@b:y","kind":5})", "!`kind` is missing or not a str"},
      {R"({"room":"!r:x","invitee":"@b:y","kind":"board","context":3})", "!`context` is missing or not a str"},
      {R"({"room":"!r:x","invitee":"b:y","kind":"board"})",
       "!a summon needs the mxid of whoever is called, like @name:server \u2014 got 'b:y'"},
      {R"({"room":"!r:x","invitee":"@:y","kind":"board"})",
       "!a summon needs the mxid of whoever is called, like @name:server \u2014 got '@:y'"},
      {R"({"room":"!r:x","invitee":"@b:","kind":"board"})",
       "!a summon needs the mxid of whoever is called, like @name:server \u2014 got '@b:'"},
      {R"({"room":"!r:x","invitee":"@b c:y","kind":"board"})",
       "!a summon needs the mxid of whoever is called, like @name:server \u2014 got '@b c:y'"},
      {R"({"room":"!r:x","invitee":"@bc","kind":"board"})",
       "!a summon needs the mxid of whoever is called, like @name:server \u2014 got '@bc'"},
      {R"({"room":"!r:x","invitee":"\t@b:y z","kind":"board"})",
       "!a summon needs the mxid of whoever is called, like @name:server \u2014 got '\\t@b:y z'"},
      {R"({"room":"!r:x","invitee":"@b:y","kind":"composer"})",
       "!'composer' is not a surface to summon anyone to; use one of board, db, html, kanban, markdown, sheet"},
      {R"({"room":"!r:x","invitee":"@b:y","kind":"db-0a1b2c3d"})",
       "!'db-0a1b2c3d' is not a surface to summon anyone to; use one of board, db, html, kanban, markdown, sheet"},
      {R"({"room":"!r:x","invitee":"@b:y","kind":"markdown-ABCDEFGH"})",
       "!'markdown-ABCDEFGH' is not a surface to summon anyone to; use one of board, db, html, kanban, markdown, sheet"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(summon_action_explicit(J(c.args))), c.want) << c.args;
}

// An invitee or a kind of any length is quoted cut to 64 characters.
TEST(Summon, RefusalsQuoteWhatWasSentCut) {
  const std::string huge(100000, 'k');
  const struct {
    const char* member;
    std::string want;
  } cases[] = {
      {"invitee", "!a summon needs the mxid of whoever is called, like @name:server \u2014 got '" +
                      std::string(64, 'k') + "\u2026'"},
      {"kind", "!'" + std::string(64, 'k') +
                   "\u2026' is not a surface to summon anyone to; use one of board, db, html, kanban, markdown, sheet"},
  };
  for (const auto& c : cases) {
    // Starts from arguments that are valid as a whole, so the one member replaced below is the
    // only cause of the refusal. The invitee is checked before the kind, so it has to be good for
    // the kind's message to appear.
    json::Value args = J(R"({"room":"!r:x","invitee":"@b:y","kind":"board"})");
    args.set(c.member, json::Value(huge));
    EXPECT_EQ(outcome(summon_action_explicit(args)), c.want) << c.member;
  }
}

TEST(Summon, ContextIsOneClippedLine) {
  std::string context;
  // A pass adds 12 characters as typed, or 10 once the newline and the spaces after it count as
  // one space. That makes 600 or 500 in all, either way more than the 400 allowed.
  for (int i = 0; i < 50; ++i) context += "word\n  word ";  // 500 characters
  json::Value args = J(R"({"room":"!r:x","invitee":"@b:y","kind":"sheet"})");
  args.set("context", json::Value(context));
  auto r = summon_action_explicit(args);
  // An assertion, not an expectation: the result is dereferenced below, which a failure would make
  // invalid.
  ASSERT_TRUE(r);
  const std::string clipped = protocol::one_line(context, 400);
  // The expected text comes from the same helper that the code uses, so its length and the absence
  // of newlines are checked on their own. The input is plain ASCII, so its bytes and characters
  // agree.
  EXPECT_EQ(clipped.size(), 400u);
  EXPECT_EQ(clipped.find('\n'), std::string::npos);
  // A reference into r, which must stay alive and unmoved for the rest of the test.
  const json::Value& action = *r->find("action");
  EXPECT_EQ(*action.find_string("body"), "@b:y \u2014 you're needed in this room's sheet.\n\n> " + clipped);
  // The content must hold the same clipped line as the quote in the body, not the full context.
  EXPECT_EQ(*action.find("content")->find("vondel.collab.doc.summon")->find_string("context"), clipped);
}

// The padded mxid is stripped in the body and the content but kept as written in the action's own
// invitee. The unknown member "extra" is ignored, and so is the context 12, where the explicit
// form would refuse it. A grant that is a bare string fails on its first lookup, so it is reported
// as having no mxid.
TEST(Summon, FromAGrant) {
  const struct {
    const char* grant;
    const char* want;
  } cases[] = {
      {R"({"mxid":" @ana:x ","kind":"kanban","context":"sprint board","extra":1})",
       "{\"action\":{\"body\":\"@ana:x \u2014 you're needed in this room's kanban board.\\n\\n> sprint board\","
       R"("content":{"m.mentions":{"user_ids":["@ana:x"]},"vondel.collab.doc.summon":{"context":"sprint board","invitee":"@ana:x","kind":"kanban","room_id":"!dec:x","v":3}},)"
       R"("event_type":"m.room.message","invitee":" @ana:x ","kind":"kanban","origin":"bundle","room":"!dec:x","task_ref":"t-1","type":"SummonAction"}})"},
      {R"({"mxid":"@ana:x","kind":"db","context":12})",
       "{\"action\":{\"body\":\"@ana:x \u2014 you're needed in this room's database.\","
       R"("content":{"m.mentions":{"user_ids":["@ana:x"]},"vondel.collab.doc.summon":{"invitee":"@ana:x","kind":"db","room_id":"!dec:x","v":3}},)"
       R"("event_type":"m.room.message","invitee":"@ana:x","kind":"db","origin":"bundle","room":"!dec:x","task_ref":"t-1","type":"SummonAction"}})"},
      {R"({"kind":"db"})", "!the summon entry has no 'mxid' string"},
      {R"({"mxid":"@a:x","kind":null})", "!the summon entry has no 'kind' string"},
      {R"("@a:x")", "!the summon entry has no 'mxid' string"},
      {R"({"mxid":"a","kind":"db"})", "!a summon needs the mxid of whoever is called, like @name:server \u2014 got 'a'"},
      {R"({"mxid":"@a:x","kind":"members"})",
       "!'members' is not a surface to summon anyone to; use one of board, db, html, kanban, markdown, sheet"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(summon_action_from_grant("t-1", "!dec:x", J(c.grant))), c.want) << c.grant;
}

}  // namespace
}  // namespace qm::messages
