// The memory region map, on the minimal allocator's real hooks and on hook
// calls made by hand. A program without sanitizers, linked with
// libtcmalloc_minimal.
#include "base/memory_region_map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "base/malloc_hook.h"
#include "gtest/gtest.h"

#define TEST_MAPPER __attribute__((section("quorix_test_mapper"), noinline))
extern "C" char __start_quorix_test_mapper[];
extern "C" char __stop_quorix_test_mapper[];

namespace quorix {
namespace {

using Region = MemoryRegionMap::Region;

const uintptr_t kPage = static_cast<uintptr_t>(getpagesize());

bool InTestMapper(const void* pc) {
  const char* p = static_cast<const char*>(pc);
  return __start_quorix_test_mapper < p && p <= __stop_quorix_test_mapper;
}

// The regions, as [start, end) pairs.
std::vector<std::pair<uintptr_t, uintptr_t>> Ranges() {
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  MemoryRegionMap::LockHolder holder;
  for (auto r = MemoryRegionMap::RegionsBegin(); r != MemoryRegionMap::RegionsEnd(); ++r) {
    ranges.emplace_back(r->start_addr, r->end_addr);
  }
  return ranges;
}

// The regions that overlap [start, end).
std::vector<Region> RegionsIn(uintptr_t start, uintptr_t end) {
  std::vector<Region> regions;
  MemoryRegionMap::LockHolder holder;
  MemoryRegionMap::RegionsBegin();  // applies what waits
  for (auto r = MemoryRegionMap::FirstRegionEndingAfter(start);
       r != MemoryRegionMap::RegionsEnd() && r->start_addr < end; ++r) {
    regions.push_back(*r);
  }
  return regions;
}

// Hook calls made by hand, without the allocator's hooks: the set changes
// only as the test says. Addresses need not be mapped.
class RegionMapByHandTest : public testing::Test {
 protected:
  static constexpr uintptr_t kA = uintptr_t{0x7e5600000000};
  void SetUp() override { MemoryRegionMap::Init(0, /*use_hooks=*/false); }
  void TearDown() override { EXPECT_TRUE(MemoryRegionMap::Shutdown(/*use_hooks=*/false)); }

