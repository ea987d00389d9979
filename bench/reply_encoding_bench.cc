// Reply encoding of large numeric arrays: the reply text of
// "GetGridCellsDensity" on a 1000 x 1000 placement grid (10^6 doubles),
// dispatched and written
//  - through a jsoncpp value tree and jsoncpp's stream writer (DispatchCommand
//    and ReplyText), and
//  - the request loop's way, through DispatchCommandReply, which writes the
//    numbers straight to text (json_number_writer.h);
// the same bytes either way. The halves of each road are measured too.
//
// Small replies and single numbers, as most requests get:
//  - BM_SmallReply/jsoncpp:0|1: the replies of "GetCost", "UpdateNodeCoords"
//    and "GetNodeLocation" written by jsoncpp's stream writer (0) and by
//    ReplyText (1);
//  - BM_FormatDoubles_Snprintf and BM_FormatDoubles_Writer: printf
//    "%.16g" (plus the ".0" rule) against the number writer, on the same
//    doubles;
//  - BM_StatusReply/tree:1|0: the status reply of a move through its value
//    tree and written straight from the status;
//  - BM_FormatterMatchesSnprintf: one pass over 10^7 random doubles that
//    fails unless the number writer's text equals snprintf's for each, at
//    16 digits (replies) and 17 (doubles read as text).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "corvane/protobuf/graph.pb.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "frontend/command_dispatch.h"
#include "frontend/json_conversions.h"
#include "frontend/json_number_writer.h"
#include "frontend/reply_value.h"
#include "json/value.h"
#include "json/writer.h"

