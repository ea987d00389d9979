#include "engine/placement_grid.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/net_index.h"
#include "engine/netlist_builder.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(SaturatingTruncateToInt32Test, TruncatesAndSaturates) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    double in;
    int32_t out;
  } cases[] = {{0.0, 0},          {2.9, 2},     {-0.3, 0},     {-1.2, -1},
               {2147483647.0, kMax}, {1e300, kMax}, {-1e300, kMin},
               {std::numeric_limits<double>::infinity(), kMax},
               {-std::numeric_limits<double>::infinity(), kMin},
               {std::nan(""), kMin}, {std::numeric_limits<double>::lowest(), kMin}};
  for (const auto& c : cases) EXPECT_EQ(SaturatingTruncateToInt32(c.in), c.out) << c.in;
}

// A 100 x 50 canvas with a 10 x 5 placement grid (cells 10 x 10) and a
// 4 x 2 congestion grid; the netlist is built by the test.
class PlacementGridTest : public ::testing::Test {
 protected:
  void Build(const NetlistGraphBuilder& graph, std::vector<std::vector<double>> blockages = {},
             double bloat_w = 0, double bloat_h = 0) {
    absl::StatusOr<std::unique_ptr<PlacementCost>> built =
        graph.BuildModel({.width = 0,  // canvas and grids set below
                          .blockages = std::move(blockages),
                          .bloat_width = bloat_w,
                          .bloat_height = bloat_h});
    ASSERT_TRUE(built.ok()) << built.status();
    cost_ = *std::move(built);
    // Grid counts first: the grids get their cells once the canvas is set.
    ASSERT_TRUE(cost_->SetPlacementGrid(10, 5).ok());
    ASSERT_TRUE(cost_->SetCongestionGrid(4, 2).ok());
    EXPECT_EQ(cost_->placement_grid().num_cells(), 0);
    ASSERT_TRUE(cost_->SetCanvasSize(100, 50).ok());
  }
  const PlacementGrid& grid() const { return cost_->placement_grid(); }
  double density(int col, int row) const {
    return grid().grid_cells_density()[row * grid().num_cols() + col];
  }
  double DensitySum() const {
    double sum = 0;
    for (double d : grid().grid_cells_density()) sum += d;
    return sum;
  }

  std::unique_ptr<PlacementCost> cost_;
};

TEST_F(PlacementGridTest, GeometryAndCellLookups) {
  Build(NetlistGraphBuilder());
  EXPECT_EQ(grid().kind(), PlacementGrid::kPlacement);
  EXPECT_EQ(cost_->congestion_grid().kind(), PlacementGrid::kCongestion);
  EXPECT_EQ(grid().cell_width(), 10);
  EXPECT_EQ(grid().cell_height(), 10);
  EXPECT_EQ(grid().cell_area(), 100);
  EXPECT_EQ(cost_->congestion_grid().cell_width(), 25);
  EXPECT_EQ(cost_->congestion_grid().num_cells(), 8);
  EXPECT_THAT(grid().GetColRow(0), Pair(0, 0));
  EXPECT_THAT(grid().GetColRow(23), Pair(3, 2));
  EXPECT_THAT(grid().GetColRow(49), Pair(9, 4));
  EXPECT_THAT(grid().GetColRow(-1), Pair(-1, -1));
  EXPECT_THAT(grid().GetColRow(50), Pair(-1, -1));
  EXPECT_THAT(grid().GetCellCenter(3, 2), Pair(35, 25));
  EXPECT_THAT(grid().GetCellCenter(10, 0), Pair(-1, -1));
  EXPECT_THAT(grid().GetCellCenter(0, -1), Pair(-1, -1));
  EXPECT_EQ(grid().ColumnOf(-3), 0);
  EXPECT_EQ(grid().ColumnOf(-12), -1);
  EXPECT_EQ(grid().RowOf(49.9), 4);
  // Defaults of the congestion settings.
  EXPECT_EQ(grid().smooth_range(), 2);
  EXPECT_EQ(grid().h_routes_per_micron(), 57.031);
  EXPECT_EQ(grid().v_routes_per_micron(), 56.818);
  EXPECT_EQ(grid().h_macro_routing_allocation(), 39.583);
  EXPECT_EQ(grid().v_macro_routing_allocation(), 30.303);
  EXPECT_EQ(grid().tolerance(), 0.001);
  EXPECT_FALSE(grid().allow_hard_macros_over_std_cells());
}

