/*
 * Exercises the core of PlacementCost: creation defaults, canvas and grid limits, the wirelength
 * normaliser, node lookups, the status and order of refused operations, moving, fixing, snapping
 * and turning nodes, the density and hard-macro bookkeeping, incremental wirelength, macro
 * resizing, UnplaceAllNodes and the FinalChange marker. Most cases share PlacementCostTest, an
 * eight-node netlist on a 100 x 100 canvas with 10 x 10 grids, so each placement cell is 10 x 10.
 * Grid bookkeeping is checked against what SetPlacementGrid rebuilds from scratch, and incremental
 * wirelength against a full NetsWirelength sum.
 */
#include "engine/placement_cost.h"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "engine/synthetic_netlist.h"
#include "engine/utils/small_index_set.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Pair;

// Builds a model from the graph under the source name "netlist.pb.txt" and stops the process on
// any error, so every case that needs a model gets a working one.
std::unique_ptr<PlacementCost> MakeCost(const NetlistGraphBuilder& graph,
                                        const PlacementCostConfigProto& config = {}) {
  auto cost = PlacementCost::CreateFromGraph(graph.graph(), "netlist.pb.txt", config);
  CHECK_OK(cost.status());
  return *std::move(cost);
}

// Node indices of the fixture netlist.
enum : int32_t { kMacro, kPinOut, kPinIn, kCell, kPort, kFixedUnplaced, kSoft, kSink };

// A hard macro with a driving and an idle pin, a standard cell, a port on
// the top side, a standard cell the netlist marks fixed without a location,
// a soft macro and a placed standard cell; on a 100 x 100 canvas.
class PlacementCostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetlistGraphBuilder graph;
    // The macro has no At and starts unplaced; its pins sit at offsets (2, 1) and (-3, 0.5) from
    // its centre.
    graph.Node("m", "MACRO").Size(10, 4);
    graph.Node("m/out", "MACRO_PIN").Text("macro_name", "m").Offset(2, 1).Drives({"s"});
    graph.Node("m/in", "MACRO_PIN").Text("macro_name", "m").Offset(-3, 0.5);
    graph.Node("s", "STDCELL").Size(1, 1).Drives({"port", "sink"});
    // The port lies on the TOP side and drives the macro's idle pin, so the port has a net of its
    // own.
    graph.Node("port", "PORT").Text("side", "TOP").Drives({"m/in"});
    graph.Node("fixed", "STDCELL").Size(1, 1).Bool("fixed", true);
    graph.Node("Grp_soft", "MACRO").Size(6, 6);
    // The only node placed at load: 2 x 2 at (20, 20), inside one 10 x 10 cell, so the densities
    // sum to 4 / 100.
    graph.Node("sink", "STDCELL").Size(2, 2).At(20, 20);
    cost_ = MakeCost(graph);
    // With the default 10 x 10 grids, this canvas gives cells of 10 x 10.
    ASSERT_TRUE(cost_->SetCanvasSize(100, 100).ok());
  }

  // Reads the live node record, so each check sees the state after the last call.
  const NetlistNode& node(int32_t i) const { return cost_->nodes()[i]; }
  // Each cell's density is its covered area over the cell area of 100, so the sum is the total
  // covered area / 100.
  double DensitySum() const {
    double sum = 0;
    for (double d : cost_->placement_grid().grid_cells_density()) sum += d;
    return sum;
  }

  std::unique_ptr<PlacementCost> cost_;
};

TEST_F(PlacementCostTest, DefaultsAfterCreation) {
  // The overlap threshold starts at 0.004, the same slack the boundary checks below allow.
  EXPECT_EQ(cost_->GetOverlapThreshold(), 0.004);
  EXPECT_TRUE(cost_->GetCanvasBoundaryCheck());
  EXPECT_FALSE(cost_->GetUseIncrementalCost());
  // Project, block and initial placement names start empty until set.
  EXPECT_EQ(cost_->GetProjectName(), "");
  EXPECT_EQ(cost_->GetBlockName(), "");
  EXPECT_EQ(cost_->GetInitialPlacementFilename(), "");
  EXPECT_EQ(cost_->NumNodes(), 8);
  EXPECT_EQ(cost_->GetSourceFilename(), "netlist.pb.txt");
  EXPECT_EQ(cost_->GetMacroBloatWidth(), 0);
  // Both grids start with 10 columns and 10 rows.
  EXPECT_THAT(cost_->GetGridNumColumnsRows(), Pair(10, 10));
  EXPECT_THAT(cost_->GetCongestionGridNumColumnsRows(), Pair(10, 10));
  cost_->SetProjectName("proj");
  cost_->SetBlockName("blk");
  EXPECT_EQ(cost_->GetProjectName(), "proj");
  EXPECT_EQ(cost_->GetBlockName(), "blk");
}

TEST_F(PlacementCostTest, CanvasSizeLimits) {
  // Both sides must lie in [0.001, 1e7], bounds included; NaN fails that comparison and gets the
  // same status and message.
  const std::string message =
      "Width and height of the canvas area should be between 0.001 and 1e+07.";
  struct Case {
    double width, height;
    bool ok;
  };
  for (const Case& c : {Case{0.001, 10000000, true}, Case{0.0009, 100, false},
                        Case{100, 10000000.5, false}, Case{100, 0, false},
                        Case{std::nan(""), 100, false}}) {
    absl::Status status = cost_->SetCanvasSize(c.width, c.height);
    EXPECT_EQ(status.ok(), c.ok) << c.width << " x " << c.height;
    if (!c.ok) {
      EXPECT_EQ(status.code(), absl::StatusCode::kOutOfRange);
      EXPECT_EQ(status.message(), message);
    }
  }
  // The refused calls left the accepted canvas in place.
  EXPECT_THAT(cost_->GetCanvasWidthHeight(), Pair(0.001, 10000000));
}

