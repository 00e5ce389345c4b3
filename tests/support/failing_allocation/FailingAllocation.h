// Makes one chosen allocation of one thread fail, for cases that run out of memory at an exact
// point: the allocation functions (every form of operator new and delete) are replaced by ones
// that count the calling thread's allocations and fail the armed one.
//
// The replacement is process-wide, so only a test program of its own links it (the
// tessel_failing_allocation objects). The counts and the armed failure belong to each thread:
// other threads allocate as usual. Nothing here allocates.
#pragma once

#include <cstdint>

namespace libtessel::test {

// The nth allocation (1: the next one) that the calling thread makes from now on fails:
// std::bad_alloc, or null from a nothrow form. Replaces a failure armed before.
void failAllocation(uint64_t nth);

// Cancels the calling thread's armed failure; answers whether it had happened.
bool disarmAllocationFailure();

// Allocations the calling thread has asked for so far, failed ones included.
uint64_t allocationsOfThisThread();

// Arms a failure for the scope of one statement or block and cancels it after.
class FailedAllocation {
 public:
  explicit FailedAllocation(uint64_t nth) { failAllocation(nth); }
  ~FailedAllocation() { disarmAllocationFailure(); }
  FailedAllocation(const FailedAllocation&) = delete;
  FailedAllocation& operator=(const FailedAllocation&) = delete;
};

}  // namespace libtessel::test
