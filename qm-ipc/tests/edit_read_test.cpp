// The ops "edit" and "read" on detached surfaces (no service): the request
// checks with their exact messages, the acknowledgement, batches that only
// delete, failing ops, the idempotency cache seen through the op, the caret
// an edit gives the agent's presence, and the views and peers of "read".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include "qm/ipc/conn/request.hpp"
#include "qm/ipc/ops/edit.hpp"
#include "qm/ipc/ops/read.hpp"
#include "qm/ipc/ops/presence.hpp"
#include "qm/json/fill.hpp"
#include "qm/surfaces/outline.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/views.hpp"
#include "surface_ops_support.hpp"

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;
using protocol::ErrorCode;
using testing::parse;
using testing::SurfaceOps;

std::string text_of(session::WarmSession& surface) { return surface.read_surface_text().value(); }

class EditOp : public SurfaceOps {
 protected:
  using SurfaceOps::SurfaceOps;
  protocol::Result<json::Value> edit(std::string_view args, Connection* on = nullptr) {
    return run_edit(on ? *on : *connection, parse(args));
  }
  protocol::Result<json::Value> read(std::string_view args) { return run_read(*connection, parse(args)); }
};

TEST_F(EditOp, RequestChecksComeBeforeAnyWrite) {
  auto surface = open("h1", "markdown");
  auto sub = surface->subscribe();
  std::string too_many = R"({"handle":"h1","ops":[)";
  for (int i = 0; i < 257; ++i) too_many += std::string(i ? "," : "") + R"({"op":"append","text":"a"})";
  too_many += "]}";
  struct Case {
    std::string args;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {R"({"ops":[{"op":"append","text":"a"}]})", ErrorCode::invalid_op, "`handle` is required"},
      {R"({"handle":"h9","ops":[{"op":"append","text":"a"}]})", ErrorCode::not_found,
       "no handle h9 on this connection"},
      {R"({"handle":"h1"})", ErrorCode::invalid_op, "`ops` is required"},
      {R"({"handle":"h1","ops":{"op":"append"}})", ErrorCode::invalid_op, "`ops` is required"},
      {R"({"handle":"h1","ops":[]})", ErrorCode::invalid_op, "`ops` holds 1 to 256 ops"},
      {too_many, ErrorCode::invalid_op, "`ops` holds 1 to 256 ops"},
      {R"({"handle":"h1","ops":[{"op":"append","text":"a"},{"op":"append","text":"b"},{"op":"frobnicate"}]})",
       ErrorCode::unsupported_op, "op 2: no edit op 'frobnicate'"},
      {R"({"handle":"h1","ops":[5]})", ErrorCode::invalid_op, "op 0: not an edit op: 5. Nothing was written."},
  };
  for (const auto& c : cases) {
    auto r = edit(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().code, c.code) << c.args;
    EXPECT_EQ(r.error().message, c.message) << c.args;
    EXPECT_FALSE(r.error().retryable) << c.args;
    EXPECT_FALSE(r.error().applied.has_value()) << c.args;
  }
  EXPECT_EQ(text_of(*surface), "");
  EXPECT_TRUE(drain(sub).updates.empty());
  EXPECT_EQ(surface->queued_writes(), 0u);
  EXPECT_EQ(op_state(*server).edits.load(), 0u);
}

TEST_F(EditOp, OneBatchIsOneTransactionAndOneMessage) {
  auto surface = open("h1", "markdown");
  auto sub = surface->subscribe();
  std::string args = R"({"handle":"h1","ops":[)";
  for (int i = 0; i < 256; ++i) args += std::string(i ? "," : "") + R"({"op":"append","text":"\ud83d\ude00"})";
  args += "]}";
  auto r = edit(args);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->find("applied"), json::Value(256));
  EXPECT_EQ(r->find("results")->as_array()->size(), 256u);
  EXPECT_EQ(*r->find("sv"), json::Value(surface->document_fingerprint()));
  EXPECT_EQ(drain(sub).updates.size(), 1u);
  EXPECT_EQ(surface->queued_writes(), 1u);
  EXPECT_EQ(op_state(*server).edits.load(), 1u);
}