TEST_F(PlacementCostTest, GridCountLimits) {
  // 1000 x 1 sits at the upper limit for columns and the lower limit for rows.
  EXPECT_TRUE(cost_->SetPlacementGrid(1000, 1).ok());
  EXPECT_THAT(cost_->GetGridNumColumnsRows(), Pair(1000, 1));
  EXPECT_EQ(cost_->placement_grid().num_cells(), 1000);
  // 0, 1001 and -1 fall outside 1..1000; both grids refuse them with the same status and message
  // and keep their old counts.
  for (auto [cols, rows] : {std::pair{0, 10}, std::pair{10, 1001}, std::pair{-1, 5}}) {
    for (bool congestion : {false, true}) {
      absl::Status status = congestion ? cost_->SetCongestionGrid(cols, rows)
                                       : cost_->SetPlacementGrid(cols, rows);
      EXPECT_EQ(status.code(), absl::StatusCode::kOutOfRange);
      EXPECT_EQ(status.message(), "Number of columns and rows must be between 1 and 1000");
    }
  }
  EXPECT_THAT(cost_->GetGridNumColumnsRows(), Pair(1000, 1));
  // The congestion grid was not touched by the placement grid change.
  EXPECT_THAT(cost_->GetCongestionGridNumColumnsRows(), Pair(10, 10));
  // The congestion cells are still 100 / 10 = 10 wide.
  EXPECT_EQ(cost_->congestion_grid().cell_width(), 10);

  // A canvas change keeps the counts and resizes the cells of both grids.
  ASSERT_TRUE(cost_->SetCanvasSize(200, 50).ok());
  // 200 / 1000 columns = 0.2 and 50 / 1 row = 50 for the placement grid; 200 / 10 = 20 and 50 / 10
  // = 5 for the congestion grid.
  EXPECT_EQ(cost_->placement_grid().cell_width(), 0.2);
  EXPECT_EQ(cost_->placement_grid().cell_height(), 50);
  EXPECT_EQ(cost_->congestion_grid().cell_width(), 20);
  EXPECT_EQ(cost_->congestion_grid().cell_height(), 5);
}

// The normaliser sums the driver weights, truncating after each addition.
TEST(PlacementCostNormalizerTest, WeightsTruncatedOneByOne) {
  struct Case {
    std::vector<float> weights;
    double expected_n;  // 0 means normaliser 1
  };
  // Truncating after each addition: 0.5 gives 0 and 0 + 0.5 gives 0 again, so n = 0; 1.7 gives 1
  // and 2.7 gives 2; 2.5 gives 2 and 4.5 gives 4. A total of 0 gives a normaliser of 1.
  for (const Case& c : {Case{{1, 1, 1}, 3}, Case{{0.5, 0.5}, 0}, Case{{1.7f, 1.7f}, 2},
                        Case{{2.5, 2.5}, 4}, Case{{}, 0},
                        // Sums beyond the 32-bit range are kept whole.
                        Case{{2e9f, 2e9f, 0.5f}, 4e9}}) {
    // (A NaN weight never gets this far: the netlist is refused.)
    NetlistGraphBuilder graph;
    graph.Node("sink", "STDCELL").Size(1, 1);
    for (size_t i = 0; i < c.weights.size(); ++i) {
      graph.Node(absl::StrCat("d", i), "STDCELL")
          .Size(1, 1)
          .Drives({"sink"})
          .Float("weight", c.weights[i]);
    }
    auto cost = MakeCost(graph);
    ASSERT_TRUE(cost->SetCanvasSize(30, 70).ok());
    // The canvas half-perimeter is 30 + 70 = 100, so the normaliser is 1 / (100 * n).
    const double expected = c.expected_n == 0 ? 1.0 : 1.0 / (100 * c.expected_n);
    EXPECT_DOUBLE_EQ(cost->wirelength_normalizer(), expected) << c.weights.size();
  }
}

TEST_F(PlacementCostTest, NodeLookups) {
  // Out-of-range indices give an empty name or type instead of a status.
  EXPECT_EQ(cost_->GetNodeName(kPort), "port");
  EXPECT_EQ(cost_->GetNodeName(-1), "");
  EXPECT_EQ(cost_->GetNodeName(8), "");
  EXPECT_EQ(cost_->GetNodeType(kPinOut), "MACRO_PIN");
  EXPECT_EQ(cost_->GetNodeType(kCell), "STDCELL");
  EXPECT_EQ(cost_->GetNodeType(-1), "");
  EXPECT_EQ(cost_->GetNodeIndex("sink"), kSink);
  EXPECT_EQ(cost_->GetNodeIndex("nope"), -1);
  // An unturned macro reports "N", and so does a standard cell; an out-of-range index gives an
  // empty string.
  EXPECT_EQ(cost_->GetMacroOrientation(kMacro), "N");
  EXPECT_EQ(cost_->GetMacroOrientation(kCell), "N");
  EXPECT_EQ(cost_->GetMacroOrientation(99), "");
}

