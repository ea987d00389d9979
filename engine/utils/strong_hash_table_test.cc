#include "engine/utils/strong_hash_table.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

// The allocator beneath the tables under test: it records every allocation
// (+bytes) and deallocation (-bytes) in *g_allocation_log when that is set,
// and fails (throws std::bad_alloc) when g_allocations_left is 0; a positive
// count is lowered by each allocation, a negative one never fails. A table's
// own allocator, so that only the tables' arrays count.
std::vector<int64_t>* g_allocation_log = nullptr;
int g_allocations_left = -1;

template <typename T>
struct TestAllocator {
  using value_type = T;
  TestAllocator() = default;
  template <typename U>
  TestAllocator(const TestAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    if (g_allocations_left == 0) throw std::bad_alloc();
    if (g_allocations_left > 0) --g_allocations_left;
    if (g_allocation_log != nullptr) g_allocation_log->push_back(n * sizeof(T));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (g_allocation_log != nullptr) g_allocation_log->push_back(-int64_t(n * sizeof(T)));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const TestAllocator&, const TestAllocator&) { return true; }
  friend bool operator!=(const TestAllocator&, const TestAllocator&) { return false; }
};

// Tables as abseil grows them, over the test allocator, and the same as
// strong tables.
template <typename K>
using PlainSet = absl::flat_hash_set<K, absl::Hash<K>, std::equal_to<K>, TestAllocator<K>>;
template <typename K>
using TestStrongSet =
    absl::flat_hash_set<K, absl::Hash<K>, std::equal_to<K>, StrongHashAllocator<K, TestAllocator<K>>>;
template <typename K, typename V>
using PlainMap = absl::flat_hash_map<K, V, absl::Hash<K>, std::equal_to<K>,
                                     TestAllocator<std::pair<const K, V>>>;
template <typename K, typename V>
using TestStrongMap = absl::flat_hash_map<
    K, V, absl::Hash<K>, std::equal_to<K>,
    StrongHashAllocator<std::pair<const K, V>, TestAllocator<std::pair<const K, V>>>>;

class StrongHashTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    g_allocation_log = nullptr;
    g_allocations_left = -1;
  }
};

// The elements of `table` in its iteration order.
template <typename Table>
std::vector<typename Table::value_type> InOrder(const Table& table) {
  return std::vector<typename Table::value_type>(table.begin(), table.end());
}

// What a table went through while elements were inserted one by one.
struct Growth {
  // The capacity after each insertion.
  std::vector<size_t> capacities;
  // The allocations and deallocations of its arrays, in order.
  std::vector<int64_t> allocations;
};

// Runs `insert(table, i)` for i in [0, count) on a new table, clearing it
// half-way (a cleared table starts again without erased slots).
template <typename Table, typename Insert>
Growth Grow(size_t count, Insert insert) {
  Growth growth;
  g_allocation_log = &growth.allocations;
  {
    Table table;
    for (size_t i = 0; i < count; ++i) {
      insert(table, i);
      growth.capacities.push_back(table.capacity());
      if (i == count / 2) table.clear();
    }
  }
  g_allocation_log = nullptr;
  return growth;
}

// A strong table grows at the same insertions to the same capacities as
// abseil's own growth, and its arrays come and go in the same order: the
// array made ahead is the one the growth takes. (Where abseil places an
// element depends on the array's address, and in the Debian build on a
// per-thread counter as well, so two tables with the same history need not
// iterate alike: the order is not compared.)
TEST_F(StrongHashTableTest, GrowsAsAbseilGrows) {
  std::mt19937 rng(7);
  // Repeats included: a key already there never makes a full table grow.
  std::uniform_int_distribution<int32_t> small(0, 3000);
  std::vector<int32_t> ints(6000);
  for (int32_t& key : ints) key = small(rng);
  const Growth plain_set =
      Grow<PlainSet<int32_t>>(ints.size(), [&](auto& set, size_t i) { set.insert(ints[i]); });
  const Growth strong_set = Grow<TestStrongSet<int32_t>>(ints.size(), [&](auto& set, size_t i) {
    const size_t capacity = set.capacity();
    const size_t size = set.size();
    StrongInsert(set, ints[i]);
    if (set.size() == size) {
      EXPECT_EQ(set.capacity(), capacity) << "a key that was there grew it";
    }
  });
  EXPECT_EQ(strong_set.capacities, plain_set.capacities);
  EXPECT_EQ(strong_set.allocations, plain_set.allocations);

  std::vector<std::string> names(2000);
  for (std::string& name : names) name = absl::StrCat("Grp_", small(rng) % 1500);
  using Cells = std::vector<std::string>;
  const Growth plain_map = Grow<PlainMap<std::string, Cells>>(
      names.size(), [&](auto& map, size_t i) { map.try_emplace(names[i], Cells{"cell"}); });
  const Growth strong_map = Grow<TestStrongMap<std::string, Cells>>(
      names.size(), [&](auto& map, size_t i) { StrongTryEmplace(map, names[i], Cells{"cell"}); });
  EXPECT_EQ(strong_map.capacities, plain_map.capacities);
  EXPECT_EQ(strong_map.allocations, plain_map.allocations);
}

