// Keeps docs/protocol.md true to the daemon: every op the dispatcher knows,
// every view the read op answers, every edit operation, every error code and
// every feature and limit the hello reply reports must be documented there, written as code (`name`), so that a name added
// to one of the tables without a word in the reference fails here.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qm/ipc/conn/handshake.hpp"
#include "qm/ipc/ops/dispatch.hpp"
#include "qm/protocol/error.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/views.hpp"

namespace qm::ipc {
namespace {

std::string read_reference() {
  std::ifstream in(QM_PROTOCOL_DOC, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool documents(const std::string& doc, std::string_view name) {
  return doc.find("`" + std::string(name) + "`") != std::string::npos;
}

class ProtocolReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { doc_ = new std::string(read_reference()); }
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }
  static const std::string& doc() { return *doc_; }

 private:
  static inline std::string* doc_ = nullptr;
};

TEST_F(ProtocolReference, IsThere) { ASSERT_GT(doc().size(), 1000u) << "cannot read " << QM_PROTOCOL_DOC; }

TEST_F(ProtocolReference, NamesEveryOp) {
  for (const OpEntry& entry : op_table()) EXPECT_TRUE(documents(doc(), entry.name)) << "op " << entry.name;
  // Answered by the connection loop itself, outside the table.
  EXPECT_TRUE(documents(doc(), "frames"));
}

TEST_F(ProtocolReference, NamesEveryView) {
  for (std::string_view name : surfaces::view_names) EXPECT_TRUE(documents(doc(), name)) << "view " << name;
}

TEST_F(ProtocolReference, NamesEveryEditOp) {
  for (std::string_view name : surfaces::edit_op_names) EXPECT_TRUE(documents(doc(), name)) << "edit op " << name;
}

TEST_F(ProtocolReference, NamesEveryErrorCode) {
  for (std::size_t i = 0; i < protocol::error_code_count; ++i) {
    const std::string_view code = protocol::error_code_text(static_cast<protocol::ErrorCode>(i));
    EXPECT_TRUE(documents(doc(), code)) << "error code " << code;
  }
}

TEST_F(ProtocolReference, NamesEveryHelloFeatureAndLimit) {
  for (std::string_view feature : daemon_features()) EXPECT_TRUE(documents(doc(), feature)) << feature;
  EXPECT_TRUE(documents(doc(), "signed_bundles"));
  const json::Value limits = limits_to_json(Limits{});
  ASSERT_NE(limits.as_object(), nullptr);
  for (const auto& [name, value] : *limits.as_object()) EXPECT_TRUE(documents(doc(), name)) << "limit " << name;
}

}  // namespace
}  // namespace qm::ipc
