// The daemon's main task. It builds, in order, the service transport, the
// session manager, the pinned keys, the decision client, the token
// fingerprint and the IPC server; serves the handed-over connections and the
// listener; announces itself; and then waits for SIGTERM, SIGINT, SIGHUP or
// the five-second tick. A signal or a due idle exit stops it: clients are told to
// drain, the daemon waits briefly for them, releases every warm session,
// stops accepting and returns 0.
#include "qm/daemon/run.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "qm/daemon/pinned_keys.hpp"
#include "qm/daemon/tick.hpp"
#include "qm/daemon/usage.hpp"
#include "qm/decision/client.hpp"
#include "qm/decision/http.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/conn/workspace.hpp"
#include "qm/ipc/conn/ws_socket.hpp"
#include "qm/ipc/ipc_server.hpp"
#include "qm/json/fill.hpp"
#include "qm/protocol/fingerprint.hpp"
#include "qm/protocol/text.hpp"
#include "qm/runtime/log.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/signal.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/session/kept.hpp"
#include "qm/session/manager.hpp"
#include "qm/transport/tls.hpp"
#include "qm/transport/transport.hpp"

namespace qm::daemon {

namespace {

using runtime::Awaitable;

constexpr std::chrono::seconds DRAIN_LIMIT{2};
constexpr std::chrono::milliseconds DRAIN_POLL{20};
constexpr std::chrono::milliseconds DRAIN_GRACE{200};
// How long the end of a stop waits for standard error to take the last log
// lines: a pipe nobody reads must not keep the daemon from ending.
constexpr std::chrono::seconds LOG_FLUSH_LIMIT{1};

session::SessionSettings session_settings(const DaemonConfig& config) {
  session::SessionSettings settings;
  settings.cap = static_cast<std::size_t>(config.cap);
  settings.outage_queue = static_cast<std::size_t>(config.outage_queue);
  settings.subscriber_queue = session::SUBSCRIBER_QUEUE;
  settings.idle = runtime::LongDuration::from_seconds(config.idle_seconds);
  settings.warm_timeout = config.warm_timeout;
  settings.backoff_max = session::BACKOFF_MAX;
  settings.backoff_base = session::BACKOFF_BASE;
  settings.kept = std::make_shared<session::KeptStore>(ipc::join_path(ipc::state_dir(config.workspace), "unsent"));
  return settings;
}

// At start: each kept file that cannot be used gets a line and is set
// aside; the surfaces of the others are sent in the background.
void send_kept_changes(session::SessionManager& sessions, const session::KeptStore& kept,
                       const runtime::LogSink& log) {
  std::vector<session::KeptRead> files = kept.scan();
  std::size_t usable = 0;
  std::size_t unreadable = 0;
  for (const session::KeptRead& file : files) {
    if (file.state == session::KeptFileState::usable) {
      ++usable;
      continue;
    }
    ++unreadable;
    auto aside = kept.set_aside(file.path);
    log(qm::fill("quillmered: cannot use the kept file {}: {}; {}", protocol::log_path(file.path), file.why,
                 aside ? qm::fill("set aside as {}", protocol::log_path(*aside))
                       : qm::fill("it stays where it is ({})", aside.error().text())));
  }
  if (usable != 0)
    log(qm::fill("quillmered: {} surface(s) have changes kept by an earlier run; sending them", usable));
  if (unreadable != 0) log(qm::fill("quillmered: {} kept file(s) could not be read", unreadable));
  sessions.start_sending_kept(files);
}

// At a stop: how many surfaces have their changes kept, and how many could
// not keep them.
void log_kept_at_stop(const session::KeptStore& kept, const session::SessionManager::KeptTally& tally,
                      const runtime::LogSink& log) {
  // Every surface with a usable file, but those that failed to keep their
  // changes now: an older file of theirs holds only part of them.
  std::size_t counted = 0;
  for (const session::KeptRead& file : kept.scan()) {
    if (file.state != session::KeptFileState::usable) continue;
    const std::pair<std::string, std::string> key(file.surface.room, file.surface.kind);
    if (std::find(tally.failed.begin(), tally.failed.end(), key) == tally.failed.end()) ++counted;
  }
  if (counted != 0)
    log(qm::fill("quillmered: kept the unsent changes of {} surface(s) in {}", counted,
                 protocol::log_path(kept.dir())));
  if (!tally.failed.empty())
    log(qm::fill("quillmered: could not keep the unsent changes of {} surface(s); see the lines above",
                 tally.failed.size()));
}

// SIGTERM, SIGINT and SIGHUP: each stops the daemon, drain and cleanup
// included (a closed terminal as much as a service manager's stop).
constexpr std::array<int, 3> STOP_SIGNALS = {SIGTERM, SIGINT, SIGHUP};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : STOP_SIGNALS) sigaddset(&set, number);
  return set;
}

