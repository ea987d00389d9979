/*
 * Tests RoutingCongestion's model: Init sets the map scales, and nets turn into pending
 * connections keyed by their two end cells and their corner choice. Routing pending connections
 * adds L-shaped usage to row-major horizontal and vertical maps, spread over a window of
 * neighbouring rows or columns that skips blocked cells. The congestion cost then reads the top
 * tenth of the scaled values. The helpers below build a grid of 10-micron cells, so cell centres
 * lie at 5, 15, 25 and so on, and read the raw maps by column and row.
 */
#include "engine/routing_congestion.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "engine/warning_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using Cell = RoutingCongestion::Cell;
using Connection = RoutingCongestion::Connection;
using ::testing::DoubleEq;
using ::testing::HasSubstr;
using testing_util::WarningCapture;


// A model on a grid of cells 10 x 10 microns, routes per micron 1 (so the
// scale of both maps is 0.1).
void InitGrid(RoutingCongestion& rc, int32_t cols, int32_t rows, int32_t range) {
  // Scale is 1 / (cell width * routes per micron), here 1 / (10 * 1) = 0.1, as the first test
  // checks with other numbers.
  rc.Init(cols, rows, range, /*cell_height=*/10, /*cell_width=*/10, 1, 1);
}

double H(const RoutingCongestion& rc, int32_t col, int32_t row) {
  // Row-major: cell (2, 1) on an 8-column grid is index 1 * 8 + 2 = 10.
  return rc.horizontal_usage()[row * rc.num_cols() + col];
}
double V(const RoutingCongestion& rc, int32_t col, int32_t row) {
  return rc.vertical_usage()[row * rc.num_cols() + col];
}

// Smoothing over unblocked cells keeps each route's total, so the tests use this sum as the route
// length |dx| + |dy|.
double TotalUsage(const RoutingCongestion& rc) {
  double sum = 0;
  for (double v : rc.horizontal_usage()) sum += v;
  for (double v : rc.vertical_usage()) sum += v;
  return sum;
}

TEST(RoutingCongestionTest, InitSetsScalesAndZeroMaps) {
  RoutingCongestion rc;
  // Before Init both scales hold the largest double.
  EXPECT_EQ(rc.h_scale(), std::numeric_limits<double>::max());
  EXPECT_EQ(rc.v_scale(), std::numeric_limits<double>::max());
  // A 10 x 10 grid over a 1000 x 1000 canvas with the default resources.
  rc.Init(10, 10, 2, 100, 100, 57.031, 56.818);
  EXPECT_DOUBLE_EQ(rc.h_scale(), 1 / (100 * 57.031));
  EXPECT_DOUBLE_EQ(rc.v_scale(), 1 / (100 * 56.818));
  EXPECT_EQ(rc.horizontal_usage().size(), 100u);
  EXPECT_EQ(rc.vertical_congestion().size(), 100u);
  EXPECT_EQ(TotalUsage(rc), 0.0);
  EXPECT_EQ(rc.smooth_range(), 2);
}

TEST(RoutingCongestionTest, InitClearsBlockagesAndPending) {
  RoutingCongestion rc;
  InitGrid(rc, 5, 5, 0);
  rc.AddBlockage(0, 0, 50, 50);
  rc.AddPendingConnection({0, 0}, {3, 3}, true, 1);
  // Usage indices are flat cell indices, as in the maps.
  rc.AddHorizontalUsage(3, 2.0);
  InitGrid(rc, 5, 5, 0);
  EXPECT_TRUE(rc.routing_blockages().empty());
  EXPECT_FALSE(rc.IsBlocked(0, 0));
  EXPECT_EQ(rc.num_pending_connections(), 0u);
  EXPECT_EQ(TotalUsage(rc), 0.0);
}

TEST(RoutingCongestionTest, TwoPinNetWithoutSmoothing) {
  RoutingCongestion rc;
  InitGrid(rc, 8, 6, 0);
  const Cell cells[] = {{1, 1}, {4, 3}};
  // Driver at the first cell: stored as (1,1)->(4,3), horizontal first, turning at (4,1).
  // Horizontal usage goes to row 1 columns 1..3 and vertical to column 4 rows 1..2; the end cell
  // (4,3) gets none, 3 + 2 = 5 in all.
  rc.AddNetConnections({1, 1}, cells, 1.0);
  rc.RoutePendingConnections();
  for (int32_t col : {1, 2, 3}) EXPECT_EQ(H(rc, col, 1), 1.0) << col;
  EXPECT_EQ(V(rc, 4, 1), 1.0);
  EXPECT_EQ(V(rc, 4, 2), 1.0);
  EXPECT_EQ(V(rc, 4, 3), 0.0);
  EXPECT_EQ(H(rc, 4, 1), 0.0);
  EXPECT_DOUBLE_EQ(TotalUsage(rc), 5.0);
  // The scaled maps follow the raw ones.
  EXPECT_DOUBLE_EQ(rc.horizontal_congestion()[1 * 8 + 2], 0.1);
  EXPECT_EQ(rc.num_pending_connections(), 0u);
}

