#include "engine/utils/top_k_sum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace veldrana {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDenormal = std::numeric_limits<double>::denorm_min();

// The k largest counted values, summed from the largest down in long double.
double Reference(const std::vector<double>& values, size_t k) {
  std::vector<double> counted;
  for (const double v : values) {
    if (v > std::numeric_limits<double>::min()) counted.push_back(v);
  }
  std::sort(counted.begin(), counted.end(), std::greater<double>());
  long double sum = 0;
  for (size_t i = 0; i < std::min(k, counted.size()); ++i) sum += counted[i];
  return static_cast<double>(sum);
}

TEST(TopKSumTest, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<double> values;
    size_t k;
    double expected;
  };
  const Case cases[] = {
      {"nothing counts", {0, 0, -1, kNaN, kDenormal}, 2, 0.0},
      {"fewer counted than k", {0.5, 0, -3, 0.25}, 3, 0.75},
      {"ties", {2, 2, 2, 1}, 2, 4.0},
      {"largest only", {1, 5, 3}, 1, 5.0},
      {"smallest normal does not count", {std::numeric_limits<double>::min(), 1}, 2, 1.0},
      {"infinity", {1, kInf, 3}, 2, kInf},
      {"compensated", {1.0, 1e-16, 1e-16, 1e-16}, 4, 1.0000000000000002},
      // 1 + 2^-53 lies halfway between two doubles and rounds to even; a
      // further 2^-100 tips it up. Removing and re-adding values (below)
      // must not leave a trace that moves either.
      {"halfway rounds to even", {1.0, 0x1p-53}, 2, 1.0},
      {"just above halfway", {1.0, 0x1p-53, 0x1p-100}, 3, 1.0000000000000002},
      {"exponents far apart", {1e300, 1e-300, 3.0, 1e-300}, 3, 1e300},
  };
  for (const Case& c : cases) {
    std::vector<double> scratch;
    EXPECT_EQ(TopKSum::ScanSum(c.values, c.k, &scratch), c.expected) << c.name;
    // The same answer from a index built over the values and from one that
    // reached them through changes.
    TopKSum top;
    top.Reset(c.values.size(), c.k);
    std::vector<double> zeros(c.values.size(), 0.0);
    EXPECT_EQ(top.Sum(zeros), 0.0) << c.name;
    for (uint32_t i = 0; i < c.values.size(); ++i) top.Set(i, c.values[i]);
    EXPECT_EQ(top.Sum(c.values), c.expected) << c.name;
    ASSERT_TRUE(top.is_kept()) << c.name;
    std::vector<double> values = c.values;
    for (uint32_t i = 0; i < values.size(); ++i) {
      top.Set(i, 7.0);
      top.Set(i, values[i]);
    }
    EXPECT_EQ(top.Sum({}), c.expected) << c.name;
  }
}

TEST(TopKSumTest, MeanOfTheLargestTenth) {
  struct Case {
    size_t num_cells;
    size_t k;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{9, 1}, Case{10, 1}, Case{19, 1},
                        Case{20, 2}, Case{100, 10}, Case{1005, 100}}) {
    EXPECT_EQ(TopKSum::TenthOf(c.num_cells), c.k) << c.num_cells;
  }
  // 20 cells: k = 2; the mean divides by k even when fewer values count.
  std::vector<double> values(20, 0.0);
  values[3] = 3.0;
  TopKSum top;
  top.Reset(values.size(), TopKSum::TenthOf(values.size()));
  EXPECT_EQ(top.Mean(values), 1.5);
  values[7] = 5.0;
  top.Set(7, 5.0);
  values[9] = 4.0;
  top.Set(9, 4.0);
  EXPECT_EQ(top.Mean(values), 4.5);
}

TEST(TopKSumTest, ScansUntilAChangeThenKeepsAnIndex) {
  std::vector<double> values = {3, 1, 2};
  TopKSum top;
  top.Reset(values.size(), 2);
  EXPECT_EQ(top.Sum(values), 5.0);
  EXPECT_FALSE(top.is_kept());
  // No change reported: the scanned sum again, whatever is passed.
  EXPECT_EQ(top.Sum(std::vector<double>{0, 0, 0}), 5.0);
  EXPECT_FALSE(top.is_kept());
  values[1] = 4;
  top.Set(1, 4);
  EXPECT_EQ(top.Sum(values), 7.0);
  EXPECT_TRUE(top.is_kept());
  top.Set(0, 0);
  EXPECT_EQ(top.Sum({}), 6.0);
  top.Reset(values.size(), 1);
  EXPECT_FALSE(top.is_kept());
  EXPECT_EQ(top.Sum(std::vector<double>{0, 9, 0}), 9.0);
}

