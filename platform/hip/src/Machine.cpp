/*
 * Implements the one simulated GPU machine: device properties built from SIM_GPU_COUNT, per-call
 * counters and injected failures, streams, fake device allocations and a fixed kernel table.
 * Runtime calls first pass through enter() for counting and failure injection, then use the
 * stream, allocation and kernel lookups, while test controls change the same state under mutex_.
 * Streams and kernels are published by an atomic count stored after their slots are written, so
 * find() and kernelId() can read them without the lock. reset() rebuilds the configurable state
 * and bumps the generation, which threadState() checks on each thread's next use.
 */
#include "Machine.h"

#include <pthread.h>
#include <sim/per_thread_counters.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hipsim::detail {
namespace {

// Reported until setVersions() changes them; resetLocked() restores both.
constexpr int kDefaultRuntimeVersion = 60443483;
constexpr int kDefaultDriverVersion = 60443483;
constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kKiB = std::size_t{1} << 10;
// Fake device memory: a range no host allocation comes near (below the usual heap, stack and
// library mappings and outside the sanitizers' application ranges), 256 GiB per device.
constexpr std::uintptr_t kDeviceMemoryBase = std::uintptr_t{1} << 44;
// Each device's range is 2^38 bytes (256 GiB): device d starts at 2^44 + d * 2^38, so device 1
// starts at 2^44 + 2^38, and addressDevice() recovers d with one shift.
constexpr unsigned kDeviceRangeBits = 38;
// Every allocation starts on a 256-byte boundary: a 300-byte request advances its device's offset
// by 512, a 0-byte one by 256.
constexpr std::uintptr_t kAllocationAlignment = 256;
// Fixed capacity of the kernel table; its slots never move, because their addresses serve as
// kernel function addresses.
constexpr std::size_t kMaxKernels = 4096;
// Queues of the null streams are numbered by device; queues of created streams follow.
constexpr std::uint64_t kFirstStreamQueue = 0x100;

// The machine the fork handler starts afresh; set before the handler is registered, so that
// the handler never waits for the machine's construction.
Machine* gForkTarget = nullptr;

// Turns a Call into its slot in next_ and in the call counters; slots run up to kLaunchKernel,
// which sizes kCallKinds.
std::size_t index(Call call) { return static_cast<std::size_t>(call); }

// Tag type that gives this set of per-thread counters, one per Call kind, an instantiation of its
// own.
struct CallCountsTag;
using CallCounts = hipsim::PerThreadCounters<CallCountsTag, kCallKinds>;

// SIM_GPU_COUNT: unset means no GPU. Any other value must be a whole decimal number in
// [0, kMaxDevices]; a bad one ends the process with status 2 rather than quietly giving a
// machine without GPUs, whose tests would all skip.
int countFromEnvironment() {
  const char* text = std::getenv("SIM_GPU_COUNT");
  if (text == nullptr) {
    return 0;
  }
  int n = 0;
  // An empty value is rejected outright; the loop alone would accept it as 0.
  bool valid = *text != '\0';
  for (const char* c = text; valid && *c != '\0'; ++c) {
    valid = *c >= '0' && *c <= '9';
    n = n * 10 + (*c - '0');
    // n is checked after every digit, so it stays near kMaxDevices and cannot overflow; "07" is
    // accepted as 7, while "3x" or " 3" end the loop as invalid.
    valid = valid && n <= kMaxDevices;
  }
  if (!valid) {
    std::fprintf(stderr,
                 "SIM_GPU_COUNT=\"%s\" is not a GPU count: set it to a whole number from 0 to "
                 "%d, or unset it for none\n",
                 text, kMaxDevices);
    // Not exit(): its handlers could make HIP calls into the machine being built.
    std::_Exit(2);
  }
  return n;
}

}  // namespace

