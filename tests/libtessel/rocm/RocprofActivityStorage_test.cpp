#include "RocprofActivityStorage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace libtessel::detail {
namespace {

constexpr size_t kActivityBytes = 256;

// Activities filling `slabs` slabs from a fresh one, each marked with its index.
std::vector<void*> makeActivities(size_t slabs) {
  retireActivityStorage();
  std::vector<void*> made;
  const size_t count = slabs * (kActivitySlabBytes / kActivityBytes);
  for (size_t i = 0; i < count; ++i) {
    void* activity = allocateActivityStorage(kActivityBytes);
    std::memset(activity, static_cast<int>(i % 251), kActivityBytes);
    made.push_back(activity);
  }
  retireActivityStorage();
  return made;
}

bool holdsMark(const void* activity, size_t index) {
  const auto* bytes = static_cast<const unsigned char*>(activity);
  for (size_t i = 0; i < kActivityBytes; ++i) {
    if (bytes[i] != index % 251) {
      return false;
    }
  }
  return true;
}

// A trace's activities go on other threads; the one still kept holds its slab, and with it
// every byte, until it goes too. Then only the kept slabs stay mapped.
TEST(ActivityStorageTest, SlabsGoBackOnceTheirLastActivityIsGone) {
  std::vector<void*> made = makeActivities(10);
  EXPECT_GE(mappedActivitySlabs(), 10u);
  const size_t kept = made.size() / 2;
  std::thread releaser([&made, kept] {
    for (size_t i = 0; i < made.size(); ++i) {
      if (i != kept) {
        releaseActivityStorage(made[i], kActivityBytes);
      }
    }
  });
  releaser.join();
  EXPECT_LE(mappedActivitySlabs(), kKeptActivitySlabs + 1);
  EXPECT_TRUE(holdsMark(made[kept], kept));
  releaseActivityStorage(made[kept], kActivityBytes);
  EXPECT_LE(mappedActivitySlabs(), kKeptActivitySlabs);
}

}  // namespace
}  // namespace libtessel::detail
