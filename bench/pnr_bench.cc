// Standard-cell optimiser and place-and-route script export.
//
//   BM_OptimizeStdcells: 3 stages of 100 iterations on 10k standard cells
//     and 1k movable hard macros (with repulsion).
//   BM_SavePlacementPnr: 100k placed standard cells, dialect 2.
//   BM_SavePlacementPnrGrouped: 1k soft macros expanded into the 100k cells
//     of an unclustered netlist, with a partition file of 10^6 lines (lines
//     past the netlist's nodes are not read); the time includes loading the
//     unclustered netlist.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "engine/eda_tool.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "file/base/file.h"

namespace veldrana {
namespace {

// A fixed pseudo-random sequence, so every run sees the same netlist.
class Sequence {
 public:
  uint32_t Next() {
    // The state advances by multiply-and-add with 32-bit wraparound, and the top 24 bits are
    // returned. From state 42: 42*1664525 + 1013904223 = 1083814273, and shifting right by 8 gives
    // 4233649.
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  float Uniform(float low, float high) {
    // Next() % 1000000 falls in 0..999999, so the result lies in [low, high). Continuing the
    // example, Uniform(10, 440) = 10 + 430*0.233649, about 110.47.
    return low + (high - low) * static_cast<float>(Next() % 1000000) / 1e6f;
  }

 private:
  uint32_t state_ = 42;
};

std::string TempPath(const std::string& name) {
  // For example, with temp directory /tmp and name "flat.tcl" this gives /tmp/pnr_bench_flat.tcl.
  return (std::filesystem::temp_directory_path() / ("pnr_bench_" + name)).string();
}

void BM_OptimizeStdcells(benchmark::State& state) {
  constexpr int kCells = 10000;
  constexpr int kMacros = 1000;
  constexpr float kSide = 450;  // about what the total area gives
  Sequence seq;
  NetlistGraphBuilder g;
  for (int m = 0; m < kMacros; ++m) {
    // Each 10 x 10 macro is placed at least 10 from the canvas edges. Its pin node refers back to
    // it through the macro_name text, at an offset of (1, 1).
    g.Node(absl::StrCat("m", m), "MACRO")
        .Size(10, 10)
        .At(seq.Uniform(10, kSide - 10), seq.Uniform(10, kSide - 10));
    g.Node(absl::StrCat("m", m, "/p"), "MACRO_PIN")
        .Text("macro_name", absl::StrCat("m", m))
        .Offset(1, 1);
  }
  for (int c = 0; c < kCells; ++c) {
    g.Node(absl::StrCat("c", c), "STDCELL")
        .Size(1, 1)
        .At(seq.Uniform(1, kSide - 1), seq.Uniform(1, kSide - 1));
    // Each cell drives three random cells, which may include itself or repeats. Cells 0, 10, 20
    // and so on (1000 of them) also drive a random macro pin.
    std::vector<std::string> sinks;
    for (int k = 0; k < 3; ++k) sinks.push_back(absl::StrCat("c", seq.Next() % kCells));
    if (c % 10 == 0) sinks.push_back(absl::StrCat("m", seq.Next() % kMacros, "/p"));
    g.Drives(sinks);
  }
  auto cost = g.Build();
  if (!cost.ok()) {
    state.SkipWithError("netlist");
    return;
  }
  PlacementCost& plc = **cost;
  (void)plc.SetCanvasSize(kSide, kSide);
  std::vector<std::pair<double, double>> start;
  // Starting coordinates are kept by node index, so each iteration can restore them.
  for (const NetlistNode& node : plc.nodes()) start.emplace_back(node.x, node.y);

  // The four vectors are read stage by stage: stage 1 uses a step of 2, an attraction of 1 and a
  // repulsion of 10.
  const std::vector<int32_t> iterations = {100, 100, 100};
  const std::vector<double> steps = {2, 1, 0.5};
  const std::vector<double> attraction = {1, 5, 10};
  const std::vector<double> repulsion = {10, 10, 10};
  for (auto _ : state) {
    // Every node except macro pins is reset to its start with timing paused, so each timed run
    // optimises the same initial placement.
    state.PauseTiming();
    for (size_t i = 0; i < start.size(); ++i) {
      if (!plc.nodes()[i].IsMacroPin()) {
        (void)plc.UpdateNodeCoords(static_cast<int32_t>(i), false, start[i].first,
                                   start[i].second);
      }
    }
    state.ResumeTiming();
    absl::Status status =
        plc.OptimizeStdcells(true, true, true, false, false, 1.0, iterations, steps,
                             attraction, repulsion);
    if (!status.ok()) state.SkipWithError(std::string(status.message()).c_str());
  }
}
BENCHMARK(BM_OptimizeStdcells)->Unit(benchmark::kMillisecond);

constexpr int kScriptCells = 100000;

void BM_SavePlacementPnr(benchmark::State& state) {
  Sequence seq;
  NetlistGraphBuilder g;
  // Only cells are built here, with no nets, placed uniformly in [0, 500) on both axes.
  for (int c = 0; c < kScriptCells; ++c) {
    g.Node(absl::StrCat("c", c), "STDCELL")
        .Size(1, 1)
        .At(seq.Uniform(0, 500), seq.Uniform(0, 500));
  }
  auto cost = g.Build();
  if (!cost.ok()) {
    state.SkipWithError("netlist");
    return;
  }
  const std::string out = TempPath("flat.tcl");
  for (auto _ : state) {
    // Each iteration overwrites the same output file. The other string arguments are passed empty.
    absl::Status status = (*cost)->SavePlacementPnr(out, "", "", kEdaToolIcc2, "");
    if (!status.ok()) state.SkipWithError(std::string(status.message()).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kScriptCells);
}
BENCHMARK(BM_SavePlacementPnr)->Unit(benchmark::kMillisecond);

void BM_SavePlacementPnrGrouped(benchmark::State& state) {
  constexpr int kGroups = 1000;
  constexpr int kPartitionLines = 1000000;
  Sequence seq;
  NetlistGraphBuilder unclustered;
  for (int c = 0; c < kScriptCells; ++c) {
    unclustered.Node(absl::StrCat("u", c), "STDCELL").Size(1, 1);
  }
  const std::string netlist = TempPath("unclustered.pb.txt");
  const std::string partition = TempPath("unclustered.part");
  std::string lines;
  for (int i = 0; i < kPartitionLines; ++i) absl::StrAppend(&lines, i % kGroups, "\n");
  // Both fixture files are written before timing starts. If either write fails, the benchmark is
  // skipped.
  if (!file::SetContents(netlist, unclustered.ToText(), file::Defaults()).ok() ||
      !file::SetContents(partition, lines, file::Defaults()).ok()) {
    state.SkipWithError("fixture files");
    return;
  }
  NetlistGraphBuilder clustered;
  for (int k = 0; k < kGroups; ++k) {
    // There is one 10 x 10 macro per group, named Grp_0 through Grp_999, placed in [5, 495).
    clustered.Node(absl::StrCat("Grp_", k), "MACRO")
        .Size(10, 10)
        .At(seq.Uniform(5, 495), seq.Uniform(5, 495));
  }
  auto cost = clustered.Build();
  if (!cost.ok()) {
    state.SkipWithError("netlist");
    return;
  }
  const std::string out = TempPath("grouped.tcl");
  for (auto _ : state) {
    // The netlist and partition paths are read inside each call, so loading them is part of the
    // timed cost.
    absl::Status status =
        (*cost)->SavePlacementPnr(out, netlist, partition, kEdaToolInnovus, "");
    if (!status.ok()) state.SkipWithError(std::string(status.message()).c_str());
  }
  // Items are counted as the 100000 expanded cells, the same as the flat run, so the two rates can
  // be compared.
  state.SetItemsProcessed(state.iterations() * kScriptCells);
}
BENCHMARK(BM_SavePlacementPnrGrouped)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veldrana
