// Values as deep as a peer can write them, in every root a surface kind
// reads: a chain of 100,000 nested maps, arrays or XML elements, or a plain
// value of nested arrays or objects as deep as the decoders accept. Each
// kind's document is loaded from the peer's update; then every view is read
// and written out as a reply would be, every operation that reads records
// back is applied, and a second replica that only holds the document sees
// the peer delete the nested types. A walk that recursed would exhaust the
// stack long before the bottom.
#include "qm/surfaces/stage.hpp"
#include "qm/surfaces/values.hpp"
#include "qm/surfaces/views.hpp"
#include "surface_fixture.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qm::surfaces {
namespace {

using test::J;
using test::Surface;

// The sanitizer build's runtime and unoptimised code make each of these
// walks many times slower: there the cases run 5,000 levels deep, for the
// memory checks; the release build holds the full depth.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kLevels = 5000;
#else
constexpr std::size_t kLevels = 100000;
#endif
// A plain value: as deep as the decoders accept.
constexpr std::size_t kPlainLevels = kLevels < ycrdt::kMaxAnyDepth ? kLevels : ycrdt::kMaxAnyDepth;

enum class Shape { y_maps, y_arrays, xml_elements, plain_arrays, plain_objects };

const char* name_of(Shape s) {
  switch (s) {
    case Shape::y_maps: return "y_maps";
    case Shape::y_arrays: return "y_arrays";
    case Shape::xml_elements: return "xml_elements";
    case Shape::plain_arrays: return "plain_arrays";
    case Shape::plain_objects: return "plain_objects";
  }
  return "";
}

bool is_shared(Shape s) { return s == Shape::y_maps || s == Shape::y_arrays || s == Shape::xml_elements; }

// Under map[key]: a chain of kLevels nested shared types of the shape.
void put_shared_chain(ycrdt::WriteTxn& txn, ycrdt::MapRef& map, std::string_view key, Shape shape) {
  switch (shape) {
    case Shape::y_maps: {
      ycrdt::MapRef at = map.insert_map(txn, key);
      for (std::size_t i = 1; i < kLevels; ++i) at = at.insert_map(txn, "k");
      at.set(txn, "k", ycrdt::Any(7));
      return;
    }
    case Shape::y_arrays: {
      ycrdt::ArrayRef at = map.insert_array(txn, key);
      for (std::size_t i = 1; i < kLevels; ++i) at = at.insert_array(txn, 0).value();
      at.push(txn, {ycrdt::Any(7)});
      return;
    }
    case Shape::xml_elements: {
      ycrdt::XmlElementRef at = map.insert_xml_element(txn, key, "div");
      for (std::size_t i = 1; i < kLevels; ++i) at = at.insert_element(txn, 0, "div").value();
      at.insert_text(txn, 0).value().insert(txn, 0, "x");
      return;
    }
    default: return;
  }
}

// The peer's document: records and values holding the deep shape.
struct Peer {
  Shape shape;
  ycrdt::Doc doc{test::client(99)};

  // root[key] = the deep value itself: as deep as the decoders accept for
  // a plain value.
  void put_deep(std::string_view root, std::string_view key) {
    auto txn = doc.write_txn();
    auto map = doc.get_map(root).value();
    if (is_shared(shape)) {
      put_shared_chain(txn, map, key, shape);
    } else {
      map.set(txn, key, test::nested_any(kPlainLevels, shape == Shape::plain_arrays));
    }
    txn.commit();
  }

  // root[key] = a record of the plain `fields` with the deep value under
  // `deep_member`: a nested map for the shared shapes, a plain object one
  // level above the deepest plain value for the others.
  void put_record(std::string_view root, std::string_view key, std::string_view fields,
                  std::string_view deep_member) {
    auto txn = doc.write_txn();
    auto map = doc.get_map(root).value();
    const json::Value plain = J(fields);
    if (is_shared(shape)) {
      ycrdt::MapRef record = map.insert_map(txn, key);
      for (const auto& [name, value] : *plain.as_object()) record.set(txn, name, json_to_any(value));
      put_shared_chain(txn, record, deep_member, shape);
    } else {
      ycrdt::Any record = json_to_any(plain);
      // The record is the outermost of the levels the decoders accept.
      record.as_object().emplace_back(std::string(deep_member),
                                      test::nested_any(kPlainLevels - 1, shape == Shape::plain_arrays));
      map.set(txn, key, record);
    }
    txn.commit();
  }

  // root[key] = the plain value of `json`.
  void put_plain(std::string_view root, std::string_view key, std::string_view json) {
    auto txn = doc.write_txn();
    doc.get_map(root).value().set(txn, key, json_to_any(J(json)));
    txn.commit();
  }

