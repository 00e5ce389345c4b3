#include "Counters.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace rocprofsim::detail {
namespace {

constexpr std::size_t kFns = static_cast<std::size_t>(Fn::kCount);
constexpr std::size_t kSlots = kFns + static_cast<std::size_t>(Event::kCount);

constexpr std::array<std::string_view, kFns> kNames = {
    "rocprofiler_is_initialized",
    "rocprofiler_force_configure",
    "rocprofiler_create_context",
    "rocprofiler_configure_callback_tracing_service",
    "rocprofiler_create_buffer",
    "rocprofiler_configure_buffer_tracing_service",
    "rocprofiler_context_is_valid",
    "rocprofiler_start_context",
    "rocprofiler_stop_context",
    "rocprofiler_flush_buffer",
    "rocprofiler_query_available_agents",
    "rocprofiler_iterate_callback_tracing_kind_operation_args",
    "rocprofiler_get_status_string",
    "rocprofiler_get_timestamp",
    "rocprofiler_iterate_callback_tracing_kinds",
    "rocprofiler_iterate_callback_tracing_kind_operations",
    "rocprofiler_query_callback_tracing_kind_name",
    "rocprofiler_query_callback_tracing_kind_operation_name",
    "rocprofiler_iterate_buffer_tracing_kinds",
    "rocprofiler_iterate_buffer_tracing_kind_operations",
    "rocprofiler_query_buffer_tracing_kind_name",
    "rocprofiler_query_buffer_tracing_kind_operation_name",
};

struct alignas(64) Block {
  std::array<std::atomic<std::uint64_t>, kSlots> values{};
};

// Never destroyed: threads may count during static destruction.
struct Registry {
  std::mutex mutex;
  std::vector<Block*> blocks;  // guarded by mutex
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

Block& myBlock() {
  thread_local Block* block = nullptr;
  if (block == nullptr) {
    block = new Block;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.blocks.push_back(block);
  }
  return *block;
}

void add(std::size_t slot, std::uint64_t n) {
  // Only this thread writes its block, so a relaxed load and store are enough.
  std::atomic<std::uint64_t>& value = myBlock().values[slot];
  value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::uint64_t sum(std::size_t slot) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::uint64_t total = 0;
  for (const Block* block : r.blocks) {
    total += block->values[slot].load(std::memory_order_relaxed);
  }
  return total;
}

std::size_t slotOf(Event event) { return kFns + static_cast<std::size_t>(event); }

}  // namespace

std::string_view functionName(Fn fn) noexcept { return kNames[static_cast<std::size_t>(fn)]; }

std::optional<Fn> functionByName(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kFns; ++i) {
    if (kNames[i] == name) {
      return static_cast<Fn>(i);
    }
  }
  return std::nullopt;
}

void count(Fn fn) noexcept { add(static_cast<std::size_t>(fn), 1); }
void count(Event event, std::uint64_t n) noexcept { add(slotOf(event), n); }
std::uint64_t total(Fn fn) noexcept { return sum(static_cast<std::size_t>(fn)); }
std::uint64_t total(Event event) noexcept { return sum(slotOf(event)); }

void resetCounters() noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (Block* block : r.blocks) {
    for (std::atomic<std::uint64_t>& value : block->values) {
      value.store(0, std::memory_order_relaxed);
    }
  }
}

}  // namespace rocprofsim::detail
