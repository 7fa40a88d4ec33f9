// Spawning, aborting and joining tasks, the per-context task registry, the
// strands that spread tasks over a Runtime's workers and the offload pool's
// executors (the Runtime itself is in runtime.cpp).
//
// A task is co_spawn'ed with a completion handler bound to its strand and to
// the task's own cancellation signal. abort() posts the emission of that
// signal to the strand, so the signal is only ever touched there, and skips
// it once the task has ended. Each io_context carries a registry service
// listing its live tasks, so that the runtime can abort them all at
// shutdown (otherwise tasks parked on queues would keep their frames alive
// past the end of the context).
#include "qm/runtime/task.hpp"

#include "qm/runtime/offload.hpp"
#include "qm/runtime/worker_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace asio = boost::asio;

namespace qm::runtime {

using detail::log_line;
using detail::WorkerContexts;
using detail::WorkerGroup;

asio::execution_context::id WorkerGroup::id;
asio::execution_context::id detail::OffloadCounter::id;

namespace {

std::mutex g_log_mu;
std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void detail::log_line(std::string_view line) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lk(g_log_mu);
    sink = log_sink();
  }
  if (sink) {
    sink(line);
    return;
  }
  std::lock_guard lk(g_log_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

namespace {
class TaskRegistry;
}  // namespace

struct TaskHandle::State {
  State(Executor s, std::string_view n) : strand(std::move(s)), name(n) {}

  Executor strand;
  std::string name;
  asio::cancellation_signal signal;  // emitted only on the strand
  std::atomic<bool> abort_requested{false};

  mutable std::mutex mu;
  bool done = false;
  TaskEnd end = TaskEnd::completed;
  detail::WaitList joiners;

  TaskRegistry* registry = nullptr;
  std::list<std::weak_ptr<State>>::iterator reg_pos;

  void finish(std::exception_ptr e);
};

namespace {

class TaskRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<TaskHandle::State>& st) {
    std::lock_guard lk(mu_);
    st->registry = this;
    st->reg_pos = tasks_.insert(tasks_.end(), st);
  }
  void remove(TaskHandle::State& st) {
    std::lock_guard lk(mu_);
    tasks_.erase(st.reg_pos);
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }
  std::vector<std::shared_ptr<TaskHandle::State>> snapshot() const {
    std::vector<std::shared_ptr<TaskHandle::State>> out;
    std::lock_guard lk(mu_);
    for (auto& w : tasks_)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

 private:
  void shutdown() override {}
  mutable std::mutex mu_;
  std::list<std::weak_ptr<TaskHandle::State>> tasks_;
};

asio::execution_context::id TaskRegistry::id;

asio::execution_context& context_of(const Executor& ex) {
  return asio::query(ex, asio::execution::context);
}

bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& me) {
    return is_abort(me.first_exception());
  } catch (...) {
  }
  return false;
}

void request_abort(const std::shared_ptr<TaskHandle::State>& st) {
  if (st->abort_requested.exchange(true)) return;
  asio::post(st->strand, [st] {
    bool done;
    {
      std::lock_guard lk(st->mu);
      done = st->done;
    }
    if (!done) st->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

void TaskHandle::State::finish(std::exception_ptr e) {
  TaskEnd how = TaskEnd::completed;
  if (e) {
    std::string what;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() == asio::error::operation_aborted && abort_requested.load()) how = TaskEnd::aborted;
      else what = se.what();
    } catch (const asio::multiple_exceptions& me) {
      // Several branches of a parallel wait failed at once; the first one
      // tells what happened (an abort cancels every branch).
      if (abort_requested.load() && is_abort(me.first_exception())) how = TaskEnd::aborted;
      else what = me.what();
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "an exception that is not a std::exception";
    }
    if (how != TaskEnd::aborted) {
      how = TaskEnd::failed;
      log_line("task " + name + " failed: " + what);
    }
  }
  // Leave the registry first, so that a joiner woken below already sees the
  // task gone from live_task_count.
  if (registry) registry->remove(*this);
  detail::Wakeups woken;
  std::lock_guard lk(mu);
  done = true;
  end = how;
  joiners.wake_all(woken);
}

TaskHandle spawn_on(Executor strand, Awaitable<void> task, std::string_view name) {
  auto st = std::make_shared<TaskHandle::State>(strand, name);
  asio::use_service<TaskRegistry>(context_of(strand)).add(st);
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     st->signal.slot(),
                     asio::bind_executor(strand, [st](std::exception_ptr e) { st->finish(e); })));
  return TaskHandle(std::move(st));
}

namespace {

WorkerContexts* group_of(const Executor& ex) {
  asio::execution_context& ctx = context_of(ex);
  if (!asio::has_service<WorkerGroup>(ctx)) return nullptr;
  return asio::use_service<WorkerGroup>(ctx).group.get();
}

// The contexts `ex` stands for: its whole worker group, or its own context.
std::vector<asio::execution_context*> contexts_of(const Executor& ex) {
  WorkerContexts* group = group_of(ex);
  if (group == nullptr) return {&context_of(ex)};
  return std::vector<asio::execution_context*>(group->contexts.begin(), group->contexts.end());
}

}  // namespace

std::optional<Executor> offload_pool(const Executor& ex) {
  WorkerContexts* group = group_of(ex);
  if (group == nullptr) return std::nullopt;
  return Executor(group->pool->get_executor());
}

