// BoundedQueue: the semantics as scripted steps (drain after the last
// sender, full and closed refusals, close keeping the buffer), then the
// waiting operations across tasks.
#include "qm/runtime/queue.hpp"

#include "support.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qm::runtime::testing {
namespace {

enum class Op {
  send,           // try_send(value) on the newest sender, expect `status`
  clone,          // copy the newest sender
  drop_sender,    // destroy the newest sender
  drop_receiver,  // destroy the receiver
  close,          // close the receiver (keeps what is buffered)
  recv,           // try_recv gives `value`
  recv_empty,     // try_recv gives nothing, queue not finished
  recv_end,       // try_recv gives nothing, queue finished
};

struct Step {
  Op op;
  int value = 0;
  SendStatus status = SendStatus::sent;
};

struct Case {
  std::string name;
  std::size_t capacity;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"drains buffered items after the last sender goes",
     4,
     {{Op::send, 1}, {Op::send, 2}, {Op::send, 3}, {Op::clone}, {Op::drop_sender}, {Op::drop_sender},
      {Op::recv, 1}, {Op::recv, 2}, {Op::recv, 3}, {Op::recv_end}}},
    {"full refuses without taking the item, room comes back after a receive",
     2,
     {{Op::send, 1}, {Op::send, 2}, {Op::send, 3, SendStatus::full}, {Op::recv, 1},
      {Op::send, 3}, {Op::recv, 2}, {Op::recv, 3}, {Op::recv_empty}}},
    {"closed once the receiver is gone",
     2,
     {{Op::send, 1}, {Op::drop_receiver}, {Op::send, 2, SendStatus::closed}}},
    {"close refuses new items but keeps the buffer",
     3,
     {{Op::send, 1}, {Op::close}, {Op::send, 2, SendStatus::closed}, {Op::recv, 1}, {Op::recv_empty},
      {Op::drop_sender}, {Op::recv_end}}},
    {"a remaining copy keeps the queue open",
     2,
     {{Op::clone}, {Op::drop_sender}, {Op::send, 5}, {Op::recv, 5}, {Op::recv_empty}, {Op::drop_sender},
      {Op::recv_end}}},
    {"capacity zero behaves as one",
     0,
     {{Op::send, 1}, {Op::send, 2, SendStatus::full}, {Op::recv, 1}, {Op::send, 2}}},
    {"end only after the buffer is empty, even when full at the end",
     2,
     {{Op::send, 1}, {Op::send, 2}, {Op::drop_sender}, {Op::recv, 1}, {Op::recv, 2}, {Op::recv_end},
      {Op::recv_end}}},
};

TEST(BoundedQueueScript, Semantics) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = BoundedQueue<int>::create(c.capacity);
    std::vector<BoundedQueue<int>::Sender> senders;
    senders.push_back(std::move(tx));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.op) {
        case Op::send: {
          int v = s.value;
          ASSERT_FALSE(senders.empty());
          EXPECT_EQ(senders.back().try_send(std::move(v)), s.status);
          break;
        }
        case Op::clone:
          senders.push_back(senders.back());
          break;
        case Op::drop_sender:
          senders.pop_back();
          break;
        case Op::drop_receiver:
          rx.reset();
          break;
        case Op::close:
          rx.close();
          break;
        case Op::recv: {
          EXPECT_TRUE(rx.ready());
          auto v = rx.try_recv();
          ASSERT_TRUE(v.has_value());
          EXPECT_EQ(*v, s.value);
          break;
        }
        case Op::recv_empty:
          EXPECT_FALSE(rx.ready());
          EXPECT_FALSE(rx.try_recv().has_value());
          EXPECT_FALSE(rx.finished());
          break;
        case Op::recv_end:
          EXPECT_TRUE(rx.ready());
          EXPECT_FALSE(rx.try_recv().has_value());
          EXPECT_TRUE(rx.finished());
          break;
      }
    }
  }
}

TEST(BoundedQueueScript, FullKeepsTheCallersValue) {
  auto [tx, rx] = BoundedQueue<std::string>::create(1);
  std::string a = "first", b = "second";
  EXPECT_EQ(tx.try_send(std::move(a)), SendStatus::sent);
  EXPECT_EQ(tx.try_send(std::move(b)), SendStatus::full);
  EXPECT_EQ(b, "second");
}

