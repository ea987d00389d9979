// StrongHashSet and StrongHashMap: absl's flat hash set and map, for code
// that must survive running out of memory; their insertions have the strong
// guarantee.
//
// The abseil release the project builds against (Debian's 20220623) breaks
// a table at two points of an insertion that throws:
//  - Growth. It stores a table's new capacity before it allocates the new
//    slot array (raw_hash_set::resize). When that allocation throws, the
//    table keeps the new capacity over its old array, or over the library's
//    static empty group when it had none: clearing, using or destroying it
//    then writes or frees outside its storage.
//  - Building the element. An insertion of a new key (insert, emplace,
//    try_emplace) marks the element's slot full and counts it in the size
//    first (find_or_prepare_insert), then builds the element in the slot.
//    When that throws (the copy of a std::string key that allocates, a
//    mapped value whose constructor allocates), the table holds a full slot
//    over memory that holds no element: destroying it frees garbage.
// StrongInsert, StrongTryEmplace and StrongReserve avoid both:
//  - They allocate the array that the growth will need first, where a
//    failure changes nothing, and hand it to abseil's own growth through
//    the tables' allocator (StrongHashAllocator), which then allocates
//    nothing.
//  - An element whose construction from the arguments may throw is built
//    first, outside the table, and moved in: abseil then builds the slot by
//    a move, which cannot throw (see REQUIRES). An element whose
//    construction cannot throw is built in its slot, as abseil does.
//    Choice: built ahead rather than its slot given back after a throw:
//    abseil gives a slot back only by erasing, which may leave an erased
//    slot behind, and then its growth comes at moments these functions
//    cannot see (see REQUIRES).
// Each throws what the element's construction throws, or std::bad_alloc,
// with the table as it was: the same size, elements, capacity and order,
// usable and destroyable.
//
// The growth itself is abseil's, unchanged: the same moments, the same
// capacities, the same placement of the elements (the allocator parameter
// changes neither the hashing nor the growth policy, and an element built
// ahead goes to the slot it would have been built in). Iteration orders are
// what they would be with std::allocator (abseil's order also depends on
// where the array lies).
//
//   StrongHashSet<int32_t> drivers;
//   for (int32_t driver : list) StrongInsert(drivers, driver);  // may throw
//
// REQUIRES: nothing has been erased from the table since it was made,
// assigned or last cleared (clear() leaves no erased slots). Whether an
// insertion grows the table is read from its capacity and size, which holds
// only without erased slots; with them abseil grows at moments the
// functions cannot see, and that growth allocates as it always does. The
// table's other operations that allocate (construction, copying,
// insert(), emplace(), operator[], reserve(), rehash()) allocate as they
// always do: a constructor that throws leaves no table, and the others are
// for insertions that room made by StrongReserve keeps from growing the
// table, or for tables whose failure is not survived (and insert(),
// emplace() and operator[] build the element in its slot: see above).
// REQUIRES: the elements move without throwing (checked when the functions
// are compiled: abseil's growth moves them one by one, as it moves an
// element built ahead into its slot), and the table's hash and equality do
// not throw.
//
// Cost: an insertion compares the size with the capacity's growth limit (a
// few instructions) more than the table's own insertion; a growth costs one
// thread-local access more than abseil's own. An element whose construction
// may throw costs, when its key is new, one lookup more (the key is looked
// up before the element is built, and again as it is moved in); a key that
// is there costs one lookup, as with the table's own insertion.
//
// Thread-safety: as for the tables: one thread at a time per table. The
// array made ahead is the calling thread's own.
#ifndef ENGINE_UTILS_STRONG_HASH_TABLE_H_
#define ENGINE_UTILS_STRONG_HASH_TABLE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "absl/base/optimization.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/internal/container_memory.h"
#include "absl/container/internal/raw_hash_set.h"

namespace veldrana {
namespace strong_hash_table_internal {

// The slot array made ahead for the calling thread's next growth: `units`
// objects of `alignment` bytes each (abseil's Allocate asks for them so).
struct PreparedArray {
  void* memory = nullptr;
  size_t units = 0;
  size_t alignment = 0;
};
inline thread_local PreparedArray prepared_array;

}  // namespace strong_hash_table_internal

// The allocator of the strong tables: hands a table's growth the array made
// ahead for it (see the file comment) and allocates every other request
// from `Base` (rebound), as `Base` would. Stateless: a table holds nothing
// more for it.
template <typename T, typename Base = std::allocator<T>>
class StrongHashAllocator {
 public:
  using value_type = T;
  using BaseAllocator =
      typename std::allocator_traits<Base>::template rebind_alloc<T>;
  template <typename U>
  struct rebind {
    using other = StrongHashAllocator<U, Base>;
  };

