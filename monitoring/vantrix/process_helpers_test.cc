#include "monitoring/vantrix/process_helpers.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "util/seeded_string_hash.h"

namespace {

constexpr uint64_t kStart = 0x2b992ddfa23249d6ULL;

uint64_t Rotl1(uint64_t x) { return (x << 1) | (x >> 63); }

TEST(CombineHashes64Test, RotatesAndAddsFromTheStartValue) {
  const uint64_t values[] = {1, 2};
  EXPECT_EQ(CombineHashes64(values, 2), Rotl1(Rotl1(kStart) + 1) + 2);
  EXPECT_EQ(CombineHashes64(std::vector<uint64_t>{1, 2}), Rotl1(Rotl1(kStart) + 1) + 2);
  // Nothing to combine: the start value.
  EXPECT_EQ(CombineHashes64(values, 0), kStart);
  EXPECT_EQ(CombineHashes64(values, -3), kStart);
  EXPECT_EQ(CombineHashes64(std::vector<uint64_t>{}), kStart);
  // Order matters; the addition wraps.
  const uint64_t swapped[] = {2, 1};
  EXPECT_NE(CombineHashes64(values, 2), CombineHashes64(swapped, 2));
  const uint64_t big[] = {~uint64_t{0}};
  EXPECT_EQ(CombineHashes64(big, 1), Rotl1(kStart) - 1);
}

TEST(HashString64Test, IsTheSeededHashUnderTheFixedSeed) {
  const char text[] = "/safe_json_parsing/shim/backend2/agree";
  EXPECT_EQ(HashString64(text, strlen(text)), SeededStringHash64(text, strlen(text), kStart));
  EXPECT_NE(HashString64(text, strlen(text)), HashString64(text, strlen(text) - 1));
  // A negative length hashes no bytes.
  EXPECT_EQ(HashString64(text, -1), HashString64(text, 0));
}

// Jenkins' mix64 from its published form: twelve steps cycling through
// (a, b, c), each "x -= next; x -= after_next; x ^= after_next shifted".
void ReferenceMix(uint64_t& a, uint64_t& b, uint64_t& c) {
  struct Step {
    bool left;
    int shift;
  };
  static constexpr Step kSteps[] = {{false, 43}, {true, 9},  {false, 8}, {false, 38},
                                    {true, 23},  {false, 5}, {false, 35}, {true, 49},
                                    {false, 11}, {false, 12}, {true, 18}, {false, 22}};
  uint64_t* v[] = {&a, &b, &c};
  for (int i = 0; i < 12; ++i) {
    uint64_t& x = *v[i % 3];
    const uint64_t next = *v[(i + 1) % 3];
    const uint64_t after_next = *v[(i + 2) % 3];
    x -= next;
    x -= after_next;
    x ^= kSteps[i].left ? after_next << kSteps[i].shift : after_next >> kSteps[i].shift;
  }
}

TEST(JenkinsMix64Test, AgreesWithTheReferenceOnRandomInputs) {
  std::mt19937_64 random(47);
  for (int i = 0; i < 10000; ++i) {
    uint64_t a = random(), b = random(), c = random();
    uint64_t ra = a, rb = b, rc = c;
    JenkinsMix64(a, b, c);
    ReferenceMix(ra, rb, rc);
    ASSERT_EQ(c, rc) << i;
    ASSERT_EQ(a, ra) << i;
    ASSERT_EQ(b, rb) << i;
  }
  // A known value: the mix of three zeros stays zero.
  uint64_t a = 0, b = 0, c = 0;
  JenkinsMix64(a, b, c);
  EXPECT_EQ(c, 0u);
}

TEST(GlobalProcessIdTest, PrintsAsHexadecimalWithoutLeadingZeros) {
  EXPECT_EQ(process_helpers_internal::FormatGlobalProcessId(0x1f), "0x1f");
  EXPECT_EQ(process_helpers_internal::FormatGlobalProcessId(uint64_t{1} << 63),
            "0x8000000000000000");
  EXPECT_NE(GlobalProcessId(), 0u);
  EXPECT_EQ(GlobalProcessId(), GlobalProcessId());
  EXPECT_EQ(PrintGlobalProcessId(), process_helpers_internal::FormatGlobalProcessId(GlobalProcessId()));
  EXPECT_TRUE(RE2::FullMatch(PrintGlobalProcessId(), "0x[1-9a-f][0-9a-f]{0,15}"));
}

// A fresh thread starts with an empty block: its first 4096 ids form one
// block, the 4097th starts the next.
TEST(NextRandomIdTest, HandsOutBlocksOf4096DistinctIds) {
  std::vector<uint64_t> ids;
  std::thread([&ids] {
    for (int i = 0; i < 4097; ++i) ids.push_back(NextRandomId());
  }).join();
  constexpr uint64_t kHigh = ~uint64_t{0xfff};
  const uint64_t high = ids[0] & kHigh;
  std::set<uint64_t> low_parts;
  for (int i = 0; i < 4096; ++i) {
    ASSERT_EQ(ids[i] & kHigh, high) << i;
    low_parts.insert(ids[i] & 0xfff);
  }
  EXPECT_EQ(low_parts.size(), 4096u);
  // Consecutive ids differ by the block's odd step, modulo 4096.
  const uint64_t step = ((ids[1] & 0xfff) - (ids[0] & 0xfff)) & 0xfff;
  EXPECT_EQ(step % 2, 1u);
  for (int i = 1; i < 4096; ++i) {
    ASSERT_EQ(((ids[i] & 0xfff) - (ids[i - 1] & 0xfff)) & 0xfff, step) << i;
  }
  // A new block: new upper bits (equal ones would be a 2^-52 coincidence).
  EXPECT_NE(ids[4096] & kHigh, high);
}

TEST(NextRandomIdTest, ThreadsDrawFromDifferentBlocks) {
  uint64_t first = 0, second = 0;
  std::thread([&first] { first = NextRandomId(); }).join();
  std::thread([&second] { second = NextRandomId(); }).join();
  EXPECT_NE(first & ~uint64_t{0xfff}, second & ~uint64_t{0xfff});
}

}  // namespace
