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

}  // namespace qm::runtime