// Device 1, for example, gets 80 GiB of global memory, minor version 0, 106 multiprocessors and 96
// KiB of shared memory per multiprocessor; device 4 gets 64 GiB, minor 4 and 112 multiprocessors.
// Memory repeats every 4 indices, minor version and shared memory every 2.
hipDeviceProp_t defaultProperties(int device) noexcept {
  hipDeviceProp_t prop{};
  std::snprintf(prop.name, sizeof(prop.name), "Tessel Simulated GPU %d", device);
  prop.totalGlobalMem = (64 + 16 * static_cast<std::size_t>(device % 4)) * kGiB;
  prop.sharedMemPerBlock = 64 * kKiB;
  prop.regsPerBlock = 65536;
  prop.warpSize = 64;
  prop.maxThreadsPerBlock = 1024;
  prop.major = 9;
  prop.minor = device % 2 == 0 ? 4 : 0;
  prop.multiProcessorCount = 104 + 2 * device;
  prop.maxThreadsPerMultiProcessor = 2048;
  prop.maxSharedMemoryPerMultiProcessor = (64 + 32 * static_cast<std::size_t>(device % 2)) * kKiB;
  return prop;
}

// A thread's state starts at generation 0 and the machine's at 1, so a thread's first call also
// clears it to device 0 and no pending error. Calling this creates the machine if it does not
// exist yet.
ThreadState& threadState() noexcept {
  thread_local ThreadState state;
  const std::uint64_t generation = Machine::instance().generation();
  if (state.generation != generation) {
    state = ThreadState{generation, 0, hipSuccess};
  }
  return state;
}

// Only failures are recorded; a success leaves an earlier pending error in place.
hipError_t settle(hipError_t status) noexcept {
  if (status != hipSuccess) {
    threadState().pending = status;
  }
  return status;
}

// Function-local static initialization runs once even when several threads make the first call
// together.
Machine& Machine::instance() noexcept {
  // Never destroyed: threads may still make HIP calls while the process exits.
  static Machine* const machine = new Machine;
  return *machine;
}

// Both tables are allocated once here and never reallocated, so published stream pointers and
// kernel addresses stay valid.
Machine::Machine() noexcept
    : publishedStreams_(new std::atomic<ihipStream_t*>[kPublishedStreams]),
      kernels_(new Kernel[kMaxKernels]) {
  // Runs without the lock: no other thread can reach the machine before instance() has returned
  // it.
  resetLocked();
  // Set before pthread_atfork so that a fork right after registration already finds its target.
  gForkTarget = this;
  pthread_atfork([] { gForkTarget->abandonedAllocations_.prepare(); }, nullptr,
                 [] { gForkTarget->afterForkInChild(); });
}

void Machine::afterForkInChild() {
  // Rebuilt in place because a parent thread that held it does not exist in the child, so the old
  // state could never be unlocked.
  new (&mutex_) std::mutex();
  // A parent thread may have been changing the map at the fork: none of its nodes is touched.
  abandonedAllocations_.keep(allocations_);
}

// Re-reads SIM_GPU_COUNT, so a reset drops devices added by setDeviceCount() and any custom
// properties. Streams, allocations, kernels and the per-device allocation offsets are left as they
// are.
void Machine::resetLocked() noexcept {
  props_.clear();
  const int n = countFromEnvironment();
  for (int i = 0; i < n; ++i) {
    props_.push_back(defaultProperties(i));
  }
  // Stored after props_ is rebuilt so it matches its size for readers that skip the lock.
  deviceCount_.store(n, std::memory_order_relaxed);
  atDevice_.clear();
  next_ = {};
  // Disarming lets enter() skip the lock again until a new rule is added.
  failuresArmed_.store(false, std::memory_order_release);
  CallCounts::reset();
  runtimeVersion_ = kDefaultRuntimeVersion;
  driverVersion_ = kDefaultDriverVersion;
  memsetParts_.store(1, std::memory_order_relaxed);
  copyParts_.store(0, std::memory_order_relaxed);
}

