/*
 * Tests of PlacementGrid's congestion model. Small hand-worked grids check L-shaped two-pin
 * routes, smoothing spread, full-rate blockages, hard-macro routing usage and setter refusal.
 * Randomized runs compare incremental upkeep against full recomputation. The helpers H, V and
 * TotalUsage call UpdateCongestionIfStale before reading raw usage, so every read includes the
 * moves made so far. TwoPinNet and RandomNetlist build netlists that MakeTestCost turns into a
 * PlacementCost, whose congestion_grid the tests then drive. The incremental tests pair a cost
 * that has the incremental switch on with one that does not, and compare the two after every step.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "engine/cost_test_util.h"
#include "engine/netlist_test_util.h"
#include "engine/placement_cost.h"
#include "engine/placement_grid.h"
#include "engine/routing_congestion.h"
#include "engine/utils/top_k_sum.h"
#include "engine/warning_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using testing_util::AddInputs;
using testing_util::AddMacro;
using testing_util::AddNode;
using testing_util::AddPin;
using testing_util::AddStdCell;
using testing_util::MakeTestCost;
using testing_util::Place;
using testing_util::SetText;
using testing_util::WarningCapture;

// Raw usage of cell (col, row) of the congestion grid, after bringing it up
// to date.
double H(PlacementCost& cost, int32_t col, int32_t row) {
  // Routes the pending connections, or recomputes in full when one is due, so a read never sees a
  // map that misses recent moves.
  cost.congestion_grid().UpdateCongestionIfStale();
  const RoutingCongestion& rc = cost.congestion_grid().routing_congestion();
  // The maps are row-major: cell (col, row) is at row * num_cols + col, the same indexing
  // AddMacroRoutingUsage uses when it charges macro usage.
  return rc.horizontal_usage()[row * rc.num_cols() + col];
}
double V(PlacementCost& cost, int32_t col, int32_t row) {
  cost.congestion_grid().UpdateCongestionIfStale();
  const RoutingCongestion& rc = cost.congestion_grid().routing_congestion();
  return rc.vertical_usage()[row * rc.num_cols() + col];
}
// Sums both directions, so a route's total length in cells can be checked in one number, for
// example 3 horizontal plus 2 vertical for TwoPinNet.
double TotalUsage(PlacementCost& cost) {
  cost.congestion_grid().UpdateCongestionIfStale();
  const RoutingCongestion& rc = cost.congestion_grid().routing_congestion();
  double sum = 0;
  for (double v : rc.horizontal_usage()) sum += v;
  for (double v : rc.vertical_usage()) sum += v;
  return sum;
}

// A two-pin net from a standard cell in cell (1, 1) to one in cell (4, 3) of
// an 8 x 6 grid of 10 x 10 cells.
std::unique_ptr<PlacementCost> TwoPinNet(std::vector<std::vector<double>> blockages = {}) {
  // With 10 x 10 cells, the driver at (15, 15) falls in cell (1, 1) and the sink at (45, 35) in
  // cell (4, 3).
  corvane::MetaGraphDef graph;
  corvane::NodeDef* driver = AddStdCell(&graph, "d", 1, 1);
  Place(driver, 15, 15);
  AddInputs(driver, {"s"});
  Place(AddStdCell(&graph, "s", 1, 1), 45, 35);
  auto cost = MakeTestCost(
      graph, {.width = 80, .height = 60, .columns = 8, .rows = 6, .blockages = blockages});
  // A zero allocation makes AddMacroRoutingUsage return at once; this setter also rebuilds the
  // maps through ChangeRoutingSettings.
  cost->congestion_grid().SetMacroRoutingAllocation(0, 0);
  return cost;
}

// The route runs horizontally along row 1 through columns 1 to 3, then vertically up column 4
// through rows 1 and 2; the sink's own cell (4, 3) gets no vertical usage, so the total is 3 + 2 =
// 5.
TEST(GridCongestionTest, TwoPinNetFollowsTheLShape) {
  auto cost = TwoPinNet();
  cost->congestion_grid().SetCongestionSmoothRange(0);
  for (int32_t col : {1, 2, 3}) EXPECT_EQ(H(*cost, col, 1), 1.0) << col;
  EXPECT_EQ(V(*cost, 4, 1), 1.0);
  EXPECT_EQ(V(*cost, 4, 2), 1.0);
  EXPECT_EQ(V(*cost, 4, 3), 0.0);
  EXPECT_DOUBLE_EQ(TotalUsage(*cost), 5.0);

  // Smoothing range 2: each row of the vertical part spreads 1/5 over
  // columns 2 to 6.
  cost->congestion_grid().SetCongestionSmoothRange(2);
  // Column 4 plus or minus 2 covers columns 2 to 6, five cells, so each gets 1 / 5 = 0.2 and
  // columns 0, 1 and 7 stay at 0.
  for (int32_t col = 0; col < 8; ++col) {
    EXPECT_DOUBLE_EQ(V(*cost, col, 1), col >= 2 && col <= 6 ? 0.2 : 0.0) << col;
  }
}

TEST(GridCongestionTest, BlockagesOfFullRateSwitchTheCorner) {
  // The corner (4, 1) has its centre at (45, 15).
  auto blocked = TwoPinNet({{40, 10, 50, 20, 1.0}});
  blocked->congestion_grid().SetCongestionSmoothRange(0);
  EXPECT_EQ(V(*blocked, 1, 1), 1.0);
  EXPECT_EQ(H(*blocked, 2, 3), 1.0);
  EXPECT_EQ(H(*blocked, 2, 1), 0.0);

  // A rate of 0.99 is below the 1.0 that RecomputeCongestion needs to add a blockage, so the first
  // L shape through (4, 1) returns.
  auto partial = TwoPinNet({{40, 10, 50, 20, 0.99}});
  partial->congestion_grid().SetCongestionSmoothRange(0);
  EXPECT_EQ(V(*partial, 4, 1), 1.0);
  EXPECT_EQ(H(*partial, 2, 1), 1.0);
}

// Each scale is 1 / (cell side * routes per micron); the default routes per micron (checked in the
// setter test) times the 100-wide cells this 1000-wide canvas gets give the expected values.
TEST(GridCongestionTest, DefaultScales) {
  corvane::MetaGraphDef graph;
  AddStdCell(&graph, "c", 1, 1);
  auto cost = MakeTestCost(graph, {.width = 1000, .height = 1000});
  const RoutingCongestion& rc = cost->congestion_grid().routing_congestion();
  EXPECT_DOUBLE_EQ(rc.h_scale(), 1 / (100 * 57.031));
  EXPECT_DOUBLE_EQ(rc.v_scale(), 1 / (100 * 56.818));
  // The default smoothing range is 2.
  EXPECT_EQ(cost->congestion_grid().smooth_range(), 2);
}

TEST(GridCongestionTest, NetsThatCannotBePlacedAddNothing) {
  corvane::MetaGraphDef graph;
  corvane::NodeDef* d0 = AddStdCell(&graph, "d0", 1, 1);
  Place(d0, 15, 15);
  AddInputs(d0, {"outside"});
  // Column 8 lies past the last column (0 to 7), so RouteNet returns false and adds nothing for
  // d0's net.
  Place(AddStdCell(&graph, "outside", 1, 1), 85, 15);  // Column 8 of 8.
  corvane::NodeDef* d1 = AddStdCell(&graph, "d1", 1, 1);
  Place(d1, 15, 35);
  AddInputs(d1, {"unplaced"});
  // Left unplaced, so RouteNet returns false on this sink.
  AddStdCell(&graph, "unplaced", 1, 1);
  corvane::NodeDef* d2 = AddStdCell(&graph, "d2", 1, 1);
  Place(d2, 12, 52);
  AddInputs(d2, {"same_cell"});
  // Both ends fall in cell (1, 5); after sorting and deduplication the net has one cell and adds
  // no usage.
  Place(AddStdCell(&graph, "same_cell", 1, 1), 18, 58);
  auto cost = MakeTestCost(graph, {.width = 80, .height = 60, .columns = 8, .rows = 6});
  EXPECT_EQ(TotalUsage(*cost), 0.0);
  EXPECT_EQ(cost->GetCongestionCost(), 0.0);
  EXPECT_EQ(cost->GetCongestionCostThreshold(0), std::make_pair(0.0, 0.0));

  // Such nets are reported once in every 1000 recomputations that meet them,
  // whatever the count before.
  WarningCapture capture;
  // LOG_EVERY_N counts across calls; the nets above fail on every recomputation, so 1000
  // consecutive calls log exactly once, whatever the counter held before.
  for (int i = 0; i < 1000; ++i) cost->congestion_grid().RecomputeCongestion();
  EXPECT_EQ(capture.Count("Some nodes are placed outside of the placement area or "
                          "unplaced. Congestion numbers will not be reliable.\n"),
            1);
}

// A hard macro 20 x 10 at (25, 15) on a 10 x 10 grid of 10 x 10 cells covers
// columns 1.5 to 3.5 and row 1 exactly (margins excluded).
TEST(GridCongestionTest, HardMacroRoutingUsage) {
  corvane::MetaGraphDef graph;
  Place(AddMacro(&graph, "m", 20, 10), 25, 15);
  // Unplaced, so skipped by the IsPlaced checks.
  AddMacro(&graph, "unplaced", 20, 10);
  // The expected totals below count only m, so this macro at (75, 75) adds no usage either.
  Place(AddMacro(&graph, "Grp_soft", 20, 10), 75, 75);
  auto cost = MakeTestCost(graph, {});
  PlacementGrid& grid = cost->congestion_grid();
  // Horizontal 2 and vertical 3 per micron covered; the setter rebuilds the maps at once.
  grid.SetMacroRoutingAllocation(2, 3);
  // Columns of minx 15 and maxx 35: 1 to 3; rows of 10 and 20: 1 to 2.
  // Vertical: widths 5, 10, 5 times 3, rows 1 up to 2 - 1.
  EXPECT_DOUBLE_EQ(V(*cost, 1, 1), 15);
  EXPECT_DOUBLE_EQ(V(*cost, 2, 1), 30);
  EXPECT_DOUBLE_EQ(V(*cost, 3, 1), 15);
  // Horizontal: row 1 covers 10, row 2 covers 0 (the macro ends at y = 20);
  // columns 1 up to 3 - 1.
  EXPECT_DOUBLE_EQ(H(*cost, 1, 1), 20);
  EXPECT_DOUBLE_EQ(H(*cost, 2, 1), 20);
  // Column 3 is c1, which the horizontal loop stops short of (last_col = c1 - 1).
  EXPECT_EQ(H(*cost, 3, 1), 0);
  EXPECT_DOUBLE_EQ(TotalUsage(*cost), 60 + 40);

  grid.SetMacroRoutingAllocation(0, 0);
  // With both allocations 0, AddMacroRoutingUsage returns before charging anything, and there are
  // no nets, so every cell is exactly 0.
  EXPECT_EQ(TotalUsage(*cost), 0.0);
}

TEST(GridCongestionTest, MacroJustOutsideTheCanvasAddsNoNegativeUsage) {
  corvane::MetaGraphDef graph;
  // x from -9 to -1 and y from -9 to -1: truncation puts both ends in column
  // and row 0, which the macro does not cover.
  Place(AddMacro(&graph, "m", 8, 8), -5, -5);
  auto cost = MakeTestCost(graph, {});
  cost->congestion_grid().SetMacroRoutingAllocation(2, 3);
  cost->congestion_grid().UpdateCongestionIfStale();
  const RoutingCongestion& rc = cost->congestion_grid().routing_congestion();
  for (double v : rc.horizontal_usage()) EXPECT_EQ(v, 0.0);
  for (double v : rc.vertical_usage()) EXPECT_EQ(v, 0.0);
}

TEST(GridCongestionTest, SettersRefuseBadValuesAndKeepThePrevious) {
  auto cost = TwoPinNet();
  PlacementGrid& grid = cost->congestion_grid();
  // A valid change rebuilds the maps, and 'before' captures them under range 1.
  grid.SetCongestionSmoothRange(1);
  const std::vector<double> before = cost->GetHorizontalRoutingCongestion();

  // Negative ranges are logged and refused with no rebuild, so both the range and the maps stay as
  // they were.
  grid.SetCongestionSmoothRange(-1);
  EXPECT_EQ(grid.smooth_range(), 1);
  EXPECT_EQ(cost->GetHorizontalRoutingCongestion(), before);

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each pair breaks the positive-and-finite check in at least one direction, so neither value is
  // stored and the defaults remain.
  for (const auto& [h, v] : std::vector<std::pair<double, double>>{
           {0, 1}, {1, 0}, {-1, 1}, {1, -2}, {nan, 1}, {1, inf}, {-inf, 1}}) {
    grid.SetRoutesPerMicron(h, v);
    EXPECT_EQ(grid.h_routes_per_micron(), 57.031) << h << " " << v;
    EXPECT_EQ(grid.v_routes_per_micron(), 56.818) << h << " " << v;
  }
  // NaN fails the isfinite check; the allocation stays at the 0 set by TwoPinNet.
  grid.SetMacroRoutingAllocation(nan, 1);
  EXPECT_EQ(grid.h_macro_routing_allocation(), 0.0);
  for (double value : cost->GetHorizontalRoutingCongestion()) EXPECT_TRUE(std::isfinite(value));
  EXPECT_EQ(cost->GetHorizontalRoutingCongestion(), before);

  // A huge range spreads over the whole row without overflow.
  grid.SetCongestionSmoothRange(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(grid.smooth_range(), std::numeric_limits<int32_t>::max());
  for (int32_t col = 0; col < 8; ++col) EXPECT_DOUBLE_EQ(V(*cost, col, 1), 1.0 / 8);

  // Worked through the scale formula with 10-wide cells: 1 / (10 * 0.1) = 1 and 1 / (10 * 0.2) =
  // 0.5.
  grid.SetRoutesPerMicron(0.1, 0.2);
  EXPECT_EQ(grid.h_routes_per_micron(), 0.1);
  EXPECT_DOUBLE_EQ(grid.routing_congestion().h_scale(), 1.0);
  EXPECT_DOUBLE_EQ(grid.routing_congestion().v_scale(), 0.5);
}

TEST(GridCongestionTest, EqualSettingsRecomputeOnlyWhereDocumented) {
  auto cost = TwoPinNet();
  PlacementGrid& grid = cost->congestion_grid();
  // A move marks the congestion stale and leaves the maps to be brought up to date at the next
  // query.
  ASSERT_TRUE(cost->UpdateNodeCoords(0, false, 25, 25).ok());
  EXPECT_TRUE(grid.congestion_stale());
  // SetCongestionSmoothRange returns early on an equal range, so no rebuild happens.
  grid.SetCongestionSmoothRange(grid.smooth_range());  // Equal: nothing.
  EXPECT_TRUE(grid.congestion_stale());
  // SetRoutesPerMicron has no equality check, so ChangeRoutingSettings rebuilds, and the rebuild
  // clears the stale flag.
  grid.SetRoutesPerMicron(grid.h_routes_per_micron(), grid.v_routes_per_micron());
  EXPECT_FALSE(grid.congestion_stale());  // Recomputed anyway.
}

TEST(GridCongestionTest, CongestionCostOnThreeByThreeIsTheLargestValue) {
  corvane::MetaGraphDef graph;
  corvane::NodeDef* d = AddStdCell(&graph, "d", 1, 1);
  Place(d, 5, 5);
  AddInputs(d, {"s"});
  Place(AddStdCell(&graph, "s", 1, 1), 25, 25);
  // A 3 x 3 grid of 10 x 10 cells: the driver sits in cell (0, 0) and the sink in cell (2, 2).
  auto cost = MakeTestCost(graph, {.width = 30, .height = 30, .columns = 3, .rows = 3});
  PlacementGrid& grid = cost->congestion_grid();
  grid.SetMacroRoutingAllocation(0, 0);
  grid.SetCongestionSmoothRange(0);
  grid.SetRoutesPerMicron(0.1, 0.2);  // Scales 1 and 0.5.
  // Horizontal 1 in (0, 0), (1, 0); vertical 1 in (2, 0), (2, 1).
  EXPECT_DOUBLE_EQ(cost->GetCongestionCost(), 1.0);
  const auto [share, excess] = cost->GetCongestionCostThreshold(0.25);
  // Four scaled values (two of 1 and two of 0.5) exceed 0.25; the count is divided over each map's
  // 9 cells and halved for the two maps, that is, taken over all 18 cells.
  EXPECT_DOUBLE_EQ(share, 0.5 * 4 / 9);
  EXPECT_DOUBLE_EQ(excess, 0.5 * (0.75 + 0.75 + 0.25 + 0.25) / 9);
  // Index 2 is cell (2, 0): vertical usage 1 times scale 0.5.
  EXPECT_DOUBLE_EQ(cost->GetVerticalRoutingCongestion()[2], 0.5);
}

// A random netlist: hard and soft macros with pins, ports and standard
// cells, nets of one to six sinks.
corvane::MetaGraphDef RandomNetlist(uint32_t seed, int num_macros, int num_cells) {
  std::mt19937 rng(seed);
  // Keeps coordinates 6 away from each edge of the 200 x 200 canvas the callers use.
  std::uniform_real_distribution<float> coord(6, 194);
  corvane::MetaGraphDef graph;
  std::vector<corvane::NodeDef*> drivers;
  std::vector<std::string> sinks;
  for (int m = 0; m < num_macros; ++m) {
    // Every fourth macro gets the Grp_ prefix, which mixes in macros that the tests treat apart
    // from the plain ones.
    const std::string name = absl::StrCat(m % 4 == 3 ? "Grp_m" : "m", m);
    Place(AddMacro(&graph, name, 8 + m % 5, 6 + m % 7), coord(rng), coord(rng));
    // Each macro gets one output pin that drives a net and one input pin that other nets can
    // reach.
    drivers.push_back(AddPin(&graph, name + "_out", name, 2, -1));
    AddPin(&graph, name + "_in", name, -3, 2);
    sinks.push_back(name + "_in");
  }
  for (int p = 0; p < 4; ++p) {
    corvane::NodeDef* port = AddNode(&graph, absl::StrCat("p", p), "PORT");
    Place(port, 0, coord(rng));
    drivers.push_back(port);
  }
  for (int c = 0; c < num_cells; ++c) {
    const std::string name = absl::StrCat("c", c);
    corvane::NodeDef* cell = AddStdCell(&graph, name, 1, 2);
    Place(cell, coord(rng), coord(rng));
    drivers.push_back(cell);
    sinks.push_back(name);
  }
  for (corvane::NodeDef* driver : drivers) {
    const int fanout = 1 + rng() % 6;
    for (int k = 0; k < fanout; ++k) {
      const std::string& sink = sinks[rng() % sinks.size()];
      // Skips self-loops when a cell picks itself as a sink.
      if (sink != driver->name()) driver->add_input(sink);
    }
    // About one driver in five gets a weight from 0.5 to 3.5, which RouteNet multiplies into every
    // connection it adds.
    if (rng() % 5 == 0) (*driver->mutable_attr())["weight"].set_f(0.5f + rng() % 4);
  }
  return graph;
}

// The density and congestion costs, answered from the kept sums, equal the
// costs computed by scanning the current maps.
void ExpectKeptSumsEqualScans(PlacementCost& cost, const std::string& where) {
  std::vector<double> scratch;
  const std::vector<double>& density = cost.placement_grid().grid_cells_density();
  // Density cost is half the mean of the largest tenth of the cells, with at least one cell.
  const size_t k_density = std::max<size_t>(1, density.size() / 10);
  EXPECT_EQ(cost.GetDensityCost(),
            0.5 * TopKSum::ScanSum(density, k_density, &scratch) / k_density)
      << where;
  const double congestion = cost.GetCongestionCost();
  const RoutingCongestion& rc = cost.congestion_grid().routing_congestion();
  std::vector<double> scaled = rc.horizontal_congestion();
  scaled.insert(scaled.end(), rc.vertical_congestion().begin(), rc.vertical_congestion().end());
  // k is a tenth of one map's size, taken over the concatenated horizontal and vertical maps;
  // EXPECT_EQ demands that the kept sums match the scan bit for bit.
  const size_t k_congestion = std::max<size_t>(1, rc.horizontal_congestion().size() / 10);
  EXPECT_EQ(congestion, TopKSum::ScanSum(scaled, k_congestion, &scratch) / k_congestion)
      << where;
}

TEST(GridCongestionTest, IncrementalUpkeepMatchesFullRecomputation) {
  // The congestion grid (12 x 9) differs from the 16 x 16 placement grid, and the 0.5-rate
  // blockage never enters routing.
  const testing_util::TestCostOptions options{
      .width = 200, .height = 200, .columns = 16, .rows = 16,
      .congestion_columns = 12, .congestion_rows = 9,
      .blockages = {{50, 50, 70, 90, 1.0}, {150, 0, 200, 20, 0.5}}};
  auto cost = MakeTestCost(RandomNetlist(11, 24, 150), options);
  cost->congestion_grid().SetCongestionSmoothRange(1);
  cost->SetUseIncrementalCost(true);
  // The same netlist without the incremental switch: every query after a
  // change recomputes its maps in full.
  auto full = MakeTestCost(RandomNetlist(11, 24, 150), options);
  full->congestion_grid().SetCongestionSmoothRange(1);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coord(6, 194);
  const char* orientations[] = {"N", "FN", "S", "FS", "E", "FE", "W", "FW"};
  std::vector<int32_t> movable;
  for (int32_t i = 0; i < cost->NumNodes(); ++i) {
    // Macro pins are left out and only move with their macro.
    if (!cost->nodes()[i].IsMacroPin()) movable.push_back(i);
  }
  // Queries answered from the kept indexes (not scans), out of 300.
  int density_from_index = 0;
  int congestion_from_index = 0;
  // Threshold queries the kept index could answer, out of 600.
  int threshold_from_index = 0;
  for (int batch = 0; batch < 12; ++batch) {
    for (int step = 0; step < 25; ++step) {
      const int32_t node = movable[rng() % movable.size()];
      switch (rng() % 6) {
        case 0:
          ASSERT_TRUE(cost->UnplaceNode(node).ok());
          ASSERT_TRUE(full->UnplaceNode(node).ok());
          break;
        case 1:
          if (cost->nodes()[node].IsMacro()) {
            const char* orientation = orientations[rng() % 8];
            ASSERT_TRUE(cost->UpdateMacroOrientation(node, orientation).ok());
            ASSERT_TRUE(full->UpdateMacroOrientation(node, orientation).ok());
          }
          break;
        default: {
          const double x = coord(rng), y = coord(rng);
          const absl::Status moved = cost->UpdateNodeCoords(node, false, x, y);
          // Large turned macros may not fit near the edge; that is refused
          // without a change.
          ASSERT_TRUE(moved.ok() || moved.code() == absl::StatusCode::kOutOfRange) << moved;
          ASSERT_EQ(full->UpdateNodeCoords(node, false, x, y), moved);
        }
      }
      const std::string where = absl::StrCat("batch ", batch, " step ", step);
      // The kept sums of the k largest cells against full scans of the
      // maps as they are now.
      ExpectKeptSumsEqualScans(*cost, where);
      // The maintained maps and costs against a full recomputation after
      // the same step.
      const double full_congestion = full->GetCongestionCost();
      ASSERT_NEAR(cost->GetCongestionCost(), full_congestion, 1e-9) << where;
      ASSERT_NEAR(cost->GetDensityCost(), full->GetDensityCost(), 1e-9) << where;
      // Two thresholds near and well below the cost exercise both a few cells and many cells above
      // the threshold.
      for (const double threshold : {0.9 * full_congestion, 0.5 * full_congestion}) {
        const auto [count, excess] = cost->GetCongestionCostThreshold(threshold);
        const auto [full_count, full_excess] = full->GetCongestionCostThreshold(threshold);
        ASSERT_EQ(count, full_count) << where << " threshold " << threshold;
        ASSERT_NEAR(excess, full_excess, 1e-9) << where << " threshold " << threshold;
        uint64_t index_count = 0;
        double index_excess = 0;
        // Only counts whether the kept top-k index could answer; the values it writes are not
        // compared.
        threshold_from_index += cost->congestion_grid().routing_congestion().top_k()
                                    .CountAndExcessAbove(threshold, &index_count, &index_excess);
      }
      const std::vector<double> h = cost->GetHorizontalRoutingCongestion();
      const std::vector<double> v = cost->GetVerticalRoutingCongestion();
      const std::vector<double> full_h = full->GetHorizontalRoutingCongestion();
      const std::vector<double> full_v = full->GetVerticalRoutingCongestion();
      ASSERT_EQ(h.size(), full_h.size());
      for (size_t i = 0; i < h.size(); ++i) {
        ASSERT_NEAR(h[i], full_h[i], 1e-9) << where << " cell " << i;
        ASSERT_NEAR(v[i], full_v[i], 1e-9) << where << " cell " << i;
      }
      density_from_index += cost->placement_grid().density_top_k().is_kept();
      congestion_from_index += cost->congestion_grid().routing_congestion().top_k().is_kept();
    }
    const double incremental_cost = cost->GetCongestionCost();
    const std::vector<double> h = cost->GetHorizontalRoutingCongestion();
    const std::vector<double> v = cost->GetVerticalRoutingCongestion();
    const double wirelength = cost->GetWirelength();

    // Recomputes this same cost in place after each batch, so drift accumulated over 25
    // incremental steps would show here.
    cost->congestion_grid().RecomputeCongestion();
    EXPECT_NEAR(cost->GetCongestionCost(), incremental_cost, 1e-9) << batch;
    const std::vector<double>& full_h = cost->GetHorizontalRoutingCongestion();
    const std::vector<double>& full_v = cost->GetVerticalRoutingCongestion();
    ASSERT_EQ(full_h.size(), h.size());
    for (size_t i = 0; i < h.size(); ++i) {
      ASSERT_NEAR(h[i], full_h[i], 1e-9) << batch << " cell " << i;
      ASSERT_NEAR(v[i], full_v[i], 1e-9) << batch << " cell " << i;
    }
    // Checks the kept wirelength against a fresh sum over all nets.
    EXPECT_NEAR(wirelength, cost->NetsWirelength({}), 1e-6) << batch;

    // Densities, masks and cells against a placement grid rebuilt from
    // scratch.
    const std::vector<double> density = cost->placement_grid().grid_cells_density();
    std::vector<std::vector<int32_t>> masks;
    for (const int32_t m : cost->GetMacroIndices()) masks.push_back(cost->GetNodeMask(m));
    std::vector<int32_t> cells;
    for (int32_t i = 0; i < cost->NumNodes(); ++i) cells.push_back(cost->GetGridCellOfNode(i));
    // Rebuilds the placement grid from scratch, then compares densities, macro masks and node
    // cells with the values kept move by move.
    cost->placement_grid().Rebuild();
    const std::vector<double>& rebuilt = cost->placement_grid().grid_cells_density();
    for (size_t i = 0; i < density.size(); ++i) {
      ASSERT_NEAR(density[i], rebuilt[i], 1e-9) << batch << " cell " << i;
    }
    size_t k = 0;
    for (const int32_t m : cost->GetMacroIndices()) {
      EXPECT_EQ(cost->GetNodeMask(m), masks[k++]) << batch << " macro " << m;
    }
    for (int32_t i = 0; i < cost->NumNodes(); ++i) {
      EXPECT_EQ(cost->GetGridCellOfNode(i), cells[i]) << batch << " node " << i;
    }
  }
  // These lower bounds make sure the kept indexes actually answered a share of the 300 queries,
  // instead of falling back to scans every time.
  EXPECT_GT(density_from_index, 150);
  EXPECT_GT(congestion_from_index, 50);
  EXPECT_GT(threshold_from_index, 50);
}

// Moves without a congestion query in between: the pending connections stay
// bounded (dropped once they outnumber what a full recomputation routes),
// and the next query recomputes, giving exactly the full maps.
TEST(GridCongestionTest, PendingConnectionsStayBoundedWithoutQueries) {
  auto cost = MakeTestCost(RandomNetlist(7, 8, 200), {.width = 200, .height = 200,
                                                      .columns = 20, .rows = 20});
  cost->SetUseIncrementalCost(true);
  const PlacementGrid& grid = cost->congestion_grid();
  // Matches the limit UpdateNodeCongestion applies: one net per node plus
  // kMinPendingBeforeRecompute.
  const size_t bound = cost->nodes().size() + PlacementGrid::kMinPendingBeforeRecompute;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> coord(10, 190);
  size_t most_pending = 0;
  for (int move = 0; move < 3000; ++move) {
    const int32_t node = cost->GetNodeIndex(absl::StrCat("c", rng() % 200));
    // No congestion query happens inside this loop, so only the drop in UpdateNodeCongestion keeps
    // the pending map from growing.
    ASSERT_TRUE(cost->UpdateNodeCoords(node, false, coord(rng), coord(rng)).ok());
    most_pending = std::max(most_pending, grid.routing_congestion().num_pending_connections());
  }
  // The map grew, was dropped (nothing pending after all these moves) and
  // never passed the bound.
  EXPECT_GT(most_pending, 1000u);
  EXPECT_LE(most_pending, bound + 64);
  // After the last drop, recompute_due makes UpdateNodeCongestion return at once, so nothing
  // gathers until a query.
  EXPECT_EQ(grid.routing_congestion().num_pending_connections(), 0u);
  const std::vector<double> h = cost->GetHorizontalRoutingCongestion();
  const std::vector<double> v = cost->GetVerticalRoutingCongestion();
  const double congestion = cost->GetCongestionCost();
  // The maps were already fully recomputed by the query above, so recomputing again must match
  // exactly, not just approximately.
  cost->congestion_grid().RecomputeCongestion();
  EXPECT_EQ(cost->GetHorizontalRoutingCongestion(), h);
  EXPECT_EQ(cost->GetVerticalRoutingCongestion(), v);
  EXPECT_EQ(cost->GetCongestionCost(), congestion);
  // Incremental upkeep resumes after that query.
  const int32_t node = cost->GetNodeIndex("c1");
  // The query cleared recompute_due, so this move adds pending connections again.
  ASSERT_TRUE(cost->UpdateNodeCoords(node, false, 33, 44).ok());
  EXPECT_GT(grid.routing_congestion().num_pending_connections(), 0u);
}

// A net whose driver lists a macro node itself (not one of its pins) among
// its sinks is re-routed when the macro moves, turns or is unplaced.
TEST(GridCongestionTest, NetReachingAMacroDirectlyFollowsTheMacro) {
  corvane::MetaGraphDef graph;
  Place(AddMacro(&graph, "m", 20, 10), 50, 50);                // 0
  corvane::NodeDef* d = AddStdCell(&graph, "d", 1, 1);          // 1
  // The driver lists the macro node itself as a sink, so the macro's moves must re-route d's net
  // through DriversOfNode.
  AddInputs(d, {"m", "s"});
  Place(d, 5, 5);
  // A macro pin drives its own net to s, which a move of the macro also carries along.
  AddInputs(AddPin(&graph, "m/out", "m", 5, 0), {"s"});        // 2
  Place(AddStdCell(&graph, "s", 1, 1), 85, 15);                // 3
  auto cost = MakeTestCost(graph, {.width = 100, .height = 100});
  cost->congestion_grid().SetCongestionSmoothRange(1);
  cost->SetUseIncrementalCost(true);
  // Compares the incrementally kept maps against a full recomputation of the same cost after each
  // step.
  const auto expect_full_recomputation = [&](const std::string& step) {
    const std::vector<double> h = cost->GetHorizontalRoutingCongestion();
    const std::vector<double> v = cost->GetVerticalRoutingCongestion();
    cost->congestion_grid().RecomputeCongestion();
    const std::vector<double>& full_h = cost->GetHorizontalRoutingCongestion();
    const std::vector<double>& full_v = cost->GetVerticalRoutingCongestion();
    for (size_t i = 0; i < h.size(); ++i) {
      ASSERT_NEAR(h[i], full_h[i], 1e-12) << step << " cell " << i;
      ASSERT_NEAR(v[i], full_v[i], 1e-12) << step << " cell " << i;
    }
  };
  ASSERT_TRUE(cost->UpdateNodeCoords(0, false, 25, 75).ok());
  expect_full_recomputation("move");
  ASSERT_TRUE(cost->UpdateMacroOrientation(0, "E").ok());
  expect_full_recomputation("turn");
  // Unplacing removes the macro's usage and makes RouteNet fail for d's net, which must leave no
  // stale usage behind.
  ASSERT_TRUE(cost->UnplaceNode(0).ok());
  expect_full_recomputation("unplace");
}

TEST(GridCongestionTest, MovingAStandardCellAwayAndBackRestoresTheMapsExactly) {
  auto cost = MakeTestCost(RandomNetlist(3, 12, 80),
                           {.width = 200, .height = 200, .columns = 20, .rows = 20});
  cost->SetUseIncrementalCost(true);
  const std::vector<double> h = cost->GetHorizontalRoutingCongestion();
  const std::vector<double> v = cost->GetVerticalRoutingCongestion();
  const int32_t cell = cost->GetNodeIndex("c7");
  const auto [x, y] = cost->GetNodeLocation(cell);
  for (int i = 0; i < 5; ++i) {
    // Each move subtracts the old routes and adds new ones as pending connections; none are
    // routed, because there is no query in between.
    ASSERT_TRUE(cost->UpdateNodeCoords(cell, false, 17 + 31 * i, 190 - 23 * i).ok());
  }
  // Moving back makes the final adds cancel every earlier one, so the pending values sum to
  // exactly 0.
  ASSERT_TRUE(cost->UpdateNodeCoords(cell, false, x, y).ok());
  // Every pending entry cancels to exactly 0 and nothing is routed.
  EXPECT_EQ(cost->GetHorizontalRoutingCongestion(), h);
  EXPECT_EQ(cost->GetVerticalRoutingCongestion(), v);
}

}  // namespace
}  // namespace veldrana