TEST_F(EditOp, AckFollowsTheServiceLinkAndAFullOutageQueueRefuses) {
  auto surface = open("h1", "markdown", /*outage_cap=*/2);
  auto changes = surface->subscribe_changes();
  const std::string append = R"({"handle":"h1","ops":[{"op":"append","text":"x"}]})";
  struct Step {
    bool connected;
    const char* ack;  // nullptr: refused
  } steps[] = {{false, "queued"}, {false, "queued"}, {false, nullptr}, {true, "sent"}, {false, nullptr}};
  std::size_t written = 0;
  for (const auto& step : steps) {
    if (step.connected) {
      surface->mark_connected(false);
    } else {
      surface->mark_disconnected();
    }
    auto r = edit(append);
    if (step.ack) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r->find("ack"), json::Value(step.ack));
      ++written;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::backpressure);
      EXPECT_TRUE(r.error().retryable);
      EXPECT_EQ(r.error().retry_after_ms, std::optional<std::uint64_t>(1000));
      EXPECT_EQ(r.error().message, "the upstream is down and 2 writes are queued");
    }
    EXPECT_EQ(text_of(*surface), std::string(written, 'x'));
  }
  std::size_t local = 0;
  for (auto got = changes.try_recv(); got.item; got = changes.try_recv()) {
    local += (*got.item == session::ChangeOrigin::local);
  }
  EXPECT_EQ(local, written);
}

// A batch (or a stage command) that could take the document past what the
// service link takes is refused whole; smaller writes go on as before.
TEST_F(EditOp, AWriteThatWouldPassTheLinkLimitIsRefusedAndWritesNothing) {
  session::WarmOptions options;
  options.client_id = 1;
  options.max_state_bytes = 1024 * 1024;
  auto surface =
      open("h1", "html", 4, nullptr, session::WarmSession::create_detached("!room:example.org", "html", options));
  auto sub = surface->subscribe();
  const std::string chunk(300 * 1024, 'a');
  const std::string append = qm::fill(R"({"handle":"h1","ops":[{"op":"append","text":"{}"}]})", chunk);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(edit(append)) << i;
  EXPECT_EQ(drain(sub).updates.size(), 3u);

  auto r = edit(append);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_op);
  EXPECT_FALSE(r.error().retryable);
  EXPECT_FALSE(r.error().applied.has_value());
  EXPECT_EQ(r.error().message,
            "the document would grow past the 1 MiB the service link takes, and could not be opened again; write "
            "less");
  EXPECT_EQ(text_of(*surface).size(), 3 * chunk.size());
  EXPECT_TRUE(drain(sub).updates.empty());
  EXPECT_EQ(surface->queued_writes(), 3u);

  ASSERT_TRUE(edit(R"({"handle":"h1","ops":[{"op":"append","text":"b"}]})"));
  auto staged = run_present(*connection, parse(R"({"handle":"h1","stage":{"topic":"goals"}})"));
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(drain(sub).updates.size(), 2u);
}