// Status codes and messages of refused operations, each checked in order.
TEST_F(PlacementCostTest, RefusalsAndTheirOrder) {
  struct Case {
    const char* label;
    absl::Status status;
    absl::StatusCode code;
    std::string message;
  };
  // Placing and fixing "sink" first gives the fixed-node refusals a node to act on.
  ASSERT_TRUE(cost_->UpdateNodeCoords(kSink, true, 20, 20).ok());
  ASSERT_TRUE(cost_->FixNodeCoord(kSink).ok());
  const double kInf = std::numeric_limits<double>::infinity();
  // Each status is taken as the array is initialised, top to bottom, so the calls run in that
  // order on one model; the density check after the loop shows that none of them placed anything.
  const Case cases[] = {
      {"bad index", cost_->UpdateNodeCoords(8, true, 1, 1), absl::StatusCode::kOutOfRange,
       "Index 8 out of range."},
      {"negative index", cost_->FixNodeCoord(-1), absl::StatusCode::kOutOfRange,
       "Index -1 out of range."},
      {"unfix bad index", cost_->UnfixNodeCoord(8), absl::StatusCode::kOutOfRange,
       "Index 8 out of range."},
      {"unplace bad index", cost_->UnplaceNode(8), absl::StatusCode::kOutOfRange,
       "Index 8 out of range."},
      {"orient bad index", cost_->UpdateMacroOrientation(-2, "N"),
       absl::StatusCode::kOutOfRange, "Index -2 out of range."},
      {"place bad index", cost_->PlaceNode(8, 0), absl::StatusCode::kOutOfRange,
       "Node index 8 out of range."},
      {"place bad cell", cost_->PlaceNode(kCell, 100), absl::StatusCode::kOutOfRange,
       "Grid cell index 100 out of range."},
      {"place negative cell", cost_->PlaceNode(kCell, -1), absl::StatusCode::kOutOfRange,
       "Grid cell index -1 out of range."},
      // The fixed test comes before the boundary check.
      {"fixed before boundary", cost_->UpdateNodeCoords(kSink, true, -50, 0),
       absl::StatusCode::kInternal, "Cannot place fixed node: sink"},
      {"fixed same spot", cost_->UpdateNodeCoords(kSink, true, 20, 20),
       absl::StatusCode::kInternal, "Cannot place fixed node: sink"},
      {"pin before boundary", cost_->UpdateNodeCoords(kPinOut, true, -50, 0),
       absl::StatusCode::kInternal, "Cannot place macro pin independent of its macro: m/out"},
      {"fix pin", cost_->FixNodeCoord(kPinOut), absl::StatusCode::kInternal,
       "Cannot fix macro pin independent of its macro: m/out"},
      {"fix unplaced", cost_->FixNodeCoord(kCell), absl::StatusCode::kInternal,
       "Cannot fix an unplaced node: s"},
      {"unfix pin", cost_->UnfixNodeCoord(kPinIn), absl::StatusCode::kInternal,
       "Cannot unfix macro pin independent of its macro: m/in"},
      {"unplace pin", cost_->UnplaceNode(kPinIn), absl::StatusCode::kInternal,
       "Cannot unplace macro pin independent of its macro: m/in"},
      {"unplace fixed", cost_->UnplaceNode(kSink), absl::StatusCode::kInternal,
       "Cannot unplace fixed node: sink"},
      {"orient cell", cost_->UpdateMacroOrientation(kCell, "N"), absl::StatusCode::kInternal,
       "Can set orientation for macros only. Node name: s"},
      {"orient unknown", cost_->UpdateMacroOrientation(kMacro, "r90"),
       absl::StatusCode::kNotFound, "r90 is not one of expected orientation enums."},
      {"cell outside", cost_->UpdateNodeCoords(kCell, true, -0.0041, 0),
       absl::StatusCode::kOutOfRange, "Node s (-0.0041, 0) is outside of the placement area."},
      {"port outside", cost_->UpdateNodeCoords(kPort, true, 5, 1e7),
       absl::StatusCode::kOutOfRange,
       "Node port (5, 1e+07) is outside of the placement area."},
      {"macro outside", cost_->UpdateNodeCoords(kMacro, true, 4.99, 12.5),
       absl::StatusCode::kOutOfRange,
       "Can't place macro m at (4.99, 12.5). Exceeds the boundaries of the placement area."},
      // Non-finite coordinates are outside, whatever the node type.
      {"NaN", cost_->UpdateNodeCoords(kCell, true, std::nan(""), 5),
       absl::StatusCode::kOutOfRange, "Node s (nan, 5) is outside of the placement area."},
      {"NaN y", cost_->UpdateNodeCoords(kSoft, true, 5, std::nan("")),
       absl::StatusCode::kOutOfRange,
       "Node " + cost_->GetNodeName(kSoft) + " (5, nan) is outside of the placement area."},
      {"infinite", cost_->UpdateNodeCoords(kPort, true, -kInf, kInf),
       absl::StatusCode::kOutOfRange, "Node port (-inf, inf) is outside of the placement area."},
      {"macro NaN", cost_->UpdateNodeCoords(kMacro, true, 12, std::nan("")),
       absl::StatusCode::kOutOfRange,
       "Can't place macro m at (12, nan). Exceeds the boundaries of the placement area."},
      {"macro NaN x", cost_->UpdateNodeCoords(kMacro, true, -std::nan(""), 12),
       absl::StatusCode::kOutOfRange,
       "Can't place macro m at (nan, 12). Exceeds the boundaries of the placement area."},
      {"macro infinite", cost_->UpdateNodeCoords(kMacro, true, kInf, 12),
       absl::StatusCode::kOutOfRange,
       "Can't place macro m at (inf, 12). Exceeds the boundaries of the placement area."},
      {"by name", cost_->PlaceNodeByName("ghost", 0), absl::StatusCode::kNotFound, "ghost"},
      {"move by name", cost_->UpdateNodeCoordsByName("ghost", 0, 0),
       absl::StatusCode::kNotFound, "ghost"},
      {"fix by name", cost_->FixNodeCoordByName("ghost"), absl::StatusCode::kNotFound,
       "ghost"},
      {"unfix by name", cost_->UnfixNodeCoordByName("ghost"), absl::StatusCode::kNotFound,
       "ghost"},
      {"orient by name", cost_->UpdateMacroOrientationByName("ghost", "N"),
       absl::StatusCode::kNotFound, "ghost"},
  };
  // A cell at x = -0.0041 is refused because its centre lies more than the 0.004 threshold outside
  // the canvas; a macro at x = 4.99 is refused because its half width of 5 reaches past the left
  // edge by more than that.
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code(), c.code) << c.label;
    EXPECT_EQ(c.status.message(), c.message) << c.label;
  }
  // Nothing moved and the densities hold only the fixed cell.
  EXPECT_FALSE(node(kCell).IsPlaced());
  EXPECT_FALSE(node(kMacro).IsPlaced());
  EXPECT_FALSE(node(kPort).IsPlaced());
  // Only "sink" (2 x 2) covers the grid: 4 / 100.
  EXPECT_DOUBLE_EQ(DensitySum(), 4.0 / 100);
}

