// Buffers read into piece by piece: when a buffer grows on its strand and
// when in a block made on the offload pool, how large that block is, and
// that what was read so far survives the move; and large values let go on
// the pool rather than on a worker.
#include "qm/runtime/growing_buffer.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/task.hpp"

#include "support.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qm/runtime/testing/until.hpp"

namespace qm::runtime::testing {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
// Grows in place up to 256 KiB, reads of up to 128 KiB, at most 64 MiB.
constexpr Growth GROWTH{256 * KiB, 128 * KiB, 64 * MiB};

TEST(GrowingBuffer, NextReadCapacity) {
  struct Case {
    const char* what;
    std::size_t size, capacity, frame_rest, want;
  };
  const Case cases[] = {
      {"an empty buffer grows in place", 0, 0, 0, 0},
      {"a small message grows in place", 100 * KiB, 120 * KiB, 16 * MiB, 120 * KiB},
      {"the read still fits", 2 * MiB, 4 * MiB, 16 * MiB, 4 * MiB},
      {"past in place: doubles", 200 * KiB, 256 * KiB, 16 * MiB, 512 * KiB},
      {"doubling stops at what the frame announces", 8 * MiB, 8 * MiB, 1 * MiB, 9 * MiB},
      {"the frame's end: just its rest", 15 * MiB, 15 * MiB + 64 * KiB, 1 * MiB, 16 * MiB},
      {"no rest known: at least one read more", 1 * MiB, 1 * MiB, 0, 1 * MiB + 128 * KiB},
      {"a rest of 1 (between frames): one read more", 1 * MiB, 1 * MiB, 1, 1 * MiB + 128 * KiB},
      {"never past the limit", 63 * MiB, 63 * MiB, 32 * MiB, 64 * MiB},
      {"the limit reached stays", 64 * MiB - 1, 64 * MiB, 1, 64 * MiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_read_capacity(GROWTH, c.size, c.capacity, c.frame_rest), c.want) << c.what;
  }
}

TEST(GrowingBuffer, GrownKeepsTheBytesAndEmptiesTheOld) {
  std::vector<std::uint8_t> data{1, 2, 3};
  std::vector<std::uint8_t> bigger = grown(data, 1 * MiB);
  EXPECT_EQ(bigger, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_GE(bigger.capacity(), 1 * MiB);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(data.capacity(), 0u);
}

class GrowingBufferTest : public RuntimeTest {};

TEST_F(GrowingBufferTest, ALargeBufferGrowsOnThePoolAndASmallOneNotAtAll) {
  run([this]() -> Awaitable<void> {
    const Executor strand = new_strand(ex());
    auto task = spawn_on(strand, [&]() -> Awaitable<void> {
      std::string small(100 * KiB, 's');
      const char* before = small.data();
      co_await grow_for_read(GROWTH, small, 16 * MiB);
      EXPECT_EQ(small.data(), before);  // left for the read to grow

      std::string large(300 * KiB, 'x');
      large.back() = 'y';
      co_await grow_for_read(GROWTH, large, 16 * MiB);
      EXPECT_EQ(large.size(), 300 * KiB);
      EXPECT_EQ(large.back(), 'y');
      EXPECT_GE(large.capacity(), 300 * KiB + GROWTH.read);
    });
    EXPECT_EQ(co_await task.join(), TaskEnd::completed);
  }());
}

// Records the thread it is destroyed on.
struct Marked {
  explicit Marked(std::shared_ptr<std::atomic<std::thread::id>> on) : where(std::move(on)) {}
  Marked(Marked&&) = default;
  Marked& operator=(Marked&&) = default;
  ~Marked() {
    if (where) where->store(std::this_thread::get_id());
  }
  std::shared_ptr<std::atomic<std::thread::id>> where;
};

TEST_F(GrowingBufferTest, AValueReleasedOnThePoolIsDestroyedThereNotOnTheWorker) {
  run([this]() -> Awaitable<void> {
    auto where = std::make_shared<std::atomic<std::thread::id>>();
    std::thread::id worker;
    auto task = spawn_on(new_strand(ex()), [&]() -> Awaitable<void> {
      worker = std::this_thread::get_id();
      release_on_pool(co_await boost::asio::this_coro::executor, Marked(where));
      co_return;
    });
    EXPECT_EQ(co_await task.join(), TaskEnd::completed);
    EXPECT_TRUE(co_await until([&] { return where->load() != std::thread::id(); }));
    EXPECT_NE(where->load(), worker);
  }());
}

TEST(ReleaseWithoutPool, AValueIsDestroyedInPlaceOnAPlainContext) {
  boost::asio::io_context ctx(1);
  auto where = std::make_shared<std::atomic<std::thread::id>>();
  release_on_pool(ctx.get_executor(), Marked(where));
  EXPECT_EQ(where->load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace qm::runtime::testing