TEST_F(PlacementGridTest, MacroOfOneCellFillsOnlyThatCell) {
  NetlistGraphBuilder graph;
  graph.Node("m", "MACRO").Size(10, 10).At(35, 25);
  Build(graph);
  EXPECT_EQ(density(3, 2), 1.0);
  EXPECT_EQ(DensitySum(), 1.0);
  EXPECT_THAT(grid().hard_macros_in_cell()[23], ElementsAre(0));
  EXPECT_THAT(grid().hard_macros_in_cell()[22], IsEmpty());
}

TEST_F(PlacementGridTest, MacroCoverageAndBloatedCells) {
  NetlistGraphBuilder graph;
  // 15 x 10 at (20, 20): covers x 12.5..27.5, y 15..25.
  graph.Node("m", "MACRO").Size(15, 10).At(20, 20);
  graph.Node("Grp_s", "MACRO").Size(10, 10).At(75, 35);
  Build(graph, {}, 10, 0);
  EXPECT_DOUBLE_EQ(density(1, 1), 0.75 * 0.5);
  EXPECT_DOUBLE_EQ(density(2, 1), 0.75 * 0.5);
  EXPECT_DOUBLE_EQ(density(1, 2), 0.75 * 0.5);
  EXPECT_DOUBLE_EQ(density(7, 3), 1.0);
  // The bloated rectangle (x 7.5..32.5) reaches columns 0 to 3; the soft
  // macro has no hard-macro cells.
  for (int col = 0; col < 10; ++col) {
    EXPECT_EQ(grid().hard_macros_in_cell()[10 + col].size(), col <= 3 ? 1u : 0u) << col;
  }
  EXPECT_THAT(grid().hard_macros_in_cell()[37], IsEmpty());
  // Turned by 90 degrees the footprint is 10 x 15: x 10..20, y 17.5..32.5.
  ASSERT_TRUE(cost_->UpdateMacroOrientation(0, "E").ok());
  ASSERT_TRUE(cost_->UpdateNodeCoords(0, true, 15, 25).ok());
  EXPECT_DOUBLE_EQ(density(1, 1), 0.25);
  EXPECT_DOUBLE_EQ(density(1, 2), 1.0);
  EXPECT_DOUBLE_EQ(density(1, 3), 0.25);
  EXPECT_EQ(density(2, 2), 0.0);
  EXPECT_DOUBLE_EQ(DensitySum(), 1.5 + 1.0);
}

TEST_F(PlacementGridTest, StandardCellsGoToTheCellOfTheirCentre) {
  NetlistGraphBuilder graph;
  graph.Node("big", "STDCELL").Size(20, 20).At(55, 5);  // larger than a cell
  graph.Node("left", "STDCELL").Size(2, 5).At(-3, 15);  // -0.3 cell widths: column 0
  graph.Node("out", "STDCELL").Size(2, 5).At(-12, 15);  // -1.2 cell widths: nowhere
  graph.Node("port", "PORT").At(5, 5);                  // ports add nothing
  Build(graph);
  EXPECT_EQ(density(5, 0), 4.0);
  EXPECT_EQ(density(0, 1), 0.1);
  EXPECT_DOUBLE_EQ(DensitySum(), 4.1);
}

TEST_F(PlacementGridTest, BlockagesAddRateTimesCoverage) {
  Build(NetlistGraphBuilder(), {{10, 10, 20, 20, 0.5}, {0, 0, 100, 50, 0}, {45, 0, 50, 5, 1}});
  EXPECT_EQ(density(1, 1), 0.5);
  EXPECT_EQ(density(4, 0), 0.25);
  EXPECT_DOUBLE_EQ(DensitySum(), 0.75);
  ASSERT_EQ(grid().blockage_rects().size(), 3u);
  EXPECT_EQ(grid().blockage_rects()[1].maxx, 100);
}

TEST_F(PlacementGridTest, CongestionHooksKeepTheStaleMark) {
  Build(NetlistGraphBuilder());
  PlacementGrid& congestion = cost_->congestion_grid();
  EXPECT_FALSE(congestion.congestion_stale());  // the rebuild recomputed
  congestion.MarkCongestionStale();
  EXPECT_TRUE(congestion.congestion_stale());
  congestion.UpdateCongestionIfStale();
  EXPECT_FALSE(congestion.congestion_stale());
}

