// What the task functions and the Runtime share inside this module: the
// group of worker contexts of one Runtime, carried by each of its contexts
// as a service, the count of its offloaded work, and the task log's one
// line.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace qm::runtime::detail {

// The worker contexts of one Runtime (one thread each) and its offload pool.
// Every worker context carries this service, so that a strand made from a
// worker's own executor goes to the next worker in turn, the task counts and
// aborts reach all of them, and work can be sent to the pool.
struct WorkerContexts {
  std::vector<boost::asio::io_context*> contexts;  // set before any thread starts
  boost::asio::io_context* pool = nullptr;
  std::atomic<std::size_t> next{0};
  // Live places (Placement) per worker, in the order of `contexts`.
  std::unique_ptr<std::atomic<std::size_t>[]> placed;

  boost::asio::io_context& pick() { return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]; }
  // The worker holding the fewest places; the first of them on a tie.
  std::size_t least_placed() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < contexts.size(); ++i) {
      if (placed[i].load(std::memory_order_relaxed) < placed[best].load(std::memory_order_relaxed)) best = i;
    }
    return best;
  }
};

class WorkerGroup : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit WorkerGroup(boost::asio::execution_context& ctx) : service(ctx) {}
  std::shared_ptr<WorkerContexts> group;  // set by the Runtime before its threads start

 private:
  void shutdown() override {}
};

// On a Runtime's offload pool context: the count of offloaded work items in
// flight there (OffloadCount, offload.hpp), which its shutdown waits for.
class OffloadCounter : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit OffloadCounter(boost::asio::execution_context& ctx) : service(ctx) {}
  const std::shared_ptr<std::atomic<std::size_t>> count = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  void shutdown() override {}
};

// One line to the task log (set_task_log), or to standard error without one.
void log_line(std::string_view line);

}  // namespace qm::runtime::detail
