#include "base/heap-profile-table.h"

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quorix {
namespace {

using Bucket = HeapProfileTable::Bucket;
using AllocValue = HeapProfileTable::AllocValue;

// The table's allocate and free functions: malloc and free, counted, so
// that a test sees what the table takes and gives back.
int64_t live_blocks = 0;
int64_t total_blocks = 0;
void* CountingAlloc(size_t size) {
  ++live_blocks;
  ++total_blocks;
  return malloc(size);
}
void CountingFree(void* ptr) {
  --live_blocks;
  free(ptr);
}

const void* Addr(uintptr_t address) { return reinterpret_cast<const void*>(address); }

// Some address space that no test allocates from: clusters of 1 MiB,
// blocks of 128 bytes.
constexpr uintptr_t kBase = uintptr_t{0x7e5500000000};
constexpr uintptr_t kMiB = uintptr_t{1} << 20;

class HeapProfileTableTest : public testing::Test {
 protected:
  void TearDown() override {
    table_.reset();
    // Every block the table took went back.
    EXPECT_EQ(live_blocks, blocks_before_);
  }

  // The entries of the table, in iteration order.
  std::vector<std::pair<uintptr_t, AllocValue>> Entries() const {
    std::vector<std::pair<uintptr_t, AllocValue>> entries;
    table_->IterateAllocs([&](const void* ptr, AllocValue* value) {
      entries.emplace_back(reinterpret_cast<uintptr_t>(ptr), *value);
    });
    return entries;
  }
  std::vector<Bucket> Buckets() const {
    std::vector<Bucket> buckets;
    table_->IterateBuckets([&](const Bucket& b) { buckets.push_back(b); });
    return buckets;
  }

  const int64_t blocks_before_ = live_blocks;  // before the table's
  std::unique_ptr<HeapProfileTable> table_ =
      std::make_unique<HeapProfileTable>(&CountingAlloc, &CountingFree);
};

// One frame's mixing step of the stack hash, for building colliding stacks.
uint64_t MixFrame(uint64_t h, uint64_t pc) {
  h += pc;
  h += h << 10;
  h ^= h >> 6;
  return h;
}

TEST_F(HeapProfileTableTest, StacksShareBucketsByContent) {
  const void* stack_a[] = {Addr(0x401000), Addr(0x402000)};
  const void* stack_b[] = {Addr(0x401000), Addr(0x403000)};
  table_->RecordAlloc(Addr(kBase), 10, 2, stack_a);
  table_->RecordAlloc(Addr(kBase + 0x100), 30, 2, stack_a);
  table_->RecordAlloc(Addr(kBase + 0x200), 5, 2, stack_b);
  table_->RecordFree(Addr(kBase));
  EXPECT_EQ(table_->num_buckets(), 2);
  for (const Bucket& b : Buckets()) {
    ASSERT_EQ(b.depth, 2);
    if (b.stack[1] == stack_a[1]) {
      EXPECT_EQ(b.allocs, 2);
      EXPECT_EQ(b.alloc_size, 40);
      EXPECT_EQ(b.frees, 1);
      EXPECT_EQ(b.free_size, 10);
    } else {
      EXPECT_EQ(b.stack[1], stack_b[1]);
      EXPECT_EQ(b.allocs, 1);
      EXPECT_EQ(b.alloc_size, 5);
      EXPECT_EQ(b.frees, 0);
    }
  }
  const Bucket& total = table_->total();
  EXPECT_EQ(total.allocs, 3);
  EXPECT_EQ(total.alloc_size, 45);
  EXPECT_EQ(total.frees, 1);
  EXPECT_EQ(total.free_size, 10);
}

TEST_F(HeapProfileTableTest, StackHash) {
  // By hand: 1 -> 1025 -> 1041 (xor 1025 >> 6) -> 9369 (x 9) -> 9373
  // (xor 9369 >> 11).
  const void* one[] = {Addr(1)};
  table_->RecordAlloc(Addr(kBase), 1, 1, one);
  table_->RecordAlloc(Addr(kBase + 0x80), 1, 0, nullptr);
  table_->RecordAlloc(Addr(kBase + 0x100), 1, 0, one);  // depth 0 ignores the frames
  ASSERT_EQ(table_->num_buckets(), 2);
  for (const Bucket& b : Buckets()) {
    if (b.depth == 1) {
      EXPECT_EQ(b.hash, 9373u);
    } else {
      EXPECT_EQ(b.depth, 0);
      EXPECT_EQ(b.hash, 0u);  // every empty stack hashes to 0 and shares one bucket
      EXPECT_EQ(b.allocs, 2);
    }
  }
}

TEST_F(HeapProfileTableTest, EqualHashesWithDifferentStacksGetTheirOwnBuckets) {
  // Two-frame stacks {a, b} and {a', b'} with a + ... chosen so that the
  // running hash after the second frame's addition is the same: the final
  // hashes are equal, the stacks are not.
  const uint64_t a = 0x401000, b = 0x402000, a2 = 0x501000;
  const uint64_t b2 = b + MixFrame(0, a) - MixFrame(0, a2);
  const void* stack1[] = {Addr(a), Addr(b)};
  const void* stack2[] = {Addr(a2), Addr(b2)};
  table_->RecordAlloc(Addr(kBase), 8, 2, stack1);
  table_->RecordAlloc(Addr(kBase + 0x80), 16, 2, stack2);
  table_->RecordAlloc(Addr(kBase + 0x100), 32, 2, stack2);
  const std::vector<Bucket> buckets = Buckets();
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].hash, buckets[1].hash);
  // The same chain, the newer bucket first.
  ASSERT_NE(buckets[0].next, nullptr);
  EXPECT_EQ(buckets[0].next->stack[0], stack1[0]);
  EXPECT_EQ(buckets[0].stack[0], stack2[0]);
  EXPECT_EQ(buckets[0].allocs, 2);
  EXPECT_EQ(buckets[1].stack[0], stack1[0]);
  EXPECT_EQ(buckets[1].allocs, 1);
}

