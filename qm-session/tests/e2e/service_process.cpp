// The test collaboration service as a child process, and a minimal HTTP/1.1
// client for its control endpoint (one request per connection, answers with
// Content-Length, as the service writes them).
#include "service_process.hpp"

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/kinds.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#ifndef QM_SOURCE_DIR
#error "QM_SOURCE_DIR must name the repository root"
#endif

namespace qm::session::e2e {

namespace {

const std::string kServer = std::string(QM_SOURCE_DIR) + "/tests/js/service/server.mjs";
const std::string kModules = std::string(QM_SOURCE_DIR) + "/tests/js/node_modules/yjs";

// Tries the entries in order, first match wins. The `<=` in the loop lets a trailing colon yield a
// last, empty entry: "/usr/bin:" gives "/usr/bin" and then ".".
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string p(path);
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    // An empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool ServiceProcess::available(std::string* why) {
  if (!find_on_path("node")) {
    if (why) *why = "node is not on PATH";
    return false;
  }
  struct stat st {};
  if (::stat(kModules.c_str(), &st) != 0) {
    if (why) *why = "tests/js/node_modules is missing (run npm ci in tests/js)";
    return false;
  }
  return true;
}

ServiceProcess::ServiceProcess(std::string token, std::string state_path)
    : token_(std::move(token)), state_path_(std::move(state_path)) {}

ServiceProcess::~ServiceProcess() { kill(); }

// Blocks until the child prints its port, closes its output or a minute has passed. pid_ holds a
// single child, so an earlier one must be killed or stopped first.
bool ServiceProcess::start(std::uint16_t port) {
  error_.clear();
  auto node = find_on_path("node");
  if (!node) {
    error_ = "node is not on PATH";
    return false;
  }
  int out[2];
  // With O_CLOEXEC both original ends close at exec, and only the copy that dup2 puts on stdout
  // stays open in the child.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  std::vector<std::string> args{*node, kServer, "--token", token_, "--port", std::to_string(port)};
  if (!state_path_.empty()) {
    args.push_back("--state");
    args.push_back(state_path_);
  }
  // These pointers go into the strings of `args`, which must not change from here until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Read before the fork, so the child can compare it with its own view of its parent.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The service must not outlive a test binary that dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come; a changed
    // parent pid shows that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(node->c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    error_ = std::string("cannot start node: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;

  // The first stdout line: {"port":N,...}
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The line may come in pieces. A poll that times out or is interrupted goes back to the deadline
  // check, and a read of 0 means the child closed its stdout, usually by exiting.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  auto nl = line.find('\n');
  std::optional<std::uint64_t> got;
  if (nl != std::string::npos) {
    auto parsed = json::parse(line.substr(0, nl));
    const json::Object* o = parsed ? parsed->as_object() : nullptr;
    if (o) {
      auto it = o->find("port");
      if (it != o->end()) got = it->second.as_u64();
    }
  }
  if (!got) {
    // The message carries whatever was printed. kill() then reaps the child, so running() is false
    // after a failed start.
    error_ = "the service printed no port line: " + line;
    kill();
    return false;
  }
  // With `port` 0 this is the port the service chose. It is kept after kill() and stop(), which is
  // what lets restart() use the same one.
  port_ = static_cast<std::uint16_t>(*got);
  return true;
}

void ServiceProcess::kill() {
  // The guard matters beyond saving work: signalling pid -1 would reach every process this user
  // may signal. It also makes a second call, such as the destructor's, harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The wait has no time limit, so this returns only once the child has exited on SIGTERM.
void ServiceProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServiceProcess::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The map is sorted, so parameters go out in key order: room "a" and kind "html" for "stats" give
// /control/stats?kind=html&room=a. The route itself is not encoded.
HttpAnswer ServiceProcess::get(const std::string& route, const std::map<std::string, std::string>& query) const {
  std::string target = "/control/" + route;
  char sep = '?';
  for (const auto& [k, v] : query) {
    target += sep;
    target += protocol::percent_encode(k) + "=" + protocol::percent_encode(v);
    sep = '&';
  }
  return request("GET", target, "");
}

HttpAnswer ServiceProcess::post(const std::string& route, const json::Value& body) const {
  return request("POST", "/control/" + route, json::write(body));
}

// Failures are not reported separately: if no connection is made, sending fails or no status line
// arrives, the answer keeps status 0 and a null body.
HttpAnswer ServiceProcess::request(const std::string& method, const std::string& target,
                                   const std::string& body) const {
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < req.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the test binary.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return answer;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds apply to each wait, not to the whole answer. On a timeout, whatever has
    // arrived is still parsed below.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    auto cl = in.find("Content-Length: ");
    // Only a length found inside the head counts, not the same text in the body. With the head
    // ending at 80 and a length of 20, reading stops at 80 + 4 + 20 = 104 bytes; without a length
    // it goes on until the peer closes.
    if (cl != std::string::npos && cl < head_end) {
      std::size_t len = std::stoul(in.substr(cl + 16));
      if (in.size() >= head_end + 4 + len) break;
    }
  }
  ::close(fd);
  // The status digits are at offsets 9 to 11, as in "HTTP/1.1 200", so at least 12 bytes are
  // needed.
  if (in.rfind("HTTP/1.1 ", 0) != 0 || in.size() < 12) return answer;
  answer.status = std::stoi(in.substr(9, 3));
  auto head_end = in.find("\r\n\r\n");
  if (head_end != std::string::npos) {
    auto parsed = json::parse(in.substr(head_end + 4));
    if (parsed) answer.body = std::move(*parsed);
  }
  return answer;
}

}  // namespace qm::session::e2e
