// Running out of memory at every allocation of an engine operation.
//
// Each operation of the table below runs on a prepared cost object with its
// first allocation failing (base/allocation_failure_injector.h), then its
// second, and so on, until it completes without reaching the allocation to
// fail. After each failure the outcome must be one of two: the operation
// threw std::bad_alloc and every answer is what it was before, or it
// completed with the result and the answers of a run without the failure
// (a node move, which never fails, must always complete so). Either way the
// object is used and then destroyed: in the sanitized tree a container that
// a failed allocation left broken (a hash table's capacity over an array it
// never got, the library's static empty table freed) shows there.
#include <glob.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/heap-checker.h"
#include "base/logging.h"
#include "engine/eda_tool.h"
#include "engine/file_name_checks.h"
#include "engine/placement_cost.h"
#include "engine/placement_line.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "engine/synthetic_netlist.h"
#include "engine/utils/rectangle_union.h"
#include "engine/utils/small_index_set.h"
#include "base/allocation_failure_injector.h"
#include "file/base/file.h"
#include "file/base/list_tree.h"
#include "file/localfile/localfile_internal.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

// 12 macros (9 hard) on a coarse grid, so that a cell lists more hard macros
// than a cell set keeps inline, with pins, ports and standard cells.
SyntheticNetlistOptions Netlist() {
  SyntheticNetlistOptions options;
  options.num_macros = 12;
  options.pins_per_macro = 4;
  options.num_ports = 8;
  options.num_stdcells = 100;
  options.fanout = 3;
  return options;
}

double Side() { return SyntheticCanvasSide(Netlist()); }

std::unique_ptr<PlacementCost> MakeCost() {
  absl::StatusOr<std::unique_ptr<PlacementCost>> cost =
      MakeSyntheticNetlist(Netlist()).Build(Side(), Side(), 2, 2);
  CHECK_OK(cost.status());
  return *std::move(cost);
}

// Every answer an operation may change, as text. Brings the congestion maps
// up to date first (a query).
std::string Answers(PlacementCost& cost) {
  const auto exact = [](double value) { return absl::StrFormat("%a", value); };
  const auto list = [&](const std::vector<double>& values) {
    std::string text;
    for (const double value : values) absl::StrAppend(&text, exact(value), ",");
    return text;
  };
  std::string text;
  const auto [width, height] = cost.GetCanvasWidthHeight();
  const PlacementGrid& grid = cost.placement_grid();
  const PlacementGrid& congestion = cost.congestion_grid();
  absl::StrAppend(&text, "canvas ", exact(width), " ", exact(height), "\ngrids ",
                  cost.GetGridNumColumnsRows().first, "x", cost.GetGridNumColumnsRows().second,
                  " ", cost.GetCongestionGridNumColumnsRows().first, "x",
                  cost.GetCongestionGridNumColumnsRows().second);
  absl::StrAppend(&text, "\nincremental ", cost.GetUseIncrementalCost(), "\nrouting ",
                  exact(congestion.h_routes_per_micron()), " ",
                  exact(congestion.v_routes_per_micron()), " ",
                  exact(congestion.h_macro_routing_allocation()), " ",
                  exact(congestion.v_macro_routing_allocation()), " ",
                  congestion.smooth_range());
  absl::StrAppend(&text, "\ncost ", exact(cost.GetCost()), "\nwirelength ",
                  exact(cost.GetWirelength()), "\ndensity cost ", exact(cost.GetDensityCost()),
                  "\noverlap cost ", exact(cost.GetOverlapCost()));
  absl::StrAppend(&text, "\ncongestion cost ", exact(cost.GetCongestionCost()));
  const auto [count, excess] = cost.GetCongestionCostThreshold(0.01);
  absl::StrAppend(&text, " ", exact(count), " ", exact(excess));
  absl::StrAppend(&text, "\nhorizontal ", list(cost.GetHorizontalRoutingCongestion()),
                  "\nvertical ", list(cost.GetVerticalRoutingCongestion()), "\ndensities ",
                  list(grid.grid_cells_density()), "\nhard macros");
  for (const SmallIndexSet& macros : grid.hard_macros_in_cell()) {
    absl::StrAppend(&text, " [", absl::StrJoin(macros, ","), "]");
  }
  absl::StrAppend(&text, "\nblockages");
  for (const std::vector<double>& blockage : cost.GetBlockages()) {
    absl::StrAppend(&text, " [", list(blockage), "]");
  }
  for (int32_t i = 0; i < cost.NumNodes(); ++i) {
    for (const std::vector<double>& area : cost.GetAreaConstraint(i)) {
      absl::StrAppend(&text, "\narea ", i, " ", list(area));
    }
    const NetlistNode& node = cost.nodes()[i];
    absl::StrAppend(&text, "\nnode ", i, " ", exact(node.x), " ", exact(node.y), " ", node.fixed,
                    " ", cost.GetMacroOrientation(i), " fan-outs ",
                    absl::StrJoin(node.fan_outs, ","), " inputs ",
                    absl::StrJoin(node.netlist_entry->input_indices(), ","));
  }
  return text;
}

