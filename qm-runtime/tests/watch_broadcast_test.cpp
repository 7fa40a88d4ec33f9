// Watch (every publication wakes every waiter, even with an equal value;
// sender gone is observable) and Broadcast (lag reported with the number
// missed, end after the senders go).
#include "qm/runtime/broadcast.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/watch.hpp"

#include "support.hpp"

#include <string>
#include <vector>

namespace qm::runtime::testing {
namespace {

class WatchTest : public RuntimeTest {};

// Waits for `rounds` changes, reporting each (value seen) on `report`.
Awaitable<void> watcher(Watch<int>::Receiver rx, int rounds, BoundedQueue<int>::Sender report) {
  for (int i = 0; i < rounds; ++i) {
    // False means the sender has gone; returning drops `report`, which lets the report queue end.
    if (!co_await rx.changed()) co_return;
    co_await report.send(rx.get());
  }
}

TEST_F(WatchTest, RepeatedEqualValueWakesEveryWaiterEveryTime) {
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = Watch<int>::create(7);
    auto [report_tx, report_rx] = BoundedQueue<int>::create(16);
    constexpr int kWaiters = 3, kRounds = 4;
    // subscribe() runs here, before the first publish, so a watcher that starts late still counts
    // every round.
    for (int i = 0; i < kWaiters; ++i) spawn(ex, watcher(tx.subscribe(), kRounds, report_tx));
    // The watchers hold their own copies. With this one kept, the last recv() below would wait for
    // ever instead of ending.
    report_tx.reset();
    for (int round = 0; round < kRounds; ++round) {
      tx.publish(7);  // the same value every time
      // Taking all three reports before the next publish keeps the rounds apart: a watcher reports
      // only after its changed() returned, so no two publications can fold into one. That makes 3
      // * 4 = 12 reports.
      for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(co_await report_rx.recv(), 7);
    }
    EXPECT_EQ(co_await report_rx.recv(), std::nullopt);  // every watcher finished its rounds
  }(ex()));
}

TEST_F(WatchTest, PublicationsBetweenWaitsFoldIntoOneWakeUp) {
  run([]() -> Awaitable<void> {
    auto [tx, rx] = Watch<int>::create(0);
    EXPECT_FALSE(rx.has_changed());
    tx.publish(1);
    tx.publish(2);
    tx.publish(2);
    EXPECT_TRUE(rx.ready());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.get(), 2);
    // changed() marked the newest version as seen, not just the next one, so three publications
    // leave nothing pending.
    EXPECT_FALSE(rx.has_changed());
    // tx is still alive and publishes nothing more, so only the timeout can end this wait.
    EXPECT_FALSE(co_await with_timeout(3ms, rx.changed()));
  }());
}

TEST_F(WatchTest, SenderGoneIsReportedAfterTheLastUnseenValue) {
  run([]() -> Awaitable<void> {
    auto [tx, rx] = Watch<int>::create(0);
    auto tx2 = tx;
    tx.publish(5);
    tx.reset();
    EXPECT_FALSE(rx.sender_gone());  // a copy still publishes
    tx2.reset();
    EXPECT_TRUE(rx.sender_gone());
    EXPECT_TRUE(co_await rx.changed());  // the unseen 5 first
    EXPECT_EQ(rx.get(), 5);
    // Once the last value is seen the end is permanent: asking again answers false at once rather
    // than waiting.
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_FALSE(co_await rx.changed());
  }());
}

TEST_F(WatchTest, WaiterWakesWhenTheSenderGoesElsewhere) {
  run([]() -> Awaitable<void> {
    auto [tx, rx] = Watch<int>::create(0);
    auto dropper = [](Watch<int>::Sender tx) -> Awaitable<void> {
      tx.reset();
      co_return;
    };
    // On this strand: it runs once the wait below has begun.
    spawn_on(co_await boost::asio::this_coro::executor, dropper(std::move(tx)));
    // Nothing was published, so there is no unseen value to hand out first and the wait itself
    // must end with false.
    EXPECT_FALSE(co_await rx.changed());
  }());
}

