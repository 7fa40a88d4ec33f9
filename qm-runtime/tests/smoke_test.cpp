// Compiles every public header together and runs one task end to end.
#include "qm/runtime/broadcast.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/signal.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/watch.hpp"

#include <gtest/gtest.h>

namespace qm::runtime {
namespace {

// Passes five numbers from a producer task through a two-slot queue to a coroutine that sums them,
// and checks the sum that block_on returns.
Awaitable<void> producer(BoundedQueue<int>::Sender tx) {
  for (int i = 0; i < 5; ++i) co_await tx.send(i);
}

Awaitable<int> consume(Executor ex) {
  auto [tx, rx] = BoundedQueue<int>::create(2);
  // Moving the only sender into the task lets the loop below end: recv yields nothing once the
  // producer has finished, after 0+1+2+3+4 = 10.
  spawn(ex, producer(std::move(tx)), "producer");
  int sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

TEST(Smoke, QueueAcrossThreads) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(consume(rt.executor())), 10);
}

}  // namespace
}  // namespace qm::runtime
