// Unsent changes kept on disk: the file format and the store, the rule a
// session follows (nothing on disk while the service takes writes, every
// write on disk before a "queued" answer, everything unconfirmed at a close,
// nothing once a probe confirmed it), what a new session takes from an
// earlier one, and the probes of the upstream task.
#include "support.hpp"

#include "qm/runtime/testing/temp_dir.hpp"
#include "qm/json/fill.hpp"
#include "qm/session/kept.hpp"
#include "qm/session/warm.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

namespace qm::session::testing {
namespace {

using runtime::testing::TempDir;

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes text_bytes(std::uint64_t client, std::string_view text) { return text_update(client, text); }

std::string joined(const LogCapture& log) {
  std::string out;
  for (const std::string& line : log.lines()) out += line + "\n";
  return out;
}

TEST(KeptFile, RoundTripsAndIgnoresARecordCutShort) {
  const std::vector<Bytes> updates{{1, 2, 3}, {}, Bytes(300, 7)};
  const Bytes file = encode_kept_file("!r:x", "html", updates);
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::size_t> updates;  // none: not a file of ours
  };
  const Case cases[] = {
      {"whole", file, 3},
      {"last record cut short", Bytes(file.begin(), file.end() - 1), 2},
      {"only the length of the last record", Bytes(file.begin(), file.end() - 300), 2},
      {"header only", encode_kept_file("!r:x", "html", {}), 0},
      {"another magic", [&] { Bytes b = file; b[0] = 'x'; return b; }(), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"cut inside the header", Bytes(file.begin(), file.begin() + 14), std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_kept_file(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.updates.has_value()) << c.name;
    if (!decoded) continue;
    EXPECT_EQ(decoded->room, "!r:x") << c.name;
    EXPECT_EQ(decoded->kind, "html") << c.name;
    ASSERT_EQ(decoded->updates.size(), *c.updates) << c.name;
    for (std::size_t i = 0; i < *c.updates; ++i) EXPECT_EQ(decoded->updates[i], updates[i]) << c.name;
  }
}

TEST(KeptStore, ReplaceAppendLoadAndRemove) {
  TempDir dir;
  KeptStore store(dir / "unsent");
  EXPECT_TRUE(store.load("r", "markdown").empty());  // no directory yet
  EXPECT_EQ(store.count(), 0u);

  KeptJournal journal;
  const std::vector<Bytes> first{{1}, {2, 2}};
  ASSERT_FALSE(store.replace("r", "markdown", first, &journal));
  ASSERT_TRUE(journal.open());
  ASSERT_FALSE(journal.append(Bytes{3, 3, 3}, true));
  EXPECT_EQ(store.load("r", "markdown"), (std::vector<Bytes>{{1}, {2, 2}, {3, 3, 3}}));
  // Another surface's name, and the same room of another kind, hold nothing.
  EXPECT_TRUE(store.load("r", "html").empty());
  EXPECT_TRUE(store.load("r2", "markdown").empty());
  ASSERT_FALSE(store.replace("r", "html", std::vector<Bytes>{{9}}));
  EXPECT_EQ(store.count(), 2u);
  auto listed = store.list();
  EXPECT_EQ(listed.size(), 2u);

  // The user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(store.path_of("r", "markdown").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A replace starts the file anew.
  ASSERT_FALSE(store.replace("r", "markdown", std::vector<Bytes>{{4}}));
  EXPECT_EQ(store.load("r", "markdown"), (std::vector<Bytes>{{4}}));
  store.remove("r", "markdown");
  EXPECT_TRUE(store.load("r", "markdown").empty());
  EXPECT_EQ(store.count(), 1u);
  store.remove("r", "markdown");  // twice is fine
}

TEST(KeptStore, AFailureIsAnOsError) {
  TempDir dir;
  // The store's directory is a file: nothing can be written in it.
  const std::string blocked = dir / "blocked";
  ASSERT_TRUE(KeptStore(dir.path()).replace("x", "y", {}) == std::nullopt);
  ASSERT_EQ(::rename(KeptStore(dir.path()).path_of("x", "y").c_str(), blocked.c_str()), 0);
  auto failed = KeptStore(blocked).replace("r", "markdown", std::vector<Bytes>{{1}});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->text().find("os error"), std::string::npos);
}

// A session's side of the rule, stepped by hand: the link state, the writes
// and the probes are the test's.
class KeptSession : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<KeptStore> store = std::make_shared<KeptStore>(dir / "unsent");
  LogCapture log;