void Machine::reset() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  resetLocked();
  // Bumped after the state is rebuilt, so a thread that sees the new generation also sees the
  // reset state and clears its device and pending error.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

hipError_t Machine::enter(Call call, int device) noexcept {
  // Counted before any failure check, so calls that fail by injection still show in callCount().
  CallCounts::add(index(call));
  // Acquire pairs with the release in failAtDevice() and failNext(); with no rule armed the call
  // takes no lock.
  if (!failuresArmed_.load(std::memory_order_acquire)) {
    return hipSuccess;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Next& next = next_[index(call)];
  // A failNext() rule wins over at-device rules and is used up: after failNext(kMalloc, 2, e) the
  // next two kMalloc calls return e whatever their device, and the third falls through.
  if (next.remaining > 0) {
    --next.remaining;
    return next.status;
  }
  // At-device rules are never used up; when several match, the one added first decides.
  for (const AtDevice& rule : atDevice_) {
    if (rule.call == call && rule.device == device) {
      return rule.status;
    }
  }
  return hipSuccess;
}

void Machine::countOnly(Call call) noexcept { CallCounts::add(index(call)); }

bool Machine::setDeviceCount(int n) noexcept {
  if (n < 0 || n > kMaxDevices) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int old = static_cast<int>(props_.size());
  // Shrinking drops trailing devices; growing keeps the properties of surviving devices, custom
  // ones included, and gives new indices their defaults: going from 2 to 4 devices keeps 0 and 1
  // and fills 2 and 3.
  props_.resize(static_cast<std::size_t>(n));
  for (int i = old; i < n; ++i) {
    props_[static_cast<std::size_t>(i)] = defaultProperties(i);
  }
  deviceCount_.store(n, std::memory_order_relaxed);
  return true;
}

int Machine::deviceCount() noexcept { return deviceCount_.load(std::memory_order_relaxed); }

bool Machine::properties(int device, hipDeviceProp_t* out) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bounds come from props_ under the lock rather than from deviceCount_, so a concurrent resize
  // cannot slip between check and read.
  if (device < 0 || device >= static_cast<int>(props_.size())) {
    return false;
  }
  *out = props_[static_cast<std::size_t>(device)];
  return true;
}

bool Machine::setProperties(int device, const hipDeviceProp_t& prop) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (device < 0 || device >= static_cast<int>(props_.size())) {
    return false;
  }
  props_[static_cast<std::size_t>(device)] = prop;
  return true;
}

void Machine::failAtDevice(Call call, int device, hipError_t status) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rules pile up until reset(); adding the same call and device twice leaves the first status in
  // effect.
  atDevice_.push_back(AtDevice{call, device, status});
  failuresArmed_.store(true, std::memory_order_release);
}

void Machine::failNext(Call call, int times, hipError_t status) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any earlier rule for this call; a negative count is clamped to 0, which injects
  // nothing but still arms the check.
  next_[index(call)] = Next{std::max(times, 0), status};
  failuresArmed_.store(true, std::memory_order_release);
}

void Machine::setVersions(std::optional<int> runtime, std::optional<int> driver) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty optional keeps the current value.
  runtimeVersion_ = runtime.value_or(runtimeVersion_);
  driverVersion_ = driver.value_or(driverVersion_);
}

int Machine::runtimeVersion() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtimeVersion_;
}

int Machine::driverVersion() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return driverVersion_;
}

// Sums every thread's counter for this call since the last reset.
std::uint64_t Machine::callCount(Call call) noexcept { return CallCounts::total(index(call)); }