namespace veldrana {
namespace {

constexpr double kSide = 2000;

// 250k macros of 3.3 x 2.7 at random spots of a 2000 x 2000 canvas with a
// 1000 x 1000 placement grid: most grid cells are partly covered, so most
// densities are fractions of 16 significant digits.
std::unique_ptr<PlacementCost> DenseGridCost() {
  NetlistGraphBuilder graph;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> coord(2, kSide - 2);
  for (int32_t m = 0; m < 250000; ++m) {
    NetlistGraphBuilder::SetLocation(graph.AddMacro(absl::StrCat("m", m), 3.3f, 2.7f), coord(rng),
                                     coord(rng));
  }
  NetlistGraphBuilder::ModelOptions options;
  options.width = kSide;
  options.height = kSide;
  options.columns = 1000;
  options.rows = 1000;
  options.congestion_columns = 10;
  options.congestion_rows = 10;
  return graph.BuildModel(options).value();
}

PlacementCost& Cost() {
  static PlacementCost* const cost = DenseGridCost().release();
  return *cost;
}

// jsoncpp's own stream writer with the reply settings, as replies were
// written before ReplyText walked the value tree itself.
std::string JsoncppWriterText(const Json::Value& value) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["precision"] = 16;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  out << '\n';
  return std::move(out).str();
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
    const std::string text = JsoncppWriterText(frontend::DispatchCommand(cost, request));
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
  const std::string expected = JsoncppWriterText(frontend::DispatchCommand(cost, request));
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
    const std::string text = JsoncppWriterText(frontend::DoubleVectorToJson(values));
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
    const std::string text = JsoncppWriterText(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GridCellsDensity_JsoncppWriter)->Unit(benchmark::kMillisecond);

// The same value tree written by ReplyText.
void BM_GridCellsDensity_ReplyText(benchmark::State& state) {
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
BENCHMARK(BM_GridCellsDensity_ReplyText)->Unit(benchmark::kMillisecond);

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

// --- Small replies and single numbers ---------------------------------------

std::vector<Json::Value> SmallReplies() {
  std::vector<Json::Value> replies;
  replies.push_back(Json::Value(0.04186593211297817));        // GetCost
  replies.push_back(frontend::StatusToJson(absl::OkStatus()));  // UpdateNodeCoords
  replies.push_back(frontend::DoublePairToJson({512.25, 0.001}));  // GetNodeLocation
  return replies;
}

void BM_SmallReply(benchmark::State& state) {
  const bool jsoncpp = state.range(0) != 0;
  const std::vector<Json::Value> replies = SmallReplies();
  for (const Json::Value& reply : replies) {
    if (JsoncppWriterText(reply) != frontend::ReplyText(reply)) {
      state.SkipWithError("reply text differs from jsoncpp's");
      return;
    }
  }
  std::string text;
  for (auto _ : state) {
    for (const Json::Value& reply : replies) {
      if (jsoncpp) {
        text = JsoncppWriterText(reply);
      } else {
        text.clear();
        frontend::AppendReplyText(reply, &text);
      }
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * replies.size());
}
BENCHMARK(BM_SmallReply)->ArgName("jsoncpp")->Arg(1)->Arg(0);

// The status reply of a move: its value tree written by ReplyText (tree:1)
// against the status written straight to text, as the request loop does
// (tree:0).
void BM_StatusReply(benchmark::State& state) {
  const bool tree = state.range(0) != 0;
  const absl::Status status = absl::OkStatus();
  std::string text;
  for (auto _ : state) {
    text.clear();
    if (tree) {
      frontend::AppendReplyText(frontend::StatusToJson(status), &text);
    } else {
      frontend::AppendStatusReplyText(status, &text);
    }
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StatusReply)->ArgName("tree")->Arg(1)->Arg(0);

// Costs, densities and coordinates: fractions, integers and decimals.
std::vector<double> TypicalDoubles() {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> values(4096);
  for (size_t i = 0; i < values.size(); ++i) {
    switch (i % 4) {
      case 0: values[i] = unit(rng); break;
      case 1: values[i] = static_cast<double>(rng() % 2000); break;
      case 2: values[i] = static_cast<double>(rng() % 200000) / 100; break;
      default: values[i] = unit(rng) * 1e-3;
    }
  }
  return values;
}

// printf's text with the reply's rules for the ".0" and non-finite values.
size_t SnprintfDouble(double value, char* buffer, size_t size, int digits = 16) {
  if (std::isnan(value)) return std::snprintf(buffer, size, "null");
  if (std::isinf(value)) return std::snprintf(buffer, size, value < 0 ? "-1e+9999" : "1e+9999");
  size_t n = std::snprintf(buffer, size, "%.*g", digits, value);
  if (std::strpbrk(buffer, ".e") == nullptr) {
    buffer[n++] = '.';
    buffer[n++] = '0';
    buffer[n] = '\0';
  }
  return n;
}

void BM_FormatDoubles_Snprintf(benchmark::State& state) {
  const std::vector<double> values = TypicalDoubles();
  char buffer[40];
  for (auto _ : state) {
    for (const double value : values) {
      benchmark::DoNotOptimize(SnprintfDouble(value, buffer, sizeof(buffer)));
    }
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_FormatDoubles_Snprintf);

void BM_FormatDoubles_Writer(benchmark::State& state) {
  const std::vector<double> values = TypicalDoubles();
  std::string text;
  for (auto _ : state) {
    for (const double value : values) {
      text.clear();
      frontend::AppendJsonDouble(value, &text);
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_FormatDoubles_Writer);

// 10^7 doubles: any bit pattern (half of them) and decimals of up to 17
// digits scaled by powers of ten (the other half).
void BM_FormatterMatchesSnprintf(benchmark::State& state) {
  constexpr int64_t kCount = 10000000;
  int64_t mismatches = 0;
  for (auto _ : state) {
    std::mt19937_64 rng(17);
    char expected[40];
    std::string text;
    for (int64_t i = 0; i < kCount; ++i) {
      double value;
      if (i % 2 == 0) {
        const uint64_t bits = rng();
        std::memcpy(&value, &bits, sizeof(value));
      } else {
        value = static_cast<double>(rng() % 100000000000000000ull) *
                std::pow(10.0, static_cast<int>(rng() % 60) - 40);
      }
      // The reply's 16 digits and the 17 of a double read as text.
      for (const int digits : {16, 17}) {
        const size_t n = SnprintfDouble(value, expected, sizeof(expected), digits);
        text.clear();
        frontend::AppendJsonDouble(value, digits, &text);
        if (text != std::string_view(expected, n)) ++mismatches;
      }
    }
  }
  state.counters["doubles"] = kCount;
  state.counters["mismatches"] = static_cast<double>(mismatches);
  if (mismatches != 0) state.SkipWithError("the number writer differs from snprintf");
}
BENCHMARK(BM_FormatterMatchesSnprintf)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace veldrana

BENCHMARK_MAIN();