std::optional<Executor> offload_strand(const Executor& ex) {
  WorkerContexts* group = group_of(ex);
  if (group == nullptr) return std::nullopt;
  return Executor(asio::make_strand(group->pool->get_executor()));
}

namespace detail {

OffloadCount::OffloadCount(const Executor& pool) {
  asio::execution_context& ctx = context_of(pool);
  if (!asio::has_service<OffloadCounter>(ctx)) return;
  count_ = asio::use_service<OffloadCounter>(ctx).count;
  count_->fetch_add(1, std::memory_order_relaxed);
}

OffloadCount::~OffloadCount() {
  if (count_) count_->fetch_sub(1, std::memory_order_release);
}

}  // namespace detail

Executor new_strand(const Executor& ex) {
  // A worker's own executor (not a strand on it): the next worker in turn,
  // so that connections and the tasks started for the whole daemon spread
  // over the threads. A strand's work stays on its worker: a task started
  // from a connection's strand runs beside it.
  if (ex.target<asio::io_context::executor_type>() != nullptr) {
    if (WorkerContexts* group = group_of(ex)) return asio::make_strand(group->pick().get_executor());
  }
  // A fresh strand on the underlying io_context: wrapping the caller's own
  // strand would serialise the new task with its parent.
  //
  // The strand's executor says its work continues the current handler: when
  // a strand has more to run after a handler (a task woke another task of
  // the same strand, a reader handed a frame to its connection), it is
  // queued on the thread that ran it, which picks it up next, instead of
  // being posted to the pool with a wake-up of an idle worker (a futex and
  // an interrupt of the reactor each time). A backlog still spreads: a worker
  // that finds more queued work wakes another.
  using IoExecutor = asio::io_context::executor_type;
  auto continuing = [](const IoExecutor& e) {
    return asio::make_strand(asio::prefer(e, asio::execution::relationship.continuation));
  };
  if (auto* s = ex.target<asio::strand<IoExecutor>>()) return continuing(s->get_inner_executor());
  if (auto* e = ex.target<IoExecutor>()) return continuing(*e);
  return asio::make_strand(ex);
}

Executor least_placed_strand(const Executor& ex) {
  WorkerContexts* group = group_of(ex);
  if (group == nullptr) return new_strand(ex);
  // A strand made from a worker's own executor would go to the next worker
  // in turn: made from a strand on the chosen one, it stays there.
  return new_strand(asio::make_strand(group->contexts[group->least_placed()]->get_executor()));
}

Placement hold_place(const Executor& strand) {
  asio::execution_context& ctx = context_of(strand);
  if (!asio::has_service<WorkerGroup>(ctx)) return Placement(nullptr, 0);
  std::shared_ptr<WorkerContexts> group = asio::use_service<WorkerGroup>(ctx).group;
  for (std::size_t worker = 0; worker < group->contexts.size(); ++worker) {
    if (group->contexts[worker] != &ctx) continue;
    group->placed[worker].fetch_add(1, std::memory_order_relaxed);
    return Placement(std::move(group), worker);
  }
  return Placement(nullptr, 0);
}

std::vector<std::size_t> placements(const Executor& ex) {
  WorkerContexts* group = group_of(ex);
  if (group == nullptr) return {};
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < group->contexts.size(); ++i) out.push_back(group->placed[i].load());
  return out;
}

Placement::~Placement() {
  if (group_) static_cast<WorkerContexts*>(group_.get())->placed[worker_].fetch_sub(1, std::memory_order_relaxed);
}

Placement::Placement(std::shared_ptr<void> group, std::size_t worker) : group_(std::move(group)), worker_(worker) {}

TaskHandle spawn(Executor ex, Awaitable<void> task, std::string_view name) {
  return spawn_on(new_strand(ex), std::move(task), name);
}

void TaskHandle::abort() const {
  if (st_) request_abort(st_);
}

bool TaskHandle::finished() const {
  if (!st_) return true;
  std::lock_guard lk(st_->mu);
  return st_->done;
}

namespace {
bool task_done(const TaskHandle::State& s) { return s.done; }
using JoinCondition =
    detail::GuardedCondition<TaskHandle::State, &task_done, &TaskHandle::State::joiners>;

Awaitable<TaskEnd> join_impl(std::shared_ptr<TaskHandle::State> st) {
  if (!st) co_return TaskEnd::completed;
  JoinCondition cond(st);
  co_await detail::wait_ready(cond);
  std::lock_guard lk(st->mu);
  co_return st->end;
}
}  // namespace

Awaitable<TaskEnd> TaskHandle::join() const { return join_impl(st_); }

void TaskHandle::attach(const std::shared_ptr<detail::Waiter>& w) {
  if (!st_) {
    detail::wake(*w);
    return;
  }
  detail::Wakeups woken;
  std::lock_guard lk(st_->mu);
  if (st_->done)
    woken.claim(w);
  else
    st_->joiners.add(w);
}

void TaskHandle::detach(const detail::Waiter* w) noexcept {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  st_->joiners.remove(w);
}

void set_task_log(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_log_mu);
  log_sink() = std::move(sink);
}

std::size_t live_task_count(const Executor& ex) {
  std::size_t n = 0;
  for (asio::execution_context* ctx : contexts_of(ex)) n += asio::use_service<TaskRegistry>(*ctx).size();
  return n;
}

void abort_all_tasks(const Executor& ex) {
  for (asio::execution_context* ctx : contexts_of(ex)) {
    for (auto& st : asio::use_service<TaskRegistry>(*ctx).snapshot()) request_abort(st);
  }
}

}  // namespace qm::runtime