// A node marked fixed but unplaced may take one location; after that the fixed flag refuses moves
// until the node is unfixed.
TEST_F(PlacementCostTest, FixedUnplacedNodeCanMoveOnceThenStaysFixed) {
  EXPECT_TRUE(node(kFixedUnplaced).fixed);
  ASSERT_TRUE(cost_->UpdateNodeCoords(kFixedUnplaced, true, 30, 30).ok());
  EXPECT_TRUE(node(kFixedUnplaced).IsPlaced());
  EXPECT_TRUE(node(kFixedUnplaced).fixed);
  EXPECT_EQ(cost_->UpdateNodeCoords(kFixedUnplaced, true, 31, 30).message(),
            "Cannot place fixed node: fixed");
  ASSERT_TRUE(cost_->UnfixNodeCoordByName("fixed").ok());
  // Once unfixed, the node moves freely; fixing it by name and then again by index both succeed.
  EXPECT_TRUE(cost_->UpdateNodeCoords(kFixedUnplaced, true, 31, 30).ok());
  EXPECT_EQ(node(kFixedUnplaced).x, 31);
  ASSERT_TRUE(cost_->FixNodeCoordByName("fixed").ok());
  ASSERT_TRUE(cost_->FixNodeCoord(kFixedUnplaced).ok());  // fixing twice is fine
}

TEST_F(PlacementCostTest, PortSnapsToItsSide) {
  // With the snap flag set, a TOP-side port keeps its x and moves its y to the canvas height minus
  // 0.001; without the flag the given y is kept.
  ASSERT_TRUE(cost_->UpdateNodeCoords(kPort, true, 5, 3).ok());
  EXPECT_EQ(node(kPort).x, 5);
  EXPECT_EQ(node(kPort).y, 100 - 0.001);
  ASSERT_TRUE(cost_->UpdateNodeCoords(kPort, false, 5, 3).ok());
  EXPECT_EQ(node(kPort).y, 3);
  ASSERT_TRUE(cost_->UpdateNodeCoordsByName("port", 7, 3).ok());  // by name snaps
  EXPECT_EQ(node(kPort).y, 100 - 0.001);
  // A standard cell never snaps.
  ASSERT_TRUE(cost_->UpdateNodeCoords(kCell, true, 5, 3).ok());
  EXPECT_EQ(node(kCell).y, 3);
}

TEST_F(PlacementCostTest, HardMacroBoundaryFollowsOrientation) {
  // Unturned, the 10 x 4 macro has half extents 5 and 2, so its centre may range over x in [5, 95]
  // and y in [2, 98], with up to the 0.004 threshold of slack; 95.0041 is past it. Turned E, the
  // half extents swap to 2 and 5.
  EXPECT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 5, 2).ok());
  EXPECT_FALSE(cost_->UpdateNodeCoords(kMacro, true, 4.99, 2).ok());
  EXPECT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 95, 98).ok());
  EXPECT_FALSE(cost_->UpdateNodeCoords(kMacro, true, 95.0041, 98).ok());
  ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, "E").ok());
  // 2 - 0.004 and 5 - 0.004 sit exactly at the slack; 0.0001 further out is refused.
  EXPECT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 2 - 0.004, 5 - 0.004).ok());
  EXPECT_FALSE(cost_->UpdateNodeCoords(kMacro, true, 2 - 0.0041, 50).ok());
  EXPECT_FALSE(cost_->UpdateNodeCoords(kMacro, true, 50, 4.99).ok());
  // A soft macro is a point.
  EXPECT_TRUE(cost_->UpdateNodeCoords(kSoft, true, 0, 0).ok());
}

TEST_F(PlacementCostTest, OverlapThresholdAndBoundarySwitch) {
  // A cell's centre may lie up to the threshold outside the canvas, so -0.004 passes. A threshold
  // of -1 turns the slack into a margin of 1 inside the edge, so 0.5 fails and 1 passes; with the
  // check switched off, any location is accepted.
  EXPECT_TRUE(cost_->UpdateNodeCoords(kCell, true, -0.004, 0).ok());
  cost_->SetOverlapThreshold(-1);
  EXPECT_FALSE(cost_->UpdateNodeCoords(kCell, true, 0.5, 50).ok());
  EXPECT_TRUE(cost_->UpdateNodeCoords(kCell, true, 1, 50).ok());
  cost_->SetCanvasBoundaryCheck(false);
  EXPECT_TRUE(cost_->UpdateNodeCoords(kCell, true, -500, 50).ok());
  EXPECT_EQ(node(kCell).x, -500);
}

TEST_F(PlacementCostTest, PlaceNodeAtCellCentre) {
  // PlaceNode puts the node at the centre of the cell; index = row * 10 + column, so cell 23 is
  // column 3, row 2, with centre (35, 25).
  ASSERT_TRUE(cost_->PlaceNode(kCell, 0).ok());
  EXPECT_EQ(node(kCell).x, 5);
  EXPECT_EQ(node(kCell).y, 5);
  ASSERT_TRUE(cost_->PlaceNodeByName("s", 23).ok());
  EXPECT_EQ(node(kCell).x, 35);
  EXPECT_EQ(node(kCell).y, 25);
  // Placing snaps ports.
  ASSERT_TRUE(cost_->PlaceNode(kPort, 0).ok());
  // Placing through a cell index snaps the port to its side, as UpdateNodeCoords does with the
  // flag set.
  EXPECT_EQ(node(kPort).y, 100 - 0.001);
}

