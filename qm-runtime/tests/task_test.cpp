// Tasks: abort from anywhere unwinds through RAII, a swallowed abort still
// stops the task at its next await, dropped handles let tasks run on,
// escaping exceptions are logged and end only their task, the Runtime runs
// the main awaitable and aborts leftovers at shutdown.
#include "qm/runtime/queue.hpp"
#include "qm/runtime/task.hpp"

#include "support.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::runtime::testing {
namespace {

// Checks how tasks end, as join reports it: completed, failed or aborted. Many tests start a
// coroutine that would sleep for an hour, abort it and join it, with a LiveCounter parameter
// showing whether its frame was destroyed. Where an abort must find the task already waiting, the
// task starts on a strand and the test awaits `behind` on that strand first. The later tests build
// their own Runtime, because they look at its shutdown, its threads and its count of places per
// worker.
class TaskTest : public RuntimeTest {};

TEST_F(TaskTest, AbortBeforeTheTaskRunsStopsItAtItsFirstAwait) {
  run([](Executor ex) -> Awaitable<void> {
    auto passed = std::make_shared<std::atomic<bool>>(false);
    TaskHandle t = spawn(ex, [](std::shared_ptr<std::atomic<bool>> passed) -> Awaitable<void> {
      co_await sleep_for(std::chrono::hours(1));
      *passed = true;
    }(passed));
    // Nothing here waits for the task to start, so the abort may land before its first step or
    // during the sleep. Both must end as aborted with `passed` still false.
    t.abort();
    EXPECT_EQ(co_await t.join(), TaskEnd::aborted);
    EXPECT_FALSE(*passed);
  }(ex()));
}

TEST_F(TaskTest, SwallowedAbortStillThrowsAtTheNextAwait) {
  run([](Executor ex) -> Awaitable<void> {
    auto seen = std::make_shared<std::vector<std::string>>();
    Executor strand = new_strand(ex);
    TaskHandle t = spawn_on(strand, [](std::shared_ptr<std::vector<std::string>> seen) -> Awaitable<void> {
      try {
        co_await sleep_for(std::chrono::hours(1));
      } catch (const boost::system::system_error& e) {
        seen->push_back(e.code() == boost::asio::error::operation_aborted ? "aborted" : "other");
      }
      // The abort caught above still stands, so this sleep must throw instead of lasting its 1 ms.
      // An entry "slept" would show that the abort was forgotten.
      try {
        co_await sleep_for(1ms);
        seen->push_back("slept");
      } catch (const boost::system::system_error&) {
        seen->push_back("aborted again");
        throw;
      }
    }(seen));
    co_await behind(strand);  // asleep for the hour
    t.abort();
    EXPECT_EQ(co_await t.join(), TaskEnd::aborted);
    EXPECT_EQ(*seen, (std::vector<std::string>{"aborted", "aborted again"}));
  }(ex()));
}

TEST_F(TaskTest, AbortFromAPlainThreadAndRepeatedAbortsAreSafe) {
  std::atomic<int> live{0};
  // The unnamed parameter lives in the coroutine frame, so `live` returns to 0 only when that
  // frame is destroyed.
  TaskHandle t = spawn(ex(), [](LiveCounter) -> Awaitable<void> {
    co_await sleep_for(std::chrono::hours(1));
  }(LiveCounter(live)));
  // Each thread holds its own copy of the handle; both copies refer to the same task, so the two
  // aborts may overlap.
  std::thread a([t] { t.abort(); });
  std::thread b([t] { t.abort(); });
  a.join();
  b.join();
  EXPECT_EQ(run(t.join()), TaskEnd::aborted);
  EXPECT_EQ(live.load(), 0);
  t.abort();  // after the end: nothing happens
  EXPECT_TRUE(t.finished());
}

TEST_F(TaskTest, DroppedHandleLetsTheTaskRunOn) {
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(1);
    {
      TaskHandle t = spawn(ex, [](BoundedQueue<int>::Sender tx) -> Awaitable<void> {
        co_await sleep_for(3ms);
        co_await tx.send(42);
      }(std::move(tx)));
      // The task is normally still in its 3 ms sleep when the handle goes, so 42 arrives only if
      // the task outlives it.
      t.detach();
    }
    EXPECT_EQ(co_await rx.recv(), 42);
  }(ex()));
}