TEST_F(HeapProfileTableTest, FindAllocAndFindInsideAlloc) {
  const uintptr_t s = kBase + 4 * kMiB + 0x1000;  // a 128-byte boundary
  table_->RecordAlloc(Addr(s), 4000, 0, nullptr);
  table_->RecordAlloc(Addr(s + 8192), 0, 0, nullptr);           // size 0
  table_->RecordAlloc(Addr(s + 16384 + 16), 8, 0, nullptr);     // ends at +24 in its block
  table_->RecordAlloc(Addr(kBase + 6 * kMiB - 64), 512, 0, nullptr);  // into the next cluster
  struct Case {
    uintptr_t address;
    size_t bound;
    bool found;
    uintptr_t start;
  };
  const Case cases[] = {
      {s, 0, true, s},                                  // its own address
      {s + 3999, 4096, true, s},                        // its last byte
      {s + 4000, 1 << 20, false, 0},                    // one past its end
      {s + 200, 2048, true, s},                         // 200 bytes in
      {s + 3000, 2048, false, 0},                       // 3,000 bytes in: too far
      {s + 3000, 2873, true, s},                        // counted from the end of s's block
      {s + 3000, 2872, false, 0},
      {s + 8192, 0, true, s + 8192},                    // size 0: its own address
      {s + 8193, 1 << 20, false, 0},                    // and nothing else
      {s + 16384 + 40, 1 << 20, false, 0},              // past a smaller one in the block
      {s + 16384 + 20, 0, true, s + 16384 + 16},
      {kBase + 6 * kMiB + 100, 2048, true, kBase + 6 * kMiB - 64},  // across clusters
      {kBase + 6 * kMiB + 447, 4096, true, kBase + 6 * kMiB - 64},
      {kBase + 6 * kMiB + 448, 4096, false, 0},
      {s - 1, 1 << 30, false, 0},                       // before everything
      {kBase + 100 * kMiB, 1 << 30, false, 0},          // far after everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "address base+0x" << std::hex << c.address - kBase
                                    << std::dec << " bound " << c.bound);
    const void* start = nullptr;
    size_t size = 0;
    EXPECT_EQ(table_->FindInsideAlloc(Addr(c.address), c.bound, &start, &size), c.found);
    if (c.found) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(start), c.start);
      size_t exact = 0;
      ASSERT_TRUE(table_->FindAlloc(start, &exact));
      EXPECT_EQ(size, exact);
    }
  }
  size_t size = 0;
  EXPECT_TRUE(table_->FindAlloc(Addr(s), &size));
  EXPECT_EQ(size, 4000u);
  EXPECT_FALSE(table_->FindAlloc(Addr(s + 1), &size));
}

