#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/logging.h"
#include "engine/net_index.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::unique_ptr<PlacementCost> Build(const NetlistGraphBuilder& graph) {
  absl::StatusOr<std::unique_ptr<PlacementCost>> plc = graph.Build(100, 100, 10, 10);
  CHECK_OK(plc.status());
  return *std::move(plc);
}

std::vector<int32_t> Inputs(const PlacementCost& plc, int32_t node) {
  const auto& inputs = plc.netlist().node(node).input_indices();
  return std::vector<int32_t>(inputs.begin(), inputs.end());
}

// Nodes 0 a, 1 b, 2 c each drive 3 s; s's inputs are [0, 1, 2]. All placed.
NetlistGraphBuilder ThreeDriversOneSink() {
  NetlistGraphBuilder g;
  for (const char* name : {"a", "b", "c"}) {
    corvane::NodeDef& cell = g.AddStdCell(name, 1, 1);
    NetlistGraphBuilder::SetLocation(cell, 10 + 20 * (name[0] - 'a'), 10);
    NetlistGraphBuilder::Drive(cell, "s");
  }
  NetlistGraphBuilder::SetLocation(g.AddStdCell("s", 1, 1), 80, 90);
  return g;
}

TEST(DisconnectNetsTest, SwapRemovesTheDriverFromItsSinks) {
  std::unique_ptr<PlacementCost> first = Build(ThreeDriversOneSink());
  ASSERT_THAT(Inputs(*first, 3), ElementsAre(0, 1, 2));
  ASSERT_TRUE(first->DisconnectNets({0}).ok());
  EXPECT_THAT(Inputs(*first, 3), ElementsAre(2, 1));
  EXPECT_THAT(first->nodes()[0].fan_outs, IsEmpty());

  std::unique_ptr<PlacementCost> last = Build(ThreeDriversOneSink());
  ASSERT_TRUE(last->DisconnectNets({2}).ok());
  EXPECT_THAT(Inputs(*last, 3), ElementsAre(0, 1));
  // The net index follows: s now involves drivers 0 and 1 only.
  EXPECT_THAT(DriversOfNode(last->net_index(), 3), ElementsAre(0, 1, 3));

  // A second disconnect of the same node finds nothing more to remove.
  ASSERT_TRUE(last->DisconnectNets({2, 2}).ok());
  EXPECT_THAT(Inputs(*last, 3), ElementsAre(0, 1));
}

TEST(DisconnectNetsTest, EmptyListRebuildsAndMarksStale) {
  std::unique_ptr<PlacementCost> plc = Build(ThreeDriversOneSink());
  plc->congestion_grid().UpdateCongestionIfStale();
  ASSERT_FALSE(plc->congestion_grid().congestion_stale());
  ASSERT_TRUE(plc->DisconnectNets({}).ok());
  EXPECT_TRUE(plc->congestion_grid().congestion_stale());
  EXPECT_THAT(Inputs(*plc, 3), ElementsAre(0, 1, 2));
}

TEST(DisconnectNetsTest, OutOfRangeKeepsEarlierDisconnections) {
  for (const int32_t bad : {4, 99, -3}) {
    std::unique_ptr<PlacementCost> plc = Build(ThreeDriversOneSink());
    plc->congestion_grid().UpdateCongestionIfStale();
    const absl::Status status = plc->DisconnectNets({1, bad, 2});
    EXPECT_EQ(status.code(), absl::StatusCode::kOutOfRange);
    EXPECT_EQ(status.message(), "Index " + std::to_string(bad) + " out of range.");
    EXPECT_THAT(Inputs(*plc, 3), ElementsAre(0, 2));
    EXPECT_THAT(plc->nodes()[2].fan_outs, ElementsAre(3));
    // Neither the net index nor the stale mark were touched by the failed call.
    EXPECT_THAT(DriversOfNode(plc->net_index(), 3), ElementsAre(0, 1, 2, 3));
    EXPECT_FALSE(plc->congestion_grid().congestion_stale());
  }
}

