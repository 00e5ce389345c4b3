// Per-call figures of a threaded benchmark: each thread times its own calls, so the counters
// tell the cost of one call on one thread (Google Benchmark's time columns of a threaded run
// are throughput). Include in one source file per benchmark program: it replaces the global
// operator new to count the allocations of each thread.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>

namespace tessel_bench {

inline thread_local int64_t allocationsOfThread = 0;

inline int64_t threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// What one thread spent in its timed parts: wall time, its own CPU time (without waits for a
// CPU on a loaded machine) and its allocations.
struct Spent {
  double wallNs = 0;
  double cpuNs = 0;
  int64_t allocations = 0;

  template <typename Body>
  void add(Body body) {
    const int64_t allocationsBefore = allocationsOfThread;
    const int64_t cpu = threadCpuNs();
    const auto wall = std::chrono::steady_clock::now();
    body();
    wallNs +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall).count();
    cpuNs += static_cast<double>(threadCpuNs() - cpu);
    allocations += allocationsOfThread - allocationsBefore;
  }
};

// ns_per_call, cpu_ns_per_call and allocs_per_call: each thread reports its own figures, the
// run shows their mean.
inline void reportPerCall(benchmark::State& state, const Spent& spent, double calls) {
  const auto perCall = [&](double value) {
    return benchmark::Counter(value / calls, benchmark::Counter::kAvgThreads);
  };
  state.counters["ns_per_call"] = perCall(spent.wallNs);
  state.counters["cpu_ns_per_call"] = perCall(spent.cpuNs);
  state.counters["allocs_per_call"] = perCall(static_cast<double>(spent.allocations));
}

}  // namespace tessel_bench

// None of the replacements is inlined: the compiler would see malloc() paired with operator
// delete, or free() with operator new, and warn of a mismatch that is not there.
__attribute__((noinline)) void* operator new(size_t size) {
  ++tessel_bench::allocationsOfThread;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
