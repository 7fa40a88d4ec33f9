// The agent's awareness participant and its heartbeat; see participant.hpp.
#include "qm/ipc/ops/participant.hpp"

#include <algorithm>

#include "qm/json/fill.hpp"
#include "qm/platform/random.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::ipc {

namespace {

// A missing key and a value that is not a string both give the fallback; an empty string is
// present and is kept.
std::string string_or(const json::Value& presence, std::string_view key, std::string_view fallback) {
  if (const std::string* s = presence.find_string(key)) return *s;
  return std::string(fallback);
}

}  // namespace

std::optional<protocol::ErrorBody> presence_refusal(const json::Value& presence) {
  static constexpr std::pair<std::string_view, std::size_t> limits[] = {
      {"name", MAX_PRESENCE_NAME_CHARS},
      {"color", MAX_PRESENCE_COLOR_CHARS},
      {"kind", MAX_PRESENCE_KIND_CHARS},
      {"userId", MAX_PRESENCE_USER_ID_CHARS},
  };
  // Stops at the first text over its limit, in table order: if name and color are both too long,
  // only name is reported. Values that are not strings pass, because agent_user_object ignores
  // them.
  for (const auto& [key, limit] : limits) {
    const std::string* text = presence.find_string(key);
    // A text of more bytes than the limit may still fit in characters.
    if (text != nullptr && text->size() > limit && unicode::char_count(*text) > limit) {
      return protocol::invalid_op(qm::fill("`presence.{}` holds at most {} characters", key, limit));
    }
  }
  return std::nullopt;
}

json::Value agent_user_object(const json::Value& presence) {
  const std::string color = string_or(presence, "color", DEFAULT_AGENT_COLOR);
  json::Value user = json::Value::object();
  user.set("color", color);
  // Plain text joining: the default colour gives "#8b5cf633".
  user.set("colorLight", color + "33");
  user.set("kind", string_or(presence, "kind", "agent"));
  user.set("name", string_or(presence, "name", "agent"));
  if (const std::string* id = presence.find_string("userId")) user.set("userId", *id);
  return user;
}

PresenceContent agent_presence_state(std::uint64_t client, const json::Value& presence) {
  PresenceContent content;
  content.state = json::Value::object();
  content.state.set("user", agent_user_object(presence));
  content.client = client;
  // The first message goes out with this clock as it stands; the functions below step the clock
  // before they encode.
  content.clock = 1;
  return content;
}

protocol::Bytes presence_message(const PresenceContent& content) {
  return protocol::encode_awareness_message(content.client, content.clock, content.state);
}

protocol::Bytes set_presence_user(PresenceContent& content, const json::Value& presence) {
  // Replaces the whole user object, so a key left out falls back to its default, not to its
  // earlier value. A cursor already set stays.
  content.state.set("user", agent_user_object(presence));
  ++content.clock;
  return presence_message(content);
}

protocol::Bytes set_presence_caret(PresenceContent& content, const json::Value& position) {
  json::Value cursor = json::Value::object();
  // Both ends get the same position, which makes a caret without a selection.
  cursor.set("anchor", position);
  cursor.set("head", position);
  content.state.set("cursor", std::move(cursor));
  ++content.clock;
  return presence_message(content);
}

protocol::Bytes clear_presence_cursor(PresenceContent& content) {
  if (json::Object* state = content.state.as_object()) state->erase("cursor");
  // The clock moves even if there was no cursor, so the message is still newer than the last one.
  ++content.clock;
  return presence_message(content);
}

protocol::Bytes presence_heartbeat(PresenceContent& content) {
  ++content.clock;
  return presence_message(content);
}

std::uint64_t new_presence_client_id() { return platform::urandom_u64() & 0x7fffffffULL; }

Presence spawn_presence_participant(const runtime::Executor& executor, std::shared_ptr<session::WarmSession> surface,
                                    const json::Value& presence, runtime::Nanos period) {
  auto participant =
      std::make_shared<PresenceParticipant>(agent_presence_state(new_presence_client_id(), presence));
  // The temporary lock lives until the end of the statement and so covers the send. This must come
  // before the spawn, so that clock 1 leaves ahead of the first beat, and before `surface` is
  // moved into the task.
  surface->send_presence_frame(presence_message(participant->lock().value()));
  runtime::TaskHandle heartbeat =
      runtime::spawn(executor, run_presence_heartbeat(participant, std::move(surface), period), "presence heartbeat");
  return Presence{std::move(participant), runtime::ScopedTask(std::move(heartbeat))};
}

// With a period of zero next() would stay at the start and each step would be due at once, so the
// heartbeat would never pause.
HeartbeatSchedule::HeartbeatSchedule(runtime::Nanos period, runtime::TimePoint start)
    : period_(std::max(period, runtime::Nanos(1))), start_(start) {}

// Counted from the start and not from the last beat, so delays do not add up: with 15 s and two
// beats done, the next is due at 45 s. Saturating arithmetic keeps a huge period from wrapping
// round to an early time.
runtime::TimePoint HeartbeatSchedule::next() const {
  return runtime::saturating_add(start_, runtime::saturating_mul(period_, beats_ + 1));
}

// Moves on by one beat per call. With a 15 s period, a first look at 50 s yields beats for 15, 30
// and 45 s in turn, then waits for 60 s. A participant that has gone is noticed only when a beat
// is due.
HeartbeatSchedule::Verdict HeartbeatSchedule::step(runtime::TimePoint now, bool gone) {
  if (now < next()) return Verdict::wait;
  if (gone) return Verdict::stop;
  ++beats_;
  return Verdict::beat;
}

runtime::Awaitable<void> run_presence_heartbeat(std::shared_ptr<PresenceParticipant> participant,
                                                std::shared_ptr<session::WarmSession> surface, runtime::Nanos period) {
  HeartbeatSchedule beats(period, runtime::Clock::now());
  for (;;) {
    co_await runtime::sleep_until(beats.next());
    // Taken after the sleep and dropped at the end of each pass, so it is never held while
    // sleeping. Checking `gone`, stepping the clock and sending under one lock means no beat can
    // follow the offline message.
    PresenceParticipant::Lock content = participant->lock();
    switch (beats.step(runtime::Clock::now(), content->gone)) {
      case HeartbeatSchedule::Verdict::wait: break;
      case HeartbeatSchedule::Verdict::stop: co_return;
      case HeartbeatSchedule::Verdict::beat: surface->send_presence_frame(presence_heartbeat(content.value())); break;
    }
  }
}

void leave_presence(Presence& presence, session::WarmSession& surface) {
  // Assigning an empty task destroys the old one, which aborts it.
  presence.heartbeat = runtime::ScopedTask();
  if (!presence.participant) return;
  PresenceParticipant::Lock held = presence.participant->lock();
  PresenceContent& content = held.value();
  // A second call ends here, so the offline message goes out once.
  if (content.gone) return;
  content.gone = true;
  surface.send_presence_frame(protocol::encode_awareness_offline(content.client, content.clock));
}

}  // namespace qm::ipc
