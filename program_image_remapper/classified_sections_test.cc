/*
 * Tests the name rules, the range operations on hand-written ranges with exact expected outputs,
 * and the cached list of this test binary itself. Range cases pass an explicit huge page size, so
 * their results do not depend on the machine.
 */
#include "program_image_remapper/classified_sections.h"

#include <link.h>

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAreArray;

// 2 << 20 is 2,097,152 bytes, a 2 MiB huge page.
constexpr uint64_t kHuge = 2 << 20;

// Each name is checked with lock_buildid on and off; only the build-id note changes class between
// the two.
TEST(ClassifySectionTest, NamesInOrderOfTheRules) {
  struct Case {
    std::string name;
    SectionClass with_buildid_lock;
    SectionClass without;
  } cases[] = {
      {"foo_cold", kColdSection, kColdSection},
      {"_cold", kColdSection, kColdSection},
      // Longer than 24 characters but ending in _cold: the suffix rule comes first.
      {"a_very_long_section_name_cold", kColdSection, kColdSection},
      {".text", kHotSection, kHotSection},
      {".text.hot", kHotSection, kHotSection},
      {"quorix_malloc", kHotSection, kHotSection},
      {".text.startup", kColdSection, kColdSection},
      {".text.unlikely", kColdSection, kColdSection},
      {".eh_frame_hdr", kColdSection, kColdSection},
      {"__libc_thread_freeres_fn", kColdSection, kColdSection},  // 24 characters
      {".init", kColdSection, kColdSection},
      {".bss", kOtherSection, kOtherSection},  // shorter than 5
      {".data", kOtherSection, kOtherSection},
      {".rodata", kOtherSection, kOtherSection},
      {"__libc_thread_freeres_fnx", kOtherSection, kOtherSection},  // 25 characters
      {".note.gnu.build-id", kBuildIdSection, kColdSection},
      {".text.cold", kOtherSection, kOtherSection},
  };
  for (const Case& c : cases) {
    absl::SetFlag(&FLAGS_lock_buildid, true);
    EXPECT_EQ(ClassifySection(c.name), c.with_buildid_lock) << c.name;
    absl::SetFlag(&FLAGS_lock_buildid, false);
    EXPECT_EQ(ClassifySection(c.name), c.without) << c.name;
  }
  // Flags are process-wide, and a later test may build the cached list, so the default true is
  // restored here.
  absl::SetFlag(&FLAGS_lock_buildid, true);
}

