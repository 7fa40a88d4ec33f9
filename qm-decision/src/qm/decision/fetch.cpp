// The decide operation; see fetch.hpp.
#include "qm/decision/fetch.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "qm/decision/bundle.hpp"
#include "qm/decision/cache.hpp"
#include "qm/decision/client.hpp"
#include "qm/decision/decision.hpp"
#include "qm/decision/exchange.hpp"
#include "qm/decision/http.hpp"
#include "qm/decision/request.hpp"
#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "qm/protocol/version.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>

namespace qm::decision {

using json::Value;
using protocol::ErrorCode;
using runtime::Awaitable;

namespace {

using Steady = std::chrono::steady_clock;

// One spawned warm-up, by kind (at most one per kind).
struct Prewarm {
  std::string kind;
  runtime::TaskHandle task;
};

// The pointer leads into the vector, so adding to or clearing the list makes it invalid.
runtime::TaskHandle* find_prewarm(std::vector<Prewarm>& list, std::string_view kind) {
  for (Prewarm& p : list) {
    if (p.kind == kind) return &p.task;
  }
  return nullptr;
}

// Clears the list as well, so a later call finds nothing left to abort.
void abort_all(std::vector<Prewarm>& list) {
  for (Prewarm& p : list) p.task.abort();
  list.clear();
}

void log_line(const DecisionClient& client, const std::string& line) {
  if (client.log()) {
    client.log()(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// A value that has no number form becomes JSON null.
Value ms_value(double ms) {
  auto number = json::Number::from_double(ms, json::DoubleLayout::python_repr);
  return number ? Value(std::move(*number)) : Value();
}

// What the exchange with the endpoint settled: a decision, or why not.
struct Outcome {
  // Both `decision` and `reason` are set when the body parsed but failed the shape check, so
  // callers must test `reason` first.
  std::optional<Value> decision;
  std::optional<std::string> reason;
  std::optional<double> server_ms;
  // The answer's body was large: reading, checking, verifying and caching
  // it holds a thread for long (a megabyte of small values is about a
  // second of work), so that runs on the offload pool.
  bool long_answer = false;
};

// An answer body from this size on is worked on off the worker threads.
constexpr std::size_t LONG_ANSWER_BYTES = 64 * 1024;

// Steps of the exchange under the deadline, then the reading of the answer.
Awaitable<Outcome> ask_endpoint(DecisionClient& client, const std::string& decide_url, const DecideRequest& request) {
  Outcome out;
  // Raised before the token is checked, so an attempt that stops at that check is counted too.
  client.count_rpc();
  HttpPost post;
  post.authorization = "Bearer ";
  post.authorization += client.token().view();
  // A control byte such as a line break in the token would break up the request's header, so
  // nothing is sent with one.
  if (!is_header_value(post.authorization)) {
    out.reason = "the token is not a header value";
    co_return out;
  }
  post.url = decide_base_url(decide_url);
  post.url += DECIDE_ROUTE;
  post.user_agent = protocol::DAEMON_VERSION;
  post.body = request.body;
  // The deadline covers only the HTTP exchange; reading and checking the body come after it.
  auto answer = co_await runtime::with_timeout(client.rpc_timeout(), http_post(client.tls(), std::move(post)));
  if (!answer) {
    out.reason = "timeout";
    co_return out;
  }
  if (answer->failure) {
    out.reason = std::move(*answer->failure);
    co_return out;
  }
  out.long_answer = answer->body.size() >= LONG_ANSWER_BYTES;
  // The lambda works on this coroutine's locals by reference, which holds because the coroutine
  // stays suspended until it has finished.
  co_await runtime::offload_if(out.long_answer, [&] {
    auto read = read_decision_body(answer->body);
    if (std::string* reason = std::get_if<std::string>(&read)) {
      out.reason = std::move(*reason);
      return;
    }
    out.decision = std::move(std::get<Value>(read));
    out.server_ms = parse_server_timing(answer->server_timing);
    // read_decimal accepts "inf" and "nan", which JSON numbers cannot express, so such durations
    // are dropped.
    if (out.server_ms && !std::isfinite(*out.server_ms)) out.server_ms.reset();
    if (auto invalid = validate_decision(*out.decision, request.task_ref())) out.reason = std::move(*invalid);
  });
  co_return out;
}

}  // namespace

double interval_ms(std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return 0.0;
  // Rounds to whole microseconds before scaling: 1234567 ns is 1234.567, rounded to 1235, giving
  // 1.235 ms.
  const double micros = std::round(static_cast<double>(interval.count()) / 1000.0);
  return micros / 1000.0;
}

std::vector<std::string> speculated_kinds(const Value& speculate, std::size_t cap) {
  std::vector<std::string> kinds;
  const json::Array* list = speculate.as_array();
  if (list == nullptr) return kinds;
  // The views point at the strings inside `speculate`, not at those in `kinds`, which move when
  // that vector grows.
  std::unordered_set<std::string_view> seen;
  for (const Value& element : *list) {
    // Only accepted kinds use up the cap. With a cap of 2, "db", "db", 3, "page" gives "db" and
    // "page"; a cap of 0 gives none.
    if (kinds.size() >= cap) break;
    const std::string* kind = element.as_string();
    if (kind != nullptr && seen.insert(*kind).second) kinds.push_back(*kind);
  }
  return kinds;
}

runtime::TaskHandle spawn_prewarm(const runtime::Executor& executor, std::string room, std::string kind,
                                   const SurfaceWarmer& warm) {
  return runtime::spawn(executor, warm(std::move(room), std::move(kind)), "decide prewarm");
}

// Warm-ups start first and run while the request is built and sent. A failed exchange is not an
// error to the caller: it yields the local decision with its reason. Errors come only from bad
// input or from a request that cannot be built. After the continued surface has had its wait, the
// decision is verified and cached, then returned with its timings.
Awaitable<protocol::Result<Value>> fetch_decision(DecideInputs in) {
  // Checks, before anything starts.
  if (!in.task.is_object()) {
    co_return protocol::make_error(ErrorCode::invalid_op, "`task` is missing or not a dict");
  }
  const std::string* task_room = in.task.find_string("room");
  if (task_room == nullptr) co_return protocol::make_error(ErrorCode::invalid_op, "`room` is missing or not a str");
  const std::string room_text = *task_room;
  DecisionClient& client = *in.client;
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  // An empty `in.clock` means the steady clock. The clock is captured by reference, which holds
  // because `in` is a by-value parameter kept in the coroutine frame.
  const auto timing_now = [&clock = in.clock] { return clock ? clock() : Steady::now(); };

  const Steady::time_point t_start = timing_now();

  // Speculative warm-ups, one per distinct kind, within the warm cap.
  std::vector<Prewarm> prewarms;
  for (std::string& kind : speculated_kinds(in.speculate, in.warm_cap)) {
    // `kind` is copied into the warm-up here and moved into the list entry only afterwards, so
    // these two lines must keep their order.
    runtime::TaskHandle task = spawn_prewarm(executor, in.room, kind, in.warm);
    prewarms.push_back(Prewarm{std::move(kind), std::move(task)});
  }

  // The request.
  const Value* facts_digest = in.facts.find("digest");
  // Named so that it outlives the reference below, which falls back to it when the digest is
  // missing or not an object.
  const Value empty = Value::object();
  const Value& client_digest = facts_digest && facts_digest->is_object() ? *facts_digest : empty;
  auto merged = merge_digests({&client_digest, &in.daemon_digest});
  if (!merged) {
    // The warm-ups are already running, so each early return from here on has to abort them.
    abort_all(prewarms);
    co_return merged.error();
  }
  auto request = build_decide_request(in.task, room_text, &*merged);
  if (!request) {
    abort_all(prewarms);
    co_return request.error();
  }

  // The exchange, or the reason there is none.
  const Steady::time_point t_digest = timing_now();
  const std::string task_ref = request->task_ref();
  Outcome outcome;
  if (!client.decide_url()) {
    outcome.reason = "no decide url";
  } else {
    outcome = co_await ask_endpoint(client, *client.decide_url(), *request);
  }

  // The outcome.
  std::string source = "cloud";
  Value decision;
  if (outcome.reason) {
    source = "fallback";
    // Any decision the endpoint did send is ignored once a reason is set, including one that
    // failed the shape check.
    decision = local_fallback_decision(request->task());
    log_line(client, qm::fill("quillmere decide: fallback for {} in {} ({})", protocol::log_text(task_ref),
                              protocol::log_text(room_text), *outcome.reason));
  } else {
    decision = std::move(*outcome.decision);
  }
  const Steady::time_point t_decided = timing_now();

  // The surface the decision continues in is warmed before the answer
  // (and before verification: a refused bundle has still warmed it).
  if (auto kind = continue_target(decision)) {
    runtime::TaskHandle* task = find_prewarm(prewarms, *kind);
    // A continued kind that was not speculated on is warmed now, and the warm cap does not apply
    // to it.
    if (task == nullptr) {
      prewarms.push_back(Prewarm{*kind, spawn_prewarm(executor, in.room, *kind, in.warm)});
      // Taken after the push, which may have moved the list's elements.
      task = &prewarms.back().task;
    }
    // The result is ignored: a warm-up that is still running when the wait ends only stops
    // delaying the answer.
    co_await runtime::with_timeout(client.continuation_wait(), task->join());
  }
  const Steady::time_point t_ready = timing_now();
  // Stops the speculative warm-ups the decision did not choose. It comes after the wait so that
  // the continued one gets its time first.
  abort_all(prewarms);

  // Verification and caching; the cache takes its lock for one write at a
  // time, after verification. A large answer's on the offload pool.
  const auto arrival = std::chrono::system_clock::now();
  // Taken from the same clock reading that verification uses, so the check and the cache entry
  // agree on the moment of arrival.
  const double now = system_time_seconds(arrival);
  std::optional<std::string> reason = outcome.reason;
  auto verify_and_cache = [&]() -> std::optional<protocol::ErrorBody> {
    // There are four cases: a service decision with keys pinned is verified first; with keys
    // pinned, a body without canonical form is marked unverified; a service decision with no keys
    // is cached as it stands; any other local decision is cached as a fallback.
    if (client.has_pinned_keys() && source == "cloud") {
      auto rejection = verify_bundle(decision, client.pinned_keys(), arrival);
      if (!rejection) {
        client.cache().cache_decision(task_ref, room_text, decision, now);
      } else {
        log_line(client, qm::fill("session ipc: bundle for {} discarded: {}", protocol::log_text(task_ref),
                                  protocol::log_text(*rejection)));
        // Built again without digests, since only its task is needed for the local decision.
        auto rebuilt = build_decide_request(in.task, room_text);
        if (!rebuilt) return rebuilt.error();
        decision = local_fallback_decision(rebuilt->task());
        source = "fallback";
        // Replaces the reason before it is counted and returned, so a refused bundle shows up
        // under this one name.
        reason = "decision_unverified";
        client.cache().mark_unverified(task_ref, now);
      }
    } else if (client.has_pinned_keys() && reason == "no canonical form") {
      log_line(client, qm::fill("session ipc: bundle for {} discarded: it has no canonical form",
                                protocol::log_text(task_ref)));
      // The decision is already the local one here, so only the reason and the cache mark change.
      reason = "decision_unverified";
      client.cache().mark_unverified(task_ref, now);
    } else if (source == "cloud") {
      client.cache().cache_decision(task_ref, room_text, decision, now);
    } else {
      client.cache().cache_fallback_decision(task_ref, room_text, decision, now);
    }
    return std::nullopt;
  };
  std::optional<protocol::ErrorBody> failed = co_await runtime::offload_if(outcome.long_answer, verify_and_cache);
  // The warm-ups were aborted before verification, so this return has none left to stop.
  if (failed) co_return std::move(*failed);
  // Counted once, after verification has settled the final reason; an accepted service decision
  // has none and is not counted.
  if (reason) client.count_fallback(*reason);

  // The result.
  Value timing = Value::object();
  timing.set("digest_ms", ms_value(interval_ms(t_digest - t_start)));
  timing.set("rtt_ms", ms_value(interval_ms(t_decided - t_digest)));
  timing.set("wall_ms", ms_value(interval_ms(t_decided - t_start)));
  // Includes the wait for the continued surface, which wall_ms leaves out. Verification and
  // caching fall after t_ready, so none of these intervals contains them.
  timing.set("critical_ms", ms_value(interval_ms(t_ready - t_start)));
  timing.set("server_ms", outcome.server_ms ? ms_value(*outcome.server_ms) : Value());
  Value result = Value::object();
  result.set("bundle", std::move(decision));
  result.set("reason", reason ? Value(*reason) : Value());
  result.set("source", Value(source));
  result.set("timing", std::move(timing));
  co_return result;
}

}  // namespace qm::decision