TEST_F(HeapProfileTableTest, MarksAndRefiling) {
  const void* stack[] = {Addr(0x401000)};
  table_->RecordAlloc(Addr(kBase), 10, 1, stack);
  EXPECT_TRUE(table_->MarkAsLive(Addr(kBase)));
  EXPECT_FALSE(table_->MarkAsLive(Addr(kBase)));      // already live
  EXPECT_FALSE(table_->MarkAsLive(Addr(kBase + 1)));  // not filed
  table_->MarkAsIgnored(Addr(kBase + 1));             // not filed: nothing happens
  table_->RecordAlloc(Addr(kBase + 0x80), 20, 1, stack);
  table_->MarkAsIgnored(Addr(kBase + 0x80));
  std::vector<std::pair<uintptr_t, AllocValue>> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].second.live());
  EXPECT_FALSE(entries[0].second.ignored());
  EXPECT_FALSE(entries[1].second.live());
  EXPECT_TRUE(entries[1].second.ignored());
  EXPECT_EQ(entries[1].second.bucket(), entries[0].second.bucket());

  // Filing the same address again replaces its value, marks included.
  table_->RecordAlloc(Addr(kBase), 99, 0, nullptr);
  entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second.bytes, 99u);
  EXPECT_FALSE(entries[0].second.live());
  EXPECT_EQ(entries[0].second.bucket()->depth, 0);
  EXPECT_EQ(table_->total().allocs, 3);
}

TEST_F(HeapProfileTableTest, FreesOfUnknownAddressesAreIgnoredAndEntriesAreReused) {
  table_->RecordFree(Addr(kBase));  // never filed
  EXPECT_EQ(table_->total().frees, 0);
  // 64 entries come in one chunk; freeing them puts them back for reuse, so
  // later rounds take no new block (chunk, cluster or bucket).
  int64_t blocks_after_first_round = 0;
  for (int round = 0; round < 3; ++round) {
    for (uintptr_t i = 0; i < 64; ++i) table_->RecordAlloc(Addr(kBase + 16 * i), 16, 0, nullptr);
    for (uintptr_t i = 0; i < 64; ++i) table_->RecordFree(Addr(kBase + 16 * i));
    EXPECT_TRUE(Entries().empty());
    if (round == 0) blocks_after_first_round = total_blocks;
  }
  EXPECT_EQ(total_blocks, blocks_after_first_round);
  EXPECT_EQ(table_->total().frees, 64 * 3);
  EXPECT_EQ(table_->total().free_size, 16 * 64 * 3);
}

TEST_F(HeapProfileTableTest, IterationOrder) {
  // Cluster 1 hashes to slot 2531 and cluster 2 to slot 966: cluster 2
  // comes first. Within a cluster, blocks ascend; within a block, the
  // newest entry comes first.
  const uintptr_t c1 = 1 * kMiB, c2 = 2 * kMiB;
  table_->RecordAlloc(Addr(c1 + 0x100), 1, 0, nullptr);
  table_->RecordAlloc(Addr(c1 + 0x80), 1, 0, nullptr);
  table_->RecordAlloc(Addr(c1 + 0x90), 1, 0, nullptr);
  table_->RecordAlloc(Addr(c2 + 0x10), 1, 0, nullptr);
  std::vector<uintptr_t> order;
  for (const auto& [address, value] : Entries()) order.push_back(address);
  EXPECT_EQ(order, (std::vector<uintptr_t>{c2 + 0x10, c1 + 0x90, c1 + 0x80, c1 + 0x100}));
}

