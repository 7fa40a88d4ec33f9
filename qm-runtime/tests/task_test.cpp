// Tasks: abort from anywhere unwinds through RAII, a swallowed abort still
// stops the task at its next await, dropped handles let tasks run on,
// escaping exceptions are logged and end only their task, the Runtime runs
// the main awaitable and aborts leftovers at shutdown.
#include "qm/runtime/queue.hpp"
#include "qm/runtime/task.hpp"

#include "support.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::runtime::testing {
namespace {

class TaskTest : public RuntimeTest {};

TEST_F(TaskTest, AbortBeforeTheTaskRunsStopsItAtItsFirstAwait) {
  run([](Executor ex) -> Awaitable<void> {
    auto passed = std::make_shared<std::atomic<bool>>(false);
    TaskHandle t = spawn(ex, [](std::shared_ptr<std::atomic<bool>> passed) -> Awaitable<void> {
      co_await sleep_for(std::chrono::hours(1));
      *passed = true;
    }(passed));
    t.abort();
    EXPECT_EQ(co_await t.join(), TaskEnd::aborted);
    EXPECT_FALSE(*passed);
  }(ex()));
}

TEST_F(TaskTest, SwallowedAbortStillThrowsAtTheNextAwait) {
  run([](Executor ex) -> Awaitable<void> {
    auto seen = std::make_shared<std::vector<std::string>>();
    TaskHandle t = spawn(ex, [](std::shared_ptr<std::vector<std::string>> seen) -> Awaitable<void> {
      try {
        co_await sleep_for(std::chrono::hours(1));
      } catch (const boost::system::system_error& e) {
        seen->push_back(e.code() == boost::asio::error::operation_aborted ? "aborted" : "other");
      }
      try {
        co_await sleep_for(1ms);
        seen->push_back("slept");
      } catch (const boost::system::system_error&) {
        seen->push_back("aborted again");
        throw;
      }
    }(seen));
    co_await sleep_for(3ms);
    t.abort();
    EXPECT_EQ(co_await t.join(), TaskEnd::aborted);
    EXPECT_EQ(*seen, (std::vector<std::string>{"aborted", "aborted again"}));
  }(ex()));
}

TEST_F(TaskTest, AbortFromAPlainThreadAndRepeatedAbortsAreSafe) {
  std::atomic<int> live{0};
  TaskHandle t = spawn(ex(), [](LiveCounter) -> Awaitable<void> {
    co_await sleep_for(std::chrono::hours(1));
  }(LiveCounter(live)));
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
      t.detach();
    }
    EXPECT_EQ(co_await rx.recv(), 42);
  }(ex()));
}

TEST_F(TaskTest, CapturingLambdaStaysAliveForTheWholeTask) {
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<std::string>::create(1);
    std::string text(100, 'k');  // heap-allocated: a dangling capture would show under ASan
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
    h = scoped.handle();
  }
  EXPECT_EQ(run(h.join()), TaskEnd::aborted);
  EXPECT_EQ(live.load(), 0);
}

struct CapturedLog {
  CapturedLog() {
    set_task_log([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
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
    tx.reset();
    EXPECT_EQ(co_await failing.join(), TaskEnd::failed);
    int got = 0;
    while (co_await rx.recv()) ++got;
    EXPECT_EQ(got, 3);
    EXPECT_EQ(co_await steady.join(), TaskEnd::completed);
  }(ex()));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"task boom failed: bad state"}));
}

TEST_F(TaskTest, AbortIsNotLoggedButAStrayCancellationIs) {
  CapturedLog log;
  run([](Executor ex) -> Awaitable<void> {
    TaskHandle aborted = spawn(ex, sleep_for(std::chrono::hours(1)), "aborted");
    co_await sleep_for(2ms);
    aborted.abort();
    EXPECT_EQ(co_await aborted.join(), TaskEnd::aborted);
    // A cancellation that is not the task's abort is a failure like any other.
    TaskHandle stray = spawn(ex, []() -> Awaitable<void> {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return;
    }(), "stray");
    EXPECT_EQ(co_await stray.join(), TaskEnd::failed);
  }(ex()));
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("task stray failed: ", 0), 0u);
}

TEST_F(TaskTest, EmptyHandleIsFinished) {
  TaskHandle h;
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.ready());
  h.abort();
  EXPECT_EQ(run(h.join()), TaskEnd::completed);
}

TEST_F(TaskTest, LiveTaskCountAndAbortAll) {
  std::vector<TaskHandle> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(spawn(ex(), sleep_for(std::chrono::hours(1))));
  EXPECT_EQ(live_task_count(ex()), 3u);
  abort_all_tasks(ex());
  for (auto& h : hs) EXPECT_EQ(run(h.join()), TaskEnd::aborted);
  EXPECT_EQ(live_task_count(ex()), 0u);
}

TEST(RuntimeTestPlain, BlockOnReturnsValuesAndRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> Awaitable<int> { co_return 5; }()), 5);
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
    rt.block_on(sleep_for(5ms));
    EXPECT_EQ(live.load(), 2);
  }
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
    auto there = co_await rx.recv();
    EXPECT_EQ(std::this_thread::get_id(), here);  // resumed on the main thread
    co_return std::pair{here, *there};
  }(rt.executor()));
  EXPECT_EQ(ids.first, main_id);
  EXPECT_NE(ids.second, main_id);
}

}  // namespace
}  // namespace qm::runtime::testing
