// Keeps what a forked child's fork handler takes out of use. The value is moved in and never
// read, freed or destroyed, so its memory stays reachable to a leak checker, and keeping it
// allocates nothing: a parent thread may have held the allocator's lock at the fork (a
// sanitizer's allocator guards none of its locks across a fork).
//
// Used by both simulators' fork handlers, where the forking thread is the only one. Holds the
// values of kSlots nested forks; a deeper fork overwrites the last slot.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace hipsim {

template <typename T, std::size_t kSlots = 4>
class ForkKept {
 public:
  // Leaves value moved-from, which for the standard containers is empty.
  void keep(T& value) noexcept {
    const std::size_t slot = used_ < kSlots ? used_++ : kSlots - 1;
    new (slots_[slot].bytes) T(std::move(value));
  }

 private:
  struct Slot {
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  Slot slots_[kSlots];
  std::size_t used_ = 0;
};

}  // namespace hipsim