// Each case writes something, then deletes it with a batch that adds no
// struct: the state vector stays, but the deletion must still reach a
// replica that only sees what the surface fans out.
TEST_F(EditOp, BatchesThatOnlyDeleteAreSent) {
  struct Case {
    const char* kind;
    const char* first;
    const char* second;
    const char* view;
    const char* params;
  } cases[] = {
      {"html", R"([{"op":"set_app_state","key":"theme","value":"dark"}])",
       R"([{"op":"set_app_state","key":"theme","value":null}])", "app_state", "{}"},
      {"sheet", R"([{"op":"put_sheet","cells":{"A1":1,"B2":"two"}}])", R"([{"op":"put_sheet","cells":{"A1":null}}])",
       "sheet", "{}"},
      {"markdown", R"([{"op":"append","text":"hello \ud83c\udf0d world"}])",
       R"([{"op":"replace","old":" \ud83c\udf0d world","new":""}])", "text", "{}"},
      {"db",
       R"([{"op":"put_database","writes":{"rows":{"d|r":{}}}},)"
       R"({"op":"put_row_body","db":"d","row":"r","text":"abcdef"}])",
       R"([{"op":"put_row_body","db":"d","row":"r","text":"abc"}])", "row_body", R"({"db":"d","row":"r"})"},
  };
  for (const auto& c : cases) {
    auto surface = open("h1", c.kind);
    surface->mark_connected(false);
    auto sub = surface->subscribe();
    ycrdt::Doc replica;
    ASSERT_TRUE(edit(std::string(R"({"handle":"h1","ops":)") + c.first + "}")) << c.kind;
    const std::string sv_before = surface->document_fingerprint();
    auto r = edit(std::string(R"({"handle":"h1","ops":)") + c.second + "}");
    ASSERT_TRUE(r) << c.kind << ": " << r.error().message;
    EXPECT_EQ(*r->find("ack"), json::Value("sent")) << c.kind;
    EXPECT_EQ(*r->find("sv"), json::Value(sv_before)) << c.kind << ": the fingerprint hashes the state vector";
    auto seen = drain(sub);
    ASSERT_EQ(seen.updates.size(), 2u) << c.kind;
    for (const auto& update : seen.updates) ASSERT_TRUE(replica.apply_update(update)) << c.kind;
    const json::Value params = parse(c.params);
    auto ours = [&] {
      auto doc = surface->read_doc();
      return surfaces::read_view(doc.doc(), c.kind, std::nullopt, c.view, params).value();
    }();
    EXPECT_EQ(json::write(surfaces::read_view(replica, c.kind, std::nullopt, c.view, params).value()),
              json::write(ours))
        << c.kind;
    EXPECT_EQ(surface->queued_writes(), 2u) << c.kind;
  }
}

TEST_F(EditOp, ABatchThatChangesNothingSendsNothing) {
  auto surface = open("h1", "html");
  surface->mark_connected(false);
  auto sub = surface->subscribe();
  auto changes = surface->subscribe_changes();
  auto r = edit(R"({"handle":"h1","ops":[{"op":"set_app_state","key":"absent","value":null}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::write(*r), qm::fill(R"({"ack":"applied","applied":1,"results":[null],"sv":"{}"})",
                                      surface->document_fingerprint()));
  EXPECT_TRUE(drain(sub).updates.empty());
  EXPECT_FALSE(changes.try_recv().item.has_value());
  EXPECT_EQ(surface->queued_writes(), 0u);
  EXPECT_EQ(op_state(*server).edits.load(), 1u);
}

TEST_F(EditOp, AFailingOpKeepsAndSendsWhatTheOpsBeforeItWrote) {
  auto surface = open("h1", "markdown");
  auto sub = surface->subscribe();
  const std::string request =
      R"({"handle":"h1","idem":"k","ops":[{"op":"append","text":"a"},{"op":"replace","old":"zzz","new":"b"}]})";
  auto r = edit(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_op);
  EXPECT_EQ(r.error().applied, std::optional<std::uint64_t>(1));
  EXPECT_EQ(r.error().message.rfind("op 1: ", 0), 0u) << r.error().message;
  EXPECT_EQ(text_of(*surface), "a");
  EXPECT_EQ(drain(sub).updates.size(), 1u);
  EXPECT_EQ(surface->queued_writes(), 1u);
  EXPECT_EQ(op_state(*server).edits.load(), 0u);

  // Stored under its key: the retry gets the same failure and writes nothing.
  auto again = edit(request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), r.error());
  EXPECT_EQ(text_of(*surface), "a");
  EXPECT_TRUE(drain(sub).updates.empty());
}

