// GetMacroAdjacency over 2,000 macros (4 million matrix entries): the query
// itself, the query with its JSON value, and the query with the reply text
// the front end writes for it.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "frontend/json_conversions.h"
#include "json/value.h"

namespace veldrana {
namespace {

PlacementCost& Shared() {
  static PlacementCost* plc = [] {
    SyntheticNetlistOptions options;
    options.num_macros = 2000;
    options.pins_per_macro = 8;
    options.num_ports = 200;
    options.num_stdcells = 2000;
    options.fanout = 3;
    const double side = SyntheticCanvasSide(options);
    absl::StatusOr<std::unique_ptr<PlacementCost>> built =
        MakeSyntheticNetlist(options).Build(side, side, 50, 50);
    CHECK_OK(built.status());
    return built->release();
  }();
  return *plc;
}

void BM_GetMacroAdjacency(benchmark::State& state) {
  PlacementCost& plc = Shared();
  for (auto _ : state) {
    absl::StatusOr<std::vector<int64_t>> matrix = plc.GetMacroAdjacency();
    CHECK_OK(matrix.status());
    benchmark::DoNotOptimize(matrix->data());
  }
  state.counters["entries"] = static_cast<double>(plc.netlist().macro_indices_size()) *
                              plc.netlist().macro_indices_size();
}
BENCHMARK(BM_GetMacroAdjacency)->Unit(benchmark::kMillisecond);

// The matrix as a JSON value, the form the command hands to the writer.
Json::Value MatrixToJson(const std::vector<int64_t>& matrix) {
  Json::Value reply(Json::arrayValue);
  for (const int64_t value : matrix) reply.append(Json::Value(static_cast<Json::Int64>(value)));
  return reply;
}

void BM_GetMacroAdjacencyJsonValue(benchmark::State& state) {
  PlacementCost& plc = Shared();
  for (auto _ : state) {
    absl::StatusOr<std::vector<int64_t>> matrix = plc.GetMacroAdjacency();
    CHECK_OK(matrix.status());
    Json::Value reply = MatrixToJson(*matrix);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GetMacroAdjacencyJsonValue)->Unit(benchmark::kMillisecond);

void BM_GetMacroAdjacencyReply(benchmark::State& state) {
  PlacementCost& plc = Shared();
  size_t reply_bytes = 0;
  for (auto _ : state) {
    absl::StatusOr<std::vector<int64_t>> matrix = plc.GetMacroAdjacency();
    CHECK_OK(matrix.status());
    reply_bytes = frontend::ReplyText(MatrixToJson(*matrix)).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_GetMacroAdjacencyReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veldrana

BENCHMARK_MAIN();
