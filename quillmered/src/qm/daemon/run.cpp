// The daemon's main task, in its first form: it announces itself, waits for
// SIGTERM or SIGINT and stops. Serving clients comes with the IPC server.
//
// Inherited connections cannot be served yet; they are closed at once, as
// connections that fail to start would be.
#include "qm/daemon/run.hpp"

#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "qm/daemon/usage.hpp"
#include "qm/ipc/workspace.hpp"
#include "qm/json/fill.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::daemon {

namespace {
void log_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

std::string start_banner(const DaemonConfig& config, bool activated) {
  return qm::fill("quillmered: {} on {}{} (idle exit {}, cap {}, decide {}, pinned keys {})", DAEMON_VERSION,
                  unicode::to_utf8_lossy(ipc::resolve_socket_path(config.workspace)),
                  activated ? " (activated)" : "",
                  config.idle_exit ? qm::fill("{}s", *config.idle_exit) : std::string("off"), config.cap,
                  config.decide_url ? "on" : "fallback only", config.pinned_keys.size());
}

int run_daemon(DaemonConfig config, platform::UniqueFd listener, std::vector<platform::UniqueFd> inherited,
               bool activated) {
  inherited.clear();

  // Block the stop signals before announcing the start, so that a signal
  // sent as soon as the banner appears is waited for, not fatal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  log_line(start_banner(config, activated));
  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  log_line("quillmered: stopping (signal)");
  listener.reset();
  log_line("quillmered: stopped");
  drop_daemon_config(std::move(config));
  return 0;
}

}  // namespace qm::daemon