TEST_F(HeapProfileTableTest, Snapshots) {
  const void* stack[] = {Addr(0x401000)};
  for (uintptr_t i = 0; i < 4; ++i) table_->RecordAlloc(Addr(kBase + 0x80 * i), 10 + i, 1, stack);
  table_->MarkAsIgnored(Addr(kBase));

  HeapProfileTable::AllocationSnapshot* all = table_->SnapshotAllocations();
  EXPECT_EQ(all->total().allocs, 4);
  EXPECT_EQ(all->total().alloc_size, 10 + 11 + 12 + 13);
  EXPECT_EQ(all->total().frees, 0);
  EXPECT_EQ(all->total().depth, 0);
  ASSERT_NE(all->map().Find(Addr(kBase)), nullptr);
  EXPECT_TRUE(all->map().Find(Addr(kBase))->ignored());  // values copied as they are

  // Unmarked: live allocations are left out and unmarked; so is what the
  // base snapshot holds.
  HeapProfileTable::AllocationSnapshot* base = table_->SnapshotAllocations();
  table_->RecordAlloc(Addr(kBase + 0x1000), 50, 1, stack);
  EXPECT_TRUE(table_->MarkAsLive(Addr(kBase + 0x80)));
  HeapProfileTable::AllocationSnapshot* fresh = table_->SnapshotUnmarked(base);
  EXPECT_EQ(fresh->total().allocs, 1);
  EXPECT_EQ(fresh->total().alloc_size, 50);
  EXPECT_NE(fresh->map().Find(Addr(kBase + 0x1000)), nullptr);
  for (const auto& entry : Entries()) EXPECT_FALSE(entry.second.live());
  table_->FreeSnapshot(fresh);

  // Every allocation live: an empty snapshot, and no live mark left.
  table_->IterateAllocs([&](const void* ptr, AllocValue*) { table_->MarkAsLive(ptr); });
  HeapProfileTable::AllocationSnapshot* none = table_->SnapshotUnmarked(nullptr);
  EXPECT_EQ(none->total().allocs, 0);
  EXPECT_EQ(none->total().alloc_size, 0);
  for (const auto& entry : Entries()) EXPECT_FALSE(entry.second.live());
  HeapProfileTable::AllocationSnapshot* unmarked = table_->SnapshotUnmarked(nullptr);
  EXPECT_EQ(unmarked->total().allocs, 5);

  table_->FreeSnapshot(unmarked);
  table_->FreeSnapshot(none);
  table_->FreeSnapshot(base);
  table_->FreeSnapshot(all);
}

TEST(HeapProfileTableFormatTest, FormatBucket) {
  const void* frames[] = {Addr(0x401000), Addr(0x12345678abcd)};
  Bucket bucket{};
  bucket.allocs = 7;
  bucket.frees = 2;
  bucket.alloc_size = int64_t{5} << 32;  // past 32 bits
  bucket.free_size = 100;
  bucket.depth = 2;
  bucket.stack = frames;
  const std::string line = "     5: 21474836380 [     7: 21474836480] @ x 0x00401000 0x12345678abcd\n";
  struct Case {
    int size;
    std::string text;
    bool truncated;
  };
  const Case cases[] = {
      {200, line, false},
      {static_cast<int>(line.size()) + 1, line, false},  // the NUL fits too
      {static_cast<int>(line.size()), line.substr(0, line.size() - 1), true},  // no newline
      {57, "     5: 21474836380 [     7: 21474836480] @ x 0x00401000", true},
      {40, "", true},  // not even the counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buffer(c.size + 10, '\0');
    buffer[0] = 'P';
    bool truncated = false;
    Bucket stats{};
    stats.allocs = 1;
    const int used = HeapProfileTable::FormatBucket(bucket, buffer.data(), 1, c.size + 1, " x",
                                                    &stats, &truncated);
    EXPECT_EQ(std::string(buffer.data() + 1, used - 1), c.text);
    EXPECT_EQ(truncated, c.truncated);
    EXPECT_EQ(buffer[0], 'P');  // written at `used`, not before
    EXPECT_EQ(stats.allocs, 8);
    EXPECT_EQ(stats.alloc_size, int64_t{5} << 32);
    EXPECT_EQ(stats.frees, 2);
    EXPECT_EQ(stats.free_size, 100);
  }
}

