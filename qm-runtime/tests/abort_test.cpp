// Aborting a task while it waits on each primitive: the task must end as
// aborted, its frame must unwind (the RAII counter it holds goes back to
// zero), and what it held or waited for must be released: sender and
// receiver counts, semaphore permits, stored notifications.
#include "qm/runtime/broadcast.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/watch.hpp"

#include "support.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace qm::runtime::testing {
namespace {

using Check = std::function<void()>;

struct AbortCase {
  const char* name;
  // Builds the primitives, returns the waiting task's body and sets `after`
  // to the checks run once the task has been aborted and has ended.
  std::function<Awaitable<void>(Check& after)> make;
};

Awaitable<void> holding(Awaitable<void> body, LiveCounter) { co_await std::move(body); }

const AbortCase kAbortCases[] = {
    {"queue recv",
     [](Check& after) {
       auto [tx, rx] = BoundedQueue<int>::create(2);
       after = [tx = tx] { EXPECT_TRUE(tx.is_closed()); };  // the receiver went with the frame
       return [](BoundedQueue<int>::Receiver rx) -> Awaitable<void> { co_await rx.recv(); }(std::move(rx));
     }},
    {"queue send waiting for room",
     [](Check& after) {
       auto [tx, rx] = BoundedQueue<int>::create(1);
       tx.try_send(1);
       auto shared_rx = std::make_shared<BoundedQueue<int>::Receiver>(std::move(rx));
       after = [shared_rx] {
         // Only the item sent before is there, and the task's sender is gone.
         EXPECT_EQ(shared_rx->try_recv(), 1);
         EXPECT_TRUE(shared_rx->finished());
       };
       return [](BoundedQueue<int>::Sender tx) -> Awaitable<void> { co_await tx.send(2); }(std::move(tx));
     }},
    {"watch changed",
     [](Check& after) {
       auto [tx, rx] = Watch<int>::create(0);
       after = [tx = tx] { EXPECT_EQ(tx.receiver_count(), 0u); };
       return [](Watch<int>::Receiver rx) -> Awaitable<void> { co_await rx.changed(); }(std::move(rx));
     }},
    {"broadcast recv",
     [](Check& after) {
       auto tx = Broadcast<int>::create(4);
       auto rx = tx.subscribe();
       after = [tx = tx] { EXPECT_EQ(tx.receiver_count(), 0u); };
       return [](Broadcast<int>::Receiver rx) -> Awaitable<void> { co_await rx.recv(); }(std::move(rx));
     }},
    {"notified",
     [](Check& after) {
       Notify n;
       after = [n]() mutable {
         n.notify_one();
         EXPECT_TRUE(n.try_take());  // nobody else is parked to take it
         EXPECT_FALSE(n.try_take());
       };
       return [](Notify n) -> Awaitable<void> { co_await n.notified(); }(n);
     }},
    {"semaphore acquire while another holds the permit",
     [](Check& after) {
       Semaphore sem(1);
       auto held = std::make_shared<std::optional<Semaphore::Permit>>(sem.try_acquire());
       after = [sem, held]() mutable {
         EXPECT_EQ(sem.available(), 0u);
         held->reset();
         EXPECT_EQ(sem.available(), 1u);  // the aborted waiter took nothing
       };
       return [](Semaphore sem) -> Awaitable<void> { co_await sem.acquire(); }(sem);
     }},
    {"semaphore permit held across another wait",
     [](Check& after) {
       Semaphore sem(2);
       after = [sem] { EXPECT_EQ(sem.available(), 2u); };
       return [](Semaphore sem) -> Awaitable<void> {
         auto permit = co_await sem.acquire();
         co_await sleep_for(std::chrono::hours(1));
       }(sem);
     }},
    {"async lock held across a select",
     [](Check& after) {
       auto lock = std::make_shared<AsyncLock>();
       after = [lock] { EXPECT_FALSE(lock->is_locked()); };
       return [](std::shared_ptr<AsyncLock> lock) -> Awaitable<void> {
         auto guard = co_await lock->lock();
         Notify a, b;
         co_await select(a, b);
       }(lock);
     }},
    {"select over queue, watch and broadcast",
     [](Check& after) {
       auto [qtx, qrx] = BoundedQueue<int>::create(1);
       auto [wtx, wrx] = Watch<int>::create(0);
       auto btx = Broadcast<int>::create(1);
       auto brx = btx.subscribe();
       after = [qtx = qtx, wtx = wtx, btx] {
         EXPECT_TRUE(qtx.is_closed());
         EXPECT_EQ(wtx.receiver_count(), 0u);
         EXPECT_EQ(btx.receiver_count(), 0u);
       };
       return [](BoundedQueue<int>::Receiver q, Watch<int>::Receiver w,
                 Broadcast<int>::Receiver b) -> Awaitable<void> { co_await select(q, w, b); }(
           std::move(qrx), std::move(wrx), std::move(brx));
     }},
    {"interval tick",
     [](Check& after) {
       after = [] {};
       return []() -> Awaitable<void> {
         Interval iv(co_await boost::asio::this_coro::executor, std::chrono::hours(1), FirstTick::after_period);
         co_await iv.tick();
       }();
     }},
    {"unarmed deadline",
     [](Check& after) {
       after = [] {};
       return []() -> Awaitable<void> {
         Deadline d(co_await boost::asio::this_coro::executor);
         co_await d.wait();
       }();
     }},
    {"recv under a time limit",
     [](Check& after) {
       auto [tx, rx] = BoundedQueue<int>::create(1);
       after = [tx = tx] { EXPECT_TRUE(tx.is_closed()); };
       return [](BoundedQueue<int>::Receiver rx) -> Awaitable<void> {
         co_await with_timeout(std::chrono::hours(1), rx.recv());
       }(std::move(rx));
     }},
    {"operation raced against a stop source",
     [](Check& after) {
       auto [tx, rx] = Watch<int>::create(0);
       after = [tx = tx] { EXPECT_EQ(tx.receiver_count(), 0u); };
       return [](Watch<int>::Receiver rx) -> Awaitable<void> {
         co_await until_ready(rx, sleep_for(std::chrono::hours(1)));
       }(std::move(rx));
     }},
};

class AbortWhileWaiting : public RuntimeTest {};

TEST_F(AbortWhileWaiting, ReleasesWhatTheTaskHeld) {
  for (const AbortCase& c : kAbortCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> live{0};
    Check after;
    Awaitable<void> body = c.make(after);
    TaskHandle t = spawn(ex(), holding(std::move(body), LiveCounter(live)), c.name);
    run([](TaskHandle t, std::atomic<int>* live) -> Awaitable<void> {
      co_await sleep_for(5ms);  // let it park
      EXPECT_FALSE(t.finished());
      EXPECT_EQ(live->load(), 1);
      t.abort();
      EXPECT_EQ(co_await t.join(), TaskEnd::aborted);
      EXPECT_EQ(live->load(), 0);
    }(t, &live));
    after();
  }
}

TEST_F(AbortWhileWaiting, AbortingAJoinerLeavesTheJoinedTaskRunning) {
  run([](Executor ex) -> Awaitable<void> {
    TaskHandle sleeper = spawn(ex, sleep_for(std::chrono::hours(1)), "sleeper");
    TaskHandle joiner = spawn(ex, [](TaskHandle h) -> Awaitable<void> { co_await h.join(); }(sleeper), "joiner");
    co_await sleep_for(3ms);
    joiner.abort();
    EXPECT_EQ(co_await joiner.join(), TaskEnd::aborted);
    EXPECT_FALSE(sleeper.finished());
    sleeper.abort();
    EXPECT_EQ(co_await sleeper.join(), TaskEnd::aborted);
  }(ex()));
}

}  // namespace
}  // namespace qm::runtime::testing