  // Deletes every entry of every root it wrote.
  void delete_all() {
    auto txn = doc.write_txn();
    for (const std::string& name : doc.root_names()) {
      auto map = doc.get_map(name).value();
      std::vector<std::string> keys;
      for (const auto& entry : map.entries(txn)) keys.push_back(entry.first);
      for (const std::string& key : keys) map.remove(txn, key);
    }
    txn.commit();
  }
};

// One document of a surface kind: what the peer writes (at most two deep
// values, to keep the test's memory small: a level of a nested type costs
// the replica most of a kilobyte), the views that show a deep value whole,
// and the operations that read records back (each batch on its own).
struct DocCase {
  const char* name;
  const char* kind;
  void (*fill)(Peer&);
  std::vector<std::string_view> carrying_views;
  std::vector<std::string_view> batches;
  bool stage_command = false;
};

std::vector<DocCase> doc_cases() {
  return {
      {"html_state", "html",
       [](Peer& p) {
         p.put_deep("state", "deep");
         p.put_deep("stage", "spot");
       },
       {"app_state", "stage"},
       {R"([{"op":"set_app_state","key":"other","value":{"a":[1]}}])",
        R"([{"op":"set_app_state","key":"deep","value":null}])"},
       true},
      {"html_pages", "html",
       [](Peer& p) {
         p.put_record("pages", "abcd1234", R"({"order":1,"by":"ann"})", "title");
         p.put_record("versions", "n000000001", R"({"created":1000,"by":"b","size":1,"auto":false})", "name");
       },
       {},
       {R"([{"op":"add_page","title":"T","by":"me"}])", R"([{"op":"save_version","name":"v","by":"b"}])"}},
      {"html_authors", "html",
       [](Peer& p) {
         p.put_record("versions", "n000000001", R"({"name":"v","created":1000,"by":"b","size":1,"auto":false})", "x");
         p.put_deep("version_texts", "n000000001");
         p.put_deep("authors", "ann");
       },
       {},
       {R"([{"op":"restore_version","ref":"n000000001","by":"b"}])"}},
      {"board", "board",
       [](Peer& p) {
         p.put_record("elements", "e1",
                      R"({"id":"e1","type":"rectangle","x":1,"y":2,"width":30,"height":40,"version":1})", "seed");
       },
       {"elements", "live_elements"},
       {R"([{"op":"delete_element","id":"e1"}])",
        R"([{"op":"put_elements","elements":[{"id":"e1","type":"rectangle","x":5,"y":2,"width":30,"height":40,"version":9}]}])"}},
      {"kanban", "kanban",
       [](Peer& p) {
         p.put_record("cards", "c1",
                      R"({"id":"c1","column":"todo","order":1,"text":"t","assignee":"","updated":10,"by":"al"})",
                      "note");
         p.put_record("columns", "k1", R"({"id":"k1","title":"To do","order":1,"updated":10,"by":"al"})", "note");
       },
       {"cards", "columns"},
       {R"([{"op":"put_cards","cards":[{"id":"c1","column":"todo","order":2,"text":"t","assignee":"","updated":11,"by":"al"}]}])",
        R"([{"op":"put_columns","columns":[{"id":"k1","title":"Done","order":2,"updated":11,"by":"al"}]}])"}},
      {"sheet", "sheet",
       [](Peer& p) {
         p.put_deep("cells", "deep");
         p.put_deep("rows", "deep");
       },
       {"sheet"},
       {R"([{"op":"put_sheet","cells":{"deep":null,"A1":{"v":1}}}])"}},
      {"db_rows", "db",
       [](Peer& p) {
         p.put_record("dbs", "d", R"({"title":"Tasks"})", "template");
         p.put_record("rows", "d|1", R"({"n":1})", "deep");
       },
       {"database"},
       {R"([{"op":"put_row_body","db":"d","row":"1","text":"notes"}])",
        R"([{"op":"put_database","writes":{"dbs":{"e":{"title":"More"}},"rows":{"d|1":null}}}])"}},
      {"db_bodies", "db",
       [](Peer& p) {
         p.put_plain("rows", "d|1", R"({"n":1})");
         p.put_deep("bodies", "d|1");
         p.put_deep("views", "deep");
       },
       {"database"},
       {R"([{"op":"put_row_body","db":"d","row":"1","text":"notes"}])"}},
      {"composer", "composer",
       [](Peer& p) {
         p.put_record("posts", "p1", R"({"created":1,"status":"draft"})", "type");
         p.put_record("posts", "p2", R"({"type":"email","created":2,"status":"draft"})", "schema");
       },
       {"posts"},
       {R"([{"op":"open_post","post_id":"p1"}])", R"([{"op":"set_status","post_id":"p1","status":"sent"}])",
        R"([{"op":"set_status","post_id":"p2","status":"dropped","at":5}])",
        R"([{"op":"add_post","post_id":"p3","artifact_type":"x_post"}])"}},
  };
}

class DeepValues : public ::testing::TestWithParam<std::tuple<Shape, std::size_t>> {};

// Loads the peer's state, reads every view and applies every batch.
void read_and_rewrite(const DocCase& c, Shape shape, const std::vector<std::uint8_t>& state) {
  Surface s(c.kind);
  ASSERT_TRUE(s.doc.apply_update(state).ok());
  if (std::string_view(c.kind) == "composer") s.open_post = "p1";

  // Every view, written out as a reply would be. The views that show the
  // value whole carry its whole depth; the others answer from what they
  // can use of it.
  const json::Value params = J(R"({"db":"d","row":"1"})");
  for (std::string_view view : view_names) {
    SCOPED_TRACE(view);
    auto value = read_view(s.doc, c.kind, s.open_post, view, params);
    if (!value) {
      EXPECT_EQ(value.error().code, view == "peers" ? protocol::ErrorCode::unsupported_op
                                                    : protocol::ErrorCode::invalid_op);
      continue;
    }
    const std::string text = json::write(*value);
    const bool carrying = std::find(c.carrying_views.begin(), c.carrying_views.end(), view) != c.carrying_views.end();
    // A chain of n levels writes at least two characters per level
    // ("[]", "{}", "<div></div>").
    if (carrying) {
      EXPECT_GT(text.size(), 2 * (kLevels - 1));
    }
    // Authors shows only the entries that are objects.
    if (view == "authors" && std::string_view(c.name) == "html_authors" &&
        (shape == Shape::y_maps || shape == Shape::plain_objects)) {
      EXPECT_GT(text.size(), 2 * (kLevels - 1));
    }
    if (view == "posts") {
      // The post whose type nests deep says why it shows plain fields,
      // with the type's display text in full.
      const json::Value* why = (*value->as_array())[0].find("why");
      ASSERT_TRUE(why && why->is_string());
      EXPECT_GT(why->as_string()->size(), kLevels);
    }
  }

  // Every operation that reads records back, each in a batch of its own.
  for (std::string_view batch : c.batches) {
    SCOPED_TRACE(batch);
    const test::Batch b = s.edit(batch);
    // Restoring a version whose text is no string is refused; every other
    // operation goes through.
    if (batch.find("restore_version") == std::string_view::npos) {
      EXPECT_FALSE(b.error) << *b.error;
    }
  }
  if (c.stage_command) {
    auto txn = s.doc.write_txn();
    auto stage = write_stage_commands(txn, c.kind, J(R"({"spot":"the words"})"), 1700000000000);
    EXPECT_TRUE(stage.has_value());
    txn.commit();
  }
}

TEST_P(DeepValues, EveryViewAndRewriteHolds) {
  const auto [shape, index] = GetParam();
  const DocCase c = doc_cases()[index];
  Peer peer{shape};
  c.fill(peer);
  const std::vector<std::uint8_t> state = peer.doc.encode_state_as_update();
  read_and_rewrite(c, shape, state);

  // A replica that only holds the document sees the peer delete it all:
  // nested types go level by level (a plain value goes whole).
  if (!is_shared(shape)) return;
  Surface warm(c.kind, 8);
  ASSERT_TRUE(warm.doc.apply_update(state).ok());
  const ycrdt::StateVector before = warm.doc.state_vector();
  peer.delete_all();
  ASSERT_TRUE(warm.doc.apply_update(peer.doc.encode_state_as_update(before)).ok());
  for (const std::string& root : warm.doc.root_names()) EXPECT_EQ(json::write(warm.map(root)), "{}") << root;
}

INSTANTIATE_TEST_SUITE_P(
    ShapesAndKinds, DeepValues,
    ::testing::Combine(::testing::Values(Shape::y_maps, Shape::y_arrays, Shape::xml_elements, Shape::plain_arrays,
                                         Shape::plain_objects),
                       ::testing::Range(std::size_t(0), doc_cases().size())),
    [](const auto& info) {
      return std::string(name_of(std::get<0>(info.param))) + "_" + doc_cases()[std::get<1>(info.param)].name;
    });

}  // namespace
}  // namespace qm::surfaces