// Leak reports and profile files.
class HeapProfileReportTest : public HeapProfileTableTest {
 protected:
  static constexpr uintptr_t kNamedFrame = 0x402000;
  static constexpr uintptr_t kUnnamedFrame = 0x401000;

  // Writes the leak report of every allocation; returns its blocks and
  // what went to standard error.
  std::pair<std::vector<std::string>, std::string> Report(const std::string& profile) {
    std::vector<std::string> blocks;
    HeapProfileTable::AllocationSnapshot* snapshot = table_->SnapshotUnmarked(nullptr);
    testing::internal::CaptureStderr();
    snapshot->WriteLeakReport(
        [](const void* pc, char* out, int size) {
          if (reinterpret_cast<uintptr_t>(pc) != kNamedFrame) return false;
          snprintf(out, size, "NamedFunction()");
          return true;
        },
        [&blocks](const char* text) { blocks.emplace_back(text); }, "leaky", profile.c_str());
    const std::string errors = testing::internal::GetCapturedStderr();
    table_->FreeSnapshot(snapshot);
    return {blocks, errors};
  }

  static std::string ProfilePath(const std::string& name) {
    return absl::StrCat(base_testing::TestTmpDir(), "/", name);
  }

  // Runs scripts/check_heap_profile.py on `path`: its exit status and output.
  static std::pair<int, std::string> CheckProfile(const std::string& path,
                                                  std::vector<std::string> options) {
    const char* src = getenv("TEST_SRCDIR");
    std::vector<std::string> argv = {
        "python3", absl::StrCat(src != nullptr ? src : ".", "/scripts/check_heap_profile.py"),
        path};
    argv.insert(argv.end(), options.begin(), options.end());
    const base_testing::ChildResult result = base_testing::RunChild(argv);
    return {WIFEXITED(result.wait_status) ? WEXITSTATUS(result.wait_status) : -1,
            result.stdout_text + result.stderr_text};
  }

  const void* named_stack_[2] = {Addr(kNamedFrame), Addr(kUnnamedFrame)};
  const void* other_stack_[1] = {Addr(kNamedFrame)};
};

TEST_F(HeapProfileReportTest, LargestLeaksFirst) {
  table_->RecordAlloc(Addr(kBase), 10, 2, named_stack_);
  table_->RecordAlloc(Addr(kBase + 0x100), 10, 2, named_stack_);
  table_->RecordAlloc(Addr(kBase + 0x200), 5, 2, named_stack_);
  table_->RecordAlloc(Addr(kBase + 0x300), 100, 1, other_stack_);
  const std::string profile = ProfilePath("largest.heap");
  const auto [blocks, errors] = Report(profile);
  EXPECT_THAT(blocks, testing::ElementsAre(
                          "Leak check leaky detected leaks of 125 bytes in 4 objects",
                          "The 2 largest leaks:",
                          "Leak of 100 bytes in 1 objects allocated from:\n"
                          "\t@ 0x402000 NamedFunction()\n",
                          "Leak of 25 bytes in 3 objects allocated from:\n"
                          "\t@ 0x402000 NamedFunction()\n"
                          "\t@ 0x401000 \n"));  // a frame without a name
  EXPECT_EQ(errors, "");
  EXPECT_EQ(CheckProfile(profile, {"--allocations", "4", "--bytes", "125"}),
            std::make_pair(0, std::string()));
}

