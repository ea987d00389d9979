/*
 * Checks the node queries, the fake net cost and the overlap cost of PlacementCost on small
 * netlists built with NetlistGraphBuilder. NodeQueryTest builds one seven-node netlist and checks
 * the answers for valid and invalid indices, and the edge test covers grid cells at the canvas
 * border. FakeNetTest places four cells and leaves one unplaced on a 10 x 10 canvas; each case
 * adds nets and checks the ratio spread / norm. The overlap cases build their macros through
 * Macros on a 1000 x 1000 canvas and compare GetOverlapCost with union areas worked out by hand.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Pair = std::pair<double, double>;

// Node indices follow the order in which SetUp adds the nodes; SetUp asserts the total, so a
// change to the list shows up at once.
class NodeQueryTest : public ::testing::Test {
 protected:
  static constexpr int32_t kMacro = 0;
  static constexpr int32_t kPin = 1;
  static constexpr int32_t kCell = 2;
  static constexpr int32_t kUnplacedFixed = 3;
  static constexpr int32_t kSoftMarkedCell = 4;
  static constexpr int32_t kPort = 5;
  static constexpr int32_t kSoft = 6;
  static constexpr int32_t kNumNodes = 7;

  void SetUp() override {
    NetlistGraphBuilder graph;
    graph.Node("m", "MACRO").Size(10, 4).At(30, 30);
    // The pin belongs to "m" through macro_name and drives "c"; the fan-out check expects the
    // macro itself to list this pin.
    graph.Node("m_p", "MACRO_PIN").Text("macro_name", "m").Offset(1, 1).Drives({"c"});
    graph.Node("c", "STDCELL")
        .Size(1, 2)
        .At(-5, 55)
        .Text("ref_name", "INV")
        .Float("weight", 2.5)
        .Drives({"u", "p"});
    // Marked fixed but given no location, so it stays unplaced.
    graph.Node("u", "STDCELL").Size(1, 1).Bool("fixed", true);
    // A standard cell with the soft_macro flag set; the node queries still do not treat it as a
    // soft macro.
    graph.Node("soft_marked", "STDCELL").Size(1, 1).Bool("soft_macro", true);
    graph.Node("p", "PORT");
    // The model treats this macro as the soft macro kSoft.
    graph.Node("Grp_s", "MACRO").Size(6, 6).At(70, 70);
    cost_ = graph.BuildModel({}).value();
    ASSERT_EQ(cost_->NumNodes(), kNumNodes);
  }

  std::unique_ptr<PlacementCost> cost_;
};

TEST_F(NodeQueryTest, AnswersForNodesInRange) {
  EXPECT_EQ(cost_->GetGridCellOfNode(kMacro), 33);
  EXPECT_EQ(cost_->GetGridCellOfNode(kCell), 50);  // x = -5 is in column 0.
  // An unplaced node maps to no cell.
  EXPECT_EQ(cost_->GetGridCellOfNode(kUnplacedFixed), -1);
  EXPECT_TRUE(cost_->IsNodePlaced(kMacro));
  EXPECT_FALSE(cost_->IsNodePlaced(kUnplacedFixed));
  EXPECT_FALSE(cost_->IsNodeFixed(kUnplacedFixed));  // Marked, but unplaced.
  EXPECT_FALSE(cost_->IsNodeSoftMacro(kSoftMarkedCell));
  EXPECT_TRUE(cost_->IsNodeSoftMacro(kSoft));
  EXPECT_FALSE(cost_->IsNodeSoftMacro(kMacro));
  // The soft macro is listed along with the hard one; the pin, the cells and the port are not.
  EXPECT_THAT(cost_->GetMacroIndices(), ElementsAre(kMacro, kSoft));
  EXPECT_EQ(cost_->GetNodeLocation(kMacro), Pair(30, 30));
  EXPECT_EQ(cost_->GetNodeLocation(kUnplacedFixed), Pair(-1, -1));
  EXPECT_EQ(cost_->GetNodeWidthHeight(kMacro), Pair(10, 4));
  EXPECT_EQ(cost_->GetNodeWidthHeight(kPort), Pair(-1, -1));  // No dimension.
  EXPECT_THAT(cost_->GetFanOutsOfNode(kCell), ElementsAre(kUnplacedFixed, kPort));
  EXPECT_THAT(cost_->GetFanOutsOfNode(kMacro), ElementsAre(kPin));
  EXPECT_EQ(cost_->GetRefNodeId(kPin), kMacro);
  EXPECT_EQ(cost_->GetRefNodeId(kCell), 1);  // "INV" is reference name 1.
  EXPECT_EQ(cost_->GetRefNodeId(kPort), -1);
  EXPECT_EQ(cost_->GetNodeWeight(kCell), 2.5);
  EXPECT_EQ(cost_->GetNodeWeight(kMacro), 1.0);

  // Only unplaced nodes are asked about.
  EXPECT_FALSE(cost_->CanPlaceNode(kMacro, 0));
  // A fixed mark does not stop CanPlaceNode for a node that has no location yet.
  EXPECT_TRUE(cost_->CanPlaceNode(kUnplacedFixed, 0));
  EXPECT_FALSE(cost_->CanPlaceNode(kUnplacedFixed, 100));
  EXPECT_FALSE(cost_->CanPlaceNode(kPort, 0));
}

TEST_F(NodeQueryTest, BadIndicesGiveNeutralValues) {
  // Below zero, one past the end and the most negative value must all fail the range check.
  for (const int32_t bad : {-1, kNumNodes, std::numeric_limits<int32_t>::min()}) {
    EXPECT_EQ(cost_->GetGridCellOfNode(bad), -1);
    EXPECT_FALSE(cost_->IsNodePlaced(bad));
    EXPECT_FALSE(cost_->IsNodeFixed(bad));
    EXPECT_FALSE(cost_->IsNodeSoftMacro(bad));
    EXPECT_FALSE(cost_->CanPlaceNode(bad, 0));
    EXPECT_EQ(cost_->GetNodeLocation(bad), Pair(-1, -1));
    EXPECT_EQ(cost_->GetNodeWidthHeight(bad), Pair(-1, -1));
    EXPECT_THAT(cost_->GetFanOutsOfNode(bad), IsEmpty());
    EXPECT_EQ(cost_->GetRefNodeId(bad), -1);
    EXPECT_EQ(cost_->GetNodeWeight(bad), -1.0);
    EXPECT_THAT(cost_->GetNodeMask(bad), IsEmpty());
  }
}

TEST(NodeQueryEdgeTest, GridCellsAtTheCanvasEdgesAndZeroSizes) {
  // 10 x 10 cells of 10 x 10 on a 100 x 100 canvas.
  NetlistGraphBuilder graph;
  graph.Node("beyond", "STDCELL").Size(1, 1).At(110, 5);    // 0: column 11
  graph.Node("edge", "STDCELL").Size(1, 1).At(100, 5);      // 1: column 10
  graph.Node("half", "STDCELL").Size(1, 1).At(-5, 5);       // 2: -0.5 cells: column 0
  graph.Node("below", "STDCELL").Size(1, 1).At(5, -10.5f);  // 3: row -1
  graph.Node("zero", "STDCELL").Size(0, 0);                 // 4
  auto cost = graph.BuildModel({}).value();
  EXPECT_EQ(cost->GetGridCellOfNode(0), -1);
  // The right edge x = 100 lies outside the last column, so a centre there maps to no cell, just
  // as one beyond it or below the canvas does.
  EXPECT_EQ(cost->GetGridCellOfNode(1), -1);
  EXPECT_EQ(cost->GetGridCellOfNode(2), 0);
  EXPECT_EQ(cost->GetGridCellOfNode(3), -1);
  // A zero size is still a dimension and comes back as (0, 0), not the (-1, -1) of a node without
  // one.
  EXPECT_EQ(cost->GetNodeWidthHeight(4), Pair(0, 0));
}

TEST(MacroIndicesTest, NetlistWithoutMacros) {
  NetlistGraphBuilder graph;
  graph.Node("c", "STDCELL").Size(1, 1);
  // A netlist with no macro nodes gives an empty list, not an error.
  EXPECT_THAT(graph.BuildModel({}).value()->GetMacroIndices(), IsEmpty());
}

// Fake nets on a 10 x 10 canvas (S = 20).
class FakeNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetlistGraphBuilder graph;
    graph.Node("a", "STDCELL").Size(1, 1).At(0, 0);  // 0
    graph.Node("b", "STDCELL").Size(1, 1).At(3, 4);  // 1
    graph.Node("unplaced", "STDCELL").Size(1, 1);    // 2
    graph.Node("c", "STDCELL").Size(1, 1).At(6, 0);  // 3
    graph.Node("d", "STDCELL").Size(1, 1).At(0, 6);  // 4
    cost_ = graph.BuildModel({.width = 10, .height = 10, .columns = 2, .rows = 2}).value();
  }
  std::unique_ptr<PlacementCost> cost_;
};

TEST_F(FakeNetTest, NoFakeNets) {
  // With no nets the cost is 0 before the canvas is read.
  EXPECT_EQ(cost_->GetFakeNetCost(), 0.0);
  EXPECT_THAT(cost_->GetFakeNets(), IsEmpty());
}

TEST_F(FakeNetTest, TwoNodeNetUsesItsOwnNorm) {
  cost_->AddFakeNet(1, {0, 1});
  // |3 - 0| + |4 - 0| = 7 against a norm of s * w = 20 * 1.
  EXPECT_DOUBLE_EQ(cost_->GetFakeNetCost(), 7.0 / 20);
}

TEST_F(FakeNetTest, TwoNodeNetWithAnUnplacedNode) {
  cost_->AddFakeNet(1, {0, 2});
  // The unplaced member makes the spread 0, yet the net's norm of 20 stays in; a second net with
  // spread 7 then shares a norm of 40.
  EXPECT_EQ(cost_->GetFakeNetCost(), 0.0);
  cost_->AddFakeNet(1, {0, 1});  // Norm 40 now.
  EXPECT_DOUBLE_EQ(cost_->GetFakeNetCost(), 7.0 / 40);
}

TEST_F(FakeNetTest, ThreeNodeNetSpreadAroundTheMean) {
  cost_->AddFakeNet(2, {0, 3, 4});
  // The mean of (0, 0), (6, 0) and (0, 6) is (2, 2): deviations 4 + 6 + 6 = 16, times w = 2 gives
  // 32; the norm is n * s * w = 3 * 20 * 2 = 120.
  EXPECT_DOUBLE_EQ(cost_->GetFakeNetCost(), 32.0 / 120);
  // Duplicates count twice; an unplaced member counts in n only.
  cost_->AddFakeNet(1, {0, 0, 2});
  // Two copies of (0, 0) have mean (0, 0) and no spread; n = 3 adds 3 * 20 * 1 = 60 to the norm.
  EXPECT_DOUBLE_EQ(cost_->GetFakeNetCost(), 32.0 / (120 + 60));
}

TEST_F(FakeNetTest, EmptyZeroAndNegativeWeights) {
  cost_->AddFakeNet(1, {});
  // An empty net adds nothing to the norm, which stays 0 and yields a cost of 0.
  EXPECT_EQ(cost_->GetFakeNetCost(), 0.0);
  cost_->AddFakeNet(0, {0, 1});
  // A weight of 0 adds neither spread nor norm.
  EXPECT_EQ(cost_->GetFakeNetCost(), 0.0);
  cost_->AddFakeNet(1, {0, 1});
  cost_->AddFakeNet(-1, {0, 3});  // Norm 20 - 20 = 0.
  // The spread is 7 - 6 = 1, but with a norm of 0 the cost is still 0.
  EXPECT_EQ(cost_->GetFakeNetCost(), 0.0);
  ASSERT_EQ(cost_->GetFakeNets().size(), 4u);
  // Nets are kept as added, negative weight included.
  EXPECT_EQ(cost_->GetFakeNets()[3].weight, -1);
  EXPECT_THAT(cost_->GetFakeNets()[3].node_indices, ElementsAre(0, 3));
}

TEST_F(FakeNetTest, IndicesOutsideTheNodeRangeCountAsUnplaced) {
  cost_->AddFakeNet(1, {0, 1, 5, -7, std::numeric_limits<int32_t>::max()});
  // Placed: (0, 0) and (3, 4), mean (1.5, 2): spread 3.5 + 3.5 = 7; n = 5.
  EXPECT_DOUBLE_EQ(cost_->GetFakeNetCost(), 7.0 / (5 * 20));
  cost_->AddFakeNet(1, {1, 99});
  // Index 99 makes this a two-member net with an unplaced member: no spread, and a norm of s * w =
  // 20.
  EXPECT_DOUBLE_EQ(cost_->GetFakeNetCost(), 7.0 / (5 * 20 + 20));
  EXPECT_THAT(cost_->GetFakeNets()[1].node_indices, ElementsAre(1, 99));
}

// Overlap of hard macros on a 1000 x 1000 canvas.
std::unique_ptr<PlacementCost> Macros(
    const std::vector<std::tuple<std::string, float, float, float, float>>& macros,
    double threshold) {
  // Each tuple is name, width, height, x and y; a negative x leaves the macro unplaced, and At
  // applies to the node just added.
  NetlistGraphBuilder graph;
  for (const auto& [name, w, h, x, y] : macros) {
    graph.Node(name, "MACRO").Size(w, h);
    if (x >= 0) graph.At(x, y);
  }
  auto cost = graph.BuildModel({.width = 1000, .height = 1000}).value();
  // The overlap threshold shrinks each outline before the union; the cases use 0, 0.004 or
  // thresholds as large as the macros.
  cost->SetOverlapThreshold(threshold);
  return cost;
}

TEST(OverlapCostTest, KnownOverlaps) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, float, float, float, float>> macros;
    double threshold;
    double cost;
  };
  // Half overlap: b shifted by 5 shares a 5 x 10 strip, so the union is 150 of a total of 200 and
  // the cost is 0.25. With threshold 0.004 each side is 9.996: centres 9.994 apart overlap by
  // 0.002 along x, so the union spans 19.990 x 9.996, while centres 9.998 apart leave a gap.
  // Touching outlines add no overlap.
  const std::vector<Case> cases = {
      {"no macros", {}, 0, 0},
      {"one placed", {{"a", 10, 10, 100, 100}, {"b", 10, 10, -1, -1}}, 0, 0},
      {"identical pair", {{"a", 10, 10, 100, 100}, {"b", 10, 10, 100, 100}}, 0, 0.5},
      {"half overlap", {{"a", 10, 10, 100, 100}, {"b", 10, 10, 105, 100}}, 0, 0.25},
      {"touching", {{"a", 10, 10, 100, 100}, {"b", 10, 10, 110, 100}}, 0, 0},
      {"three stacked",
       {{"a", 10, 10, 100, 100}, {"b", 10, 10, 100, 100}, {"c", 10, 10, 100, 100}},
       0,
       2.0 / 3},
      {"soft macros never count",
       {{"a", 10, 10, 100, 100}, {"Grp_b", 10, 10, 100, 100}},
       0,
       0},
      {"shrunk by the threshold, overlapping by 0.002",
       {{"a", 10, 10, 100, 100}, {"b", 10, 10, 109.994f, 100}},
       0.004,
       1 - (19.990 * 9.996) / (2 * 9.996 * 9.996)},
      {"shrunk by the threshold, apart",
       {{"a", 10, 10, 100, 100}, {"b", 10, 10, 109.998f, 100}},
       0.004,
       0},
  };
  for (const Case& c : cases) {
    // The tolerance leaves room for the float centres and for the union's grid of 0.001.
    EXPECT_NEAR(Macros(c.macros, c.threshold)->GetOverlapCost(), c.cost, 2e-6) << c.what;
  }
}

TEST(OverlapCostTest, TurnedMacroUsesSwappedExtents) {
  // 10 x 20 turned E spans 19.996 along x; a second one 20 to the right
  // touches it within the shrink, a third 19 to the right overlaps by 0.996.
  auto cost = Macros({{"a", 10, 20, 100, 100}, {"b", 10, 20, 120, 100}}, 0.004);
  ASSERT_TRUE(cost->UpdateMacroOrientation(0, "E").ok());
  ASSERT_TRUE(cost->UpdateMacroOrientation(1, "E").ok());
  EXPECT_NEAR(cost->GetOverlapCost(), 0, 1e-9);
  ASSERT_TRUE(cost->UpdateNodeCoords(1, false, 119, 100).ok());
  // Turned, each outline measures 19.996 along x and 9.996 along y; centres 19 apart overlap by
  // 0.996 x 9.996 against a total of 2 * 19.996 * 9.996.
  EXPECT_NEAR(cost->GetOverlapCost(), 0.996 * 9.996 / (2 * 19.996 * 9.996), 1e-6);
}

TEST(OverlapCostTest, MacrosShrunkToNothingAreLeftOut) {
  // A threshold as large as the macros: nothing to compare, no abort.
  EXPECT_EQ(Macros({{"a", 10, 10, 100, 100}, {"b", 10, 10, 100, 100}}, 10)->GetOverlapCost(), 0);
  EXPECT_EQ(Macros({{"a", 10, 10, 100, 100}, {"b", 10, 10, 100, 100}}, 9.9995)->GetOverlapCost(),
            0);
  // A tiny macro is left out of both the union and the total; the others
  // still count. Shrunk to 0 or to 0.0005 wide it is left out (the latter
  // would snap to an empty outline yet still add to the total); shrunk to
  // 0.0011 wide it counts.
  for (const float tiny_width : {0.004f, 0.0045f}) {
    // Width 0.004 shrinks to 0 and 0.0045 shrinks to 0.0005, both under one unit; only the two big
    // macros count, giving 1 - 9.996² / (2 * 9.996²) = 0.5.
    EXPECT_NEAR(Macros({{"a", 10, 10, 100, 100},
                        {"b", 10, 10, 100, 100},
                        {"tiny", tiny_width, 5, 100, 100}},
                       0.004)
                    ->GetOverlapCost(),
                0.5, 1e-9)
        << tiny_width;
  }
  // 0.0051 - 0.004 = 0.0011, which is 1.1 grid units, so the tiny macro counts: its area adds to
  // the total while its outline lies inside the others and leaves the union unchanged.
  const double counted = (0.0051f - 0.004) * (5 - 0.004);
  EXPECT_NEAR(Macros({{"a", 10, 10, 100, 100},
                      {"b", 10, 10, 100, 100},
                      {"tiny", 0.0051f, 5, 100, 100}},
                     0.004)
                  ->GetOverlapCost(),
              1 - 9.996 * 9.996 / (2 * 9.996 * 9.996 + counted), 1e-9);
}

TEST(OverlapCostTest, MacrosBeyondThe32BitGridStillCount) {
  // Placed far outside a huge canvas (the boundary check is off): the union
  // works in 64-bit units.
  NetlistGraphBuilder graph;
  graph.Node("a", "MACRO").Size(10, 10);
  graph.Node("b", "MACRO").Size(10, 10);
  // At 1000 units per micron, a centre at 5e6 lies 5e9 units out, past the 32-bit range.
  auto cost = graph.BuildModel({.width = 1e7, .height = 1e7}).value();
  cost->SetOverlapThreshold(0);
  cost->SetCanvasBoundaryCheck(false);
  ASSERT_TRUE(cost->UpdateNodeCoords(0, false, 5e6, 5e6).ok());
  ASSERT_TRUE(cost->UpdateNodeCoords(1, false, 5e6 + 5, 5e6).ok());
  // Centres 5 apart on 10 x 10 outlines give the same 0.25 as they would near the origin.
  EXPECT_NEAR(cost->GetOverlapCost(), 0.25, 1e-9);
}

}  // namespace
}  // namespace veldrana
