// Entry point of the quillmered daemon: answers -h/--help and --version,
// reads the configuration, takes the workspace lock, takes over or binds the
// workspace socket, runs the daemon and removes its files at the end.
//
// Exit codes: 0 after help, version or a normal stop; 2 for configuration,
// lock-file and socket failures; 3 when another daemon holds the workspace
// or another process listens on its socket path.
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "qm/daemon/config.hpp"
#include "qm/daemon/run.hpp"
#include "qm/daemon/usage.hpp"
#include "qm/ipc/conn/activated_listener.hpp"
#include "qm/ipc/conn/workspace.hpp"
#include "qm/json/fill.hpp"
#include "qm/platform/process.hpp"
#include "qm/platform/secret.hpp"
#include "qm/protocol/text.hpp"

extern char** environ;

namespace {

using namespace qm;

void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing left to wait for: tasks still running are not joined.
  std::_Exit(code);
}

daemon::Environment snapshot_environment() {
  daemon::Environment snapshot;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    snapshot.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return snapshot;
}

// A path or a message naming one, for standard error: the caller chose the
// workspace, but a line feed or a terminal escape in it must not forge lines.
std::string shown(std::string_view path) { return protocol::log_path(path); }

// Standard input, output and error closed at start would be taken by the
// next files opened (the lock file as descriptor 2 would receive the log):
// each one closed is opened on /dev/null.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::_Exit(2);  // nothing to report it on
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fill_standard_descriptors();
  daemon::hold_stop_signals();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") {
      write_to(stdout, daemon::usage_text() + "\n");
      finish(0);
    }
  }
  for (const auto& arg : args) {
    if (arg == "--version") {
      write_to(stdout, std::string(daemon::DAEMON_VERSION) + "\n");
      finish(0);
    }
  }

  // Writes to a client that went away must fail with EPIPE, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // Freed memory must be able to go back to the system (the memory budget
  // and the tick hand it back).
  platform::keep_allocator_returnable();

  daemon::Environment environment = snapshot_environment();
  auto config = daemon::parse_config(args, environment);
  for (auto& [name, value] : environment) platform::secure_zero(value);
  environment.clear();
  if (!config) {
    write_to(stderr, qm::fill("quillmered: {}\n{}\n", config.error().text, daemon::usage_text()));
    finish(2);
  }
  const std::string workspace = config->workspace;

  ipc::LockOutcome locked = ipc::take_workspace_lock(workspace);
  if (std::holds_alternative<ipc::LockHeld>(locked)) {
    write_to(stderr, qm::fill("quillmered: another daemon holds {}\n", shown(ipc::lock_file_path(workspace))));
    finish(3);
  }
  if (auto* error = std::get_if<platform::OsError>(&locked)) {
    write_to(stderr, qm::fill("quillmered: cannot take the lock: {}\n", error->text()));
    finish(2);
  }
  if (auto* refused = std::get_if<ipc::LockRefused>(&locked)) {
    write_to(stderr, qm::fill("quillmered: cannot take the lock: {}\n", shown(refused->message)));
    finish(2);
  }
  ipc::WorkspaceLock lock = std::move(std::get<ipc::WorkspaceLock>(locked));

  const std::string socket_path = ipc::resolve_socket_path(workspace);
  platform::UniqueFd listener;
  std::vector<platform::UniqueFd> inherited;
  std::optional<ipc::OwnFile> bound_file;
  bool activated = false;
  if (auto taken = ipc::take_activated_listener(lock.fd.get())) {
    if (!platform::is_listening_socket(taken->listener.get())) {
      // Taken as it is, it would serve nobody, for as long as it runs.
      write_to(stderr, "quillmered: the socket handed over as descriptor 3 is not listening\n");
      ipc::remove_socket_and_lock(std::move(lock), std::nullopt);
      finish(2);
    }
    listener = std::move(taken->listener);
    inherited = std::move(taken->inherited);
    activated = true;
  } else {
    auto bound = ipc::bind_session_socket(socket_path);
    if (!bound && bound.error().in_use) {
      // A live socket (a socket unit's, say) is not ours to replace.
      write_to(stderr, qm::fill("quillmered: another process holds {}: {}\n", shown(socket_path),
                                shown(bound.error().message)));
      ipc::remove_socket_and_lock(std::move(lock), std::nullopt);
      finish(3);
    }
    if (!bound) {
      write_to(stderr, qm::fill("quillmered: cannot bind {}: {}\n", shown(socket_path), shown(bound.error().message)));
      ipc::remove_socket_and_lock(std::move(lock), std::nullopt);
      finish(2);
    }
    listener = std::move(bound->fd);
    bound_file = std::move(bound->file);
  }

  int code = daemon::run_daemon(std::move(*config), std::move(listener), std::move(inherited), activated);
  ipc::remove_socket_and_lock(std::move(lock), bound_file);
  finish(code);
}