// Macro m (index 0) with a driving pin m_p0 (1, itself driven by c1) and an
// undriving pin m_p1 (2); c0 (3) is driven by m_p0; c1 (4) drives m_p0.
NetlistGraphBuilder MacroWithPins() {
  NetlistGraphBuilder g;
  NetlistGraphBuilder::SetLocation(g.AddMacro("m", 10, 10), 50, 50);
  NetlistGraphBuilder::Drive(g.AddMacroPin("m_p0", "m", -3, 0), "c0");
  g.AddMacroPin("m_p1", "m", 3, 0);
  NetlistGraphBuilder::SetLocation(g.AddStdCell("c0", 1, 1), 10, 10);
  corvane::NodeDef& c1 = g.AddStdCell("c1", 1, 1);
  NetlistGraphBuilder::SetLocation(c1, 90, 90);
  NetlistGraphBuilder::Drive(c1, "m_p0");
  return g;
}

TEST(DisconnectNetsTest, MacroKeepsItsPinsAndOtherNets) {
  std::unique_ptr<PlacementCost> plc = Build(MacroWithPins());
  ASSERT_THAT(plc->nodes()[0].fan_outs, ElementsAre(1));
  ASSERT_THAT(Inputs(*plc, 1), ElementsAre(4));
  const double wirelength = plc->GetWirelength();

  ASSERT_TRUE(plc->DisconnectNets({0}).ok());
  // The pin's own input list does not hold the macro: c1's net stays whole.
  EXPECT_THAT(Inputs(*plc, 1), ElementsAre(4));
  EXPECT_THAT(Inputs(*plc, 0), ElementsAre(2));
  EXPECT_THAT(plc->nodes()[0].fan_outs, ElementsAre(1));
  EXPECT_EQ(plc->GetWirelength(), wirelength);
  // The pins still move with their macro.
  ASSERT_TRUE(plc->UpdateNodeCoords(0, false, 30, 40).ok());
  EXPECT_EQ(plc->nodes()[1].x, 27);
  EXPECT_EQ(plc->nodes()[2].x, 33);
  EXPECT_EQ(plc->nodes()[1].y, 40);
}

TEST(DisconnectNetsTest, DisconnectedNetsLeaveTheIncrementalCosts) {
  SyntheticNetlistOptions options;
  options.num_macros = 4;
  options.num_stdcells = 60;
  const NetlistGraphBuilder graph = MakeSyntheticNetlist(options);
  const double side = SyntheticCanvasSide(options);
  absl::StatusOr<std::unique_ptr<PlacementCost>> built = graph.Build(side, side, 10, 10);
  ASSERT_TRUE(built.ok());
  PlacementCost& plc = **built;
  plc.SetUseIncrementalCost(true);
  const double before = plc.GetWirelength();
  const int32_t c0 = plc.GetNodeIndex("c0");
  const int32_t c1 = plc.GetNodeIndex("c1");
  const int32_t p0 = plc.GetNodeIndex("p0");

  ASSERT_TRUE(plc.DisconnectNets({c0, p0}).ok());
  EXPECT_LT(plc.GetWirelength(), before);
  EXPECT_DOUBLE_EQ(plc.GetWirelength(), plc.NetsWirelength({}));

  // Also when a later index of the list is refused.
  EXPECT_FALSE(plc.DisconnectNets({c1, -1}).ok());
  EXPECT_DOUBLE_EQ(plc.GetWirelength(), plc.NetsWirelength({}));

  // The routing maps lost the cut nets: they equal a full recomputation on an
  // object whose nets were cut while incremental cost was off.
  absl::StatusOr<std::unique_ptr<PlacementCost>> full = graph.Build(side, side, 10, 10);
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE((*full)->DisconnectNets({c0, p0, c1}).ok());
  const auto incremental_congestion = plc.GetCongestionCostThreshold(0);
  const auto full_congestion = (*full)->GetCongestionCostThreshold(0);
  EXPECT_NEAR(incremental_congestion.first, full_congestion.first, 1e-12);
  EXPECT_NEAR(incremental_congestion.second, full_congestion.second, 1e-12);
  EXPECT_NEAR(plc.GetCongestionCost(), (*full)->GetCongestionCost(), 1e-12);

  // Moves keep the cached value in step afterwards.
  ASSERT_TRUE(plc.UpdateNodeCoords(plc.GetNodeIndex("c5"), false, 3, 3).ok());
  EXPECT_NEAR(plc.GetWirelength(), plc.NetsWirelength({}), 1e-6);
}