  static void Map(uintptr_t start, size_t size) {
    MemoryRegionMap::MmapHook(reinterpret_cast<void*>(start), nullptr, size, PROT_READ,
                              MAP_PRIVATE, -1, 0);
  }
  static void Unmap(uintptr_t start, size_t size, int result = 0) {
    MemoryRegionMap::MunmapHook(reinterpret_cast<void*>(start), size, result);
  }
};

TEST_F(RegionMapByHandTest, NothingRecordedYetIteratesOverNothing) {
  EXPECT_TRUE(Ranges().empty());
  MemoryRegionMap::LockHolder holder;
  EXPECT_EQ(MemoryRegionMap::FirstRegionEndingAfter(0), MemoryRegionMap::RegionsEnd());
}

TEST_F(RegionMapByHandTest, AddAndRemoveRanges) {
  using Ranges_ = std::vector<std::pair<uintptr_t, uintptr_t>>;
  const uintptr_t a = kA, p = kPage;
  Map(a, 1);  // one byte: one page
  EXPECT_EQ(Ranges(), (Ranges_{{a, a + p}}));
  MemoryRegionMap::MmapHook(MAP_FAILED, nullptr, p, PROT_READ, MAP_PRIVATE, -1, 0);
  Map(a + 10 * p, 0);  // nothing mapped
  Unmap(a, p, -1);     // a failed unmap
  Unmap(a, 0);
  EXPECT_EQ(Ranges(), (Ranges_{{a, a + p}}));

  Map(a + 2 * p, 5 * p);
  Unmap(a + 4 * p, p);  // a hole in the middle: two regions
  EXPECT_EQ(Ranges(), (Ranges_{{a, a + p}, {a + 2 * p, a + 4 * p}, {a + 5 * p, a + 7 * p}}));
  Unmap(a + 1, 2 * p + 100);  // rounded to three pages from a + 1: trims both ends
  EXPECT_EQ(Ranges(), (Ranges_{{a, a + 1}, {a + 3 * p + 1, a + 4 * p}, {a + 5 * p, a + 7 * p}}));
  Unmap(a + 3 * p, 3 * p);  // one whole region, the front of the next
  EXPECT_EQ(Ranges(), (Ranges_{{a, a + 1}, {a + 6 * p, a + 7 * p}}));

  // A new mapping over old ones replaces what it covers.
  Map(a, 8 * p);
  EXPECT_EQ(Ranges(), (Ranges_{{a, a + 8 * p}}));
  Map(a + 2 * p, p);
  EXPECT_EQ(Ranges(), (Ranges_{{a, a + 2 * p}, {a + 2 * p, a + 3 * p}, {a + 3 * p, a + 8 * p}}));

  // mremap: the old range goes, the new one comes with no protection or
  // flags.
  MemoryRegionMap::MremapHook(reinterpret_cast<void*>(a + 20 * p), reinterpret_cast<void*>(a),
                              2 * p, 3 * p - 5, 0, nullptr);
  MemoryRegionMap::MremapHook(MAP_FAILED, reinterpret_cast<void*>(a + 3 * p), p, 2 * p, 0,
                              nullptr);
  EXPECT_EQ(Ranges(), (Ranges_{{a + 2 * p, a + 3 * p},
                               {a + 3 * p, a + 8 * p},
                               {a + 20 * p, a + 23 * p}}));
  std::vector<Region> moved = RegionsIn(a + 20 * p, a + 21 * p);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].prot, 0);
  EXPECT_EQ(moved[0].flags, 0);
  std::vector<Region> mapped = RegionsIn(a + 2 * p, a + 3 * p);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0].prot, PROT_READ);
  EXPECT_EQ(mapped[0].flags, MAP_PRIVATE);
  EXPECT_EQ(mapped[0].stack_depth, 0);  // depth 0 asked for
  EXPECT_FALSE(mapped[0].is_stack);
}

TEST_F(RegionMapByHandTest, EventsWaitUntilTheTenthOrAReader) {
  const uintptr_t a = kA;
  Map(a + 100 * kPage, kPage);
  ASSERT_EQ(Ranges().size(), 1u);  // RegionsBegin applied it
  for (int i = 0; i < 9; ++i) Map(a + 2 * i * kPage, kPage);
  {
    // FirstRegionEndingAfter does not apply waiting events.
    MemoryRegionMap::LockHolder holder;
    EXPECT_EQ(MemoryRegionMap::FirstRegionEndingAfter(a)->start_addr, a + 100 * kPage);
  }
  Map(a + 18 * kPage, kPage);  // the tenth applies all ten
  {
    MemoryRegionMap::LockHolder holder;
    auto r = MemoryRegionMap::FirstRegionEndingAfter(a);
    for (int i = 0; i < 10; ++i, ++r) {
      ASSERT_NE(r, MemoryRegionMap::RegionsEnd());
      EXPECT_EQ(r->start_addr, a + 2 * i * kPage);
    }
    EXPECT_EQ(r->start_addr, a + 100 * kPage);
  }
  // A reader applies what waits.
  Map(a + 50 * kPage, kPage);
  Region region;
  EXPECT_TRUE(MemoryRegionMap::MarkStackRegion(a + 50 * kPage + 7, &region));
  EXPECT_EQ(region.start_addr, a + 50 * kPage);
  EXPECT_TRUE(region.is_stack);
  EXPECT_FALSE(MemoryRegionMap::MarkStackRegion(a + 51 * kPage, &region));
  std::vector<Region> marked = RegionsIn(a + 50 * kPage, a + 51 * kPage);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_TRUE(marked[0].is_stack);
}

