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

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <future>
#include <thread>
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
    Executor strand = new_strand(ex());
    TaskHandle t = spawn_on(strand, holding(std::move(body), LiveCounter(live)), c.name);
    run([](Executor strand, TaskHandle t, std::atomic<int>* live) -> Awaitable<void> {
      co_await behind(strand);  // parked
      EXPECT_FALSE(t.finished());
      EXPECT_EQ(live->load(), 1);
      t.abort();
      EXPECT_EQ(co_await t.join(), TaskEnd::aborted);
      EXPECT_EQ(live->load(), 0);
    }(strand, t, &live));
    after();
  }
}

TEST_F(AbortWhileWaiting, AbortingAJoinerLeavesTheJoinedTaskRunning) {
  run([](Executor ex) -> Awaitable<void> {
    TaskHandle sleeper = spawn(ex, sleep_for(std::chrono::hours(1)), "sleeper");
    Executor strand = new_strand(ex);
    TaskHandle joiner = spawn_on(strand, [](TaskHandle h) -> Awaitable<void> { co_await h.join(); }(sleeper), "joiner");
    co_await behind(strand);  // joining
    joiner.abort();
    EXPECT_EQ(co_await joiner.join(), TaskEnd::aborted);
    EXPECT_FALSE(sleeper.finished());
    sleeper.abort();
    EXPECT_EQ(co_await sleeper.join(), TaskEnd::aborted);
  }(ex()));
}

// A wake-up can destroy the waiting frame on the spot: completing a wait
// hands the handler to the waiter's strand, and a strand whose context is
// being shut down destroys it there and then. The frame's destructors take
// the primitive's lock (leaving the wait, dropping its handle), so the
// waker must not hold that lock while it completes the wait. Here the waker
// is a handler left queued on a context being destroyed (a task frame of a
// stopped runtime's worker, say), and the waiter a task on that context.
struct DestroyedWaiterCase {
  const char* name;
  // Returns the waiting task's body and the wake-up to run when the queued
  // handler is destroyed.
  std::function<std::pair<Awaitable<void>, std::function<void()>>()> make;
};

const DestroyedWaiterCase kDestroyedWaiterCases[] = {
    {"queue: the last sender goes",
     [] {
       auto [tx, rx] = BoundedQueue<int>::create(2);
       auto body = [](BoundedQueue<int>::Receiver rx) -> Awaitable<void> { co_await rx.recv(); }(std::move(rx));
       return std::make_pair(std::move(body), std::function<void()>([tx = std::move(tx)]() mutable { tx.reset(); }));
     }},
    {"queue: an item is sent",
     [] {
       auto [tx, rx] = BoundedQueue<int>::create(2);
       auto body = [](BoundedQueue<int>::Receiver rx) -> Awaitable<void> {
         co_await rx.recv();
         co_await rx.recv();
       }(std::move(rx));
       return std::make_pair(std::move(body), std::function<void()>([tx = std::move(tx)]() mutable {
                               EXPECT_EQ(tx.try_send(1), SendStatus::sent);
                             }));
     }},
    {"watch: a value is published",
     [] {
       auto [tx, rx] = Watch<int>::create(0);
       auto body = [](Watch<int>::Receiver rx) -> Awaitable<void> { co_await rx.changed(); }(std::move(rx));
       return std::make_pair(std::move(body), std::function<void()>([tx = std::move(tx)]() mutable { tx.publish(1); }));
     }},
    {"notify",
     [] {
       auto notify = std::make_shared<Notify>();
       auto body = [](std::shared_ptr<Notify> n) -> Awaitable<void> { co_await n->notified(); }(notify);
       return std::make_pair(std::move(body), std::function<void()>([notify] { notify->notify_one(); }));
     }},
    {"semaphore: a permit is released",
     [] {
       auto sem = std::make_shared<Semaphore>(1);
       auto held = std::make_shared<std::optional<Semaphore::Permit>>(sem->try_acquire());
       auto body = [](std::shared_ptr<Semaphore> sem) -> Awaitable<void> { (void)co_await sem->acquire(); }(sem);
       return std::make_pair(std::move(body), std::function<void()>([held] { held->reset(); }));
     }},
};

TEST(WakeUpOnAContextBeingDestroyed, DestroysTheWaiterWithoutDeadlock) {
  for (const DestroyedWaiterCase& c : kDestroyedWaiterCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> live{0};
    auto [body, wake] = c.make();
    auto ctx = std::make_unique<boost::asio::io_context>(1);
    spawn_on(boost::asio::make_strand(*ctx), holding(std::move(body), LiveCounter(live)), c.name);
    ctx->poll();  // the task parks
    ASSERT_EQ(live.load(), 1);
    struct WakeOnDestroy {
      std::function<void()> wake;
      ~WakeOnDestroy() {
        if (wake) wake();
      }
    };
    auto waker = std::make_shared<WakeOnDestroy>();
    waker->wake = std::move(wake);
    boost::asio::post(*ctx, [waker = std::move(waker)] {});
    // Destroying the context destroys the queued handler, whose wake-up
    // destroys the parked frame. A deadlock would hang the destruction: it
    // runs on a thread of its own, given a minute.
    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    std::thread destroyer([&ctx, &destroyed] {
      ctx.reset();
      destroyed.set_value();
    });
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the wake-up deadlocked";
      destroyer.detach();
      std::_Exit(1);
    }
    destroyer.join();
    EXPECT_EQ(live.load(), 0);  // the waiting frame was destroyed
  }
}

}  // namespace
}  // namespace qm::runtime::testing
