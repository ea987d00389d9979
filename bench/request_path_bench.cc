// The evaluator's own work per request, in one process: parsing the request
// text, dispatching it, the engine call and writing the reply text
// (RequestLoop::HandleRequest into a buffer kept for the run, as Serve
// answers), against the engine call alone in the same run.
//
// - BM_Request/request:N: one request through the request loop. Counters:
//   `new_per_request` (blocks from operator new) and `malloc_per_request`
//   (blocks from malloc, operator new's included) per request.
// - BM_EngineCall/request:N: the engine operation the request runs, called
//   directly, with the same counters per call; the counter `engine_share`
//   of BM_Request is the engine call's CPU time over the whole request's.
//
// Requests, each as the controller sends it: 0 "GetCost" on a 1k-node
// synthetic netlist; on a 10k-node one, 1 "GetCost", 2 "UpdateNodeCoords"
// with three arguments by node index and 3 by node name (a standard cell
// moved between two spots, incremental cost on) and 4 "GetDensityCost".
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "bench/allocation_count.h"
#include "benchmark/benchmark.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "frontend/request_loop.h"

namespace {

using ::veldrana::PlacementCost;
using ::veldrana::SyntheticNetlistOptions;

SyntheticNetlistOptions Netlist(int32_t scale) {
  SyntheticNetlistOptions options;
  options.num_macros = 10 * scale;
  options.pins_per_macro = 4;
  options.num_ports = 50 * scale;
  options.num_stdcells = 890 * scale;
  options.fanout = 3;
  return options;
}

// One cost object per netlist size for the whole run, built as the
// evaluator builds it (default configuration), incremental cost on.
PlacementCost& Cost(int32_t scale) {
  static PlacementCost* costs[2] = {nullptr, nullptr};
  PlacementCost*& cost = costs[scale == 1 ? 0 : 1];
  if (cost == nullptr) {
    absl::StatusOr<std::unique_ptr<PlacementCost>> made =
        veldrana::MakeSyntheticNetlist(Netlist(scale)).Build();
    CHECK_OK(made.status());
    cost = made->release();
    cost->SetUseIncrementalCost(true);
  }
  return *cost;
}

struct Case {
  int32_t scale;
  std::vector<std::string> requests;  // sent in turn
  void (*engine_call)(PlacementCost& plc, int64_t i);
};

Case GetCase(int64_t index) {
  const double side = veldrana::SyntheticCanvasSide(Netlist(10));
  const auto move = [side](absl::string_view node) {
    return std::vector<std::string>{
        absl::StrCat(R"({"name": "UpdateNodeCoords", "args": [)", node, ", ", side * 0.25, ", ",
                     side * 0.5, "]}\n"),
        absl::StrCat(R"({"name": "UpdateNodeCoords", "args": [)", node, ", ", side * 0.75, ", ",
                     side * 0.125, "]}\n")};
  };
  const auto get_cost = [](PlacementCost& plc, int64_t) {
    benchmark::DoNotOptimize(plc.GetCost());
  };
  switch (index) {
    case 0:
      return {1, {"{\"name\": \"GetCost\"}\n"}, get_cost};
    case 1:
      return {10, {"{\"name\": \"GetCost\"}\n"}, get_cost};
    case 2:
    case 3: {
      const int32_t node = Cost(10).GetNodeIndex("c5");
      CHECK_GE(node, 0);
      return {10, move(index == 2 ? absl::StrCat(node) : "\"c5\""),
              [](PlacementCost& plc, int64_t i) {
                const double side = veldrana::SyntheticCanvasSide(Netlist(10));
                static const int32_t node = plc.GetNodeIndex("c5");
                const absl::Status status =
                    i % 2 == 0 ? plc.UpdateNodeCoords(node, true, side * 0.25, side * 0.5)
                               : plc.UpdateNodeCoords(node, true, side * 0.75, side * 0.125);
                CHECK_OK(status);
              }};
    }
    default:
      return {10, {"{\"name\": \"GetDensityCost\"}\n"}, [](PlacementCost& plc, int64_t) {
                benchmark::DoNotOptimize(plc.GetDensityCost());
              }};
  }
}

// CPU time of this thread, in nanoseconds: the machine may be shared, and
// the shares below compare work rather than waits.
double ThreadCpuNs() {
  timespec t;
  CHECK_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t), 0);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The engine call's CPU time per call, by request, for BM_Request's share.
double g_engine_ns[5] = {};

void BM_EngineCall(benchmark::State& state) {
  const Case c = GetCase(state.range(0));
  PlacementCost& plc = Cost(c.scale);
  c.engine_call(plc, 1);
  const int64_t news = bench::AllocationCount();
  const int64_t mallocs = bench::MallocCount();
  const double cpu_start = ThreadCpuNs();
  int64_t i = 0;
  for (auto _ : state) c.engine_call(plc, i++);
  const double n = static_cast<double>(i);
  g_engine_ns[state.range(0)] = (ThreadCpuNs() - cpu_start) / n;
  state.counters["new_per_call"] = static_cast<double>(bench::AllocationCount() - news) / n;
  state.counters["malloc_per_call"] = static_cast<double>(bench::MallocCount() - mallocs) / n;
}
BENCHMARK(BM_EngineCall)->ArgName("request")->DenseRange(0, 4);

void BM_Request(benchmark::State& state) {
  const Case c = GetCase(state.range(0));
  frontend::RequestLoop loop(&Cost(c.scale));
  std::string reply;
  reply.reserve(4096);
  // The first answer also makes what the loop keeps.
  loop.HandleRequest(c.requests[0], &reply);
  CHECK(reply.find("\"ok\":false") == std::string::npos) << reply;
  const int64_t news = bench::AllocationCount();
  const int64_t mallocs = bench::MallocCount();
  const double cpu_start = ThreadCpuNs();
  int64_t i = 0;
  for (auto _ : state) {
    reply.clear();
    loop.HandleRequest(c.requests[i++ % c.requests.size()], &reply);
  }
  const double n = static_cast<double>(i);
  const double ns = (ThreadCpuNs() - cpu_start) / n;
  state.counters["new_per_request"] = static_cast<double>(bench::AllocationCount() - news) / n;
  state.counters["malloc_per_request"] = static_cast<double>(bench::MallocCount() - mallocs) / n;
  if (g_engine_ns[state.range(0)] > 0) {
    state.counters["engine_share"] = g_engine_ns[state.range(0)] / ns;
  }
  state.SetLabel(reply.substr(0, reply.size() - 1));
}
BENCHMARK(BM_Request)->ArgName("request")->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
