// The cost of the legacy flag layer, against the flags library's own flags
// measured in the same run:
//  - look-up by name in the registry (absl::FindCommandLineFlag) of a legacy
//    flag and of a native flag of the same type;
//  - setting by name (SetFlagValue) of a legacy int32 and a legacy string,
//    and of a native int32 for comparison.
// The registry holds the flags of the base runtime besides these.
#include <cstdint>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/commandlineflags.h"
#include "benchmark/benchmark.h"

DEFINE_V1_FLAG(int32, bench_legacy_int32, 1, "A legacy int32.");
DEFINE_V1_FLAG(string, bench_legacy_string, "a", "A legacy string.");
ABSL_FLAG(int32_t, bench_native_int32, 1, "A native int32.");

namespace {

void BM_FindLegacyFlag(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(absl::FindCommandLineFlag("bench_legacy_int32"));
  }
}
BENCHMARK(BM_FindLegacyFlag);

void BM_FindNativeFlag(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(absl::FindCommandLineFlag("bench_native_int32"));
  }
}
BENCHMARK(BM_FindNativeFlag);

void BM_SetFlagValueLegacyInt32(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SetFlagValue("bench_legacy_int32", (++i & 1) ? "12345" : "54321"));
  }
}
BENCHMARK(BM_SetFlagValueLegacyInt32);

void BM_SetFlagValueLegacyString(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        SetFlagValue("bench_legacy_string", (++i & 1) ? "some text" : "other text"));
  }
}
BENCHMARK(BM_SetFlagValueLegacyString);

void BM_SetFlagValueNativeInt32(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SetFlagValue("bench_native_int32", (++i & 1) ? "12345" : "54321"));
  }
}
BENCHMARK(BM_SetFlagValueNativeInt32);

}  // namespace

// The registry is finalised by the first parse, as in a running program.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char* args[] = {argv[0], nullptr};
  int count = 1;
  char** rest = args;
  ParseCommandLineFlagsV1(&count, &rest, /*remove_flags=*/true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