TEST_F(HeapProfileReportTest, MaxLeaks) {
  table_->RecordAlloc(Addr(kBase), 10, 2, named_stack_);
  table_->RecordAlloc(Addr(kBase + 0x100), 100, 1, other_stack_);
  table_->RecordAlloc(Addr(kBase + 0x200), 7, 0, nullptr);
  absl::FlagSaver saver;
  struct Case {
    int32_t max_leaks;
    int listed;
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 3}, Case{0, 3}, Case{-1, 3}}) {
    SCOPED_TRACE(c.max_leaks);
    absl::SetFlag(&FLAGS_heap_check_max_leaks, c.max_leaks);
    const auto [blocks, errors] = Report(ProfilePath("max.heap"));
    ASSERT_EQ(blocks.size(), 2u + c.listed);
    EXPECT_EQ(blocks[1], absl::StrCat("The ", c.listed, " largest leaks:"));
    EXPECT_THAT(blocks[2], testing::StartsWith("Leak of 100 bytes in 1 objects allocated from:"));
    if (c.listed == 3) {
      // An empty stack: no " from:", no frames.
      EXPECT_EQ(blocks[4], "Leak of 7 bytes in 1 objects allocated\n");
    }
    if (c.listed < 3) {
      EXPECT_THAT(errors, testing::HasSubstr(
                              absl::StrCat("Skipping leaks numbered ", c.listed, "..2")));
    } else {
      EXPECT_EQ(errors, "");
    }
  }
}

TEST_F(HeapProfileReportTest, UnwritableProfile) {
  table_->RecordAlloc(Addr(kBase), 10, 1, other_stack_);
  const std::string profile = ProfilePath("no/such/dir/x.heap");
  const auto [blocks, errors] = Report(profile);
  ASSERT_EQ(blocks.size(), 4u);  // the report is otherwise whole
  EXPECT_EQ(blocks[2], "Leak of 10 bytes in 1 objects allocated from:\n"
                       "\t@ 0x402000 NamedFunction()\n");
  EXPECT_EQ(blocks[3], "Could not write pprof profile to " + profile);
  EXPECT_THAT(errors, testing::HasSubstr("Failed dumping filtered heap profile to " + profile));
}

TEST_F(HeapProfileReportTest, FullDiskFailsTheDump) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  table_->RecordAlloc(Addr(kBase), 10, 1, other_stack_);
  HeapProfileTable::AllocationSnapshot* snapshot = table_->SnapshotAllocations();
  EXPECT_FALSE(snapshot->DumpToFile("/dev/full"));
  table_->FreeSnapshot(snapshot);
  const auto [blocks, errors] = Report("/dev/full");
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[3], "Could not write pprof profile to /dev/full");
}

TEST_F(HeapProfileReportTest, LeaksPastFourGibibytes) {
  // 3 x 3 GiB from one stack: 9 GiB, which a 32-bit sum would wrap to
  // 1 GiB and sort below the 2 GiB of the other stack.
  const size_t three_gib = size_t{3} << 30;
  for (uintptr_t i = 0; i < 3; ++i) {
    table_->RecordAlloc(Addr(kBase + i * (size_t{4} << 30)), three_gib, 2, named_stack_);
  }
  table_->RecordAlloc(Addr(kBase + (size_t{16} << 30)), size_t{2} << 30, 1, other_stack_);
  const std::string profile = ProfilePath("large.heap");
  const auto [blocks, errors] = Report(profile);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], "Leak check leaky detected leaks of 11811160064 bytes in 4 objects");
  EXPECT_THAT(blocks[2], testing::StartsWith("Leak of 9663676416 bytes in 3 objects allocated"));
  EXPECT_THAT(blocks[3], testing::StartsWith("Leak of 2147483648 bytes in 1 objects allocated"));
  EXPECT_EQ(CheckProfile(profile, {"--allocations", "4", "--bytes", "11811160064"}),
            std::make_pair(0, std::string()));
}

