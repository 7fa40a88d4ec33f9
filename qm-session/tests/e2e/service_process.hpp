// The test collaboration service (tests/js/service/server.mjs) as a child
// process of a C++ test: started with `node` from PATH, its port read from
// its first stdout line, killed (SIGKILL) and restarted on the same port, and
// driven through its HTTP control endpoint with a tiny blocking client.
#pragma once

#include "qm/json/value.hpp"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qm::session::e2e {

struct HttpAnswer {
  int status = 0;
  json::Value body;  // null when the body was not JSON
};

class ServiceProcess {
 public:
  // `state_path` non-empty: documents survive a kill and restart.
  ServiceProcess(std::string token, std::string state_path = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Whether node and the service's packages are there at all.
  static bool available(std::string* why = nullptr);

  // Starts on `port` (0: a free one); false with `error()` set on failure.
  bool start(std::uint16_t port = 0);
  // SIGKILL and wait.
  void kill();
  // SIGTERM and wait.
  void stop();
  // Starts again on the same port.
  bool restart() { return start(port_); }
  bool running() const { return pid_ > 0; }

  std::uint16_t port() const { return port_; }
  // The API root: http://127.0.0.1:PORT
  std::string url() const;
  const std::string& error() const { return error_; }

  HttpAnswer get(const std::string& route, const std::map<std::string, std::string>& query = {}) const;
  HttpAnswer post(const std::string& route, const json::Value& body) const;

 private:
  HttpAnswer request(const std::string& method, const std::string& target, const std::string& body) const;

  std::string token_;
  std::string state_path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace qm::session::e2e
