// Whiteboard elements: the element test, the parse-time checks of
// put_elements, the defaults, the merge by version and nonce, the deletion
// mark, and the board order of the views.
#include "qm/surfaces/board.hpp"
#include "qm/surfaces/views.hpp"
#include "surface_fixture.hpp"

namespace qm::surfaces {
namespace {

using test::J;
using test::Surface;
using test::W;

// A minimal well-formed element.
std::string element(std::string_view id, std::string_view extra = "", std::string_view type = "rectangle") {
  // "x", "y", "width", "height" and "version" unless `extra` gives its own.
  std::string out = R"({"id":")" + std::string(id) + R"(","type":")" + std::string(type) + "\"";
  // The members are found by searching `extra` as text, so one nested deeper in it would also
  // suppress the default. The key searched for includes its quotes and the colon: `"version":` is
  // not found in `"versionNonce":5`, so the default version is still added there.
  for (const char* fixed : {R"("x":1)", R"("y":2)", R"("width":30)", R"("height":40)", R"("version":1)"}) {
    const std::string_view key = std::string_view(fixed).substr(0, std::string_view(fixed).find(':') + 1);
    if (extra.find(key) == std::string_view::npos) out += "," + std::string(fixed);
  }
  // `extra` is the inside of an object, without a leading or trailing comma.
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// Writes raw entries into "elements", as another client could.
void store(Surface& s, std::string_view key, std::string_view value) {
  // This goes around the checks, the defaults and the merge of put_elements, so the key may differ
  // from the element's "id" and the value need not be an element at all.
  auto txn = s.doc.write_txn();
  auto map = get_root_map(txn, "elements");
  insert_json(txn, *map, key, J(value));
  txn.commit();
}

// Returns a copy, because the map it is taken from ends with this function. A missing key gives a
// default-made value.
json::Value stored(const Surface& s, std::string_view id) {
  const json::Value map = s.map("elements");
  const json::Value* v = map.find(id);
  return v ? *v : json::Value();
}

// The stored element without its random members, which tests check apart.
std::string without_random(json::Value e) {
  // The value must be an object. It is taken by copy, so the caller can still check the two
  // members removed here.
  e.as_object()->erase("seed");
  e.as_object()->erase("versionNonce");
  return W(e);
}

// The required numbers must be present and finite: 1e400 overflows a double and is refused, while
// 1e-400 merely underflows and passes, as do a version of -3 and a height of 0.5. A null is
// accepted for the optional members but not for a required one such as "height". Type names are
// matched with their case, so "Text" is refused.
TEST(BoardElementTest, Table) {
  const struct Case {
    std::string value;
    // nullptr means that no particular id is asked for; otherwise the element's id must equal this
    // one. The second use is what rejects an entry stored under a key other than its id.
    const char* expected_id;
    bool valid;
  } cases[] = {
      {element("a"), nullptr, true},
      {element("a"), "a", true},
      {element("a"), "b", false},
      {element(""), nullptr, false},
      {R"({"type":"text","x":1,"y":2,"width":3,"height":4,"version":1})", nullptr, false},
      {R"({"id":7,"type":"text","x":1,"y":2,"width":3,"height":4,"version":1})", nullptr, false},
      {element("a", "", "circle"), nullptr, false},
      {element("a", "", "Text"), nullptr, false},
      {R"({"id":"a","x":1,"y":2,"width":3,"height":4,"version":1})", nullptr, false},  // no type
      {R"({"id":"a","type":"text","y":2,"width":3,"height":4,"version":1})", nullptr, false},  // no x
      {R"({"id":"a","type":"text","x":"1","y":2,"width":3,"height":4,"version":1})", nullptr, false},
      {R"({"id":"a","type":"text","x":1e400,"y":2,"width":3,"height":4,"version":1})", nullptr, false},
      {R"({"id":"a","type":"text","x":1e-400,"y":-0,"width":0.5,"height":4,"version":-3})", nullptr, true},
      {R"({"id":"a","type":"text","x":1,"y":2,"width":3,"height":4})", nullptr, false},  // no version
      {R"({"id":"a","type":"text","x":1,"y":2,"width":3,"height":null,"version":1})", nullptr, false},
      {element("a", R"("angle":null,"versionNonce":null,"isDeleted":null,"index":null)"), nullptr, true},
      {element("a", R"("angle":[1])"), nullptr, false},
      {element("a", R"("angle":-1e400)"), nullptr, false},
      {element("a", R"("versionNonce":"5")"), nullptr, false},
      {element("a", R"("isDeleted":1)"), nullptr, false},
      {element("a", R"("isDeleted":true)"), nullptr, true},
      {element("a", R"("index":5)"), nullptr, false},
      {element("a", R"("index":"a0","extra":{"anything":[1]})"), nullptr, true},
      {"[]", nullptr, false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto expected = c.expected_id ? std::optional<std::string_view>(c.expected_id) : std::nullopt;
    EXPECT_EQ(is_valid_element(J(c.value), expected), c.valid);
  }
  for (const char* type : {"text", "line", "arrow", "image", "frame", "diamond", "ellipse", "freedraw", "selection",
                           "rectangle"}) {
    EXPECT_TRUE(is_valid_element(J(element("a", "", type)))) << type;
  }
}

// The checks run in a fixed order: first the kind of surface, then the element test over the whole
// list, then the length of the ids. A too long id in the first member is therefore not reported
// while a later member is no element.
TEST(PutElementsParse, RefusalsInTheirOrder) {
  const std::string long_text(300, 'z');
  const std::string id129(129, 'i');
  std::string id128_two_byte;
  // 128 characters but 256 bytes: the id is accepted, which shows that its limit counts
  // characters.
  for (int i = 0; i < 128; ++i) id128_two_byte += "\xC3\xA9";
  const struct Case {
    const char* kind;
    std::string elements;
    std::string message;
  } cases[] = {
      {"board", "[]", "not a board element: []"},
      {"board", "[5]", "not a board element: [5]"},
      {"board", "[" + element("a") + R"(,{"id":"b"}])", R"(not a board element: [{"id": "b"}])"},
      // The shown text is json_text of the member, cut to 64 characters
      // and "…", as every client value a message quotes.
      {"board", R"([{"id":"x","text":")" + long_text + R"("}])",
       R"(not a board element: [{"id": "x", "text": ")" + std::string(64 - 22, 'z') + "\u2026"},
      {"board", R"([{"t":"h\u00e9\n"}])", R"(not a board element: [{"t": "h\u00e9\n"}])"},
      {"board", "[" + element(id129) + "]", "put_elements `elements[].id` holds 1 to 128 characters, not 129"},
      // The element test comes first, even for a later member.
      {"board", "[" + element(id129) + ",7]", "not a board element: [7]"},
      {"board", "[" + element(id128_two_byte) + "]", ""},
      // The kind check comes before the element checks.
      {"kanban", "[5]", "put_elements does not apply to the 'kanban' surface"},
  };
  // No document is involved: these refusals come from reading the request, before anything could
  // be applied. In the long-text case the shown part begins with 22 characters up to and including
  // the quote that opens the text, which leaves 64 - 22 = 42 of the 300 letters before the
  // ellipsis.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements);
    auto r = read_edit_op(J(R"({"op":"put_elements","elements":)" + c.elements + "}"), 0, c.kind);
    // An empty message marks a case that has to be accepted.
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    // The table holds the bare message; the reader puts the operation's place before it and the
    // closing sentence after it.
    EXPECT_EQ(r.error().message, "op 0: " + c.message + ". Nothing was written.");
    EXPECT_FALSE(r.error().unsupported);
  }
}

// A default fills a member that is absent, not one that was sent as null: "angle" and
// "strokeColor" stay null in the last case. "groupIds" and "boundElements" are the exceptions and
// become empty lists. A text's "originalText" is taken from its "text".
TEST(PutElements, DefaultsOfEachType) {
  const struct Case {
    std::string sent;
    const char* written;  // without seed and versionNonce
  } cases[] = {
      {element("r"),
       R"({"angle":0,"backgroundColor":"transparent","boundElements":[],"fillStyle":"solid","frameId":null,)"
       R"("groupIds":[],"height":40,"id":"r","isDeleted":false,"link":null,"locked":false,"opacity":100,)"
       R"("roughness":1,"roundness":null,"strokeColor":"#1e1e1e","strokeStyle":"solid","strokeWidth":2,)"
       R"("type":"rectangle","updated":1700000000000,"version":1,"width":30,"x":1,"y":2})"},
      {element("t", R"("text":"hi")", "text"),
       R"({"angle":0,"autoResize":true,"backgroundColor":"transparent","boundElements":[],"containerId":null,)"
       R"("fillStyle":"solid","fontFamily":1,"fontSize":20,"frameId":null,"groupIds":[],"height":40,"id":"t",)"
       R"("isDeleted":false,"lineHeight":1.25,"link":null,"locked":false,"opacity":100,"originalText":"hi",)"
       R"("roughness":1,"roundness":null,"strokeColor":"#1e1e1e","strokeStyle":"solid","strokeWidth":2,)"
       R"("text":"hi","textAlign":"left","type":"text","updated":1700000000000,"version":1,)"
       R"("verticalAlign":"top","width":30,"x":1,"y":2})"},
      // Members sent, null included, are kept; only the two lists replace a null.
      {element("n", R"("angle":null,"strokeColor":null,"groupIds":null,"boundElements":null,)"
                    R"("updated":5,"seed":9,"versionNonce":3)"),
       R"({"angle":null,"backgroundColor":"transparent","boundElements":[],"fillStyle":"solid","frameId":null,)"
       R"("groupIds":[],"height":40,"id":"n","isDeleted":false,"link":null,"locked":false,"opacity":100,)"
       R"("roughness":1,"roundness":null,"strokeColor":null,"strokeStyle":"solid","strokeWidth":2,)"
       R"("type":"rectangle","updated":5,"version":1,"width":30,"x":1,"y":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    Surface s("board");
    auto b = s.edit(R"([{"op":"put_elements","elements":[)" + c.sent + "]}]");
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_EQ(W(json::Value(b.results)), "[1]");
    // The id is read back from the JSON sent, so a case need not name it twice.
    const json::Value e = stored(s, *J(c.sent).find_string("id"));
    EXPECT_EQ(without_random(e), c.written);
    // Generated values cannot be compared with fixed text, so they are checked by range: whole
    // numbers from 1 to 2^31 - 1. The seed 9 and nonce 3 sent in the last case lie in that range
    // too.
    for (const char* key : {"seed", "versionNonce"}) {
      auto n = e.find(key)->as_i64();
      ASSERT_TRUE(n) << key;
      EXPECT_GE(*n, 1);
      EXPECT_LE(*n, 2147483647);
    }
  }
}

// The default points of a line or an arrow run from the origin to the element's width and height:
// [120,40.5] for the first arrow, and [30,40] for the line, which uses the sizes that `element`
// adds. A freedraw starts with the single point [0,0]. An arrow differs from a line in its
// "endArrowhead", unless the client sent that member.
TEST(PutElements, DefaultsOfLinesArrowsAndFreedraw) {
  Surface s("board");
  auto b = s.edit(R"([{"op":"put_elements","elements":[)" + element("arrow", R"("width":120,"height":40.5)", "arrow") +
                  "," + element("plain", R"("endArrowhead":null)", "arrow") + "," + element("line", "", "line") + "," +
                  element("kept", R"("points":[[1,1]])", "line") + "," + element("pen", "", "freedraw") + "]}]");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(W(json::Value(b.results)), "[5]");
  auto pick = [&](std::string_view id, std::initializer_list<const char*> keys) {
    json::Object out;
    const json::Value e = stored(s, id);
    // A missing member is shown as a text of its own, because a plain null could not be told from
    // a member stored as null.
    for (const char* k : keys) out.emplace(k, e.find(k) ? *e.find(k) : json::Value("<absent>"));
    return W(json::Value(out));
  };
  const auto line_keys = {"endArrowhead", "endBinding", "lastCommittedPoint", "points", "startArrowhead",
                          "startBinding"};
  EXPECT_EQ(pick("arrow", line_keys),
            R"({"endArrowhead":"arrow","endBinding":null,"lastCommittedPoint":null,"points":[[0,0],[120,40.5]],)"
            R"("startArrowhead":null,"startBinding":null})");
  EXPECT_EQ(pick("plain", {"endArrowhead"}), R"({"endArrowhead":null})");
  EXPECT_EQ(pick("line", {"endArrowhead", "points"}), R"({"endArrowhead":null,"points":[[0,0],[30,40]]})");
  EXPECT_EQ(pick("kept", {"points"}), R"({"points":[[1,1]]})");
  // "text" is asked for to show that the defaults of one type do not leak into another.
  EXPECT_EQ(pick("pen", {"lastCommittedPoint", "points", "pressures", "simulatePressure", "text"}),
            R"({"lastCommittedPoint":null,"points":[[0,0]],"pressures":[],"simulatePressure":true,"text":"<absent>"})");
}

// The higher version wins, and the nonce is looked at only when the versions are equal: version 2
// with nonce 99 loses to version 3 with nonce 10. An incoming element without a nonce takes over
// the stored 10, which is not greater than 10, so it loses. A null nonce is not replaced that way;
// it counts as 0 and so beats a stored -1.
TEST(PutElements, MergeByVersionThenNonce) {
  const struct Case {
    const char* stored;    // members added to element("e") before the put, or a whole raw value
    const char* incoming;  // members added to the incoming element("e")
    bool written;
  } cases[] = {
      {R"("version":3,"versionNonce":10)", R"("version":4)", true},
      {R"("version":3,"versionNonce":10)", R"("version":2,"versionNonce":99)", false},
      // Same version: the incoming nonce must be strictly greater; without one
      // it inherits the stored nonce and loses.
      {R"("version":3,"versionNonce":10)", R"("version":3)", false},
      {R"("version":3,"versionNonce":10)", R"("version":3,"versionNonce":10)", false},
      {R"("version":3,"versionNonce":10)", R"("version":3,"versionNonce":11)", true},
      {R"("version":3,"versionNonce":10)", R"("version":3.0,"versionNonce":10.5)", true},
      {R"("version":3,"versionNonce":10)", R"("version":3,"versionNonce":null)", false},
      {R"("version":3,"versionNonce":-1)", R"("version":3,"versionNonce":null)", true},  // null reads as 0
      {R"("version":3)", R"("version":3,"versionNonce":1)", true},
      // Reals compare by value: 2.5 < 3 and 1e1 > 9.
      {R"("version":3,"versionNonce":10)", R"("version":2.5,"versionNonce":99)", false},
      {R"("version":9,"versionNonce":10)", R"("version":1e1)", true},
      // -0 and 0 are the same version; the nonce decides.
      {R"("version":0,"versionNonce":5)", R"("version":-0.0,"versionNonce":6)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " <- " + c.incoming);
    Surface s("board");
    // The stored element gets no defaults, so it has no "updated" member. The last check of the
    // loop depends on this.
    store(s, "e", element("e", c.stored));
    // The incoming version replaces the default one.
    json::Value incoming = J(element("e", c.incoming));
    std::string sent = W(incoming);
    auto b = s.edit(R"([{"op":"put_elements","elements":[)" + sent + "]}]");
    ASSERT_FALSE(b.error) << *b.error;
    // Losing the merge is not an error: the operation succeeds and the element is left out of the
    // count.
    EXPECT_EQ(W(json::Value(b.results)), c.written ? "[1]" : "[0]");
    // The put fills in "updated" when it writes, so finding the member shows that the stored
    // element was really replaced, independently of the count.
    EXPECT_EQ(stored(s, "e").find("updated") != nullptr, c.written);
  }
}

// A stored value that fails the element test cannot win the merge, whatever its version: "circle"
// is no known type and the second entry's id is not its key, so version 99 loses to version 1 in
// both. Being malformed does not stop its seed and nonce from being inherited, though.
TEST(PutElements, MalformedStoredEntriesLoseAndInheritanceNeedsAnObject) {
  Surface s("board");
  store(s, "other-type",
        R"({"id":"other-type","type":"circle","x":1,"y":2,"width":3,"height":4,"version":99,"seed":4})");
  store(s, "wrong-key", element("not-wrong-key", R"("version":99)"));
  store(s, "bad-nonce", R"({"id":"bad-nonce","versionNonce":"n"})");
  store(s, "empty", "{}");
  // This entry is well formed, so the put needs version 2 to beat its version 1.
  store(s, "seed-null", element("seed-null", R"("seed":null,"versionNonce":7)"));
  auto b = s.edit(R"([{"op":"put_elements","elements":[)" + element("other-type") + "," + element("wrong-key") + "," +
                  element("bad-nonce") + "," + element("empty") + "," + element("seed-null", R"("version":2)") +
                  "]}]");
  ASSERT_FALSE(b.error) << *b.error;
  // bad-nonce inherits the string nonce, fails the test after its defaults
  // and is skipped.
  EXPECT_EQ(W(json::Value(b.results)), "[4]");
  // The seed comes from the malformed entry, not from the random default.
  EXPECT_EQ(W(*stored(s, "other-type").find("seed")), "4");
  // The skipped element leaves the stored entry as it was, without failing the other four.
  EXPECT_EQ(W(*stored(s, "bad-nonce").find("versionNonce")), R"("n")");
  // A stored null is inherited as null. It counts as present, so no random seed is made in its
  // place.
  EXPECT_EQ(W(*stored(s, "seed-null").find("seed")), "null");
  EXPECT_EQ(W(*stored(s, "seed-null").find("versionNonce")), "7");
}

// Versions are compared with what was stored before the operation, not with what an earlier member
// of the same list wrote. Both 7 and 6 beat the stored 5, so both are written in list order and
// count. The last one stays, even though its version is the lower of the two.
TEST(PutElements, TwoElementsOfOneIdAreBothJudgedAgainstTheStoredOne) {
  Surface s("board");
  store(s, "e", element("e", R"("version":5)"));
  auto b = s.edit(R"([{"op":"put_elements","elements":[)" + element("e", R"("version":7,"x":70)") + "," +
                  element("e", R"("version":6,"x":60)") + "]}]");
  ASSERT_FALSE(b.error);
  EXPECT_EQ(W(json::Value(b.results)), "[2]");
  EXPECT_EQ(W(*stored(s, "e").find("x")), "60");
}

// The new version is the old one cut toward zero, plus one: 7.9 gives 8, and -2.5 gives -2 + 1 =
// -1. Peers take the mark only if its version is greater, so where adding one is lost to rounding
// the next larger double is used. At 2^53 the doubles are 2 apart, hence the steps to ...994 and
// ...996.
TEST(DeleteElement, MarksAndRaisesTheVersion) {
  const struct Case {
    const char* version;
    const char* first;
    const char* second;
  } cases[] = {
      {"7.9", "8", "9"},
      {"-2.5", "-1", "0"},
      {"0", "1", "2"},
      // Beyond 2^53 one more is not a larger double; the next double is.
      {"9007199254740992", "9007199254740994", "9007199254740996"},
      {"1e20", "1.0000000000000002e+20", "1.0000000000000003e+20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Surface s("board");
    store(s, "e", element("e", std::string(R"("version":)") + c.version + R"(,"updated":3,"seed":11)"));
    auto b = s.edit(R"([{"op":"delete_element","id":"e"}])");
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_EQ(W(json::Value(b.results)), "[null]");
    json::Value e = stored(s, "e");
    // Just the beginning of the written number is compared, so the check does not depend on how a
    // whole-valued real is ended in the JSON text.
    EXPECT_EQ(W(*e.find("version")).substr(0, std::string(c.first).size()), c.first);
    EXPECT_EQ(W(*e.find("isDeleted")), "true");
    EXPECT_EQ(W(*e.find("updated")), "3");  // the stored time stays
    EXPECT_EQ(W(*e.find("seed")), "11");
    EXPECT_EQ(W(*e.find("strokeColor")), R"("#1e1e1e")");  // defaults fill what it lacked
    // An element already marked can be marked again. It is still stored, so the second call is no
    // refusal and raises the version once more.
    b = s.edit(R"([{"op":"delete_element","id":"e"}])");
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_EQ(W(*stored(s, "e").find("version")).substr(0, std::string(c.second).size()), c.second);
  }
}

// The deletion mark rewrites the stored element: what it does not change
// stays exactly as the peer stored it.
TEST(DeleteElement, KeepsWhatItDoesNotChangeAsStored) {
  Surface s("board");
  // 2^60 + 1 does not fit in the 53 bits of a double and would come back as 2^60, so a rewrite
  // that passes through doubles fails the comparison below.
  const ycrdt::Any big(std::int64_t(1152921504606846977));
  store(s, "e", element("e", R"("updated":3,"seed":11,"versionNonce":5)"));
  {
    auto txn = s.doc.write_txn();
    auto map = get_root_map(txn, "elements");
    // The extra members are added to the raw value because JSON text has no form for binary data.
    // The changed copy must be set again to reach the document.
    ycrdt::Any e = map->get(txn, "e")->any;
    e.as_object().emplace_back("customData", ycrdt::Any(ycrdt::AnyObject{{"big", big}}));
    e.as_object().emplace_back("bytes", ycrdt::Any(ycrdt::Binary{7}));
    map->set(txn, "e", e);
  }
  auto b = s.edit(R"([{"op":"delete_element","id":"e"}])");
  ASSERT_FALSE(b.error) << *b.error;
  auto txn = s.doc.read_txn();
  // The entry is read as the document's own value and not through its JSON rendering, which could
  // hide a change of type.
  const ycrdt::Any e = find_root_map(txn, "elements")->get(txn, "e")->any;
  EXPECT_EQ(*e.find("customData"), ycrdt::Any(ycrdt::AnyObject{{"big", big}}));
  EXPECT_EQ(*e.find("bytes"), ycrdt::Any(ycrdt::Binary{7}));
  EXPECT_EQ(*e.find("isDeleted"), ycrdt::Any(true));
  EXPECT_EQ(*e.find("version"), ycrdt::Any(2));
  EXPECT_EQ(*e.find("strokeColor"), ycrdt::Any("#1e1e1e"));  // defaults still fill what it lacked
}

// A peer's BigInts stay BigInts when the daemon writes the element again:
// the seed and nonce a put inherits, and whatever the deletion mark leaves
// alone, however small.
TEST(BoardRewrites, KeepAPeersBigints) {
  using ycrdt::Any;
  // Seed and nonce are both beyond 2^53 and differ from each other, so neither rounding nor mixing
  // them up goes unnoticed.
  const Any seed = Any::bigint(1152921504606846977);  // 2^60 + 1
  const Any nonce = Any::bigint(1152921504606846979);
  // The number 1 would fit a plain number as well. Nested in a list inside an object, it shows
  // that the kind of number is kept at depth and not just for large values at the top.
  const Any nested(ycrdt::AnyObject{{"n", Any(ycrdt::AnyArray{Any::bigint(1)})}});
  // The put leaves out seed and nonce, so they have to be inherited. It sends "small" and
  // "customData" as ordinary JSON numbers equal to the stored ones, and the peer's BigInts must
  // still be there afterwards.
  for (const char* op : {R"({"op":"put_elements","elements":[)" R"({"id":"e","type":"rectangle","x":5,"y":2,)"
                         R"("width":30,"height":40,"version":2,"small":5,"customData":{"n":[1]}}]})",
                         R"({"op":"delete_element","id":"e"})"}) {
    SCOPED_TRACE(op);
    Surface s("board");
    store(s, "e", element("e"));
    {
      auto txn = s.doc.write_txn();
      auto map = get_root_map(txn, "elements");
      Any e = map->get(txn, "e")->any;
      e.as_object().emplace_back("seed", seed);
      e.as_object().emplace_back("versionNonce", nonce);
      e.as_object().emplace_back("small", Any::bigint(5));
      e.as_object().emplace_back("customData", nested);
      map->set(txn, "e", e);
    }
    auto b = s.edit(std::string("[") + op + "]");
    ASSERT_FALSE(b.error) << *b.error;
    // As a peer reads it from the document's bytes.
    ycrdt::Doc peer(test::client(99));
    // Applying the encoded update to a second document runs the values through the wire form, so a
    // number encoded with the wrong type would show up here.
    ASSERT_TRUE(peer.apply_update(s.doc.encode_state_as_update()).ok());
    auto txn = peer.read_txn();
    const Any e = find_root_map(txn, "elements")->get(txn, "e")->any;
    // Both operations end at version 2: the put sends it, and the deletion raises the stored 1.
    EXPECT_EQ(*e.find("version"), Any(2));
    EXPECT_EQ(*e.find("seed"), seed);
    EXPECT_EQ(*e.find("versionNonce"), nonce);
    EXPECT_EQ(*e.find("small"), Any::bigint(5));
    EXPECT_EQ(*e.find("customData"), nested);
  }
}

// Each refusal has to leave the document untouched, so the whole map is compared before and after.
TEST(DeleteElement, RefusalsWriteNothing) {
  Surface s("board");
  // An entry whose id is not its key is no element, so it is reported in the same words as a
  // missing one.
  store(s, "mismatch", element("other"));
  // This is the largest finite double. No larger finite version exists, so a deletion mark could
  // not win over the stored element and is refused.
  store(s, "top", element("top", "\"version\":1.7976931348623157e308"));
  const struct Case {
    const char* id;
    const char* message;
  } cases[] = {
      {"x1", "op 0: no such element on the board: 'x1'"},
      {"mismatch", "op 0: no such element on the board: 'mismatch'"},
      {"it's", "op 0: no such element on the board: \"it's\""},
      {"top", "op 0: the element 'top' is at the largest version and cannot be marked deleted"},
  };
  for (const Case& c : cases) {
    const std::string before = W(s.map("elements"));
    // The id is written through the JSON writer, which takes care of its quoting.
    auto b = s.edit(std::string(R"([{"op":"delete_element","id":)") + W(json::Value(c.id)) + "}]");
    EXPECT_EQ(b.error, c.message);
    EXPECT_FALSE(b.committed.changed) << c.id;
    EXPECT_EQ(W(s.map("elements")), before);
  }
}

// Operations run in order and stop at the first failure: "a" is kept, "b" fails and "c" is never
// tried. Elements written before the failure stay on the board, but their counts are not returned.
TEST(PutElements, AFailingOpKeepsTheEarlierOpsOfTheBatchOnly) {
  Surface s("board");
  auto b = s.edit(R"([{"op":"put_elements","elements":[)" + element("a") +
                  R"(]},{"op":"delete_element","id":"b"},{"op":"put_elements","elements":[)" + element("c") + "]}]");
  EXPECT_EQ(b.error, "op 1: no such element on the board: 'b'");
  EXPECT_TRUE(b.results.empty());
  const json::Value map = s.map("elements");
  EXPECT_TRUE(map.find("a"));
  EXPECT_FALSE(map.find("c"));

  // A batch the reader refuses writes nothing at all.
  auto refused = read_edit_ops(*J(R"([{"op":"put_elements","elements":[)" + element("d") +
                                   R"(]},{"op":"put_elements","elements":[{"id":"e"}]}])")
                                    .as_array(),
                               "board");
  // The reader judges the whole batch before any of it is applied, so the bad second operation
  // also stops the well-formed first one.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"(op 1: not a board element: [{"id": "e"}]. Nothing was written.)");
}

// Elements are ordered by "index" compared byte by byte, so "a1" comes before the longer "a1V".
// Those whose index is absent or null follow at the end, ordered by id: "y" before "z", though "z"
// was stored first. Deleted elements stay in "elements" and are left out of "live_elements".
TEST(BoardViews, BoardOrderAndLiveElements) {
  Surface s("board");
  store(s, "z", element("z"));
  store(s, "b", element("b", R"("index":"a1V")"));
  store(s, "a", element("a", R"("index":"a1","isDeleted":true)"));
  store(s, "c", element("c", R"("index":"a0","isDeleted":null)"));
  store(s, "y", element("y", R"("index":null,"isDeleted":false)"));
  store(s, "\xC3\xA9", element("\xC3\xA9", R"("index":"\u00e9")"));  // byte order: after every ASCII index
  // Neither this entry, whose id is not its key, nor the list below is an element. The views pass
  // over such entries instead of failing.
  store(s, "wrong", element("right"));
  store(s, "junk", "[1,2]");
  auto ids = [](const json::Value& list) {
    std::string out;
    for (const json::Value& e : *list.as_array()) out += *e.find_string("id") + " ";
    return out;
  };
  auto elements = read_view(s.doc, "board", std::nullopt, "elements", J("{}"));
  ASSERT_TRUE(elements);
  EXPECT_EQ(ids(*elements), "c a b \xC3\xA9 y z ");
  auto live = read_view(s.doc, "board", std::nullopt, "live_elements", J("{}"));
  ASSERT_TRUE(live);
  // Only "a" is missing. "c" has "isDeleted" null, which counts as not deleted.
  EXPECT_EQ(ids(*live), "c b \xC3\xA9 y z ");

  // The public reader gives the same records.
  auto txn = s.doc.read_txn();
  // Comparing the JSON texts checks the order as well as the contents.
  EXPECT_EQ(W(json::Value(json::Array(read_board_elements(txn)))), W(*elements));

  // An empty board: empty lists, and no root created.
  ycrdt::Doc empty(test::client(2));
  EXPECT_EQ(W(*read_view(empty, "board", std::nullopt, "elements", J("{}"))), "[]");
  EXPECT_EQ(W(*read_view(empty, "board", std::nullopt, "live_elements", J("{}"))), "[]");
  // A read that created the missing "elements" root would turn looking at a board into a change of
  // the document.
  EXPECT_TRUE(empty.root_names().empty());
}

// The kind passed in decides, not what the document holds: the empty document here would give
// empty lists as a board. Both views share one message, which names the kind to open instead.
TEST(BoardViews, RefusedOnOtherKinds) {
  ycrdt::Doc doc(test::client(1));
  for (const char* view : {"elements", "live_elements"}) {
    auto r = read_view(doc, "kanban", std::nullopt, view, J("{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, protocol::ErrorCode::invalid_op);
    EXPECT_EQ(r.error().message,
              "cannot read elements on the 'kanban' document: elements live on the board. Open it with kind='board'.");
  }
}

}  // namespace
}  // namespace qm::surfaces
