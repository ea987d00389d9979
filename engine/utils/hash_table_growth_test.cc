#include "engine/utils/hash_table_growth.h"

#include <cstddef>
#include <cstdint>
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


// The elements of `table` in its iteration order.
template <typename Table>
std::vector<typename Table::value_type> InOrder(const Table& table) {
  return std::vector<typename Table::value_type>(table.begin(), table.end());
}

// The allocator of the tables under test (a table's allocator, so that only
// the table's own arrays count): it records every allocation (+bytes) and
// deallocation (-bytes) in *g_allocation_log when that is set, and fails
// (throws std::bad_alloc) when g_allocations_left is 0; a positive count is
// lowered by each allocation, a negative one never fails.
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

template <typename Key>
using TestSet = absl::flat_hash_set<Key, absl::Hash<Key>, std::equal_to<Key>, TestAllocator<Key>>;
template <typename Key, typename Value>
using TestMap = absl::flat_hash_map<Key, Value, absl::Hash<Key>, std::equal_to<Key>,
                                    TestAllocator<std::pair<const Key, Value>>>;

// The key of a set's element or a map's entry.
template <typename T>
const T& KeyOf(const T& element) {
  return element;
}
template <typename K, typename V>
const K& KeyOf(const std::pair<K, V>& entry) {
  return entry.first;
}
template <typename K>
const std::pair<K, K>& KeyOf(const std::pair<K, K>& element) {
  return element;
}

// What a table went through while `elements` were inserted one by one.
template <typename Table>
struct Growth {
  // The capacity after each insertion.
  std::vector<size_t> capacities;
  // The allocations and deallocations of its slot arrays, in order.
  std::vector<int64_t> allocations;
  // Its elements at the end.
  std::set<typename Table::value_type> elements;
};

// Inserts `elements` one by one into a table that grows by itself (beside =
// false) or with MakeRoomForInsert, which must then never let the insertion
// itself grow it. The table is cleared half-way: a cleared table starts
// again without erased slots.
template <typename Table, typename Element>
Growth<Table> Grow(const std::vector<Element>& elements, bool beside) {
  Growth<Table> growth;
  g_allocation_log = &growth.allocations;
  {
    Table table;
    for (size_t i = 0; i < elements.size(); ++i) {
      if (beside) {
        MakeRoomForInsert(table, KeyOf(elements[i]));
        const size_t capacity = table.capacity();
        table.insert(elements[i]);
        EXPECT_EQ(table.capacity(), capacity) << "the insertion grew the table, element " << i;
      } else {
        table.insert(elements[i]);
      }
      growth.capacities.push_back(table.capacity());
      if (i == elements.size() / 2) table.clear();
    }
    growth.elements.insert(table.begin(), table.end());
  }
  g_allocation_log = nullptr;
  return growth;
}

// Growth beside the table grows it at the same insertions to the same
// capacities, allocating and freeing the same arrays in the same order, as
// abseil's own growth. (Where abseil then puts each element depends on the
// array's address, and in the Debian build on a per-thread counter as well:
// two tables with the same history need not iterate alike, so the order is
// not compared.)
template <typename Table, typename Element>
void ExpectSameGrowth(const std::vector<Element>& elements) {
  const Growth<Table> by_itself = Grow<Table>(elements, /*beside=*/false);
  const Growth<Table> beside = Grow<Table>(elements, /*beside=*/true);
  EXPECT_EQ(beside.capacities, by_itself.capacities);
  EXPECT_EQ(beside.allocations, by_itself.allocations);
  EXPECT_EQ(beside.elements, by_itself.elements);
}

TEST(HashTableGrowthTest, GrowsAsAbseilGrows) {
  std::mt19937 rng(7);
  // Repeats included: a key already there never makes a full table grow.
  std::uniform_int_distribution<int32_t> small(0, 3000);
  std::vector<int32_t> ints(6000);
  for (int32_t& key : ints) key = small(rng);
  ExpectSameGrowth<TestSet<int32_t>>(ints);

  std::vector<std::pair<int32_t, int32_t>> pairs(3000);
  for (auto& key : pairs) key = {small(rng) % 40, small(rng) % 40};
  ExpectSameGrowth<TestSet<std::pair<int32_t, int32_t>>>(pairs);

  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  for (int i = 0; i < 2000; ++i) {
    entries.push_back({absl::StrCat("Grp_", small(rng) % 1500), {absl::StrCat("cell", i)}});
  }
  ExpectSameGrowth<TestMap<std::string, std::vector<std::string>>>(entries);
}

