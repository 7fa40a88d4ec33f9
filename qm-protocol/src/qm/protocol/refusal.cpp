// Refusal and close texts, word for word as agents and their owners see them.
#include "qm/protocol/refusal.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/read.hpp"
#include "qm/unicode/whitespace.hpp"

namespace qm::protocol {
namespace {

// Explains in plain words why the service refused or closed a connection. explain_upstream_close
// picks the text by close code; for 4403 it lets close_reason_text pull a known reason out of the
// close detail and then words it through explain_refusal_reason. That last function is both the
// list of known reasons and the source of their explanations, so a reason added there is
// recognised by the other two as well.
constexpr std::string_view transient_tail = "this is transient \u2014 retry in a minute; if it persists, report it.";

}  // namespace

std::optional<std::string> explain_refusal_reason(std::string_view reason) {
  if (reason == "power levels unreadable") {
    return fill("The service could not read the room's power levels and refused to be safe; {}", transient_tail);
  }
  if (reason == "could not verify access") {
    return fill("The service could not reach its access check and refused to be safe; {}", transient_tail);
  }
  if (reason == "insufficient power level") {
    return std::string(
        "The service knows this agent and the room refuses it: this agent's OWN account is below the room's write "
        "power level. Its owner's power level does not count for it. A room admin fixes this, not a token.");
  }
  return std::nullopt;
}

std::string close_reason_text(std::string_view detail) {
  const std::string_view trimmed = unicode::trim(detail, unicode::Space::unicode);
  std::string candidate(trimmed);
  // Detail that does not parse as JSON stays the candidate as it is, so both a bare reason and
  // {"reason":"insufficient power level"} lead to the same known text.
  if (auto parsed = json::parse(trimmed)) {
    if (const std::string* reason = parsed->find_string("reason")) candidate = *reason;
  }
  // Only a reason with an explanation gets through; anything else becomes empty, which sends the
  // caller to its general 4403 wording.
  if (explain_refusal_reason(candidate)) return candidate;
  return {};
}

std::string explain_upstream_close(const LinkErrorView& error) {
  // Without a close code the transport's own message is the best account there is, with a fixed
  // sentence when that is empty too.
  if (!error.close) {
    if (error.message.empty()) return "the server closed the connection";
    return std::string(error.message);
  }
  switch (*error.close) {
    case 4403: {
      // Handled before the lookup because explain_refusal_reason does not know this reason, and
      // without this branch it would get the general text.
      if (error.detail == "no longer a member") {
        return fill(
            "access withdrawn (4403, {}): this agent's account left the room or was removed from it since the "
            "session opened. Re-join or ask for a new invite; a token does not fix this.",
            "no longer a member");
      }
      const std::string reason = close_reason_text(error.detail);
      // Dereferencing the explanation depends on close_reason_text returning nothing but reasons
      // that explain_refusal_reason accepts. Keep the two in step, or this reads an empty
      // optional.
      if (!reason.empty()) return fill("access refused (4403, {}): {}", reason, *explain_refusal_reason(reason));
      return "access refused or withdrawn (4403): this credential is not authorized for the room's surfaces, or "
             "membership/write power changed. It can also mean keelhub was briefly unreachable, so one 4403 is not "
             "proof of revocation";
    }
    case 4400:
      return "the room id is malformed (4400) \u2014 this is a refusal, not an empty surface";
    case 4404:
      return "the surface kind is malformed (4404)";
    case 4503:
      return fill("the service could not verify access right now (4503) and refused to be safe; {}", transient_tail);
    case 1009:
      // Our own end of a message over the link's limit carries its text.
      if (!error.message.empty()) return std::string(error.message);
      return fill("the server closed the connection with code {}", *error.close);
    default:
      return fill("the server closed the connection with code {}", *error.close);
  }
}

}  // namespace qm::protocol
