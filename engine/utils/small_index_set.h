// SmallIndexSet: a set of a few int32 indices (the hard macros that reach
// into one grid cell, the macros of one optimiser bucket), kept sorted in a
// small vector.
//
// It exists for its behaviour when memory runs out. absl's hash sets (the
// release the project builds against) store a new capacity before they
// allocate the new table, and its btree sets may install a new root before
// the node to split into is allocated: when that allocation throws, the set
// is left broken, and clearing, using or destroying it writes or frees
// outside its storage. Here an insert that cannot allocate throws
// std::bad_alloc with the set as it was (the vector's strong guarantee);
// every other operation allocates nothing.
//
// Up to kInline indices sit inside the object (24 bytes, less than an empty
// absl::flat_hash_set): most cells and buckets hold none or one, and take no
// memory of their own. Lookups, inserts and erases search the sorted indices
// (O(size)); meant for sets of a few dozen indices at most. Iteration is in
// ascending order, as an absl::btree_set<int32_t> iterates.
//
//   SmallIndexSet macros;
//   macros.insert(7);
//   macros.insert(3);
//   for (int32_t m : macros) ...  // 3, then 7
//
// Thread-safety: none; one thread at a time, const methods concurrently.
#ifndef ENGINE_UTILS_SMALL_INDEX_SET_H_
#define ENGINE_UTILS_SMALL_INDEX_SET_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "absl/container/inlined_vector.h"

namespace veldrana {

class SmallIndexSet {
 public:
  static constexpr size_t kInline = 4;
  using value_type = int32_t;
  using const_iterator = const int32_t*;
  using iterator = const_iterator;

  SmallIndexSet() = default;
  SmallIndexSet(const SmallIndexSet&) = default;
  SmallIndexSet& operator=(const SmallIndexSet&) = default;
  // Moves never allocate.
  SmallIndexSet(SmallIndexSet&&) noexcept = default;
  SmallIndexSet& operator=(SmallIndexSet&&) noexcept = default;

  // Adds `index`; false when it is there already. Running out of memory
  // throws std::bad_alloc with the set unchanged.
  bool insert(int32_t index) {
    const auto it = std::lower_bound(indices_.begin(), indices_.end(), index);
    if (it != indices_.end() && *it == index) return false;
    indices_.insert(it, index);
    return true;
  }

  // Removes `index`; false when it was not there. Allocates nothing.
  bool erase(int32_t index) noexcept {
    const auto it = std::lower_bound(indices_.begin(), indices_.end(), index);
    if (it == indices_.end() || *it != index) return false;
    indices_.erase(it);
    return true;
  }

  bool contains(int32_t index) const {
    return std::binary_search(indices_.begin(), indices_.end(), index);
  }

  // Removes every index and gives back the memory beyond the inline room.
  void clear() noexcept { indices_.clear(); }

  size_t size() const { return indices_.size(); }
  bool empty() const { return indices_.empty(); }
  const_iterator begin() const { return indices_.data(); }
  const_iterator end() const { return indices_.data() + indices_.size(); }

  friend bool operator==(const SmallIndexSet& a, const SmallIndexSet& b) {
    return a.indices_ == b.indices_;
  }

 private:
  absl::InlinedVector<int32_t, kInline> indices_;
};

}  // namespace veldrana

#endif  // ENGINE_UTILS_SMALL_INDEX_SET_H_
