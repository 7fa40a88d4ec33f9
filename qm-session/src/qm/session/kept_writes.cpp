// One surface's kept writes; see kept_writes.hpp.
#include "qm/session/kept_writes.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "ycrdt/update.hpp"

#include <algorithm>
#include <span>
#include <unistd.h>
#include <vector>

namespace qm::session {

namespace {

// Room reserved on the disk past a write's own size: the record's length
// and what an update adds around the text it carries.
constexpr std::uint64_t RESERVE_SLACK = 64 * 1024;

}  // namespace

KeptWrites::KeptWrites(std::shared_ptr<const KeptStore> store, std::string room, std::string kind,
                       runtime::LogSink log)
    : store_(std::move(store)), room_(std::move(room)), kind_(std::move(kind)), log_(std::move(log)) {}

void KeptWrites::log(std::string_view line) const {
  if (log_) log_(line);
}

void KeptWrites::log_failure(const platform::OsError& error) {
  if (failure_logged_) return;
  failure_logged_ = true;
  log(qm::fill("session: {} ({}) cannot keep its unsent changes in {}: {}", protocol::log_text(room_),
               protocol::log_text(kind_), protocol::log_text(store_->path_of(room_, kind_)), error.text()));
}

void KeptWrites::count_write() {
  if (!store_) return;
  std::lock_guard lk(mu_);
  ++writes_;
}

std::optional<platform::OsError> KeptWrites::start_file_locked(const Unsent& unsent) {
  const Bytes base = unsent(confirmed_state_);
  // An empty update (no structs, no deletions) needs no record.
  const bool empty = base == Bytes{0, 0};
  if (auto failed = store_->replace(room_, kind_, std::span<const Bytes>(&base, empty ? 0 : 1), &journal_))
    return failed;
  // Written and synced whole: everything recorded so far is durable.
  ++appended_;
  synced_ = appended_;
  failure_logged_ = false;
  return std::nullopt;
}

std::optional<platform::OsError> KeptWrites::prepare(std::uint64_t adding, const Unsent& unsent) {
  if (!store_) return std::nullopt;
  std::lock_guard lk(mu_);
  if (restoring_) return std::nullopt;
  std::optional<platform::OsError> failed;
  if (!journal_.open()) {
    // Closed since the caller looked: the write is probably sent; should it
    // wait after all, `record` starts the file.
    if (!unsent) return std::nullopt;
    failed = start_file_locked(unsent);
  }
  if (!failed) failed = journal_.reserve(adding + RESERVE_SLACK);
  if (failed) log_failure(*failed);
  return failed;
}

std::optional<std::uint64_t> KeptWrites::record(ByteView update, bool queued, const Unsent& unsent) {
  if (!store_) return 0;
  std::lock_guard lk(mu_);
  if (!journal_.open()) {
    // While the service takes writes nothing goes to disk: a stop keeps
    // what is unconfirmed then.
    if (!queued) return 0;
    // The first write that waits without a prepared file (the link went
    // down since the write was admitted): the file gets everything the
    // service is not known to hold, this write included, written and
    // synced whole.
    if (auto failed = start_file_locked(unsent)) {
      log_failure(*failed);
      return std::nullopt;
    }
    return 0;
  }
  // A "sent" write is appended too, for a link that may drop before it is
  // confirmed; only a "queued" answer waits for the disk.
  if (auto failed = journal_.append(update, false)) {
    // What the file held is no longer all that is unconfirmed: a stop
    // writes it anew.
    journal_.close();
    log_failure(*failed);
    if (queued) return std::nullopt;
    return 0;
  }
  ++appended_;
  return queued ? appended_ : 0;
}

std::uint64_t KeptWrites::recorded() const {
  std::lock_guard lk(mu_);
  return appended_;
}

std::optional<platform::OsError> KeptWrites::sync_through(std::uint64_t mark) {
  if (!store_ || mark == 0) return std::nullopt;
  // One sync at a time; those who waited for it find their records synced.
  std::lock_guard syncing(sync_mu_);
  std::uint64_t target = 0;
  std::shared_ptr<const platform::UniqueFd> fd;
  {
    std::lock_guard lk(mu_);
    if (synced_ >= mark) return std::nullopt;
    target = appended_;
    fd = journal_.descriptor();
  }
  // A file closed meanwhile was confirmed (and removed) or started anew,
  // synced whole.
  std::optional<platform::OsError> failed;
  if (fd && ::fdatasync(fd->get()) != 0) failed = platform::OsError::last();
  std::lock_guard lk(mu_);
  if (failed) {
    log_failure(*failed);
    return failed;
  }
  synced_ = std::max(synced_, target);
  return std::nullopt;
}

bool KeptWrites::on_disk() const {
  std::lock_guard lk(mu_);
  return journal_.open();
}

bool KeptWrites::has_unconfirmed() const {
  if (!store_) return false;
  std::lock_guard lk(mu_);
  return writes_ != confirmed_;
}

std::optional<std::uint64_t> KeptWrites::unconfirmed_writes() const {
  if (!store_) return std::nullopt;
  std::lock_guard lk(mu_);
  if (writes_ == confirmed_) return std::nullopt;
  return writes_;
}

bool KeptWrites::confirm(std::uint64_t writes, ByteView state) {
  if (!store_) return false;
  std::lock_guard lk(mu_);
  if (writes <= confirmed_) return false;
  confirmed_ = writes;
  confirmed_state_.assign(state.begin(), state.end());
  const bool restored_sent = restored_ != 0 && confirmed_ >= restored_;
  if (restored_sent) restored_ = 0;
  if (confirmed_ == writes_ && journal_.open()) {
    journal_.close();
    store_->remove(room_, kind_);
  }
  return restored_sent;
}

KeptWrites::Kept KeptWrites::keep_at_stop(const Unsent& unsent) {
  if (!store_) return Kept::nothing;
  std::lock_guard lk(mu_);
  // The earlier daemon's file is still there, untouched.
  if (restoring_) return Kept::kept;
  if (writes_ == confirmed_) {
    journal_.close();
    store_->remove(room_, kind_);
    return Kept::nothing;
  }
  if (journal_.open()) {
    // The file holds every unconfirmed write already: only what was
    // appended for a "sent" answer may not be on disk yet.
    const std::shared_ptr<const platform::UniqueFd> fd = journal_.descriptor();
    const bool synced = ::fdatasync(fd->get()) == 0;
    const platform::OsError error = platform::OsError::last();
    journal_.close();
    if (synced) return Kept::kept;
    log_failure(error);
    // Written whole below instead.
  }
  const Bytes base = unsent(confirmed_state_);
  if (auto failed = store_->replace(room_, kind_, std::span<const Bytes>(&base, 1))) {
    log_failure(*failed);
    return Kept::failed;
  }
  return Kept::kept;
}

std::optional<KeptWrites::Restore> KeptWrites::begin_restore(std::uint64_t max_bytes) {
  if (!store_) return std::nullopt;
  KeptRead read = store_->read(room_, kind_, max_bytes);
  if (read.state == KeptFileState::missing) return std::nullopt;
  auto set_aside = [&](std::string_view why) {
    auto aside = store_->set_aside(read.path);
    log(qm::fill("session: {} ({}) cannot use the kept file {}: {}; {}", protocol::log_text(room_),
                 protocol::log_text(kind_), protocol::log_text(read.path), why,
                 aside ? qm::fill("set aside as {}", protocol::log_text(*aside))
                       : qm::fill("it stays where it is ({})", aside.error().text())));
  };
  if (read.state != KeptFileState::usable) {
    set_aside(read.why);
    return std::nullopt;
  }
  std::vector<Bytes>& records = read.surface.updates;
  if (records.empty()) {
    // A header alone keeps nothing.
    store_->remove(room_, kind_);
    return std::nullopt;
  }
  Restore out;
  out.records = records.size();
  if (records.size() == 1) {
    out.update = std::move(records.front());
  } else {
    // One update for every record, instead of one transaction per record,
    // merged in rounds so that a journal of many small records costs about
    // its size.
    auto merged = ycrdt::merge_many_updates(std::move(records));
    if (!merged) {
      set_aside("its changes do not decode");
      return std::nullopt;
    }
    out.update = std::move(merged.value());
  }
  std::lock_guard lk(mu_);
  restoring_ = true;
  return out;
}

void KeptWrites::restored(const Bytes& merged, bool applied) {
  if (!store_) return;
  std::lock_guard lk(mu_);
  restoring_ = false;
  if (!applied) {
    auto aside = store_->set_aside(store_->path_of(room_, kind_));
    log(qm::fill("session: {} ({}) cannot use the kept file {}: its changes do not apply to the document; {}",
                 protocol::log_text(room_), protocol::log_text(kind_),
                 protocol::log_text(store_->path_of(room_, kind_)),
                 aside ? qm::fill("set aside as {}", protocol::log_text(*aside))
                       : qm::fill("it stays where it is ({})", aside.error().text())));
    return;
  }
  ++writes_;
  restored_ = writes_;
  // Written anew as the one merged update, open for the writes that follow
  // until a probe confirms them all.
  if (auto failed = store_->replace(room_, kind_, std::span<const Bytes>(&merged, 1), &journal_))
    log_failure(*failed);
  else
    synced_ = ++appended_;
}

bool KeptWrites::restoring() const {
  std::lock_guard lk(mu_);
  return restoring_;
}

}  // namespace qm::session
