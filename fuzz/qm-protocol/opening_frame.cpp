// Feeds any text to the opening-frame parser and writes every answer frame
// from what it found; the answers must themselves be valid JSON.
#include "qm/json/read.hpp"
#include "qm/protocol/ipc.hpp"
#include "qm/unicode/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace qm::protocol;

namespace {

void must_parse(const std::string& text) {
  if (!qm::json::parse(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const OpeningFrame frame = parse_opening_frame(text);
  if (const auto* h = std::get_if<Hello>(&frame)) {
    must_parse(encode_welcome_frame(h->client, h->fp));
  } else if (const auto* p = std::get_if<ProtocolOne>(&frame)) {
    must_parse(encode_welcome_frame(p->room, p->kind));
  } else if (const auto* u = std::get_if<UnsupportedVersion>(&frame)) {
    ErrorBody body = make_error(ErrorCode::protocol_mismatch, "unsupported");
    body.protocol = u->v;
    must_parse(encode_error_frame(body));
    must_parse(encode_request_error_frame(body, &u->v));
  } else if (const auto* e = std::get_if<FrameError>(&frame)) {
    if (e->message.empty()) std::abort();
    // The refusal carries the parser's message; it must stay valid UTF-8 even
    // when the input was not.
    if (!qm::unicode::is_valid_utf8(e->message)) std::abort();
    must_parse(encode_refusal_frame(e->message));
  }
  return 0;
}