TEST(RoutingCongestionTest, SmoothingSpreadsOverTheWindow) {
  RoutingCongestion rc;
  InitGrid(rc, 8, 6, 2);
  const Cell cells[] = {{1, 1}, {4, 3}};
  rc.AddNetConnections({1, 1}, cells, 1.0);
  rc.RoutePendingConnections();
  for (int32_t row : {1, 2}) {
    for (int32_t col = 0; col < 8; ++col) {
      // Range 2 spreads column 4's vertical usage over columns 2..6, five cells at 1 / 5 = 0.2.
      EXPECT_THAT(V(rc, col, row), DoubleEq(col >= 2 && col <= 6 ? 0.2 : 0.0))
          << col << "," << row;
    }
  }
  // Horizontal part: rows -1..3 clamped to 0..3, four rows.
  for (int32_t col : {1, 2, 3}) {
    for (int32_t row = 0; row < 6; ++row) {
      EXPECT_THAT(H(rc, col, row), DoubleEq(row <= 3 ? 0.25 : 0.0)) << col << "," << row;
    }
  }
}

TEST(RoutingCongestionTest, HugeSmoothRangeCoversTheWholeGridWithoutOverflow) {
  RoutingCongestion rc;
  // A range of the largest int32 must not overflow col ± range; the window becomes all four
  // columns.
  InitGrid(rc, 4, 3, std::numeric_limits<int32_t>::max());
  // Row 0 columns 0..2 take 3 horizontal; column 3 rows 0..1 take 2 vertical, split over 4 columns
  // as 0.25.
  rc.RouteConnection({0, 0}, {3, 2}, true, 1.0);
  for (int32_t col = 0; col < 4; ++col) {
    EXPECT_DOUBLE_EQ(V(rc, col, 0), 0.25);
    EXPECT_DOUBLE_EQ(V(rc, col, 1), 0.25);
    EXPECT_EQ(V(rc, col, 2), 0.0);
  }
  EXPECT_DOUBLE_EQ(TotalUsage(rc), 2.0 + 3.0);
}

TEST(RoutingCongestionTest, CellsOutsideTheGridAreClamped) {
  RoutingCongestion rc;
  InitGrid(rc, 4, 4, 0);
  // The ends clamp to (0,1) and (3,1), so columns 0..2 of row 1 take usage.
  rc.RouteConnection({-5, 1}, {10, 1}, true, 1.0);
  for (int32_t col = 0; col < 3; ++col) EXPECT_EQ(H(rc, col, 1), 1.0);
  EXPECT_EQ(H(rc, 3, 1), 0.0);
  // Both ends clamp into one cell: nothing.
  RoutingCongestion rc2;
  InitGrid(rc2, 4, 4, 0);
  rc2.RouteConnection({-5, -3}, {-1, -1}, true, 1.0);
  EXPECT_EQ(TotalUsage(rc2), 0.0);
}

TEST(RoutingCongestionTest, NetInOneCellAddsNothing) {
  RoutingCongestion rc;
  InitGrid(rc, 4, 4, 1);
  const Cell one[] = {{2, 2}};
  // A one-cell net makes no connection at all.
  rc.AddNetConnections({2, 2}, one, 1.0);
  EXPECT_EQ(rc.num_pending_connections(), 0u);
  rc.RoutePendingConnections();
  EXPECT_EQ(TotalUsage(rc), 0.0);
}

TEST(RoutingCongestionTest, TwoPinDirectionFollowsTheDriver) {
  RoutingCongestion rc;
  InitGrid(rc, 6, 6, 0);
  const Cell cells[] = {{1, 1}, {4, 3}};
  // A driver at the second cell keeps the key (1,1)->(4,3) but makes it vertical first.
  // PendingWeight is 0 for a key that is not pending.
  rc.AddNetConnections({4, 3}, cells, 2.0);
  EXPECT_EQ(rc.PendingWeight({{1, 1}, {4, 3}, false}), 2.0);
  EXPECT_EQ(rc.PendingWeight({{1, 1}, {4, 3}, true}), 0.0);
  rc.RoutePendingConnections();
  // Vertical first: corner (1, 3).
  EXPECT_EQ(V(rc, 1, 1), 2.0);
  EXPECT_EQ(V(rc, 1, 2), 2.0);
  for (int32_t col : {1, 2, 3}) EXPECT_EQ(H(rc, col, 3), 2.0);
}

