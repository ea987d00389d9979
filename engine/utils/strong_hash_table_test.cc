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
// The Texts (below) built before one fails: 0 fails the next, a positive
// count is lowered by each, a negative one never fails.
int g_builds_left = -1;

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
    g_builds_left = -1;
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

// A text that owns heap memory and whose building (from text, or by a
// copy) throws std::bad_alloc when g_builds_left is 0, as a std::string's
// copy does when memory runs out. It moves without throwing.
// Destroying one that was never built frees garbage, which the sanitized
// tree reports.
struct Text {
  explicit Text(absl::string_view text) : value(Build(text)) {}
  Text(const Text& other) : value(Build(other.value)) {}
  Text(Text&&) noexcept = default;
  Text& operator=(const Text&) = default;
  Text& operator=(Text&&) noexcept = default;

  static std::string Build(absl::string_view text) {
    if (g_builds_left == 0) throw std::bad_alloc();
    if (g_builds_left > 0) --g_builds_left;
    return std::string(text);
  }
  friend bool operator==(const Text& a, const Text& b) { return a.value == b.value; }
  template <typename H>
  friend H AbslHashValue(H h, const Text& text) {
    return H::combine(std::move(h), text.value);
  }

  // Longer than a std::string keeps inline: it owns a heap block.
  std::string value;
};

// The key of a set's or a map's element.
template <typename T>
const T& KeyOf(const T& element) {
  return element;
}
template <typename K, typename V>
const K& KeyOf(const std::pair<const K, V>& element) {
  return element.first;
}

// The tables of the engine's own uses move their elements without throwing
// (their insertions would not compile otherwise); a table whose key copy may
// throw and whose pair abseil cannot store with a mutable key would not.
static_assert(strong_hash_table_internal::kMovesWithoutThrowing<
              StrongHashMap<std::string, std::vector<std::string>>>);
static_assert(strong_hash_table_internal::kMovesWithoutThrowing<TestStrongMap<Text, Text>>);
static_assert(strong_hash_table_internal::kMovesWithoutThrowing<TestStrongSet<Text>>);

// Insertions of a new key whose element cannot be built: the key's copy, or
// the mapped value's construction, throws. Abseil marks the slot full and
// counts it before it builds the element; a strong table must be as it was.
// `insert(table, i)` inserts the i-th element and returns what the
// insertion returns; only the building of the element may throw. The
// building that fails comes after `builds` that succeed.
template <typename Table, typename Insert>
void ExpectFailedBuildChangesNothing(const char* kind, int builds, Insert insert) {
  // Sizes that fill a table to its growth limit (capacities 0, 1, 3, 7, 15,
  // 31, 127: the new key makes it grow) and sizes that leave room.
  for (const int32_t size : {0, 1, 3, 7, 14, 28, 112, 2, 5, 20}) {
    SCOPED_TRACE(absl::StrCat(kind, ", ", size, " elements"));
    Table table;
    for (int32_t i = 0; i < size; ++i) insert(table, i);
    const size_t capacity = table.capacity();
    const bool grows = table.size() == strong_hash_table_internal::GrowthLimit(capacity);
    EXPECT_EQ(grows, size != 2 && size != 5 && size != 20);
    const std::vector<typename Table::value_type> before = InOrder(table);
    Table other;
    const auto& new_key = KeyOf(*insert(other, size).first);

    g_builds_left = builds;
    EXPECT_THROW(insert(table, size), std::bad_alloc);
    // A key that is there needs no element built.
    g_builds_left = 0;
    if (size > 0) {
      EXPECT_FALSE(insert(table, 0).second);
    }
    g_builds_left = -1;

    EXPECT_EQ(table.size(), static_cast<size_t>(size));
    EXPECT_EQ(table.capacity(), capacity);
    EXPECT_TRUE(InOrder(table) == before);
    for (const auto& element : before) EXPECT_TRUE(table.contains(KeyOf(element)));
    EXPECT_FALSE(table.contains(new_key));

    // Usable: the insertion goes on as if nothing had failed.
    EXPECT_TRUE(insert(table, size).second);
    EXPECT_EQ(table.size(), static_cast<size_t>(size) + 1);
    EXPECT_EQ(table.capacity(),
              grows ? strong_hash_table_internal::GrownCapacity(capacity) : capacity);
    EXPECT_TRUE(table.contains(new_key));
    for (int32_t i = 0; i <= size; ++i) EXPECT_FALSE(insert(table, i).second) << i;
    // Destroyed at the end of the scope: a slot over an element never built
    // would be freed there.
  }
}

TEST_F(StrongHashTableTest, FailedBuildOfTheElementLeavesTheTableAsItWas) {
  // Made ahead: building them while the building fails would throw before
  // the insertion.
  std::vector<Text> keys;
  for (int32_t i = 0; i <= 112; ++i) {
    keys.emplace_back(absl::StrCat("a name past the inline buffer #", i));
  }
  const auto set_insert = [&](auto& set, int32_t i) { return StrongInsert(set, keys[i]); };
  const auto text_key = [&](auto& map, int32_t i) { return StrongTryEmplace(map, keys[i], -i); };
  const auto text_value = [&](auto& map, int32_t i) {
    return StrongTryEmplace(map, i, absl::string_view(keys[i].value));
  };
  const auto texts = [&](auto& map, int32_t i) {
    return StrongTryEmplace(map, keys[i], absl::string_view(keys[i].value));
  };
  ExpectFailedBuildChangesNothing<TestStrongSet<Text>>("set, key copy fails", 0, set_insert);
  ExpectFailedBuildChangesNothing<TestStrongMap<Text, int32_t>>("map, key copy fails", 0, text_key);
  ExpectFailedBuildChangesNothing<TestStrongMap<int32_t, Text>>("map, value construction fails", 0,
                                                                text_value);
  ExpectFailedBuildChangesNothing<TestStrongMap<Text, Text>>("map of texts, key copy fails", 0,
                                                             texts);
  // The key's copy, made, is destroyed again (a leak shows in the sanitized
  // tree).
  ExpectFailedBuildChangesNothing<TestStrongMap<Text, Text>>(
      "map of texts, value construction fails", 1, texts);
}

}  // namespace
}  // namespace veldrana