class BoundedQueueAsync : public RuntimeTest {};

Awaitable<void> send_one(BoundedQueue<int>::Sender tx, int v, std::shared_ptr<std::optional<bool>> out) {
  *out = co_await tx.send(v);
}

// A weight bound (bytes): heavy items stop further sends until enough is
// taken, whatever the item count; an empty queue takes one item of any
// weight.
TEST(BoundedQueueScript, WeightBound) {
  auto [tx, rx] = BoundedQueue<std::string>::create(80, 10, [](const std::string& s) { return s.size(); });
  EXPECT_EQ(tx.try_send(std::string(25, 'a')), SendStatus::sent);  // empty: taken, over the bound
  EXPECT_EQ(tx.weight(), 25u);
  EXPECT_EQ(rx.weight(), 25u);
  EXPECT_TRUE(rx.full());
  EXPECT_EQ(tx.try_send(std::string("b")), SendStatus::full);
  EXPECT_EQ(rx.try_recv(), std::string(25, 'a'));
  EXPECT_EQ(tx.weight(), 0u);
  EXPECT_FALSE(rx.full());
  EXPECT_EQ(tx.try_send(std::string(6, 'c')), SendStatus::sent);
  EXPECT_EQ(tx.try_send(std::string(6, 'd')), SendStatus::sent);  // 6 < 10: room
  EXPECT_EQ(tx.try_send(std::string("e")), SendStatus::full);     // 12 >= 10
  EXPECT_EQ(rx.try_recv(), std::string(6, 'c'));
  EXPECT_EQ(tx.try_send(std::string("e")), SendStatus::sent);
  EXPECT_EQ(tx.weight(), 7u);
  rx.reset();
  EXPECT_EQ(tx.weight(), 0u);
}

TEST_F(BoundedQueueAsync, SendWaitsForRoomThenDelivers) {
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(1);
    EXPECT_EQ(tx.try_send(1), SendStatus::sent);
    auto result = std::make_shared<std::optional<bool>>();
    Executor strand = new_strand(ex);
    TaskHandle t = spawn_on(strand, send_one(tx, 2, result));
    co_await behind(strand);  // waiting for room
    EXPECT_FALSE(t.finished());  // still waiting for room
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(co_await t.join(), TaskEnd::completed);
    EXPECT_EQ(*result, true);
    EXPECT_EQ(co_await rx.recv(), 2);
  }(ex()));
}

TEST_F(BoundedQueueAsync, WaitingSendFailsWhenTheReceiverGoes) {
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(1);
    EXPECT_EQ(tx.try_send(1), SendStatus::sent);
    auto result = std::make_shared<std::optional<bool>>();
    Executor strand = new_strand(ex);
    TaskHandle t = spawn_on(strand, send_one(tx, 2, result));
    co_await behind(strand);  // waiting for room
    rx.reset();
    EXPECT_EQ(co_await t.join(), TaskEnd::completed);
    EXPECT_EQ(*result, false);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send(3));
  }(ex()));
}

// `room` waits as a send would and queues nothing: true once an item was
// taken, false once the receiver has gone.
TEST_F(BoundedQueueAsync, RoomWaitsLikeASendAndTakesNothing) {
  run([](Executor ex) -> Awaitable<void> {
    for (const bool receiver_goes : {false, true}) {
      auto [tx, rx] = BoundedQueue<int>::create(1);
      EXPECT_EQ(tx.try_send(1), SendStatus::sent);
      auto result = std::make_shared<std::optional<bool>>();
      TaskHandle t = spawn(ex, [](BoundedQueue<int>::Sender tx, std::shared_ptr<std::optional<bool>> out)
                                   -> Awaitable<void> { out->emplace(co_await tx.room()); }(tx, result));
      if (receiver_goes) {
        rx.reset();
      } else {
        EXPECT_EQ(co_await rx.recv(), 1);
      }
      EXPECT_EQ(co_await t.join(), TaskEnd::completed);
      EXPECT_EQ(*result, !receiver_goes);
      if (receiver_goes) continue;
      EXPECT_FALSE(rx.try_recv().has_value());  // nothing was queued
      EXPECT_EQ(tx.try_send(2), SendStatus::sent);
    }
  }(ex()));
}