TEST_F(TaskTest, CapturingLambdaStaysAliveForTheWholeTask) {
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<std::string>::create(1);
    std::string text(100, 'k');  // heap-allocated: a dangling capture would show under ASan
    // The lambda is passed uncalled, unlike the captureless ones that are called on the spot. A
    // coroutine reaches captures through its lambda object, so spawn has to keep that object until
    // the task ends.
    spawn(ex, [tx = std::move(tx), text]() -> Awaitable<void> {
      co_await sleep_for(2ms);
      co_await tx.send(text);
    });
    EXPECT_EQ(co_await rx.recv(), std::string(100, 'k'));
  }(ex()));
}

TEST_F(TaskTest, TasksSharingAStrandNeverOverlap) {
  Executor strand = new_strand(ex());
  auto counter = std::make_shared<long>(0);  // deliberately not atomic
  std::vector<TaskHandle> hs;
  for (int t = 0; t < 2; ++t)
    hs.push_back(spawn_on(strand, [counter]() -> Awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        // The plain increment is sound only because the strand runs one task at a time. The zero
        // sleep lets the two tasks take turns, and 2 * 300 steps must give exactly 600.
        ++*counter;
        co_await sleep_for(0ns);
      }
    }));
  for (auto& h : hs) EXPECT_EQ(run(h.join()), TaskEnd::completed);
  EXPECT_EQ(*counter, 600);
}

TEST_F(TaskTest, ScopedTaskAbortsWhenItGoes) {
  std::atomic<int> live{0};
  TaskHandle h;
  {
    ScopedTask scoped(spawn(ex(), [](LiveCounter) -> Awaitable<void> {
      co_await sleep_for(std::chrono::hours(1));
    }(LiveCounter(live))));
    // Copied out so that the task can still be joined after `scoped` has gone and aborted it.
    h = scoped.handle();
  }
  EXPECT_EQ(run(h.join()), TaskEnd::aborted);
  EXPECT_EQ(live.load(), 0);
}

// Collects task log lines for as long as it lives. Tasks may fail on worker threads, so both the
// callback and get() take the mutex, and get() returns a copy.
struct CapturedLog {
  CapturedLog() {
    set_task_log([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  // The installed callback holds `this`, so it must be removed before the members go.
  ~CapturedLog() { set_task_log(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(TaskTest, EscapingExceptionIsLoggedAndEndsOnlyThatTask) {
  CapturedLog log;
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(4);
    TaskHandle steady = spawn(ex, [](BoundedQueue<int>::Sender tx) -> Awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await sleep_for(2ms);
        co_await tx.send(i);
      }
    }(tx), "steady");
    TaskHandle failing = spawn(ex, []() -> Awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("bad state");
    }(), "boom");
    // The steady task holds a copy of the sender. With this one dropped, the receive loop below
    // ends when that task finishes, after exactly three items.
    tx.reset();
    EXPECT_EQ(co_await failing.join(), TaskEnd::failed);
    int got = 0;
    while (co_await rx.recv()) ++got;
    EXPECT_EQ(got, 3);
    EXPECT_EQ(co_await steady.join(), TaskEnd::completed);
  }(ex()));
  // Exactly one line is expected, built from the task's name and the exception's text; the steady
  // task's normal end adds none.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"task boom failed: bad state"}));
}

TEST_F(TaskTest, AbortIsNotLoggedButAStrayCancellationIs) {
  CapturedLog log;
  run([](Executor ex) -> Awaitable<void> {
    Executor strand = new_strand(ex);
    TaskHandle aborted = spawn_on(strand, sleep_for(std::chrono::hours(1)), "aborted");
    co_await behind(strand);  // asleep
    aborted.abort();
    EXPECT_EQ(co_await aborted.join(), TaskEnd::aborted);
    // A cancellation that is not the task's abort is a failure like any other.
    TaskHandle stray = spawn(ex, []() -> Awaitable<void> {
      // Throws the same error code an abort produces, but nobody called abort() on this task, so
      // the end must be failed.
      throw boost::system::system_error(boost::asio::error::operation_aborted);
      // Never reached, but a co_return is what makes this lambda a coroutine.
      co_return;
    }(), "stray");
    EXPECT_EQ(co_await stray.join(), TaskEnd::failed);
  }(ex()));
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the line is compared, since the rest is the error's own text.
  EXPECT_EQ(lines[0].rfind("task stray failed: ", 0), 0u);
}

TEST_F(TaskTest, EmptyHandleIsFinished) {
  // A default handle refers to no task: abort does nothing and join returns completed instead of
  // waiting.
  TaskHandle h;
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.ready());
  h.abort();
  EXPECT_EQ(run(h.join()), TaskEnd::completed);
}