TEST_F(RegionMapByHandTest, LockIsRecursiveForItsOwner) {
  EXPECT_FALSE(MemoryRegionMap::LockIsHeld());
  MemoryRegionMap::Lock();
  MemoryRegionMap::Lock();
  EXPECT_TRUE(MemoryRegionMap::LockIsHeld());
  bool held_elsewhere = true;
  std::thread([&] { held_elsewhere = MemoryRegionMap::LockIsHeld(); }).join();
  EXPECT_FALSE(held_elsewhere);
  MemoryRegionMap::Unlock();
  EXPECT_TRUE(MemoryRegionMap::LockIsHeld());
  MemoryRegionMap::Unlock();
  EXPECT_FALSE(MemoryRegionMap::LockIsHeld());
}

// Mappings made by the test's own code, in a section of its own.
TEST_MAPPER void* MapFromTestCode(size_t size) {
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  asm volatile("");
  return page;
}

TEST_MAPPER void* GrowBreak(intptr_t increment) {
  void* old_break = sbrk(increment);
  asm volatile("");
  return old_break;
}

// On the allocator's real hooks, with call stacks.
class RegionMapHooksTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MallocHook::HooksAvailable()) << "not running on the minimal allocator";
    MemoryRegionMap::Init(MemoryRegionMap::kMaxStackDepth);
  }
  void TearDown() override { EXPECT_TRUE(MemoryRegionMap::Shutdown()); }
};

TEST_F(RegionMapHooksTest, MappingsAreRecordedWithTheirCallers) {
  auto* page = static_cast<char*>(MapFromTestCode(1));
  ASSERT_NE(page, MAP_FAILED);
  const auto start = reinterpret_cast<uintptr_t>(page);
  Region region;
  // Found at once: MarkStackRegion applies the waiting event.
  ASSERT_TRUE(MemoryRegionMap::MarkStackRegion(start, &region));
  EXPECT_EQ(region.start_addr, start);
  EXPECT_EQ(region.end_addr, start + kPage);  // 1 byte: one page
  EXPECT_TRUE(region.is_stack);
  EXPECT_EQ(region.prot, PROT_READ | PROT_WRITE);
  EXPECT_EQ(region.flags, MAP_PRIVATE | MAP_ANONYMOUS);
  ASSERT_GE(region.stack_depth, 2);
  EXPECT_TRUE(InTestMapper(region.stack[0])) << region.stack[0];  // the caller of mmap
  for (int i = 0; i < region.stack_depth; ++i) {
    EXPECT_NE(region.stack[i], MemoryRegionMap::AllocatorMarkerFrame());
  }
  munmap(page, 1);
  EXPECT_TRUE(RegionsIn(start, start + kPage).empty());
}

TEST_F(RegionMapHooksTest, FailedMappingChangesNothing) {
  const auto before = Ranges();
  void* failed = mmap(reinterpret_cast<void*>(kPage + 1), kPage, PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  ASSERT_EQ(failed, MAP_FAILED);
  EXPECT_EQ(Ranges(), before);
}

TEST_F(RegionMapHooksTest, UnmapInTheMiddleKeepsTheCallStackOnBothSides) {
  auto* pages = static_cast<char*>(MapFromTestCode(3 * kPage));
  ASSERT_NE(pages, MAP_FAILED);
  const auto start = reinterpret_cast<uintptr_t>(pages);
  ASSERT_EQ(munmap(pages + kPage, kPage), 0);
  const std::vector<Region> regions = RegionsIn(start, start + 3 * kPage);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].start_addr, start);
  EXPECT_EQ(regions[0].end_addr, start + kPage);
  EXPECT_EQ(regions[1].start_addr, start + 2 * kPage);
  EXPECT_EQ(regions[1].end_addr, start + 3 * kPage);
  ASSERT_GT(regions[0].stack_depth, 0);
  EXPECT_TRUE(InTestMapper(regions[0].stack[0]));
  ASSERT_EQ(regions[1].stack_depth, regions[0].stack_depth);
  EXPECT_TRUE(std::equal(regions[0].stack, regions[0].stack + regions[0].stack_depth,
                         regions[1].stack));
  munmap(pages, 3 * kPage);
  EXPECT_TRUE(RegionsIn(start, start + 3 * kPage).empty());
}

