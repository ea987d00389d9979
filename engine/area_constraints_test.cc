/*
 * Tests area constraints and port sides on a cost object built from a small graph: adding, reading
 * and clearing rectangles, how a rectangle limits a macro's mask, which side each placed port gets
 * from the canvas diagonals, and how snapping moves a port to its edge unless a full blockage is
 * near. Each test builds its own object through Build, so no state passes between tests. The snap
 * tests also check that the cached wirelength and routing maps follow the moved port.
 */
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The default canvas is 100 x 50 on a 10 x 10 grid, so each grid cell is 10 wide and 5 high;
// value() ends the test if the build fails.
std::unique_ptr<PlacementCost> Build(const NetlistGraphBuilder& graph, double width = 100,
                                     double height = 50) {
  return graph.Build(width, height, 10, 10).value();
}

NetlistGraphBuilder ThreeCells() {
  NetlistGraphBuilder g;
  // Nodes take indices in the order they are added: c0 is 0, c1 is 1 and c2 is 2, so index 3 is
  // one past the end.
  for (const char* name : {"c0", "c1", "c2"}) g.AddStdCell(name, 1, 1);
  return g;
}

TEST(AreaConstraintTest, AddGetClearHas) {
  std::unique_ptr<PlacementCost> plc = Build(ThreeCells());
  EXPECT_FALSE(plc->HasAreaConstraint());
  ASSERT_TRUE(plc->AddAreaConstraint({0, 1}, {0, 0, 5, 5}).ok());
  // Only the first four numbers are read, so 123 is dropped; the rectangle is stored as given,
  // even with x_ll above x_ur.
  ASSERT_TRUE(plc->AddAreaConstraint({0}, {9, 8, 7, 6, 123}).ok());  // extra numbers ignored
  EXPECT_THAT(plc->GetAreaConstraint(0), ElementsAre(ElementsAre(0, 0, 5, 5),
                                                     ElementsAre(9, 8, 7, 6)));
  EXPECT_THAT(plc->GetAreaConstraint(1), ElementsAre(ElementsAre(0, 0, 5, 5)));
  EXPECT_THAT(plc->GetAreaConstraint(2), IsEmpty());
  // Indices -1 and 3 lie outside the three nodes and give an empty list, not an error.
  EXPECT_THAT(plc->GetAreaConstraint(-1), IsEmpty());
  EXPECT_THAT(plc->GetAreaConstraint(3), IsEmpty());
  EXPECT_TRUE(plc->HasAreaConstraint());

  plc->ClearAreaConstraints();
  EXPECT_THAT(plc->GetAreaConstraint(0), IsEmpty());
  EXPECT_FALSE(plc->HasAreaConstraint());
  // The constraint stays present, only its areas are gone.
  EXPECT_TRUE(plc->netlist().node(0).has_constraint());
}

TEST(AreaConstraintTest, OutOfRangeKeepsEarlierRectangles) {
  std::unique_ptr<PlacementCost> plc = Build(ThreeCells());
  // Node 0 gets its rectangle before -3 is checked; the loop returns at the bad index and keeps
  // the earlier addition, so node 1 stays empty.
  const absl::Status status = plc->AddAreaConstraint({0, -3, 1}, {1, 2, 3, 4});
  EXPECT_EQ(status.code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(status.message(), "Index -3 out of range.");
  EXPECT_THAT(plc->GetAreaConstraint(0), ElementsAre(ElementsAre(1, 2, 3, 4)));
  EXPECT_THAT(plc->GetAreaConstraint(1), IsEmpty());
  EXPECT_EQ(plc->AddAreaConstraint({3}, {1, 2, 3, 4}).message(), "Index 3 out of range.");
}

TEST(AreaConstraintTest, ShortRectangleIsRefusedBeforeAnyChange) {
  std::unique_ptr<PlacementCost> plc = Build(ThreeCells());
  // An empty and a three-number rectangle both fail the size check before any node is touched, so
  // node 0 never gets a constraint message.
  for (const std::vector<double>& rectangle :
       {std::vector<double>{}, std::vector<double>{1, 2, 3}}) {
    const absl::Status status = plc->AddAreaConstraint({0, 1}, rectangle);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_FALSE(status.message().empty());
  }
  EXPECT_FALSE(plc->HasAreaConstraint());
  EXPECT_FALSE(plc->netlist().node(0).has_constraint());
}

TEST(AreaConstraintTest, RectanglesLimitTheMacroMask) {
  NetlistGraphBuilder g;
  g.AddMacro("m", 10, 5);
  std::unique_ptr<PlacementCost> plc = Build(g);
  ASSERT_TRUE(plc->AddAreaConstraint({0}, {0, 0, 20, 10}).ok());
  // Cells are 10 x 5: the 10 x 5 macro fits only in the four cells of the
  // lower left 20 x 10 corner.
  const std::vector<int32_t> mask = plc->GetNodeMask(0);
  std::vector<int32_t> allowed;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 1) allowed.push_back(static_cast<int32_t>(i));
  }
  // Grid cells are numbered row by row, ten to a row: 0 and 1 are the first two of the lowest row,
  // and 10 and 11 are the two above them.
  EXPECT_THAT(allowed, ElementsAre(0, 1, 10, 11));
}