TEST_F(TaskTest, LiveTaskCountAndAbortAll) {
  std::vector<TaskHandle> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(spawn(ex(), sleep_for(std::chrono::hours(1))));
  // Read straight after spawning, so a task must count from spawn on, whether or not a worker has
  // begun it.
  EXPECT_EQ(live_task_count(ex()), 3u);
  abort_all_tasks(ex());
  for (auto& h : hs) EXPECT_EQ(run(h.join()), TaskEnd::aborted);
  // The count must already be down when the last join returns; there is no wait in between.
  EXPECT_EQ(live_task_count(ex()), 0u);
}

TEST(RuntimeTestPlain, BlockOnReturnsValuesAndRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> Awaitable<int> { co_return 5; }()), 5);
  // The throw comes after a real wait, so the exception has to be carried from the resumed
  // coroutine to the caller of block_on.
  EXPECT_THROW(rt.block_on([]() -> Awaitable<void> {
                 co_await sleep_for(1ms);
                 throw std::logic_error("x");
               }()),
               std::logic_error);
  // block_on can be used again afterwards.
  EXPECT_EQ(rt.block_on([]() -> Awaitable<int> {
              co_await sleep_for(1ms);
              co_return 6;
            }()),
            6);
}

TEST(RuntimeTestPlain, ShutdownAbortsTasksParkedForEver) {
  std::atomic<int> live{0};
  {
    Runtime rt(2);
    auto [tx, rx] = BoundedQueue<int>::create(1);
    spawn(rt.executor(), [](BoundedQueue<int>::Receiver rx, LiveCounter) -> Awaitable<void> {
      co_await rx.recv();
    }(std::move(rx), LiveCounter(live)));
    spawn(rt.main_executor(), [](LiveCounter) -> Awaitable<void> {
      co_await sleep_for(std::chrono::hours(1));
    }(LiveCounter(live)));
    // The main context runs only inside block_on, so this sleep is what lets the second task start
    // and reach its wait.
    rt.block_on(sleep_for(5ms));
    EXPECT_EQ(live.load(), 2);
  }
  // `live` is declared outside the block so that it outlasts the Runtime, whose destructor must
  // have destroyed both frames by now.
  EXPECT_EQ(live.load(), 0);
}

TEST(RuntimeTestPlain, MainContextRunsOnlyTheCallingThread) {
  Runtime rt(2);
  const auto main_id = std::this_thread::get_id();
  auto ids = rt.block_on([](Executor workers) -> Awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto here = std::this_thread::get_id();
    auto [tx, rx] = BoundedQueue<std::thread::id>::create(1);
    spawn(workers, [](BoundedQueue<std::thread::id>::Sender tx) -> Awaitable<void> {
      co_await tx.send(std::this_thread::get_id());
    }(std::move(tx)));
    // The value is sent from a worker, yet this coroutine must resume on the thread that called
    // block_on.
    auto there = co_await rx.recv();
    EXPECT_EQ(std::this_thread::get_id(), here);  // resumed on the main thread
    co_return std::pair{here, *there};
  }(rt.executor()));
  EXPECT_EQ(ids.first, main_id);
  EXPECT_NE(ids.second, main_id);
}

