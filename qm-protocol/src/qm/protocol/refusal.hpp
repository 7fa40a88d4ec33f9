// The plain-words explanations of the collaboration service's refusals and
// closes: what happened and who can fix it. The upstream task builds its log
// lines and the messages that end or interrupt a warm session from these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::protocol {

// The three fields of a failed or ended service connection that the texts
// depend on. The transport's full link-error record converts to this view
// (it must outlive the view).
struct LinkErrorView {
  std::string_view detail;             // the close reason or the HTTP body
  std::string_view message;            // the transport's own description
  std::optional<std::uint16_t> close;  // WebSocket close code, when there was one
};

// The explanation of one of the three reasons the service names
// ("power levels unreadable", "could not verify access", "insufficient power
// level"; exact match), or none.
std::optional<std::string> explain_refusal_reason(std::string_view reason);

// The known reason a close reason carries, or the empty text: the detail is
// trimmed of Unicode white space, read as a JSON object's "reason" string when
// it is one (else taken as it is), and kept only when it is a known reason.
std::string close_reason_text(std::string_view detail);

// The text for a failed or ended service connection.
std::string explain_upstream_close(const LinkErrorView& error);

}  // namespace qm::protocol
