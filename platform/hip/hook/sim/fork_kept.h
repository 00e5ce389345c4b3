// Keeps what a forked child's fork handler takes out of use, without touching it. A parent
// thread may have been changing the value at the fork, so what it points to may be half
// updated or already freed (clearing a std::map frees its nodes before it marks the map
// empty). Even moving reads or writes it: a moved std::map rewrites its root node's parent
// link. So keep() copies only the value's own bytes into a slot and builds a fresh, empty
// value in its place; no node, element or buffer of the old value is read or written.
//
// The slot's bytes are never used as a T again: the old value is never read, freed or
// destroyed, but what it points to stays reachable from the slot, so a leak checker does not
// report it. Keeping allocates nothing: a parent thread may have held the allocator's lock at
// the fork (a sanitizer's allocator guards none of its locks across a fork).
//
// Used by the simulators' fork handlers, where the forking thread is the only one. Holds the
// values of kSlots nested forks; a deeper fork overwrites the last slot.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace hipsim {

template <typename T, std::size_t kSlots = 4>
class ForkKept {
  // The fresh value must be made without allocating or throwing, as the standard
  // containers' default constructors are.
  static_assert(std::is_nothrow_default_constructible_v<T>);

 public:
  // Leaves value empty. Its old object ends here without its destructor running: the
  // placement new reuses its storage, and its bytes live on only in the slot.
  void keep(T& value) noexcept {
    const std::size_t slot = used_ < kSlots ? used_++ : kSlots - 1;
    // Through void pointers: a T is copied as plain bytes on purpose.
    void* const object = static_cast<void*>(std::addressof(value));
    std::memcpy(slots_[slot].bytes, object, sizeof(T));
    ::new (object) T();
  }

 private:
  struct Slot {
    alignas(T) std::byte bytes[sizeof(T)];
  };
  Slot slots_[kSlots];
  std::size_t used_ = 0;
};

}  // namespace hipsim