TEST_F(PlacementCostTest, MacroCarriesAndTurnsItsPins) {
  // Pins follow the macro at its centre plus their offset: (50, 50) + (2, 1) = (52, 51) and (50,
  // 50) + (-3, 0.5) = (47, 50.5).
  ASSERT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 50, 50).ok());
  EXPECT_EQ(node(kPinOut).x, 52);
  EXPECT_EQ(node(kPinOut).y, 51);
  EXPECT_EQ(node(kPinIn).x, 47);
  EXPECT_EQ(node(kPinIn).y, 50.5);
  struct Case {
    const char* name;
    int value;
    double out_x, out_y;  // offset (2, 1) turned
  };
  // Each orientation name, the enum value it stores and where it turns the (2, 1) offset; E, for
  // example, maps it to (1, -2), and NORMAL stores 0, which reads back as "N".
  for (const Case& c : {Case{"R90", 6, -1, 2}, Case{"FN", 1, -2, 1}, Case{"S", 2, -2, -1},
                        Case{"FS", 3, 2, -1}, Case{"E", 4, 1, -2}, Case{"FE", 5, -1, -2},
                        Case{"FW", 7, 1, 2}, Case{"NORMAL", 0, 2, 1}}) {
    ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, c.name).ok()) << c.name;
    EXPECT_EQ(node(kMacro).netlist_entry->orientation(), c.value) << c.name;
    EXPECT_EQ(node(kPinOut).x, 50 + c.out_x) << c.name;
    EXPECT_EQ(node(kPinOut).y, 50 + c.out_y) << c.name;
  }
  EXPECT_EQ(cost_->GetMacroOrientation(kMacro), "N");

  // A fixed macro may turn; it stays where it is.
  ASSERT_TRUE(cost_->FixNodeCoord(kMacro).ok());
  // Fixing the macro does not mark its pins fixed.
  EXPECT_FALSE(node(kPinOut).fixed);
  ASSERT_TRUE(cost_->UpdateMacroOrientationByName("m", "W").ok());
  EXPECT_EQ(cost_->GetMacroOrientation(kMacro), "W");
  EXPECT_EQ(node(kMacro).x, 50);
  // W turns (2, 1) to (-1, 2), so the pin sits at x = 49 while the fixed macro stays at 50.
  EXPECT_EQ(node(kPinOut).x, 49);

  // The same orientation again changes nothing, not even the stale mark.
  cost_->congestion_grid().UpdateCongestionIfStale();
  ASSERT_FALSE(cost_->congestion_grid().congestion_stale());
  ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, "R90").ok());
  EXPECT_FALSE(cost_->congestion_grid().congestion_stale());
  ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, "N").ok());
  EXPECT_TRUE(cost_->congestion_grid().congestion_stale());
}

TEST_F(PlacementCostTest, MovesMarkCongestionStale) {
  cost_->congestion_grid().UpdateCongestionIfStale();
  ASSERT_FALSE(cost_->congestion_grid().congestion_stale());
  // A refused move leaves the congestion fresh; accepted moves and unplacing mark it stale.
  ASSERT_FALSE(cost_->UpdateNodeCoords(kCell, true, -1, 0).ok());
  EXPECT_FALSE(cost_->congestion_grid().congestion_stale());  // refused: nothing changes
  ASSERT_TRUE(cost_->UpdateNodeCoords(kCell, true, 1, 1).ok());
  EXPECT_TRUE(cost_->congestion_grid().congestion_stale());
  cost_->congestion_grid().UpdateCongestionIfStale();
  ASSERT_TRUE(cost_->UnplaceNode(kCell).ok());
  EXPECT_TRUE(cost_->congestion_grid().congestion_stale());
}

TEST_F(PlacementCostTest, UnplaceKeepsGridAndPinsConsistent) {
  // base holds only "sink"; the 10 x 4 macro adds 40 / 100, turning keeps that total, and
  // unplacing removes it without leaving any cell below zero.
  const double base = DensitySum();  // the placed cell "sink"
  ASSERT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 50, 50).ok());
  EXPECT_NEAR(DensitySum(), base + 40.0 / 100, 1e-12);
  // Turning changes the footprint; the densities follow.
  ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, "E").ok());
  EXPECT_NEAR(DensitySum(), base + 40.0 / 100, 1e-12);
  ASSERT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 20, 70).ok());
  ASSERT_TRUE(cost_->UnplaceNode(kMacro).ok());
  EXPECT_NEAR(DensitySum(), base, 1e-12);
  for (double d : cost_->placement_grid().grid_cells_density()) EXPECT_GE(d, -1e-12);
  EXPECT_FALSE(node(kMacro).IsPlaced());
  EXPECT_FALSE(node(kPinOut).IsPlaced());
  EXPECT_FALSE(node(kPinIn).IsPlaced());
  // An unplaced pin's coordinates are reset to kUnplacedCoord.
  EXPECT_EQ(node(kPinIn).y, kUnplacedCoord);
  // Unplacing a macro that is already unplaced succeeds and changes nothing.
  EXPECT_TRUE(cost_->UnplaceNode(kMacro).ok());  // already unplaced
  // No cell keeps a hard-macro entry once the macro is unplaced.
  EXPECT_THAT(cost_->placement_grid().hard_macros_in_cell(),
              Each(::testing::IsEmpty()));
}

// Turning a placed macro by 90 degrees changes the cells its footprint
// covers; the densities and hard-macro sets must then be what a rebuild from
// scratch gives, and stay so through later moves.
TEST_F(PlacementCostTest, TurningAPlacedMacroMovesItsFootprint) {
  struct GridState {
    std::vector<double> densities;
    std::vector<SmallIndexSet> hard_macros;
  };
  auto state = [this] {
    return GridState{cost_->placement_grid().grid_cells_density(),
                     cost_->placement_grid().hard_macros_in_cell()};
  };
  // SetPlacementGrid with the same counts rebuilds the densities and hard-macro sets from the node
  // records, so any drift in the step-by-step updates shows up as a difference.
  auto expect_as_rebuilt = [&](const char* label) {
    const GridState kept = state();
    ASSERT_TRUE(cost_->SetPlacementGrid(10, 10).ok());  // rebuilds
    const GridState rebuilt = state();
    ASSERT_EQ(kept.densities.size(), rebuilt.densities.size());
    for (size_t i = 0; i < kept.densities.size(); ++i) {
      EXPECT_NEAR(kept.densities[i], rebuilt.densities[i], 1e-12) << label << " cell " << i;
    }
    EXPECT_EQ(kept.hard_macros, rebuilt.hard_macros) << label;
  };
  // 10 x 4 at (55, 52): N covers only cell (5, 5); E (4 x 10) reaches into
  // cell (5, 4) as well.
  ASSERT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 55, 52).ok());
  ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, "E").ok());
  // Turned E, the footprint is 4 x 10 over x 53 to 57 and y 47 to 57: cell 45 (column 5, row 4)
  // gets 4 x 3 = 12 of its 100, and cell 55 gets 4 x 7 = 28.
  EXPECT_NEAR(cost_->placement_grid().grid_cells_density()[45], 0.12, 1e-12);
  EXPECT_NEAR(cost_->placement_grid().grid_cells_density()[55], 0.28, 1e-12);
  expect_as_rebuilt("turned");
  ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, "FW").ok());  // E to FW: same footprint
  expect_as_rebuilt("turned again");
  ASSERT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 25, 25).ok());
  expect_as_rebuilt("moved");
  ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, "S").ok());
  ASSERT_TRUE(cost_->UnplaceNode(kMacro).ok());
  expect_as_rebuilt("unplaced");
  // An unplaced macro turns without touching the grid.
  ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, "W").ok());
  expect_as_rebuilt("turned unplaced");
  EXPECT_NEAR(DensitySum(), 4.0 / 100, 1e-12);  // only the cell "sink"
}

