// The heap checker's data structures against plain counterparts, measured
// in the same run (link with the minimal allocator; build without
// sanitizers, see README):
//  - HeapProfileTable::RecordAlloc and RecordFree of 4,096 allocations from
//    1,000 call stacks of 16 frames, against inserting and erasing the
//    same addresses in an absl::flat_hash_map;
//  - FindInsideAlloc of inner addresses among 100,000 allocations, against
//    std::map::upper_bound over the same starts;
//  - mmap + munmap of one page without the memory region map's hooks, and
//    with them at call-stack depth 1 (the heap checker's) and 32;
//  - AllocationSnapshot::DumpToFile of 10^6 allocations, against
//    formatting the same lines with snprintf and writing them with fwrite.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/heap-profile-table.h"
#include "base/malloc_hook.h"
#include "base/memory_region_map.h"
#include "benchmark/benchmark.h"

namespace {

using quorix::HeapProfileTable;
using quorix::MemoryRegionMap;

constexpr int kBatch = 4096;
constexpr int kStacks = 1000;
constexpr int kDepth = 16;
constexpr uintptr_t kBase = uintptr_t{0x7e5500000000};

void* Alloc(size_t size) { return malloc(size); }
void Free(void* ptr) { free(ptr); }

// kStacks call stacks of kDepth plausible program counters.
const std::vector<std::vector<const void*>>& Stacks() {
  static const auto* stacks = [] {
    auto* result = new std::vector<std::vector<const void*>>(kStacks);
    std::mt19937_64 rng(7);
    for (auto& stack : *result) {
      for (int d = 0; d < kDepth; ++d) {
        stack.push_back(reinterpret_cast<const void*>(0x400000 + rng() % 0x200000));
      }
    }
    return result;
  }();
  return *stacks;
}

// Addresses and sizes of one batch: 16 to 4,096 bytes, packed like a heap.
struct Batch {
  std::vector<uintptr_t> addresses;
  std::vector<size_t> sizes;
};
Batch MakeBatch(int count, uint32_t seed) {
  Batch batch;
  std::mt19937 rng(seed);
  uintptr_t next = kBase;
  for (int i = 0; i < count; ++i) {
    const size_t size = 16 + rng() % 4081;
    batch.addresses.push_back(next);
    batch.sizes.push_back(size);
    next += (size + 15) & ~size_t{15};
  }
  return batch;
}

void BM_RecordAlloc(benchmark::State& state) {
  HeapProfileTable table(&Alloc, &Free);
  const Batch batch = MakeBatch(kBatch, 1);
  const auto& stacks = Stacks();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      table.RecordAlloc(reinterpret_cast<const void*>(batch.addresses[i]), batch.sizes[i],
                        kDepth, stacks[i % kStacks].data());
    }
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) {
      table.RecordFree(reinterpret_cast<const void*>(batch.addresses[i]));
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RecordAlloc);

void BM_RecordFree(benchmark::State& state) {
  HeapProfileTable table(&Alloc, &Free);
  const Batch batch = MakeBatch(kBatch, 1);
  const auto& stacks = Stacks();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) {
      table.RecordAlloc(reinterpret_cast<const void*>(batch.addresses[i]), batch.sizes[i],
                        kDepth, stacks[i % kStacks].data());
    }
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      table.RecordFree(reinterpret_cast<const void*>(batch.addresses[i]));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RecordFree);

