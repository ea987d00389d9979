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
// every query (full recomputation) never pays for the kept index:
//  - the first query after Reset scans the values (O(n)) and remembers the
//    result; queries without a change in between return it again;
//  - the first query after a few changes builds the index (O(n), once): the
//    values at or above a floor (the 2k-th largest value at the time) sit in
//    buckets, one group of 64 buckets per binary exponent, each bucket
//    holding the values whose leading six fraction bits agree;
//  - from then on Set costs O(1): a comparison with the floor for the
//    values below it, which is what most cells a move touches hold, an
//    unlink and a link for the others. A query walks the groups and buckets
//    from the largest value down, taking whole groups and buckets by their
//    counts and kept sums, and selects only within the one bucket where the
//    k-th largest value lies. When fewer than k values remain at or above
//    the floor, the next query builds the index again;
//  - when more than n / 8 changes (of values at or above the floor, once the
//    index exists) come between two queries, keeping the index costs more
//    than a scan: it is dropped and the query scans, until changes are few
//    again.
//
// Sums are exact until the last step: the values of one binary exponent are
// integer multiples of one power of two, so each group keeps the exact
// integer sum of its values' significands (adding and removing a value
// never rounds). The sum of the k largest is the sum, over the exponents
// from the largest down, of the exact sum of the chosen values with that
// exponent, accumulated in double-double and rounded once. A scan (ScanSum)
// sums in the same way, so a query answered from the index after any number
// of changes gives the same double as a scan of the same values, whatever
// the order in which the values were reached.
//
//   TopKSum top;
//   top.Reset(/*num_slots=*/values.size(), /*k=*/10);
//   top.Sum(values);        // scan
//   values[3] = 2.5;
//   top.Set(3, 2.5);
//   top.Sum(values);        // builds the index; later queries use it
//
// Running out of memory: Set never fails. When the kept index cannot grow
// (a value of a new binary exponent), it is dropped and the next query
// scans. A query that runs out of memory while it builds the index throws
// std::bad_alloc and leaves the index dropped, so that the next query scans
// or builds it anew; a query answers the same either way (see above).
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
  // A moved-from object is valid once Reset.
  TopKSum(TopKSum&&) = default;
  TopKSum& operator=(TopKSum&&) = default;

  // Forgets everything: `num_slots` slots whose values are unknown until the
  // next Sum scans them. k >= 1.
  void Reset(size_t num_slots, size_t k);

  // Reports that `slot` now holds `value`. O(1). Never fails (see above).
  // REQUIRES: slot < num_slots.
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

  // Whether the next Sum reads its argument (a scan or an index build).
  bool needs_values() const {
    return state_ == State::kUnknown || state_ == State::kChanged ||
           (state_ == State::kKept && ShortOfValues());
  }

  // The number of counted values above `threshold` and the sum of their
  // excess (value - threshold), from the index: the group sums exact as
  // above, the excess rounded once. Returns false, leaving the outputs
  // alone, unless the index is kept and holds every value above the
  // threshold (threshold at or above the floor, not NaN); the owner then
  // scans. Costs O(groups and buckets above the threshold + the values of
  // the bucket it falls in). Does not bring the index up to date with a
  // Sum (see needs_values()).
  bool CountAndExcessAbove(double threshold, uint64_t* count, double* excess) const;

  // True once the index is kept; Sum then ignores its argument (unless it
  // runs short of values) and Set keeps it up to date.
  bool is_kept() const { return state_ == State::kKept; }
  size_t k() const { return k_; }

  // The reference: the sum of the k largest counted values of `values` by a
  // full scan (selection, then the same exact summation as the index).
  // `scratch` is reused to avoid allocating.
  static double ScanSum(absl::Span<const double> values, size_t k,
                        std::vector<double>* scratch);

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // bucket_of_ of a slot holding +infinity.
  static constexpr uint32_t kInfinite = kNone - 1;
  static constexpr int kBucketBits = 6;
  static constexpr int kBucketsPerGroup = 1 << kBucketBits;
  static constexpr int kNumExponents = 2048;

  using Significands = unsigned __int128;

  struct Bucket {
    Significands sum = 0;
    uint32_t count = 0;
    uint32_t head = kNone;  // first slot of the bucket's list
    // The smallest and largest value in the bucket, while `bounds_known`.
    // Maps hold many equal values (cells covered alike); a bucket whose
    // values are all equal then answers a partial sum without a selection.
    bool bounds_known = true;
    double low = 0;
    double high = 0;
  };
  // The values of one binary exponent.
  struct Group {
    Significands sum = 0;
    uint32_t count = 0;
    uint64_t occupied = 0;  // bit b set when buckets[b] is not empty
    Bucket buckets[kBucketsPerGroup];
  };

  // Inserts or removes a counted slot value. When the value's exponent
  // needs a new group and there is no memory for it, Insert inserts nothing
  // and drops the index (state kUnknown).
  void Insert(uint32_t slot, double value);
  void Remove(uint32_t slot);
  // Makes the group of `exponent`, which has none, and returns its index;
  // -1, changing nothing, when there is no memory for it.
  int32_t AddGroup(int exponent);
  // Builds the index over `values` (state kKept). Throws std::bad_alloc,
  // leaving the state kUnknown, when it runs out of memory.
  void Build(absl::Span<const double> values);
  double KeptSum();
  // True when fewer than k values remain at or above a floor below which
  // counted values may lie.
  bool ShortOfValues() const;

  enum class State : uint8_t { kUnknown, kScanned, kChanged, kKept };

  size_t num_slots_ = 0;
  size_t k_ = 1;
  State state_ = State::kUnknown;
  double scanned_sum_ = 0;
  // Changes since the last query (of indexed values while there is an
  // index), and how many are worth keeping an index for.
  size_t changes_ = 0;
  size_t change_budget_ = 16;

  // The index. A slot is indexed when its counted value is at or above
  // floor_; value_ then holds that value, and the slot is in the list of
  // its bucket (next_, prev_) or counted in infinities_.
  double floor_ = -std::numeric_limits<double>::infinity();
  size_t indexed_ = 0;
  uint32_t infinities_ = 0;
  std::vector<uint32_t> bucket_of_;  // per slot: group << kBucketBits | bucket, or kNone
  std::vector<double> value_;
  std::vector<uint32_t> next_;
  std::vector<uint32_t> prev_;
  // Per biased exponent: the index of its group in groups_, or -1; and a
  // bit per exponent whose group is not empty.
  std::vector<int32_t> group_of_exponent_;
  std::vector<int32_t> exponent_of_group_;
  std::vector<Group> groups_;
  uint64_t exponents_used_[kNumExponents / 64] = {};

  std::vector<double> scratch_;
};

}  // namespace veldrana

#endif  // ENGINE_UTILS_TOP_K_SUM_H_
