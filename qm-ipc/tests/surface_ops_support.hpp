// A protocol 2 connection without a socket, for tests of the ops that work
// on handles (read, edit, present): a runtime, an IpcServer with no session
// manager, a Connection whose outbound queue nobody drains, and detached
// warm sessions (no upstream task) registered as handles, with a subscriber
// that records everything the session fans out.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ipc_server.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/sync.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/session/warm.hpp"

namespace qm::ipc::testing {

inline json::Value parse(std::string_view text) { return json::parse(text).value(); }

// One awareness entry, its state text copied.
struct SeenPresence {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  std::string state;
};

// What one subscriber of a session received, decoded.
struct Received {
  std::vector<protocol::Bytes> updates;  // payloads of sync update messages
  std::vector<SeenPresence> awareness;
};

class SurfaceOps : public ::testing::Test {
 protected:
  runtime::Runtime rt;
  std::shared_ptr<IpcServer> server;
  OutboundQueue::Receiver outbound_rx;
  std::shared_ptr<Connection> connection;

  // `workers`: the runtime's worker threads (and so the offload pool's).
  explicit SurfaceOps(ServerConfig config = {}, unsigned workers = 1) : rt(workers) {
    server = make_ipc_server(std::move(config), nullptr, nullptr, rt.executor());
    connection = new_connection();
  }
  ~SurfaceOps() override {
    connection.reset();
    rt.shutdown();
  }

  std::shared_ptr<Connection> new_connection() {
    auto [tx, rx] = OutboundQueue::create(64);
    outbound_rx = std::move(rx);
    return std::make_shared<Connection>(server, std::move(tx));
  }

  // A detached session (document client id 1, not connected) opened as
  // `name` on `on`.
  std::shared_ptr<session::WarmSession> open(const std::string& name, const std::string& kind,
                                             std::size_t outage_cap = 4, Connection* on = nullptr,
                                             std::shared_ptr<session::WarmSession> surface = nullptr) {
    if (!surface) {
      session::WarmOptions options;
      options.outage_cap = outage_cap;
      options.client_id = 1;
      surface = session::WarmSession::create_detached("!room:example.org", kind, options);
    }
    Connection& c = on ? *on : *connection;
    HandleEntry entry{surface, surface->hold(), std::make_shared<OpenPostCell>(), runtime::TaskHandle(), std::nullopt};
    op_state(c).handles.insert(name, std::move(entry));
    return surface;
  }

  // Everything fanned out to `sub` so far.
  static Received drain(session::SubscriberGuard& sub) {
    Received out;
    while (auto message = sub.receiver().try_recv()) {
      auto decoded = protocol::decode_sync_message(**message);
      if (!decoded) continue;
      if (auto* update = std::get_if<protocol::SyncUpdate>(&*decoded)) {
        out.updates.emplace_back(update->payload.begin(), update->payload.end());
      } else if (auto* aw = std::get_if<protocol::AwarenessMessage>(&*decoded)) {
        for (const auto& entry : protocol::decode_awareness_update(aw->payload).entries) {
          out.awareness.push_back({entry.client, entry.clock, std::string(entry.state)});
        }
      }
    }
    return out;
  }
};

}  // namespace qm::ipc::testing