  std::shared_ptr<WarmSession> make(std::uint64_t client, std::size_t outage_cap = 512) {
    WarmOptions o;
    o.outage_cap = outage_cap;
    o.client_id = client;
    o.kept = store;
    o.log = log.sink();
    return WarmSession::create_detached("!room:x", "markdown", o);
  }
  // An edit as the edit path makes it: refused first when it must be,
  // committed and shared under the document's write lock, and synced out
  // of it before a "queued" answer.
  static protocol::Result<EditAck> try_edit(WarmSession& s, std::uint32_t at, std::string_view insert,
                                            std::uint32_t remove = 0) {
    if (auto refusal = s.write_refusal(insert.size())) return *refusal;
    EditAck ack;
    {
      DocWriteLock doc = s.write_doc();
      auto text = doc.doc().get_text("markdown").value();
      auto txn = doc.doc().write_txn();
      if (remove > 0) text.remove_range(txn, at, remove);
      if (!insert.empty()) text.insert(txn, at, insert);
      ycrdt::TxnResult done = txn.commit(true);
      ack = s.share_local_write(protocol::encode_sync_update(done.update));
    }
    if (ack == EditAck::queued) {
      EXPECT_FALSE(s.sync_kept());
    }
    return ack;
  }
  static EditAck edit(WarmSession& s, std::uint32_t at, std::string_view insert, std::uint32_t remove = 0) {
    auto r = try_edit(s, at, insert, remove);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : EditAck::applied;
  }
  static void hand_all(WarmSession& s) {
    while (s.pop_outbound()) {
    }
  }
  // The text of a document that holds `held` (what the service holds) and
  // then takes the kept changes, read without touching the file.
  std::string restored_text(const std::vector<Bytes>& held = {}) {
    ycrdt::Doc doc(doc_client(99));
    for (const Bytes& u : held) EXPECT_TRUE(doc.apply_update(u).ok());
    for (const Bytes& u : store->load("!room:x", "markdown")) EXPECT_TRUE(doc.apply_update(u).ok());
    auto text = doc.get_text("markdown").value();
    return text.to_string(doc.read_txn());
  }
  bool on_disk() const { return !store->load("!room:x", "markdown").empty(); }
};

TEST_F(KeptSession, NothingOnDiskWhileUpAndEverythingUnconfirmedAtAClose) {
  auto s = make(1);
  s->mark_connected(false);
  EXPECT_EQ(edit(*s, 0, "hello"), EditAck::sent);
  EXPECT_FALSE(on_disk());
  hand_all(*s);
  EXPECT_EQ(s->keep_unsent(), KeptWrites::Kept::kept);
  EXPECT_EQ(restored_text(), "hello");
}

TEST_F(KeptSession, EveryQueuedWriteIsOnDiskBeforeItsAnswer) {
  auto s = make(1);
  s->mark_connected(false);
  EXPECT_EQ(edit(*s, 0, "ab"), EditAck::sent);  // sent, never confirmed
  s->mark_disconnected();
  EXPECT_EQ(edit(*s, 2, "cd"), EditAck::queued);
  // The file holds what came before the first queued write, too: a later
  // write may build on it.
  EXPECT_EQ(restored_text(), "abcd");
  EXPECT_EQ(edit(*s, 4, "ef"), EditAck::queued);
  EXPECT_EQ(edit(*s, 0, "", 1), EditAck::queued);  // a deletion only
  // No close: the process was killed.
  EXPECT_EQ(restored_text(), "bcdef");
}

TEST_F(KeptSession, AProbeConfirmsWhatWasHandedOverAndOnlyThat) {
  auto s = make(1);
  EXPECT_FALSE(s->kept_probe());  // nothing written
  s->mark_disconnected();
  edit(*s, 0, "abc");
  ASSERT_TRUE(on_disk());
  s->mark_connected(false);
  EXPECT_FALSE(s->kept_probe());  // the write still waits in the queue
  hand_all(*s);
  auto probe = s->kept_probe();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->writes, 1u);
  // A write after the probe was taken is not covered by its answer.
  edit(*s, 3, "d");
  EXPECT_FALSE(s->confirm_kept(*probe));
  EXPECT_TRUE(on_disk());
  hand_all(*s);
  auto second = s->kept_probe();
  ASSERT_TRUE(second);
  s->confirm_kept(*second);
  EXPECT_FALSE(on_disk());
  EXPECT_FALSE(s->kept_probe());
  EXPECT_FALSE(s->confirm_kept(*probe));  // an older answer changes nothing
  // Confirmed: a close keeps nothing.
  EXPECT_EQ(s->keep_unsent(), KeptWrites::Kept::nothing);
  EXPECT_FALSE(on_disk());
  // A deletion after the confirmation changes no state vector and is kept
  // all the same.
  const Bytes held = s->encode_diff(Bytes{0});
  edit(*s, 0, "", 2);
  EXPECT_EQ(s->keep_unsent(), KeptWrites::Kept::kept);
  EXPECT_EQ(restored_text({held}), "cd");
}