// With the boundary check off a node may be put anywhere, even at
// coordinates whose column or row lies beyond the 32-bit range or is not a
// number at all: every conversion to a column or row saturates, so such a
// node lies outside every grid, and nothing else changes.
TEST_F(PlacementGridTest, ExtremeCoordinatesLieOutsideEveryGrid) {
  NetlistGraphBuilder graph;
  graph.Node("m", "MACRO").Size(10, 10).At(35, 25);                                          // 0
  graph.Node("m/out", "MACRO_PIN").Text("macro_name", "m").Offset(1, 1).Drives({"c", "p"});  // 1
  graph.Node("c", "STDCELL").Size(2, 2).Drives({"p"}).At(15, 15);                            // 2
  graph.Node("p", "PORT").At(0, 5);                                                          // 3
  Build(graph);
  const std::vector<double> initial = grid().grid_cells_density();
  cost_->SetCanvasBoundaryCheck(false);
  cost_->SetUseIncrementalCost(true);
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {1e300, -1e300, inf, -inf, std::nan(""), 3e10, -3e10}) {
    for (const int32_t node : {0, 2, 3}) {
      ASSERT_TRUE(cost_->UpdateNodeCoords(node, false, v, v).ok()) << v;
      EXPECT_EQ(cost_->GetGridCellOfNode(node), -1) << v;
    }
    // Nothing is left in the grid but the rounding of taking the nodes out.
    EXPECT_THAT(grid().grid_cells_density(), ::testing::Each(::testing::DoubleNear(0, 1e-12)))
        << v;
    EXPECT_NEAR(cost_->GetDensityCost(), 0.0, 1e-12) << v;
    EXPECT_TRUE(std::isfinite(cost_->GetCongestionCost())) << v;
    EXPECT_EQ(cost_->GetNodeMask(0).size(), 50u);
    EXPECT_EQ(cost_->GetNodeMask(3).size(), 50u);
    // A port pulled into the canvas has a cell; one at NaN has none, which
    // the adjacency reports as a failure.
    EXPECT_EQ(cost_->GetMacroAndClusteredPortAdjacency().ok(), !std::isnan(v)) << v;
    EXPECT_TRUE(cost_->OptimizeStdcells(false, true, true, false, false, 1.0, {1}, {1.0},
                                        {1.0}, {1.0})
                    .ok())
        << v;
    // Back in place, the grid is what it was.
    ASSERT_TRUE(cost_->UpdateNodeCoords(0, false, 35, 25).ok());
    ASSERT_TRUE(cost_->UpdateNodeCoords(2, false, 15, 15).ok());
    ASSERT_TRUE(cost_->UpdateNodeCoords(3, false, 0, 5).ok());
    for (size_t i = 0; i < initial.size(); ++i) {
      EXPECT_NEAR(grid().grid_cells_density()[i], initial[i], 1e-12) << v << " cell " << i;
    }
  }
}

TEST(NetIndexTest, DriversOfNodesAndMacros) {
  NetlistGraphBuilder graph;
  graph.Node("m", "MACRO").Size(4, 4).At(10, 10);
  graph.Node("m/out", "MACRO_PIN").Text("macro_name", "m").Offset(1, 1).Drives({"a"});  // 1
  graph.Node("m/in", "MACRO_PIN").Text("macro_name", "m").Offset(-1, 1);                // 2
  graph.Node("a", "STDCELL").Size(1, 1).Drives({"b", "m/in"});                          // 3
  graph.Node("b", "STDCELL").Size(1, 1).Drives({"a"});                                  // 4
  graph.Node("c", "STDCELL").Size(1, 1);                                                // 5
  std::vector<NetlistNode> nodes;
  MetaNetlistProto netlist;
  ASSERT_TRUE(BuildMetaNetlist(graph.graph(), &nodes, &netlist).ok());
  NetIndex index = BuildNetIndex(nodes);
  EXPECT_EQ(index.size(), nodes.size());
  // The macro: its driving pin with that pin's drivers (none), and the
  // drivers of its idle pin (a).
  EXPECT_THAT(DriversOfNode(index, 0), ElementsAre(1, 3));
  EXPECT_THAT(DriversOfNode(index, 3), ElementsAre(1, 3, 4));
  EXPECT_THAT(DriversOfNode(index, 2), ElementsAre(2, 3));
  EXPECT_THAT(DriversOfNode(index, 5), ElementsAre(5));
  EXPECT_THAT(DriversOfNode(index, 99), IsEmpty());
  EXPECT_THAT(DriversOfNodes(index, {0, 4, 99}), UnorderedElementsAre(1, 3, 4));
  EXPECT_THAT(DriversOfNodes(index, {}), IsEmpty());
}

}  // namespace
}  // namespace veldrana
