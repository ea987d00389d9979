/*
 * Tests SeededStringHash64 through a std::string wrapper whose default seed is 0. It checks that
 * the hash depends on the bytes, the length and the seed, that flipping one input bit changes
 * about half of the 64 output bits, and that the low bits spread keys evenly.
 */
#include "util/seeded_string_hash.h"

#include <bit>
#include <cstdint>
#include <set>
#include <string>

#include "gtest/gtest.h"

namespace {

uint64_t Hash(const std::string& s, uint64_t seed = 0) {
  return SeededStringHash64(s.data(), s.size(), seed);
}

TEST(SeededStringHash64Test, IsAFunctionOfBytesLengthAndSeed) {
  EXPECT_EQ(Hash("node7"), Hash(std::string("node7")));
  EXPECT_NE(Hash("node7", 1), Hash("node7", 2));
  // Inputs that differ only by trailing NUL bytes, at every tail length.
  std::set<uint64_t> seen;
  std::string s;
  for (int i = 0; i < 60; ++i) {
    // Lengths 0 to 59 run past two whole 24-byte blocks, so every path (blocks, trailing words,
    // partial word) is reached with zero bytes only, and only the length can tell the inputs
    // apart.
    EXPECT_TRUE(seen.insert(Hash(s)).second) << i;
    s.push_back('\0');
  }
}

TEST(SeededStringHash64Test, EveryInputBitReachesAboutHalfTheOutputBits) {
  // Lengths cover whole blocks, trailing words and partial words.
  for (size_t length : {1u, 3u, 4u, 7u, 23u, 24u, 25u, 47u, 48u, 61u}) {
    std::string input(length, '\0');
    // Byte i is i*37+length truncated to char, so inputs of different lengths differ in their
    // content as well.
    for (size_t i = 0; i < length; ++i) input[i] = static_cast<char>(i * 37 + length);
    const uint64_t base = Hash(input, 314159265);
    int total = 0;
    for (size_t bit = 0; bit < 8 * length; ++bit) {
      std::string flipped = input;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      const int changed = std::popcount(base ^ Hash(flipped, 314159265));
      // Each flip must change at least 12 output bits, and the mean over all flips must be 32
      // within 3.
      EXPECT_GE(changed, 12) << "length " << length << " bit " << bit;
      total += changed;
    }
    const double mean = static_cast<double>(total) / (8 * length);
    EXPECT_NEAR(mean, 32.0, 3.0) << "length " << length;
  }
}

TEST(SeededStringHash64Test, LowBitsSpreadOverBuckets) {
  constexpr int kBuckets = 64;
  constexpr int kKeys = 64 * 1000;
  int counts[kBuckets] = {};
  for (int i = 0; i < kKeys; ++i) ++counts[Hash("host-" + std::to_string(i)) % kBuckets];
  for (int count : counts) {
    // 64000 keys over 64 buckets give 1000 each on average; modulo 64 takes the low six bits, and
    // each bucket must stay within 15% of that average.
    EXPECT_GT(count, 850);
    EXPECT_LT(count, 1150);
  }
}

}  // namespace