// Many changes of large values between two queries (more than an eighth of
// the slots): the index is dropped and the query scans; few changes build it
// again.
TEST(TopKSumTest, ManyChangesBetweenQueriesScanInstead) {
  std::vector<double> values(4096, 1.0);
  TopKSum top;
  top.Reset(values.size(), 400);
  std::vector<double> scratch;
  EXPECT_EQ(top.Sum(values), 400.0);
  values[0] = 2;
  top.Set(0, 2);
  EXPECT_EQ(top.Sum(values), 401.0);
  ASSERT_TRUE(top.is_kept());
  for (uint32_t i = 0; i < 600; ++i) {
    values[i] = 3 + i;
    top.Set(i, values[i]);
  }
  EXPECT_FALSE(top.is_kept());
  EXPECT_EQ(top.Sum(values), TopKSum::ScanSum(values, 400, &scratch));
  EXPECT_FALSE(top.is_kept());
  values[7] = 0.5;
  top.Set(7, 0.5);
  EXPECT_EQ(top.Sum(values), TopKSum::ScanSum(values, 400, &scratch));
  EXPECT_TRUE(top.is_kept());
}

// The number of values above `threshold` and their summed excess, by a scan
// in long double.
std::pair<uint64_t, double> ReferenceAbove(const std::vector<double>& values, double threshold) {
  uint64_t count = 0;
  long double excess = 0;
  for (const double v : values) {
    if (v > threshold) {
      ++count;
      excess += static_cast<long double>(v) - threshold;
    }
  }
  return {count, static_cast<double>(excess)};
}

// Random changes of random slots, k from 1 to more than the slots: after
// every change the kept sum equals a scan of the same values exactly, and a
// long-double reference up to rounding.
TEST(TopKSumTest, KeptSumEqualsAFullScanAfterEveryChange) {
  std::mt19937_64 rng(23);
  // Threshold queries answered from the index.
  int answered = 0;
  for (const size_t num_slots : {1, 2, 17, 1000}) {
    for (const size_t k : {size_t{1}, num_slots / 10 + 1, num_slots, num_slots + 3}) {
      std::vector<double> values(num_slots);
      std::uniform_real_distribution<double> unit(0, 1);
      for (double& v : values) v = unit(rng);
      TopKSum top;
      top.Reset(num_slots, k);
      std::vector<double> scratch;
      ASSERT_EQ(top.Sum(values), TopKSum::ScanSum(values, k, &scratch));
      for (int step = 0; step < 2000; ++step) {
        const uint32_t slot = rng() % num_slots;
        double value;
        switch (rng() % 8) {
          case 0: value = 0; break;
          case 1: value = -unit(rng); break;
          case 2: value = values[rng() % num_slots]; break;  // a tie
          case 3: value = unit(rng) * 1e-300; break;
          case 4: value = kNaN; break;
          default: value = unit(rng) * 100;
        }
        values[slot] = value;
        top.Set(slot, value);
        const double kept = top.Sum(values);
        ASSERT_EQ(kept, TopKSum::ScanSum(values, k, &scratch))
            << num_slots << " slots, k " << k << ", step " << step;
        const double reference = Reference(values, k);
        ASSERT_NEAR(kept, reference, 1e-14 * std::abs(reference)) << step;
        // Thresholds among the values, above them all, and below the
        // smallest counted value (never answered from the index).
        for (const double threshold : {values[rng() % num_slots], 150.0, 0.0}) {
          uint64_t count = 0;
          double excess = 0;
          if (!top.CountAndExcessAbove(threshold, &count, &excess)) {
            ASSERT_FALSE(threshold >= std::numeric_limits<double>::min() && top.is_kept() &&
                         num_slots <= 2 * k)
                << "an index holding every value refused threshold " << threshold;
            continue;
          }
          ++answered;
          const auto [ref_count, ref_excess] = ReferenceAbove(values, threshold);
          ASSERT_EQ(count, ref_count) << threshold << " step " << step;
          ASSERT_NEAR(excess, ref_excess, 1e-13 * std::max(1.0, std::abs(ref_excess)))
              << threshold << " step " << step;
        }
      }
      EXPECT_EQ(top.is_kept(), true);
    }
  }
  EXPECT_GT(answered, 10000);
}

}  // namespace
}  // namespace veldrana
