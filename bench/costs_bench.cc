// Cost queries and incremental moves of the placement cost engine:
// - GetNodeMask of a hard macro on a 128 x 128 grid with 1,000 placed macros;
// - GetDensityCost on a 1000 x 1000 grid;
// - a full congestion recomputation with 60k nets on 128 x 128, smoothing
//   range 2, with 0 and 100 routing blockages;
// - one incremental move followed by GetCongestionCost, with 6k and 60k nets
//   on 128 x 128 cells and 60k nets on 256 x 256 (the time must grow neither
//   with the nets nor with the cells), against the same move followed by a
//   full scan of both maps (how the cost was found before the sum of the
//   largest cells was kept);
// - one move followed by GetDensityCost on 100 x 100 and 1000 x 1000 cells,
//   against the same move followed by a full scan of the density map;
// - GetOverlapCost with 1,000 and 5,000 hard macros;
// - the reply text of "GetGridCellsDensity" on a 1000 x 1000 grid.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "corvane/protobuf/graph.pb.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "engine/utils/top_k_sum.h"
#include "frontend/command_dispatch.h"
#include "json/value.h"

namespace veldrana {
namespace {

constexpr double kSide = 2000;

// `num_macros` hard macros of 20 x 20 on a loose raster, `num_nets` standard
// cells each driving three random others.
NetlistGraphBuilder Netlist(int32_t num_macros, int32_t num_nets, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coord(2, kSide - 2);
  NetlistGraphBuilder graph;
  const int32_t per_side = 40;
  for (int32_t m = 0; m < num_macros; ++m) {
    NetlistGraphBuilder::SetLocation(graph.AddMacro(absl::StrCat("m", m), 20, 20),
                                     25 + 49.0f * (m % per_side),
                                     25 + 49.0f * ((m / per_side) % per_side));
  }
  std::vector<corvane::NodeDef*> cells;
  for (int32_t c = 0; c < num_nets; ++c) {
    corvane::NodeDef& cell = graph.AddStdCell(absl::StrCat("c", c), 1, 1);
    NetlistGraphBuilder::SetLocation(cell, coord(rng), coord(rng));
    cells.push_back(&cell);
  }
  for (int32_t c = 0; c < num_nets; ++c) {
    for (int k = 0; k < 3; ++k) {
      const int32_t sink = rng() % num_nets;
      if (sink != c) NetlistGraphBuilder::Drive(*cells[c], absl::StrCat("c", sink));
    }
  }
  return graph;
}

// 1,000 macros and 20,000 nets on a placement grid of 1000 x 1000 cells (a
// small congestion grid beside it): the density queries' large case.
std::unique_ptr<PlacementCost> DensityGridModel(uint32_t seed) {
  return Netlist(1000, 20000, seed)
      .BuildModel({.width = kSide,
                   .height = kSide,
                   .columns = 1000,
                   .rows = 1000,
                   .congestion_columns = 10,
                   .congestion_rows = 10})
      .value();
}

void BM_GetNodeMaskHardMacro(benchmark::State& state) {
  auto cost = Netlist(1000, 1000, 1)
                  .BuildModel({.width = kSide, .height = kSide, .columns = 128, .rows = 128})
                  .value();
  for (auto _ : state) benchmark::DoNotOptimize(cost->GetNodeMask(500));
}
BENCHMARK(BM_GetNodeMaskHardMacro)->Unit(benchmark::kMicrosecond);

void BM_GetDensityCost(benchmark::State& state) {
  auto cost = DensityGridModel(2);
  for (auto _ : state) benchmark::DoNotOptimize(cost->GetDensityCost());
}
BENCHMARK(BM_GetDensityCost)->Unit(benchmark::kMicrosecond);

void BM_CongestionRecompute(benchmark::State& state) {
  NetlistGraphBuilder::ModelOptions options{
      .width = kSide, .height = kSide, .columns = 128, .rows = 128};
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> coord(0, kSide - 40);
  for (int64_t b = 0; b < state.range(0); ++b) {
    const double x = coord(rng), y = coord(rng);
    options.blockages.push_back({x, y, x + 40, y + 40, 1.0});
  }
  auto cost = Netlist(0, 60000, 3).BuildModel(options).value();
  PlacementGrid& grid = cost->congestion_grid();
  for (auto _ : state) {
    grid.RecomputeCongestion();
    benchmark::DoNotOptimize(grid.routing_congestion().GetCongestionCost());
  }
  state.SetLabel(absl::StrCat(state.range(0), " blockages, 60000 nets"));
}
BENCHMARK(BM_CongestionRecompute)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

// Arguments: nets, cells per side, and 1 to scan the maps instead of asking
// for the kept cost.
void BM_IncrementalMoveThenCongestionCost(benchmark::State& state) {
  const int32_t nets = static_cast<int32_t>(state.range(0));
  const int32_t side = static_cast<int32_t>(state.range(1));
  const bool scan = state.range(2) != 0;
  auto cost = Netlist(0, nets, 4)
                  .BuildModel({.width = kSide,
                               .height = kSide,
                               .columns = side,
                               .rows = side,
                               .congestion_columns = side,
                               .congestion_rows = side})
                  .value();
  cost->SetUseIncrementalCost(true);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coord(2, kSide - 2);
  int32_t node = 0;
  std::vector<double> values, scratch;
  const auto move_and_ask = [&] {
    CHECK_OK(cost->UpdateNodeCoords(node, false, coord(rng), coord(rng)));
    node = (node + 7919) % nets;
    if (!scan) return cost->GetCongestionCost();
    PlacementGrid& grid = cost->congestion_grid();
    grid.UpdateCongestionIfStale();
    const RoutingCongestion& rc = grid.routing_congestion();
    const size_t cells = rc.horizontal_usage().size();
    values.resize(2 * cells);
    for (size_t i = 0; i < cells; ++i) {
      values[i] = rc.horizontal_usage()[i] * rc.h_scale();
      values[cells + i] = rc.vertical_usage()[i] * rc.v_scale();
    }
    const size_t k = std::max<size_t>(1, cells / 10);
    return TopKSum::ScanSum(values, k, &scratch) / static_cast<double>(k);
  };
  // The first queries after the incremental switch scan and build.
  for (int i = 0; i < 3; ++i) move_and_ask();
  for (auto _ : state) benchmark::DoNotOptimize(move_and_ask());
  state.SetLabel(absl::StrCat(nets, " nets, ", side, " x ", side, scan ? ", scan" : ", kept"));
}
BENCHMARK(BM_IncrementalMoveThenCongestionCost)
    ->Args({6000, 128, 0})
    ->Args({60000, 128, 0})
    ->Args({60000, 128, 1})
    ->Args({60000, 256, 0})
    ->Args({60000, 256, 1})
    ->Unit(benchmark::kMicrosecond);

// Arguments: cells per side, and 1 to scan the density map instead of
// asking for the kept cost. 20k standard cells.
void BM_MoveThenDensityCost(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const bool scan = state.range(1) != 0;
  constexpr int32_t kCells = 20000;
  auto cost = Netlist(0, kCells, 10)
                  .BuildModel({.width = kSide,
                               .height = kSide,
                               .columns = side,
                               .rows = side,
                               .congestion_columns = 10,
                               .congestion_rows = 10})
                  .value();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> coord(2, kSide - 2);
  int32_t node = 0;
  std::vector<double> scratch;
  const auto move_and_ask = [&] {
    CHECK_OK(cost->UpdateNodeCoords(node, false, coord(rng), coord(rng)));
    node = (node + 7919) % kCells;
    if (!scan) return cost->GetDensityCost();
    const std::vector<double>& density = cost->placement_grid().grid_cells_density();
    const size_t k = std::max<size_t>(1, density.size() / 10);
    return 0.5 * TopKSum::ScanSum(density, k, &scratch) / static_cast<double>(k);
  };
  // The first query scans, the second builds the kept sum.
  for (int i = 0; i < 3; ++i) move_and_ask();
  for (auto _ : state) benchmark::DoNotOptimize(move_and_ask());
  state.SetLabel(absl::StrCat(side, " x ", side, scan ? ", scan" : ", kept"));
}
BENCHMARK(BM_MoveThenDensityCost)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_IncrementalMoveThenAllCosts(benchmark::State& state) {
  // A few thousand nodes: move, then wirelength, density and congestion.
  auto cost = Netlist(200, 3000, 6)
                  .BuildModel({.width = kSide, .height = kSide, .columns = 64, .rows = 64})
                  .value();
  cost->SetUseIncrementalCost(true);
  std::mt19937 rng(6);
  std::uniform_real_distribution<double> coord(2, kSide - 2);
  int32_t node = 200;
  for (auto _ : state) {
    CHECK_OK(cost->UpdateNodeCoords(node, false, coord(rng), coord(rng)));
    benchmark::DoNotOptimize(cost->GetCost());
    benchmark::DoNotOptimize(cost->GetDensityCost());
    benchmark::DoNotOptimize(cost->GetCongestionCost());
    node = 200 + (node + 101) % 3000;
  }
}
BENCHMARK(BM_IncrementalMoveThenAllCosts)->Unit(benchmark::kMicrosecond);

void BM_GetOverlapCost(benchmark::State& state) {
  const int32_t macros = static_cast<int32_t>(state.range(0));
  NetlistGraphBuilder graph;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coord(20, kSide - 20);
  for (int32_t m = 0; m < macros; ++m) {
    NetlistGraphBuilder::SetLocation(graph.AddMacro(absl::StrCat("m", m), 30, 25), coord(rng),
                                     coord(rng));
  }
  auto cost = graph.BuildModel({.width = kSide, .height = kSide}).value();
  for (auto _ : state) benchmark::DoNotOptimize(cost->GetOverlapCost());
  state.SetLabel(absl::StrCat(macros, " macros"));
}
BENCHMARK(BM_GetOverlapCost)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The reply to "GetGridCellsDensity" on 1000 x 1000 cells, dispatched and
// written as the request loop does.
void BM_EncodeGridCellsDensity(benchmark::State& state) {
  auto cost = DensityGridModel(8);
  Json::Value request(Json::objectValue);
  request["name"] = "GetGridCellsDensity";
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = frontend::DispatchCommandReply(*cost, request).Text();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(absl::StrCat(bytes, " reply bytes"));
}
BENCHMARK(BM_EncodeGridCellsDensity)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veldrana

BENCHMARK_MAIN();
