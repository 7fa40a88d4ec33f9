// Fair select (random among the ready, nothing lost), interval tick
// semantics, deadlines, sleeps and time limits, and signal streams.
#include "qm/runtime/queue.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/signal.hpp"
#include "qm/runtime/watch.hpp"

#include "qm/runtime/testing/stepped_clock.hpp"
#include "qm/runtime/testing/until.hpp"
#include "support.hpp"

#include <csignal>
#include <vector>

namespace qm::runtime::testing {
namespace {

class SelectTest : public RuntimeTest {};

TEST_F(SelectTest, PicksAtRandomAmongReadySourcesAndLosesNothing) {
  run([]() -> Awaitable<void> {
    constexpr int kEach = 600;
    auto [atx, arx] = BoundedQueue<int>::create(kEach);
    auto [btx, brx] = BoundedQueue<int>::create(kEach);
    for (int i = 0; i < kEach; ++i) {
      atx.try_send(i);
      btx.try_send(i);
    }
    atx.reset();
    btx.reset();
    int taken[2] = {0, 0};
    std::vector<int> a, b;
    for (int round = 0; round < kEach; ++round) {
      std::size_t i = co_await select(arx, brx);
      auto v = (i == 0 ? arx : brx).try_recv();
      EXPECT_TRUE(v.has_value());
      (i == 0 ? a : b).push_back(*v);
      ++taken[i];
    }
    // Both were ready every time: each must have been picked often.
    EXPECT_GT(taken[0], kEach / 4);
    EXPECT_GT(taken[1], kEach / 4);
    // Drain the rest: every item arrives once, in order per queue.
    while (!arx.finished() || !brx.finished()) {
      std::size_t i = co_await select(arx, brx);
      if (auto v = (i == 0 ? arx : brx).try_recv()) (i == 0 ? a : b).push_back(*v);
    }
    EXPECT_EQ(a.size(), std::size_t(kEach));
    EXPECT_EQ(b.size(), std::size_t(kEach));
    for (int i = 0; i < kEach && i < int(a.size()) && i < int(b.size()); ++i) {
      EXPECT_EQ(a[i], i);
      EXPECT_EQ(b[i], i);
    }
  }());
}

TEST_F(SelectTest, ReturnsOnlyAReadySource) {
  run([]() -> Awaitable<void> {
    Notify n0, n1, n2;
    n1.notify_one();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(co_await select(n0, n1, n2), 1u);
    EXPECT_TRUE(n1.try_take());
  }());
}

TEST_F(SelectTest, WakesWhenAnotherTaskMakesASourceReady) {
  run([]() -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(1);
    auto [wtx, wrx] = Watch<int>::create(0);
    Notify n;
    Executor here = co_await boost::asio::this_coro::executor;
    Deadline never(here);
    // Tasks on this strand run once the select below waits.
    spawn_on(here, [](Notify n) -> Awaitable<void> {
      n.notify_one();
      co_return;
    }(n));
    EXPECT_EQ(co_await select(rx, wrx, n, never), 2u);
    EXPECT_TRUE(n.try_take());
    spawn_on(here, [](Watch<int>::Sender tx) -> Awaitable<void> {
      tx.publish(0);
      co_return;
    }(wtx));
    EXPECT_EQ(co_await select(rx, wrx, n, never), 1u);
    EXPECT_TRUE(wrx.has_changed());
  }());
}

TEST_F(SelectTest, MergesTwoProducersWithoutLoss) {
  run([](Executor ex) -> Awaitable<void> {
    auto [atx, arx] = BoundedQueue<int>::create(2);
    auto [btx, brx] = BoundedQueue<int>::create(2);
    auto producer = [](BoundedQueue<int>::Sender tx, int n) -> Awaitable<void> {
      for (int i = 0; i < n; ++i) co_await tx.send(i);
    };
    spawn(ex, producer(std::move(atx), 300));
    spawn(ex, producer(std::move(btx), 200));
    long sum = 0;
    int count = 0;
    while (!arx.finished() || !brx.finished()) {
      std::size_t i = co_await select(arx, brx);
      if (auto v = (i == 0 ? arx : brx).try_recv()) {
        sum += *v;
        ++count;
      }
    }
    EXPECT_EQ(count, 500);
    EXPECT_EQ(sum, 299L * 300 / 2 + 199L * 200 / 2);
  }(ex()));
}

TEST_F(SelectTest, UntilReadyRacesAnOperationAgainstAStopSource) {
  run([]() -> Awaitable<void> {
    std::atomic<int> live{0};
    auto slow = [](LiveCounter) -> Awaitable<int> {
      co_await sleep_for(std::chrono::hours(1));
      co_return 1;
    };
    // Stop already ready: the operation is not even started.
    Notify stop;
    stop.notify_one();
    EXPECT_EQ(co_await until_ready(stop, slow(LiveCounter(live))), std::nullopt);
    EXPECT_EQ(live.load(), 0);
    EXPECT_TRUE(stop.try_take());  // looked at, not consumed

    // Stop becomes ready while the operation runs: it is cancelled and unwound.
    auto [tx, rx] = Watch<bool>::create(false);
    // On this strand: it runs once the operation below waits.
    spawn_on(co_await boost::asio::this_coro::executor, [](Watch<bool>::Sender tx) -> Awaitable<void> {
      tx.publish(true);
      co_return;
    }(tx));
    EXPECT_EQ(co_await until_ready(rx, slow(LiveCounter(live))), std::nullopt);
    EXPECT_EQ(live.load(), 0);
    EXPECT_TRUE(rx.has_changed());

    // The operation ends first.
    rx.mark_seen();
    auto quick = []() -> Awaitable<int> {
      co_await sleep_for(1ms);
      co_return 3;
    };
    EXPECT_EQ(co_await until_ready(rx, quick()), 3);
  }());
}

class TimerTest : public RuntimeTest {};

struct FirstTickCase {
  FirstTick first;
  bool at_once;
};

TEST_F(TimerTest, FirstTickAtOnceOrAfterOnePeriod) {
  const FirstTickCase cases[] = {{FirstTick::immediately, true}, {FirstTick::after_period, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_once ? "immediately" : "after one period");
    run([](FirstTickCase c) -> Awaitable<void> {
      // Long enough that a loaded machine does not reach the first tick
      // between building the interval and asking whether it is ready.
      const Nanos period = 200ms;
      const TimePoint start = Clock::now();
      Interval iv(co_await boost::asio::this_coro::executor, period, c.first);
      const TimePoint built = Clock::now();
      EXPECT_EQ(iv.ready(), c.at_once);
      const TimePoint due = co_await iv.tick();
      if (c.at_once) {
        EXPECT_GE(due, start);  // due when the interval was made
        EXPECT_LE(due, built);
      } else {
        EXPECT_GE(due, start + period);
        EXPECT_LE(due, built + period);
        EXPECT_GE(Clock::now(), due);
      }
      // Later ticks follow the schedule exactly.
      EXPECT_EQ(co_await iv.tick(), due + period);
    }(c));
  }
}

TEST_F(TimerTest, MissedTicksComeBackToBack) {
  run([]() -> Awaitable<void> {
    const Nanos period = 10ms;
    Interval iv(co_await boost::asio::this_coro::executor, period, FirstTick::immediately);
    const TimePoint first = co_await iv.tick();
    std::this_thread::sleep_for(55ms);  // busy: five ticks fall due meanwhile
    for (int n = 1; n <= 5; ++n) {
      EXPECT_TRUE(iv.ready());  // due already: delivered without waiting
      EXPECT_EQ(co_await iv.tick(), first + n * period);
    }
    // Then the schedule goes on from the first tick, not from "now".
    EXPECT_EQ(iv.next_due(), first + 6 * period);
  }());
}

TEST_F(TimerTest, IntervalTickIsNotLostToAnotherSource) {
  run([]() -> Awaitable<void> {
    // The first tick is due at once, the next only an hour later.
    Interval iv(co_await boost::asio::this_coro::executor, std::chrono::hours(1), FirstTick::immediately);
    Notify n;
    n.notify_one();
    // Both ready; whichever is taken, the other stays ready.
    std::size_t i = co_await select(iv, n);
    if (i == 0) {
      EXPECT_TRUE(iv.try_tick());
      EXPECT_TRUE(n.ready());
      EXPECT_TRUE(n.try_take());
    } else {
      EXPECT_TRUE(n.try_take());
      EXPECT_TRUE(iv.ready());
      EXPECT_TRUE(iv.try_tick());
    }
    n.notify_one();
    EXPECT_EQ(co_await select(iv, n), 1u);  // the next tick is not due yet
  }());
}

TEST_F(TimerTest, DeadlineArmsDisarmsAndRearms) {
  run([]() -> Awaitable<void> {
    Deadline d(co_await boost::asio::this_coro::executor);
    EXPECT_FALSE(d.armed());
    EXPECT_FALSE(d.ready());
    EXPECT_FALSE(co_await with_timeout(3ms, d.wait()));
    d.expires_after(2ms);
    co_await d.wait();
    EXPECT_TRUE(d.expired());
    d.expires_after(std::chrono::hours(1));
    EXPECT_FALSE(d.expired());
    d.expires_after(Nanos::max());  // clamps, never wraps into the past
    EXPECT_FALSE(d.expired());
    d.disarm();
    EXPECT_FALSE(d.armed());
  }());
}

TEST_F(TimerTest, TimeLimitCancelsAndUnwindsTheOperation) {
  run([]() -> Awaitable<void> {
    std::atomic<int> live{0};
    auto slow = [](LiveCounter) -> Awaitable<int> {
      co_await sleep_for(std::chrono::hours(1));
      co_return 1;
    };
    EXPECT_EQ(co_await with_timeout(2ms, slow(LiveCounter(live))), std::nullopt);
    EXPECT_EQ(live.load(), 0);
    auto quick = []() -> Awaitable<int> {
      co_await sleep_for(1ms);
      co_return 7;
    };
    EXPECT_EQ(co_await with_timeout(std::chrono::hours(1), quick()), 7);
    EXPECT_FALSE(co_await with_timeout(1ms, sleep_for(Nanos::max())));
    // A failure of the operation comes out at once, not when the limit strikes.
    bool threw = false;
    try {
      co_await with_timeout(std::chrono::hours(1), []() -> Awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("failed");
      }());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    // (Waiting for the limit would run into the test's own.)
  }());
}

// The same limit on a clock the test steps: it strikes once that clock gets
// there (however long that takes on the real one), and only then.
TEST_F(TimerTest, ADeadlineOnAClockStrikesWhenThatClockGetsThere) {
  run([]() -> Awaitable<void> {
    auto clock = std::make_shared<SteppedClock>();
    const TimePoint due = SteppedClock::START + std::chrono::seconds(5);
    TaskHandle stepper = spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<SteppedClock> clock, TimePoint due) -> Awaitable<void> {
          EXPECT_TRUE(co_await until([&] { return clock->asleep_until(due) == 1; }));
          clock->advance(due - clock->now());
        }(clock, due),
        "stepper");
    std::atomic<int> live{0};
    auto slow = [](LiveCounter) -> Awaitable<int> {
      co_await sleep_for(std::chrono::hours(1));
      co_return 1;
    };
    EXPECT_EQ(co_await with_deadline(clock, due, slow(LiveCounter(live))), std::nullopt);
    EXPECT_EQ(live.load(), 0);
    co_await stepper.join();
    // The clock stands still from here: only the operation can end these.
    auto quick = []() -> Awaitable<int> {
      co_await sleep_for(std::chrono::milliseconds(1));
      co_return 7;
    };
    EXPECT_EQ(co_await with_deadline(clock, due + std::chrono::seconds(1), quick()), 7);
    bool threw = false;
    try {
      co_await with_deadline(clock, due + std::chrono::seconds(1), []() -> Awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("failed");
      }());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

class SignalTest : public RuntimeTest {};

TEST_F(SignalTest, CountsEveryDeliveryUntilTaken) {
  for (int signo : {SIGUSR1, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    run([](int signo) -> Awaitable<void> {
      boost::system::error_code ec;
      auto s = SignalStream::listen(co_await boost::asio::this_coro::executor, signo, ec);
      EXPECT_FALSE(ec);
      EXPECT_TRUE(s.listening());
      EXPECT_FALSE(s.ready());
      std::raise(signo);
      EXPECT_EQ(co_await s.recv(), signo);
      // Two deliveries while nobody waits: both are kept.
      std::raise(signo);
      std::raise(signo);
      EXPECT_EQ(co_await s.recv(), signo);
      EXPECT_EQ(co_await s.recv(), signo);
      EXPECT_FALSE(co_await with_timeout(5ms, s.recv()));
      EXPECT_FALSE(s.try_recv());
    }(signo));
  }
}

TEST_F(SignalTest, AStreamThatDoesNotListenIsNeverReady) {
  run([]() -> Awaitable<void> {
    boost::system::error_code ec;
    auto s = SignalStream::listen(co_await boost::asio::this_coro::executor, 12345, ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(s.listening());
    EXPECT_FALSE(co_await with_timeout(2ms, s.recv()));
  }());
}

}  // namespace
}  // namespace qm::runtime::testing
