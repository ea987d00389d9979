// DisconnectNets of 10,000 drivers in one call, with incremental cost off
// and on. Every iteration disconnects a freshly built netlist (not timed).
#include <cstdint>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"

namespace veldrana {
namespace {

void BM_DisconnectNets10k(benchmark::State& state) {
  // The two registrations pass 0 and 1, so the first run has incremental cost off and the second
  // has it on.
  const bool incremental = state.range(0) != 0;
  SyntheticNetlistOptions options;
  options.num_macros = 100;
  options.num_ports = 500;
  options.num_stdcells = 20000;
  options.fanout = 3;
  const double side = SyntheticCanvasSide(options);
  const NetlistGraphBuilder graph = MakeSyntheticNetlist(options);
  for (auto _ : state) {
    // DisconnectNets changes the netlist, so each timed call gets a freshly built cost object, and
    // the build is kept out of the timing.
    state.PauseTiming();
    absl::StatusOr<std::unique_ptr<PlacementCost>> built = graph.Build(side, side, 50, 50);
    CHECK_OK(built.status());
    PlacementCost& plc = **built;
    plc.SetUseIncrementalCost(incremental);
    std::vector<int32_t> drivers;
    // The 10,000 drivers are the lowest-indexed ones; the CHECK below stops the run if the netlist
    // has fewer.
    for (int32_t i = 0; i < plc.NumNodes() && drivers.size() < 10000; ++i) {
      if (plc.nodes()[i].IsDriver()) drivers.push_back(i);
    }
    CHECK_EQ(drivers.size(), 10000u);
    state.ResumeTiming();
    CHECK_OK(plc.DisconnectNets(drivers));
    state.PauseTiming();
    // Destroying the cost object is also left out of the timing.
    built->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DisconnectNets10k)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veldrana

BENCHMARK_MAIN();