  StrongHashAllocator() = default;
  template <typename U>
  StrongHashAllocator(const StrongHashAllocator<U, Base>&) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    strong_hash_table_internal::PreparedArray& prepared =
        strong_hash_table_internal::prepared_array;
    if (prepared.memory != nullptr && prepared.units == n && prepared.alignment == alignof(T)) {
      T* const memory = static_cast<T*>(prepared.memory);
      prepared = {};
      return memory;
    }
    BaseAllocator base;
    return std::allocator_traits<BaseAllocator>::allocate(base, n);
  }
  void deallocate(T* p, size_t n) {
    BaseAllocator base;
    std::allocator_traits<BaseAllocator>::deallocate(base, p, n);
  }

  friend bool operator==(const StrongHashAllocator&, const StrongHashAllocator&) { return true; }
  friend bool operator!=(const StrongHashAllocator&, const StrongHashAllocator&) {
    return false;
  }
};

template <typename K, typename Hash = absl::container_internal::hash_default_hash<K>,
          typename Eq = absl::container_internal::hash_default_eq<K>>
using StrongHashSet = absl::flat_hash_set<K, Hash, Eq, StrongHashAllocator<K>>;

template <typename K, typename V, typename Hash = absl::container_internal::hash_default_hash<K>,
          typename Eq = absl::container_internal::hash_default_eq<K>>
using StrongHashMap =
    absl::flat_hash_map<K, V, Hash, Eq, StrongHashAllocator<std::pair<const K, V>>>;

namespace strong_hash_table_internal {

// How many elements a table of `capacity` holds before abseil grows it
// (size() + growth_left() while nothing was erased): abseil's
// CapacityToGrowth, which also gives 0 for capacity 0 this way.
inline size_t GrowthLimit(size_t capacity) {
  if (absl::container_internal::Group::kWidth == 8 && capacity == 7) return 6;
  return capacity - capacity / 8;
}

// Runs `operation` (an insertion or a reserve of `table`) with the slot
// array of a table of `capacity` made ahead: abseil's growth in `operation`
// takes it instead of allocating. Throws std::bad_alloc, running nothing,
// when the array cannot be allocated. An array that the operation did not
// take (it did not grow the table after all) is freed.
template <typename Table, typename Operation>
decltype(auto) RunWithArrayFor(Table& table, size_t capacity, Operation&& operation) {
  using Slot = typename Table::slot_type;
  using Unit = absl::container_internal::AlignedType<alignof(Slot)>;
  using UnitAllocator =
      typename std::allocator_traits<typename Table::allocator_type>::template rebind_alloc<Unit>;
  using BaseUnitAllocator = typename UnitAllocator::BaseAllocator;
  const size_t bytes = absl::container_internal::AllocSize(capacity, sizeof(Slot), alignof(Slot));
  const size_t units = (bytes + sizeof(Unit) - 1) / sizeof(Unit);
  BaseUnitAllocator base;
  PreparedArray& prepared = prepared_array;
  prepared = {std::allocator_traits<BaseUnitAllocator>::allocate(base, units), units,
              alignof(Unit)};
  struct FreeUntaken {
    PreparedArray& prepared;
    ~FreeUntaken() {
      if (prepared.memory == nullptr) return;
      BaseUnitAllocator base;
      std::allocator_traits<BaseUnitAllocator>::deallocate(
          base, static_cast<Unit*>(prepared.memory), prepared.units);
      prepared = {};
    }
  } free_untaken{prepared};
  return std::forward<Operation>(operation)();
}

// The capacity that abseil's growth gives a full table of `capacity`.
inline size_t GrownCapacity(size_t capacity) { return capacity == 0 ? 1 : capacity * 2 + 1; }

// Runs `insertion` of an element whose key is not in `table`, with the
// array made ahead when abseil would grow the table for it: when the table
// is full.
template <typename Table, typename Insertion>
decltype(auto) InsertNewWithRoom(Table& table, Insertion&& insertion) {
  const size_t capacity = table.capacity();
  if (ABSL_PREDICT_TRUE(table.size() < GrowthLimit(capacity))) {
    return std::forward<Insertion>(insertion)();
  }
  return RunWithArrayFor(table, GrownCapacity(capacity), std::forward<Insertion>(insertion));
}

// Runs `insertion` of the element with `key` into `table`, with the array
// made ahead when abseil would grow the table for it: when the table is full
// and `key` is not in it.
template <typename Table, typename Key, typename Insertion>
decltype(auto) InsertWithRoom(Table& table, const Key& key, Insertion&& insertion) {
  const size_t capacity = table.capacity();
  if (ABSL_PREDICT_TRUE(table.size() < GrowthLimit(capacity)) || table.contains(key)) {
    return std::forward<Insertion>(insertion)();
  }
  return RunWithArrayFor(table, GrownCapacity(capacity), std::forward<Insertion>(insertion));
}

// Whether abseil moves the elements of `Table` from slot to slot without a
// throw: a set's by the element's move constructor; a map's by the move
// constructor of pair<K, V> when abseil stores that pair (pair<K, V> and
// pair<const K, V> laid out alike), else by that of pair<const K, V>, which
// copies the key.
template <typename Table, typename = void>
struct MovesWithoutThrowing : std::is_nothrow_move_constructible<typename Table::value_type> {};
template <typename Table>
struct MovesWithoutThrowing<Table, std::void_t<typename Table::mapped_type>> {
  using Key = typename Table::key_type;
  using Mapped = typename Table::mapped_type;
  static constexpr bool value =
      std::is_nothrow_move_constructible_v<Key> && std::is_nothrow_move_constructible_v<Mapped> &&
      (absl::container_internal::memory_internal::IsLayoutCompatible<Key, Mapped>::value ||
       std::is_nothrow_copy_constructible_v<Key>);
};

template <typename Table>
inline constexpr bool kMovesWithoutThrowing = MovesWithoutThrowing<Table>::value;

}  // namespace strong_hash_table_internal