TEST(BlockageTest, CreateAndGet) {
  std::unique_ptr<PlacementCost> plc = Build(ThreeDriversOneSink());
  EXPECT_THAT(plc->GetBlockages(), IsEmpty());
  plc->CreateBlockage(0, 0, 10, 10, 1);
  plc->CreateBlockage(50, 60, 40, 30, 2.5);  // stored as given
  EXPECT_THAT(plc->GetBlockages(),
              ElementsAre(ElementsAre(0, 0, 10, 10, 1), ElementsAre(50, 60, 40, 30, 2.5)));
  ASSERT_EQ(plc->netlist().blockages_size(), 2);
  EXPECT_EQ(plc->netlist().blockages(1).blockage_rate(), 2.5);
  // The grids were rebuilt with the blockage: cell 0 is fully covered.
  EXPECT_EQ(plc->placement_grid().blockage_rects().size(), 2u);
  EXPECT_EQ(plc->congestion_grid().blockage_rects().size(), 2u);
  EXPECT_DOUBLE_EQ(plc->placement_grid().grid_cells_density()[0], 1.0);
}

TEST(MakeSoftMacrosSquareTest, SquaresSoftMacrosKeepingArea) {
  NetlistGraphBuilder g;
  // Grp_a covers x 50..52 (column 5 only); squared, x 49..53 reaches into
  // column 4, so its density is spread differently over the cells.
  NetlistGraphBuilder::SetLocation(g.AddMacro("Grp_a", 2, 8), 51, 55);
  NetlistGraphBuilder::SetLocation(g.AddMacro("Grp_b", 3, 3), 15, 15);
  NetlistGraphBuilder::SetLocation(g.AddMacro("m", 2, 8), 85, 15);
  g.AddMacro("Grp_c", 1, 4);  // unplaced
  std::unique_ptr<PlacementCost> plc = Build(g);

  plc->MakeSoftMacrosSquare();
  auto size = [&](int32_t i) {
    const Dimension& d = plc->netlist().node(i).dimension();
    return std::vector<double>{d.width(), d.height()};
  };
  EXPECT_THAT(size(0), ElementsAre(4, 4));
  EXPECT_THAT(size(1), ElementsAre(3, 3));
  EXPECT_THAT(size(2), ElementsAre(2, 8));
  EXPECT_THAT(size(3), ElementsAre(2, 2));

  // The density map holds the new footprint, as a rebuild would make it.
  const std::vector<double> kept = plc->placement_grid().grid_cells_density();
  plc->RebuildGrids();
  const std::vector<double>& rebuilt = plc->placement_grid().grid_cells_density();
  ASSERT_EQ(kept.size(), rebuilt.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_NEAR(kept[i], rebuilt[i], 1e-12) << i;

  // Moving the squared macro away leaves nothing of it behind.
  ASSERT_TRUE(plc->UnplaceNode(0).ok());
  ASSERT_TRUE(plc->UnplaceNode(1).ok());
  ASSERT_TRUE(plc->UnplaceNode(2).ok());
  for (const double density : plc->placement_grid().grid_cells_density()) {
    EXPECT_NEAR(density, 0, 1e-12);
  }
}

}  // namespace
}  // namespace veldrana