TEST(RoutingCongestionTest, ThreePinCases) {
  struct Case {
    const char* name;
    Cell c0, c1, c2;
    std::vector<Connection> expected;
  };
  // Pins sit in columns 0, 2 and 4. When the middle pin's row lies between the others, the net
  // chains c0->c1->c2 horizontal first. Otherwise a point in column 2, on whichever of r0 and r2
  // is nearer r1, joins the pin that is not linked to c1 directly.
  const std::vector<Case> cases = {
      {"middle row between", {0, 0}, {2, 1}, {4, 3},
       {{{0, 0}, {2, 1}, true}, {{2, 1}, {4, 3}, true}}},
      {"middle row between, descending", {0, 3}, {2, 3}, {4, 0},
       {{{0, 3}, {2, 3}, true}, {{2, 3}, {4, 0}, true}}},
      {"above both, r0 <= r2", {0, 0}, {2, 4}, {4, 1},
       {{{2, 4}, {4, 1}, false}, {{2, 1}, {0, 0}, true}}},
      {"above both, r0 > r2", {0, 2}, {2, 4}, {4, 1},
       {{{0, 2}, {2, 4}, true}, {{2, 2}, {4, 1}, true}}},
      {"below both, r0 <= r2", {0, 2}, {2, 0}, {4, 3},
       {{{0, 2}, {2, 0}, true}, {{2, 2}, {4, 3}, true}}},
      {"below both, r0 > r2", {0, 3}, {2, 0}, {4, 2},
       {{{2, 0}, {4, 2}, false}, {{2, 2}, {0, 3}, true}}},
  };
  for (const Case& c : cases) {
    RoutingCongestion rc;
    InitGrid(rc, 6, 6, 0);
    const Cell cells[] = {c.c0, c.c1, c.c2};
    rc.AddNetConnections(c.c0, cells, 1.5);
    EXPECT_EQ(rc.num_pending_connections(), c.expected.size()) << c.name;
    for (const Connection& conn : c.expected) {
      EXPECT_EQ(rc.PendingWeight(conn), 1.5)
          << c.name << ": (" << conn.from.col << "," << conn.from.row << ")->("
          << conn.to.col << "," << conn.to.row << ") " << conn.horizontal_first;
    }
  }
}

// Four or more pins form a star from the driver to every cell, the driver's own cell included, all
// horizontal first.
TEST(RoutingCongestionTest, StarForFourOrMoreIncludesTheDriversCell) {
  RoutingCongestion rc;
  InitGrid(rc, 6, 6, 0);
  const Cell cells[] = {{0, 0}, {1, 5}, {2, 2}, {5, 1}};
  rc.AddNetConnections({2, 2}, cells, 1.0);
  EXPECT_EQ(rc.num_pending_connections(), 4u);
  for (const Cell& c : cells) {
    EXPECT_EQ(rc.PendingWeight({{2, 2}, c, true}), 1.0) << c.col << "," << c.row;
  }
  rc.RoutePendingConnections();
  // (2,2)->(2,2) adds nothing; the other three add |dx| + |dy| each.
  EXPECT_DOUBLE_EQ(TotalUsage(rc), (2 + 2) + (1 + 3) + (3 + 1));
}

