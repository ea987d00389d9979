#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/placement_cost.h"
#include "engine/placement_grid.h"
#include "engine/synthetic_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

// Cell (col, row) of a 10 x 10 grid.
int32_t C(int32_t col, int32_t row) { return row * 10 + col; }

// A 0/1 mask with ones at `cells`, of `n` cells.
std::vector<int32_t> MaskOf(int32_t n, const std::vector<int32_t>& cells) {
  std::vector<int32_t> mask(n, 0);
  for (int32_t c : cells) mask[c] = 1;
  return mask;
}

TEST(PlacementGridDensityTest, MacroOfOneCellCentredOnACellFillsOnlyThatCell) {
  NetlistGraphBuilder graph;
  graph.Node("m0", "MACRO").Size(10, 10).At(15, 15);
  auto cost = graph.BuildModel({}).value();
  const std::vector<double>& density = cost->placement_grid().grid_cells_density();
  for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(density[i], i == C(1, 1) ? 1.0 : 0.0) << i;
}

TEST(PlacementGridDensityTest, DensityCostTakesTheTopTenthWithHalfWeight) {
  // 3 x 3 cells of 10 x 10: densities 0.2, 0.9, 0.5 in the bottom row; k = 1.
  NetlistGraphBuilder graph;
  graph.Node("c0", "STDCELL").Size(4, 5).At(5, 5);
  graph.Node("c1", "STDCELL").Size(9, 10).At(15, 5);
  graph.Node("c2", "STDCELL").Size(5, 10).At(25, 5);
  auto cost = graph.BuildModel({.width = 30, .height = 30, .columns = 3, .rows = 3}).value();
  EXPECT_DOUBLE_EQ(cost->GetDensityCost(), 0.5 * 0.9);

  // All densities 0.
  NetlistGraphBuilder empty;
  empty.Node("c0", "STDCELL").Size(1, 1);
  EXPECT_EQ(empty.BuildModel({}).value()->GetDensityCost(), 0.0);

  // 10 x 10: k = 10 while only two cells are filled; k stays the divisor.
  NetlistGraphBuilder two;
  two.Node("m0", "MACRO").Size(10, 10).At(15, 15);
  two.Node("c0", "STDCELL").Size(5, 10).At(55, 55);
  EXPECT_DOUBLE_EQ(two.BuildModel({}).value()->GetDensityCost(), 0.5 * (1.0 + 0.5) / 10);
}

TEST(PlacementGridDensityTest, BlockageRatesGoIntoTheDensities) {
  NetlistGraphBuilder graph;
  graph.Node("c0", "STDCELL").Size(1, 1);
  auto cost = graph.BuildModel({.blockages = {{0, 0, 10, 10, 0.5}, {20, 20, 30, 30, 0}}}).value();
  const std::vector<double>& density = cost->placement_grid().grid_cells_density();
  EXPECT_EQ(density[C(0, 0)], 0.5);
  EXPECT_EQ(density[C(2, 2)], 0.0);
  EXPECT_EQ(cost->placement_grid().blockage_rects().size(), 2u);
}

TEST(PlacementGridFitTest, CellOfNodeTruncatesTowardZero) {
  NetlistGraphBuilder graph;
  graph.Node("left", "STDCELL").Size(1, 1).At(-5, 15);    // 0: column 0
  graph.Node("right", "STDCELL").Size(1, 1).At(110, 15);  // 1: column 11
  graph.Node("unplaced", "STDCELL").Size(1, 1);           // 2
  graph.Node("corner", "STDCELL").Size(1, 1).At(99, 99);  // 3
  auto cost = graph.BuildModel({}).value();
  EXPECT_EQ(cost->GetGridCellOfNode(0), C(0, 1));
  EXPECT_EQ(cost->GetGridCellOfNode(1), -1);
  EXPECT_EQ(cost->GetGridCellOfNode(2), -1);
  EXPECT_EQ(cost->GetGridCellOfNode(3), C(9, 9));
  EXPECT_EQ(cost->GetGridCellOfNode(-1), -1);
  EXPECT_EQ(cost->GetGridCellOfNode(4), -1);
}

