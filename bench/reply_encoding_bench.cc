// Reply encoding of large numeric arrays: the reply text of
// "GetGridCellsDensity" on a 1000 x 1000 placement grid (10^6 doubles),
// dispatched and written
//  - through a jsoncpp value tree and jsoncpp's stream writer (DispatchCommand
//    and ReplyText), and
//  - the request loop's way, through DispatchCommandReply, which writes the
//    numbers straight to text (json_number_writer.h);
// the same bytes either way. The halves of each road are measured too.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "corvane/protobuf/graph.pb.h"
#include "engine/cost_test_util.h"
#include "engine/netlist_test_util.h"
#include "engine/placement_cost.h"
#include "frontend/command_dispatch.h"
#include "frontend/json_conversions.h"
#include "frontend/json_number_writer.h"
#include "frontend/reply_value.h"
#include "json/value.h"

namespace veldrana {
namespace {

using testing_util::AddMacro;
using testing_util::MakeTestCost;
using testing_util::Place;

constexpr double kSide = 2000;

// 250k macros of 3.3 x 2.7 at random spots of a 2000 x 2000 canvas with a
// 1000 x 1000 placement grid: most grid cells are partly covered, so most
// densities are fractions of 16 significant digits.
std::unique_ptr<PlacementCost> DenseGridCost() {
  corvane::MetaGraphDef graph;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> coord(2, kSide - 2);
  for (int32_t m = 0; m < 250000; ++m) {
    Place(AddMacro(&graph, absl::StrCat("m", m), 3.3f, 2.7f), coord(rng), coord(rng));
  }
  testing_util::TestCostOptions options;
  options.width = kSide;
  options.height = kSide;
  options.columns = 1000;
  options.rows = 1000;
  options.congestion_columns = 10;
  options.congestion_rows = 10;
  return MakeTestCost(graph, options);
}

PlacementCost& Cost() {
  static PlacementCost* const cost = DenseGridCost().release();
  return *cost;
}

Json::Value DensityRequest() {
  Json::Value request(Json::objectValue);
  request["name"] = "GetGridCellsDensity";
  return request;
}

void BM_GridCellsDensityReply_Jsoncpp(benchmark::State& state) {
  PlacementCost& cost = Cost();
  const Json::Value request = DensityRequest();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = frontend::ReplyText(frontend::DispatchCommand(cost, request));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(absl::StrCat(bytes, " reply bytes"));
}
BENCHMARK(BM_GridCellsDensityReply_Jsoncpp)->Unit(benchmark::kMillisecond);

void BM_GridCellsDensityReply_Direct(benchmark::State& state) {
  PlacementCost& cost = Cost();
  const Json::Value request = DensityRequest();
  // Same bytes as the jsoncpp road, or the comparison is void.
  const std::string expected = frontend::ReplyText(frontend::DispatchCommand(cost, request));
  if (frontend::DispatchCommandReply(cost, request).Text() != expected) {
    state.SkipWithError("reply text differs from jsoncpp's");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = frontend::DispatchCommandReply(cost, request).Text();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  const std::vector<double>& density = cost.placement_grid().grid_cells_density();
  const size_t empty = std::count(density.begin(), density.end(), 0.0);
  state.SetLabel(absl::StrCat(bytes, " reply bytes, ", density.size() - empty, " of ",
                              density.size(), " cells not empty"));
}
BENCHMARK(BM_GridCellsDensityReply_Direct)->Unit(benchmark::kMillisecond);

// The worst case for the number formatting: 10^6 uniform doubles in [0, 1),
// nearly all of 16 significant digits, as an array reply both ways.
std::vector<double> UniformDoubles() {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> values(1000000);
  for (double& value : values) value = unit(rng);
  return values;
}

void BM_UniformDoublesReply_Jsoncpp(benchmark::State& state) {
  const std::vector<double> values = UniformDoubles();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = frontend::ReplyText(frontend::DoubleVectorToJson(values));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(absl::StrCat(bytes, " reply bytes"));
}
BENCHMARK(BM_UniformDoublesReply_Jsoncpp)->Unit(benchmark::kMillisecond);

void BM_UniformDoublesReply_Direct(benchmark::State& state) {
  const std::vector<double> values = UniformDoubles();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = frontend::ReplyValue::DoubleArray(values).Text();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(absl::StrCat(bytes, " reply bytes"));
}
BENCHMARK(BM_UniformDoublesReply_Direct)->Unit(benchmark::kMillisecond);

// The two halves of the jsoncpp path: building the value tree, and writing
// a built tree.
void BM_GridCellsDensity_JsoncppValueTree(benchmark::State& state) {
  const std::vector<double>& density = Cost().placement_grid().grid_cells_density();
  for (auto _ : state) {
    Json::Value value = frontend::DoubleVectorToJson(density);
    benchmark::DoNotOptimize(&value);
  }
}
BENCHMARK(BM_GridCellsDensity_JsoncppValueTree)->Unit(benchmark::kMillisecond);

void BM_GridCellsDensity_JsoncppWriter(benchmark::State& state) {
  const Json::Value value =
      frontend::DoubleVectorToJson(Cost().placement_grid().grid_cells_density());
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = frontend::ReplyText(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GridCellsDensity_JsoncppWriter)->Unit(benchmark::kMillisecond);

// The number writer alone, on the same densities.
void BM_GridCellsDensity_NumberWriter(benchmark::State& state) {
  const std::vector<double>& density = Cost().placement_grid().grid_cells_density();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    frontend::AppendJsonArray(density, &text);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GridCellsDensity_NumberWriter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veldrana

BENCHMARK_MAIN();
