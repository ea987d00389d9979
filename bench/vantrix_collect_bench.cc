// A collection of the meta-monitoring root, as a collector would make it:
// the visit runs the entity-count trigger's callback on this thread (three
// Sets into a new snapshot) and hands the three callback cells to the
// visitor, which exports each into a StreamValue. Its baseline, in the same
// run: the same visit of a metric set of three Metric<long> whose cells
// hold values (no trigger; the cells read under their lock).
#include <cstdint>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "benchmark/benchmark.h"
#include "monitoring/vantrix/genericcell.h"
#include "monitoring/vantrix/internal/metricset.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/metric.h"

namespace {

using monitoring::vantrix::GenericCell;
using monitoring::vantrix::GenericMetric;
using monitoring::vantrix::MetricSet;

// Visits every metric of `set` and exports every cell; returns the number of
// cells.
int64_t CollectAll(MetricSet* set, monitoring::vantrix::StreamValue* value) {
  int64_t cells = 0;
  auto read = [value, &cells](const GenericCell* cell) {
    value->Clear();
    cell->ToStreamValue(value);
    ++cells;
  };
  FunctionCallback1<const GenericCell*, decltype(read)> visitor(read);
  set->ForEachMetric([&visitor](GenericMetric* metric) { metric->ForEachCell(&visitor); });
  return cells;
}

void BM_VisitThreeInt64Metrics(benchmark::State& state) {
  MetricSet set;
  std::vector<std::unique_ptr<monitoring::vantrix::Metric<long>>> metrics;
  for (const char* name : {"/bench/a", "/bench/b", "/bench/c"}) {
    metrics.push_back(std::make_unique<monitoring::vantrix::Metric<long>>(
        monitoring::vantrix::MetricOptions(name, &set),
        monitoring::vantrix::Metadata("A benchmark metric.")));
    metrics.back()->cell()->SetForTesting(2, 1);
  }
  monitoring::vantrix::StreamValue value;
  for (auto _ : state) {
    if (CollectAll(&set, &value) != 3) state.SkipWithError("not three cells");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_VisitThreeInt64Metrics);

void BM_VisitMetaMonitoringRoot(benchmark::State& state) {
  monitoring::vantrix::Root* meta = nullptr;
  monitoring::vantrix::VisitRootByName("__VANTRIX_METAMONITORING__",
                                       [&meta](monitoring::vantrix::Root* root) { meta = root; });
  monitoring::vantrix::StreamValue value;
  for (auto _ : state) {
    if (CollectAll(meta, &value) != 3) state.SkipWithError("not three cells");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_VisitMetaMonitoringRoot);

}  // namespace

BENCHMARK_MAIN();
