// Marks the threads the library starts itself (the loader thread, the on-demand loop,
// memory-profile and collection threads), so that the exit hook can tell when the process
// ends on one of them: a client callback that calls exit() there must not wait for the very
// thread it runs on, nor for a lock that thread holds.
//
// Thread-safety: each mark belongs to its thread.
#pragma once

namespace libtessel {

// Called first thing on a thread the library started.
void markLibraryThread() noexcept;
// Whether the calling thread is one the library started.
bool onLibraryThread() noexcept;

}  // namespace libtessel
