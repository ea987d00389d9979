// TopKSum: the sum of the k largest values of a fixed set of slots (the
// cells of a grid map), kept up to date as single values change, so that a
// cost query after a move no longer scans the whole map.
//
// Only values above the smallest positive normal double count (zero,
// negative and NaN values never do); with fewer than k counted values all of
// them are summed.
//
// The owner keeps the values themselves and reports every change with Set.
// Answers come in three steps, so that an owner whose map is rebuilt before
// every query (full recomputation) never pays for the tree:
//  - the first query after Reset scans the values (O(n)) and remembers the
//    result; queries without a change in between return it again;
//  - the first query after a few changes builds an order-statistics tree (a
//    treap keyed by (value, slot) whose nodes carry their subtree's count and
//    sum; O(n + k log k), once);
//  - from then on a query costs O(log n), and so does Set of a value that
//    is or was among about the 2k largest; Set of a smaller value, which is
//    what most cells a move touches hold, costs O(1). The tree holds only
//    the values at or above a floor (the 2k-th largest when it was built);
//    when fewer than k remain there, the next query builds it again;
//  - when more than about n / 128 changes (of values at or above the floor,
//    once the tree exists) come between two queries, keeping the tree costs
//    more than a scan: the tree is dropped and the query scans, until
//    changes are few again. Moves that re-route long nets over a dense
//    congestion map are of that kind.
//
// Every sum, scanned or kept in the tree, is accumulated in double-double
// (about 106 bits) and rounded once. The result is therefore, but for sums
// lying within about 2^-100 of a rounding boundary, the correctly rounded
// sum of the k largest values whatever the order of the additions: a query
// answered from the tree after many moves gives the same double as a scan of
// the same values.
//
//   TopKSum top;
//   top.Reset(/*num_slots=*/values.size(), /*k=*/10);
//   top.Sum(values);        // scan
//   values[3] = 2.5;
//   top.Set(3, 2.5);
//   top.Sum(values);        // builds the tree; later queries use it
//
// Thread-safety: none; one thread at a time.
#ifndef ENGINE_UTILS_TOP_K_SUM_H_
#define ENGINE_UTILS_TOP_K_SUM_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "absl/types/span.h"

namespace veldrana {

class TopKSum {
 public:
  // Values at or below this are not counted.
  static constexpr double kSmallestCounted = std::numeric_limits<double>::min();

  TopKSum() = default;
  TopKSum(const TopKSum&) = delete;
  TopKSum& operator=(const TopKSum&) = delete;

  // Forgets everything: `num_slots` slots whose values are unknown until the
  // next Sum scans them. k >= 1.
  void Reset(size_t num_slots, size_t k);

  // Reports that `slot` now holds `value`. O(log n) once the tree exists
  // (O(1) for a value below the tree's floor), O(1) before. REQUIRES: slot < num_slots.
  void Set(uint32_t slot, double value);

  // The sum of the k largest counted values. `values` is read only while
  // needs_values(); it must then hold the current value of every slot.
  // REQUIRES: values.size() == num_slots when needs_values().
  double Sum(absl::Span<const double> values);

  // Sum(values) / k: the mean of the k largest counted values (a sum of
  // fewer than k values is still divided by k).
  double Mean(absl::Span<const double> values) {
    return Sum(values) / static_cast<double>(k_);
  }

  // The k of the costs that average the largest tenth of a grid's cells: a
  // tenth of `num_cells`, rounded down, and at least 1.
  static size_t TenthOf(size_t num_cells) { return num_cells / 10 > 0 ? num_cells / 10 : 1; }

  // Whether the next Sum reads its argument (a scan or a tree build).
  bool needs_values() const {
    return state_ == State::kUnknown || state_ == State::kChanged ||
           (state_ == State::kTree && ShortOfValues());
  }

  // True once the tree is kept; Sum then ignores its argument and Set costs
  // O(log n).
  bool has_tree() const { return state_ == State::kTree; }
  size_t k() const { return k_; }

  // The reference: the sum of the k largest counted values of `values` by a
  // full scan (selection, then the same double-double accumulation as the
  // tree). `scratch` is reused to avoid allocating.
  static double ScanSum(absl::Span<const double> values, size_t k,
                        std::vector<double>* scratch);

 private:
  static constexpr uint32_t kNil = std::numeric_limits<uint32_t>::max();

  // A double-double: hi + lo with |lo| <= ulp(hi) / 2.
  struct Wide {
    double hi = 0;
    double lo = 0;
  };

  // One node per slot; `count` is 0 while the slot's value does not count.
  struct Node {
    double value = 0;
    Wide sum;
    uint32_t left = kNil;
    uint32_t right = kNil;
    uint32_t count = 0;
    uint32_t priority = 0;
  };

  static Wide Add(Wide a, Wide b);
  bool Less(uint32_t a, uint32_t b) const;
  void Pull(uint32_t t);
  // Splits `t` into the nodes ordered before `key` (or at it, when
  // `inclusive`) and the rest.
  void Split(uint32_t t, uint32_t key, bool inclusive, uint32_t* left, uint32_t* right);
  uint32_t Merge(uint32_t a, uint32_t b);
  void Build(absl::Span<const double> values);
  double TreeSum() const;
  // True when the tree holds fewer than k values while values below its
  // floor exist.
  bool ShortOfValues() const;

  enum class State : uint8_t { kUnknown, kScanned, kChanged, kTree };

  size_t k_ = 1;
  State state_ = State::kUnknown;
  double scanned_sum_ = 0;
  // Changes since the last query (of tree values while there is a tree),
  // and how many are worth keeping a tree for.
  size_t changes_ = 0;
  size_t change_budget_ = 16;
  double floor_ = -std::numeric_limits<double>::infinity();
  std::vector<Node> nodes_;
  uint32_t root_ = kNil;
  std::vector<double> scratch_;
  // Scratch space of Build: the counted slots in key order and the
  // rightmost path of the tree being built.
  std::vector<uint32_t> order_;
  std::vector<uint32_t> path_;
};

}  // namespace veldrana

#endif  // ENGINE_UTILS_TOP_K_SUM_H_