TEST_F(StrongHashTableTest, ReservesAsAbseilReserves) {
  for (const size_t before : {0, 1, 6, 7, 100}) {
    for (const size_t count : {0, 1, 7, 8, 29, 1000}) {
      const auto reserve = [&](auto table, auto reserve) {
        std::vector<int64_t> allocations;
        g_allocation_log = &allocations;
        for (size_t i = 0; i < before; ++i) table.insert(static_cast<int32_t>(i * 7919));
        reserve(table);
        const size_t capacity = table.capacity();
        for (size_t i = table.size(); i < count; ++i) {
          table.insert(-1 - static_cast<int32_t>(i));
        }
        EXPECT_EQ(table.capacity(), capacity) << "the reserved room was not enough";
        table = {};
        g_allocation_log = nullptr;
        return std::make_pair(capacity, allocations);
      };
      EXPECT_EQ(reserve(TestStrongSet<int32_t>(),
                        [&](TestStrongSet<int32_t>& set) { StrongReserve(set, count); }),
                reserve(PlainSet<int32_t>(), [&](PlainSet<int32_t>& set) { set.reserve(count); }))
          << before << " elements, " << count << " reserved";
    }
  }
}

TEST_F(StrongHashTableTest, GrowthLimitIsAbseils) {
  EXPECT_EQ(strong_hash_table_internal::GrowthLimit(0), 0u);
  for (size_t capacity = 1; capacity < (size_t{1} << 40); capacity = capacity * 2 + 1) {
    EXPECT_EQ(strong_hash_table_internal::GrowthLimit(capacity),
              absl::container_internal::CapacityToGrowth(capacity))
        << capacity;
  }
}

// The fault the strong tables avoid: abseil's own growth, failing, leaves the
// table claiming the capacity it could not allocate (here over the static
// empty group, which destroying the table would free). The broken table is
// left undestroyed; it owns no memory.
TEST_F(StrongHashTableTest, AbseilsOwnFailedGrowthLeavesABrokenTable) {
  alignas(PlainSet<int32_t>) unsigned char storage[sizeof(PlainSet<int32_t>)];
  PlainSet<int32_t>* const set = new (storage) PlainSet<int32_t>();
  g_allocations_left = 0;
  EXPECT_THROW(set->insert(1), std::bad_alloc);
  EXPECT_EQ(set->capacity(), 1u) << "abseil's growth has changed: see strong_hash_table.h";
  // Not destroyed: see above.
}

// A strong table whose growth fails is as it was: the same elements,
// capacity and order, usable and destroyable; once memory is back the
// insertion goes on as if nothing had failed.
TEST_F(StrongHashTableTest, FailedGrowthLeavesTheTableAsItWas) {
  // The growth limits of capacities 0, 1, 3, 7, 15, 31 and 127: each size is
  // a full table, which the next new key makes grow.
  for (const int32_t full : {0, 1, 3, 7, 14, 28, 112}) {
    TestStrongMap<int32_t, int32_t> map;
    PlainMap<int32_t, int32_t> reference;
    for (int32_t i = 0; i < full; ++i) {
      StrongTryEmplace(map, i, -i);
      reference.try_emplace(i, -i);
    }
    const size_t capacity = map.capacity();
    const std::vector<std::pair<const int32_t, int32_t>> before = InOrder(map);
    g_allocations_left = 0;
    EXPECT_THROW(StrongTryEmplace(map, full, -full), std::bad_alloc) << full;
    EXPECT_THROW(StrongReserve(map, full + 1), std::bad_alloc) << full;
    // A key that is there needs no room.
    if (full > 0) {
      EXPECT_FALSE(StrongTryEmplace(map, 0, 1).second);
    }
    g_allocations_left = -1;
    EXPECT_EQ(map.capacity(), capacity);
    EXPECT_EQ(InOrder(map), before);
    for (int32_t i = 0; i < full; ++i) EXPECT_EQ(map.at(i), -i) << i;
    EXPECT_TRUE(StrongTryEmplace(map, full, -full).second);
    reference.try_emplace(full, -full);
    EXPECT_EQ(map.capacity(), reference.capacity());
    EXPECT_EQ(map.size(), reference.size());
    map.clear();
    EXPECT_TRUE(map.empty());
  }

  TestStrongSet<int32_t> set;
  g_allocations_left = 0;
  EXPECT_THROW(StrongInsert(set, 5), std::bad_alloc);
  g_allocations_left = -1;
  EXPECT_EQ(set.capacity(), 0u);
  EXPECT_TRUE(StrongInsert(set, 5).second);
  EXPECT_THAT(set, ::testing::ElementsAre(5));
}

}  // namespace
}  // namespace veldrana
