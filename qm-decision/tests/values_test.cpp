// The lenient readers of client values: the list rule and cut texts.
#include "qm/decision/values.hpp"

#include <gtest/gtest.h>

#include "test_json.hpp"

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

namespace qm::decision {
namespace {

using testing::js;
using testing::compact;

// Each row feeds value_as_list one JSON text and expects either the list's compact text or a
// refusal. Absent, null, 0 and the empty string give an empty list, and object keys come out as a,
// b although written b first.
TEST(ValueAsList, ReadsEveryShape) {
  struct Case {
    const char* value;  // nullptr: absent
    const char* list;   // nullptr: refused
  } cases[] = {
      {nullptr, "[]"},           {"null", "[]"},        {"0", "[]"},  {"\"\"", "[]"},
      {"\"ab\"", "[\"a\",\"b\"]"}, {"\"é😀\"", "[\"é\",\"😀\"]"},
      {"{\"b\":1,\"a\":2}", "[\"a\",\"b\"]"},          {"[1,\"x\"]", "[1,\"x\"]"},
      {"true", nullptr},         {"2", nullptr},        {"-0.5", nullptr},
  };
  for (const Case& c : cases) {
    json::Value v = c.value ? js(c.value) : json::Value();
    // A null pointer tells an absent value apart from a JSON null; the name passed here must
    // reappear in the refusal's message.
    auto list = value_as_list(c.value ? &v : nullptr, "mentions");
    if (c.list == nullptr) {
      // ASSERT ends the test here, since error() below needs a refusal.
      ASSERT_FALSE(list) << c.value;
      EXPECT_EQ(list.error().message, "`mentions` is not iterable");
      EXPECT_EQ(list.error().code, protocol::ErrorCode::invalid_op);
      continue;
    }
    ASSERT_TRUE(list) << (c.value ? c.value : "absent");
    EXPECT_EQ(compact(json::Value(*list)), c.list) << (c.value ? c.value : "absent");
  }
}

}  // namespace
}  // namespace qm::decision
