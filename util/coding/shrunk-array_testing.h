// Value distributions for the tests and the benchmark of the shrunk array
// (util/coding/shrunk-array.h): the shapes its forms are made for, from one
// seeded generator.
//
//   std::mt19937_64 rng(1);
//   std::vector<uint64_t> v = shrunk_array_testing::Values(Distribution::kRepeats, 1000, rng);
#ifndef UTIL_CODING_SHRUNK_ARRAY_TESTING_H_
#define UTIL_CODING_SHRUNK_ARRAY_TESTING_H_

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace shrunk_array_testing {

enum class Distribution {
  kConstant,     // one value, of any width
  kSmall,        // 0..15
  kWide,         // uniform 64-bit
  kHeavyTailed,  // widths uniform over 0..64
  kRepeats,      // a few values, Zipf-like, and one value in ten random
  kAddresses,    // ascending, small gaps, from a high start
  kExtremes,     // 0, 1, 2^63, 2^64 - 2, 2^64 - 1
};

inline const char* Name(Distribution d) {
  switch (d) {
    case Distribution::kConstant: return "constant";
    case Distribution::kSmall: return "small";
    case Distribution::kWide: return "wide";
    case Distribution::kHeavyTailed: return "heavy-tailed";
    case Distribution::kRepeats: return "repeats";
    case Distribution::kAddresses: return "addresses";
    case Distribution::kExtremes: return "extremes";
  }
  return "?";
}

inline constexpr Distribution kDistributions[] = {
    Distribution::kConstant, Distribution::kSmall,     Distribution::kWide,
    Distribution::kHeavyTailed, Distribution::kRepeats, Distribution::kAddresses,
    Distribution::kExtremes};

inline std::vector<uint64_t> Values(Distribution d, int64_t n, std::mt19937_64& rng) {
  std::vector<uint64_t> v(n);
  switch (d) {
    case Distribution::kConstant: {
      const int shift = static_cast<int>(rng() % 64);
      std::fill(v.begin(), v.end(), rng() >> shift);
      break;
    }
    case Distribution::kSmall:
      for (auto& x : v) x = rng() % 16;
      break;
    case Distribution::kWide:
      for (auto& x : v) x = rng();
      break;
    case Distribution::kHeavyTailed:
      // Widths spread evenly over 0..64: most values small, a few huge.
      for (auto& x : v) {
        const int w = static_cast<int>(rng() % 65);
        x = w == 0 ? 0 : rng() >> (64 - w);
      }
      break;
    case Distribution::kRepeats: {
      // A few values most of the time, with a Zipf-like tilt, and singles.
      std::vector<uint64_t> pool(1 + rng() % 60);
      for (auto& p : pool) p = rng() >> (rng() % 64);
      for (auto& x : v) {
        if (rng() % 10 == 0) {
          x = rng() >> (rng() % 64);
        } else {
          const double u = std::uniform_real_distribution<double>(0, 1)(rng);
          x = pool[static_cast<size_t>(pool.size() * u * u * u)];
        }
      }
      break;
    }
    case Distribution::kAddresses: {
      // Sorted code addresses: small gaps from a high start.
      uint64_t a = 0x7f0000000000 + (rng() % (uint64_t{1} << 40));
      for (auto& x : v) x = a += rng() % 300;
      break;
    }
    case Distribution::kExtremes:
      for (auto& x : v) {
        const uint64_t choices[] = {0, 1, ~uint64_t{0}, ~uint64_t{0} - 1, uint64_t{1} << 63};
        x = choices[rng() % 5];
      }
      break;
  }
  return v;
}

}  // namespace shrunk_array_testing

#endif  // UTIL_CODING_SHRUNK_ARRAY_TESTING_H_