// In "gap below the alignment", 0x208 - 0x204 = 4 < 8, so the ranges join; when the first ends at
// 0x200 the gap is 8, not below 8, so they stay apart.
TEST(SortAndMergeRangesTest, JoinsByTheAlignmentGapRule) {
  struct Case {
    const char* what;
    std::vector<ClassifiedRange> in;
    std::vector<ClassifiedRange> out;
  } cases[] = {
      {"computed ranges touching", {{0x100, 0x200, 0}, {0x200, 0x300, 0}}, {{0x100, 0x300, 0}}},
      {"computed ranges with a gap", {{0x100, 0x200, 0}, {0x201, 0x300, 0}},
       {{0x100, 0x200, 0}, {0x201, 0x300, 0}}},
      {"overlapping ranges stay apart", {{0x100, 0x200, 0}, {0x180, 0x300, 0}},
       {{0x100, 0x200, 0}, {0x180, 0x300, 0}}},
      {"gap below the alignment", {{0x100, 0x204, 8}, {0x208, 0x300, 8}}, {{0x100, 0x300, 0}}},
      {"gap of the alignment", {{0x100, 0x200, 8}, {0x208, 0x300, 8}},
       {{0x100, 0x200, 8}, {0x208, 0x300, 8}}},
      {"sorted by start, then end",
       {{0x300, 0x400, 0}, {0x100, 0x180, 0}, {0x100, 0x150, 0}},
       {{0x100, 0x150, 0}, {0x100, 0x180, 0}, {0x300, 0x400, 0}}},
      {"a chain", {{0x10, 0x20, 1}, {0x20, 0x30, 16}, {0x3f, 0x50, 16}}, {{0x10, 0x50, 0}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(SortAndMergeRanges(c.in), ElementsAreArray(c.out)) << c.what;
  }
}

// In "two ranges", [H, 2H) removes one page and [3H, 4H + 7) rounds to [3H, 4H) and removes one
// more, leaving [0, H), [2H, 3H) and [4H, 6H) as (start, length) pairs.
TEST(SubtractAlignedInteriorsTest, CutsOnlyWholeHugePages) {
  const uint64_t H = kHuge;
  struct Case {
    const char* what;
    uint64_t start, length;
    std::vector<ClassifiedRange> ranges;
    std::vector<StartLength> pieces;
  } cases[] = {
      {"no ranges", H, 4 * H, {}, {{H, 4 * H}}},
      {"a range shorter than a huge page", 0, 4 * H, {{H + 1, 2 * H - 1, 0}}, {{0, 4 * H}}},
      {"a range across a boundary without a whole page", 0, 4 * H, {{H + 1, 3 * H - 1, 0}},
       {{0, 4 * H}}},
      {"one whole page inside", 0, 4 * H, {{H - 5, 2 * H + 5, 0}}, {{0, H}, {2 * H, 2 * H}}},
      {"two ranges", 0, 6 * H, {{H, 2 * H, 0}, {3 * H, 4 * H + 7, 0}},
       {{0, H}, {2 * H, H}, {4 * H, 2 * H}}},
      {"interior reaching the region end", 0, 3 * H, {{2 * H, 5 * H, 0}}, {{0, 2 * H}}},
      {"interior from before the region", 2 * H, 3 * H, {{0, 3 * H, 0}}, {{3 * H, 2 * H}}},
      {"interior after the region", 0, H, {{2 * H, 3 * H, 0}}, {{0, H}}},
      {"whole region cut", H, H, {{H, 2 * H, 0}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(SubtractAlignedInteriors(c.start, c.length, c.ranges, H),
                ElementsAreArray(c.pieces))
        << c.what;
  }
  // Without huge pages nothing is cut.
  EXPECT_THAT(SubtractAlignedInteriors(0, 4 * H, {{0, 4 * H, 0}}, 0),
              ElementsAreArray(std::vector<StartLength>{{0, 4 * H}}));
}

// In "overlapping ranges", [10, 50) is emitted whole, [40, 60) adds only [50, 60) because c is
// already 50, and [45, 55) ends before c and is skipped.
TEST(SplitByRangesTest, EmitsEveryAddressAtMostOnce) {
  struct Case {
    const char* what;
    std::vector<StartLength> pieces;
    std::vector<ClassifiedRange> ranges;
    std::vector<StartEnd> inside, outside;
  } cases[] = {
      {"no ranges", {{0, 100}}, {}, {}, {{0, 100}}},
      {"a range in the middle", {{0, 100}}, {{20, 30, 0}}, {{20, 30}}, {{0, 20}, {30, 100}}},
      {"a range over the start", {{10, 90}}, {{0, 30, 0}}, {{10, 30}}, {{30, 100}}},
      {"a range over the end", {{0, 100}}, {{80, 200, 0}}, {{80, 100}}, {{0, 80}}},
      {"a range before the piece", {{50, 50}}, {{0, 50, 0}}, {}, {{50, 100}}},
      {"overlapping ranges", {{0, 100}}, {{10, 50, 0}, {40, 60, 0}, {45, 55, 0}},
       {{10, 50}, {50, 60}}, {{0, 10}, {60, 100}}},
      {"two pieces, one range", {{0, 10}, {20, 10}}, {{5, 25, 0}}, {{5, 10}, {20, 25}},
       {{0, 5}, {25, 30}}},
      {"whole piece inside", {{10, 10}}, {{0, 100, 0}}, {{10, 20}}, {}},
  };
  for (const Case& c : cases) {
    auto [inside, outside] = SplitByRanges(c.pieces, c.ranges);
    EXPECT_THAT(inside, ElementsAreArray(c.inside)) << c.what;
    EXPECT_THAT(outside, ElementsAreArray(c.outside)) << c.what;
  }
}

// Stores the load bias of the first object and stops the walk, picking the same object the list
// builder uses.
int FirstObjectBias(dl_phdr_info* info, size_t, void* data) {
  *static_cast<uint64_t*>(data) = info->dlpi_addr;
  return 1;
}

TEST(GetClassifiedSectionsTest, ClassifiesThisProgram) {
  uint64_t bias = 0;
  dl_iterate_phdr(FirstObjectBias, &bias);
  // Compared against run-time ranges, which already include the load bias.
  const uint64_t own_code = reinterpret_cast<uint64_t>(&FirstObjectBias);
  // This function lies in a hot range (.text).
  bool in_hot = false;
  for (const ClassifiedRange& r : GetClassifiedSections(kHotSection)) {
    EXPECT_EQ(r.section_class, kHotSection);
    // Each section range is bias + sh_addr, so none can start below the bias.
    EXPECT_GE(r.start, bias);
    if (own_code >= r.start && own_code < r.end) in_hot = true;
  }
  EXPECT_TRUE(in_hot);
  // The ELF header and program header table lead the build-id ranges.
  std::vector<ClassifiedRange> buildid = GetClassifiedSections(kBuildIdSection);
  // With the flag at its default, the three ranges are the ELF header, the program header table
  // and the .note.gnu.build-id section.
  ASSERT_EQ(buildid.size(), 3u);
  // A 64-bit ELF header is 64 bytes, and the program header table is expected to follow it
  // directly.
  EXPECT_EQ(buildid[0].end - buildid[0].start, 64u);
  EXPECT_EQ(buildid[1].start, buildid[0].start + 64);
  // The list is cached: a second request gives the same ranges.
  EXPECT_EQ(GetClassifiedSections(kColdSection), GetClassifiedSections(kColdSection));
}

}  // namespace