Awaitable<void> produce(BoundedQueue<int>::Sender tx, int from, int count) {
  for (int i = 0; i < count; ++i) co_await tx.send(from + i);
}

TEST_F(BoundedQueueAsync, RecvSeesEveryItemThenTheEndAfterSendersLeave) {
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(3);
    spawn(ex, produce(tx, 0, 50));
    spawn(ex, produce(tx, 1000, 50));
    tx.reset();  // only the producers hold senders now
    std::vector<int> a, b;
    while (auto v = co_await rx.recv()) (*v < 1000 ? a : b).push_back(*v);
    EXPECT_EQ(a.size(), 50u);
    EXPECT_EQ(b.size(), 50u);
    if (a.size() != 50 || b.size() != 50) co_return;
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(a[i], i);
      EXPECT_EQ(b[i], 1000 + i);
    }
  }(ex()));
}

TEST_F(BoundedQueueAsync, TimedOutSendQueuesNothing) {
  run([]() -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(1);
    EXPECT_EQ(tx.try_send(1), SendStatus::sent);
    EXPECT_FALSE(co_await with_timeout(3ms, tx.send(2)));
    tx.reset();
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);  // the cancelled send left no item and no sender
  }());
}

TEST_F(BoundedQueueAsync, TimedOutRecvTakesNothing) {
  run([]() -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(2);
    EXPECT_FALSE(co_await with_timeout(3ms, rx.recv()));
    EXPECT_EQ(tx.try_send(7), SendStatus::sent);
    EXPECT_EQ(co_await rx.recv(), 7);
  }());
}

// Thousands of senders parked on one small queue (the forwarders of one
// connection's subscriptions on its outbound queue): each item taken wakes
// one of them, and a wait that ended is never searched for, so the waiting
// costs a few steps per item. When every freed slot woke every sender, or
// each ended wait was looked up in the list, it cost about one step per
// parked sender per item.
constexpr int kSenders = 3000;

TEST_F(BoundedQueueAsync, ManyParkedSendersCostAFewStepsPerItem) {
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(8);
    // One strand runs its handlers in order: every producer has sent or
    // parked before the drain starts.
    const Executor strand = new_strand(ex);
    for (int i = 0; i < kSenders; ++i) spawn_on(strand, produce(tx, i, 1));
    tx.reset();
    auto taken = std::make_shared<int>(0);
    TaskHandle drain = spawn_on(strand, [](BoundedQueue<int>::Receiver& rx, std::shared_ptr<int> n) -> Awaitable<void> {
      while (co_await rx.recv()) ++*n;
    }(rx, taken));
    co_await drain.join();
    EXPECT_EQ(*taken, kSenders);
    const std::uint64_t work = rx.send_wait_work();
    std::fprintf(stderr, "%d parked senders: %.2f steps of waiting per item\n", kSenders,
                 static_cast<double>(work) / kSenders);
    EXPECT_LT(work, 16u * kSenders);
  }(ex()));
}

// Waits that ended without their wake-up (timed out) stay in the list for a
// while; a freed slot must skip them and reach a sender that still waits.
TEST_F(BoundedQueueAsync, AFreedSlotReachesTheSenderBehindAbandonedWaits) {
  run([](Executor ex) -> Awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::create(1);
    EXPECT_EQ(tx.try_send(0), SendStatus::sent);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(co_await with_timeout(0ms, tx.send(-1)));
    auto result = std::make_shared<std::optional<bool>>();
    Executor strand = new_strand(ex);
    TaskHandle t = spawn_on(strand, send_one(tx, 7, result));
    co_await behind(strand);
    EXPECT_FALSE(t.finished());  // parked behind the abandoned waits
    EXPECT_EQ(co_await rx.recv(), 0);
    EXPECT_EQ(co_await t.join(), TaskEnd::completed);
    EXPECT_EQ(*result, true);
    EXPECT_EQ(co_await rx.recv(), 7);
  }(ex()));
}

}  // namespace
}  // namespace qm::runtime::testing
