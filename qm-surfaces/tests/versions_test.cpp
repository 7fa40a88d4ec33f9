// Named versions: the listing, the limits and pruning of a save, the size and
// time texts, and save_version / restore_version applied through the batch.
#include "qm/surfaces/versions.hpp"
#include "qm/surfaces/views.hpp"
#include "surface_fixture.hpp"

namespace qm::surfaces {
namespace {

using test::J;
using test::Surface;
using test::W;

// Flattens an object into the key and value pairs that list_versions takes. The argument must be a
// JSON object, since the result of as_object() is dereferenced unchecked.
std::vector<std::pair<std::string, json::Value>> entries(const json::Value& object) {
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& [key, value] : *object.as_object()) out.emplace_back(key, value);
  return out;
}

// A version id made of a prefix and a number ("n000000007").
std::string vid(char prefix, int n) {
  // Padding to nine digits gives ids of ten characters whose text order matches their numeric
  // order. A number of more than nine digits would make 9 - digits.size() wrap around.
  std::string digits = std::to_string(n);
  return std::string(1, prefix) + std::string(9 - digits.size(), '0') + digits;
}

// `named` named versions created at 1000 + i and `autos` automatic ones
// created at 10 + i (so the automatic ones are the oldest), each with its text.
json::Value stored_versions(int named, int autos) {
  // The tests rely on the names as well as the ids: "v7" belongs to n000000007 and "auto0" to
  // a000000000, which is the oldest automatic version.
  json::Object out;
  for (int i = 0; i < named; ++i)
    out.emplace(vid('n', i), J(R"({"name":"v)" + std::to_string(i) + R"(","created":)" + std::to_string(1000 + i) +
                               R"(,"by":"b","size":1,"auto":false})"));
  for (int i = 0; i < autos; ++i)
    out.emplace(vid('a', i), J(R"({"name":"auto)" + std::to_string(i) + R"(","created":)" + std::to_string(10 + i) +
                               R"(,"by":"b","size":1,"auto":true})"));
  return json::Value(std::move(out));
}

// Writes the maps directly instead of saving through the batch, so a test can set up any records,
// times and ids it needs. Every version gets the text "text of " plus its id, which lets a restore
// be recognised by the page it leaves. With an empty page_text the "html" text is not touched.
void seed(Surface& s, const json::Value& versions, std::string_view page_text = "") {
  auto txn = s.doc.write_txn();
  auto map = get_root_map(txn, "versions");
  auto texts = get_root_map(txn, "version_texts");
  // ASSERT_TRUE returns from this helper but not from the calling test, which would carry on with
  // an unseeded document.
  ASSERT_TRUE(map && texts);
  for (const auto& [key, value] : *versions.as_object()) {
    insert_json(txn, *map, key, value);
    insert_json(txn, *texts, key, json::Value("text of " + key));
  }
  if (!page_text.empty()) (*get_or_create_text_root(txn, "html")).insert(txn, 0, page_text);
  txn.commit();
}

// Three of the six entries drop out: an id of nine characters, an id in upper case and a value
// that is not an object. In the others a field of the wrong type falls back to its default, so
// "auto": 1 is false and the size "4" is 0. Names are collapsed, "by" is cut from 300 characters
// to 255, and valid numbers keep their spelling, as 5.0 and 1e3 show.
TEST(ListVersions, KeepsVersionIdsWithObjectsAndDefaultsTheRest) {
  const std::string long_by(300, 'b');
  const auto listed = list_versions(entries(J(R"({
      "abcdefghi": {"name": "nine"}, "ABCDEFGHIJ": {"name": "upper"}, "zzzzzzzzzz": "text",
      "aaaaaaaaaa": {"created": 5},
      "bbbbbbbbbb": {"name": "  a \n  b ", "created": 5.0, "by": ")" + long_by + R"(", "size": 1e3, "auto": 1},
      "cccccccccc": {"name": "   ", "created": "9", "by": 3, "size": "4", "auto": true}})")));
  ASSERT_EQ(listed.size(), 3u);
  // Newest first; 5 and 5.0 are one time, so the ids decide; "9" is no number.
  EXPECT_EQ(W(json::Value(listed)),
            R"([{"auto":false,"by":"","created":5,"id":"aaaaaaaaaa","name":"Untitled version","size":0},)"
            R"({"auto":false,"by":")" + std::string(255, 'b') + R"(","created":5.0,"id":"bbbbbbbbbb","name":"a b","size":1e3},)"
            R"({"auto":true,"by":"","created":0,"id":"cccccccccc","name":"Untitled version","size":0}])");
}

TEST(VersionTexts, SizesAndRestoreNames) {
  struct Size {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{2097152, "2.0 MB"}, {2097153, "2.0 MB"}, {2621440, "2.5 MB"},
               {2359296, "2.2 MB"},  // 2.25 exactly: halves go to the even digit
               {2883584, "2.8 MB"}, {104857, "0.1 MB"}, {0, "0.0 MB"}};
  for (const Size& c : sizes) EXPECT_EQ(version_size_text(c.bytes), c.text) << c.bytes;

  struct Time {
    std::uint64_t millis;
    const char* name;
  } times[] = {{1797316859000, "Before restore 2026-12-15 06:40"}, {1709251199999, "Before restore 2024-02-29 23:59"},
               {0, "Before restore 1970-01-01 00:00"},           {951868800000, "Before restore 2000-03-01 00:00"},
               {253402300740000, "Before restore 9999-12-31 23:59"}};
  // Times are in UTC and cut to the minute, not rounded: 1709251199999 is one millisecond before
  // March 2024 and still reads 23:59 on 29 February.
  for (const Time& c : times) EXPECT_EQ(before_restore_name(c.millis), c.name) << c.millis;
}

// The checks run in the order size, name, number of named versions, and the first failure decides
// the message. Automatic versions then make room for the new one: 45 + 5 + 1 is 51, so one goes,
// and 40 + 15 + 1 is 56, so six go. Named versions are not pruned, which is why 50 of them refuse
// the save even when automatic ones exist.
TEST(PlanVersionSave, ChecksInOrderAndPrunesTheOldestAutomaticVersions) {
  struct Case {
    const char* what;
    int named;
    int autos;
    std::uint64_t size;
    const char* name;
    const char* error;  // or null
    std::vector<std::string> pruned;
  } cases[] = {
      {"2 MiB exactly", 0, 0, 2097152, "n", nullptr, {}},
      {"one byte over", 0, 0, 2097153, "n", "the page is too large to version (2.0 MB; the limit is 2.0 MB)", {}},
      {"size before name", 0, 0, 2621440, " ", "the page is too large to version (2.5 MB; the limit is 2.0 MB)", {}},
      {"blank name", 0, 0, 1, " \t\n", "a version needs a name", {}},
      {"name before count", 50, 0, 1, "", "a version needs a name", {}},
      {"the 50th named version", 49, 0, 1, "n", nullptr, {}},
      {"the 51st named version", 50, 0, 1, "n", "the page already keeps 50 named versions; none can be added", {}},
      {"the 51st, with automatic ones", 50, 3, 1, "n",
       "the page already keeps 50 named versions; none can be added", {}},
      {"45 named and 5 automatic", 45, 5, 1, "n", nullptr, {vid('a', 0)}},
      {"49 named and 1 automatic", 49, 1, 1, "n", nullptr, {vid('a', 0)}},
      {"48 named and 1 automatic", 48, 1, 1, "n", nullptr, {}},
      {"too many automatic ones (another writer)", 40, 15, 1, "n", nullptr,
       {vid('a', 0), vid('a', 1), vid('a', 2), vid('a', 3), vid('a', 4), vid('a', 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json::Array listed = list_versions(entries(stored_versions(c.named, c.autos)));
    auto plan = plan_version_save(listed, c.size, c.name, "by", 77, false);
    if (c.error) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->pruned, c.pruned);
    // The 1 is the version about to be saved, which is not in the listing yet.
    EXPECT_LE(listed.size() - plan->pruned.size() + 1, max_versions);
  }
}

TEST(PlanVersionSave, EqualTimesPruneInIdOrderAndTheRecordIsCollapsed) {
  // 47 named and 3 automatic versions make 50, so the save has to prune one. The two created at 3
  // tie and the smaller id goes. The listing also puts equal times in ascending id order, so its
  // last entry is zzzzzzzzz1, and pruning cannot simply cut the listing from its end.
  json::Value versions = stored_versions(47, 0);
  versions.set("zzzzzzzzz1", J(R"({"name":"z","created":3,"auto":true})"));
  versions.set("yyyyyyyyy1", J(R"({"name":"y","created":3,"auto":true})"));
  versions.set("xxxxxxxxx1", J(R"({"name":"x","created":4,"auto":true})"));
  const json::Array listed = list_versions(entries(versions));
  // U+3000 and the control character 0x1F both count as whitespace, so the name collapses to "a
  // b".
  auto plan = plan_version_save(listed, 12, " a\u3000 \x1f b ", "me", 1700000000000, true);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->pruned, (std::vector<std::string>{"yyyyyyyyy1"}));
  EXPECT_EQ(W(json::Value(plan->record)), R"({"auto":true,"by":"me","created":1700000000000,"name":"a b","size":12})");
  std::string long_name;
  // 100 characters of two bytes each make 200 bytes; the record keeps the first 160 bytes, which
  // are 80 whole characters.
  for (int i = 0; i < 100; ++i) long_name += "\xC3\xA9";
  plan = plan_version_save(listed, 0, long_name, "me", 0, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan->record.at("name").as_string(), long_name.substr(0, 160));
}

TEST(SaveVersion, SavesThePageTextAndAnswersTheRecord) {
  Surface s("html-ab12cd34");
  s.edit(R"([{"op":"append","text":"<p>h\u00e9</p>"}])");
  auto b = s.edit(R"([{"op":"save_version","name":"First  draft","by":"ann"}])");
  ASSERT_FALSE(b.error) << *b.error;
  // The id is random, so it is taken from the answer and spliced into the expected texts below.
  const std::string id = *b.results.at(0).find_string("id");
  EXPECT_TRUE(is_version_id(id));
  // The size counts UTF-8 bytes: "<p>h" is 4, the accented letter 2 and "</p>" 4, which makes 10.
  EXPECT_EQ(W(b.results[0]), R"({"auto":false,"by":"ann","created":1700000000000,"id":")" + id +
                                 R"(","name":"First draft","pruned":[],"size":10})");
  EXPECT_EQ(W(s.map("version_texts")), R"({")" + id + "\":\"<p>h\xC3\xA9</p>\"}");
  // The listing shows the stored record with its id; "pruned" belongs to the answer of the save
  // alone.
  EXPECT_EQ(W(*read_view(s.doc, "html-ab12cd34", std::nullopt, "versions", J("{}"))),
            R"([{"auto":false,"by":"ann","created":1700000000000,"id":")" + id + R"(","name":"First draft","size":10}])");
  // An empty page can be saved too.
  Surface empty("html");
  b = empty.edit(R"([{"op":"save_version","name":"blank","by":"ann"}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(W(*b.results[0].find("size")), "0");
}

TEST(SaveVersion, TwoMebibytesExactlyAndOneByteMore) {
  Surface s("html");
  // The accented letter fills the last two bytes, so the page is exactly at the limit in bytes but
  // one character short of it. A limit counted in characters would still accept the extra "y"
  // below.
  s.edit(R"([{"op":"append","text":")" + std::string(max_version_bytes - 2, 'x') + "\\u00e9\"}]");
  auto b = s.edit(R"([{"op":"save_version","name":"big","by":"b"}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(W(*b.results[0].find("size")), "2097152");
  s.edit(R"([{"op":"append","text":"y"}])");
  b = s.edit(R"([{"op":"save_version","name":"bigger","by":"b"}])");
  EXPECT_EQ(b.error, "op 0: the page is too large to version (2.0 MB; the limit is 2.0 MB)");
  // Surface::edit commits even after a failed operation, so this holds because the refusal comes
  // before anything is written.
  EXPECT_FALSE(b.committed.changed);
}

TEST(SaveVersion, PrunesTheOldestAutomaticVersionWithItsText) {
  Surface s("html");
  // 45 + 5 versions fill the page, so the new one pushes out a000000000 and the total stays at 50.
  seed(s, stored_versions(45, 5), "page");
  auto b = s.edit(R"([{"op":"save_version","name":"n","by":"b"}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(W(*b.results[0].find("pruned")), "[\"" + vid('a', 0) + "\"]");
  EXPECT_EQ(s.map("versions").as_object()->size(), 50u);
  // The text has to go together with its record; otherwise version_texts would keep entries that
  // no version refers to.
  EXPECT_EQ(s.map("version_texts").as_object()->size(), 50u);
  EXPECT_EQ(s.map("version_texts").find(vid('a', 0)), nullptr);
}

TEST(RestoreVersion, FindsByIdThenByFoldedNameNewestFirst) {
  Surface s("html");
  // The first entry is named after the id of the second and is newer, so a lookup by name first
  // would choose the wrong one.
  seed(s, J(R"({
      "aaaaaaaaaa": {"name": "bbbbbbbbbb", "created": 9},
      "bbbbbbbbbb": {"name": "by id", "created": 1},
      "cccccccccc": {"name": "\u00c9T\u00c9  Plan \u03a3", "created": 2},
      "dddddddddd": {"name": "\u00e9t\u00e9 plan \u03c3", "created": 3},
      "eeeeeeeeee": {"name": "Stra\u00dfe", "created": 4}})"));
  struct Case {
    const char* ref;
    const char* restored;
  } cases[] = {
      {"bbbbbbbbbb", "bbbbbbbbbb"},                     // the id wins over a name
      {"  \u00e9t\u00e9\\t PLAN \u03a3 ", "dddddddddd"},  // folded beyond ASCII; the newer of two
      {"STRA\u00dfE", "eeeeeeeeee"},
  };
  // The cases share one surface, so later restores save the page left by the earlier ones. Those
  // automatic versions are the newest, but their "Before restore" names match none of the
  // references.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto b = s.edit(R"([{"op":"restore_version","ref":")" + std::string(c.ref) + R"(","by":"b"}])");
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_EQ(*b.results[0].find_string("restored"), c.restored);
    EXPECT_EQ(s.text("html"), std::string("text of ") + c.restored);
  }
  // Folding maps the sharp s to itself and does not expand it to "ss", so "strasse" does not find
  // the version that the upper-case spelling found.
  auto b = s.edit(R"([{"op":"restore_version","ref":"strasse","by":"b"}])");
  EXPECT_EQ(b.error, "op 0: no version 'strasse' on this page; run `versions` to list them");
}

TEST(RestoreVersion, SavesTheReplacedTextAsAnAutomaticVersion) {
  Surface s("html");
  seed(s, J(R"({"aaaaaaaaaa": {"name": "old", "created": 1}})"), "current page");
  auto b = s.edit(R"([{"op":"restore_version","ref":"OLD","by":"ann"}])");
  ASSERT_FALSE(b.error) << *b.error;
  const json::Value& r = b.results[0];
  const std::string saved = *r.find_string("saved_before");
  // The id in saved_before is random, so it is read from the answer first and then used to look up
  // the record and its text.
  EXPECT_EQ(W(r), R"({"name":"old","note":null,"restored":"aaaaaaaaaa","saved_before":")" + saved + "\"}");
  EXPECT_EQ(s.text("html"), "text of aaaaaaaaaa");
  // The fixture's clock of 1700000000000 supplies both the creation time and the 22:13 in the
  // name; "current page" is 12 bytes.
  EXPECT_EQ(W(*s.map("versions").find(saved)),
            R"({"auto":true,"by":"ann","created":1700000000000,"name":"Before restore 2023-11-14 22:13","size":12})");
  EXPECT_EQ(W(*s.map("version_texts").find(saved)), R"("current page")");
}