TEST_F(KeptSession, ANewSessionTakesTheKeptChangesAndSaysWhenTheyAreConfirmed) {
  {
    auto first = make(1);
    first->mark_disconnected();
    edit(*first, 0, "one ");
    edit(*first, 4, "two");
  }
  auto s = make(2);
  EXPECT_EQ(s->restore_kept(), 2u);
  EXPECT_EQ(s->read_surface_text().value(), "one two");
  // Queued for the service as one write.
  EXPECT_EQ(s->queued_writes(), 1u);
  s->mark_connected(false);
  EXPECT_EQ(edit(*s, 7, "!"), EditAck::sent);
  hand_all(*s);
  auto probe = s->kept_probe();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->writes, 2u);
  EXPECT_TRUE(s->confirm_kept(*probe));
  EXPECT_FALSE(on_disk());
  // Taken once only.
  EXPECT_EQ(make(3)->restore_kept(), 0u);
}

TEST_F(KeptSession, AWriteThatCannotBeKeptIsRefusedAndNothingIsWritten) {
  // The store's directory cannot be made: its parent is a file.
  ASSERT_FALSE(KeptStore(dir.path()).replace("x", "y", {}));
  store = std::make_shared<KeptStore>(KeptStore(dir.path()).path_of("x", "y") + "/unsent");
  auto s = make(1);
  s->mark_connected(false);
  EXPECT_EQ(edit(*s, 0, "a"), EditAck::sent);  // the link takes it: nothing to keep yet
  hand_all(*s);
  s->mark_disconnected();
  for (int i = 0; i < 2; ++i) {
    auto refused = try_edit(*s, 1, "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, protocol::ErrorCode::unavailable);
    EXPECT_TRUE(refused.error().retryable);
    EXPECT_EQ(refused.error().retry_after_ms, std::optional<std::uint64_t>(1000));
    EXPECT_NE(refused.error().message.find("the upstream is down and the write cannot be kept on disk in "),
              std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find("nothing was written"), std::string::npos);
  }
  EXPECT_EQ(s->read_surface_text().value(), "a");
  EXPECT_EQ(s->queued_writes(), 0u);
  EXPECT_EQ(log.count_prefix("session: !room:x (markdown) cannot keep its unsent changes in "), 1u);
  // A stop that cannot keep the sent write says so.
  EXPECT_EQ(s->keep_unsent(), KeptWrites::Kept::failed);
}

TEST_F(KeptSession, AWriteAdmittedWhileUpIsNeverAnsweredQueuedWhenItCannotBeKept) {
  // The store's directory cannot be made: its parent is a file.
  ASSERT_FALSE(KeptStore(dir.path()).replace("x", "y", {}));
  store = std::make_shared<KeptStore>(KeptStore(dir.path()).path_of("x", "y") + "/unsent");
  auto s = make(1);
  s->mark_connected(false);
  // Admitted while the link takes writes; the link goes before the commit.
  ASSERT_FALSE(s->write_refusal(1));
  s->mark_disconnected();
  EditAck ack;
  {
    DocWriteLock doc = s->write_doc();
    auto text = doc.doc().get_text("markdown").value();
    auto txn = doc.doc().write_txn();
    text.insert(txn, 0, "a");
    ack = s->share_local_write(protocol::encode_sync_update(txn.commit(true).update));
  }
  EXPECT_EQ(ack, EditAck::sent);
  EXPECT_EQ(s->queued_writes(), 1u);  // it waits for the link all the same
  EXPECT_FALSE(on_disk());
  EXPECT_EQ(log.count_prefix("session: !room:x (markdown) cannot keep its unsent changes in "), 1u);
  // The next write is refused before it applies.
  EXPECT_FALSE(try_edit(*s, 1, "b"));
  EXPECT_EQ(s->read_surface_text().value(), "a");
  EXPECT_EQ(s->keep_unsent(), KeptWrites::Kept::failed);
}

TEST_F(KeptSession, AStopWritesOnlyWhatIsNotOnDiskYet) {
  auto s = make(1);
  s->mark_disconnected();
  for (int i = 0; i < 50; ++i) edit(*s, static_cast<std::uint32_t>(i), "x");
  const std::string path = store->path_of("!room:x", "markdown");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(s->keep_unsent(), KeptWrites::Kept::kept);
  // The same file, not one written anew.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(restored_text(), std::string(50, 'x'));
}

TEST_F(KeptSession, ManyRecordsAreRestoredAsOneMergedWrite) {
  {
    auto first = make(1, 5000);
    first->mark_disconnected();
    for (int i = 0; i < 2000; ++i) edit(*first, static_cast<std::uint32_t>(i), "y");
  }
  ASSERT_EQ(store->load("!room:x", "markdown").size(), 2000u);
  auto s = make(2);
  EXPECT_EQ(s->restore_kept(), 2000u);
  EXPECT_EQ(s->read_surface_text().value(), std::string(2000, 'y'));
  EXPECT_EQ(s->queued_writes(), 1u);
  // The file holds the merged update alone from now on.
  EXPECT_EQ(store->load("!room:x", "markdown").size(), 1u);
  EXPECT_TRUE(s->has_unconfirmed());
}

// Kept files that cannot be used: each is named in one line saying why,
// set aside as "<name>.bad" (never removed), and the surface starts empty.
TEST_F(KeptSession, AFileThatCannotBeUsedIsSetAsideWithOneLine) {
  const Bytes valid = encode_kept_file("!room:x", "markdown", std::vector<Bytes>{text_bytes(1, "ok")});
  const Bytes other = encode_kept_file("!other:x", "markdown", std::vector<Bytes>{text_bytes(1, "ok")});
  Bytes random(4096);
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 131 + 7);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* why;
  };
  const Case cases[] = {
      {"cut inside the header",
       [&](const std::string& p) { write_bytes(p, Bytes(valid.begin(), valid.begin() + 14)); },
       "it is not a file of kept changes, or is cut short inside its header"},
      {"random bytes", [&](const std::string& p) { write_bytes(p, random); },
       "it is not a file of kept changes, or is cut short inside its header"},
      {"updates that do not decode",
       [&](const std::string& p) {
         write_bytes(p, encode_kept_file("!room:x", "markdown", std::vector<Bytes>{{9, 9, 9}, {8, 8}}));
       },
       "its changes do not decode"},
      {"an update that does not apply",
       [&](const std::string& p) { write_bytes(p, encode_kept_file("!room:x", "markdown", std::vector<Bytes>{{9, 9, 9}})); },
       "its changes do not apply to the document"},
      {"a symbolic link",
       [&](const std::string& p) {
         write_bytes(dir / "target", valid);
         ASSERT_EQ(::symlink((dir / "target").c_str(), p.c_str()), 0);
       },
       "it is a symbolic link"},
      {"another surface's file under this name", [&](const std::string& p) { write_bytes(p, other); },
       "it holds the changes of !other:x (markdown), which are not kept under this name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    store = std::make_shared<KeptStore>(here / "unsent");
    ASSERT_EQ(::mkdir(store->dir().c_str(), 0700), 0);
    const std::string path = store->path_of("!room:x", "markdown");
    c.make(path);
    LogCapture lines;
    WarmOptions o;
    o.client_id = 2;
    o.kept = store;
    o.log = lines.sink();
    auto s = WarmSession::create_detached("!room:x", "markdown", o);
    EXPECT_EQ(s->restore_kept(), 0u);
    EXPECT_EQ(s->read_surface_text().value(), "");
    EXPECT_EQ(lines.count_prefix(qm::fill("session: !room:x (markdown) cannot use the kept file {}: {}; set aside as {}.bad",
                                          path, c.why, path)),
              1u)
        << joined(lines);
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(::lstat((path + ".bad").c_str(), &st), 0);
    EXPECT_FALSE(s->has_unconfirmed());
  }
  // A symbolic link's target is left alone.
  EXPECT_EQ(read_bytes(dir / "target"), valid);
}

