// Keeps a forked child of a process that set up the library from hanging on the parent's
// threads and locks.
//
// A child has only the thread that forked; the library's other threads, and any lock one of
// them held at the fork, are gone or stuck there. The child handler marks the process inert:
// the entry points, the exit hook and the tracer's callbacks test inForkedChild() and return
// at once, so the child takes no lock a parent thread may hold. The release paths of the
// tracer's row storage and of the session slots test it too: in a child, rows, blocks and
// slots released on its way out or when it destroys a trace the parent made are not given
// back (the memory goes with the process). A child may still make HIP calls and exit; it is
// not profiled. A child that execs starts afresh.
//
// The child handler also forgets the forking thread's cached process and thread ids and the
// parent's exit deadline, and makes the log observers' locks usable again, so that records made
// in the child work (when another parent thread was inside a log observer at the fork, the child
// keeps none of the parent's observers: that call never ends there); their local time comes from
// the zone the prepare handler remembered, not from the C library's time-zone functions, whose lock
// a parent thread may have held. The prepare handler takes only the log observer set's lock, which
// is never held for long (never while an observer runs): a lock taken before every fork must not
// stall fork+exec behind a memory profile or a flush.
//
// Thread-safety: installForkHandlers may be called from any thread, any number of times; it
// registers once. inForkedChild is one relaxed atomic load.
#pragma once

#include <atomic>

namespace libtessel {

namespace detail {
inline std::atomic<bool> forkedChild{false};
}  // namespace detail

inline bool inForkedChild() noexcept { return detail::forkedChild.load(std::memory_order_relaxed); }

// Registers the fork handlers with pthread_atfork, once per process.
void installForkHandlers();

}  // namespace libtessel