TEST_F(RegionMapHooksTest, Sbrk) {
  // Nothing between the growth and the shrink may use the heap: the
  // allocator may take its memory from the break too.
  Ranges();  // nothing waits
  void* old_break = GrowBreak(0);  // not recorded
  const auto start = reinterpret_cast<uintptr_t>(old_break);
  Region grown, below;
  const bool found_below = MemoryRegionMap::MarkStackRegion(start - 1, &below);
  void* grown_from = GrowBreak(4096);
  const bool found_grown = MemoryRegionMap::MarkStackRegion(start, &grown);
  void* new_break = sbrk(0);
  Region gone;
  bool found_gone = true;
  if (new_break == reinterpret_cast<void*>(start + 4096)) {
    GrowBreak(-4096);  // the top 4096 bytes go again
    found_gone = MemoryRegionMap::MarkStackRegion(start, &gone);
  }
  ASSERT_EQ(grown_from, old_break);
  ASSERT_EQ(new_break, reinterpret_cast<void*>(start + 4096));
  EXPECT_FALSE(found_below && below.Contains(start));
  ASSERT_TRUE(found_grown);
  EXPECT_EQ(grown.start_addr, start);
  EXPECT_EQ(grown.end_addr, start + 4096);
  EXPECT_EQ(grown.prot, 0);
  ASSERT_GT(grown.stack_depth, 0);
  EXPECT_TRUE(InTestMapper(grown.stack[0]));
  EXPECT_FALSE(found_gone);
}

TEST_F(RegionMapHooksTest, TenthEventAppliesTheBatch) {
  Ranges();  // nothing waits
  void* pages[10];
  for (int i = 0; i < 9; ++i) pages[i] = MapFromTestCode(kPage);
  auto found = [&](int i) {
    MemoryRegionMap::LockHolder holder;
    const auto address = reinterpret_cast<uintptr_t>(pages[i]);
    auto r = MemoryRegionMap::FirstRegionEndingAfter(address);
    return r != MemoryRegionMap::RegionsEnd() && r->Contains(address);
  };
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(found(i)) << i;
  pages[9] = MapFromTestCode(kPage);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(found(i)) << i;
  for (void* page : pages) munmap(page, kPage);
}

TEST_F(RegionMapHooksTest, TheAllocatorsOwnMappingsRecordTheMarkerAlone) {
  // The allocator maps its own heap with direct system calls, which no hook
  // sees; code declared as the allocator's stands in for it.
  MallocHook::SetExtraAllocatorCodeForTesting(__start_quorix_test_mapper,
                                              __stop_quorix_test_mapper);
  void* page = MapFromTestCode(kPage);
  MallocHook::SetExtraAllocatorCodeForTesting(nullptr, nullptr);
  const auto start = reinterpret_cast<uintptr_t>(page);
  Region region;
  ASSERT_TRUE(MemoryRegionMap::MarkStackRegion(start, &region));
  ASSERT_EQ(region.stack_depth, 1);
  EXPECT_EQ(region.stack[0], MemoryRegionMap::AllocatorMarkerFrame());
  munmap(page, kPage);
}