TEST(HashTableGrowthTest, ReservesAsAbseilReserves) {
  for (const size_t before : {0, 1, 6, 7, 100}) {
    for (const size_t count : {0, 1, 7, 8, 29, 1000}) {
      const auto reserved = [&](bool beside) {
        std::vector<int64_t> allocations;
        g_allocation_log = &allocations;
        size_t capacity;
        {
          TestSet<int32_t> table;
          for (size_t i = 0; i < before; ++i) table.insert(static_cast<int32_t>(i * 7919));
          if (beside) {
            ReserveBeside(table, count);
          } else {
            table.reserve(count);
          }
          capacity = table.capacity();
        }
        g_allocation_log = nullptr;
        return std::make_pair(capacity, allocations);
      };
      EXPECT_EQ(reserved(true), reserved(false)) << before << " elements, " << count << " reserved";
      absl::flat_hash_set<int32_t> reserved_beside;
      for (size_t i = 0; i < before; ++i) reserved_beside.insert(static_cast<int32_t>(i * 7919));
      ReserveBeside(reserved_beside, count);
      const size_t capacity = reserved_beside.capacity();
      for (size_t i = reserved_beside.size(); i < count; ++i) {
        reserved_beside.insert(static_cast<int32_t>(-1 - static_cast<int32_t>(i)));
      }
      EXPECT_EQ(reserved_beside.capacity(), capacity) << "the reserved room was not enough";
    }
  }
}

using FailingSet = TestSet<int32_t>;

class FailingAllocationTest : public ::testing::Test {
 protected:
  void TearDown() override { g_allocations_left = -1; }
};

// The fault these functions avoid: abseil's own growth, failing, leaves the
// table claiming the capacity it could not allocate (here over the static
// empty group, which destroying the table would free). The broken table is
// left undestroyed; it owns no memory.
TEST_F(FailingAllocationTest, AbseilsOwnGrowthLeavesABrokenTable) {
  alignas(FailingSet) unsigned char storage[sizeof(FailingSet)];
  FailingSet* const table = new (storage) FailingSet();
  g_allocations_left = 0;
  EXPECT_THROW(table->insert(1), std::bad_alloc);
  EXPECT_EQ(table->capacity(), 1u) << "abseil's growth has changed: see hash_table_growth.h";
  // Not destroyed: see above.
}

// Growth beside the table that fails leaves it whole: the same elements,
// capacity and order, usable and destroyable; once memory is back the
// insertion goes on as if nothing had failed.
TEST_F(FailingAllocationTest, FailedGrowthBesideLeavesTheTableAsItWas) {
  for (const int filled : {0, 1, 3, 7, 14, 28, 112}) {
    FailingSet table;
    absl::flat_hash_set<int32_t> reference;
    for (int32_t i = 0; i < filled; ++i) {
      MakeRoomForInsert(table, i);
      table.insert(i);
      reference.insert(i);
    }
    ASSERT_EQ(table.size(), static_cast<size_t>(filled));
    const size_t capacity = table.capacity();
    const std::vector<int32_t> before = InOrder(table);  // the same table: the same order
    // The table is full at each of these sizes: the next key needs growth.
    g_allocations_left = 0;
    EXPECT_THROW(MakeRoomForInsert(table, filled), std::bad_alloc) << filled;
    EXPECT_THROW(ReserveBeside(table, filled + 1), std::bad_alloc) << filled;
    // A key that is there needs no room.
    if (filled > 0) MakeRoomForInsert(table, 0);
    g_allocations_left = -1;
    EXPECT_EQ(table.capacity(), capacity);
    EXPECT_EQ(InOrder(table), before);
    for (int32_t i = 0; i < filled; ++i) EXPECT_TRUE(table.contains(i)) << i;
    MakeRoomForInsert(table, filled);
    table.insert(filled);
    reference.insert(filled);
    EXPECT_EQ(table.capacity(), reference.capacity());
    EXPECT_EQ(table.size(), reference.size());
    table.clear();
    EXPECT_TRUE(table.empty());
  }
}

}  // namespace
}  // namespace veldrana
