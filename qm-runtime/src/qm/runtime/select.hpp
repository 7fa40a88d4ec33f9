// Fair select over readiness.
//
//   switch (co_await select(ticks, rx, notify)) {
//     case 0: ticks.try_tick(); ...; break;
//     case 1: if (auto item = rx.try_recv()) ...; else /* ended */; break;
//     case 2: notify.try_take(); ...; break;
//   }
//
// `select` waits until at least one source is ready and returns the index of
// one of the ready sources, chosen at random among those ready at that
// moment, so no source can starve another. It consumes nothing: the caller
// takes from the chosen source (without waiting: it is ready) and the other
// sources keep what they have for the next select. Racing operations that
// consume (`a || b` over two receives) would lose the loser's item; racing
// readiness cannot.
//
// Every source is a Selectable: queue, watch and broadcast receivers, Notify,
// Interval, Deadline, SignalStream, TaskHandle. Cancellation (a task's abort)
// throws system_error(operation_aborted) from the select and takes nothing.
// The sources must outlive the select.
#pragma once

#include "qm/runtime/wait.hpp"

#include <concepts>
#include <cstddef>
#include <optional>
#include <vector>

namespace qm::runtime {

template <class... S>
  requires(sizeof...(S) > 0 && (std::derived_from<S, Selectable> && ...))
Awaitable<std::size_t> select(S&... sources) {
  return detail::select_ready(std::vector<Selectable*>{static_cast<Selectable*>(&sources)...});
}

// The same over a list built at run time (must not be empty).
inline Awaitable<std::size_t> select(std::vector<Selectable*> sources) {
  return detail::select_ready(std::move(sources));
}

// Runs `op` unless `stop` becomes ready first: true when `op` ended, false
// when `stop` was (or became) ready first, in which case `op` was cancelled
// (terminal) and has unwound before this returns; `op` is not started at all
// when `stop` is ready at the call. `stop` is only looked at, never consumed.
// An exception from `op` is rethrown. Use it for an operation that cannot be
// a Selectable itself (an accept, a connect) raced against a stop signal.
Awaitable<bool> until_ready(Selectable& stop, Awaitable<void> op);

template <class T>
Awaitable<std::optional<T>> until_ready(Selectable& stop, Awaitable<T> op) {
  std::optional<T> out;
  bool ended = co_await until_ready(stop, detail::store_result(std::move(op), out));
  if (!ended) out.reset();
  co_return out;
}

}  // namespace qm::runtime
