// Many tasks on the two worker threads using every primitive at once, with
// aborts from a plain thread in the middle. Checks invariants that break
// under lost wake-ups, double deliveries or missing synchronisation (the
// ThreadSanitizer run of this binary checks the last one directly).
#include "qm/runtime/broadcast.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/watch.hpp"

#include "support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>
#include <thread>
#include <vector>

namespace qm::runtime::testing {
namespace {

// Builds a load from small coroutines, each written so that a lost, repeated or reordered step
// shows in a flag, a total or a join that does not end. The test spawns them on the worker
// threads, lets a plain thread abort a separate group, then joins the normal tasks as completed
// and the victims as aborted. The shared results are read only after those joins. Receiving loops
// end when their senders are gone, so the channel ends are moved into tasks or dropped with their
// block.
Awaitable<void> yield() { co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable); }

struct Shared {
  AsyncLock lock;
  long guarded = 0;  // changed only under `lock`, across an await
};

Awaitable<void> locker(std::shared_ptr<Shared> s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await s->lock.lock();
    // The read and the write lie on either side of a yield, so a lock that let two tasks in would
    // lose a step: both read 7 and both write 8.
    long v = s->guarded;
    co_await yield();
    s->guarded = v + 1;
  }
}

Awaitable<void> producer(BoundedQueue<std::pair<int, int>>::Sender tx, int id, int n) {
  for (int i = 0; i < n; ++i) co_await tx.send({id, i});
}

Awaitable<void> consumer(BoundedQueue<std::pair<int, int>>::Receiver rx, int producers, int n,
                         std::shared_ptr<bool> ok) {
  std::vector<int> next(producers, 0);
  int total = 0;
  bool good = true;
  while (auto item = co_await rx.recv()) {
    auto [id, i] = *item;
    // next[id] is the number due from that producer, so a gap, a repeat or a swap clears `good`.
    // Order between different producers is not checked.
    if (next[id] != i) good = false;
    next[id] = i + 1;
    ++total;
  }
  *ok = good && total == producers * n;
}

Awaitable<void> watcher(Watch<int>::Receiver rx, int last, std::shared_ptr<bool> ok) {
  int prev = rx.get();
  bool good = true;
  // A watcher may miss values in between; it must only see them never go back and end on the last
  // one.
  while (co_await rx.changed()) {
    int v = rx.get();
    if (v < prev) good = false;
    prev = v;
  }
  *ok = good && prev == last;
}

Awaitable<void> publisher(Watch<int>::Sender tx, int n) {
  for (int i = 1; i <= n; ++i) {
    tx.publish(i);
    if (i % 16 == 0) co_await yield();
  }
}

Awaitable<void> broadcaster(Broadcast<int>::Sender tx, int n) {
  for (int i = 0; i < n; ++i) {
    tx.send(i);
    if (i % 8 == 0) co_await yield();
  }
}

Awaitable<void> listener(Broadcast<int>::Receiver rx, int n, bool slow, std::shared_ptr<bool> ok) {
  std::uint64_t seen = 0;
  int prev = -1;
  bool good = true;
  for (int k = 0;; ++k) {
    auto r = co_await rx.recv();
    if (r.status == BroadcastStatus::closed) break;
    if (r.status == BroadcastStatus::lagged) {
      // Missed items count as seen and move the expected number on: with prev 4 and missed 3, prev
      // becomes 7 and the next item must be 8.
      seen += r.missed;
      prev += static_cast<int>(r.missed);
    } else {
      if (*r.item != prev + 1) good = false;
      prev = *r.item;
      ++seen;
    }
    if (slow && k % 3 == 0) co_await sleep_for(20us);
  }
  *ok = good && seen == std::uint64_t(n);
}

Awaitable<void> pinger(Notify mine, Notify theirs, int rounds, bool starts) {
  for (int i = 0; i < rounds; ++i) {
    // The starter skips its first wait, as otherwise both sides would wait for ever. Over 300
    // rounds it waits 299 times and its partner 300 times.
    if (!starts || i > 0) co_await mine.notified();
    theirs.notify_one();
  }
}