TEST(RestoreVersion, NothingIsSavedForABlankOrEqualPageButTheTextIsRewritten) {
  for (const char* page : {"", " \n\t", "text of aaaaaaaaaa"}) {
    SCOPED_TRACE(page);
    Surface s("html");
    seed(s, J(R"({"aaaaaaaaaa": {"name": "v", "created": 1}})"), page);
    // Taken after seeding, so that a difference can come from the restore alone.
    const auto before = s.doc.encode_state_vector();
    auto b = s.edit(R"([{"op":"restore_version","ref":"aaaaaaaaaa","by":"b"}])");
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_EQ(W(b.results[0]), R"({"name":"v","note":null,"restored":"aaaaaaaaaa","saved_before":null})");
    EXPECT_EQ(s.text("html"), "text of aaaaaaaaaa");
    EXPECT_EQ(s.map("versions").as_object()->size(), 1u);
    // A state vector holds the next clock of each client and deletions do not advance it, so a
    // change proves that text was inserted again.
    EXPECT_NE(s.doc.encode_state_vector(), before);  // new items, even for an equal text
  }
}

// The limit on named versions blocks the automatic save too, but it does not stop the restore. The
// refusal is reported in the note, saved_before is null, and "unsaved work" is replaced without a
// version of it being kept.
TEST(RestoreVersion, WithFiftyNamedVersionsRestoresWithoutSaving) {
  Surface s("html");
  seed(s, stored_versions(50, 0), "unsaved work");
  auto b = s.edit(R"([{"op":"restore_version","ref":"v7","by":"b"}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(W(b.results[0]),
            R"({"name":"v7","note":"restored without saving the current page first: the page already keeps 50 )"
            R"(named versions; none can be added","restored":"n000000007","saved_before":null})");
  EXPECT_EQ(s.text("html"), "text of n000000007");
}

