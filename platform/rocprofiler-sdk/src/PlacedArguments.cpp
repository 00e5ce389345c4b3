/*
 * Each thread lazily maps one region of kSlots page pairs, makes the second page of each pair
 * PROT_NONE, and copies every argument so its last byte sits just before a guard page. Slots are
 * taken and returned as a stack: the constructor takes one per argument and the destructor
 * releases that many, so objects on one thread must end in reverse order of creation.
 */
#include "PlacedArguments.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace rocprofsim::detail {

namespace {

// A thread's slots: pairs of a writable page and an unreadable one after it.
class SlotPages {
 public:
  static constexpr std::size_t kSlots = 16;

  SlotPages() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* base = mmap(nullptr, 2 * kSlots * page_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      throw std::system_error(errno, std::generic_category(), "mapping argument pages");
    }
    base_ = static_cast<unsigned char*>(base);
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      if (mprotect(base_ + (2 * slot + 1) * page_, page_, PROT_NONE) != 0) {
        const int error = errno;
        munmap(base_, 2 * kSlots * page_);
        throw std::system_error(error, std::generic_category(), "guarding argument pages");
      }
    }
  }
  ~SlotPages() { munmap(base_, 2 * kSlots * page_); }

  SlotPages(const SlotPages&) = delete;
  SlotPages& operator=(const SlotPages&) = delete;

  // The value's bytes copied to the end of the next free slot's writable page.
  const void* place(const void* bytes, std::size_t size) {
    if (used_ == kSlots) {
      throw std::length_error("more arguments than argument slots");
    }
    // Slot n's writable page ends at 2n + 1 pages, where its guard page begins. With 4096-byte
    // pages, slot 1 ends at byte 12288.
    unsigned char* end = base_ + (2 * used_ + 1) * page_;
    ++used_;
    std::memcpy(end - size, bytes, size);
    return end - size;
  }
  void release(std::size_t count) { used_ -= count; }

 private:
  const std::size_t page_;
  unsigned char* base_ = nullptr;
  std::size_t used_ = 0;
};

SlotPages& threadPages() {
  static thread_local SlotPages pages;
  return pages;
}

}  // namespace

PlacedArguments::PlacedArguments(const std::vector<Arg>& args) {
  SlotPages& pages = threadPages();
  try {
    for (const Arg& arg : args) {
      values_.push_back(pages.place(arg.storage.data(), arg.size));
    }
  } catch (...) {
    // Only the slots already taken are returned before the exception leaves.
    pages.release(values_.size());
    throw;
  }
}

PlacedArguments::~PlacedArguments() { threadPages().release(values_.size()); }

}  // namespace rocprofsim::detail