TEST_F(EditOp, ARepeatedKeyIsAnsweredFromTheCache) {
  auto surface = open("h1", "markdown");
  auto sub = surface->subscribe();
  const std::string request = R"({"handle":"h1","idem":"batch-1","ops":[{"op":"append","text":"x"}]})";
  auto first = edit(request);
  ASSERT_TRUE(first);
  auto second = edit(request);
  ASSERT_TRUE(second);
  json::Value expected = *first;
  expected.set("replayed", json::Value(true));
  EXPECT_EQ(*second, expected);
  EXPECT_EQ(text_of(*surface), "x");
  EXPECT_EQ(drain(sub).updates.size(), 1u);
  EXPECT_EQ(op_state(*server).edits.load(), 1u);

  // Another connection's handle on the same surface shares the key.
  auto other = new_connection();
  open("h7", "markdown", 4, other.get(), surface);
  auto third = edit(R"({"handle":"h7","idem":"batch-1","ops":[{"op":"append","text":"x"}]})", other.get());
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, expected);
  EXPECT_EQ(text_of(*surface), "x");

  // A replay still reads its ops first.
  auto unreadable = edit(R"({"handle":"h1","idem":"batch-1","ops":[{"op":"nope"}]})");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, ErrorCode::unsupported_op);

  // A key is at most 256 bytes: a longer one is refused before anything is
  // written or remembered.
  const std::string key256(256, 'k');
  auto long_key = edit(R"({"handle":"h1","idem":")" + key256 + R"(k","ops":[{"op":"append","text":"z"}]})");
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error().code, ErrorCode::invalid_op);
  EXPECT_EQ(long_key.error().message, "`idem` is at most 256 bytes");
  EXPECT_EQ(text_of(*surface), "x");

  // The empty text is a key; a number is no key at all.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(edit(R"({"handle":"h1","idem":"","ops":[{"op":"append","text":"e"}]})"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(edit(R"({"handle":"h1","idem":7,"ops":[{"op":"append","text":"n"}]})"));
  EXPECT_EQ(text_of(*surface), "xenn");
  EXPECT_EQ(op_state(*server).edits.load(), 4u);
}

// A replay on a handle the first run did not use leaves it with the post
// that run left open, so the handle's next text edit goes to that post; a
// batch that failed after opening one counts too.
TEST_F(EditOp, AReplayOpensThePostTheFirstRunOpened) {
  auto surface = open("first", "composer");
  const struct Case {
    const char* idem;
    const char* ops;
    bool ok;
  } cases[] = {
      {"a", R"([{"op":"add_post","post_id":"p1","artifact_type":"x_post"},{"op":"append","text":"x"}])", true},
      {"b", R"([{"op":"open_post","post_id":"p1"}])", true},
      {"c", R"([{"op":"open_post","post_id":"p1"},{"op":"replace","old":"zzz","new":"y"}])", false},
  };
  int handles = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idem);
    const std::string request = qm::fill(R"({"handle":"{}","idem":"{}","ops":{}})", "first", c.idem, c.ops);
    auto first = edit(request);
    ASSERT_EQ(bool(first), c.ok);
    const std::string handle = qm::fill("h{}", ++handles);
    open(handle, "composer", 4, nullptr, surface);
    auto again = edit(qm::fill(R"({"handle":"{}","idem":"{}","ops":{}})", handle, c.idem, c.ops));
    ASSERT_EQ(bool(again), c.ok);
    if (again) {
      EXPECT_EQ(*again->find("replayed"), json::Value(true));
    }
    auto next = edit(qm::fill(R"({"handle":"{}","ops":[{"op":"append","text":"!"}]})", handle));
    ASSERT_TRUE(next) << next.error().message;
  }
  auto doc = surface->read_doc();
  EXPECT_EQ(surfaces::read_root_text(doc.txn(), "post:p1"), "x!!!");
}

