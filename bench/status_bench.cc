// Status values and the status builder:
//  - the builder's round trip on OK against a bare ok() test of the same
//    status (counter "allocs_per_op": heap blocks per round trip);
//  - the round trip of a failed status (one recorded location);
//  - StatusToString of a status in an error space with one extra payload;
//  - the error-space payload encoded and parsed by hand against the
//    generated message class;
//  - FindErrorSpace from 1 and 8 threads (per-call time should not grow).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "absl/strings/str_cat.h"
#include "bench/allocation_count.h"
#include "benchmark/benchmark.h"
#include "util/task/error_space_payload.pb.h"
#include "util/task/status.h"
#include "util/task/status_builder.h"

namespace {

// BenchName, BenchText and BenchCanonical fill kBenchSpace in the order of its fields: every code
// maps to kNotFound, and code 3 reads as "E3".
absl::string_view BenchName(const util::ErrorSpace*) { return "bench_space"; }
std::string BenchText(const util::ErrorSpace*, int code) { return absl::StrCat("E", code); }
absl::StatusCode BenchCanonical(const util::ErrorSpace*, int) {
  return absl::StatusCode::kNotFound;
}
constexpr util::ErrorSpace kBenchSpace = {&BenchName, &BenchText, &BenchCanonical};
const util::ErrorSpace* BenchSpace() { return &kBenchSpace; }
REGISTER_ERROR_SPACE(BenchSpace);

// noinline keeps these calls out of line, so each loop really builds and returns a status rather
// than folding it to a constant.
[[gnu::noinline]] absl::Status Succeed() { return absl::OkStatus(); }
[[gnu::noinline]] absl::Status Fail() { return absl::NotFoundError("no such node: macro_17"); }

// Serves as the floor for BM_BuilderRoundTripOk: the same OK status, tested without the builder.
void BM_BareOkTest(benchmark::State& state) {
  for (auto _ : state) {
    absl::Status s = Succeed();
    if (!s.ok()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BareOkTest);

absl::Status HandOnOk() {
  absl::Status s = Succeed();
  // The round trip is wrapping the status in a StatusBuilder and converting it straight back to
  // absl::Status on return.
  return util::StatusBuilder(std::move(s), __FILE__, __LINE__);
}

void BM_BuilderRoundTripOk(benchmark::State& state) {
  // The counter takes the allocation total before and after the loop and divides by iterations, so
  // 0 new blocks over 1000 rounds reads 0.
  const int64_t before = bench::AllocationCount();
  for (auto _ : state) {
    absl::Status s = HandOnOk();
    benchmark::DoNotOptimize(s);
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(bench::AllocationCount() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BuilderRoundTripOk);

void BM_BuilderRoundTripFailed(benchmark::State& state) {
  for (auto _ : state) {
    absl::Status s = util::StatusBuilder(Fail(), __FILE__, __LINE__);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BuilderRoundTripFailed);

void BM_StatusToString(benchmark::State& state) {
  // Uses code 3 in kBenchSpace, plus one extra payload, so the string has both a space code and a
  // payload to format.
  absl::Status s = util::ErrorSpace::MakeStatus(&kBenchSpace, 3, "no such file: /x/y");
  s.SetPayload("type.example/extra", absl::Cord("\x01\x02payload"));
  for (auto _ : state) benchmark::DoNotOptimize(util::StatusToString(s));
}
BENCHMARK(BM_StatusToString);

void BM_PayloadEncodeByHand(benchmark::State& state) {
  char buffer[128];
  for (auto _ : state) {
    // The byte count is returned, and both it and the buffer go to DoNotOptimize so the encoding
    // cannot be dropped as unused.
    const size_t n = util::status_internal::EncodeErrorSpacePayload(300, "bench_space", buffer);
    benchmark::DoNotOptimize(buffer);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PayloadEncodeByHand);

void BM_PayloadEncodeGenerated(benchmark::State& state) {
  std::string bytes;
  for (auto _ : state) {
    // A fresh message is made each round, matching the by-hand encoder, which starts from scratch
    // every call.
    util::ErrorSpacePayload payload;
    payload.set_code(300);
    payload.set_space("bench_space");
    payload.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PayloadEncodeGenerated);

// Both parse benchmarks read these same bytes from the by-hand encoder, so they parse identical
// input.
std::string EncodedPayload() {
  char buffer[128];
  return std::string(buffer,
                     util::status_internal::EncodeErrorSpacePayload(300, "bench_space", buffer));
}

void BM_PayloadParseByHand(benchmark::State& state) {
  const std::string bytes = EncodedPayload();
  for (auto _ : state) benchmark::DoNotOptimize(util::status_internal::ParseErrorSpacePayload(bytes));
}
BENCHMARK(BM_PayloadParseByHand);

void BM_PayloadParseGenerated(benchmark::State& state) {
  const std::string bytes = EncodedPayload();
  for (auto _ : state) {
    util::ErrorSpacePayload payload;
    // The generated parse counts as success only when both fields were present.
    const bool ok = payload.ParseFromString(bytes) && payload.has_code() && payload.has_space();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_PayloadParseGenerated);

void BM_FindErrorSpace(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(util::FindErrorSpace("bench_space"));
}
// Runs once with 1 thread and once with 8; real time lets the per-call figures be compared
// directly.
BENCHMARK(BM_FindErrorSpace)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
