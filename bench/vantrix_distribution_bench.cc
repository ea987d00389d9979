// Bucket layouts and distribution conversion, each against a baseline in the
// same run:
// - Bucketer::Get of a cached layout (a shared lock and a hash lookup) at 1,
//   2 and 8 threads, against the same lookup under an exclusive absl::Mutex.
// - Bucketer::FromProtoWithCandidate with a matching candidate (compared
//   field by field, no lock) against Bucketer::FromProto of the same message
//   (the cache path).
// - Distribution::FromProto of messages with 17 and 5000 finite buckets and
//   0 or 17 exemplars, against ParseFromString of the same message's bytes:
//   conversion cost as a ratio of parse cost.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "benchmark/benchmark.h"
#include "monitoring/vantrix/internal/distribution.h"
#include "monitoring/vantrix/proto/distribution.pb.h"
#include "monitoring/vantrix/proto/exemplar_extensions.pb.h"
#include "monitoring/vantrix/public/bucketer.h"

namespace {

using monitoring::vantrix::Bucketer;
using monitoring::vantrix::BucketerProto;
using monitoring::vantrix::Distribution;
using monitoring::vantrix::DistributionProto;

// ---------------------------------------------------------------------------
// Cached layouts.

void BM_BucketerGetCached(benchmark::State& state) {
  Bucketer::Get(40, 0.5, 1.5, 1);
  for (auto _ : state) benchmark::DoNotOptimize(Bucketer::Get(40, 0.5, 1.5, 1));
}
BENCHMARK(BM_BucketerGetCached)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The baseline: a map of the same size under an exclusive lock.
struct ExclusiveCache {
  absl::Mutex mu;
  absl::flat_hash_map<int64_t, const Bucketer*> map ABSL_GUARDED_BY(mu);
};

ExclusiveCache& Exclusive() {
  static ExclusiveCache* const cache = [] {
    auto* c = new ExclusiveCache;
    absl::MutexLock lock(&c->mu);
    for (int64_t i = 0; i < 64; ++i) c->map[i] = Bucketer::Get(40, 0.5, 1.5, 1);
    return c;
  }();
  return *cache;
}

void BM_ExclusiveLockLookup(benchmark::State& state) {
  ExclusiveCache& cache = Exclusive();
  for (auto _ : state) {
    absl::MutexLock lock(&cache.mu);
    benchmark::DoNotOptimize(cache.map.find(17)->second);
  }
}
BENCHMARK(BM_ExclusiveLockLookup)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

BucketerProto ParametricProto() {
  BucketerProto proto;
  proto.set_width(0.5);
  proto.set_growth_factor(1.5);
  proto.set_num_finite_buckets(40);
  return proto;
}

void BM_FromProtoWithMatchingCandidate(benchmark::State& state) {
  const BucketerProto proto = ParametricProto();
  const Bucketer* candidate = Bucketer::FromProto(proto);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Bucketer::FromProtoWithCandidate(proto, candidate));
  }
}
BENCHMARK(BM_FromProtoWithMatchingCandidate);

void BM_FromProtoThroughTheCache(benchmark::State& state) {
  const BucketerProto proto = ParametricProto();
  for (auto _ : state) benchmark::DoNotOptimize(Bucketer::FromProto(proto));
}
BENCHMARK(BM_FromProtoThroughTheCache);

// ---------------------------------------------------------------------------
// Conversion against parsing.

// A full message: n finite buckets of width 1, every third one past bucket
// 20 empty (so that a long list mixes counts and runs), some underflow and
// overflow, and `exemplars` exemplars with a text each, one per occupied
// bucket from the top.
std::string Message(int n, int exemplars) {
  DistributionProto proto;
  BucketerProto* bucketer = proto.mutable_bucketer();
  bucketer->set_width(1);
  bucketer->set_num_finite_buckets(n);
  uint64_t count = 3 + 2;
  proto.set_underflow(3);
  proto.set_overflow(2);
  std::vector<int> occupied;
  for (int b = 1; b <= n; ++b) {
    if (b > 20 && b % 3 == 0) {
      proto.add_bucket(-1);
    } else {
      proto.add_bucket(b);
      count += b;
      occupied.push_back(b);
    }
  }
  proto.set_count(count);
  proto.set_mean(n / 2.0);
  proto.set_sum_of_squared_deviation(n * 10.0);
  const int first = static_cast<int>(occupied.size()) - exemplars;
  for (int i = std::max(first, 0); i < static_cast<int>(occupied.size()); ++i) {
    DistributionProto::Exemplar* e = proto.add_exemplar();
    e->set_value(occupied[i] - 0.5);  // bucket b holds [b - 1, b)
    e->set_timestamp(1700000000000000 + i);
    e->SetExtension(monitoring::vantrix::distribution_exemplar_string, "request 12345");
  }
  return proto.SerializeAsString();
}

void BM_ParseFromString(benchmark::State& state) {
  const std::string bytes = Message(state.range(0), state.range(1));
  DistributionProto proto;
  for (auto _ : state) {
    benchmark::DoNotOptimize(proto.ParseFromString(bytes));
  }
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

void BM_DistributionFromProto(benchmark::State& state) {
  DistributionProto proto;
  proto.ParseFromString(Message(state.range(0), state.range(1)));
  Distribution distribution;
  if (!distribution.FromProto(proto)) state.SkipWithError("conversion failed");
  int exemplars = 0;
  for (int slot = 0; slot < distribution.num_exemplar_slots(); ++slot) {
    exemplars += distribution.exemplar(slot) != nullptr;
  }
  if (exemplars != state.range(1)) state.SkipWithError("exemplars not placed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(distribution.FromProto(proto));
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {17, 5000}) {
    for (int exemplars : {0, 17}) b->Args({n, exemplars});
  }
}
BENCHMARK(BM_ParseFromString)->Apply(Sizes);
BENCHMARK(BM_DistributionFromProto)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