// The depth a client asks for only ever grows in a process: this runs in a
// fresh one (the "threadsafe" death-test style re-runs the program), which
// reports what it saw on standard error.
TEST(RegionMapDepthTest, OneFrameIsTheCallerAndLaterClientsRaiseTheDepth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Region region;
        MemoryRegionMap::Init(1);
        void* page = MapFromTestCode(kPage);
        MemoryRegionMap::MarkStackRegion(reinterpret_cast<uintptr_t>(page), &region);
        fprintf(stderr, "depth 1: %d frames, caller %d\n", region.stack_depth,
                region.stack_depth > 0 && InTestMapper(region.stack[0]));
        munmap(page, kPage);
        // A second client with a larger depth: no second set of hooks (which
        // the adapter would refuse, fatally), deeper stacks.
        MemoryRegionMap::Init(5);
        page = MapFromTestCode(kPage);
        MemoryRegionMap::MarkStackRegion(reinterpret_cast<uintptr_t>(page), &region);
        fprintf(stderr, "depth 5: %d frames, caller %d\n", region.stack_depth,
                region.stack_depth > 0 && InTestMapper(region.stack[0]));
        munmap(page, kPage);
        const bool first = MemoryRegionMap::Shutdown();
        const bool last = MemoryRegionMap::Shutdown();
        // The hooks are gone: a later client without hooks saw nothing.
        page = MapFromTestCode(kPage);
        MemoryRegionMap::Init(0, /*use_hooks=*/false);
        const bool found = MemoryRegionMap::MarkStackRegion(reinterpret_cast<uintptr_t>(page),
                                                            &region);
        fprintf(stderr, "shutdown %d %d, found after %d\n", first, last, found);
        exit(0);
      },
      testing::ExitedWithCode(0),
      "depth 1: 1 frames, caller 1\n"
      "depth 5: 5 frames, caller 1\n"
      "shutdown 1 1, found after 0\n");
}

TEST_F(RegionMapHooksTest, ThreadsMappingAtOnce) {
  // Bounded: four threads, 500 mappings each, each unmapped again, while
  // this thread reads the set.
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        void* page = MapFromTestCode(2 * kPage);
        if (page == MAP_FAILED) continue;
        munmap(static_cast<char*>(page) + kPage, kPage);
        munmap(page, kPage);
      }
      done.fetch_add(1);
    });
  }
  while (done.load() < 4) {
    MemoryRegionMap::LockHolder holder;
    uintptr_t last_end = 0;
    for (auto r = MemoryRegionMap::RegionsBegin(); r != MemoryRegionMap::RegionsEnd(); ++r) {
      EXPECT_LT(r->start_addr, r->end_addr);
      EXPECT_LE(last_end, r->start_addr);  // no overlap
      last_end = r->end_addr;
    }
  }
  for (std::thread& thread : threads) thread.join();
}

using RegionMapDeathTest = RegionMapByHandTest;

TEST_F(RegionMapDeathTest, BrokenInvariantsAreFatal) {
  EXPECT_DEATH(
      {
        for (int i = 0; i < 6; ++i) MemoryRegionMap::Lock();
      },
      "Check recursion_count_ <= 5 failed: recursive lock nesting unexpectedly deep");
  EXPECT_DEATH(
      {
        MemoryRegionMap::Lock();
        std::thread([] { MemoryRegionMap::Unlock(); }).join();
      },
      "Check current_thread_is\\(lock_owner_tid_\\) failed: unlock by non-holder");
  EXPECT_DEATH(MemoryRegionMap::Unlock(), "Check recursion_count_ > 0 failed: unlock when not held");
  EXPECT_DEATH(MemoryRegionMap::Init(33),
               "Check max_stack_depth <= kMaxStackDepth failed: need to increase kMaxStackDepth\\?");
  EXPECT_DEATH(MemoryRegionMap::Init(-1), "Check max_stack_depth >= 0 failed");
  EXPECT_DEATH(MemoryRegionMap::RegionsBegin(),
               "Check LockIsHeld\\(\\) failed: should be held \\(by this thread\\)");
}

TEST(RegionMapShutdownDeathTest, WithoutInit) {
  EXPECT_DEATH(MemoryRegionMap::Shutdown(), "Check client_count_ > 0 failed");
  EXPECT_DEATH(
      {
        MemoryRegionMap::LockHolder holder;
        MemoryRegionMap::RegionsBegin();
      },
      "Check regions_ != nullptr failed");
}

}  // namespace
}  // namespace quorix