// The stop signals, watched on the main thread's context. Until the streams
// listen, the signals are held (blocked since the start of `main`, in every
// thread): one sent then waits instead of ending the process. Then the main
// thread alone lets them through, to the streams' handler; they are held
// again before the streams go, so that one sent during the last steps of a
// stop still ends nothing before the files are removed.
class StopSignals {
 public:
  StopSignals(runtime::Executor main, const runtime::LogSink& log) {
    const char* names[] = {"SIGTERM", "SIGINT", "SIGHUP"};
    for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
      boost::system::error_code error;
      streams_[i] = runtime::SignalStream::listen(main, STOP_SIGNALS[i], error);
      if (error) log(qm::fill("quillmered: cannot watch {}: {}", names[i], error.message()));
    }
    const sigset_t set = stop_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  ~StopSignals() {
    const sigset_t set = stop_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  runtime::SignalStream& term() { return streams_[0]; }
  runtime::SignalStream& interrupt() { return streams_[1]; }
  runtime::SignalStream& hangup() { return streams_[2]; }

 private:
  std::array<runtime::SignalStream, 3> streams_;
};

Awaitable<int> run(runtime::Runtime& rt, runtime::LogSink log, StopSignals& stops, DaemonConfig config,
                   platform::UniqueFd listener_fd, std::vector<platform::UniqueFd> inherited, bool activated) {
  const runtime::Executor main = co_await boost::asio::this_coro::executor;

  // The daemon's size before any warm surface: the budget counts what the
  // surfaces hold above it.
  const ResidentSize resident_size = process_resident_size();
  const platform::OsResult<std::uint64_t> baseline = resident_size();

  // The service transport, and the session manager whose warm sessions
  // connect through it.
  auto transport = std::make_shared<transport::Transport>(
      config.url, std::string(config.token.view()), std::string(DAEMON_VERSION),
      transport::parse_realtime_hosts(config.realtime_hosts), transport::make_tls_client_context());
  const session::SessionSettings settings = session_settings(config);
  const std::shared_ptr<const session::KeptStore> kept = settings.kept;
  auto sessions = session::SessionManager::create(rt.executor(), transport::make_connector(transport), log, settings);

  // The pinned decision keys: one that does not decode stops the daemon
  // before anything is served.
  auto keys = decode_pinned_keys(config.pinned_keys);
  if (!keys) {
    log(qm::fill("quillmered: --pinned-keys {}: {}", keys.error().kid,
                 qm::fill("not an unpadded base64url Ed25519 public key: {}", "\"" + keys.error().key + "\"")));
    drop_daemon_config(std::move(config));
    co_return 2;
  }

  // The decision client, and the IPC server, which admits the clients that
  // present the token's fingerprint.
  decision::DecisionClientConfig decider_config;
  decider_config.token = config.token;
  decider_config.pinned_keys = std::move(*keys);
  decider_config.decide_url = config.decide_url;
  if (config.decide_url) {
    if (auto why = decision::plain_http_refusal(*config.decide_url)) {
      log(qm::fill("quillmered: --decide-url: {}", protocol::log_text(*why)));
    }
  }
  auto decider =
      std::make_shared<decision::DecisionClient>(std::move(decider_config), log, transport::make_tls_client_context());

  ipc::ServerConfig server_config;
  server_config.fingerprint = protocol::fingerprint_of(config.token.view());
  server_config.handles = config.handles;
  server_config.inflight = config.inflight;
  server_config.events_queue = config.events_queue;
  server_config.uid = ::geteuid();
  auto server = ipc::make_ipc_server(std::move(server_config), sessions, decider, rt.executor());

  // The listener: the connections handed over at activation are served
  // first, then the accept loop takes new ones.
  auto listener = ipc::UnixListener::adopt(rt.executor(), std::move(listener_fd));
  if (!listener) {
    log(qm::fill("quillmered: listener: {}", listener.error().text()));
    inherited.clear();
    drop_daemon_config(std::move(config));
    co_return 2;
  }
  auto [accept_stop, accept_stop_rx] = runtime::Watch<bool>::create(false);
  for (platform::UniqueFd& fd : inherited) {
    auto socket = ipc::register_connection(rt.executor(), std::move(fd), server->sockets);
    if (!socket) {
      log(qm::fill("quillmered: an inherited connection: {}", socket.error().text()));
      continue;
    }
    ipc::spawn_connection(std::move(*socket), server);
  }
  inherited.clear();
  runtime::TaskHandle accept_loop = runtime::spawn(
      rt.executor(), ipc::run_accept_loop(std::move(*listener), server, std::move(accept_stop_rx)), "ipc accept");

  // The banner, once the socket accepts: whoever waits for it may connect.
  log(start_banner(config, activated));
  send_kept_changes(*sessions, *kept, log);

  // Serving, until a stop signal or a due idle exit: every five seconds the
  // tick releases the sessions no longer needed, keeps the memory budget,
  // hands freed memory back once things have gone quiet, and checks the idle
  // time.
  TickSettings tick_settings;
  tick_settings.memory_budget = config.memory_budget;
  tick_settings.idle_exit_seconds = config.idle_exit;
  tick_settings.memory = ProcessMemory{resident_size, process_release_free_memory(), baseline ? *baseline : 0};
  IdleRelease idle_release;
  runtime::Interval tick(main, TICK_INTERVAL, runtime::FirstTick::immediately);
  std::string reason;
  while (reason.empty()) {
    const std::size_t ready = co_await runtime::select(stops.term(), stops.interrupt(), stops.hangup(), tick);
    if (ready == 0 && stops.term().try_recv()) {
      reason = "signal";
    } else if (ready == 1 && stops.interrupt().try_recv()) {
      reason = "signal";
    } else if (ready == 2 && stops.hangup().try_recv()) {
      reason = "signal";
    } else if (ready == 3 && tick.try_tick()) {
      if (run_tick(*server, *sessions, tick_settings, idle_release, runtime::Clock::now())) reason = "idle";
    }
  }

  // The stop.
  log(qm::fill("quillmered: stopping ({})", reason));
  accept_stop.publish(true);
  server->shutdown.publish(true);
  const runtime::TimePoint deadline = runtime::Clock::now() + DRAIN_LIMIT;
  sessions->stop_sending_kept();
  // Within the same time the service is sent what it can take: the writes
  // it confirms by then are not kept.
  runtime::TaskHandle kept_drain = runtime::spawn(main, sessions->drain_kept_writes(deadline), "kept drain");
  while (server->clients.load() > 0 && runtime::Clock::now() < deadline) co_await runtime::sleep_for(DRAIN_POLL);
  co_await runtime::select(kept_drain);
  co_await runtime::sleep_for(DRAIN_GRACE);
  const session::SessionManager::KeptTally tally = sessions->release_all_surfaces("stopping");
  // Released sessions kept what the service is not known to hold; files of
  // surfaces not warm now stay as they were.
  log_kept_at_stop(*kept, tally, log);
  accept_loop.abort();
  log("quillmered: stopped");
  drop_daemon_config(std::move(config));
  co_return 0;
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string start_banner(const DaemonConfig& config, bool activated) {
  // The path as any logged name: one line, whatever the workspace's name
  // holds (a line feed would split it, and forge the next line).
  return qm::fill("quillmered: {} on {}{} (idle exit {}, cap {}, decide {}, pinned keys {})", DAEMON_VERSION,
                  protocol::log_path(ipc::resolve_socket_path(config.workspace)),
                  activated ? " (activated)" : "",
                  config.idle_exit ? qm::fill("{}s", *config.idle_exit) : std::string("off"), config.cap,
                  config.decide_url ? "on" : "fallback only", config.pinned_keys.size());
}

int run_daemon(DaemonConfig config, platform::UniqueFd listener, std::vector<platform::UniqueFd> inherited,
               bool activated) {
  // Log entries are written by a thread of their own: a slow or stuck
  // standard error holds no worker and no stop.
  runtime::LogThread log_thread(runtime::stderr_log_sink());
  runtime::set_task_log(log_thread.sink());
  int code = 0;
  {
    runtime::Runtime rt(2);
    StopSignals stops(rt.main_executor(), log_thread.sink());
    code = rt.block_on(run(rt, log_thread.sink(), stops, std::move(config), std::move(listener),
                           std::move(inherited), activated));
    // Connections still open after the drain are not waited for further.
    rt.shutdown(std::chrono::milliseconds(200));
  }
  log_thread.flush(LOG_FLUSH_LIMIT);
  return code;
}

}  // namespace qm::daemon