// Connections go to the worker holding the fewest live places, whatever
// else was started meanwhile (tasks and strands from the runtime's executor
// take the next worker in turn, which must not steer them), and a worker
// whose connections end is chosen again.
TEST(Placement, ConnectionsGoToTheWorkerWithTheFewestLive) {
  Runtime rt(2);
  // One step of the table: -1 means that no place is taken or dropped, and `live` is the count
  // expected on each worker afterwards.
  struct Step {
    const char* what;
    int place = -1;  // hold a new place in this slot
    int drop = -1;   // drop the place of this slot
    std::vector<std::size_t> live;
  };
  const Step steps[] = {
      {"the first", 0, -1, {1, 0}},
      {"the second goes to the other worker", 1, -1, {1, 1}},
      {"a tie: the first worker", 2, -1, {2, 1}},
      {"the fewest", 3, -1, {2, 2}},
      {"two end on the first", -1, 0, {1, 2}},
      {"", -1, 2, {0, 2}},
      {"the emptied worker twice", 4, -1, {1, 2}},
      {"", 5, -1, {2, 2}},
  };
  // Slots 0 and 2 both land on the first worker, so dropping them takes the counts from {2, 2} to
  // {0, 2}. The next two places must then both go there, giving {2, 2} again.
  std::vector<std::optional<Placement>> held(6);
  for (const Step& step : steps) {
    // Other tasks and strands started from the executor in between.
    for (int i = 0; i < 3; ++i) {
      spawn(rt.executor(), []() -> Awaitable<void> { co_return; }).detach();
      (void)new_strand(rt.executor());
    }
    // Choosing a strand and counting it are separate calls: hold_place returns the object that
    // keeps the place counted, and the reset below gives it back.
    if (step.place >= 0) held[step.place].emplace(hold_place(least_placed_strand(rt.executor())));
    if (step.drop >= 0) held[step.drop].reset();
    EXPECT_EQ(placements(rt.executor()), step.live) << step.what;
  }
}

// A task started from a connection's strand runs on that worker.
TEST(Placement, TasksOfAPlacedStrandStayOnItsWorker) {
  Runtime rt(2);
  for (int round = 0; round < 4; ++round) {
    const Executor strand = least_placed_strand(rt.executor());
    Placement place = hold_place(strand);
    // Room for two, so the task can send both ids even while no block_on is running on the main
    // thread.
    auto [tx, rx] = BoundedQueue<std::thread::id>::create(2);
    spawn_on(strand, [](Executor strand, BoundedQueue<std::thread::id>::Sender tx) -> Awaitable<void> {
      co_await tx.send(std::this_thread::get_id());
      auto [tx2, rx2] = BoundedQueue<std::thread::id>::create(1);
      // Spawning from the strand, not from the runtime's executor, is what keeps the inner task on
      // this worker.
      spawn(strand, [](BoundedQueue<std::thread::id>::Sender tx) -> Awaitable<void> {
        co_await tx.send(std::this_thread::get_id());
      }(std::move(tx2)));
      std::optional<std::thread::id> inner = co_await rx2.recv();
      co_await tx.send(*inner);
    }(strand, std::move(tx)));
    const auto first = rt.block_on(rx.recv());
    const auto second = rt.block_on(rx.recv());
    // Stops the test here if an id is missing, because the next line dereferences both.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second) << round;
  }
  // Outside a Runtime nothing is counted.
  boost::asio::io_context io;
  // Both calls must also work on a plain io_context, where there are no workers to count for.
  Placement none = hold_place(least_placed_strand(io.get_executor()));
  EXPECT_TRUE(placements(io.get_executor()).empty());
}

}  // namespace
}  // namespace qm::runtime::testing
