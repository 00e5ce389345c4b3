// The ROCm tracer's row lists: row pointers in chunks of one row block (RocprofRowBlocks.h),
// so that an append never copies the list, a whole list moves to another in constant time, and
// a chunk comes from the shared regions rather than from a mapping of its own.
//
// Used by RocprofLogger for its global list and for each thread buffer. Not thread-safe: the
// owner's mutex guards a list. Owns its chunks, not the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "RocprofRowBlocks.h"

struct rocprofBase;

namespace libtessel::detail {

class RowList {
  struct Chunk;

 public:
  class const_iterator {
   public:
    const_iterator(const Chunk* chunk, uint32_t index) : chunk_(chunk), index_(index) {}
    rocprofBase* operator*() const { return chunk_->rows[index_]; }
    const_iterator& operator++() {
      if (++index_ == chunk_->count) {
        chunk_ = chunk_->next;
        index_ = 0;
      }
      return *this;
    }
    bool operator==(const const_iterator& other) const {
      return chunk_ == other.chunk_ && index_ == other.index_;
    }

   private:
    const Chunk* chunk_;
    uint32_t index_;
  };

  RowList() = default;
  RowList(const RowList&) = delete;
  RowList& operator=(const RowList&) = delete;
  RowList(RowList&& other) noexcept { *this = std::move(other); }
  RowList& operator=(RowList&& other) noexcept {
    if (this != &other) {
      clear();
      std::swap(head_, other.head_);
      std::swap(tail_, other.tail_);
      std::swap(size_, other.size_);
    }
    return *this;
  }
  ~RowList() { clear(); }

  void push_back(rocprofBase* row) {
    if (tail_ == nullptr || tail_->count == kChunkRows) {
      addChunk();
    }
    tail_->rows[tail_->count++] = row;
    ++size_;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Forgets the rows (does not destroy them).
  void clear() {
    while (head_ != nullptr) {
      Chunk* chunk = std::exchange(head_, head_->next);
      chunk->~Chunk();
      giveBackRowBlock(chunk);
    }
    tail_ = nullptr;
    size_ = 0;
  }

  // Moves every row of `other` to the end of this list.
  void splice(RowList& other) {
    if (other.head_ == nullptr) {
      return;
    }
    if (tail_ == nullptr) {
      head_ = other.head_;
    } else {
      tail_->next = other.head_;
    }
    tail_ = other.tail_;
    size_ += other.size_;
    other.head_ = other.tail_ = nullptr;
    other.size_ = 0;
  }

  // Appends the rows to `out` and empties this list.
  void moveTo(std::vector<rocprofBase*>& out) {
    out.reserve(out.size() + size_);
    for (const Chunk* chunk = head_; chunk != nullptr; chunk = chunk->next) {
      out.insert(out.end(), chunk->rows, chunk->rows + chunk->count);
    }
    clear();
  }

  const_iterator begin() const { return {head_, 0}; }
  const_iterator end() const { return {nullptr, 0}; }

 private:
  struct Chunk {
    static constexpr uint32_t kRows = (kRowBlockBytes - 16) / sizeof(rocprofBase*);

    Chunk* next = nullptr;
    uint32_t count = 0;
    rocprofBase* rows[kRows];
  };
  static_assert(sizeof(Chunk) <= kRowBlockBytes);
  static constexpr uint32_t kChunkRows = Chunk::kRows;

  void addChunk() {
    auto* chunk = new (takeRowBlock()) Chunk;
    if (tail_ == nullptr) {
      head_ = chunk;
    } else {
      tail_->next = chunk;
    }
    tail_ = chunk;
  }

  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace libtessel::detail