// Ports at the given locations on a 100 x 50 canvas, named p0, p1, ...
NetlistGraphBuilder Ports(const std::vector<std::pair<double, double>>& at) {
  NetlistGraphBuilder g;
  for (size_t i = 0; i < at.size(); ++i) {
    NetlistGraphBuilder::SetLocation(g.AddPort("p" + std::to_string(i)), at[i].first,
                                     at[i].second);
  }
  return g;
}

TEST(UpdatePortSidesTest, SidesFromTheDiagonals) {
  // The slope is 50 / 100 = 0.5. For (10, 40): 40 > 5 is above the rising diagonal, 40 > 45 is
  // false, so LEFT. For (90, 10): 10 > 45 is false, 10 > 5 is true, so RIGHT. For (50, 25): 25 >
  // 25 fails on both diagonals, so BOTTOM.
  NetlistGraphBuilder g = Ports({{10, 40}, {50, 45}, {90, 10}, {50, 5}, {50, 25}});
  corvane::NodeDef& right = g.AddPort("fixed_side");
  NetlistGraphBuilder::SetLocation(right, 10, 40);
  // A side that is already set is skipped, so this port stays RIGHT even though (10, 40) would
  // give LEFT.
  NetlistGraphBuilder::SetText(right, "side", "RIGHT");
  // With no location this port is not placed, so it is skipped and gets no constraint at all.
  g.AddPort("unplaced");
  std::unique_ptr<PlacementCost> plc = Build(g);
  plc->UpdatePortSides();
  auto side = [&](int i) { return plc->netlist().node(i).constraint().side(); };
  EXPECT_EQ(side(0), Constraint::LEFT);
  EXPECT_EQ(side(1), Constraint::TOP);
  EXPECT_EQ(side(2), Constraint::RIGHT);
  EXPECT_EQ(side(3), Constraint::BOTTOM);
  EXPECT_EQ(side(4), Constraint::BOTTOM);  // on both diagonals
  EXPECT_EQ(side(5), Constraint::RIGHT);   // kept
  EXPECT_FALSE(plc->netlist().node(6).has_constraint());
  // Nothing moved.
  EXPECT_EQ(plc->nodes()[0].x, 10);
  EXPECT_EQ(plc->nodes()[0].y, 40);
  // Sides alone are no area constraint.
  EXPECT_FALSE(plc->HasAreaConstraint());
}

struct SnapCase {
  std::string side;
  double x, y;
  std::vector<double> blockage;  // empty: none
  double want_x, want_y;
};