TEST_F(PlacementCostTest, UnplaceAllLeavesFixedNodes) {
  ASSERT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 50, 50).ok());
  ASSERT_TRUE(cost_->UpdateNodeCoords(kCell, true, 10, 10).ok());
  ASSERT_TRUE(cost_->FixNodeCoord(kSink).ok());
  // UnplaceAllNodes spares only fixed nodes: the macro, its pins and the cell lose their
  // locations, while "sink" keeps its location and its 4 / 100 density.
  cost_->UnplaceAllNodes();
  EXPECT_FALSE(node(kMacro).IsPlaced());
  EXPECT_FALSE(node(kPinOut).IsPlaced());
  EXPECT_FALSE(node(kCell).IsPlaced());
  EXPECT_TRUE(node(kSink).IsPlaced());
  EXPECT_TRUE(node(kSink).fixed);
  EXPECT_NEAR(DensitySum(), 4.0 / 100, 1e-12);
}

// --- Wirelength -----------------------------------------------------------

TEST_F(PlacementCostTest, WirelengthOfUnplacedNets) {
  // Drivers: m/out, s, port. Nothing but "sink" is placed.
  EXPECT_EQ(cost_->GetWirelength(), 3 * 200);
  // Each unplaced net costs the canvas half-perimeter 100 + 100 = 200 times its weight of 1;
  // GetCost scales 600 by the normaliser 1 / (200 * 3) to get 1.
  EXPECT_DOUBLE_EQ(cost_->GetCost(), 600.0 / (200 * 3));
  // A placed driver with an unplaced sink counts (W + H) x weight.
  ASSERT_TRUE(cost_->UpdateNodeCoords(kCell, true, 10, 10).ok());
  // s drives the port, which is still unplaced, so its net keeps the full 200.
  EXPECT_EQ(cost_->GetWirelength(), 3 * 200);
  ASSERT_TRUE(cost_->UpdateNodeCoords(kPort, false, 10, 20).ok());
  ASSERT_TRUE(cost_->UpdateNodeCoords(kMacro, true, 50, 50).ok());
  // s: box (10,10)-(20,20) = 20; port -> m/in (47, 50.5): 37 + 30.5; m/out (52, 51) -> s.
  EXPECT_DOUBLE_EQ(cost_->GetWirelength(), 20 + 67.5 + (42 + 41));
  // Turning the macro moves its pins and changes the wirelength.
  ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, "S").ok());
  // S turns (2, 1) to (-2, -1) and (-3, 0.5) to (3, -0.5): m/out at (48, 49) spans 38 + 39 to s at
  // (10, 10), and m/in at (53, 49.5) spans 43 + 29.5 to the port at (10, 20).
  EXPECT_DOUBLE_EQ(cost_->GetWirelength(), 20 + (43 + 29.5) + (38 + 39));
}

TEST(WirelengthTest, WeightedBoxes) {
  NetlistGraphBuilder graph;
  graph.Node("a", "STDCELL").Size(1, 1).Drives({"b", "c"}).Float("weight", 2).At(0, 0);
  graph.Node("b", "STDCELL").Size(1, 1).At(3, 1);
  graph.Node("c", "STDCELL").Size(1, 1).At(1, 4);
  graph.Node("d", "STDCELL").Size(1, 1).Drives({"e"}).Float("weight", 2).At(10, 10);
  graph.Node("e", "STDCELL").Size(1, 1).At(11, 11);
  graph.Node("f", "STDCELL").Size(1, 1).Drives({"g"}).At(5, 5);
  graph.Node("g", "STDCELL").Size(1, 1).At(5, 5);
  auto cost = MakeCost(graph);
  // a's weight-2 box over (0, 0), (3, 1) and (1, 4) is 3 + 4 = 7, giving 14; d's box of 1 + 1
  // gives 4; f and g share one spot and give 0; the total is 18.
  EXPECT_EQ(cost->GetWirelength(), 18);
  EXPECT_EQ(cost->NetsWirelength({}), 18);
  // An empty list sums every net; otherwise the listed nodes choose the nets: node 1 reaches only
  // a's net (14), and nodes 1, 2 and 4 reach the nets of a and d (14 + 4).
  EXPECT_EQ(cost->NetsWirelength({1}), 14);
  EXPECT_EQ(cost->NetsWirelength({1, 2, 4}), 18);
  EXPECT_EQ(cost->NetsWirelength({5}), 0);
}

TEST(WirelengthTest, EmptyNetlist) {
  auto cost = MakeCost(NetlistGraphBuilder());
  // With no nodes the wirelength is 0, the normaliser stays 1 and the canvas keeps its smallest
  // size of 0.001 x 0.001.
  EXPECT_EQ(cost->GetWirelength(), 0);
  EXPECT_EQ(cost->GetCost(), 0);
  EXPECT_EQ(cost->wirelength_normalizer(), 1);
  EXPECT_THAT(cost->GetCanvasWidthHeight(), Pair(0.001, 0.001));
}

