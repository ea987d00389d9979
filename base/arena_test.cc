/*
 * Tests of UnsafeArena's observable behaviour, each driven only through its public calls and block
 * records. Alloc is an unaligned bump in the current block; a request that is too big gets its own
 * block; a full block is followed by an ordinary block of block_size. Block records beyond sixteen
 * go to an overflow vector, which Reset frees. GetMemoryFallback aligns, and broken preconditions
 * die with the fatal texts given in the death-test table.
 */
#include "base/arena.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Turns a pointer into an integer so that alignment can be checked with the remainder operator.
uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// An arena that obtains its own block records the allocator's rounded size. A caller's buffer is
// recorded with its exact size, and all of it counts as remaining.
TEST(ArenaTest, BlockSizeIsTheAllocatorsAndRecordZeroKeepsACallersSize) {
  UnsafeArena own(1000);
  EXPECT_EQ(own.block_size(), base_arena_internal::AllocatorRoundedSize(1000));
  EXPECT_EQ(own.block(0).size, own.block_size());
  EXPECT_EQ(own.bytes_allocated(), own.block_size());

  alignas(8) char buffer[1000];
  UnsafeArena theirs(buffer, sizeof(buffer));
  EXPECT_EQ(theirs.block(0).mem, buffer);
  EXPECT_EQ(theirs.block(0).size, sizeof(buffer));
  EXPECT_EQ(theirs.remaining(), sizeof(buffer));
}

TEST(ArenaTest, AllocIsAnUnalignedBumpAndZeroIsNull) {
  UnsafeArena arena(1024);
  // A zero-byte request takes nothing, as the remaining count below shows: 1024 - 8 after 3 + 5
  // bytes.
  EXPECT_EQ(arena.Alloc(0), nullptr);
  char* a = arena.Alloc(3);
  char* b = arena.Alloc(5);
  // No padding is added between allocations, so b lands exactly 3 bytes after a.
  EXPECT_EQ(b, a + 3);
  EXPECT_EQ(arena.remaining(), 1024 - 8u);
  EXPECT_EQ(arena.block_count(), 1u);
}

TEST(ArenaTest, LargeRequestGetsItsOwnBlockAndLeavesTheCurrentOneAlone) {
  UnsafeArena arena(1024);
  char* small = arena.Alloc(900);
  const uint64_t remaining = arena.remaining();
  // 1024 - 900 leaves 124 bytes, and 257 is more than 1024 / 4 = 256.
  char* big = arena.Alloc(257);  // does not fit, and is more than a quarter
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(arena.block_count(), 2u);
  EXPECT_EQ(arena.block(1).mem, big);
  EXPECT_EQ(arena.block(1).size, 257u);
  EXPECT_EQ(arena.remaining(), remaining);
  // The dedicated block is counted at its exact size, not at a block size.
  EXPECT_EQ(arena.bytes_allocated(), arena.block_size() + 257);
  // The current block still serves, and its last allocation is still the
  // small one.
  EXPECT_EQ(arena.Alloc(1), small + 900);
  memset(big, 0xab, 257);
}

// 16 is not more than 64 / 4, so it gets a fresh ordinary block rather than one of its own; the 4
// bytes left over are abandoned.
TEST(ArenaTest, FullBlockIsFollowedByAnOrdinaryBlock) {
  UnsafeArena arena(64);
  char* a = arena.Alloc(60);
  char* b = arena.Alloc(16);  // does not fit the 4 bytes left
  EXPECT_NE(b, a + 60);
  EXPECT_EQ(arena.block_count(), 2u);
  EXPECT_EQ(arena.block(1).mem, b);
  EXPECT_EQ(arena.block(1).size, arena.block_size());
  EXPECT_EQ(arena.block(1).alignment, 1u);
  EXPECT_EQ(arena.remaining(), arena.block_size() - 16);
}

