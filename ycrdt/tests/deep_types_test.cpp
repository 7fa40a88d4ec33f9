// Nested types as deep as a peer can write them: a chain of 100,000 maps,
// arrays or XML elements is built, converted to JSON and to a string,
// encoded, loaded by another replica, deleted there by the peer and
// collected, all without recursion (a recursive walk would exhaust the
// thread's stack long before the bottom).
#include <gtest/gtest.h>

#include <string>

#include "ycrdt/doc.hpp"

using namespace ycrdt;

namespace {

constexpr std::size_t kLevels = 100000;

enum class Chain { maps, arrays, xml_elements, maps_and_arrays };

const char* name_of(Chain c) {
  switch (c) {
    case Chain::maps: return "maps";
    case Chain::arrays: return "arrays";
    case Chain::xml_elements: return "xml elements";
    case Chain::maps_and_arrays: return "maps and arrays";
  }
  return "";
}

// Under m["deep"]: `kLevels` nested types (the first one included), the
// innermost holding the plain value 7 (XML: the text "x").
void build_chain(Doc& doc, Chain chain) {
  MapRef m = doc.get_map("m").value();
  auto txn = doc.write_txn();
  switch (chain) {
    case Chain::maps: {
      MapRef at = m.insert_map(txn, "deep");
      for (std::size_t i = 1; i < kLevels; ++i) at = at.insert_map(txn, "k");
      at.set(txn, "k", Any(7));
      break;
    }
    case Chain::arrays: {
      ArrayRef at = m.insert_array(txn, "deep");
      for (std::size_t i = 1; i < kLevels; ++i) at = at.insert_array(txn, 0).value();
      at.push(txn, {Any(7)});
      break;
    }
    case Chain::xml_elements: {
      XmlElementRef at = m.insert_xml_element(txn, "deep", "div");
      for (std::size_t i = 1; i < kLevels; ++i) at = at.insert_element(txn, 0, "div").value();
      at.insert_text(txn, 0).value().insert(txn, 0, "x");
      break;
    }
    case Chain::maps_and_arrays: {
      MapRef map = m.insert_map(txn, "deep");
      for (std::size_t i = 1; i < kLevels; i += 2) {
        ArrayRef arr = map.insert_array(txn, "k");
        if (i + 1 == kLevels) {
          arr.push(txn, {Any(7)});
          break;
        }
        map = arr.insert_map(txn, 0).value();
        if (i + 2 == kLevels) map.set(txn, "k", Any(7));
      }
      break;
    }
  }
  txn.commit();
}

// How many arrays and objects m.deep's JSON form nests, and what lies at the
// bottom; walked without recursion, like the code under test.
std::pair<std::size_t, Any> depth_and_bottom(const Any& root) {
  const Any* v = root.find("deep");
  std::size_t depth = 0;
  while (v && v->is_container()) {
    ++depth;
    if (v->kind() == Any::Kind::Array) {
      v = v->as_array().size() == 1 ? &v->as_array()[0] : nullptr;
    } else {
      v = v->as_object().size() == 1 ? &v->as_object()[0].second : nullptr;
    }
  }
  return {depth, v ? *v : Any()};
}

std::string nested_divs() {
  std::string out;
  out.reserve(kLevels * 11 + 1);
  for (std::size_t i = 0; i < kLevels; ++i) out += "<div>";
  out += "x";
  for (std::size_t i = 0; i < kLevels; ++i) out += "</div>";
  return out;
}

class DeepTypesTest : public ::testing::TestWithParam<Chain> {};

TEST_P(DeepTypesTest, ChainsConvertTravelAndGoWithoutRecursion) {
  const Chain chain = GetParam();
  {
    Doc peer(DocOptions{.client_id = 1});
    build_chain(peer, chain);

    Doc replica(DocOptions{.client_id = 2});
    ASSERT_TRUE(replica.apply_update(peer.encode_state_as_update()).ok());
    MapRef m = replica.get_map("m").value();
    {
      auto txn = replica.read_txn();
      const Any json = m.to_json(txn);
      if (chain == Chain::xml_elements) {
        // XML's JSON form is its markup.
        const Any* deep = json.find("deep");
        ASSERT_TRUE(deep && deep->kind() == Any::Kind::String);
        EXPECT_TRUE(deep->as_string() == nested_divs());
        auto v = m.get(txn, "deep");
        ASSERT_TRUE(v && v->kind == Value::Kind::Type);
        EXPECT_TRUE(v->type.as_xml_element().to_string(txn) == nested_divs());
      } else {
        auto [depth, bottom] = depth_and_bottom(json);
        EXPECT_EQ(depth, kLevels);
        EXPECT_TRUE(bottom == Any(7));
      }
      auto peer_txn = peer.read_txn();
      EXPECT_TRUE(json == peer.get_map("m").value().to_json(peer_txn));
    }

    // The peer deletes the chain: the replica deletes every nested type
    // and collects them, ending with the peer's bytes.
    const StateVector before = replica.state_vector();
    {
      auto txn = peer.write_txn();
      peer.get_map("m").value().remove(txn, "deep");
      txn.commit();
    }
    ASSERT_TRUE(replica.apply_update(peer.encode_state_as_update(before)).ok());
    auto txn = replica.read_txn();
    EXPECT_EQ(m.to_json(txn).to_json(), "{}");
    EXPECT_EQ(replica.encode_state_as_update(), peer.encode_state_as_update());
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, DeepTypesTest,
                         ::testing::Values(Chain::maps, Chain::arrays, Chain::xml_elements, Chain::maps_and_arrays),
                         [](const auto& info) {
                           std::string name = name_of(info.param);
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