hipStream_t Machine::createStream(int device, unsigned int flags) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Created streams' queues count up from 0x100 and are not restarted by reset(), so the first
  // stream ever made gets 256.
  const std::uint64_t queue = kFirstStreamQueue + nextQueue_++;
  // Each stream is owned through a unique_ptr, so its address, which is the handle, stays fixed
  // while streams_ grows.
  streams_.push_back(std::make_unique<ihipStream_t>(ihipStream_t{device, flags, queue, false}));
  ihipStream_t* created = streams_.back().get();
  const std::size_t published = publishedCount_.load(std::memory_order_relaxed);
  if (published < kPublishedStreams) {
    // The slot is written before the count is released, so a lock-free reader that sees the new
    // count also sees the pointer. Streams past kPublishedStreams are only in streams_.
    publishedStreams_[published].store(created, std::memory_order_relaxed);
    publishedCount_.store(published + 1, std::memory_order_release);
  }
  return created;
}

ihipStream_t* Machine::find(hipStream_t stream) noexcept {
  // Acquire pairs with the release of the count in createStream().
  const std::size_t published = publishedCount_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < published; ++i) {
    if (publishedStreams_[i].load(std::memory_order_relaxed) == stream) {
      // A known handle is returned unchanged: it is the stream's own address.
      return stream;
    }
  }
  // While the table has room, every stream made so far is in it, so an unmatched handle is unknown
  // without taking the lock.
  if (published < kPublishedStreams) {
    return nullptr;
  }
  // Only once the table is full can a stream live outside it; those are searched under mutex_.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& owned : streams_) {
    if (owned.get() == stream) {
      return stream;
    }
  }
  return nullptr;
}

bool Machine::destroyStream(hipStream_t stream) noexcept {
  // Called before the lock because find() may take mutex_ itself, and std::mutex cannot be taken
  // twice by one thread.
  ihipStream_t* found = find(stream);
  // The lock makes the check and the flag one step for concurrent destroys.
  std::lock_guard<std::mutex> lock(mutex_);
  // Streams are only flagged, never freed: a second destroy of the same handle sees true and
  // returns false.
  return found != nullptr && !std::atomic_ref<bool>(found->destroyed).exchange(true);
}

std::uint64_t Machine::queue(hipStream_t stream, int device) noexcept {
  // The null stream maps to device + 1, so device 0's is queue 1; an unknown device gives 0, no
  // queue.
  if (stream == nullptr) {
    const bool known = device >= 0 && device < deviceCount();
    return known ? static_cast<std::uint64_t>(device) + 1 : 0;
  }
  ihipStream_t* found = find(stream);
  // Destroyed streams keep their entry but report no queue.
  if (found == nullptr || std::atomic_ref<bool>(found->destroyed).load()) {
    return 0;
  }
  return found->queue;
}

void* Machine::allocate(int device, std::size_t size) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Indexed by device, which must be below kMaxDevices. Each device's offset only grows: released
  // space is never reused and the offset survives reset().
  std::uintptr_t& offset = nextOffset_[static_cast<std::size_t>(device)];
  const std::uintptr_t address =
      kDeviceMemoryBase + (static_cast<std::uintptr_t>(device) << kDeviceRangeBits) + offset;
  // A 0-byte request still takes a byte, so each allocation gets its own address; device 0's first
  // two 100-byte allocations land at 2^44 and 2^44 + 256.
  const std::uintptr_t span = std::max<std::uintptr_t>(size, 1);
  offset += (span + kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment;
  // The requested size is kept, 0 included; allocationDevice() widens 0 to 1.
  allocations_.emplace(address, std::make_pair(device, size));
  return reinterpret_cast<void*>(address);
}

bool Machine::release(void* ptr) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only an exact start address matches; a pointer inside an allocation, or one already released,
  // gives false.
  return allocations_.erase(reinterpret_cast<std::uintptr_t>(ptr)) == 1;
}