TEST(ArenaTest, SeventeenthBlockGoesToTheOverflowVectorAndResetFreesIt) {
  UnsafeArena arena(64);
  // Each 100-byte request exceeds a quarter of the 64-byte block, so each takes a dedicated block:
  // block 0 plus 15 more makes 16.
  for (int i = 0; i < 15; ++i) arena.Alloc(100);  // blocks 2 to 16
  EXPECT_EQ(arena.block_count(), 16u);
  EXPECT_FALSE(arena.has_overflow_blocks());
  char* seventeenth = arena.Alloc(100);
  EXPECT_TRUE(arena.has_overflow_blocks());
  EXPECT_EQ(arena.block(16).mem, seventeenth);
  arena.Alloc(100);
  EXPECT_EQ(arena.block_count(), 18u);
  // That is 17 allocations of 100 bytes, one per extra block, plus the first block.
  EXPECT_EQ(arena.bytes_allocated(), arena.block_size() + 17 * 100u);

  arena.Reset();
  // The sanitizer build reports any block or vector that Reset leaked.
  EXPECT_FALSE(arena.has_overflow_blocks());
  EXPECT_EQ(arena.block_count(), 1u);
  EXPECT_EQ(arena.bytes_allocated(), arena.block_size());
  EXPECT_EQ(arena.remaining(), arena.block_size());
  // The count returning to 2 shows that the records are filled again from slot 1.
  arena.Alloc(100);  // the records are used again from the start
  EXPECT_EQ(arena.block_count(), 2u);
}

TEST(ArenaTest, ReallocGrowsTheLastAllocationInPlaceCopiesOthersAndNeverMovesOnAShrink) {
  UnsafeArena arena(1024);
  char* older = arena.Alloc(8);
  memcpy(older, "abcdefgh", 8);
  char* last = arena.Alloc(8);
  EXPECT_EQ(arena.Realloc(last, 8, 100), last);  // in place
  // 8 bytes for older plus 100 for last leaves 1024 - 108.
  EXPECT_EQ(arena.remaining(), 1024 - 108u);
  EXPECT_EQ(arena.Realloc(last, 100, 4), last);  // shrinks in place
  // Shrinking the last allocation gives bytes back: 8 + 4 = 12 are in use.
  EXPECT_EQ(arena.remaining(), 1024 - 12u);

  // The 16 new bytes come from the end of the block, and the first 8 bytes are copied over.
  char* moved = arena.Realloc(older, 8, 16);  // not the last: copied
  EXPECT_NE(moved, older);
  EXPECT_EQ(std::string(moved, 8), "abcdefgh");
  // A shrink of an allocation that is not the last returns the same pointer without moving it.
  EXPECT_EQ(arena.Realloc(older, 8, 2), older);  // smaller: same pointer
  // Growth beyond the block copies into a new allocation.
  char* grown = arena.Realloc(moved, 16, 2000);
  EXPECT_NE(grown, moved);
  EXPECT_EQ(std::string(grown, 8), "abcdefgh");
}

// Extension succeeds only for the last allocation and only within its block. From offset 8 of the
// 64-byte block, 56 bytes reach the end exactly, and 57 do not.
TEST(ArenaTest, ExtendLastAllocationRefusesWhatItCannotDo) {
  UnsafeArena arena(64);
  char* a = arena.Alloc(8);
  char* b = arena.Alloc(8);
  EXPECT_FALSE(arena.ExtendLastAllocation(nullptr, 1));
  EXPECT_FALSE(arena.ExtendLastAllocation(a, 9));
  EXPECT_FALSE(arena.ExtendLastAllocation(b, 64 - 8 + 1));
  EXPECT_TRUE(arena.ExtendLastAllocation(b, 64 - 8));
  EXPECT_EQ(arena.remaining(), 0u);
}

TEST(ArenaTest, GetMemoryFallbackAligns) {
  UnsafeArena arena(1024);
  // The odd 3-byte allocation leaves the bump pointer misaligned, so every alignment below must be
  // produced by padding.
  arena.Alloc(3);
  for (int alignment : {1, 2, 8, 16, 64}) {
    void* p = arena.GetMemoryFallback(5, alignment);
    EXPECT_EQ(Addr(p) % alignment, 0u) << alignment;
  }
  EXPECT_EQ(arena.GetMemoryFallback(0, 8), nullptr);
  // An aligned large request: its own block, aligned, size rounded up to a
  // multiple of the alignment.
  void* big = arena.GetMemoryFallback(300, 64);
  EXPECT_EQ(Addr(big) % 64, 0u);
  // The size is rounded up: 300 becomes 5 × 64 = 320.
  EXPECT_EQ(arena.block(arena.block_count() - 1).size, 320u);
  EXPECT_EQ(arena.block(arena.block_count() - 1).alignment, 64u);
  // Alignment 24 is not a power of two; 32 becomes lcm(32, 8).
  void* b32 = arena.GetMemoryFallback(400, 32);
  EXPECT_EQ(Addr(b32) % 32, 0u);
}

