// The placement cost engine on synthetic netlists of 1k, 10k and 100k nodes:
// - BM_CreateFromFile: PlacementCost::Create from a text-format netlist file
//   (written once per size), with the peak and the retained heap of one
//   load as counters;
// - BM_FullWirelength: GetWirelength over all nets (incremental cost off);
// - BM_IncrementalMoveAndCost: one UpdateNodeCoords followed by GetCost with
//   incremental cost on. Its time must not grow with the netlist;
//   BM_IncrementalMoveGrowth gives the 100k / 1k ratio from interleaved
//   batches.
//
// Heap counters: this binary replaces the global operator new / delete with
// ones that count malloc_usable_size() of every block. While counting is on,
// `live` is the bytes allocated minus the bytes freed since it was switched
// on, and `peak` is the highest `live` seen; so peak_heap is the most
// heap one Create held at once above what the process held before it, and
// retained_heap what is still held when it returns (the cost object);
// retained_malloc is the same from mallinfo2(), as a cross-check.
// Memory taken past operator new (plain malloc from C code, mmap) is not
// counted; the engine, protobuf and the file layer allocate through
// operator new. The time figures are measured with counting off. These are
// heap figures, not the resident set size: pages malloc keeps after a free
// are not in them.
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/init_quorix.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "engine/placement_cost.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "engine/synthetic_netlist.h"

// --- Counting allocator ------------------------------------------------------

namespace {

std::atomic<bool> g_heap_counting{false};
std::atomic<int64_t> g_heap_live{0};
std::atomic<int64_t> g_heap_peak{0};

void CountAllocation(void* block) {
  if (block == nullptr || !g_heap_counting.load(std::memory_order_relaxed)) return;
  const int64_t size = static_cast<int64_t>(malloc_usable_size(block));
  const int64_t live = g_heap_live.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (live > peak &&
         !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void CountRelease(void* block) {
  if (block == nullptr || !g_heap_counting.load(std::memory_order_relaxed)) return;
  g_heap_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)),
                        std::memory_order_relaxed);
}

void* Allocate(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  CountAllocation(block);
  return block;
}

// Out of line, so that the compiler does not pair an inlined free() with the
// operator new of a caller and warn about a mismatch.
[[gnu::noinline]] void Release(void* block) {
  CountRelease(block);
  std::free(block);
}

}  // namespace

