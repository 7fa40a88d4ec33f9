// Workers and the offload pool: where new strands go, long work kept off a
// worker so that the tasks beside it run on, results and exceptions carried
// back to the caller's strand, order on a serial offload strand, and work
// run in place where there is no pool.
#include "qm/platform/thread_priority.hpp"
#include "qm/runtime/log.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/task.hpp"

#include "support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qm/runtime/testing/until.hpp"

namespace qm::runtime::testing {
namespace {

class OffloadTest : public RuntimeTest {};

// The thread a task of `strand` runs on.
Awaitable<std::thread::id> thread_of(Executor strand) {
  std::thread::id id;
  auto task = spawn_on(strand, [&id]() -> Awaitable<void> {
    id = std::this_thread::get_id();
    co_return;
  });
  co_await task.join();
  co_return id;
}

TEST_F(OffloadTest, NewStrandsAlternateOverTheWorkersAndAStrandsTasksStayOnItsWorker) {
  run([this]() -> Awaitable<void> {
    const Executor a = new_strand(ex());
    const Executor b = new_strand(ex());
    const std::thread::id on_a = co_await thread_of(a);
    const std::thread::id on_b = co_await thread_of(b);
    EXPECT_NE(on_a, on_b);
    // Strands made from a worker's strand, however many, keep to its thread.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(co_await thread_of(new_strand(a)), on_a);
      EXPECT_EQ(co_await thread_of(new_strand(b)), on_b);
    }
  }());
}

TEST_F(OffloadTest, LongWorkLeavesTheWorkerFreeAndResumesOnTheCallersStrand) {
  run([this]() -> Awaitable<void> {
    const Executor strand = new_strand(ex());
    std::atomic<bool> release{false};
    std::atomic<bool> working{false};
    std::thread::id worker, worked_on, resumed_on;
    int answer = 0;
    auto long_task = spawn_on(strand, [&]() -> Awaitable<void> {
      worker = std::this_thread::get_id();
      answer = co_await offload([&] {
        worked_on = std::this_thread::get_id();
        working = true;
        while (!release) std::this_thread::yield();
        return 42;
      });
      resumed_on = std::this_thread::get_id();
    });
    EXPECT_TRUE(co_await until([&] { return working.load(); }));
    // The work blocks a pool thread, not the worker: a task on the same
    // worker runs meanwhile.
    EXPECT_EQ(co_await thread_of(new_strand(strand)), worker);
    release = true;
    EXPECT_EQ(co_await long_task.join(), TaskEnd::completed);
    EXPECT_EQ(answer, 42);
    EXPECT_NE(worked_on, worker);
    EXPECT_EQ(resumed_on, worker);
  }());
}

// Long work must give way to a worker that wakes: the pool's threads run
// at a lower priority than the thread that made the Runtime, and the
// workers in short slices (where the kernel keeps a slice per thread:
// thread_slice() then reads a fresh thread's default, never zero).
TEST_F(OffloadTest, ThePoolRunsBelowTheWorkersAndTheWorkersInShortSlices) {
  const int own_nice = platform::thread_nice().value();
  const bool kernel_has_slices = [] {
    std::chrono::nanoseconds fresh{};
    std::thread([&] {
      if (auto slice = platform::thread_slice()) fresh = *slice;
    }).join();
    return fresh.count() != 0;
  }();
  run([&]() -> Awaitable<void> {
    // New strands alternate over the two workers.
    for (int i = 0; i < 2; ++i) {
      auto on_worker = spawn_on(new_strand(ex()), [&]() -> Awaitable<void> {
        EXPECT_EQ(platform::thread_nice().value(), own_nice);
        if (kernel_has_slices) {
          EXPECT_EQ(platform::thread_slice().value(), WORKER_SLICE);
        }
        co_return;
      });
      EXPECT_EQ(co_await on_worker.join(), TaskEnd::completed);
    }
    // Each of the pool's two threads, each work item holding its thread
    // until the other has arrived.
    std::atomic<int> arrived{0};
    auto on_pool = [&] {
      EXPECT_EQ(platform::thread_nice().value(), std::min(19, own_nice + POOL_NICE_STEPS));
      ++arrived;
      while (arrived < 2) std::this_thread::yield();
    };
    auto first = spawn(ex(), [&]() -> Awaitable<void> { co_await offload(on_pool); });
    auto second = spawn(ex(), [&]() -> Awaitable<void> { co_await offload(on_pool); });
    EXPECT_EQ(co_await first.join(), TaskEnd::completed);
    EXPECT_EQ(co_await second.join(), TaskEnd::completed);
  }());
}

TEST_F(OffloadTest, AnExceptionOfTheWorkIsRethrownToTheCaller) {
  run([this]() -> Awaitable<void> {
    std::string caught;
    auto task = spawn(ex(), [&]() -> Awaitable<void> {
      try {
        co_await offload([]() -> int { throw std::runtime_error("no room"); });
      } catch (const std::runtime_error& e) {
        caught = e.what();
      }
      co_await offload([] {});  // a void work item
    });
    EXPECT_EQ(co_await task.join(), TaskEnd::completed);
    EXPECT_EQ(caught, "no room");
  }());
}

TEST_F(OffloadTest, WorkSentToOneSerialStrandRunsInOrderAndAnAbortWaitsForTheWorkInHand) {
  run([this]() -> Awaitable<void> {
    const std::optional<Executor> serial = offload_strand(ex());
    EXPECT_TRUE(serial.has_value());
    std::vector<int> order;  // touched only by the serial work items
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(spawn(ex(), [&order, serial, i]() -> Awaitable<void> {
        co_await offload(serial, [&order, i] { order.push_back(i); });
      }));
      // Each task has sent its work before the next starts.
      co_await tasks.back().join();
    }
    std::vector<int> expected;
    for (int i = 0; i < 16; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);

    // Aborting a task whose work is running: the work finishes, the task
    // then ends as aborted.
    std::atomic<bool> started{false}, release{false}, finished{false};
    auto busy = spawn(ex(), [&]() -> Awaitable<void> {
      co_await offload(serial, [&] {
        started = true;
        while (!release) std::this_thread::yield();
        finished = true;
      });
      co_await sleep_for(std::chrono::hours(1));
    });
    EXPECT_TRUE(co_await until([&] { return started.load(); }));
    busy.abort();
    release = true;
    EXPECT_EQ(co_await busy.join(), TaskEnd::aborted);
    EXPECT_TRUE(finished);
  }());
}