TEST(SnapPortsToEdgesTest, Cases) {
  // The full-blockage margin is 2. At (10, 10) beside a rate 1 blockage ending at 8, 10 <= 8 + 2,
  // so the port stays put. At x = 10.5 it is out of reach and snaps. A rate of 0.5 is below 1, so
  // that blockage is ignored. y = 50 is kept because the clamp tests y > height. x = 100 is
  // clamped to 99.999 because that test is x >= width.
  const std::vector<SnapCase> cases = {
      {"TOP", 120, 10, {}, 100 - 0.001, 50 - 0.001},
      {"LEFT", -5, 20, {}, 0.001, 20},
      {"BOTTOM", 30, 40, {}, 30, 0.001},
      {"RIGHT", 30, 40, {}, 100 - 0.001, 40},
      {"TOP", 10, 10, {0, 0, 8, 8, 1}, 10, 10},          // next to a full blockage
      {"TOP", 10, 10, {0, 0, 8, 8, 0.5}, 10, 50 - 0.001},  // partial blockage
      {"TOP", 10.5, 10, {0, 0, 8, 8, 1}, 10.5, 50 - 0.001},  // just too far
      {"TOP", 30, 50, {20, 40, 40, 60, 1}, 30, 50},      // y = H stays
      {"TOP", 100, 20, {90, 10, 110, 30, 1}, 100 - 0.001, 20},  // x = W moves in
  };
  for (const SnapCase& c : cases) {
    NetlistGraphBuilder g;
    corvane::NodeDef& port = g.AddPort("p0");
    NetlistGraphBuilder::SetLocation(port, c.x, c.y);
    NetlistGraphBuilder::SetText(port, "side", c.side);
    std::unique_ptr<PlacementCost> plc = Build(g);
    if (!c.blockage.empty()) {
      plc->CreateBlockage(c.blockage[0], c.blockage[1], c.blockage[2], c.blockage[3],
                          c.blockage[4]);
    }
    plc->SnapPortsToEdges();
    EXPECT_DOUBLE_EQ(plc->nodes()[0].x, c.want_x) << c.side << " " << c.x << "," << c.y;
    EXPECT_DOUBLE_EQ(plc->nodes()[0].y, c.want_y) << c.side << " " << c.x << "," << c.y;
  }
}

TEST(SnapPortsToEdgesTest, PortsWithoutSideOrPlaceStay) {
  // The port at (30, 40) has no side and so no constraint, so it is skipped.
  NetlistGraphBuilder g = Ports({{30, 40}});
  corvane::NodeDef& unplaced = g.AddPort("unplaced");
  NetlistGraphBuilder::SetText(unplaced, "side", "TOP");
  std::unique_ptr<PlacementCost> plc = Build(g);
  plc->SnapPortsToEdges();
  EXPECT_EQ(plc->nodes()[0].x, 30);
  EXPECT_EQ(plc->nodes()[0].y, 40);
  EXPECT_FALSE(plc->nodes()[1].IsPlaced());
}

TEST(SnapPortsToEdgesTest, SnapsAreMovesForTheCachedCosts) {
  NetlistGraphBuilder g;
  corvane::NodeDef& port = g.AddPort("p");
  NetlistGraphBuilder::SetLocation(port, 30, 20);
  NetlistGraphBuilder::SetText(port, "side", "TOP");
  NetlistGraphBuilder::Drive(port, "c");
  NetlistGraphBuilder::SetLocation(g.AddStdCell("c", 1, 1), 30, 10);
  std::unique_ptr<PlacementCost> plc = Build(g);
  plc->SetUseIncrementalCost(true);
  plc->congestion_grid().UpdateCongestionIfStale();
  // The port and the cell share x = 30, so the single net spans 20 - 10 = 10.
  ASSERT_DOUBLE_EQ(plc->GetWirelength(), 10);

  plc->SnapPortsToEdges();
  EXPECT_DOUBLE_EQ(plc->nodes()[0].y, 50 - 0.001);
  // After the snap the port is at y = 49.999, so the net spans 49.999 - 10 = 39.999. The cached
  // value must equal the NetsWirelength({}) count.
  EXPECT_DOUBLE_EQ(plc->GetWirelength(), 40 - 0.001);
  EXPECT_DOUBLE_EQ(plc->GetWirelength(), plc->NetsWirelength({}));
  // The snap marks congestion stale rather than recomputing it there.
  EXPECT_TRUE(plc->congestion_grid().congestion_stale());

  // The routing maps are those of the snapped port: equal to a full
  // recomputation on an object whose port was moved there directly.
  std::unique_ptr<PlacementCost> fresh = Build(g);
  ASSERT_TRUE(fresh->UpdateNodeCoords(0, false, 30, 50 - 0.001).ok());
  EXPECT_EQ(plc->GetHorizontalRoutingCongestion(), fresh->GetHorizontalRoutingCongestion());
  const std::vector<double>& vertical = plc->GetVerticalRoutingCongestion();
  const std::vector<double>& expected = fresh->GetVerticalRoutingCongestion();
  ASSERT_EQ(vertical.size(), expected.size());
  // The vertical maps are compared within 1e-9, and the horizontal ones exactly.
  for (size_t i = 0; i < vertical.size(); ++i) EXPECT_NEAR(vertical[i], expected[i], 1e-9) << i;
}

}  // namespace
}  // namespace veldrana