// One operation under test. `run` returns the operation's status, or a
// number that sums up what a query answers; it must not allocate itself
// beyond what the engine does (the result is made into text afterwards).
struct Case {
  enum Kind {
    kCommand,
    // Node moves: they never fail, whatever runs out.
    kMoves,
    // Changes no answer.
    kQuery,
  };
  const char* name;
  std::function<void(PlacementCost&)> setup;
  std::function<absl::StatusOr<double>(PlacementCost&)> run;
  Kind kind = kCommand;
};

// The lines of `actual` that differ from `expected`, for a failure message.
std::string Differences(const std::string& actual, const std::string& expected) {
  const std::vector<absl::string_view> a = absl::StrSplit(actual, '\n');
  const std::vector<absl::string_view> e = absl::StrSplit(expected, '\n');
  std::string text;
  for (size_t i = 0; i < std::max(a.size(), e.size()); ++i) {
    const absl::string_view got = i < a.size() ? a[i] : "";
    const absl::string_view want = i < e.size() ? e[i] : "";
    if (got != want) absl::StrAppend(&text, "  - ", want, "\n  + ", got, "\n");
  }
  return text;
}

absl::StatusOr<double> Done(absl::Status status) {
  if (!status.ok()) return status;
  return 0.0;
}

template <typename T>
double Sum(const std::vector<T>& values) {
  double sum = 0;
  for (const T& value : values) sum += static_cast<double>(value);
  return sum;
}

int32_t Node(const PlacementCost& cost, absl::string_view name) {
  const int32_t node = cost.GetNodeIndex(name);
  CHECK_GE(node, 0) << name;
  return node;
}

void Incremental(PlacementCost& cost) {
  cost.SetUseIncrementalCost(true);
  cost.GetCongestionCost();
}

// Moves of hard macros and cells, with incremental cost on: the hard-macro
// cell sets and the pending routes grow.
absl::StatusOr<double> MoveSome(PlacementCost& cost) {
  const double side = Side();
  const char* const names[] = {"m0", "c1", "m1", "c2", "m2", "c3", "m5", "p1", "Grp_m3", "m9"};
  for (size_t i = 0; i < std::size(names); ++i) {
    const int32_t node = Node(cost, names[i]);
    const double x = side * (0.2 + 0.07 * static_cast<double>(i));
    const double y = side * (0.7 - 0.05 * static_cast<double>(i));
    if (absl::Status moved = cost.UpdateNodeCoords(node, /*snap=*/true, x, y); !moved.ok()) {
      return moved;
    }
  }
  return 0.0;
}

