// Keeps what a forked child's fork handler takes out of use, without touching it. A parent
// thread may have been changing the value at the fork, so what it points to may be half
// updated or already freed (clearing a std::map frees its nodes before it marks the map
// empty). Even moving reads or writes it: a moved std::map rewrites its root node's parent
// link. So keep() copies only the value's own bytes into a block and builds a fresh, empty
// value in its place; no node, element or buffer of the old value is read or written.
//
// A block's bytes are never used as a T again: the old value is never read, freed or
// destroyed, but what it points to stays reachable from the block, so a leak checker does not
// report it. Keeping allocates nothing: a parent thread may have held the allocator's lock at
// the fork (a sanitizer's allocator guards none of its locks across a fork). The block is
// made beforehand by prepare(), from a prepare fork handler, and each child links its block
// to those its ancestors filled, so nested forks keep every level's value.
//
// Used by the simulators' fork handlers: prepare() on the forking thread, from any number of
// threads forking at once; keep() in the child, where the forking thread is the only one.
// Lives as long as its owner, which the simulators never destroy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace hipsim {

template <typename T>
class ForkKept {
  // The fresh value must be made without allocating or throwing, as the standard
  // containers' default constructors are.
  static_assert(std::is_nothrow_default_constructible_v<T>);

 public:
  // Makes sure a block waits for the next child. Allocates only when there is none: once per
  // process that forks, as a child's handler takes the block it inherited.
  void prepare() noexcept {
    if (spare_.load(std::memory_order_acquire) != nullptr) {
      return;
    }
    Block* const block = new (std::nothrow) Block;
    Block* expected = nullptr;
    if (block != nullptr &&
        !spare_.compare_exchange_strong(expected, block, std::memory_order_acq_rel)) {
      delete block;  // another forking thread made one first
    }
  }

  // Leaves value empty. Its old object ends here without its destructor running: the
  // placement new reuses its storage, and its bytes live on only in the block. Without a
  // block (its allocation failed) the old value is dropped unread: a leak, never a fault.
  void keep(T& value) noexcept {
    // Through void pointers: a T is copied as plain bytes on purpose.
    void* const object = static_cast<void*>(std::addressof(value));
    if (Block* const block = spare_.exchange(nullptr, std::memory_order_acquire)) {
      std::memcpy(block->bytes, object, sizeof(T));
      block->older = kept_;
      kept_ = block;
    }
    ::new (object) T();
  }

 private:
  struct Block {
    alignas(T) std::byte bytes[sizeof(T)];
    Block* older = nullptr;
  };
  std::atomic<Block*> spare_{nullptr};
  Block* kept_ = nullptr;  // the newest first; changed only in a child's fork handler
};

}  // namespace hipsim