// A client that gives up waiting for a reply may send the batch again, with
// its key, on a second connection while the first run has not finished.
// Both requests used to look the key up before either stored its reply, and
// both applied the batch (about 1 in 120 such pairs through the daemon).
// The runs of one key are one after the other: one applies, the other is
// its replay.
TEST_F(EditOp, TheSameKeyOnTwoConnectionsAtOnceAppliesOnce) {
  auto surface = open("h1", "markdown");
  surface->mark_connected(false);
  auto other = new_connection();
  open("h7", "markdown", 4, other.get(), surface);
  constexpr int kKeys = 400;
  std::barrier start(2);
  std::atomic<int> replayed{0};
  auto client = [&](Connection& on, const std::string& handle) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string args = qm::fill(R"({"handle":"{}","idem":"k{}","ops":[{"op":"append","text":"{};"}]})",
                                        handle, i, i);
      start.arrive_and_wait();
      // As the dispatch runs it: once the key's turn has come.
      const json::Value request = parse(args);
      std::optional<IdemCache::Turn> turn = edit_turn(on, request);
      ASSERT_TRUE(turn.has_value());
      while (!turn->ready()) std::this_thread::yield();
      auto r = run_edit(on, request);
      ASSERT_TRUE(r) << args;
      if (r->find("replayed") != nullptr) ++replayed;
    }
  };
  std::thread second(client, std::ref(*other), "h7");
  client(*connection, "h1");
  second.join();
  std::string expected;
  for (int i = 0; i < kKeys; ++i) expected += qm::fill("{};", i);
  const std::string text = text_of(*surface);
  const auto doubled = static_cast<int>(std::count(text.begin(), text.end(), ';')) - kKeys;
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(replayed.load(), kKeys);
  if (doubled == 0) {
    EXPECT_EQ(text, expected);
  }
}

TEST_F(EditOp, ABackpressureRefusalIsNotRemembered) {
  auto surface = open("h1", "markdown", /*outage_cap=*/0);
  const std::string request = R"({"handle":"h1","idem":"k","ops":[{"op":"append","text":"x"}]})";
  auto refused = edit(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::backpressure);
  surface->mark_connected(false);
  auto applied = edit(request);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->find("replayed"), nullptr);
  EXPECT_EQ(*applied->find("ack"), json::Value("sent"));
  EXPECT_EQ(text_of(*surface), "x");
}

class EditOpNoTtl : public EditOp {
 protected:
  static ServerConfig config() {
    ServerConfig c;
    c.idem_ttl = runtime::Nanos(0);
    return c;
  }
  EditOpNoTtl() : EditOp(config()) {}
};

