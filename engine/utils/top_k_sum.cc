#include "engine/utils/top_k_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <new>

#include "base/logging.h"

namespace veldrana {
namespace {

constexpr int kFractionBits = 52;
constexpr uint64_t kFractionMask = (uint64_t{1} << kFractionBits) - 1;
// A positive normal double is its significand (with the hidden bit) times
// 2^(biased exponent - kExponentOffset).
constexpr int kExponentOffset = 1075;

// A double-double: hi + lo with |lo| <= ulp(hi) / 2.
struct Wide {
  double hi = 0;
  double lo = 0;
};

Wide Add(Wide a, Wide b) {
  // Knuth's two-sum of the high parts, the low parts added to its error, and
  // the result renormalised. An infinite sum has no meaningful low part.
  const double s = a.hi + b.hi;
  if (!std::isfinite(s)) return {s, 0.0};
  const double bb = s - a.hi;
  double e = (a.hi - (s - bb)) + (b.hi - bb);
  e += a.lo + b.lo;
  const double hi = s + e;
  return {hi, e - (hi - s)};
}

uint64_t BitsOf(double v) { return std::bit_cast<uint64_t>(v); }
int ExponentOf(uint64_t bits) { return static_cast<int>(bits >> kFractionBits); }
uint64_t SignificandOf(uint64_t bits) {
  return (bits & kFractionMask) | (uint64_t{1} << kFractionBits);
}

// The exact value `sum` x 2^(exponent - kExponentOffset) as a double-double.
// `sum` stays far below 2^106 (at most 2^32 significands of 53 bits), so
// the two parts hold it exactly; only an overflow of the double range rounds
// (to infinity).
Wide ToWide(unsigned __int128 sum, int exponent) {
  const double hi = static_cast<double>(sum);
  const __int128 rest = static_cast<__int128>(sum) - static_cast<__int128>(hi);
  const double lo = static_cast<double>(rest);
  const int scale = exponent - kExponentOffset;
  return {std::ldexp(hi, scale), std::ldexp(lo, scale)};
}

}  // namespace

void TopKSum::Reset(size_t num_slots, size_t k) {
  CHECK_GE(k, 1u);
  CHECK_LT(num_slots, size_t{kInfinite});
  num_slots_ = num_slots;
  k_ = k;
  // Moving an indexed value between buckets costs about as much as scanning
  // eight values.
  change_budget_ = std::max<size_t>(16, num_slots / 8);
  changes_ = 0;
  state_ = State::kUnknown;
  // The index is (re)initialised by the next Build, so that a map rebuilt
  // before every query pays nothing here.
}

int32_t TopKSum::AddGroup(int exponent) {
  const size_t n = groups_.size();
  try {
    groups_.emplace_back();
    exponent_of_group_.push_back(exponent);
  } catch (const std::bad_alloc&) {
    groups_.resize(n);
    return -1;
  }
  group_of_exponent_[exponent] = static_cast<int32_t>(n);
  return static_cast<int32_t>(n);
}

void TopKSum::Insert(uint32_t slot, double value) {
  if (std::isinf(value)) {
    ++indexed_;
    value_[slot] = value;
    bucket_of_[slot] = kInfinite;
    ++infinities_;
    return;
  }
  const uint64_t bits = BitsOf(value);
  const int exponent = ExponentOf(bits);
  int32_t g = group_of_exponent_[exponent];
  if (g < 0) {
    g = AddGroup(exponent);
    if (g < 0) {
      // No memory for the value's group: the index would no longer hold
      // every value at or above its floor. Drop it; the next query scans.
      state_ = State::kUnknown;
      return;
    }
  }
  ++indexed_;
  value_[slot] = value;
  Group& group = groups_[g];
  const uint32_t b = (bits >> (kFractionBits - kBucketBits)) & (kBucketsPerGroup - 1);
  Bucket& bucket = group.buckets[b];
  if (bucket.count == 0) {
    bucket.bounds_known = true;
    bucket.low = bucket.high = value;
  } else if (bucket.bounds_known) {
    bucket.low = std::min(bucket.low, value);
    bucket.high = std::max(bucket.high, value);
  }
  const uint64_t significand = SignificandOf(bits);
  bucket.sum += significand;
  ++bucket.count;
  group.sum += significand;
  ++group.count;
  group.occupied |= uint64_t{1} << b;
  exponents_used_[exponent / 64] |= uint64_t{1} << (exponent % 64);
  next_[slot] = bucket.head;
  prev_[slot] = kNone;
  if (bucket.head != kNone) prev_[bucket.head] = slot;
  bucket.head = slot;
  bucket_of_[slot] = static_cast<uint32_t>(g) << kBucketBits | b;
}

void TopKSum::Remove(uint32_t slot) {
  --indexed_;
  const uint32_t where = bucket_of_[slot];
  bucket_of_[slot] = kNone;
  if (where == kInfinite) {
    --infinities_;
    return;
  }
  const uint32_t g = where >> kBucketBits;
  const uint32_t b = where & (kBucketsPerGroup - 1);
  Group& group = groups_[g];
  Bucket& bucket = group.buckets[b];
  const double value = value_[slot];
  const uint64_t significand = SignificandOf(BitsOf(value));
  bucket.sum -= significand;
  --bucket.count;
  // Removing one of several equal values keeps the bounds; removing the
  // smallest or largest of unequal ones leaves them unknown until the next
  // selection in this bucket.
  if (bucket.low != bucket.high && (value == bucket.low || value == bucket.high)) {
    bucket.bounds_known = false;
  }
  group.sum -= significand;
  --group.count;
  const uint32_t prev = prev_[slot], next = next_[slot];
  if (prev != kNone) {
    next_[prev] = next;
  } else {
    bucket.head = next;
  }
  if (next != kNone) prev_[next] = prev;
  if (bucket.count == 0) group.occupied &= ~(uint64_t{1} << b);
  if (group.count == 0) {
    const int exponent = exponent_of_group_[g];
    exponents_used_[exponent / 64] &= ~(uint64_t{1} << (exponent % 64));
  }
}

void TopKSum::Set(uint32_t slot, double value) {
  switch (state_) {
    case State::kScanned:
      state_ = State::kChanged;
      changes_ = 1;
      return;
    case State::kChanged:
      ++changes_;
      return;
    case State::kUnknown:
      return;
    case State::kKept:
      break;
  }
  DCHECK_LT(slot, num_slots_);
  const bool was_indexed = bucket_of_[slot] != kNone;
  // Values below the floor stay out of the index (see Build); most changes
  // of a move are of such small values and end here.
  const bool indexed = value > kSmallestCounted && value >= floor_;
  if (!was_indexed && !indexed) return;
  if (was_indexed && indexed && value_[slot] == value) return;
  if (++changes_ > change_budget_) {
    // So many of the largest values change between two queries that a scan
    // is cheaper than keeping the index: drop it; the next query scans.
    state_ = State::kChanged;
    return;
  }
  if (was_indexed) Remove(slot);
  if (indexed) Insert(slot, value);
}

void TopKSum::Build(absl::Span<const double> values) {
  const size_t n = values.size();
  DCHECK_EQ(n, num_slots_);
  // Until the index is whole, running out of memory leaves it dropped.
  state_ = State::kUnknown;
  // The index holds only the values at or above a floor: the 2k-th largest
  // counted value, so that up to k of the largest may fall below it before
  // the index runs short and is built again; with fewer than 2k counted
  // values, all of them (no floor).
  floor_ = -std::numeric_limits<double>::infinity();
  std::vector<double>& counted = scratch_;
  counted.clear();
  for (const double v : values) {
    if (v > kSmallestCounted) counted.push_back(v);
  }
  const size_t kept = 2 * k_;
  if (counted.size() > kept) {
    std::nth_element(counted.begin(), counted.begin() + (kept - 1), counted.end(),
                     std::greater<double>());
    floor_ = counted[kept - 1];
  }
  if (group_of_exponent_.empty()) group_of_exponent_.assign(kNumExponents, -1);
  for (const int32_t exponent : exponent_of_group_) group_of_exponent_[exponent] = -1;
  exponent_of_group_.clear();
  groups_.clear();
  std::fill(std::begin(exponents_used_), std::end(exponents_used_), 0);
  indexed_ = 0;
  infinities_ = 0;
  bucket_of_.assign(n, kNone);
  value_.resize(n);
  next_.resize(n);
  prev_.resize(n);
  // Insert drops the index (state kUnknown) when it runs out of memory.
  state_ = State::kKept;
  for (uint32_t slot = 0; slot < n; ++slot) {
    const double v = values[slot];
    if (!(v > kSmallestCounted && v >= floor_)) continue;
    Insert(slot, v);
    if (state_ != State::kKept) throw std::bad_alloc();
  }
}

double TopKSum::KeptSum() {
  if (infinities_ > 0) return std::numeric_limits<double>::infinity();
  size_t need = k_;
  Wide acc;
  // Exponents from the largest down; whole groups while their count fits,
  // then whole buckets of the group where the k-th largest value lies, then
  // a selection within its bucket.
  for (int word = kNumExponents / 64 - 1; word >= 0 && need > 0; --word) {
    uint64_t used = exponents_used_[word];
    while (used != 0 && need > 0) {
      const int bit = 63 - std::countl_zero(used);
      used &= ~(uint64_t{1} << bit);
      const int exponent = word * 64 + bit;
      Group& group = groups_[group_of_exponent_[exponent]];
      Significands taken = 0;
      if (group.count <= need) {
        taken = group.sum;
        need -= group.count;
      } else {
        uint64_t occupied = group.occupied;
        while (need > 0) {
          const int b = 63 - std::countl_zero(occupied);
          occupied &= ~(uint64_t{1} << b);
          Bucket& bucket = group.buckets[b];
          if (bucket.count <= need) {
            taken += bucket.sum;
            need -= bucket.count;
            continue;
          }
          if (bucket.bounds_known && bucket.low == bucket.high) {
            taken += static_cast<Significands>(need) * SignificandOf(BitsOf(bucket.low));
            need = 0;
            continue;
          }
          scratch_.clear();
          for (uint32_t s = bucket.head; s != kNone; s = next_[s]) scratch_.push_back(value_[s]);
          const auto [low, high] = std::minmax_element(scratch_.begin(), scratch_.end());
          bucket.bounds_known = true;
          bucket.low = *low;
          bucket.high = *high;
          std::nth_element(scratch_.begin(), scratch_.begin() + (need - 1), scratch_.end(),
                           std::greater<double>());
          for (size_t i = 0; i < need; ++i) taken += SignificandOf(BitsOf(scratch_[i]));
          need = 0;
        }
      }
      acc = Add(acc, ToWide(taken, exponent));
    }
  }
  return acc.hi;
}

bool TopKSum::CountAndExcessAbove(double threshold, uint64_t* count, double* excess) const {
  // Below the smallest counted value, cells the index leaves out (zeros,
  // subnormals) would lie above the threshold.
  if (state_ != State::kKept || ShortOfValues() || !(threshold >= floor_) ||
      !(threshold >= kSmallestCounted)) {
    return false;
  }
  uint64_t n = 0;
  Wide acc;
  const auto take = [&](Significands sum, int exponent) {
    if (sum != 0) acc = Add(acc, ToWide(sum, exponent));
  };
  if (infinities_ > 0 && threshold < std::numeric_limits<double>::infinity()) {
    n += infinities_;
    acc = {std::numeric_limits<double>::infinity(), 0.0};
  }
  for (int word = kNumExponents / 64 - 1; word >= 0; --word) {
    uint64_t used = exponents_used_[word];
    bool below = false;
    while (used != 0) {
      const int bit = 63 - std::countl_zero(used);
      used &= ~(uint64_t{1} << bit);
      const int exponent = word * 64 + bit;
      // The group's values lie in [2^e, 2^(e + 1)) with e its unbiased
      // exponent.
      const double group_low = std::ldexp(1.0, exponent - 1023);
      if (!(threshold < std::ldexp(group_low, 1))) {
        below = true;
        break;
      }
      const Group& group = groups_[group_of_exponent_[exponent]];
      if (threshold < group_low) {
        n += group.count;
        take(group.sum, exponent);
        continue;
      }
      // The threshold falls in this group: whole buckets above it, then the
      // values of the bucket it falls in.
      Significands sum = 0;
      const double bucket_width = group_low / kBucketsPerGroup;
      uint64_t occupied = group.occupied;
      while (occupied != 0) {
        const int b = 63 - std::countl_zero(occupied);
        occupied &= ~(uint64_t{1} << b);
        const double bucket_low = group_low + b * bucket_width;
        if (!(threshold < bucket_low + bucket_width)) break;
        const Bucket& bucket = group.buckets[b];
        if (threshold < bucket_low) {
          n += bucket.count;
          sum += bucket.sum;
          continue;
        }
        for (uint32_t s = bucket.head; s != kNone; s = next_[s]) {
          if (value_[s] > threshold) {
            ++n;
            sum += SignificandOf(BitsOf(value_[s]));
          }
        }
      }
      take(sum, exponent);
      below = true;
      break;
    }
    if (below) break;
  }
  // Minus n x threshold, itself exact as a double-double.
  const double product = static_cast<double>(n) * threshold;
  if (!std::isfinite(product)) return false;
  const double error = std::fma(static_cast<double>(n), threshold, -product);
  if (n > 0) acc = Add(acc, Wide{-product, -error});
  *count = n;
  *excess = acc.hi;
  return true;
}

bool TopKSum::ShortOfValues() const {
  if (floor_ == -std::numeric_limits<double>::infinity()) return false;
  return indexed_ < k_;
}

double TopKSum::Sum(absl::Span<const double> values) {
  switch (state_) {
    case State::kKept:
      changes_ = 0;
      // Values below the floor may now be among the k largest.
      if (ShortOfValues()) Build(values);
      return KeptSum();
    case State::kScanned:
      return scanned_sum_;
    case State::kChanged:
      // Few changes since the last query: worth an index for the next ones.
      if (changes_ <= change_budget_) {
        Build(values);
        state_ = State::kKept;
        changes_ = 0;
        return KeptSum();
      }
      [[fallthrough]];
    case State::kUnknown:
      scanned_sum_ = ScanSum(values, k_, &scratch_);
      state_ = State::kScanned;
      changes_ = 0;
      return scanned_sum_;
  }
  return 0.0;
}

double TopKSum::ScanSum(absl::Span<const double> values, size_t k,
                        std::vector<double>* scratch) {
  std::vector<double>& counted = *scratch;
  counted.clear();
  for (const double v : values) {
    if (v > kSmallestCounted) counted.push_back(v);
  }
  size_t taken = counted.size();
  if (taken > k) {
    std::nth_element(counted.begin(), counted.begin() + (k - 1), counted.end(),
                     std::greater<double>());
    taken = k;
  }
  // Exact significand sums per exponent, then the exponents from the
  // largest down, as KeptSum does.
  Significands sums[kNumExponents] = {};
  for (size_t i = 0; i < taken; ++i) {
    const double v = counted[i];
    if (std::isinf(v)) return v;
    const uint64_t bits = BitsOf(v);
    sums[ExponentOf(bits)] += SignificandOf(bits);
  }
  Wide acc;
  for (int exponent = kNumExponents - 1; exponent >= 0; --exponent) {
    if (sums[exponent] != 0) acc = Add(acc, ToWide(sums[exponent], exponent));
  }
  return acc.hi;
}

}  // namespace veldrana
