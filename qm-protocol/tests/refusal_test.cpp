// The service's refusal and close texts.
#include "qm/protocol/refusal.hpp"

#include <gtest/gtest.h>

using namespace qm::protocol;

namespace {

// Shared ending of the two texts for an access check that could not be completed. It must stay
// above them, because the globals of one source file are initialized in order and both copy it.
const std::string T = "this is transient \u2014 retry in a minute; if it persists, report it.";
// Does not end with the retry advice, since this refusal lasts until a room admin changes the
// power level.
const std::string power =
    "The service knows this agent and the room refuses it: this agent's OWN account is below the room's write power "
    "level. Its owner's power level does not count for it. A room admin fixes this, not a token.";
const std::string unreadable = "The service could not read the room's power levels and refused to be safe; " + T;
const std::string verify = "The service could not reach its access check and refused to be safe; " + T;
// The fallback for close code 4403 when the detail is empty or not recognized, which is why it
// names several possible causes.
const std::string refused_or_withdrawn =
    "access refused or withdrawn (4403): this credential is not authorized for the room's surfaces, or "
    "membership/write power changed. It can also mean keelhub was briefly unreachable, so one 4403 is not proof of "
    "revocation";

}  // namespace

// The lookup is exact, without trimming or case folding, and gives nullopt for a text it does not
// know. Removing outer spaces is the job of close_reason_text.
TEST(Refusal, ReasonsAndCloseReasonText) {
  EXPECT_EQ(explain_refusal_reason("insufficient power level"), power);
  EXPECT_EQ(explain_refusal_reason("power levels unreadable"), unreadable);
  EXPECT_EQ(explain_refusal_reason("could not verify access"), verify);
  EXPECT_EQ(explain_refusal_reason("Could not verify access"), std::nullopt);
  EXPECT_EQ(explain_refusal_reason(" could not verify access"), std::nullopt);

  // The detail may be a bare reason or a JSON object with a string under "reason". Only a reason
  // that has an explanation is returned, and anything else gives an empty text. "no longer a
  // member" is also empty here, although explain_upstream_close has a text of its own for it.
  struct Case {
    std::string detail, reason;
  } cases[] = {
      {"could not verify access", "could not verify access"},
      {"  could not verify access\n", "could not verify access"},
      {"\xE3\x80\x80power levels unreadable\xC2\xA0", "power levels unreadable"},  // U+3000, U+00A0 trimmed
      {R"({"reason":"insufficient power level"})", "insufficient power level"},
      {R"( {"reason":"insufficient power level","x":1} )", "insufficient power level"},
      {R"({"reason":" insufficient power level"})", ""},  // the JSON string is not trimmed
      {R"({"reason":7})", ""},
      {R"({"why":"insufficient power level"})", ""},
      {R"(["insufficient power level"])", ""},
      {R"("insufficient power level")", ""},
      {"\x1Finsufficient power level", ""},  // U+001F is not Unicode White_Space
      {"", ""},
      {"no longer a member", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(close_reason_text(c.detail), c.reason) << c.detail;
}

// Without a close code the message is used, or a default when it is empty. For 4403 the exact text
// "no longer a member" has its own answer, then come the known reasons, then the fallback. Codes
// 4400, 4404 and 4503 have fixed texts, and other codes are just named by number.
TEST(Refusal, ExplainUpstreamClose) {
  struct Case {
    // The message counts only when there is no close code: the row with "m" and 4403 ignores it.
    std::string detail, message;
    // No code and code 0 are different cases: 0 is reported as "with code 0".
    std::optional<std::uint16_t> close;
    std::string text;
  } cases[] = {
      {"", "", std::nullopt, "the server closed the connection"},
      {"ignored", "connection reset by peer", std::nullopt, "connection reset by peer"},
      {"no longer a member", "", 4403,
       "access withdrawn (4403, no longer a member): this agent's account left the room or was removed from it since "
       "the session opened. Re-join or ask for a new invite; a token does not fix this."},
      {"No longer a member", "", 4403, refused_or_withdrawn},
      {" no longer a member", "", 4403, refused_or_withdrawn},
      {R"({"reason":"insufficient power level"})", "", 4403,
       "access refused (4403, insufficient power level): " + power},
      {"  could not verify access  ", "", 4403, "access refused (4403, could not verify access): " + verify},
      {"power levels unreadable", "", 4403, "access refused (4403, power levels unreadable): " + unreadable},
      {"", "", 4403, refused_or_withdrawn},
      {"something else", "m", 4403, refused_or_withdrawn},
      {"anything", "", 4400, "the room id is malformed (4400) \u2014 this is a refusal, not an empty surface"},
      {"insufficient power level", "", 4404, "the surface kind is malformed (4404)"},
      {"", "", 4503,
       "the service could not verify access right now (4503) and refused to be safe; this is transient \u2014 retry in "
       "a minute; if it persists, report it."},
      {"bye", "", 1000, "the server closed the connection with code 1000"},
      {"", "", 1006, "the server closed the connection with code 1006"},
      {"", "", 1011, "the server closed the connection with code 1011"},
      {"", "", 0, "the server closed the connection with code 0"},
  };
  for (const auto& c : cases) {
    // The view is filled by position: detail, message, close. Swapping the two texts would still
    // compile.
    EXPECT_EQ(explain_upstream_close(LinkErrorView{c.detail, c.message, c.close}), c.text) << c.detail;
  }
}
