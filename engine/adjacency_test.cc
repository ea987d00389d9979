/*
 * Tests PlacementCost's macro and clustered-port adjacency queries on small netlists made with
 * NetlistGraphBuilder, each placed on a 100 x 100 canvas cut into a 10 x 10 grid. Matrices are
 * compared flat in row-major order, so a two-macro result (0, x, x, 0) means both off-diagonal
 * entries hold x. The cases cover weighting, truncation after each addition, self-connections,
 * large sums, an empty macro set, broken preconditions, cluster order and the error for an
 * unplaced port.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/logging.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Places the netlist on that canvas and grid; value() means a netlist the builder rejects stops
// here and never reaches the queries.
std::unique_ptr<PlacementCost> Build(const NetlistGraphBuilder& graph) {
  return graph.Build(100, 100, 10, 10).value();
}

// Gives the macro matrix, with CHECK_OK ending the run on any error status, so only netlists meant
// to be valid go through this helper.
std::vector<int64_t> Macro(const PlacementCost& plc) {
  absl::StatusOr<std::vector<int64_t>> matrix = plc.GetMacroAdjacency();
  CHECK_OK(matrix.status());
  return *matrix;
}

// Macros A (0) and B (3), each with an output pin (weight given) and an
// input pin: A_out 1, A_in 2, B_out 4, B_in 5.
NetlistGraphBuilder TwoMacros(double a_weight, double b_weight, bool b_drives_a) {
  NetlistGraphBuilder g;
  for (const char* name : {"A", "B"}) {
    const std::string macro(name);
    NetlistGraphBuilder::SetLocation(g.AddMacro(macro, 10, 10), macro == "A" ? 20 : 70, 50);
    corvane::NodeDef& out = g.AddMacroPin(macro + "_out", macro, 5, 0);
    NetlistGraphBuilder::SetFloat(out, "weight", macro == "A" ? a_weight : b_weight);
    // A_out always drives B_in, so A's fan-out gives B a_weight; B_out drives A_in only when
    // b_drives_a, and that adds b_weight from B's side to the same two entries.
    if (macro == "A") NetlistGraphBuilder::Drive(out, "B_in");
    if (macro == "B" && b_drives_a) NetlistGraphBuilder::Drive(out, "A_in");
    g.AddMacroPin(macro + "_in", macro, -5, 0);
  }
  return g;
}

TEST(MacroAdjacencyTest, WeightedSymmetricCounts) {
  EXPECT_THAT(Macro(*Build(TwoMacros(2, 1, false))), ElementsAre(0, 2, 2, 0));
  // Trace: macro A adds 2 to entries (0,1) and (1,0), then macro B adds its weight 1 to both,
  // giving 3.
  EXPECT_THAT(Macro(*Build(TwoMacros(2, 1, true))), ElementsAre(0, 3, 3, 0));
  // Truncation toward zero at every addition.
  EXPECT_THAT(Macro(*Build(TwoMacros(0.875, 0.875, false))), ElementsAre(0, 0, 0, 0));
}

TEST(MacroAdjacencyTest, TruncatesAfterEveryAddition) {
  // A has two output pins, each driving one pin of B.
  for (const auto& [weight, expected] : std::vector<std::pair<double, int64_t>>{
           {1.75, 2}, {0.5, 0}, {2.5, 4}}) {
    // Both pins add to the one count for B, truncated after each step: 1.75 goes 0 to 1 to
    // trunc(2.75) = 2, 2.5 goes 2 to trunc(4.5) = 4, and 0.5 truncates to 0 both times.
    NetlistGraphBuilder g;
    NetlistGraphBuilder::SetLocation(g.AddMacro("A", 10, 10), 20, 50);
    for (const char* pin : {"A_o1", "A_o2"}) {
      corvane::NodeDef& out = g.AddMacroPin(pin, "A", 5, 0);
      NetlistGraphBuilder::SetFloat(out, "weight", weight);
      NetlistGraphBuilder::Drive(out, std::string(pin) == "A_o1" ? "B_i1" : "B_i2");
    }
    NetlistGraphBuilder::SetLocation(g.AddMacro("B", 10, 10), 70, 50);
    g.AddMacroPin("B_i1", "B", -5, 0);
    g.AddMacroPin("B_i2", "B", -5, 1);
    EXPECT_THAT(Macro(*Build(g)), ElementsAre(0, expected, expected, 0)) << weight;
  }
}

TEST(MacroAdjacencyTest, SelfConnectionAddsTwiceOnTheDiagonal) {
  NetlistGraphBuilder g;
  NetlistGraphBuilder::SetLocation(g.AddMacro("A", 10, 10), 20, 50);
  corvane::NodeDef& out = g.AddMacroPin("A_out", "A", 5, 0);
  NetlistGraphBuilder::SetFloat(out, "weight", 3);
  NetlistGraphBuilder::Drive(out, "A_in");
  g.AddMacroPin("A_in", "A", -5, 0);
  // The count for A is 3, and A's position 0 is both source and target, so AddCounts adds 3 to
  // entry (0,0) twice.
  EXPECT_THAT(Macro(*Build(g)), ElementsAre(6));
}

TEST(MacroAdjacencyTest, LargeWeightsDoNotOverflow) {
  // 2^32 is exact in single precision; four connections sum to 2^34.
  NetlistGraphBuilder g;
  NetlistGraphBuilder::SetLocation(g.AddMacro("A", 10, 10), 20, 50);
  for (int i = 0; i < 4; ++i) {
    corvane::NodeDef& out = g.AddMacroPin("A_o" + std::to_string(i), "A", 5, 0);
    NetlistGraphBuilder::SetFloat(out, "weight", 4294967296.0);
    NetlistGraphBuilder::Drive(out, "B_in");
  }
  NetlistGraphBuilder::SetLocation(g.AddMacro("B", 10, 10), 70, 50);
  g.AddMacroPin("B_in", "B", -5, 0);
  const int64_t sum = int64_t{1} << 34;
  // 2^34 lies beyond the int32 range, so this checks that the counts keep full 64-bit values.
  EXPECT_THAT(Macro(*Build(g)), ElementsAre(0, sum, sum, 0));
}

TEST(MacroAdjacencyTest, NoMacros) {
  NetlistGraphBuilder g;
  NetlistGraphBuilder::SetLocation(g.AddPort("p"), 0, 0);
  std::unique_ptr<PlacementCost> plc = Build(g);
  // With no macros the macro query gives a 0 x 0 matrix; the clustered query still has one cluster
  // for the port at cell 0, a 1 x 1 matrix whose port drives nothing.
  EXPECT_THAT(Macro(*plc), IsEmpty());
  absl::StatusOr<PlacementCost::MacroPortAdjacency> clustered =
      plc->GetMacroAndClusteredPortAdjacency();
  ASSERT_TRUE(clustered.ok());
  EXPECT_THAT(clustered->matrix, ElementsAre(0));
  EXPECT_THAT(clustered->cluster_cells, ElementsAre(0));
}

TEST(MacroAdjacencyTest, BrokenPreconditionsFailWithoutAborting) {
  {
    // A macro with inputs of its own: its fan-out list starts with a cell.
    NetlistGraphBuilder g;
    corvane::NodeDef& macro = g.AddMacro("A", 10, 10);
    NetlistGraphBuilder::SetLocation(macro, 20, 50);
    // Driving c straight from the macro puts a non-pin into the macro's fan-out list. The macro
    // query checks each fan-out's type before anything else, so the pin-type message is the one
    // expected.
    NetlistGraphBuilder::Drive(macro, "c");
    NetlistGraphBuilder::Drive(g.AddMacroPin("A_out", "A", 5, 0), "c");
    g.AddStdCell("c", 1, 1);
    const absl::StatusOr<std::vector<int64_t>> matrix = Build(g)->GetMacroAdjacency();
    EXPECT_EQ(matrix.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(matrix.status().message(), "pin_node.type() == NetlistNodeProto::MACRO_PIN");
  }
  {
    // A pin whose "macro" is a standard cell.
    NetlistGraphBuilder g;
    NetlistGraphBuilder::SetLocation(g.AddMacro("A", 10, 10), 20, 50);
    NetlistGraphBuilder::Drive(g.AddMacroPin("A_out", "A", 5, 0), "c_pin");
    g.AddStdCell("c", 1, 1);
    g.AddMacroPin("c_pin", "c", 0, 0);
    std::unique_ptr<PlacementCost> plc = Build(g);
    // c_pin's ref node is c, which has no macro position, so AddCounts fails with the
    // key-without-position message; the clustered query walks the same macro pin and fails the
    // same way.
    const absl::StatusOr<std::vector<int64_t>> matrix = plc->GetMacroAdjacency();
    EXPECT_EQ(matrix.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(matrix.status().message(), "second_adj_index > -1");
    const auto clustered = plc->GetMacroAndClusteredPortAdjacency();
    EXPECT_EQ(clustered.status().message(), "second_adj_index > -1");
  }
}

TEST(ClusteredAdjacencyTest, PortsClusterByCellInCellOrder) {
  // 100 x 100 canvas, 10 x 10 cells of 10 x 10.
  NetlistGraphBuilder g;
  NetlistGraphBuilder::SetLocation(g.AddPort("p7a"), 75, 5);    // cell 7
  NetlistGraphBuilder::SetLocation(g.AddPort("p2"), 25, 5);     // cell 2
  NetlistGraphBuilder::SetLocation(g.AddPort("p7b"), 79, 1);    // cell 7
  NetlistGraphBuilder::SetLocation(g.AddPort("p0a"), 0, 0);     // cell 0
  NetlistGraphBuilder::SetLocation(g.AddPort("p0b"), 0.0005, 0.0005);  // cell 0
  // A port at the canvas's far corner is counted in the last cell, 99, instead of making the cell
  // lookup fail.
  NetlistGraphBuilder::SetLocation(g.AddPort("pend"), 100, 100);  // moved in: cell 99
  std::unique_ptr<PlacementCost> plc = Build(g);
  const auto clustered = plc->GetMacroAndClusteredPortAdjacency();
  ASSERT_TRUE(clustered.ok()) << clustered.status();
  // Clusters stay sorted by cell through lower_bound insertion, so ports added in cell order 7, 2,
  // 7, 0, 0, 99 give 0, 2, 7, 99. Four clusters and no macros make a 4 x 4 matrix.
  EXPECT_THAT(clustered->cluster_cells, ElementsAre(0, 2, 7, 99));
  EXPECT_EQ(clustered->matrix.size(), 16u);
}

TEST(ClusteredAdjacencyTest, MacrosPortsAndPortToPort) {
  // Macro A (0) with output pin A_out (1, weight 2) driving port q and the
  // input pin B_in of macro B; port p drives A_in and port q; port r (same
  // cell as p) drives p.
  NetlistGraphBuilder g;
  NetlistGraphBuilder::SetLocation(g.AddMacro("A", 10, 10), 20, 50);
  corvane::NodeDef& a_out = g.AddMacroPin("A_out", "A", 5, 0);
  NetlistGraphBuilder::SetFloat(a_out, "weight", 2);
  NetlistGraphBuilder::Drive(a_out, "q");
  NetlistGraphBuilder::Drive(a_out, "B_in");
  g.AddMacroPin("A_in", "A", -5, 0);
  NetlistGraphBuilder::SetLocation(g.AddMacro("B", 10, 10), 70, 50);
  g.AddMacroPin("B_in", "B", -5, 0);
  corvane::NodeDef& p = g.AddPort("p");
  NetlistGraphBuilder::SetLocation(p, 0, 55);  // cell 50
  NetlistGraphBuilder::Drive(p, "A_in");
  NetlistGraphBuilder::Drive(p, "q");
  NetlistGraphBuilder::SetLocation(g.AddPort("q"), 99, 5);  // cell 9
  corvane::NodeDef& r = g.AddPort("r");
  NetlistGraphBuilder::SetLocation(r, 1, 51);  // cell 50
  NetlistGraphBuilder::Drive(r, "p");
  std::unique_ptr<PlacementCost> plc = Build(g);

  // Macro A reaches q and B through A_out with weight 2. Cluster 50's ports count unweighted: p
  // adds 1 toward A through A_in's ref node and 1 toward q's cluster. r's link to p lands on the
  // cluster's own diagonal, where both symmetric updates hit entry (3,3).
  const auto clustered = plc->GetMacroAndClusteredPortAdjacency();
  ASSERT_TRUE(clustered.ok()) << clustered.status();
  // Positions: A 0, B 1, cluster of cell 9 (q) 2, cluster of cell 50 (p, r) 3.
  EXPECT_THAT(clustered->cluster_cells, ElementsAre(9, 50));
  // A-B 2 (weighted); A-q 2 (weighted); p-A 1, p-q 1 (unweighted); r-p twice
  // on the diagonal of cluster 50.
  EXPECT_THAT(clustered->matrix, ElementsAre(0, 2, 2, 1,   //
                                             2, 0, 0, 0,   //
                                             2, 0, 0, 1,   //
                                             1, 0, 1, 2));
}

TEST(ClusteredAdjacencyTest, UnplacedPortFailsWithItsDescription) {
  NetlistGraphBuilder g;
  corvane::NodeDef& p = g.AddPort("p");
  NetlistGraphBuilder::SetLocation(p, 0, 0);
  NetlistGraphBuilder::Drive(p, "q");
  NetlistGraphBuilder::SetLocation(g.AddPort("q"), 5, 0);
  std::unique_ptr<PlacementCost> plc = Build(g);
  ASSERT_TRUE(plc->GetMacroAndClusteredPortAdjacency().ok());
  // For example after "UnplaceAllNodes".
  plc->UnplaceAllNodes();
  const auto clustered = plc->GetMacroAndClusteredPortAdjacency();
  EXPECT_EQ(clustered.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(clustered.status().message()),
              StartsWith("GetGridCellOfNode failed to compute the cell index of node. "
                         "Maybeit is out-of-bounds? "));
  EXPECT_THAT(std::string(clustered.status().message()), HasSubstr("type: PORT"));
  EXPECT_THAT(std::string(clustered.status().message()), HasSubstr("output_indices: 1"));
  // The query describes a copy: the netlist entry itself is unchanged.
  EXPECT_EQ(plc->netlist().node(0).output_indices_size(), 0);
  EXPECT_FALSE(plc->netlist().node(0).has_coord());
}

}  // namespace
}  // namespace veldrana