TEST(WatchSync, SubscriptionsAndCopiesKeepTheirSeenVersion) {
  auto [tx, rx] = Watch<std::string>::create("a");
  tx.publish("b");
  auto fresh = tx.subscribe();  // has seen "b"
  EXPECT_FALSE(fresh.has_changed());
  auto copy = rx;  // has seen what rx saw ("a")
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(copy.get_and_update(), "b");
  EXPECT_FALSE(copy.has_changed());
  // The copy has its own seen version: updating it leaves rx still behind at "a".
  EXPECT_TRUE(rx.has_changed());
  // The three are rx, fresh and copy.
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(WatchSync, PublishWithoutReceiversStillStores) {
  auto [tx, rx] = Watch<int>::create(1);
  rx.reset();
  EXPECT_EQ(tx.receiver_count(), 0u);
  tx.publish(9);
  EXPECT_EQ(tx.get(), 9);
  EXPECT_EQ(tx.subscribe().get(), 9);
  tx.modify([](int& v) { v += 1; });
  EXPECT_EQ(tx.get(), 10);
  // publish(9) and modify() count one version each; creating the watch and subscribing count none.
  EXPECT_EQ(tx.version(), 2u);
}

// Broadcast lag: `sent` items go out to a receiver that has not read any;
// it must see one lag of `missed`, then the newest `capacity` items.
struct LagCase {
  std::size_t capacity;
  int sent;
  // Equals max(0, sent - capacity): with capacity 4 and 10 sent, items 0 to 5 are lost and 6 to 9
  // remain.
  std::uint64_t missed;  // 0: no lag expected
};

// The pairs around the edge matter most: 4 sent into 4 just fits, the 5th costs one item.
const LagCase kLagCases[] = {
    {4, 0, 0}, {4, 3, 0}, {4, 4, 0}, {4, 5, 1}, {4, 10, 6}, {1, 3, 2}, {1, 1, 0}, {3, 1000, 997},
};

TEST(BroadcastLag, ReportsTheNumberMissedThenTheOldestKept) {
  for (const LagCase& c : kLagCases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", sent " + std::to_string(c.sent));
    auto tx = Broadcast<int>::create(c.capacity);
    auto rx = tx.subscribe();
    // send() answers the number of receivers, which stays 1 even when the item pushes out an
    // unread one.
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
    int next = 0;
    if (c.missed > 0) {
      auto r = rx.try_recv();
      EXPECT_EQ(r.status, BroadcastStatus::lagged);
      EXPECT_EQ(r.missed, c.missed);
      // Items are numbered from 0, so the count missed is also the number of the oldest item kept.
      next = static_cast<int>(c.missed);
    }
    for (; next < c.sent; ++next) {
      auto r = rx.try_recv();
      ASSERT_EQ(r.status, BroadcastStatus::item);
      EXPECT_EQ(r.item, next);
    }
    EXPECT_EQ(rx.try_recv().status, BroadcastStatus::empty);
    // The sender is still alive, so an emptied receiver is not ready; after a close it would be.
    EXPECT_FALSE(rx.ready());
  }
}

TEST(BroadcastSync, ItemsWithoutReceiversAreDroppedAndNewReceiversSeeOnlyLaterItems) {
  auto tx = Broadcast<int>::create(8);
  EXPECT_EQ(tx.send(1), 0u);
  auto a = tx.subscribe();
  EXPECT_EQ(a.try_recv().status, BroadcastStatus::empty);
  EXPECT_EQ(tx.send(2), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(a.try_recv().item, 2);
  EXPECT_EQ(a.try_recv().item, 3);
  EXPECT_EQ(b.try_recv().item, 3);
  EXPECT_EQ(b.try_recv().status, BroadcastStatus::empty);
}

// Capacity 2 with three items sent loses item 1. The lag is read while tx2 still holds the channel
// open, the rest after it has closed.
TEST(BroadcastSync, ClosedOnlyAfterTheKeptItemsAreTaken) {
  auto tx = Broadcast<int>::create(2);
  auto rx = tx.subscribe();
  auto tx2 = tx;
  tx.send(1);
  tx.send(2);
  tx.send(3);
  tx.reset();
  EXPECT_EQ(rx.try_recv().status, BroadcastStatus::lagged);
  tx2.reset();
  EXPECT_EQ(rx.try_recv().item, 2);
  EXPECT_EQ(rx.try_recv().item, 3);
  EXPECT_EQ(rx.try_recv().status, BroadcastStatus::closed);
  // Closed counts as ready, since a receive would answer without waiting.
  EXPECT_TRUE(rx.ready());
}

class BroadcastAsync : public RuntimeTest {};

TEST_F(BroadcastAsync, ReceiversOnOtherTasksSeeEveryItemThenTheEnd) {
  run([](Executor ex) -> Awaitable<void> {
    auto tx = Broadcast<int>::create(64);
    auto [report_tx, report_rx] = BoundedQueue<int>::create(4);
    auto reader = [](Broadcast<int>::Receiver rx, BoundedQueue<int>::Sender report) -> Awaitable<void> {
      int sum = 0;
      for (;;) {
        auto r = co_await rx.recv();
        if (r.status == BroadcastStatus::closed) break;
        if (r.status == BroadcastStatus::item) sum += *r.item;
        // Far below anything the items could add back, so a lag cannot end in the expected sum.
        if (r.status == BroadcastStatus::lagged) sum = -1000000;
      }
      co_await report.send(sum);
    };
    spawn(ex, reader(tx.subscribe(), report_tx));
    spawn(ex, reader(tx.subscribe(), report_tx));
    report_tx.reset();
    // Both readers were subscribed above, and 40 items fit the capacity of 64, so neither can lag
    // however late it runs. 1 + 2 + ... + 40 = 820.
    for (int i = 1; i <= 40; ++i) tx.send(i);
    tx.reset();
    EXPECT_EQ(co_await report_rx.recv(), 820);
    EXPECT_EQ(co_await report_rx.recv(), 820);
  }(ex()));
}

}  // namespace
}  // namespace qm::runtime::testing