TEST(PlacementGridFitTest, PortCellsArePulledIntoTheCanvas) {
  NetlistGraphBuilder graph;
  graph.Node("corner", "PORT").At(100, 100);            // 0
  graph.Node("origin", "PORT").At(0, 0);                // 1
  graph.Node("left", "PORT").At(-50, 55);               // 2
  graph.Node("below", "PORT").At(150, -3);              // 3
  graph.Node("inside", "PORT").At(55, 35);              // 4
  graph.Node("unplaced", "PORT");                       // 5
  graph.Node("cell", "STDCELL").Size(1, 1).At(55, 35);  // 6
  auto cost = graph.BuildModel({}).value();
  const struct {
    int32_t node;
    std::optional<int32_t> cell;
  } cases[] = {{0, C(9, 9)}, {1, C(0, 0)},       {2, C(0, 5)},        {3, C(9, 0)},
               {4, C(5, 3)}, {5, std::nullopt}, {6, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(cost->placement_grid().GetPortCellIndex(cost->nodes()[c.node]), c.cell)
        << c.node;
  }
}

// Fit tests of unplaced macros against a scene on a 100 x 100 canvas with
// 10 x 10 cells.
class MacroFitTest : public ::testing::Test {
 protected:
  // Node indices of the scene.
  static constexpr int32_t kHard = 0;        // 10 x 10 hard macro, unplaced
  static constexpr int32_t kSoft = 1;        // 10 x 10 soft macro, unplaced
  static constexpr int32_t kAreaBound = 2;   // 10 x 10, area constraint
  static constexpr int32_t kTall = 3;        // 10 x 30, orientation E
  static constexpr int32_t kCell = 4;        // standard cell, unplaced

  void Build(NetlistGraphBuilder::ModelOptions options) {
    NetlistGraphBuilder graph;
    graph.Node("hard", "MACRO").Size(10, 10);
    graph.Node("Grp_soft", "MACRO").Size(10, 10);
    graph.Node("bound", "MACRO").Size(10, 10).Text("area", "20 20 40 40");
    graph.Node("tall", "MACRO").Size(10, 30).Text("orientation", "E");
    graph.Node("cell", "STDCELL").Size(1, 1);
    // Cell (5, 5) filled to density 1 by standard cells.
    graph.Node("filler", "STDCELL").Size(10, 10).At(55, 55);
    // A placed hard macro at cell (8, 1).
    graph.Node("other", "MACRO").Size(10, 10).At(85, 15);
    cost_ = graph.BuildModel(options).value();
  }

  bool Fits(int32_t node, int32_t cell) { return cost_->CanPlaceNode(node, cell); }

  std::unique_ptr<PlacementCost> cost_;
};

TEST_F(MacroFitTest, FitTable) {
  Build({.blockages = {{0, 80, 20, 100, 0}}});
  struct Case {
    const char* what;
    int32_t node;
    int32_t cell;
    bool fits;
  };
  const Case cases[] = {
      {"free cell", kHard, C(3, 3), true},
      {"cell filled by standard cells", kHard, C(5, 5), false},
      {"soft macro over standard cells", kSoft, C(5, 5), false},
      {"over another hard macro", kHard, C(8, 1), false},
      {"next to another hard macro (touching)", kHard, C(7, 1), true},
      {"soft macro over a hard macro's cell", kSoft, C(8, 1), false},
      {"blockage of rate 0 refuses hard macros", kHard, C(0, 9), false},
      {"blockage of rate 0 lets soft macros in", kSoft, C(0, 9), true},
      {"area constraint: inside", kAreaBound, C(2, 2), true},
      {"area constraint: inside, upper corner", kAreaBound, C(3, 3), true},
      {"area constraint: outside", kAreaBound, C(4, 4), false},
      {"turned macro 30 wide fits at column 1", kTall, C(1, 4), true},
      {"turned macro 30 wide leaves the canvas at column 0", kTall, C(0, 4), false},
      {"standard cell at density 0", kCell, C(0, 0), true},
      {"standard cell at density 1", kCell, C(5, 5), false},
      {"cell index below the grid", kHard, -1, false},
      {"cell index beyond the grid", kHard, 100, false},
      {"bad node index", 99, C(3, 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Fits(c.node, c.cell), c.fits) << c.what;

  // Placed nodes are never asked about.
  ASSERT_TRUE(cost_->PlaceNode(kHard, C(3, 3)).ok());
  EXPECT_FALSE(Fits(kHard, C(6, 6)));
}

TEST_F(MacroFitTest, HardMacrosOverStandardCellsSwitch) {
  Build({.blockages = {{0, 80, 20, 100, 0}}});
  cost_->placement_grid().set_allow_hard_macros_over_std_cells(true);
  EXPECT_TRUE(Fits(kHard, C(5, 5)));
  EXPECT_FALSE(Fits(kHard, C(8, 1)));  // Still not over a hard macro,
  EXPECT_FALSE(Fits(kHard, C(0, 9)));  // nor over a blockage.
  EXPECT_FALSE(Fits(kSoft, C(5, 5)));  // Soft macros are unaffected.
}

TEST_F(MacroFitTest, BloatKeepsMacrosApartAndInsideTheCanvas) {
  Build({.bloat_width = 2, .bloat_height = 2});
  // The bloated rectangle of the hard macro at (85, 15) reaches into (7, 1).
  EXPECT_FALSE(Fits(kHard, C(7, 1)));
  EXPECT_TRUE(Fits(kHard, C(6, 1)));
  // Bloated by 1 on each side, a macro in cell (0, 3) crosses x = 0 by 1.
  EXPECT_FALSE(Fits(kHard, C(0, 3)));
  EXPECT_TRUE(Fits(kSoft, C(0, 3)));  // Soft macros are not bloated.
  // The area constraint holds the unbloated rectangle: at cell (2, 2) it
  // fills the area's corner exactly while the bloated one sticks out.
  EXPECT_TRUE(Fits(kAreaBound, C(2, 2)));
}

TEST(NodeMaskTest, PortsFollowTheirSide) {
  NetlistGraphBuilder graph;
  graph.Node("p_unset", "PORT");                    // 0
  graph.Node("p_top", "PORT").Text("side", "TOP");  // 1
  graph.Node("p_right", "PORT").Text("side", "RIGHT");
  graph.Node("p_bottom", "PORT").Text("side", "BOTTOM");
  graph.Node("p_left", "PORT").Text("side", "LEFT");  // 4
  auto cost = graph.BuildModel({.width = 40, .height = 30, .columns = 4, .rows = 3}).value();
  EXPECT_THAT(cost->GetNodeMask(0), ElementsAreArray(MaskOf(12, {0, 1, 2, 3, 4, 7, 8, 9, 10, 11})));
  EXPECT_THAT(cost->GetNodeMask(1), ElementsAreArray(MaskOf(12, {8, 9, 10, 11})));
  EXPECT_THAT(cost->GetNodeMask(2), ElementsAreArray(MaskOf(12, {3, 7, 11})));
  EXPECT_THAT(cost->GetNodeMaskByName("p_bottom"), ElementsAreArray(MaskOf(12, {0, 1, 2, 3})));
  EXPECT_THAT(cost->GetNodeMaskByName("p_left"), ElementsAreArray(MaskOf(12, {0, 4, 8})));
  EXPECT_TRUE(cost->GetNodeMaskByName("nobody").empty());
  EXPECT_TRUE(cost->GetNodeMask(5).empty());
  EXPECT_TRUE(cost->GetNodeMask(-1).empty());

  // One row: the top port may go anywhere; 1 x 1: the unset port too.
  ASSERT_TRUE(cost->SetPlacementGrid(4, 1).ok());
  EXPECT_THAT(cost->GetNodeMask(1), Each(1));
  ASSERT_TRUE(cost->SetPlacementGrid(1, 1).ok());
  EXPECT_THAT(cost->GetNodeMask(0), ElementsAreArray({1}));
}

TEST(NodeMaskTest, StdCellsPinsAndUnsetNodes) {
  NetlistGraphBuilder graph;
  graph.Node("c", "STDCELL").Size(1, 1);                                // 0
  graph.Node("full", "STDCELL").Size(9, 10).At(15, 5);                  // 1: 0.9
  graph.Node("almost", "STDCELL").Size(9, 9.999f).At(25, 5);            // 2: 0.8999
  graph.Node("m", "MACRO").Size(4, 4);                                  // 3
  graph.Node("m_p", "MACRO_PIN").Text("macro_name", "m").Offset(0, 0);  // 4
  graph.Node("u", "UNSET");                                             // 5
  auto cost = graph.BuildModel({.width = 30, .height = 10, .columns = 3, .rows = 1}).value();
  EXPECT_THAT(cost->GetNodeMask(0), ElementsAreArray({1, 0, 1}));
  EXPECT_FALSE(cost->CanPlaceNode(0, 1));
  EXPECT_TRUE(cost->CanPlaceNode(0, 2));
  EXPECT_THAT(cost->GetNodeMask(4), ElementsAreArray({0, 0, 0}));
  EXPECT_THAT(cost->GetNodeMask(5), ElementsAreArray({0, 0, 0}));
  EXPECT_FALSE(cost->CanPlaceNode(4, 0));
  EXPECT_FALSE(cost->CanPlaceNode(5, 0));
}

TEST(NodeMaskTest, LargePlacedMacroIsTakenOutAndSkipsItsOwnCell) {
  NetlistGraphBuilder graph;
  graph.Node("big", "MACRO").Size(20, 20).At(50, 50);    // 2 x 2 cells around (50, 50)
  graph.Node("small", "MACRO").Size(10, 10).At(15, 15);  // one cell, at (1, 1)
  graph.Node("c", "STDCELL").Size(3, 7).At(53, 47);      // shares cells with "big"
  auto cost = graph.BuildModel({}).value();
  const std::vector<double> before = cost->placement_grid().grid_cells_density();

  const std::vector<int32_t> big = cost->GetNodeMask(0);
  ASSERT_EQ(big.size(), 100u);
  EXPECT_EQ(big[C(5, 5)], 0);  // Its own cell.
  EXPECT_EQ(big[C(4, 4)], 1);  // Overlapping its current place is fine.
  EXPECT_EQ(big[C(6, 6)], 1);
  EXPECT_EQ(big[C(1, 1)], 0);  // The small macro's cell.
  EXPECT_EQ(big[C(0, 0)], 0);  // Would leave the canvas.
  // The densities are exactly as before, the hard-macro cells too.
  EXPECT_EQ(cost->placement_grid().grid_cells_density(), before);
  EXPECT_TRUE(cost->placement_grid().hard_macros_in_cell()[C(5, 5)].contains(0));

  // The small macro keeps its own occupancy and so blocks itself.
  const std::vector<int32_t> small = cost->GetNodeMask(1);
  EXPECT_EQ(small[C(1, 1)], 0);
  EXPECT_EQ(small[C(1, 2)], 1);  // Touching only.
  EXPECT_EQ(small[C(8, 8)], 1);
}

}  // namespace
}  // namespace veldrana