TEST_F(PlacementCostTest, IncrementalWirelengthFollowsEveryChange) {
  ASSERT_TRUE(cost_->UpdateNodeCoords(kCell, true, 10, 10).ok());
  cost_->SetUseIncrementalCost(true);
  EXPECT_TRUE(cost_->GetUseIncrementalCost());
  EXPECT_TRUE(cost_->congestion_grid().incremental_congestion());
  // A fixed seed keeps the 200 random steps repeatable; each step unplaces, turns or moves one
  // node, and the cached wirelength must match a full recount after every step.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coord(10, 90);
  const char* orientations[] = {"N", "FN", "S", "FS", "E", "FE", "W", "FW"};
  for (int step = 0; step < 200; ++step) {
    // Targets cycle through five nodes, and only the macro is ever turned.
    const int32_t target = std::vector<int32_t>{kMacro, kCell, kPort, kSoft, kSink}[step % 5];
    switch (random() % 4) {
      case 0:
        ASSERT_TRUE(cost_->UnplaceNode(target).ok());
        break;
      case 1:
        ASSERT_TRUE(cost_->UpdateMacroOrientation(kMacro, orientations[random() % 8]).ok());
        break;
      default:
        // random() % 2 picks the snap flag.
        ASSERT_TRUE(cost_->UpdateNodeCoords(target, random() % 2, coord(random),
                                            coord(random)).ok());
    }
    ASSERT_NEAR(cost_->GetWirelength(), cost_->NetsWirelength({}), 1e-9) << step;
  }
  cost_->UnplaceAllNodes();
  EXPECT_NEAR(cost_->GetWirelength(), cost_->NetsWirelength({}), 1e-9);
  // GetCost is still the wirelength times the normaliser in incremental mode.
  EXPECT_NEAR(cost_->GetCost(), cost_->GetWirelength() * cost_->wirelength_normalizer(),
              1e-12);

  // Switching off goes back to the full sum; on again recomputes the cache.
  cost_->SetUseIncrementalCost(false);
  EXPECT_FALSE(cost_->congestion_grid().incremental_congestion());
  ASSERT_TRUE(cost_->UpdateNodeCoords(kCell, true, 50, 50).ok());
  cost_->SetUseIncrementalCost(true);
  // Switching on again recomputes the cache, so the move made while it was off is counted.
  EXPECT_EQ(cost_->GetWirelength(), cost_->NetsWirelength({}));
}

// The cached wirelength counts unplaced nets with the canvas's W + H: a
// canvas change while incremental cost is on must refresh it.
TEST_F(PlacementCostTest, IncrementalWirelengthFollowsCanvasChanges) {
  ASSERT_TRUE(cost_->UpdateNodeCoords(kCell, true, 10, 10).ok());
  cost_->SetUseIncrementalCost(true);
  ASSERT_EQ(cost_->GetWirelength(), 3 * 200);
  // Unplaced nets now cost 300 + 500 = 800 each and the normaliser follows, so GetCost is 2400 /
  // (800 * 3) = 1.
  ASSERT_TRUE(cost_->SetCanvasSize(300, 500).ok());
  EXPECT_EQ(cost_->GetWirelength(), 3 * 800);
  EXPECT_EQ(cost_->GetWirelength(), cost_->NetsWirelength({}));
  EXPECT_DOUBLE_EQ(cost_->GetCost(), 1.0);
  // A refused canvas leaves the cache alone.
  ASSERT_FALSE(cost_->SetCanvasSize(0, 500).ok());
  EXPECT_EQ(cost_->GetWirelength(), 3 * 800);
}

// A net whose driver lists the macro itself (not one of its pins) must be
// re-costed when the macro moves.
TEST(WirelengthTest, NetReachingAMacroDirectlyFollowsTheMacro) {
  NetlistGraphBuilder graph;
  graph.Node("m", "MACRO").Size(4, 4).At(10, 10);                                       // 0
  graph.Node("d", "STDCELL").Size(1, 1).Drives({"m", "s"}).At(1, 1);                    // 1
  graph.Node("m/out", "MACRO_PIN").Text("macro_name", "m").Offset(1, 0).Drives({"s"});  // 2
  graph.Node("s", "STDCELL").Size(1, 1).At(30, 30);                                     // 3
  auto cost = MakeCost(graph);
  ASSERT_TRUE(cost->SetCanvasSize(100, 100).ok());
  // Node 0's drivers are d, whose net lists the macro node itself, and m/out, its pin.
  EXPECT_THAT(DriversOfNode(cost->net_index(), 0), ElementsAre(1, 2));
  cost->SetUseIncrementalCost(true);
  // A move, a turn and an unplace of the macro must each re-cost both nets.
  ASSERT_TRUE(cost->UpdateNodeCoords(0, true, 50, 60).ok());
  EXPECT_EQ(cost->GetWirelength(), cost->NetsWirelength({}));
  ASSERT_TRUE(cost->UpdateMacroOrientation(0, "S").ok());
  EXPECT_EQ(cost->GetWirelength(), cost->NetsWirelength({}));
  ASSERT_TRUE(cost->UnplaceNode(0).ok());
  EXPECT_EQ(cost->GetWirelength(), cost->NetsWirelength({}));
}

// A macro carries along every node in its input_indices and fan-out list,
// not only its pins: here a cell whose net reaches the macro node itself and
// a cell the netlist lists as an input of the macro. Their densities follow
// them through moves, turns and unplacing.
TEST(CarriedNodesTest, KeepTheirDensities) {
  NetlistGraphBuilder graph;
  // The macro drives e directly and d's net reaches the macro node, so both cells are carried with
  // the macro.
  graph.Node("m", "MACRO").Size(4, 6).Drives({"e"}).At(10, 10);                         // 0
  graph.Node("d", "STDCELL").Size(3, 3).Drives({"m", "s"}).At(50, 50);                  // 1
  graph.Node("e", "STDCELL").Size(2, 2).At(70, 70);                                     // 2
  graph.Node("m/out", "MACRO_PIN").Text("macro_name", "m").Offset(1, 0).Drives({"s"});  // 3
  graph.Node("s", "STDCELL").Size(1, 1).At(30, 30);                                     // 4
  auto cost = MakeCost(graph);
  ASSERT_TRUE(cost->SetCanvasSize(100, 100).ok());
  auto expect_as_rebuilt = [&cost](const std::string& label) {
    const std::vector<double> kept = cost->placement_grid().grid_cells_density();
    ASSERT_TRUE(cost->SetPlacementGrid(10, 10).ok());  // rebuilds
    const std::vector<double>& rebuilt = cost->placement_grid().grid_cells_density();
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_NEAR(kept[i], rebuilt[i], 1e-12) << label << " cell " << i;
    }
  };
  // Loading put both cells onto the macro.
  EXPECT_EQ(cost->nodes()[1].x, 10);
  EXPECT_EQ(cost->nodes()[2].y, 10);
  cost->SetUseIncrementalCost(true);
  // Moving the macro takes d and e to its centre at (65, 45).
  ASSERT_TRUE(cost->UpdateNodeCoords(0, true, 65, 45).ok());
  EXPECT_EQ(cost->nodes()[1].x, 65);
  EXPECT_EQ(cost->nodes()[2].y, 45);
  expect_as_rebuilt("moved");
  ASSERT_TRUE(cost->UpdateNodeCoords(1, true, 20, 80).ok());  // on its own
  ASSERT_TRUE(cost->UpdateMacroOrientation(0, "E").ok());     // pulls it back
  EXPECT_EQ(cost->nodes()[1].x, 65);
  expect_as_rebuilt("turned");
  // Unplacing the macro also unplaces both carried cells.
  ASSERT_TRUE(cost->UnplaceNode(0).ok());
  EXPECT_FALSE(cost->nodes()[1].IsPlaced());
  EXPECT_FALSE(cost->nodes()[2].IsPlaced());
  expect_as_rebuilt("unplaced");
  EXPECT_NEAR(cost->GetWirelength(), cost->NetsWirelength({}), 1e-9);
}

