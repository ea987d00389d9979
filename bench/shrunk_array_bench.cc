// The shrunk array (util/coding/shrunk-array.h) against a plain array,
// measured in the same run.
//
// - BM_GetVersusVector/<distribution>/<complexity>: 10^6 values; the same
//   65,536 random indices read through ShrunkArray::Reader::Get and from a
//   std::vector<uint64_t>, in alternating batches. Counters: `get_ns` and
//   `vector_ns` per element, `ratio` (Get over the vector; target at most
//   10), `bits_per_element` of the encoded words (against 64).
// - BM_Build/<distribution>/<complexity>: encoding the 10^6 values;
//   counters `values_per_s` and `bits_per_element`.
//
// Distributions (util/coding/shrunk-array_testing.h): 1 small, 2 wide,
// 3 heavy-tailed, 4 repeats, 5 addresses (less their smallest, as the
// symbol map stores them).
//
// The two read loops are the functions SumByGet and SumOfVector, never
// inlined, so that callgrind's inclusive instruction counts per call give
// instructions per element (65,536 per call):
//   valgrind --tool=callgrind --callgrind-out-file=cg.out
//     build-bench/bench/shrunk_array_bench
//     --benchmark_filter='BM_GetVersusVector/4/3' --benchmark_min_time=0.01
//   (one command line)
//   callgrind_annotate --inclusive=yes cg.out | grep -E 'SumByGet|SumOfVector'
//
// Figures come from a Release tree (README).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "benchmark/benchmark.h"
#include "util/coding/shrunk-array.h"
#include "util/coding/shrunk-array_testing.h"

namespace {

using shrunk_array_testing::Distribution;

constexpr int64_t kValues = 1000000;
constexpr int kIndices = 65536;

Distribution DistributionOf(int64_t arg) { return shrunk_array_testing::kDistributions[arg]; }

// The values of a distribution; addresses less their smallest.
const std::vector<uint64_t>& ValuesOf(int64_t arg) {
  static std::vector<uint64_t>* cache[8] = {};
  if (cache[arg] == nullptr) {
    std::mt19937_64 rng(arg);
    auto* values = new std::vector<uint64_t>(
        shrunk_array_testing::Values(DistributionOf(arg), kValues, rng));
    if (DistributionOf(arg) == Distribution::kAddresses) {
      const uint64_t base = *std::min_element(values->begin(), values->end());
      for (uint64_t& v : *values) v -= base;
    }
    cache[arg] = values;
  }
  return *cache[arg];
}

__attribute__((noinline)) uint64_t SumByGet(const ShrunkArray::Reader& reader,
                                            const std::vector<uint32_t>& indices) {
  uint64_t sum = 0;
  for (uint32_t i : indices) sum += reader.Get(i);
  return sum;
}

__attribute__((noinline)) uint64_t SumOfVector(const std::vector<uint64_t>& values,
                                               const std::vector<uint32_t>& indices) {
  uint64_t sum = 0;
  for (uint32_t i : indices) sum += values[i];
  return sum;
}

void BM_GetVersusVector(benchmark::State& state) {
  const std::vector<uint64_t>& values = ValuesOf(state.range(0));
  const int complexity = static_cast<int>(state.range(1));
  uint64_t header[2];
  std::vector<uint64_t> words;
  ShrunkArray::Build(values.data(), kValues, complexity, header, &words);
  ShrunkArray::Reader reader;
  reader.Init(words.data(), header);
  std::mt19937 rng(3);
  std::vector<uint32_t> indices(kIndices);
  for (uint32_t& i : indices) i = rng() % kValues;

  double get_seconds = 0, vector_seconds = 0;
  for (auto _ : state) {
    bench::Clock::time_point start = bench::Clock::now();
    const uint64_t by_get = SumByGet(reader, indices);
    get_seconds += bench::SecondsSince(start);
    start = bench::Clock::now();
    const uint64_t of_vector = SumOfVector(values, indices);
    vector_seconds += bench::SecondsSince(start);
    if (by_get != of_vector) state.SkipWithError("the shrunk array reads other values");
  }
  const double reads = static_cast<double>(state.iterations()) * kIndices;
  state.SetLabel(shrunk_array_testing::Name(DistributionOf(state.range(0))));
  state.counters["get_ns"] = get_seconds / reads * 1e9;
  state.counters["vector_ns"] = vector_seconds / reads * 1e9;
  state.counters["ratio"] = get_seconds / vector_seconds;
  state.counters["bits_per_element"] = 64.0 * words.size() / kValues;
}

void BM_Build(benchmark::State& state) {
  const std::vector<uint64_t>& values = ValuesOf(state.range(0));
  const int complexity = static_cast<int>(state.range(1));
  size_t words_size = 0;
  for (auto _ : state) {
    uint64_t header[2];
    std::vector<uint64_t> words;
    ShrunkArray::Build(values.data(), kValues, complexity, header, &words);
    words_size = words.size();
    benchmark::DoNotOptimize(words.data());
  }
  state.SetLabel(shrunk_array_testing::Name(DistributionOf(state.range(0))));
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kValues, benchmark::Counter::kIsRate);
  state.counters["bits_per_element"] = 64.0 * words_size / kValues;
}

void Arguments(benchmark::internal::Benchmark* b) {
  for (int distribution = 1; distribution <= 5; ++distribution) {
    for (int complexity = 1; complexity <= 3; ++complexity) b->Args({distribution, complexity});
  }
}

BENCHMARK(BM_GetVersusVector)->Apply(Arguments);
BENCHMARK(BM_Build)->Apply(Arguments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