std::vector<Case> Cases() {
  const auto none = [](PlacementCost&) {};
  const double side = Side();
  return {
      {"SetPlacementGrid", none, [](PlacementCost& c) { return Done(c.SetPlacementGrid(5, 3)); }},
      {"SetCongestionGrid", none,
       [](PlacementCost& c) { return Done(c.SetCongestionGrid(5, 3)); }},
      {"SetCanvasSize", Incremental,
       [side](PlacementCost& c) { return Done(c.SetCanvasSize(side * 1.25, side)); }},
      {"CreateBlockage", none,
       [side](PlacementCost& c) {
         c.CreateBlockage(0, 0, side / 3, side / 2, 1.0);
         return Done(absl::OkStatus());
       }},
      {"UnplaceAllNodes", Incremental,
       [](PlacementCost& c) {
         c.UnplaceAllNodes();
         return Done(absl::OkStatus());
       }},
      {"AddAreaConstraint", none,
       [side](PlacementCost& c) {
         const int32_t nodes[] = {Node(c, "m1"), Node(c, "c4"), Node(c, "m1"), Node(c, "m2")};
         const double rectangle[] = {0, 0, side / 2, side};
         return Done(c.AddAreaConstraint(nodes, rectangle));
       }},
      {"SetRoutesPerMicron", none,
       [](PlacementCost& c) {
         c.congestion_grid().SetRoutesPerMicron(10, 12);
         return Done(absl::OkStatus());
       }},
      {"SetMacroRoutingAllocation", none,
       [](PlacementCost& c) {
         c.congestion_grid().SetMacroRoutingAllocation(5, 6);
         return Done(absl::OkStatus());
       }},
      {"SetCongestionSmoothRange", none,
       [](PlacementCost& c) {
         c.congestion_grid().SetCongestionSmoothRange(3);
         return Done(absl::OkStatus());
       }},
      {"SetUseIncrementalCost", none,
       [](PlacementCost& c) {
         c.SetUseIncrementalCost(true);
         return Done(absl::OkStatus());
       }},
      {"DisconnectNets", Incremental,
       [](PlacementCost& c) {
         const int32_t drivers[] = {Node(c, "c1"), Node(c, "m0_p0"), Node(c, "p2")};
         return Done(c.DisconnectNets(drivers));
       }},
      // The bad index is refused after the nets before it are cut.
      {"DisconnectNetsOutOfRange", Incremental,
       [](PlacementCost& c) {
         const int32_t drivers[] = {Node(c, "c1"), Node(c, "p2"), c.NumNodes()};
         return Done(c.DisconnectNets(drivers));
       }},
      {"Moves", none, MoveSome, Case::kMoves},
      {"IncrementalMoves", Incremental, MoveSome, Case::kMoves},
      // On a finer congestion grid the full routing's pending connections
      // outgrow the table that clearing keeps: the moves grow it again.
      {"IncrementalMovesFineGrid",
       [](PlacementCost& c) {
         CHECK_OK(c.SetCongestionGrid(9, 8));
         Incremental(c);
       },
       MoveSome, Case::kMoves},
      // The pending routes of the moves are routed by the query.
      {"CongestionAfterMoves",
       [](PlacementCost& c) {
         Incremental(c);
         CHECK_OK(MoveSome(c).status());
       },
       [](PlacementCost& c) -> absl::StatusOr<double> { return c.GetCongestionCost(); },
       Case::kQuery},
      {"DensityAndMaskAfterMoves",
       [](PlacementCost& c) { CHECK_OK(MoveSome(c).status()); },
       [](PlacementCost& c) -> absl::StatusOr<double> {
         return c.GetDensityCost() + Sum(c.GetNodeMask(Node(c, "m4")));
       },
       Case::kQuery},
      {"NetsWirelength", none,
       [](PlacementCost& c) -> absl::StatusOr<double> {
         const int32_t nodes[] = {Node(c, "c1"), Node(c, "m0"), Node(c, "p2"), Node(c, "c7")};
         return c.NetsWirelength(nodes);
       },
       Case::kQuery},
      {"MacroAdjacency", none,
       [](PlacementCost& c) -> absl::StatusOr<double> {
         absl::StatusOr<std::vector<int64_t>> matrix = c.GetMacroAdjacency();
         if (!matrix.ok()) return matrix.status();
         return Sum(*matrix);
       },
       Case::kQuery},
      {"MacroAndClusteredPortAdjacency", none,
       [](PlacementCost& c) -> absl::StatusOr<double> {
         absl::StatusOr<PlacementCost::MacroPortAdjacency> adjacency =
             c.GetMacroAndClusteredPortAdjacency();
         if (!adjacency.ok()) return adjacency.status();
         return Sum(adjacency->matrix) + Sum(adjacency->cluster_cells);
       },
       Case::kQuery},
      {"OverlapCost", none,
       [](PlacementCost& c) -> absl::StatusOr<double> { return c.GetOverlapCost(); },
       Case::kQuery},
      // The optimiser's buckets of macros; its final placement may end the
      // change part-way (change_cut_short), which the request loop answers
      // by ending the process: only its stages are run here.
      {"OptimizerStages", none,
       [](PlacementCost& c) -> absl::StatusOr<double> {
         StdcellOptimizer optimizer(c, /*keep_positions=*/true);
         const int32_t iterations[] = {3};
         const double steps[] = {0.5};
         const double forces[] = {1.0};
         StdcellOptimizerOptions options;
         options.keep_positions = true;
         options.move_stdcells = true;
         options.move_hard_macros = true;
         options.stage_iterations = iterations;
         options.stage_steps = steps;
         options.stage_attraction = forces;
         options.stage_repulsion = forces;
         optimizer.StartCall(options);
         double moved = 0;
         for (int i = 0; i < 3; ++i) moved += optimizer.Iterate(0.5, 1.0, 1.0);
         for (const OptimizerNode& node : optimizer.nodes()) moved += node.x + node.y;
         return moved;
       },
       Case::kQuery},
  };
}