std::optional<int> Machine::allocationDevice(const void* ptr) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  std::lock_guard<std::mutex> lock(mutex_);
  // upper_bound finds the first allocation starting after the address, so the one before it is the
  // only one that can hold it.
  auto it = allocations_.upper_bound(address);
  if (it == allocations_.begin()) {
    return std::nullopt;
  }
  --it;
  // For an allocation of 300 bytes at base, base + 299 gives its device and base + 300 gives
  // nullopt; a 0-byte one still holds its start.
  const std::uintptr_t end = it->first + std::max<std::uintptr_t>(it->second.second, 1);
  if (address >= end) {
    return std::nullopt;
  }
  return it->second.first;
}

std::optional<int> Machine::addressDevice(const void* ptr) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  // Covers all kMaxDevices ranges, whether or not the device exists or the address was allocated.
  const std::uintptr_t end =
      kDeviceMemoryBase + (static_cast<std::uintptr_t>(kMaxDevices) << kDeviceRangeBits);
  if (address < kDeviceMemoryBase || address >= end) {
    return std::nullopt;
  }
  // For 2^44 + 2^38 + 5 this gives device 1.
  return static_cast<int>((address - kDeviceMemoryBase) >> kDeviceRangeBits);
}

const Machine::Kernel* Machine::registerKernel(std::string_view name, bool* added) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Relaxed is enough here because every writer of the count holds mutex_.
  const std::size_t count = kernelCount_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    // Names are matched linearly, so registering a name twice returns the same slot and id.
    if (kernels_[i].name == name) {
      *added = false;
      return &kernels_[i];
    }
  }
  *added = false;
  if (count == kMaxKernels) {
    return nullptr;
  }
  // Slot i gets id i + 1, so ids start at 1 and 0 can mean no kernel. The slot is filled before
  // the count is released, so lock-free readers never see it half written.
  kernels_[count] = Kernel{std::string(name), count + 1};
  kernelCount_.store(count + 1, std::memory_order_release);
  *added = true;
  return &kernels_[count];
}

std::optional<std::uint64_t> Machine::kernelId(const void* function) const noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(function);
  const auto first = reinterpret_cast<std::uintptr_t>(kernels_.get());
  const std::size_t count = kernelCount_.load(std::memory_order_acquire);
  // Only the exact address of a published slot passes; an address inside a slot, past the
  // published count, or below the table, null included, gives nullopt.
  if (address < first || (address - first) % sizeof(Kernel) != 0 ||
      (address - first) / sizeof(Kernel) >= count) {
    return std::nullopt;
  }
  return kernels_[(address - first) / sizeof(Kernel)].id;
}

std::vector<Machine::Kernel> Machine::kernels() {
  const std::size_t count = kernelCount_.load(std::memory_order_acquire);
  // Copies the published slots, which are written once, so no lock is needed.
  return {kernels_.get(), kernels_.get() + count};
}

void Machine::setSplits(std::optional<int> memsetParts, std::optional<int> copyParts) noexcept {
  if (memsetParts) {
    // Memset parts never go below 1 and copy parts never below 0; an empty optional keeps the
    // current setting.
    memsetParts_.store(std::max(1, *memsetParts), std::memory_order_relaxed);
  }
  if (copyParts) {
    copyParts_.store(std::max(0, *copyParts), std::memory_order_relaxed);
  }
}

std::optional<ihipStream_t> Machine::stream(hipStream_t stream) noexcept {
  ihipStream_t* found = find(stream);
  if (found == nullptr) {
    return std::nullopt;
  }
  // The destroyed flag is read atomically because destroyStream() sets it through atomic_ref while
  // other threads read it.
  return ihipStream_t{found->device, found->flags, found->queue,
                      std::atomic_ref<bool>(found->destroyed).load()};
}

void Machine::whileLocked(Lock lock, const std::function<void()>& body) {
  // kCallCounters holds the counters' own lock; any other Lock value holds mutex_.
  if (lock == Lock::kCallCounters) {
    CallCounts::whileLocked(body);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  body();
}

std::size_t Machine::streamCount() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Destroyed streams are still counted, since none is ever removed.
  return streams_.size();
}

}  // namespace hipsim::detail