TEST_F(EditOpNoTtl, AnExpiredKeyAppliesTheBatchAgain) {
  auto surface = open("h1", "markdown");
  for (int i = 0; i < 2; ++i) {
    auto r = edit(R"({"handle":"h1","idem":"k","ops":[{"op":"append","text":"x"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("replayed"), nullptr);
  }
  EXPECT_EQ(text_of(*surface), "xx");
}

TEST_F(EditOp, TheCaretOfATextEditMovesThePresence) {
  auto surface = open("h1", "markdown");
  {
    auto w = surface->write_doc();
    auto txn = w.doc().write_txn();
    w.doc().get_text("markdown")->insert(txn, 0, "abc");  // client 1, clocks 0 to 2
  }
  auto sub = surface->subscribe();
  // Without a presence an edit sends no awareness.
  ASSERT_TRUE(edit(R"({"handle":"h1","ops":[{"op":"append","text":"!"}]})"));
  EXPECT_TRUE(drain(sub).awareness.empty());

  ASSERT_TRUE(run_present(*connection, parse(R"({"handle":"h1","presence":{"name":"scribe"}})")));
  drain(sub);
  struct Case {
    const char* ops;
    const char* anchor;
  } cases[] = {
      // "X" goes in after "a": the caret sticks to "b" (client 1, clock 1).
      {R"([{"op":"insert","index":1,"text":"X"}])",
       R"({"assoc":0,"item":{"client":1,"clock":1},"tname":"markdown","type":null})"},
      {R"([{"op":"append","text":"\ud83d\ude00"}])", R"({"assoc":0,"item":null,"tname":"markdown","type":null})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(edit(std::string(R"({"handle":"h1","ops":)") + c.ops + "}")) << c.ops;
    auto seen = drain(sub);
    ASSERT_EQ(seen.awareness.size(), 1u) << c.ops;
    const json::Value state = parse(seen.awareness[0].state);
    EXPECT_EQ(json::write(*state.find("cursor")->find("anchor")), c.anchor) << c.ops;
  }
}

TEST_F(EditOp, ReadChecksViewsAndPeers) {
  auto surface = open("h1", "markdown");
  struct Case {
    const char* args;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {R"({"handle":"h9"})", ErrorCode::not_found, "no handle h9 on this connection"},
      {R"({"handle":"h1"})", ErrorCode::invalid_op, "`view` is required"},
      {R"({"handle":"h1","view":5})", ErrorCode::invalid_op, "`view` is required"},
  };
  for (const auto& c : cases) {
    auto r = read(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().code, c.code) << c.args;
    EXPECT_EQ(r.error().message, c.message) << c.args;
  }

  auto edited = edit(R"({"handle":"h1","ops":[{"op":"append","text":"h\u00e9 \ud83d\ude00"}]})");
  ASSERT_TRUE(edited);
  const std::string sv = *edited->find("sv")->as_string();
  auto text = read(R"({"handle":"h1","view":"text"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(json::write(*text), qm::fill(R"({"sv":"{}","value":"hé 😀","view":"text"})", sv));
  auto peers = read(R"({"handle":"h1","view":"peers"})");
  ASSERT_TRUE(peers);
  EXPECT_EQ(json::write(*peers), qm::fill(R"({"sv":"{}","value":[],"view":"peers"})", sv));

  // A failed view leaves the last use alone; a good one refreshes it.
  const runtime::TimePoint old = runtime::Clock::now() - 1h;
  surface->set_last_used(old);
  auto refused = read(R"({"handle":"h1","view":"sheet"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::invalid_op);
  EXPECT_EQ(surface->last_used(), old);
  ASSERT_TRUE(read(R"({"handle":"h1","view":"text"})"));
  EXPECT_GT(surface->last_used(), old + 59min);
}

// The reply a text or outline read writes in place is byte for byte the
// reply of the read's value: over an edit history of many pieces (more than
// one batch of them), with characters to escape at their ends, on a composer
// post, the outlines of markdown and HTML; the other views, the board's
// outline, a refused view and a bad handle are left to the op.
TEST_F(EditOp, TheReplyWrittenInPlaceIsTheReadsReply) {
  auto surface = open("h1", "markdown");
  open("h2", "composer");
  ASSERT_TRUE(edit(R"({"handle":"h1","ops":[{"op":"append","text":"q\"b\\n\n\u0001 h\u00e9 \ud83d\ude00 end\n# One \"1\"\n## Two"}]})"));
  for (int round = 0; round < 3; ++round) {
    std::string ops;
    for (int i = 0; i < 200; ++i)
      ops += qm::fill(R"({}{{"op":"insert","index":{},"text":"\"x\n"}})", i ? "," : "", (i * 7919 + round) % 25);
    ASSERT_TRUE(edit(R"({"handle":"h1","ops":[)" + ops + "]}"));
  }
  ASSERT_TRUE(edit(R"({"handle":"h2","ops":[{"op":"add_post","post_id":"p1","artifact_type":"x_post"},
                                            {"op":"append","text":"post \"one\""}]})"));
  open("h4", "html");
  // Headings enough that the reply outgrows what its first bytes took.
  std::string headings;
  for (int i = 0; i < 100; ++i) headings += "<h2>c</h2>";
  ASSERT_TRUE(edit(R"({"handle":"h4","ops":[{"op":"append","text":"<h1>A &amp; \"b\"</h1>)" + headings + R"("}]})"));
  for (const char* args : {R"({"handle":"h1","view":"text"})", R"({"handle":"h2","view":"text"})",
                           R"({"handle":"h1","view":"outline"})", R"({"handle":"h4","view":"outline"})"}) {
    for (const char* id : {"7", "9007199254740991"}) {
      auto written = write_read_reply(*connection, parse(id), parse(args));
      auto read_value = read(args);
      ASSERT_TRUE(written && read_value) << args;
      ASSERT_FALSE(written->pulled) << args;
      EXPECT_EQ(written->data, encode_reply(parse(id), *read_value)) << args;
      // Sized once: closing the reply did not copy it into a buffer twice
      // its size (the markdown and HTML outlines are each longer than the
      // reply's first bytes, so the buffer was sized by the outline).
      if (std::string_view(args).find("outline") != std::string_view::npos) {
        EXPECT_LE(written->data.capacity() - written->data.size(), surfaces::REPLY_TAIL_ROOM) << args;
      }
    }
  }

  const runtime::TimePoint old = runtime::Clock::now() - 1h;
  surface->set_last_used(old);
  ASSERT_TRUE(write_read_reply(*connection, parse("1"), parse(R"({"handle":"h1","view":"text"})")));
  EXPECT_GT(surface->last_used(), old + 59min);

  open("h3", "composer");
  open("h5", "board");
  for (const char* args : {R"({"handle":"h1","view":"peers"})", R"({"handle":"h1"})", R"({"handle":"h9","view":"text"})",
                           R"({"handle":"h3","view":"text"})", R"({"handle":"h1","view":"app_state"})",
                           R"({"handle":"h5","view":"outline"})", R"({"handle":"h3","view":"outline"})"}) {
    EXPECT_FALSE(write_read_reply(*connection, parse("1"), parse(args))) << args;
  }
}