// --- Unbloating ---------------------------------------------------------------

TEST(ResizeTest, HardAndSoftMacros) {
  NetlistGraphBuilder graph;
  graph.Node("hard", "MACRO").Size(12, 13);
  graph.Node("Grp_soft", "MACRO").Size(8, 8);
  graph.Node("cell", "STDCELL").Size(1, 1);
  auto cost = MakeCost(graph);
  const double area = cost->GetArea();
  // Hard macros change by (-2, -3): 12 x 13 = 156 becomes 10 x 10 = 100, which is 56 less; the
  // soft macro and the cell stay as they are.
  cost->ResizeHardMacros(-2, -3);
  EXPECT_EQ(cost->netlist().node(0).dimension().width(), 10);
  EXPECT_EQ(cost->netlist().node(0).dimension().height(), 10);
  EXPECT_EQ(cost->netlist().node(1).dimension().height(), 8);
  EXPECT_EQ(cost->GetArea(), area - 56);
  // Only soft macro heights scale: 8 x 8 = 64 becomes 8 x 2 = 16, which is 48 less.
  cost->ScaleSoftMacroHeights(0.25);
  EXPECT_EQ(cost->netlist().node(1).dimension().width(), 8);
  EXPECT_EQ(cost->netlist().node(1).dimension().height(), 2);
  EXPECT_EQ(cost->GetArea(), area - 56 - 48);
  EXPECT_EQ(cost->netlist().node(2).dimension().width(), 1);
}

// UnplaceAllNodes writes the unplaced records and rebuilds the grids (so
// that running out of memory can put everything back); it ends in the state
// that unplacing node by node and then rebuilding gives, the incremental
// cached wirelength and routing maps included, to the bit.
TEST(UnplaceAllNodesTest, EndsAsUnplacingEachNodeAndRebuilding) {
  SyntheticNetlistOptions options;
  options.num_macros = 12;
  options.num_stdcells = 300;
  const NetlistGraphBuilder graph = MakeSyntheticNetlist(options);
  std::unique_ptr<PlacementCost> all = MakeCost(graph);
  std::unique_ptr<PlacementCost> each = MakeCost(graph);
  // Both models start alike: incremental cost on, "c7" fixed, and congestion computed through
  // GetCongestionCost, so the routing maps hold values before any unplacing.
  for (PlacementCost* cost : {all.get(), each.get()}) {
    cost->SetUseIncrementalCost(true);
    // A fixed node stays placed.
    ASSERT_TRUE(cost->FixNodeCoord(cost->GetNodeIndex("c7")).ok());
    ASSERT_GT(cost->GetCongestionCost(), 0);
  }
  all->UnplaceAllNodes();
  for (const NetlistNode& node : each->nodes()) {
    // Macro pins are skipped because unplacing a pin on its own is refused; they follow their
    // macro.
    if (node.IsPlaced() && !node.fixed && !node.IsMacroPin()) {
      ASSERT_TRUE(each->UnplaceNode(node.id).ok());
    }
  }
  // Rebuilding after the loop matches the rebuild that UnplaceAllNodes performs.
  each->RebuildGrids();
  ASSERT_EQ(all->NumNodes(), each->NumNodes());
  for (int32_t i = 0; i < all->NumNodes(); ++i) {
    const NetlistNode& a = all->nodes()[i];
    const NetlistNode& b = each->nodes()[i];
    // The comparisons are exact: the two paths must agree to the bit, not within a tolerance.
    EXPECT_TRUE(a.x == b.x && a.y == b.y && a.fixed == b.fixed) << i;
  }
  // The fixed node is still placed after UnplaceAllNodes.
  EXPECT_TRUE(all->IsNodePlaced(all->GetNodeIndex("c7")));
  EXPECT_EQ(all->GetWirelength(), each->GetWirelength());
  EXPECT_EQ(all->placement_grid().grid_cells_density(),
            each->placement_grid().grid_cells_density());
  EXPECT_EQ(all->GetDensityCost(), each->GetDensityCost());
  EXPECT_EQ(all->GetCongestionCost(), each->GetCongestionCost());
  EXPECT_EQ(all->GetHorizontalRoutingCongestion(), each->GetHorizontalRoutingCongestion());
  EXPECT_EQ(all->GetVerticalRoutingCongestion(), each->GetVerticalRoutingCongestion());
}

// A FinalChange span marks the object only when an exception leaves it.
TEST_F(PlacementCostTest, FinalChangeMarksTheObjectWhenAnExceptionLeavesIt) {
  { PlacementCost::FinalChange change(*cost_); }
  // A span that ends normally leaves the object unmarked.
  EXPECT_FALSE(cost_->change_cut_short());
  try {
    // A span that begins while another exception is being handled counts
    // only the exceptions that leave it.
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    PlacementCost::FinalChange change(*cost_);
  }
  // The bad_alloc that was being handled when that span began never left the span, so there is no
  // mark.
  EXPECT_FALSE(cost_->change_cut_short());
  try {
    PlacementCost::FinalChange change(*cost_);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  // The span was destroyed while the bad_alloc unwound through it, which sets change_cut_short.
  EXPECT_TRUE(cost_->change_cut_short());
}

}  // namespace
}  // namespace veldrana