void* operator new(size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

namespace veldrana {
namespace {

// Heap use of one call of `fn`: the peak and the retained bytes above what
// was held before it.
struct HeapUse {
  int64_t peak = 0;
  int64_t retained = 0;
};

// Bytes the C allocator has handed out and not taken back (small blocks
// and mmap'ed ones).
int64_t MallocInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

template <typename Fn>
HeapUse MeasureHeap(Fn&& fn) {
  g_heap_live.store(0);
  g_heap_peak.store(0);
  g_heap_counting.store(true);
  fn();
  g_heap_counting.store(false);
  return {g_heap_peak.load(), g_heap_live.load()};
}

// About `nodes` nodes: 1 % macros with 4 pins each, 5 % ports, the rest
// standard cells; every net has 3 sinks.
SyntheticNetlistOptions OptionsForSize(int32_t nodes) {
  SyntheticNetlistOptions options;
  options.num_macros = nodes / 100;
  options.pins_per_macro = 4;
  options.num_ports = nodes / 20;
  options.num_stdcells = nodes - options.num_macros * 5 - options.num_ports;
  options.fanout = 3;
  options.seed = 7;
  return options;
}

// The text-format netlist file of the given size, written on first use.
struct NetlistFile {
  std::string path;
  int64_t bytes = 0;
};

std::map<int32_t, NetlistFile>& Files() {
  static auto* files = new std::map<int32_t, NetlistFile>;
  return *files;
}

const NetlistFile& FileForSize(int32_t nodes) {
  auto [it, inserted] = Files().try_emplace(nodes);
  if (inserted) {
    const char* dir = std::getenv("TMPDIR");
    it->second.path = absl::StrCat(dir != nullptr ? dir : "/tmp", "/engine_bench_netlist_",
                                   nodes, "_", getpid(), ".pb.txt");
    const std::string text = MakeSyntheticNetlist(OptionsForSize(nodes)).ToText();
    std::FILE* f = std::fopen(it->second.path.c_str(), "wb");
    CHECK(f != nullptr) << it->second.path;
    CHECK_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    CHECK_EQ(std::fclose(f), 0);
    it->second.bytes = static_cast<int64_t>(text.size());
  }
  return it->second;
}

std::unique_ptr<PlacementCost> Load(const NetlistFile& file) {
  absl::StatusOr<std::unique_ptr<PlacementCost>> plc =
      PlacementCost::Create(file.path, PlacementCostConfigProto());
  CHECK_OK(plc.status());
  return *std::move(plc);
}

// One cost object per size, loaded from the size's file and kept for the
// benchmarks that query or move. The canvas is then set to the side the
// generator placed the nodes on (the one made from the total area is
// smaller), so that every net lies on the grids as in a real placement.
PlacementCost& CostForSize(int32_t nodes) {
  static auto* costs = new std::map<int32_t, std::unique_ptr<PlacementCost>>;
  std::unique_ptr<PlacementCost>& plc = (*costs)[nodes];
  if (plc == nullptr) {
    plc = Load(FileForSize(nodes));
    const double side = SyntheticCanvasSide(OptionsForSize(nodes));
    CHECK_OK(plc->SetCanvasSize(side, side));
  }
  return *plc;
}

int64_t CountDrivers(const PlacementCost& plc) {
  int64_t drivers = 0;
  for (const NetlistNode& node : plc.nodes()) drivers += node.IsDriver() ? 1 : 0;
  return drivers;
}

void BM_CreateFromFile(benchmark::State& state) {
  const int32_t size = static_cast<int32_t>(state.range(0));
  const NetlistFile& file = FileForSize(size);
  // One counted load first; the timed loads below count nothing.
  std::unique_ptr<PlacementCost> counted;
  const int64_t malloc_before = MallocInUse();
  const HeapUse heap = MeasureHeap([&] { counted = Load(file); });
  // Cross-check from the C allocator's own books: every malloc, not only
  // operator new.
  const int64_t malloc_retained = MallocInUse() - malloc_before;
  const int32_t nodes = counted->NumNodes();
  counted.reset();
  for (auto _ : state) {
    std::unique_ptr<PlacementCost> plc = Load(file);
    benchmark::DoNotOptimize(plc.get());
    state.PauseTiming();
    plc.reset();
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  auto bytes = [](int64_t value) {
    return benchmark::Counter(static_cast<double>(value), benchmark::Counter::kDefaults,
                              benchmark::Counter::kIs1024);
  };
  state.counters["file_bytes"] = bytes(file.bytes);
  state.counters["peak_heap"] = bytes(heap.peak);
  state.counters["retained_heap"] = bytes(heap.retained);
  state.counters["retained_malloc"] = bytes(malloc_retained);
  state.counters["peak_per_node"] = static_cast<double>(heap.peak) / nodes;
}

void BM_FullWirelength(benchmark::State& state) {
  PlacementCost& plc = CostForSize(static_cast<int32_t>(state.range(0)));
  plc.SetUseIncrementalCost(false);
  for (auto _ : state) benchmark::DoNotOptimize(plc.GetWirelength());
  state.counters["nodes"] = plc.NumNodes();
  state.counters["nets"] = static_cast<double>(CountDrivers(plc));
  state.counters["nodes_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * plc.NumNodes(), benchmark::Counter::kIsRate);
}

struct Move {
  int32_t node;
  double x;
  double y;
};

// Moves of randomly chosen macros, ports and standard cells to random
// points well inside the canvas (so the boundary check passes).
std::vector<Move> RandomMoves(const PlacementCost& plc, size_t count, uint32_t seed) {
  std::vector<int32_t> movable;
  for (const NetlistNode& node : plc.nodes()) {
    if (!node.IsMacroPin() && !node.fixed) movable.push_back(node.id);
  }
  CHECK(!movable.empty());
  auto [width, height] = plc.GetCanvasWidthHeight();
  constexpr double kMargin = 8;  // more than half a synthetic macro's side
  CHECK_GT(width, 3 * kMargin);
  CHECK_GT(height, 3 * kMargin);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, movable.size() - 1);
  std::uniform_real_distribution<double> x(kMargin, width - kMargin);
  std::uniform_real_distribution<double> y(kMargin, height - kMargin);
  std::vector<Move> moves(count);
  for (Move& move : moves) move = {movable[pick(rng)], x(rng), y(rng)};
  return moves;
}

void BM_IncrementalMoveAndCost(benchmark::State& state) {
  PlacementCost& plc = CostForSize(static_cast<int32_t>(state.range(0)));
  plc.SetUseIncrementalCost(true);
  const std::vector<Move> moves = RandomMoves(plc, 1 << 16, 11);
  size_t next = 0;
  for (auto _ : state) {
    const Move& move = moves[next];
    next = (next + 1) & (moves.size() - 1);
    CHECK_OK(plc.UpdateNodeCoords(move.node, /*snap=*/false, move.x, move.y));
    benchmark::DoNotOptimize(plc.GetCost());
  }
  // The cached sum must still agree with a full one.
  const double cached = plc.GetWirelength();
  plc.SetUseIncrementalCost(false);
  const double full = plc.GetWirelength();
  CHECK_LE(std::abs(cached - full), 1e-6 * std::max(1.0, std::abs(full)))
      << "cached " << cached << " full " << full;
  state.counters["nodes"] = plc.NumNodes();
}

// The CPU time of the calling thread, in seconds.
double ThreadCpuSeconds() {
  timespec now;
  CHECK_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now), 0);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The time of one read that depends on the one before, at random places in
// a block of `bytes` (a chain through its cache lines in random order): the
// latency a move pays for each record it cannot ask for ahead. A move reads
// a node's index entry, then its nets' driver records, then their sinks'
// records, each from the last, so this is the floor under the growth ratio.
double DependentReadNanos(size_t bytes) {
  struct alignas(64) Line {
    size_t next;
  };
  const size_t n = std::max<size_t>(bytes / sizeof(Line), 2);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  std::vector<Line> lines(n);
  for (size_t i = 0; i < n; ++i) lines[order[i]].next = order[(i + 1) % n];
  constexpr size_t kReads = size_t{1} << 22;
  size_t at = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kReads; ++i) at = lines[at].next;
  benchmark::DoNotOptimize(at);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         kReads;
}

// Batches of moves on the 1k and the 100k netlist taken in turn, so that both
// see the same machine load; `ratio` is the 100k time per move over the 1k
// one (the target is at most 1.25). `ratio_cpu` is the same from the
// thread's CPU time: on a core shared with other work the wall time of a
// batch also counts the time the thread waited for the core, which is
// noise to this ratio.
void BM_IncrementalMoveGrowth(benchmark::State& state) {
  constexpr int kBatch = 1 << 14;
  PlacementCost* costs[2] = {&CostForSize(1000), &CostForSize(100000)};
  std::vector<Move> moves[2];
  double seconds[2] = {0, 0};
  double cpu_seconds[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    PlacementCost& plc = *costs[k];
    plc.SetUseIncrementalCost(true);
    moves[k] = RandomMoves(plc, kBatch, 13 + k);
    // Warm-up, untimed: until about as many nets as there are nodes have
    // been routed, each move also keeps the pending congestion routes up to
    // date (no congestion query comes in between); after that a full
    // recomputation is due at the next query and moves stop routing. That
    // start lasts a hundred times longer on the 100k netlist than on the 1k
    // one, so it is left out of both: the figures are for the moves that
    // follow it.
    const size_t warm_up = plc.nodes().size() + 2 * kBatch;
    for (size_t i = 0; i < warm_up; ++i) {
      const Move& move = moves[k][i % kBatch];
      CHECK_OK(plc.UpdateNodeCoords(move.node, /*snap=*/false, move.x, move.y));
    }
  }
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      PlacementCost& plc = *costs[k];
      const double cpu_start = ThreadCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      for (const Move& move : moves[k]) {
        CHECK_OK(plc.UpdateNodeCoords(move.node, /*snap=*/false, move.x, move.y));
        benchmark::DoNotOptimize(plc.GetCost());
      }
      seconds[k] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpu_seconds[k] += ThreadCpuSeconds() - cpu_start;
    }
  }
  const double moves_done = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ns_per_move_1k"] = seconds[0] / moves_done * 1e9;
  state.counters["ns_per_move_100k"] = seconds[1] / moves_done * 1e9;
  state.counters["ratio"] = seconds[1] / seconds[0];
  state.counters["ratio_cpu"] = cpu_seconds[1] / cpu_seconds[0];
  // The machine's latency of a dependent read in a block the size of each
  // netlist's node records.
  for (int k = 0; k < 2; ++k) {
    const size_t bytes = costs[k]->nodes().size() * sizeof(NetlistNode);
    state.counters[k == 0 ? "read_ns_1k" : "read_ns_100k"] = DependentReadNanos(bytes);
  }
  for (PlacementCost* plc : costs) plc->SetUseIncrementalCost(false);
}

BENCHMARK(BM_CreateFromFile)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullWirelength)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IncrementalMoveAndCost)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_IncrementalMoveGrowth)->MinTime(3.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veldrana

int main(int argc, char** argv) {
  // INFO lines (one per loaded file) are dropped so that they do not mix
  // with the benchmark table; warnings and errors still reach standard error.
  absl::SetFlag(&FLAGS_minloglevel, base_logging::WARNING);
  benchmark::Initialize(&argc, argv);
  // The netlists are written and read through the file layer, whose back
  // ends start-up registers.
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Remove the netlist files written by this run.
  for (const auto& [size, file] : veldrana::Files()) std::remove(file.path.c_str());
  return 0;
}