// The whole of a pulled payload, taken in pieces of `piece` bytes (the last
// one shorter).
std::string pull_all(PulledPayload& payload, std::size_t piece) {
  std::string out(payload.size(), '\0');
  for (std::size_t at = 0; at < out.size(); at += piece) {
    const std::size_t n = std::min(piece, out.size() - at);
    EXPECT_TRUE(payload.write_next(out.data() + at, n)) << "at " << at;
  }
  return out;
}

// An outline reply of a megabyte or more is pulled as it is sent, and what
// is pulled, in pieces of any size, is byte for byte the reply of the
// read's value: headings with characters to escape and characters of
// several bytes, many pieces of a frame's size, markdown and HTML pages and
// an HTML deck. A smaller one is written whole, as before.
TEST_F(EditOp, ALargeOutlineReplyIsPulledAsTheReadsReply) {
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* what;
    const char* kind;
    std::string text;
    bool pulled;
  } cases[] = {
      {"an empty page", "markdown", "", false},
      {"one heading", "markdown", "# One \"1\"\n", false},
      {"a heading on every short line", "markdown", repeat("# x\n", 40000), true},
      {"headings to escape, of characters of several bytes, among fences", "markdown",
       repeat("## \"q\" \\ \x01 caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC end ##\n```\n# no\n```\nprose\n", 20000),
       true},
      {"an HTML page of headings", "html", repeat("<div><h2>x &amp; \"y\" \xC3\xA9</h2>", 100000), true},
      {"an HTML deck", "html",
       "<div class=\"slides\">" +
           repeat("<section id=\"s\"><h2>T\xC3\xA9 &lt;1&gt;</h2><p data-topic=\"t.1\">a \"b\"</p></section>", 20000) +
           "</div>",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string handle = "p" + std::to_string(++n);
    open(handle, c.kind);
    if (!c.text.empty()) {
      json::Object op;
      op.emplace("op", json::Value("append"));
      op.emplace("text", json::Value(c.text));
      json::Array ops;
      ops.push_back(json::Value(std::move(op)));
      json::Object edit_args;
      edit_args.emplace("handle", json::Value(handle));
      edit_args.emplace("ops", json::Value(std::move(ops)));
      ASSERT_TRUE(edit(json::write(json::Value(std::move(edit_args)))));
    }
    const std::string args = R"({"handle":")" + handle + R"(","view":"outline"})";
    auto read_value = read(args);
    ASSERT_TRUE(read_value);
    const std::string expected = encode_reply(parse("42"), *read_value);
    for (const std::size_t piece : {std::size_t{131072}, std::size_t{7919}, std::size_t{1} << 30}) {
      auto written = write_read_reply(*connection, parse("42"), parse(args));
      ASSERT_TRUE(written);
      ASSERT_EQ(written->pulled != nullptr, c.pulled) << expected.size();
      if (!c.pulled) {
        EXPECT_EQ(written->data, expected);
        break;
      }
      EXPECT_TRUE(written->data.empty());
      EXPECT_EQ(written->payload_size(), expected.size());
      EXPECT_TRUE(pull_all(*written->pulled, piece) == expected) << "in pieces of " << piece;
      // Nothing past the end.
      char past = 0;
      EXPECT_FALSE(written->pulled->write_next(&past, 1));
    }
  }
}

