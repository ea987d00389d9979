/*
 * Tests that SmallIndexSet keeps distinct indices in ascending order and what insert and erase
 * return, then runs random operations checked after each step against std::set, and compares sets
 * by content.
 */
#include "engine/utils/small_index_set.h"

#include <cstdint>
#include <random>
#include <set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(SmallIndexSetTest, KeepsDistinctIndicesInAscendingOrder) {
  SmallIndexSet set;
  EXPECT_THAT(set, IsEmpty());
  EXPECT_TRUE(set.insert(7));
  EXPECT_TRUE(set.insert(-2));
  EXPECT_TRUE(set.insert(3));
  EXPECT_FALSE(set.insert(7));
  EXPECT_THAT(set, ElementsAre(-2, 3, 7));
  EXPECT_TRUE(set.contains(3));
  EXPECT_FALSE(set.contains(4));
  EXPECT_TRUE(set.erase(3));
  EXPECT_FALSE(set.erase(3));
  EXPECT_THAT(set, ElementsAre(-2, 7));
  set.clear();
  EXPECT_THAT(set, IsEmpty());
}

// Beyond the inline room, against std::set as the reference, and equality
// by content whatever the order of the operations.
TEST(SmallIndexSetTest, AgreesWithStdSet) {
  // Indices 0 to 40, about one operation in three an erase, so the set grows well past kInline and
  // shrinks again.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> index(0, 40);
  SmallIndexSet set;
  SmallIndexSet copy;
  std::set<int32_t> reference;
  for (int i = 0; i < 2000; ++i) {
    const int32_t value = index(rng);
    if (rng() % 3 == 0) {
      EXPECT_EQ(set.erase(value), reference.erase(value) == 1) << i;
    } else {
      EXPECT_EQ(set.insert(value), reference.insert(value).second) << i;
    }
    ASSERT_THAT(set, ElementsAreArray(reference)) << i;
  }
  // Built in descending order, copy must still equal set; 41 lies outside the drawn range, so
  // adding it must make them differ.
  for (auto it = reference.rbegin(); it != reference.rend(); ++it) copy.insert(*it);
  EXPECT_TRUE(copy == set);
  copy.insert(41);
  EXPECT_FALSE(copy == set);
}

}  // namespace
}  // namespace veldrana