TEST(RoutingCongestionTest, EqualAndOppositeConnectionsCancelExactly) {
  RoutingCongestion rc;
  InitGrid(rc, 10, 10, 2);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> coord(0, 9);
  std::uniform_real_distribution<double> weight(0.1, 3.7);
  std::vector<std::vector<Cell>> nets;
  std::vector<double> weights;
  for (int i = 0; i < 50; ++i) {
    // Nets of 1 to 6 random cells; sorting and unique drop duplicate cells.
    std::vector<Cell> cells(1 + i % 6);
    for (Cell& c : cells) c = {coord(rng), coord(rng)};
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    nets.push_back(cells);
    weights.push_back(weight(rng));
  }
  for (size_t i = 0; i < nets.size(); ++i) {
    // The driver is the first cell after sorting, the same for the + and - pass, so each key gets
    // back exactly its own weights.
    rc.AddNetConnections(nets[i][0], nets[i], weights[i]);
  }
  // Removed in the order they were added, as a node move does; many nets
  // share connection keys.
  for (size_t i = 0; i < nets.size(); ++i) {
    rc.AddNetConnections(nets[i][0], nets[i], -weights[i]);
  }
  rc.RoutePendingConnections();
  for (double v : rc.horizontal_usage()) ASSERT_EQ(v, 0.0);
  for (double v : rc.vertical_usage()) ASSERT_EQ(v, 0.0);

  // Routing +w and then -w of one connection also returns to exactly 0.
  rc.RouteConnection({1, 2}, {8, 7}, false, 0.3);
  rc.RouteConnection({1, 2}, {8, 7}, false, -0.3);
  for (double v : rc.horizontal_usage()) ASSERT_EQ(v, 0.0);
  for (double v : rc.vertical_usage()) ASSERT_EQ(v, 0.0);
}

TEST(RoutingCongestionTest, BlockedCornerSwitchesToTheOtherCorner) {
  RoutingCongestion rc;
  InitGrid(rc, 6, 6, 0);
  // Covers the centre (45, 15) of cell (4, 1), the horizontal-first corner.
  rc.AddBlockage(40, 10, 50, 20);
  EXPECT_TRUE(rc.IsBlocked(4, 1));
  EXPECT_FALSE(rc.IsBlocked(3, 1));
  // Horizontal first would turn at the blocked cell (4,1), so the route takes the vertical-first
  // corner; the total is unchanged at 5.
  rc.RouteConnection({1, 1}, {4, 3}, true, 1.0);
  // Routed through the corner (1, 3).
  EXPECT_EQ(V(rc, 1, 1), 1.0);
  EXPECT_EQ(V(rc, 1, 2), 1.0);
  for (int32_t col : {1, 2, 3}) EXPECT_EQ(H(rc, col, 3), 1.0);
  EXPECT_DOUBLE_EQ(TotalUsage(rc), 5.0);
}

TEST(RoutingCongestionTest, BlockageCentreTestIsHalfOpen) {
  RoutingCongestion rc;
  InitGrid(rc, 4, 4, 0);
  // Centres are at 5, 15, 25, 35: maxx = 15 leaves column 1 open, minx = 15
  // blocks it.
  rc.AddBlockage(0, 0, 15, 40);
  EXPECT_TRUE(rc.IsBlocked(0, 2));
  EXPECT_FALSE(rc.IsBlocked(1, 2));
  // The edge at 15 is included and 26 lies past 25, so only cell (1,2), centre (15, 25), is newly
  // blocked.
  rc.AddBlockage(15, 25, 16, 26);
  EXPECT_TRUE(rc.IsBlocked(1, 2));
  EXPECT_FALSE(rc.IsBlocked(1, 1));
}

TEST(RoutingCongestionTest, BlockedCellsAreSkippedInTheWindow) {
  RoutingCongestion rc;
  InitGrid(rc, 7, 4, 1);
  rc.AddBlockage(20, 0, 30, 40);  // Column 2 everywhere.
  // The vertical run covers column 3 rows 0..1; range 1 gives window columns 2..4.
  rc.RouteConnection({3, 0}, {3, 2}, false, 1.0);
  // Window columns 2..4, column 2 blocked: 0.5 each to columns 3 and 4.
  for (int32_t row : {0, 1}) {
    EXPECT_EQ(V(rc, 2, row), 0.0);
    EXPECT_EQ(V(rc, 3, row), 0.5);
    EXPECT_EQ(V(rc, 4, row), 0.5);
  }
}

TEST(RoutingCongestionTest, FullyBlockedWindowDropsTheRowAndWarns) {
  WarningCapture capture;
  RoutingCongestion rc;
  InitGrid(rc, 6, 6, 1);
  // Columns 1..3 blocked in every row: the vertical window around column 2
  // (columns 1..3) has no available cell, and both corners of a connection
  // within column 2 lie in column 2.
  rc.AddBlockage(10, 0, 40, 60);
  // Both ends are in column 2, so the route is only vertical, and it has no unblocked column to
  // spread into; the usage is dropped rather than added to a blocked cell.
  rc.RouteConnection({2, 1}, {2, 3}, true, 1.0);
  EXPECT_EQ(TotalUsage(rc), 0.0);
  EXPECT_THAT(capture.text(),
              HasSubstr("No available columns for vertical usage: 1 1 3"));
}

