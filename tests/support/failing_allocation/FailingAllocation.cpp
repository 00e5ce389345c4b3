/*
 * Replaces the global operator new and delete so that a test can make one chosen allocation of its
 * own thread fail. Every new form counts the allocation per thread; when the armed count is
 * reached, the throwing forms throw std::bad_alloc and the nothrow forms return null.
 * failAllocation arms a failure, and disarmAllocationFailure disarms and tells whether it fired.
 * Every delete frees with std::free, matching the malloc and posix_memalign used here.
 */
#include "FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace libtessel::test {
namespace {

// Plain thread-locals: reaching them allocates nothing.
thread_local uint64_t tAllocations = 0;
// The absolute allocation count at which the next failure fires, set relative to tAllocations by
// failAllocation.
thread_local uint64_t tFailAt = 0;  // 0: none armed
thread_local bool tFailed = false;

// Counts the allocation; true when it is the armed one.
bool failsNow() {
  ++tAllocations;
  if (tFailAt == 0 || tAllocations != tFailAt) {
    return false;
  }
  // Firing clears the arming, so exactly one allocation fails per arming and later ones succeed
  // again.
  tFailAt = 0;
  tFailed = true;
  return true;
}

void* allocate(std::size_t size) noexcept {
  if (failsNow()) {
    return nullptr;
  }
  // A zero size still asks for one byte, since malloc(0) may return null, which would read as a
  // failure.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (failsNow()) {
    return nullptr;
  }
  const auto align = static_cast<std::size_t>(alignment);
  void* p = nullptr;
  // posix_memalign needs an alignment of at least sizeof(void*), so a smaller requested alignment
  // is raised to it.
  return posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) ==
                 0
             ? p
             : nullptr;
}

void* allocateOrThrow(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  void* p = allocateAligned(size, alignment);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

void failAllocation(uint64_t nth) {
  tFailed = false;
  // For example, with 10 allocations made so far, nth 3 arms the 13th, the third after this call;
  // nth 0 disarms. tFailed is cleared so an earlier firing is not reported.
  tFailAt = nth == 0 ? 0 : tAllocations + nth;
}

bool disarmAllocationFailure() {
  tFailAt = 0;
  // Reports whether the armed allocation was actually reached before the arming is dropped.
  const bool failed = tFailed;
  tFailed = false;
  return failed;
}

uint64_t allocationsOfThisThread() { return tAllocations; }

}  // namespace libtessel::test

using libtessel::test::allocateAlignedOrThrow;
using libtessel::test::allocateOrThrow;

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return libtessel::test::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return libtessel::test::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return libtessel::test::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return libtessel::test::allocateAligned(size, alignment);
}

// Every form of delete, so that none reaches a default (or a sanitizer's) that did not allocate.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