TEST_F(HeapProfileReportTest, ProfileFile) {
  table_->RecordAlloc(Addr(kBase), 10, 2, named_stack_);
  table_->RecordAlloc(Addr(kBase + 0x80), 20, 1, other_stack_);
  table_->RecordAlloc(Addr(kBase + 0x100), 30, 0, nullptr);
  table_->RecordAlloc(Addr(kBase + 0x180), 1000, 1, other_stack_);
  table_->MarkAsLive(Addr(kBase + 0x180));
  // The snapshot copies the live mark: the dump leaves that allocation out
  // and clears its mark.
  HeapProfileTable::AllocationSnapshot* snapshot = table_->SnapshotAllocations();
  const std::string profile = ProfilePath("profile.heap");
  ASSERT_TRUE(snapshot->DumpToFile(profile.c_str()));
  EXPECT_FALSE(snapshot->map().Find(Addr(kBase + 0x180))->live());
  table_->FreeSnapshot(snapshot);
  const std::string text = base_testing::ReadFileOrEmpty(profile);
  EXPECT_THAT(text, testing::StartsWith(
                        "heap profile:      4:     1060 [     4:     1060] @ heapprofile\n"
                        "     1:       10 [     1:       10] @ 0x00402000 0x00401000\n"
                        "     1:       20 [     1:       20] @ 0x00402000\n"
                        "     1:       30 [     1:       30] @\n"
                        "\nMAPPED_LIBRARIES:\n"));
  // The totals are the snapshot's (the live one included), so the script
  // finds that the lines do not add up.
  const auto [status, output] = CheckProfile(profile, {});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(output, testing::HasSubstr("totals (4, 1060) but the allocations add up to (3, 60)"));

  // Without marks (the table's live one is cleared by an unmarked
  // snapshot), the file passes.
  table_->FreeSnapshot(table_->SnapshotUnmarked(nullptr));
  snapshot = table_->SnapshotAllocations();
  ASSERT_TRUE(snapshot->DumpToFile(profile.c_str()));
  table_->FreeSnapshot(snapshot);
  EXPECT_EQ(CheckProfile(profile, {"--allocations", "4", "--bytes", "1060"}),
            std::make_pair(0, std::string()));
}

TEST_F(HeapProfileReportTest, EmptyProfile) {
  HeapProfileTable::AllocationSnapshot* snapshot = table_->SnapshotUnmarked(nullptr);
  const std::string profile = ProfilePath("empty.heap");
  ASSERT_TRUE(snapshot->DumpToFile(profile.c_str()));
  table_->FreeSnapshot(snapshot);
  EXPECT_THAT(base_testing::ReadFileOrEmpty(profile),
              testing::StartsWith("heap profile:      0:        0 [     0:        0] @ heapprofile\n"
                                  "\nMAPPED_LIBRARIES:\n"));
  EXPECT_EQ(CheckProfile(profile, {"--allocations", "0"}), std::make_pair(0, std::string()));
}

TEST_F(HeapProfileReportTest, ListLeakedObjects) {
  table_->RecordAlloc(Addr(kBase + 0x80), 20, 0, nullptr);
  table_->RecordAlloc(Addr(kBase), 10, 0, nullptr);
  HeapProfileTable::AllocationSnapshot* snapshot = table_->SnapshotAllocations();
  std::vector<std::string> texts;
  snapshot->ListLeakedObjects([&texts](const char* text) { texts.emplace_back(text); });
  table_->FreeSnapshot(snapshot);
  EXPECT_THAT(texts, testing::ElementsAre("leaked 10 byte object 0x7e5500000000",
                                          "leaked 20 byte object 0x7e5500000080"));
}

}  // namespace
}  // namespace quorix
