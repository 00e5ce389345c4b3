/*
 * Pins the mapping between ActivityType values and their names: toString across the whole table
 * including the ENUM_COUNT sentinel, exact-match parsing by toActivityType, the numeric values of
 * selected enumerators, and the lists from activityTypes and defaultActivityTypes. Values outside
 * the table must give kUnknownActivityTypeName rather than fail.
 */
#include "libtessel/ActivityType.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace libtessel {
namespace {

TEST(ActivityTypeTest, NamesAreTheFixedTable) {
  const std::vector<std::string> expected = {"cpu_op",
                                             "user_annotation",
                                             "gpu_user_annotation",
                                             "gpu_memcpy",
                                             "gpu_memset",
                                             "kernel",
                                             "external_correlation",
                                             "cuda_runtime",
                                             "cuda_driver",
                                             "cpu_instant_event",
                                             "python_function",
                                             "overhead",
                                             "zorva_runtime",
                                             "zorva_ccp_events",
                                             "zorva_insight",
                                             "cuda_sync",
                                             "cuda_event",
                                             "zorva_counters",
                                             "tarn_runtime",
                                             "cuda_profiler_range",
                                             "hpu_op",
                                             "xpu_runtime",
                                             "xpu_driver",
                                             "collective_comm",
                                             "privateuse1_runtime",
                                             "privateuse1_driver",
                                             "xpu_scope_profiler",
                                             "xpu_sync",
                                             "hardware_counters",
                                             "ENUM_COUNT"};
  std::vector<std::string> names;
  // The bound is inclusive so the sentinel's own name is checked too; each name's position in the
  // table equals its enumerator's value.
  for (int32_t v = 0; v <= static_cast<int32_t>(ActivityType::ENUM_COUNT); ++v) {
    names.emplace_back(toString(static_cast<ActivityType>(v)));
  }
  EXPECT_EQ(names, expected);
}

TEST(ActivityTypeTest, EveryKindRoundTripsThroughItsName) {
  // activityTypes() leaves out ENUM_COUNT, so every kind it lists must parse back from its name.
  for (ActivityType t : activityTypes()) {
    SCOPED_TRACE(toString(t));
    EXPECT_EQ(toActivityType(toString(t)), t);
  }
}

TEST(ActivityTypeTest, NamedEnumeratorsHaveTheirValues) {
  // The name 'kernel' maps to CONCURRENT_KERNEL, so names need not follow enumerator spellings;
  // the checked values fix where these enumerators sit in the table.
  EXPECT_EQ(toActivityType("kernel"), ActivityType::CONCURRENT_KERNEL);
  EXPECT_EQ(static_cast<int32_t>(ActivityType::CONCURRENT_KERNEL), 5);
  EXPECT_EQ(toActivityType("xpu_runtime"), ActivityType::XPU_RUNTIME);
  EXPECT_EQ(toActivityType("xpu_scope_profiler"), ActivityType::XPU_SCOPE_PROFILER);
  EXPECT_EQ(toActivityType("xpu_sync"), ActivityType::XPU_SYNC);
  EXPECT_EQ(static_cast<int32_t>(ActivityType::XPU_SYNC), 27);
  EXPECT_EQ(static_cast<int32_t>(toActivityType("hardware_counters")), 28);
  EXPECT_EQ(static_cast<int32_t>(ActivityType::ENUM_COUNT), 29);
}

TEST(ActivityTypeTest, RejectsAnythingButAnExactName) {
  const std::string withNul("kernel\0", 7);
  // Matching is exact, case-sensitive and untrimmed; ENUM_COUNT is refused though toString yields
  // it, and a name with a trailing NUL is refused though its first six bytes spell kernel.
  for (const std::string& name :
       {std::string("Kernel"), std::string("KERNEL"), std::string(" kernel"),
        std::string("kernel "), std::string("ENUM_COUNT"), std::string(""), std::string("kern"),
        withNul}) {
    SCOPED_TRACE(name);
    try {
      toActivityType(name);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // EXPECT_STREQ compares C strings, so for the NUL case only the text before the NUL is
      // compared.
      EXPECT_STREQ(e.what(), ("Invalid activity type: " + name).c_str());
    }
  }
}

TEST(ActivityTypeTest, ListsAllKindsAndTheDefaultSelection) {
  const auto all = activityTypes();
  // 29 kinds in value order 0 to 28, without the sentinel.
  ASSERT_EQ(all.size(), 29u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(all[i]), i);
  }
  const auto defaults = defaultActivityTypes();
  // Defaults are the first 18 values, ending with ZORVA_COUNTERS at 17, so kinds from 18 on are
  // left out of the default selection.
  ASSERT_EQ(defaults.size(), 18u);
  for (size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(defaults[i]), i);
  }
  EXPECT_EQ(defaults.back(), ActivityType::ZORVA_COUNTERS);
}

TEST(ActivityTypeTest, ValueOutsideTheTableHasAFixedName) {
  // 29 is the sentinel with its own name, so unknown values start at 30; negatives and the int32
  // extremes must also give the fixed unknown name.
  for (int32_t v : {30, 31, 1000, INT32_MAX, -1, INT32_MIN}) {
    SCOPED_TRACE(v);
    EXPECT_STREQ(toString(static_cast<ActivityType>(v)), kUnknownActivityTypeName);
  }
}

}  // namespace
}  // namespace libtessel
