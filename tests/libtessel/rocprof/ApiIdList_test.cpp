/*
 * Checks ApiIdList through a stub name map, following how add and remove change what contains
 * answers.
 */
#include "RocLogger.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

class MapApiIdList : public ApiIdList {
 public:
  // Unknown names map to 0.
  uint32_t mapName(const std::string& name) override {
    const auto it = names_.find(name);
    return it == names_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, uint32_t> names_{{"hipMalloc", 90}, {"hipFree", 91}};
};

TEST(ApiIdListTest, ListsOperationsToLeaveOut) {
  MapApiIdList list;
  EXPECT_TRUE(list.contains(90));
  // An empty list answers true for every id.
  EXPECT_TRUE(list.contains(0));

  // A duplicate add needs only one remove; an unknown name changes nothing.
  list.add("hipMalloc");
  list.add("hipMalloc");
  list.add("noSuchApi");
  EXPECT_FALSE(list.contains(90));
  EXPECT_TRUE(list.contains(91));
  EXPECT_TRUE(list.contains(0));

  list.remove("noSuchApi");
  list.remove("hipMalloc");
  EXPECT_TRUE(list.contains(90));
}

}  // namespace
