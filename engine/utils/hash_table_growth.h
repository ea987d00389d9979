// Growth of absl's flat hash tables (flat_hash_set, flat_hash_map) beside
// the table, for code that must survive running out of memory.
//
// The abseil release the project builds against (Debian's 20220623) stores
// a table's new capacity before it allocates the new slot array
// (raw_hash_set::resize). When that allocation throws, the table keeps the
// new capacity over its old array, or over the library's static empty group
// when it had none: clearing, using or destroying it then writes or frees
// outside its storage. So a table that may be used, cleared or destroyed
// after a failed allocation never grows by itself. Before an insertion that
// would make it grow, MakeRoomForInsert makes the larger array as a new
// table (a constructor that throws leaves nothing behind), moves the
// elements over and swaps it in; ReserveBeside does the same for reserve().
// Either throws std::bad_alloc with the table as it was.
//
// The growth is abseil's own, done from outside: at the same insertions, to
// the same capacity, the new array allocated before the old one is freed,
// and the elements placed as abseil's resize places them (the old slots in
// order, then the new element), so that a table that grows beside itself
// iterates as one that grows by itself would. (Where abseil places an
// element also depends on the array's address, and in the Debian build on a
// per-thread counter: the iteration order of these tables was never fixed
// from run to run, and growing beside does not change that.)
//
//   absl::flat_hash_set<int32_t> drivers;
//   for (int32_t driver : list) {
//     MakeRoomForInsert(drivers, driver);  // may throw, `drivers` whole
//     drivers.insert(driver);              // does not grow
//   }
//
// REQUIRES, for both functions: nothing has been erased from the table since
// it was made, assigned or last cleared (clear() leaves no erased slots).
// The room a table has left is computed from its capacity and size, which
// holds only without erased slots; with them abseil grows (or reuses the
// erased slots) at moments these functions cannot see. Keys and values must
// move without throwing (moving a slot allocates nothing).
//
// Cost: MakeRoomForInsert compares the size with the capacity's growth
// limit (a few instructions) and looks the key up only when the table is
// full; growing costs what abseil's own growth costs.
//
// Thread-safety: as for the table: one thread at a time.
#ifndef ENGINE_UTILS_HASH_TABLE_GROWTH_H_
#define ENGINE_UTILS_HASH_TABLE_GROWTH_H_

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "absl/base/optimization.h"
#include "absl/container/internal/raw_hash_set.h"

namespace veldrana {
namespace hash_table_growth_internal {

// How many elements a table of `capacity` holds before abseil grows it
// (growth_left() + size() while nothing was erased).
inline size_t GrowthLimit(size_t capacity) {
  return capacity == 0 ? 0 : absl::container_internal::CapacityToGrowth(capacity);
}

// Whether the table's mapped values (a map's) move without throwing; true
// for a set.
template <typename Table, typename = void>
struct MappedMovesWithoutThrowing : std::true_type {};
template <typename Table>
struct MappedMovesWithoutThrowing<Table, std::void_t<typename Table::mapped_type>>
    : std::is_nothrow_move_constructible<typename Table::mapped_type> {};

// Replaces `table` by an equal table of `capacity` slots, its elements
// inserted in slot order (abseil's resize), or throws std::bad_alloc with
// `table` unchanged.
template <typename Table>
void RehashBeside(Table& table, size_t capacity) {
  static_assert(std::is_nothrow_move_constructible_v<typename Table::key_type> &&
                    MappedMovesWithoutThrowing<Table>::value,
                "an element that may throw while it moves would be left half moved");
  Table larger(capacity, table.hash_function(), table.key_eq(), table.get_allocator());
  // From here on nothing allocates: each slot moves into room made above.
  for (auto it = table.begin(); it != table.end();) {
    const auto next = std::next(it);
    larger.insert(table.extract(it));
    it = next;
  }
  table.swap(larger);
}

}  // namespace hash_table_growth_internal

// Makes sure that inserting `key` does not make `table` grow: grows it
// beside itself when abseil would grow it for this insertion (the table is
// full and `key` is not in it). Throws std::bad_alloc, `table` unchanged,
// when the larger table cannot be allocated.
// REQUIRES: see the file comment (nothing erased since the table was made
// or cleared).
template <typename Table, typename Key>
void MakeRoomForInsert(Table& table, const Key& key) {
  const size_t capacity = table.capacity();
  if (ABSL_PREDICT_TRUE(table.size() < hash_table_growth_internal::GrowthLimit(capacity))) {
    return;
  }
  if (table.contains(key)) return;
  hash_table_growth_internal::RehashBeside(table, capacity == 0 ? 1 : capacity * 2 + 1);
}

// table.reserve(count), made beside the table: afterwards `count` elements
// fit without growth. Throws std::bad_alloc, `table` unchanged, when the
// larger table cannot be allocated.
// REQUIRES: see the file comment.
template <typename Table>
void ReserveBeside(Table& table, size_t count) {
  if (count <= hash_table_growth_internal::GrowthLimit(table.capacity())) return;
  hash_table_growth_internal::RehashBeside(
      table, absl::container_internal::NormalizeCapacity(
                 absl::container_internal::GrowthToLowerboundCapacity(count)));
}

}  // namespace veldrana

#endif  // ENGINE_UTILS_HASH_TABLE_GROWTH_H_
