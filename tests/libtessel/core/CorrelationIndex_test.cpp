#include "CorrelationIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <vector>

#include "libtessel/GenericTraceActivity.h"

namespace libtessel::internal {
namespace {

// Ids in the order a trace could bring them: each must come back as its first activity,
// whether it lives in the table or in the hash map.
TEST(CorrelationIndexTest, KeepsTheFirstActivityOfEveryId) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* name;
    std::vector<int64_t> ids;
  } cases[] = {
      {"consecutive, each seen twice", {5, 6, 7, 5, 6, 7}},
      {"a lower id after the first", {100, 101, 3, 100, 3}},
      {"an id far ahead, then the table grows past it", {1, 1000000, 2, 3, 1000000}},
      // 70000 first goes to the map; the table then grows over it one id at a time.
      {"an id in the map that the table later reaches",
       [] {
         std::vector<int64_t> ids{0, 70000};
         for (int64_t id = 1; id <= 70001; ++id) {
           ids.push_back(id);
         }
         return ids;
       }()},
      {"extreme ids", {kMax, kMin, 0, kMax, kMin}},
  };
  TraceSpan span(0, 0, "span", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CorrelationIndex index;
    std::deque<GenericTraceActivity> activities;
    std::map<int64_t, const ITraceActivity*> first;
    for (const int64_t id : c.ids) {
      const ITraceActivity* activity =
          &activities.emplace_back(span, ActivityType::CONCURRENT_KERNEL, "work");
      const auto [stored, inserted] = index.tryEmplace(id, activity);
      const auto [expected, isNew] = first.try_emplace(id, activity);
      ASSERT_EQ(inserted, isNew) << "id " << id;
      ASSERT_EQ(stored, expected->second) << "id " << id;
    }
    index.clear();
    const auto [stored, inserted] = index.tryEmplace(c.ids.front(), &activities.back());
    EXPECT_TRUE(inserted);
    EXPECT_EQ(stored, &activities.back());
  }
}

}  // namespace
}  // namespace libtessel::internal
