// Describes the calling process and thread (ids, names, ancestry) for log prefixes, trace
// rows and daemon registration. Linux only; reads /proc and the thread library.
//
// Safe from any thread. Ids are cached per thread (thread-local, no locks); the ancestry
// walk and the name lookups read /proc afresh on every call. Nothing here throws for bad
// or missing system data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace libtessel {

// getpid(); the calling thread's cached value when there is one. With cache false a
// fresh value is not stored (an already cached one is still returned).
int32_t processId(bool cache = true);

// The kernel thread id (gettid), truncated to 32 bits; cached like processId.
int32_t systemThreadId(bool cache = true);

// Low 32 bits of pthread_self(), always cached: a process-local id, not a kernel id.
int32_t threadId();

// Forgets the calling thread's cached ids, so the next calls ask the system again.
void resetTLS();

// Names the calling thread; false when the thread library refuses (for instance a name of
// 16 bytes or more), leaving the old name in place.
bool setThreadName(const std::string& name);

// The calling thread's name, or "Unknown" when it cannot be read.
std::string getThreadName();

// Inode of /proc/self/ns/pid into ns; returns 0, or -1 (ns untouched) when unreadable.
int32_t pidNamespace(uint64_t& ns);

// Base name of the first command-line argument of pid (cut at white space); "" with a
// line on stderr when it cannot be read.
std::string processName(int32_t pid);

// (pid, command) of the calling process and then of each ancestor, at most 11 entries,
// never process 1. A process whose stat cannot be read ends the walk with an empty command.
std::vector<std::pair<int32_t, std::string>> pidCommandPairsOfAncestors();

}  // namespace libtessel