TEST(KeptStoreScan, TellsUsableFilesFromOthersByTheirHeaders) {
  TempDir dir;
  KeptStore store(dir / "unsent");
  ASSERT_FALSE(store.replace("a", "markdown", std::vector<Bytes>{{1}}));
  ASSERT_FALSE(store.replace("b", "html", std::vector<Bytes>{{2}}));
  // b's file under c's name, and a file that is not ours.
  ASSERT_EQ(::rename(store.path_of("b", "html").c_str(), store.path_of("c", "html").c_str()), 0);
  write_bytes(store.dir() + "/0000000000000000.unsent", Bytes{1, 2, 3});
  write_bytes(store.dir() + "/notes.txt", Bytes{1});
  std::map<KeptFileState, int> seen;
  for (const KeptRead& r : store.scan()) ++seen[r.state];
  EXPECT_EQ(seen[KeptFileState::usable], 1);
  EXPECT_EQ(seen[KeptFileState::foreign], 1);
  EXPECT_EQ(seen[KeptFileState::unreadable], 1);
  EXPECT_EQ(store.count(), 1u);
  // Set aside twice under the same name: the first is not replaced.
  const std::string p = store.dir() + "/0000000000000000.unsent";
  ASSERT_TRUE(store.set_aside(p));
  write_bytes(p, Bytes{4});
  auto second = store.set_aside(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, p + ".bad.1");
  EXPECT_EQ(read_bytes(p + ".bad"), (Bytes{1, 2, 3}));
}

