// Caps the process's address space (RLIMIT_AS) at what it uses now plus some spare bytes, for
// cases that run out of memory on purpose; the previous limit comes back on destruction.
// Sanitizers reserve far more address space than such caps leave: kSanitized tells cases to
// skip. Use it in a fresh process (FreshProcess.h), with the threads the case needs running.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace libtessel::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The address space this process uses now (VmSize).
inline uint64_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(uint64_t spare) {
    getrlimit(RLIMIT_AS, &saved_);
    const rlimit cap{addressSpaceInUse() + spare, saved_.rlim_max};
    capped_ = setrlimit(RLIMIT_AS, &cap) == 0;
  }
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

  bool capped() const { return capped_; }

 private:
  rlimit saved_{};
  bool capped_ = false;
};

}  // namespace libtessel::test
