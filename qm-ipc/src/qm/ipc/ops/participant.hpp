// The agent's awareness participant on one open handle: how the agent shows
// itself to the other people in a surface (a name, a colour, a kind and,
// once it has one, a caret), the awareness messages that carry it, and its
// 15-second heartbeat.
//
// `PresenceContent` and the functions on it are plain values: each change
// moves the clock on by one and yields the message to send, so every message
// carries a larger clock than the one before. `PresenceParticipant` wraps
// the content in a lock, shared by the handle entry and the heartbeat task;
// `Presence` is what a handle entry holds: the participant and its
// heartbeat, which stops when the Presence is destroyed (a handle whose
// surface ended sends no offline message) or when `leave` sends one.
//
// Thread safety: the content is read and changed only under the
// participant's lock, and every message is handed to the warm session while
// that lock is held (send_presence_frame never waits). So messages leave in
// the order of their clocks: a receiver drops an awareness entry whose clock
// is older than one it has seen, and a heartbeat overtaking a caret change
// would make the caret vanish until the next beat.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/protocol/sync.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/runtime/guarded.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/wait.hpp"
#include "qm/session/warm.hpp"

namespace qm::ipc {

// Period of the presence heartbeat; its first tick comes one period after
// the participant was created.
inline constexpr std::chrono::seconds PRESENCE_HEARTBEAT{15};
// The colour of an agent that names none.
inline constexpr std::string_view DEFAULT_AGENT_COLOR = "#8b5cf6";

struct PresenceContent {
  // {"user": {...}} and, once a caret is set, "cursor": {"anchor", "head"}.
  json::Value state;
  // The awareness client id: 31 random bits.
  std::uint64_t client = 0;
  // 1 when created, plus 1 on every change and every heartbeat.
  std::uint64_t clock = 0;
  // Set when the offline message went out: nothing more may be sent.
  bool gone = false;
};

// The longest texts of a presence argument, in characters (Unicode scalar
// values). The user object goes to every editor of the room with each
// change and each heartbeat, so its texts stay short: a name as people
// write one, a colour as CSS writes one, a kind word, an account id.
inline constexpr std::size_t MAX_PRESENCE_NAME_CHARS = 128;
inline constexpr std::size_t MAX_PRESENCE_COLOR_CHARS = 64;
inline constexpr std::size_t MAX_PRESENCE_KIND_CHARS = 64;
inline constexpr std::size_t MAX_PRESENCE_USER_ID_CHARS = 256;

// The refusal of a presence argument one of whose texts ("name", "color",
// "kind", "userId", when strings) is over its limit: "`presence.{}` holds
// at most {} characters" (invalid_op); none when every text fits.
std::optional<protocol::ErrorBody> presence_refusal(const json::Value& presence);

// The "user" object from the presence argument: "color" (a string, else the
// default), "colorLight" (the colour and "33"), "kind" (else "agent"),
// "name" (else "agent") and "userId" only when it is a string. Other keys,
// and an argument that is not an object, give the defaults.
json::Value agent_user_object(const json::Value& presence);

// A new participant's content: state {"user": …}, the client id, clock 1.
PresenceContent agent_presence_state(std::uint64_t client, const json::Value& presence);

// The awareness message of the content as it stands.
protocol::Bytes presence_message(const PresenceContent& content);

// The changes; each adds 1 to the clock and answers the new message.
protocol::Bytes set_presence_user(PresenceContent& content, const json::Value& presence);
// "cursor" = {"anchor": position, "head": position}.
protocol::Bytes set_presence_caret(PresenceContent& content, const json::Value& position);
// Removes "cursor" (when present).
protocol::Bytes clear_presence_cursor(PresenceContent& content);
protocol::Bytes presence_heartbeat(PresenceContent& content);

// A random awareness client id: a random 64-bit word masked to 31 bits.
std::uint64_t new_presence_client_id();

// The agent's presence on one surface, shared by the handle and its
// heartbeat: its content is reached only through `lock()`.
using PresenceParticipant = runtime::Guarded<PresenceContent>;

// The heartbeat's schedule as a state machine that owns no clock: beat n is
// due n periods after the start (beats missed while the task was busy come
// back to back), and the beats stop once the participant has gone offline.
// The heartbeat task only sleeps until `next()`.
class HeartbeatSchedule {
 public:
  enum class Verdict { wait, beat, stop };

  // A period below 1 ns is taken as 1 ns.
  HeartbeatSchedule(runtime::Nanos period, runtime::TimePoint start);
  // When the next beat is due.
  runtime::TimePoint next() const;
  // The look at `now`: not yet due (wait), due (beat, which moves the
  // schedule on), or the participant has gone (stop).
  Verdict step(runtime::TimePoint now, bool gone);

 private:
  runtime::Nanos period_;
  runtime::TimePoint start_;
  std::uint64_t beats_ = 0;
};

// What a handle entry holds for its presence.
struct Presence {
  std::shared_ptr<PresenceParticipant> participant;
  // Aborted when the Presence is destroyed.
  runtime::ScopedTask heartbeat;
};

// Publishes a new participant on `surface` (its first message, clock 1) and
// starts its heartbeat on `executor`.
Presence spawn_presence_participant(const runtime::Executor& executor, std::shared_ptr<session::WarmSession> surface,
                                    const json::Value& presence, runtime::Nanos period = PRESENCE_HEARTBEAT);

// The heartbeat task: every `period`, the next clock and its message. Runs
// until aborted or until the participant has gone offline.
runtime::Awaitable<void> run_presence_heartbeat(std::shared_ptr<PresenceParticipant> participant,
                                                std::shared_ptr<session::WarmSession> surface,
                                                runtime::Nanos period = PRESENCE_HEARTBEAT);

// Withdraws the presence: stops the heartbeat, then sends the offline
// message (the next clock, state null) once.
void leave_presence(Presence& presence, session::WarmSession& surface);

}  // namespace qm::ipc
