#include "base/heap-profile-table.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace
}  // namespace quorix