// Saving "unsaved work" makes 51 versions, and the one pruned is the very version being restored.
// Its text must therefore be read before pruning removes it. The count stays at 50 because one
// version came and one went.
TEST(RestoreVersion, RestoringTheOldestAutomaticVersionPrunesIt) {
  Surface s("html");
  seed(s, stored_versions(45, 5), "unsaved work");
  auto b = s.edit(R"([{"op":"restore_version","ref":"auto0","by":"b"}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(s.text("html"), "text of " + vid('a', 0));
  EXPECT_EQ(s.map("versions").find(vid('a', 0)), nullptr);
  EXPECT_EQ(s.map("versions").as_object()->size(), 50u);
}

TEST(RestoreVersion, AMissingTextRefusesAndWritesNothing) {
  Surface s("html");
  seed(s, J(R"({"aaaaaaaaaa": {"name": "it's", "created": 1}})"), "page");
  {
    auto txn = s.doc.write_txn();
    auto texts = get_root_map(txn, "version_texts");
    // A number in place of the text counts as missing, just as an absent entry would.
    insert_json(txn, *texts, "aaaaaaaaaa", J("7"));
    txn.commit();
  }
  auto b = s.edit(R"([{"op":"restore_version","ref":"aaaaaaaaaa","by":"b"}])");
  // The name holds an apostrophe and is therefore quoted with double quotes, where 'strasse' above
  // got single ones.
  EXPECT_EQ(b.error, "op 0: the text of version \"it's\" is missing; it cannot be restored");
  // The page "page" is neither blank nor equal to a version, so it would normally be saved first.
  // No change at all means the text is checked before that save.
  EXPECT_FALSE(b.committed.changed);
  EXPECT_EQ(s.text("html"), "page");
}

}  // namespace
}  // namespace qm::surfaces
