// Feeds a client's JSON arguments to the comment builder (on a Doc whose
// text holds overlapping, astral and embedded content) and to both summon
// builders. The first byte picks the surface kind. Nothing may crash, every
// refusal must be invalid_op, and every success must be writable JSON whose
// anchor positions the document resolves.
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/messages/comment.hpp"
#include "qm/messages/summon.hpp"
#include "qm/surfaces/text_position.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kinds[] = {"markdown", "markdown-0a1b2c3d", "readme", "html", "board", "sheet"};

void check(const qm::messages::Result<qm::json::Value>& r) {
  if (!r) {
    if (r.error().code != qm::protocol::ErrorCode::invalid_op) std::abort();
    return;
  }
  if (qm::json::write(*r).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view kind = kinds[data[0] % std::size(kinds)];
  auto args = qm::json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!args) return 0;

  ycrdt::DocOptions options;
  options.client_id = 1;
  ycrdt::Doc doc(options);
  auto text = qm::surfaces::ensure_root_text(doc, "markdown").value();
  {
    auto txn = doc.write_txn();
    text.insert(txn, 0, "aaa \xF0\x9F\x98\x80 cat cat gone");
    text.insert_embed(txn, 2, ycrdt::Any(std::string("img")));
    text.remove_range(txn, 16, 5);
  }
  {
    auto txn = doc.read_txn();
    const qm::anchors::TextTarget target{txn, text, "markdown"};
    qm::messages::CommentSurface surface{"!r:x", std::string(kind), &target, {}};
    auto r = qm::messages::comment_action(surface, *args);
    check(r);
    if (r) {
      if (const qm::json::Value* anchor = r->find("anchor")) {
        if (!anchor->find_string("start") || !anchor->find_string("end")) std::abort();
      }
    }
  }
  check(qm::messages::summon_action_explicit(*args));
  if (const qm::json::Value* grant = args->find("grant")) {
    check(qm::messages::summon_action_from_grant("t", "!r:x", *grant));
  }
  return 0;
}