// Baseline of both: a hash map insert and erase per allocation.
void BM_HashMapInsertErase(benchmark::State& state) {
  struct Value {
    size_t bytes;
    const void* stack;
  };
  absl::flat_hash_map<uintptr_t, Value> map;
  const Batch batch = MakeBatch(kBatch, 1);
  const auto& stacks = Stacks();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      map[batch.addresses[i]] = Value{batch.sizes[i], stacks[i % kStacks].data()};
    }
    for (int i = 0; i < kBatch; ++i) map.erase(batch.addresses[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}
BENCHMARK(BM_HashMapInsertErase);

constexpr int kLive = 100000;

// Inner addresses of the batch's allocations: up to 2,048 bytes in.
std::vector<uintptr_t> InnerAddresses(const Batch& batch) {
  std::mt19937 rng(3);
  std::vector<uintptr_t> inner(kBatch);
  for (uintptr_t& address : inner) {
    const size_t i = rng() % batch.addresses.size();
    address = batch.addresses[i] + rng() % std::min<size_t>(batch.sizes[i], 2048);
  }
  return inner;
}

void BM_FindInsideAlloc(benchmark::State& state) {
  HeapProfileTable table(&Alloc, &Free);
  const Batch batch = MakeBatch(kLive, 2);
  const auto& stacks = Stacks();
  for (int i = 0; i < kLive; ++i) {
    table.RecordAlloc(reinterpret_cast<const void*>(batch.addresses[i]), batch.sizes[i], kDepth,
                      stacks[i % kStacks].data());
  }
  const std::vector<uintptr_t> inner = InnerAddresses(batch);
  for (auto _ : state) {
    for (uintptr_t address : inner) {
      const void* start;
      size_t size;
      benchmark::DoNotOptimize(
          table.FindInsideAlloc(reinterpret_cast<const void*>(address), 2048, &start, &size));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FindInsideAlloc);

void BM_OrderedMapUpperBound(benchmark::State& state) {
  const Batch batch = MakeBatch(kLive, 2);
  std::map<uintptr_t, size_t> starts;
  for (int i = 0; i < kLive; ++i) starts.emplace(batch.addresses[i], batch.sizes[i]);
  const std::vector<uintptr_t> inner = InnerAddresses(batch);
  for (auto _ : state) {
    for (uintptr_t address : inner) {
      auto next = starts.upper_bound(address);
      benchmark::DoNotOptimize(next != starts.begin() && std::prev(next)->first +
                                                                 std::prev(next)->second >
                                                             address);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OrderedMapUpperBound);

// One page mapped and unmapped; the argument is the region map's call-stack
// depth, or -1 for no region map (no hooks).
void BM_MmapMunmap(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  if (depth >= 0) {
    if (!quorix::MallocHook::HooksAvailable()) {
      state.SkipWithError("not running on the minimal allocator");
      return;
    }
    MemoryRegionMap::Init(depth);
  }
  for (auto _ : state) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    benchmark::DoNotOptimize(page);
    munmap(page, 4096);
  }
  if (depth >= 0) MemoryRegionMap::Shutdown();
}
BENCHMARK(BM_MmapMunmap)->Arg(-1)->Arg(1)->Arg(32);

constexpr int kDumped = 1000000;

std::string DumpPath() {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/heap_profile_bench.heap";
}

void BM_DumpToFile(benchmark::State& state) {
  HeapProfileTable table(&Alloc, &Free);
  const auto& stacks = Stacks();
  std::mt19937 rng(5);
  for (int i = 0; i < kDumped; ++i) {
    table.RecordAlloc(reinterpret_cast<const void*>(kBase + 64 * uintptr_t(i)), 16 + rng() % 48,
                      kDepth, stacks[i % kStacks].data());
  }
  HeapProfileTable::AllocationSnapshot* snapshot = table.SnapshotAllocations();
  const std::string path = DumpPath();
  for (auto _ : state) {
    if (!snapshot->DumpToFile(path.c_str())) state.SkipWithError("cannot write the profile");
  }
  table.FreeSnapshot(snapshot);
  remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kDumped);
}
BENCHMARK(BM_DumpToFile)->Unit(benchmark::kMillisecond);

// Baseline: the same allocation lines through snprintf and stdio.
void BM_StdioLines(benchmark::State& state) {
  const auto& stacks = Stacks();
  std::mt19937 rng(5);
  std::vector<size_t> sizes(kDumped);
  for (size_t& size : sizes) size = 16 + rng() % 48;
  const std::string path = DumpPath();
  for (auto _ : state) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
      state.SkipWithError("cannot write the file");
      break;
    }
    char line[1024];
    for (int i = 0; i < kDumped; ++i) {
      int n = snprintf(line, sizeof(line), "%6d: %8zu [%6d: %8zu] @", 1, sizes[i], 1, sizes[i]);
      for (const void* pc : stacks[i % kStacks]) {
        n += snprintf(line + n, sizeof(line) - n, " 0x%08lx", reinterpret_cast<uintptr_t>(pc));
      }
      line[n++] = '\n';
      fwrite(line, 1, n, file);
    }
    fclose(file);
  }
  remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kDumped);
}
BENCHMARK(BM_StdioLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