TEST(RoutingCongestionTest, FullyBlockedRowWindowWarns) {
  WarningCapture capture;
  RoutingCongestion rc;
  InitGrid(rc, 6, 6, 0);
  rc.AddBlockage(0, 20, 60, 30);  // Row 2 everywhere.
  // Range 0 makes the window row 2 alone, which is blocked in every column.
  rc.RouteConnection({1, 2}, {3, 2}, true, 1.0);
  EXPECT_EQ(TotalUsage(rc), 0.0);
  EXPECT_THAT(capture.text(),
              HasSubstr("No available rows for horizontal usage: 1 2 2"));
}

TEST(RoutingCongestionTest, CongestionCostTakesTopTenthOfCells) {
  // 3 x 3: k = 1, the largest of the 18 scaled values.
  RoutingCongestion rc;
  InitGrid(rc, 3, 3, 0);
  rc.AddHorizontalUsage(0, 5.0);
  rc.AddVerticalUsage(4, 7.0);
  rc.AddVerticalUsage(5, 6.0);
  // Largest value: vertical 7.0 * 0.1 = 0.7, divided by k = 1.
  EXPECT_DOUBLE_EQ(rc.GetCongestionCost(), 0.7);

  // 10 x 10: k = 10 of the 200 values.
  RoutingCongestion big;
  InitGrid(big, 10, 10, 0);
  for (int i = 0; i < 100; ++i) {
    big.AddHorizontalUsage(i, i);          // Scaled i / 10.
    big.AddVerticalUsage(i, 100 + i);      // Scaled 10 + i / 10.
  }
  // The ten largest are vertical 190..199, scaled 19.0..19.9.
  EXPECT_NEAR(big.GetCongestionCost(), (190 + 199) / 2.0 / 10.0, 1e-12);

  // Fewer counted values than k: k is still the divisor; negatives and zeros
  // never count.
  RoutingCongestion sparse;
  InitGrid(sparse, 10, 10, 0);
  sparse.AddHorizontalUsage(3, 10.0);
  sparse.AddHorizontalUsage(4, -50.0);
  sparse.AddVerticalUsage(7, 1e-310);  // Scaled, below the normal range.
  // Only 10.0 * 0.1 = 1.0 counts; 1.0 / k with k = 10 gives 0.1.
  EXPECT_DOUBLE_EQ(sparse.GetCongestionCost(), 1.0 / 10);
}

TEST(RoutingCongestionTest, CongestionCostThreshold) {
  RoutingCongestion rc;
  InitGrid(rc, 2, 2, 0);
  // With all-zero maps nothing is above threshold 0.
  EXPECT_EQ(rc.GetCongestionCostThreshold(0), std::make_pair(0.0, 0.0));
  rc.AddHorizontalUsage(0, 20.0);  // 2.0
  rc.AddHorizontalUsage(1, 5.0);   // 0.5
  rc.AddVerticalUsage(2, 15.0);    // 1.5
  rc.AddVerticalUsage(3, 10.0);    // 1.0, not above the threshold
  const auto [share, excess] = rc.GetCongestionCostThreshold(1.0);
  // Two of the 8 values (2.0 and 1.5) are above 1.0: share 2 / 8, excess (1.0 + 0.5) / 8.
  EXPECT_DOUBLE_EQ(share, 0.5 * 2 / 4);
  EXPECT_DOUBLE_EQ(excess, 0.5 * (1.0 + 0.5) / 4);
}

TEST(RoutingCongestionTest, EmptyModelCostsNothing) {
  RoutingCongestion rc;
  // A model never given Init has no cells and costs 0 rather than dividing by zero.
  EXPECT_EQ(rc.GetCongestionCost(), 0.0);
  EXPECT_EQ(rc.GetCongestionCostThreshold(0.5), std::make_pair(0.0, 0.0));
}

TEST(RoutingCongestionDeathTest, InitGuardsItsInvariants) {
  RoutingCongestion rc;
  // Init dies on zero columns, a negative range or zero routes per micron, naming the parameter.
  EXPECT_DEATH(rc.Init(0, 1, 0, 1, 1, 1, 1), "num_cols");
  EXPECT_DEATH(rc.Init(1, 1, -1, 1, 1, 1, 1), "smooth_range");
  EXPECT_DEATH(rc.Init(1, 1, 0, 1, 1, 0, 1), "h_routes_per_micron");
}

}  // namespace
}  // namespace veldrana
