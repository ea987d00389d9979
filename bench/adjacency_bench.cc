// GetMacroAdjacency over 2,000 macros (4 million matrix entries): the query
// itself, the query with the reply text the front end writes for it (time
// and reply size), and, for comparison, the same text written through a
// jsoncpp value tree.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "frontend/json_conversions.h"
#include "frontend/reply_value.h"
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

// The reply exactly as the "GetMacroAdjacency" command writes it: the
// numbers go straight to text.
void BM_GetMacroAdjacencyReply(benchmark::State& state) {
  PlacementCost& plc = Shared();
  size_t reply_bytes = 0;
  for (auto _ : state) {
    absl::StatusOr<std::vector<int64_t>> matrix = plc.GetMacroAdjacency();
    CHECK_OK(matrix.status());
    const std::string reply = frontend::ReplyValue::Int64Array(*std::move(matrix)).Text();
    reply_bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_GetMacroAdjacencyReply)->Unit(benchmark::kMillisecond);

// The same reply text built through a jsoncpp value tree and its writer.
Json::Value MatrixToJson(const std::vector<int64_t>& matrix) {
  Json::Value reply(Json::arrayValue);
  for (const int64_t value : matrix) reply.append(Json::Value(static_cast<Json::Int64>(value)));
  return reply;
}

void BM_GetMacroAdjacencyReplyThroughJsonTree(benchmark::State& state) {
  PlacementCost& plc = Shared();
  size_t reply_bytes = 0;
  for (auto _ : state) {
    absl::StatusOr<std::vector<int64_t>> matrix = plc.GetMacroAdjacency();
    CHECK_OK(matrix.status());
    reply_bytes = frontend::ReplyText(MatrixToJson(*matrix)).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_GetMacroAdjacencyReplyThroughJsonTree)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veldrana

BENCHMARK_MAIN();