Awaitable<void> doomed(Semaphore sem, BoundedQueue<int>::Receiver rx, LiveCounter) {
  // The permit lives in the coroutine frame, so unwinding after an abort gives it back.
  auto permit = co_await sem.acquire();
  for (;;) {
    std::size_t i = co_await select(rx);
    (void)i;
    if (!rx.try_recv()) co_await sleep_for(std::chrono::hours(1));
  }
}

class Stress : public RuntimeTest {};

TEST_F(Stress, EveryPrimitiveAtOnceOnTwoWorkers) {
  constexpr int kProducers = 6, kItems = 400, kLockers = 8, kLockRounds = 150, kPublishes = 800,
                kBroadcasts = 1500, kPings = 300, kDoomed = 40;
  std::vector<TaskHandle> tasks;
  std::vector<std::shared_ptr<bool>> oks;
  // The flag starts false and is shared with the task, so a check that is never reached counts as
  // failed.
  auto ok = [&] { return oks.emplace_back(std::make_shared<bool>(false)); };

  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < kLockers; ++i) tasks.push_back(spawn(ex(), locker(shared, kLockRounds), "locker"));

  {
    auto [tx, rx] = BoundedQueue<std::pair<int, int>>::create(8);
    // Each producer gets a copy of the sender; the original goes at the end of the block, so the
    // consumer ends after the last producer.
    for (int p = 0; p < kProducers; ++p) tasks.push_back(spawn(ex(), producer(tx, p, kItems), "producer"));
    tasks.push_back(spawn(ex(), consumer(std::move(rx), kProducers, kItems, ok()), "consumer"));
  }
  {
    auto [tx, rx] = Watch<int>::create(0);
    for (int w = 0; w < 4; ++w) tasks.push_back(spawn(ex(), watcher(tx.subscribe(), kPublishes, ok()), "watcher"));
    rx.reset();
    tasks.push_back(spawn(ex(), publisher(std::move(tx), kPublishes), "publisher"));
  }
  {
    auto tx = Broadcast<int>::create(16);
    // Listeners subscribe before the broadcaster is spawned, so each must account for all 1500
    // items.
    for (int l = 0; l < 3; ++l)
      tasks.push_back(spawn(ex(), listener(tx.subscribe(), kBroadcasts, l == 0, ok()), "listener"));
    tasks.push_back(spawn(ex(), broadcaster(std::move(tx), kBroadcasts), "broadcaster"));
  }
  {
    Notify a, b;
    tasks.push_back(spawn(ex(), pinger(a, b, kPings, true), "ping"));
    tasks.push_back(spawn(ex(), pinger(b, a, kPings, false), "pong"));
  }

  // Tasks that hold a permit or wait for one, aborted from a plain thread.
  std::atomic<int> live{0};
  Semaphore sem(3);
  std::vector<TaskHandle> victims;
  // Keeps the queues open: after its one item, a task that got a permit waits in select until it
  // is aborted.
  std::vector<BoundedQueue<int>::Sender> feeds;
  for (int i = 0; i < kDoomed; ++i) {
    auto [tx, rx] = BoundedQueue<int>::create(2);
    tx.try_send(i);
    feeds.push_back(std::move(tx));
    victims.push_back(spawn(ex(), doomed(sem, std::move(rx), LiveCounter(live)), "doomed"));
  }
  std::thread killer([victims] {
    std::minstd_rand gen(12345);
    auto order = victims;
    std::shuffle(order.begin(), order.end(), gen);
    for (auto& v : order) {
      v.abort();
      if (gen() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  run([](std::vector<TaskHandle> all) -> Awaitable<void> {
    for (auto& t : all) EXPECT_EQ(co_await t.join(), TaskEnd::completed);
  }(tasks));
  killer.join();
  run([](std::vector<TaskHandle> all) -> Awaitable<void> {
    for (auto& t : all) EXPECT_EQ(co_await t.join(), TaskEnd::aborted);
  }(victims));

  EXPECT_EQ(shared->guarded, long(kLockers) * kLockRounds);
  for (std::size_t i = 0; i < oks.size(); ++i) EXPECT_TRUE(*oks[i]) << "check " << i;
  EXPECT_EQ(live.load(), 0);
  // All three permits must be back, whether a victim was aborted while holding one or while
  // waiting.
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace qm::runtime::testing