TEST_F(EditOp, ReadPeersFromTheServicesAwareness) {
  auto surface = open("h1", "markdown");
  auto update = [](std::uint64_t client, std::uint64_t clock, std::string_view state) {
    return protocol::encode_awareness_update(client, clock, state);
  };
  surface->merge_service_awareness(update(12, 1, R"({"user":{"name":"bo"}})"));
  surface->merge_service_awareness(update(5, 1, R"({"user":{"name":"al"},"cursor":null})"));
  surface->merge_service_awareness(update(3, 1, R"({"other":1})"));
  auto peers = read(R"({"handle":"h1","view":"peers"})");
  ASSERT_TRUE(peers);
  EXPECT_EQ(json::write(*peers->find("value")), R"([{"name":"al"},{"name":"bo"}])");
}


// The composer's open post lives with the handle: add_post opens it for the
// text ops and the text view of that handle only, a refused add_post leaves
// it where it was, and open_post opens a post another handle wrote.
TEST_F(EditOp, AddPostOpensThePostOnItsOwnHandle) {
  auto surface = open("h1", "composer", /*outage_cap=*/8);  // room for every batch below
  open("h2", "composer", 8, nullptr, surface);
  auto r = edit(R"({"handle":"h1","ops":[{"op":"add_post","post_id":"p1","artifact_type":"x_post"},
                                         {"op":"append","text":"one"}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::write(*r->find("results")), R"([{"schema":1,"type":"x_post"},null])");
  r = edit(R"({"handle":"h1","ops":[{"op":"insert","index":0,"text":">"}]})");
  ASSERT_TRUE(r) << r.error().message;
  auto text = read(R"({"handle":"h1","view":"text"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(json::write(*text->find("value")), R"(">one")");

  auto other = read(R"({"handle":"h2","view":"text"})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ErrorCode::invalid_op);
  r = edit(R"({"handle":"h2","ops":[{"op":"append","text":"x"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("op 0: cannot append text on the 'composer' document until a post is open", 0), 0u);

  r = edit(R"({"handle":"h2","ops":[{"op":"add_post","post_id":"p2","artifact_type":"x_post"},
                                    {"op":"add_post","post_id":"p1","artifact_type":"x_post"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().applied, 1u);
  r = edit(R"({"handle":"h2","ops":[{"op":"append","text":"two"}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::write(*read(R"({"handle":"h2","view":"text"})")->find("value")), R"("two")");
  EXPECT_EQ(json::write(*read(R"({"handle":"h1","view":"text"})")->find("value")), R"(">one")");

  // open_post switches h2 to the post h1 wrote, for this batch and the next.
  r = edit(R"({"handle":"h2","ops":[{"op":"open_post","post_id":"p1"},{"op":"append","text":"!"}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::write(*r->find("results")), R"([{"schema":1,"type":"x_post"},null])");
  EXPECT_EQ(json::write(*read(R"({"handle":"h2","view":"text"})")->find("value")), R"(">one!")");
}

}  // namespace
}  // namespace qm::ipc