// A log sink that takes nothing until released, noting what it was given.
struct StuckLog {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<std::string> written;

  LogSink sink() {
    return [this](std::string_view line) {
      entered = true;
      while (!release) std::this_thread::yield();
      std::lock_guard lk(mu);
      written.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    return written;
  }
};

TEST_F(OffloadTest, ALogThreadKeepsItsOrderHoldsNoWorkerAndCountsWhatItDropped) {
  StuckLog stuck;
  LogThread log_thread(stuck.sink(), 3);
  LogSink log = log_thread.sink();
  run([&]() -> Awaitable<void> {
    // Logging from a worker while the log takes nothing: the task runs
    // through. One entry is being written, three wait and two are dropped.
    auto task = spawn(ex(), [&]() -> Awaitable<void> {
      log("entry 1");
      EXPECT_TRUE(co_await until([&] { return stuck.entered.load(); }));
      for (int i = 2; i <= 6; ++i) log("entry " + std::to_string(i));
    });
    EXPECT_EQ(co_await task.join(), TaskEnd::completed);
  }());
  // A stuck log holds up a flush only as long as it is allowed to.
  EXPECT_FALSE(log_thread.flush(1ms));
  stuck.release = true;
  EXPECT_TRUE(log_thread.flush(std::chrono::minutes(1)));
  log("entry 7");
  EXPECT_TRUE(log_thread.flush(std::chrono::minutes(1)));
  EXPECT_EQ(stuck.lines(), (std::vector<std::string>{"entry 1",
                                                     "log: 2 entries were dropped while the log was not taking them",
                                                     "entry 2", "entry 3", "entry 4", "entry 7"}));
}

// Entries dropped at the very end (the last lines of a stop) are still
// reported once the log takes lines again, before a flush returns.
TEST(LogThread, ADropAtTheEndIsReportedBeforeAFlushReturns) {
  StuckLog stuck;
  LogThread log_thread(stuck.sink(), 1);
  LogSink log = log_thread.sink();
  log("first");
  while (!stuck.entered) std::this_thread::yield();
  log("stopping");
  log("stopped");  // dropped: one entry is waiting already
  stuck.release = true;
  EXPECT_TRUE(log_thread.flush(std::chrono::minutes(1)));
  EXPECT_EQ(stuck.lines(), (std::vector<std::string>{"first",
                                                     "log: 1 entries were dropped while the log was not taking them",
                                                     "stopping"}));
}

// A runtime's shutdown waits past its grace for offloaded work in flight,
// so that the task awaiting it has it back, sees its abort and unwinds,
// instead of being left in a stopped worker's queue.
TEST(OffloadShutdown, WaitsForWorkInFlightAndLetsItsTaskUnwind) {
  std::atomic<int> live{0};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> bystander_aborted{false};
  auto rt = std::make_unique<Runtime>(2);
  spawn(rt->executor(), [&]() -> Awaitable<void> {
    LiveCounter counter(live);
    co_await offload([&] {
      started = true;
      while (!release) std::this_thread::yield();
      finished = true;
    });
    co_await sleep_for(std::chrono::hours(1));
  });
  // A task with nothing in flight, which unwinds as soon as its abort comes.
  spawn(rt->executor(), [&]() -> Awaitable<void> {
    struct OnUnwind {
      std::atomic<bool>& flag;
      ~OnUnwind() { flag = true; }
    } on_unwind{bystander_aborted};
    co_await sleep_for(std::chrono::hours(1));
  });
  while (!started) std::this_thread::yield();
  // The work ends only once the shutdown has begun (the other task has its
  // abort); no grace at all.
  bool saw_abort = false;
  std::thread releaser([&] {
    saw_abort = wait_until([&] { return bystander_aborted.load(); });
    release = true;
  });
  rt->shutdown(0ns, std::chrono::minutes(1));
  releaser.join();
  EXPECT_TRUE(saw_abort);
  EXPECT_TRUE(finished);
  EXPECT_EQ(live.load(), 0);
  rt.reset();
}

// Counted work that no task awaits (a reply's frames being sent from the
// pool, say) is waited for too, within the limit: a stop that found no task
// left returned at once and left the pool's thread running with the
// runtime's contexts abandoned to it.
TEST(OffloadShutdown, WaitsForCountedWorkNoTaskAwaits) {
  // The work runs until the stop has stopped the workers, so that it is
  // still under way, or only just done, when the stop comes to look for
  // counted work; which of the two is the scheduler's choice, so the stop
  // is made several times.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> started{false};
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> finished{false};
    auto rt = std::make_unique<Runtime>(2);
    const Executor pool = offload_pool(rt->executor()).value();
    auto& worker =
        static_cast<boost::asio::io_context&>(boost::asio::query(rt->executor(), boost::asio::execution::context));
    boost::asio::post(pool, [&, count = detail::OffloadCount(pool)] {
      started = true;
      saw_stop = wait_until([&] { return worker.stopped(); });
      finished = true;
    });
    while (!started) std::this_thread::yield();
    rt->shutdown(0ns, std::chrono::minutes(1));
    const bool finished_at_return = finished;
    EXPECT_TRUE(saw_stop);
    EXPECT_TRUE(finished_at_return);
    rt.reset();
  }
}

TEST(OffloadWithoutPool, WorkRunsInPlaceOnAPlainContext) {
  boost::asio::io_context ctx(1);
  EXPECT_FALSE(offload_pool(ctx.get_executor()).has_value());
  EXPECT_FALSE(offload_strand(ctx.get_executor()).has_value());
  std::thread::id worked_on;
  int answer = 0;
  spawn(ctx.get_executor(), [&]() -> Awaitable<void> {
    answer = co_await offload([&] {
      worked_on = std::this_thread::get_id();
      return 7;
    });
  }).detach();
  ctx.run();
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(worked_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace qm::runtime::testing