// The result of an operation, as text.
std::string Text(const absl::StatusOr<double>& result) {
  return result.ok() ? absl::StrFormat("%a", *result) : result.status().ToString();
}

class EngineOutOfMemoryTest : public ::testing::TestWithParam<Case> {};

TEST_P(EngineOutOfMemoryTest, EveryAllocationFailsSoundly) {
  const Case& c = GetParam();
  // The reference: answers before and after, and the result, without a
  // failure.
  std::string before;
  std::string after;
  std::string result;
  {
    std::unique_ptr<PlacementCost> cost = MakeCost();
    c.setup(*cost);
    // Answers are read from a copy made the same way: reading them routes
    // pending moves, which the operation should meet as they are.
    std::unique_ptr<PlacementCost> copy = MakeCost();
    c.setup(*copy);
    before = Answers(*copy);
    result = Text(c.run(*cost));
    after = Answers(*cost);
  }
  if (c.kind != Case::kQuery) {
    ASSERT_NE(before, after) << c.name << " changes nothing the answers show";
  }
  int64_t points = 0;
  for (int64_t n = 1;; ++n) {
    std::unique_ptr<PlacementCost> cost = MakeCost();
    c.setup(*cost);
    allocation_failure::FailureRecord record;
    allocation_failure::Arm(n, &record);
    absl::StatusOr<double> outcome = 0.0;
    bool threw = false;
    try {
      outcome = c.run(*cost);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    if (!counts.failed) {
      EXPECT_FALSE(threw);
      EXPECT_EQ(Text(outcome), result);
      break;
    }
    ++points;
    const std::string where = absl::StrCat(c.name, ", allocation ", n, " failed at\n",
                                           allocation_failure::SymbolizedStack(record));
    if (threw) {
      EXPECT_NE(c.kind, Case::kMoves) << where;
      const std::string answers = Answers(*cost);
      EXPECT_TRUE(answers == before) << "answers changed by a failure: " << where
                                     << Differences(answers, before);
    } else {
      EXPECT_EQ(Text(outcome), result) << where;
      const std::string answers = Answers(*cost);
      EXPECT_TRUE(answers == after) << "answers unlike a run without the failure: " << where
                                    << Differences(answers, after);
    }
    cost.reset();
    if (HasFailure()) break;
  }
  std::cout << c.name << ": " << points << " allocation points\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, EngineOutOfMemoryTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// A placement line read while memory runs out: the reader throws, and never
// reports the line as malformed.
TEST(PlacementLineOutOfMemoryTest, ReadingNeverCallsALineMalformed) {
  for (const absl::string_view line : {"3 12.5 40 N 1", "7 -1e3 0.25 0", "2 1 1 FN 0\r"}) {
    for (int64_t n = 1;; ++n) {
      PlacementLineReader reader;
      PlacementLine fields;
      allocation_failure::FailureRecord record;
      allocation_failure::Arm(n, &record);
      absl::Status read;
      bool threw = false;
      try {
        read = reader.Read(line, &fields);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      const allocation_failure::Counts counts = allocation_failure::Disarm();
      if (!threw) {
        EXPECT_TRUE(read.ok()) << line << ", allocation " << n << ": " << read;
        EXPECT_TRUE(fields.node) << line;
      }
      if (!counts.failed) break;
    }
  }
}

// The rectangle union adds a rectangle whole or not at all.
TEST(RectangleUnionOutOfMemoryTest, ARectangleIsAddedWholeOrNotAtAll) {
  const auto six = [] {
    RectangleUnion rectangles(1000);
    for (int i = 0; i < 6; ++i) CHECK_OK(rectangles.AddRectangle(i, i, i + 2, i + 2));
    return rectangles;
  };
  RectangleUnion seven = six();
  CHECK_OK(seven.AddRectangle(20, 20, 23, 24));
  const double area_of_six = six().GetArea();
  const double area_of_seven = seven.GetArea();
  for (int64_t n = 1;; ++n) {
    RectangleUnion rectangles = six();
    allocation_failure::FailureRecord record;
    allocation_failure::Arm(n, &record);
    bool threw = false;
    try {
      CHECK_OK(rectangles.AddRectangle(20, 20, 23, 24));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    EXPECT_EQ(rectangles.num_rectangles(), threw ? 6 : 7) << n;
    EXPECT_EQ(rectangles.GetArea(), threw ? area_of_six : area_of_seven) << n;
    if (!counts.failed) break;
  }
}

// The place-and-route export with groups, every allocation failing in
// turn from the first: the checks of its file names, the load of the
// unclustered netlist (PlacementCost::Create: the graph's attribute maps,
// the netlist's name tables, on their arenas) and the rest. It reads the
// groups of the partition file into a strong table
// (engine/utils/strong_hash_table.h) whose keys, "Grp_" and a line of 12
// bytes, are longer than a std::string keeps inline: their copy allocates,
// at insertions that grow the table and at ones that need not. Each try
// throws std::bad_alloc with the old script as it was (and nothing else in
// its directory), or writes the script of a run without the failure.
TEST(PnrExportOutOfMemoryTest, AFailedExportKeepsTheOldScript) {
  constexpr int kGroups = 5;
  const auto group = [](int i) { return absl::StrCat(100000000000 + i); };
  NetlistGraphBuilder clustered;
  clustered.Node("m0", "MACRO").Size(4, 2).At(50, 20).Text("orientation", "N");
  clustered.Node("c0", "STDCELL").Size(1, 1).At(12.5, 3);
  for (int i = 0; i < kGroups; ++i) {
    clustered.Node(absl::StrCat("Grp_", group(i)), "MACRO").Size(2, 2).At(10 * i, 10 * i);
  }
  // Two cells a group, one line a node: the port's line is skipped.
  NetlistGraphBuilder unclustered;
  std::string partition;
  for (int i = 0; i < 2 * kGroups; ++i) {
    unclustered.Node(absl::StrCat("u", i), "STDCELL")
        .Size(1, 1)
        .Text("ref_name", absl::StrCat("reference_cell_", i % 3));
    absl::StrAppend(&partition, group(i % kGroups), "\n");
    if (i == 3) {
      unclustered.Node("up", "PORT");
      absl::StrAppend(&partition, "7\n");
    }
  }
  const std::string dir = absl::StrCat(::testing::TempDir(), "/pnr_export_out_of_memory");
  const std::string script_dir = dir + "/script";
  std::filesystem::create_directories(script_dir);
  const std::string netlist = dir + "/unclustered.pb.txt";
  const std::string partition_file = dir + "/netlist.part";
  const std::string script = script_dir + "/out.tcl";
  ASSERT_TRUE(file::SetContents(netlist, unclustered.ToText(), file::Defaults()).ok());
  ASSERT_TRUE(file::SetContents(partition_file, partition, file::Defaults()).ok());
  absl::StatusOr<std::unique_ptr<PlacementCost>> cost = clustered.Build();
  ASSERT_TRUE(cost.ok()) << cost.status();
  const auto save = [&] {
    return (*cost)->SavePlacementPnr(script, netlist, partition_file, kEdaToolInnovus, "qex");
  };
  const auto contents = [&] {
    std::string text;
    if (!file::GetContents(script, &text, file::Defaults()).ok()) return std::string("<none>");
    return text;
  };
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(script_dir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  constexpr char kOldScript[] = "the old script\n";

  ASSERT_TRUE(file::SetContents(script, kOldScript, file::Defaults()).ok());
  const absl::Status saved = save();
  ASSERT_TRUE(saved.ok()) << saved;
  const std::string new_script = contents();
  for (int i = 0; i < kGroups; ++i) {
    ASSERT_NE(new_script.find("# Start of group: Grp_" + group(i)), std::string::npos) << i;
  }

  const auto count_allocations = [](const auto& run) {
    allocation_failure::FailureRecord unused;
    allocation_failure::Arm(0, &unused);
    run();
    return allocation_failure::Disarm().allocations;
  };
  const int64_t checks = count_allocations([&] {
    CHECK_OK(CheckFileName(script));
    CHECK_OK(CheckFileName(netlist));
    CHECK_OK(CheckFileName(partition_file));
    CHECK_OK(OpenLocalInputFile(partition_file).status());
  });
  const int64_t load = count_allocations(
      [&] { CHECK_OK(PlacementCost::Create(netlist, PlacementCostConfigProto()).status()); });

  int64_t points = 0;
  for (int64_t n = 1;; ++n) {
    ASSERT_TRUE(file::SetContents(script, kOldScript, file::Defaults()).ok());
    allocation_failure::FailureRecord record;
    allocation_failure::Arm(n, &record);
    absl::Status status;
    bool threw = false;
    try {
      status = save();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    if (!counts.failed) {
      EXPECT_FALSE(threw);
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_EQ(contents(), new_script);
      break;
    }
    ++points;
    const std::string where = absl::StrCat("allocation ", n, " failed at\n",
                                           allocation_failure::SymbolizedStack(record));
    if (threw) {
      EXPECT_EQ(contents(), kOldScript) << where;
    } else {
      EXPECT_TRUE(status.ok()) << status << "\n" << where;
      EXPECT_EQ(contents(), new_script) << where;
    }
    EXPECT_EQ(files(), std::vector<std::string>{"out.tcl"}) << where;
    if (HasFailure()) break;
  }
  // The name checks, the load and the partition file's open and check: the
  // tries reached past all of them.
  EXPECT_GT(points, checks + load);
  std::cout << "SavePlacementPnr with groups: " << points << " allocation points, " << load
            << " of the netlist's load\n";
}

// The load of a netlist file, every allocation failing in turn: it throws
// std::bad_alloc and leaves nothing behind, or builds the model of a run
// without the failure. The graph's attribute maps are built from the parsed
// entries when first read (one node has 10 attributes: its map grows past
// its first 8 buckets), and the name tables grow, the reference names' too.
// In the sanitized tree a map left broken by a failed growth shows when its
// message is destroyed. The evaluator's start-up load runs this code too (it
// ends the process at the first failure instead).
TEST(NetlistLoadOutOfMemoryTest, ALoadThrowsOrBuildsTheModel) {
  NetlistGraphBuilder graph;
  graph.Node("__metadata__", "").Float("soft_macro_area_bloating_ratio", 1.5);
  graph.Node("m0", "MACRO")
      .Size(8, 4)
      .At(20, 20)
      .Text("orientation", "FN")
      .Text("ref_name", "macro_reference")
      .Text("power_domain", "pd0")
      .Float("weight", 2)
      .Bool("fixed", true);
  graph.Node("m0/p0", "MACRO_PIN").Text("macro_name", "m0").Offset(1, 1).Drives({"c0", "c1"});
  graph.Node("p0", "PORT").At(0, 5).Text("side", "LEFT").Drives({"c2"});
  for (int i = 0; i < 5; ++i) {
    graph.Node(absl::StrCat("c", i), "STDCELL")
        .Size(1, 1)
        .Text("ref_name", absl::StrCat("cell_", i))
        .Drives({absl::StrCat("c", (i + 1) % 5)});
  }
  const std::string file = absl::StrCat(::testing::TempDir(), "/load_out_of_memory.pb.txt");
  const std::string text = graph.ToText();
  // Choice: the file is read in one piece of the reader's cord. Abseil's
  // cord (20220623) loses the piece it made when a later allocation of the
  // same append fails: a leak of the file layer's reading, not of the load.
  ASSERT_LT(text.size(), 4000u);
  ASSERT_TRUE(file::SetContents(file, text, file::Defaults()).ok());
  const auto model = [](const PlacementCost& cost) {
    // DebugString writes map entries in the order of their keys.
    std::string text = cost.netlist().DebugString();
    for (const NetlistNode& node : cost.nodes()) {
      absl::StrAppend(&text, "\nnode ", node.id, " ", absl::StrFormat("%a %a", node.x, node.y),
                      " ", node.fixed, " fan-outs ", absl::StrJoin(node.fan_outs, ","));
    }
    return text;
  };
  absl::StatusOr<std::unique_ptr<PlacementCost>> reference =
      PlacementCost::Create(file, PlacementCostConfigProto());
  ASSERT_TRUE(reference.ok()) << reference.status();
  const std::string expected = model(**reference);
  ASSERT_EQ((*reference)->netlist().ref_id_name_lookup_size(), 7);
  ASSERT_EQ((*reference)->netlist().name_map_size(), 8);

  int64_t points = 0;
  for (int64_t n = 1;; ++n) {
    absl::StatusOr<std::unique_ptr<PlacementCost>> cost = absl::UnknownError("not run");
    allocation_failure::FailureRecord record;
    allocation_failure::Arm(n, &record);
    bool threw = false;
    try {
      cost = PlacementCost::Create(file, PlacementCostConfigProto());
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    if (!counts.failed) {
      EXPECT_FALSE(threw);
      ASSERT_TRUE(cost.ok()) << cost.status();
      EXPECT_EQ(model(**cost), expected);
      break;
    }
    ++points;
    const std::string where = absl::StrCat("allocation ", n, " failed at\n",
                                           allocation_failure::SymbolizedStack(record));
    if (!threw) {
      ASSERT_TRUE(cost.ok()) << cost.status() << "\n" << where;
      EXPECT_EQ(model(**cost), expected) << where;
    }
    if (HasFailure()) break;
  }
  std::cout << "Netlist load: " << points << " allocation points\n";
}

// The tables of the runtime that live beyond one call and may grow while
// memory runs out: the per-text table of LOG_EVERY_N_SEC_PER_TEXT (kept for
// the process's life) and the set of directories a recursive listing has
// entered. Each try fails one allocation; the table must stay whole:
// usable, holding what went in before the failure, destroyable (a table
// left broken reads or frees outside its storage in the sanitized tree).

// New texts, long enough for their copies to allocate, go into a fresh
// table until one allocation fails; the texts that passed before it are
// then held back, and the others pass once.
TEST(RuntimeTablesOutOfMemoryTest, TheLogEveryNSecTableStaysWhole) {
  constexpr int kTexts = 24;
  constexpr double kPeriod = 1e6;
  const auto text = [](int i) { return absl::StrCat("a text past the inline buffer ", i); };
  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; ++i) texts.push_back(text(i));
  for (int64_t n = 1;; ++n) {
    // A statement's state lives as long as the process: so does this one.
    auto* state = quorix::IgnoreLeak(new base_logging::internal::EveryNSecPerTextState);
    ASSERT_TRUE(state->ShouldLog("first", kPeriod));  // makes the table
    allocation_failure::FailureRecord record;
    allocation_failure::Arm(n, &record);
    int passed = 0;
    try {
      for (; passed < kTexts; ++passed) ASSERT_TRUE(state->ShouldLog(texts[passed], kPeriod));
    } catch (const std::bad_alloc&) {
    }
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    for (int i = 0; i < kTexts; ++i) {
      EXPECT_EQ(state->ShouldLog(texts[i], kPeriod), i >= passed) << "allocation " << n << " " << i;
      EXPECT_FALSE(state->ShouldLog(texts[i], kPeriod)) << "allocation " << n << " " << i;
    }
    if (!counts.failed) {
      EXPECT_EQ(passed, kTexts);
      break;
    }
    if (HasFailure()) break;
  }
}

// One try's arming, carried across the calls of glob(3) that run unarmed
// (GlobUnarmed).
struct ArmedTry {
  int64_t n = 0;
  int64_t counted = 0;
  bool failed = false;
  allocation_failure::FailureRecord* record = nullptr;
};
ArmedTry* armed_try = nullptr;

// glob(3) with the calling thread's allocations neither counted nor failed,
// the try's count going on after it. Choice: the C library's glob is left
// out of the sweep: when one of its own allocations fails it frees a name
// twice (prefix_array, then globfree inside glob: glibc 2.36), a fault of
// the library that no caller can avoid; its GLOB_NOSPACE is tested apart
// (file/localfile/local_match_test.cc).
int GlobUnarmed(const char* pattern, int flags, int (*error_callback)(const char*, int),
                glob_t* result) {
  const allocation_failure::Counts counts = allocation_failure::Disarm();
  armed_try->counted += counts.allocations;
  armed_try->failed = armed_try->failed || counts.failed;
  const int rc = ::glob(pattern, flags, error_callback, result);
  static allocation_failure::FailureRecord unused;
  if (armed_try->failed) {
    allocation_failure::Arm(0, &unused);
  } else {
    allocation_failure::Arm(armed_try->n - armed_try->counted, armed_try->record);
  }
  return rc;
}

// A recursive listing of a local tree of directories (the walk keeps the
// ones entered, against cycles, in a set that grows): it throws, or lists
// what a run without the failure lists.
TEST(RuntimeTablesOutOfMemoryTest, ARecursiveListingThrowsOrListsTheTree) {
  const std::string root = absl::StrCat(::testing::TempDir(), "/list_tree_out_of_memory");
  std::filesystem::remove_all(root);
  for (int i = 0; i < 12; ++i) {
    const std::string dir = absl::StrCat(root, "/d", i % 4, "/e", i);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(file::SetContents(dir + "/f", "x", file::Defaults()).ok());
  }
  struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> directories;
    int bad = 0;
    bool operator==(const Listing&) const = default;
  };
  Listing expected;
  file::ListTree(root, 0, &expected.files, &expected.directories, &expected.bad);
  ASSERT_EQ(expected.directories.size(), 17u);
  ASSERT_EQ(expected.files.size(), 12u);
  file::localfile::internal::SetGlobForTesting(&GlobUnarmed);
  int64_t points = 0;
  for (int64_t n = 1;; ++n) {
    Listing listing;
    file::Operation op;
    allocation_failure::FailureRecord record;
    ArmedTry this_try{n, 0, false, &record};
    armed_try = &this_try;
    allocation_failure::Arm(n, &record);
    bool threw = false;
    try {
      file::ListTree(root, 0, &listing.files, &listing.directories, &listing.bad, &op);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const allocation_failure::Counts counts = allocation_failure::Disarm();
    armed_try = nullptr;
    const bool failed = this_try.failed || counts.failed;
    if (!threw) {
      EXPECT_TRUE(listing == expected && op.status().ok())
          << "allocation " << n << " failed at\n" << allocation_failure::SymbolizedStack(record)
          << op.status() << "\n" << absl::StrJoin(listing.directories, "\n");
    }
    if (!failed || HasFailure()) break;
    ++points;
  }
  file::localfile::internal::SetGlobForTesting(nullptr);
  std::cout << "Recursive listing: " << points << " allocation points\n";
}

}  // namespace
}  // namespace veldrana