// set.insert(key), or throws (std::bad_alloc, or what building the element
// from `key` throws) with `set` unchanged. REQUIRES: see the file comment
// (nothing erased since the set was made or cleared; elements that move
// without throwing; a hash and an equality that do not throw).
template <typename Set, typename Key>
auto StrongInsert(Set& set, const Key& key) {
  using Element = typename Set::value_type;
  static_assert(std::is_same_v<typename Set::key_type, Element>,
                "StrongInsert is for sets; use StrongTryEmplace for a map");
  static_assert(strong_hash_table_internal::kMovesWithoutThrowing<Set>,
                "a strong table's elements must move without throwing");
  // The set builds the element from `key` itself, or from a copy of it
  // (an insertion that converts `key` first).
  if constexpr (std::is_nothrow_constructible_v<Element, const Key&> &&
                std::is_nothrow_copy_constructible_v<Element>) {
    return strong_hash_table_internal::InsertWithRoom(set, key, [&] { return set.insert(key); });
  } else {
    using Result = std::pair<typename Set::iterator, bool>;
    const auto found = set.find(key);
    if (found != set.end()) return Result(found, false);
    Element element(key);  // May throw: the set is untouched.
    return Result(strong_hash_table_internal::InsertNewWithRoom(
        set, [&] { return set.insert(std::move(element)); }));
  }
}

// map.try_emplace(key, args...), or throws (std::bad_alloc, or what
// building the key or the mapped value throws) with `map` unchanged.
// REQUIRES: as StrongInsert.
template <typename Map, typename Key, typename... Args>
auto StrongTryEmplace(Map& map, const Key& key, Args&&... args) {
  using MapKey = typename Map::key_type;
  using Mapped = typename Map::mapped_type;
  static_assert(strong_hash_table_internal::kMovesWithoutThrowing<Map>,
                "a strong table's elements must move without throwing");
  if constexpr (std::is_nothrow_constructible_v<MapKey, const Key&> &&
                std::is_nothrow_copy_constructible_v<MapKey> &&
                std::is_nothrow_constructible_v<Mapped, Args&&...>) {
    return strong_hash_table_internal::InsertWithRoom(
        map, key, [&] { return map.try_emplace(key, std::forward<Args>(args)...); });
  } else {
    using Result = std::pair<typename Map::iterator, bool>;
    const auto found = map.find(key);
    if (found != map.end()) return Result(found, false);
    // Built as the map builds it in its slot. May throw: the map is
    // untouched.
    std::pair<MapKey, Mapped> element(std::piecewise_construct, std::forward_as_tuple(key),
                                      std::forward_as_tuple(std::forward<Args>(args)...));
    return Result(strong_hash_table_internal::InsertNewWithRoom(
        map, [&] { return map.try_emplace(std::move(element.first), std::move(element.second)); }));
  }
}

// table.reserve(count): afterwards `count` elements fit without growth.
// Throws std::bad_alloc with `table` unchanged. REQUIRES: as StrongInsert.
template <typename Table>
void StrongReserve(Table& table, size_t count) {
  static_assert(strong_hash_table_internal::kMovesWithoutThrowing<Table>,
                "a strong table's elements must move without throwing");
  if (count <= strong_hash_table_internal::GrowthLimit(table.capacity())) return;
  strong_hash_table_internal::RunWithArrayFor(
      table,
      absl::container_internal::NormalizeCapacity(
          absl::container_internal::GrowthToLowerboundCapacity(count)),
      [&] { table.reserve(count); });
}

}  // namespace veldrana

#endif  // ENGINE_UTILS_STRONG_HASH_TABLE_H_