TEST(ArenaTest, MisalignedFirstBlockLosesBytesAtEveryReset) {
  alignas(8) char buffer[128];
  // The start is moved from buffer + 3 up to buffer + 8, so 5 of the 100 bytes are lost, leaving
  // 95.
  UnsafeArena arena(buffer + 3, 100);
  EXPECT_EQ(arena.remaining(), 95u);
  char* p = arena.Alloc(1);
  EXPECT_EQ(p, buffer + 8);
  // Reset aligns the first block again, so the same 5 bytes are lost again.
  arena.Reset();
  EXPECT_EQ(arena.remaining(), 95u);
  EXPECT_EQ(arena.Alloc(1), buffer + 8);
}

TEST(ArenaTest, PageAlignedArenaObtainsWholePages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  UnsafeArena arena(2 * page, /*page_aligned=*/true);
  EXPECT_EQ(Addr(arena.block(0).mem) % page, 0u);
  EXPECT_EQ(arena.block(0).alignment, page);
  // page is more than a quarter of the 2-page block, so the request gets a dedicated block.
  char* big = static_cast<char*>(arena.GetMemoryFallback(page, 1));  // own block
  EXPECT_EQ(Addr(big) % page, 0u);
  EXPECT_EQ(arena.block(1).size, page);
  char* odd = static_cast<char*>(arena.GetMemoryFallback(2 * page + 1, 1));
  EXPECT_EQ(Addr(odd) % page, 0u);
  // Page-aligned blocks are whole pages, so 2 * page + 1 is rounded up to 3 pages.
  EXPECT_EQ(arena.block(2).size, 3 * page);
}

using ArenaDeathTest = ::testing::Test;

TEST(ArenaDeathTest, BrokenPreconditionsAreFatalWithTheirTexts) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    void (*run)(size_t page);
    const char* message;
  };
  // Each message is a regular expression matched against the fatal output, so parentheses and
  // pipes are escaped and the text must match the check's wording exactly.
  const Case cases[] = {
      {"block of 8", [](size_t) { UnsafeArena arena(8); },
       "Check failed: block_size_ > static_cast<size_t>\\(kDefaultAlignment\\) "
       "orig_block_size = 8"},
      {"block of 1", [](size_t) { UnsafeArena arena(1); }, "orig_block_size = 1"},
      {"page-aligned block not whole pages",
       [](size_t page) { UnsafeArena arena(page + 8, true); },
       "Check failed: block_size_ & \\(kPageSize - 1\\) == 0U block_size is not "
       "amultiple of kPageSize"},
      {"page-aligned first block off a page",
       [](size_t) {
         // buffer is 4096-aligned, so buffer + 8 sits 8 bytes past a boundary and can never be
         // page-aligned.
         alignas(4096) static char buffer[8192];
         UnsafeArena arena(buffer + 8, 32, true);
       },
       "Check failed: !page_aligned_ \\|\\| \\(reinterpret_cast<uintptr_t>\\(first\\)"},
      {"alignment 3",
       [](size_t) {
         UnsafeArena arena(64);
         arena.GetMemoryFallback(1, 3);
       },
       "Check failed: alignment > 0 && 0 == \\(alignment & \\(alignment - 1\\)\\)"},
      {"alignment 0",
       [](size_t) {
         UnsafeArena arena(64);
         arena.GetMemoryFallback(1, 0);
       },
       "alignment > 0"},
      {"alignment of 2 MiB when a block is needed",
       [](size_t) {
         UnsafeArena arena(64);
         // 2 << 20 is 2 MiB, above the 1 MiB limit, and 100 bytes cannot be served by the 64-byte
         // block.
         arena.GetMemoryFallback(100, 2 << 20);
       },
       "Check failed: adjusted_alignment <= 1U << 20 Alignment on boundaries "
       "greater than 1MB not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE names the case in any failure report, since all cases share one assertion line.
    EXPECT_DEATH(c.run(page), c.message);
  }
}

TEST(ArenaTest, AlignmentOfTwoMiBPassesWhileTheCurrentBlockServes) {
  // The 1 MiB limit applies only when a block has to be obtained: an
  // arena's memory already aligned to 2 MiB serves without one.
  const size_t two_mib = 2 << 20;
  // A 4 MiB region aligned to 2 MiB, so the arena's first byte already meets the requested
  // alignment.
  char* region = static_cast<char*>(::operator new(2 * two_mib, std::align_val_t(two_mib)));
  {
    UnsafeArena arena(region, 64);
    // No padding is needed, so the 8 bytes come from the region's very start.
    EXPECT_EQ(arena.GetMemoryFallback(8, static_cast<int>(two_mib)), region);
  }
  ::operator delete(region, std::align_val_t(two_mib));
}

}  // namespace