// The rule of KeptWrites alone, with a document of the test's.
TEST(KeptWritesRule, SyncsGroupAndAProbeCoversWhatWasCountedBeforeIt) {
  TempDir dir;
  auto store = std::make_shared<KeptStore>(dir / "unsent");
  KeptWrites kept(store, "r", "markdown", {});
  const KeptWrites::Unsent unsent = [](ByteView) { return Bytes{1, 2, 3}; };
  // Counted before it reaches the link: a probe taken at once covers it.
  kept.count_write();
  EXPECT_EQ(kept.unconfirmed_writes(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(kept.record(Bytes{0, 0}, false, unsent), std::optional<std::uint64_t>(0));  // sent: nothing on disk
  EXPECT_FALSE(kept.on_disk());
  ASSERT_FALSE(kept.prepare(100, unsent));  // the next write will wait
  EXPECT_TRUE(kept.on_disk());
  kept.count_write();
  const std::uint64_t first = kept.record(Bytes{0, 0}, true, unsent).value();
  kept.count_write();
  const std::uint64_t second = kept.record(Bytes{0, 0}, true, unsent).value();
  EXPECT_LT(first, second);
  // The later mark's sync covers the earlier write too.
  EXPECT_FALSE(kept.sync_through(second));
  EXPECT_FALSE(kept.sync_through(first));
  EXPECT_EQ(store->load("r", "markdown").size(), 3u);
  EXPECT_FALSE(kept.confirm(2, {}));
  EXPECT_TRUE(kept.on_disk());
  EXPECT_FALSE(kept.confirm(3, {}));
  EXPECT_FALSE(kept.on_disk());
  EXPECT_TRUE(store->load("r", "markdown").empty());
  EXPECT_EQ(kept.keep_at_stop(unsent), KeptWrites::Kept::nothing);
}

TEST(KeptWritesRule, AWaitingWriteThatCannotBeFiledHasNoMark) {
  TempDir dir;
  ASSERT_FALSE(KeptStore(dir.path()).replace("x", "y", {}));
  auto store = std::make_shared<KeptStore>(KeptStore(dir.path()).path_of("x", "y") + "/unsent");
  KeptWrites kept(store, "r", "markdown", {});
  const KeptWrites::Unsent unsent = [](ByteView) { return Bytes{1, 2, 3}; };
  kept.count_write();
  // Handed to a link that takes writes: nothing to file.
  EXPECT_EQ(kept.record(Bytes{0, 0}, false, unsent), std::optional<std::uint64_t>(0));
  // Waiting without a prepared file, which cannot be started.
  kept.count_write();
  EXPECT_EQ(kept.record(Bytes{0, 0}, true, unsent), std::nullopt);
  EXPECT_FALSE(kept.on_disk());
  EXPECT_EQ(kept.keep_at_stop(unsent), KeptWrites::Kept::failed);
}

// The upstream task's probes, against a fake service.
class KeptUpstream : public UpstreamFixture {
 protected:
  TempDir dir;
  std::shared_ptr<KeptStore> store = std::make_shared<KeptStore>(dir / "unsent");

  void adjust(SessionSettings& settings) override { settings.kept = store; }
};

TEST_F(KeptUpstream, AProbeFollowsTheCatchUpAndItsAnswerEmptiesTheFile) {
  // An earlier daemon kept a write.
  ASSERT_FALSE(store->replace("r", "markdown", std::vector<Bytes>{text_update(5, "kept")}));
  session = create_warm_session(manager, "r", "markdown");
  auto sub = session->subscribe();
  run([&]() -> Awaitable<void> {
    auto peer = connector->accept_next();
    auto step1 = co_await peer->next();
    EXPECT_TRUE(step1);
    EXPECT_EQ(log.count_prefix("session: r (markdown) has 1 update(s) kept by an earlier run; sending them"), 1u);
    auto kept = co_await peer->next();  // the restored write, queued
    EXPECT_EQ(kept, protocol::encode_sync_update(text_update(5, "kept")));
    // No probe before the service's own sync step 1 is answered.
    peer->send(protocol::encode_sync_step2(Bytes{0, 0}));
    EXPECT_TRUE(co_await until([&] { return session->status().is_live(); }));
    peer->send(protocol::encode_sync_step1(Bytes{0}));
    auto answer = co_await peer->next();
    auto decoded = protocol::decode_sync_message(answer.value_or(Bytes{}));
    EXPECT_TRUE(decoded && std::holds_alternative<protocol::SyncStep2>(*decoded));
    auto probe = co_await peer->next();
    EXPECT_EQ(probe, protocol::encode_sync_step1(session->encode_state_vector()));
    EXPECT_TRUE(store->count() == 1);
    const auto live_before = session->describe().status;
    peer->send(protocol::encode_sync_step2(Bytes{0, 0}));
    EXPECT_TRUE(co_await until([&] {
      return log.count_prefix("session: r (markdown) sent the changes kept by an earlier run") == 1;
    }));
    EXPECT_EQ(store->count(), 0u);
    // The answer to a probe goes to no subscriber.
    EXPECT_TRUE(live_before.is_live());
  });
  EXPECT_EQ(log.count_prefix("session: r (markdown) sent the changes kept by an earlier run"), 1u);
  std::size_t forwarded_step2 = 0;
  while (auto m = sub.receiver().try_recv()) {
    auto decoded = protocol::decode_sync_message(**m);
    if (decoded && std::holds_alternative<protocol::SyncStep2>(*decoded)) ++forwarded_step2;
  }
  EXPECT_EQ(forwarded_step2, 1u);  // the sync's, not the probe's
  session->close_session();
  EXPECT_EQ(store->count(), 0u);  // nothing unconfirmed at the close
}

TEST_F(KeptUpstream, TheSenderOpensAKeptSurfaceWithNoClientAndReleasesItOnceConfirmed) {
  ASSERT_FALSE(store->replace("r", "markdown", std::vector<Bytes>{text_update(5, "kept")}));
  manager->start_sending_kept(store->scan());
  run([&]() -> Awaitable<void> {
    auto peer = connector->accept_next();
    EXPECT_TRUE(co_await peer->next());  // its sync step 1
    EXPECT_EQ(co_await peer->next(), protocol::encode_sync_update(text_update(5, "kept")));
    peer->send(protocol::encode_sync_step2(Bytes{0, 0}));
    peer->send(protocol::encode_sync_step1(Bytes{0}));
    EXPECT_TRUE(co_await peer->next());  // the answer to the service's step 1
    auto probe = co_await peer->next();
    auto decoded = protocol::decode_sync_message(probe.value_or(Bytes{}));
    EXPECT_TRUE(decoded && std::holds_alternative<protocol::SyncStep1>(*decoded));
    peer->send(protocol::encode_sync_step2(Bytes{0, 0}));
    EXPECT_TRUE(co_await until([&] {
      return log.count_prefix("quillmered: sent the kept changes of 1 surface(s); 0 still waiting") == 1;
    }));
  });
  EXPECT_EQ(store->count(), 0u);
  EXPECT_EQ(log.count_prefix("session: dropped r (markdown): its kept changes were sent"), 1u);
  EXPECT_EQ(manager->session_count(), 0u);
  manager->stop_sending_kept();
}

}  // namespace
}  // namespace qm::session::testing
