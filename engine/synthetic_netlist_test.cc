/*
 * Tests of NetlistGraphBuilder. SmallGraph, a three-node graph, serves as the fixture for the text
 * round trip and for BuildModel, which turns a graph and its model options (canvas, grids,
 * blockages, bloat) into a PlacementCost. Other tests check which node the chained setters act on:
 * the node appended last, whether by Node or by a typed adder, and only in the builder that
 * appended it, also after a copy or a move. The failure cases are table-driven, each giving the
 * expected status code and a fragment of the message.
 */
#include "engine/synthetic_netlist.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "engine/placement_cost.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// Two standard cells, one driving the other, and a macro.
NetlistGraphBuilder SmallGraph() {
  NetlistGraphBuilder g;
  // "d" drives "s" through Drives, so the graph holds one net, while the macro is connected to
  // nothing.
  g.Node("d", "STDCELL").Size(1, 1).At(15, 15).Drives({"s"});
  g.Node("s", "STDCELL").Size(1, 1).At(45, 35);
  g.Node("m", "MACRO").Size(10, 10).At(75, 25);
  return g;
}

TEST(NetlistGraphBuilderTest, TextRoundTripsAndBadTextIsRefused) {
  const NetlistGraphBuilder original = SmallGraph();
  // Printing, parsing and printing again must give the same text, so no attribute is lost on the
  // way.
  absl::StatusOr<NetlistGraphBuilder> parsed = NetlistGraphBuilder::FromText(original.ToText());
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(parsed->ToText(), original.ToText());
  EXPECT_EQ(parsed->graph().graph_def().node_size(), 3);

  // Truncated text must be refused with kInvalidArgument instead of giving a partial graph.
  absl::StatusOr<NetlistGraphBuilder> bad = NetlistGraphBuilder::FromText("node { name: ");
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(NetlistGraphBuilderTest, AddNodeWithoutTypeLeavesTheTypeOut) {
  NetlistGraphBuilder g;
  g.AddNode("bare");
  g.Node("typed", "PORT");
  const auto& nodes = g.graph().graph_def().node();
  // A node added without a type gets no "type" attribute at all, not an empty one.
  EXPECT_FALSE(nodes[0].attr().contains("type"));
  EXPECT_EQ(nodes[1].attr().at("type").placeholder(), "PORT");
}

// Chained setters apply to the node appended last, also by a typed adder.
TEST(NetlistGraphBuilderTest, ChainedSettersFollowEveryAdder) {
  NetlistGraphBuilder g;
  g.Node("c", "STDCELL");
  g.AddMacro("m", 4, 4);
  // At acts on "m", which AddMacro appended after "c", so "c" stays without a location.
  g.At(7, 8);
  const auto& nodes = g.graph().graph_def().node();
  EXPECT_FALSE(nodes[0].attr().contains("x"));
  EXPECT_EQ(nodes[1].attr().at("x").f(), 7);
  EXPECT_EQ(nodes[1].attr().at("y").f(), 8);
}

// The chained setters of a copy change the copy's last node, never the
// original's.
TEST(NetlistGraphBuilderTest, CopiesChainOnTheirOwnGraph) {
  NetlistGraphBuilder original;
  original.Node("a", "PORT");
  // The copy must chain on its own graph: if it kept the original's last-node pointer, At would
  // change the original's node.
  NetlistGraphBuilder copy = original;
  copy.At(1, 2);
  NetlistGraphBuilder moved = std::move(copy);
  moved.Text("side", "TOP");
  EXPECT_FALSE(original.graph().graph_def().node(0).attr().contains("x"));
  const auto& attrs = moved.graph().graph_def().node(0).attr();
  EXPECT_EQ(attrs.at("x").f(), 1);
  EXPECT_EQ(attrs.at("side").placeholder(), "TOP");
}

TEST(NetlistGraphBuilderTest, BuildModelSetsCanvasGridsBlockagesAndBloat) {
  absl::StatusOr<std::unique_ptr<PlacementCost>> built =
      SmallGraph().BuildModel({.width = 80,
                               .height = 60,
                               .columns = 8,
                               .rows = 6,
                               .congestion_columns = 4,
                               .congestion_rows = 3,
                               .blockages = {{0, 0, 10, 10, 0.5}},
                               .bloat_width = 2,
                               .bloat_height = 3});
  ASSERT_TRUE(built.ok()) << built.status();
  const PlacementCost& cost = **built;
  EXPECT_THAT(cost.GetCanvasWidthHeight(), Pair(80, 60));
  EXPECT_THAT(cost.GetGridNumColumnsRows(), Pair(8, 6));
  EXPECT_THAT(cost.GetCongestionGridNumColumnsRows(), Pair(4, 3));
  // The blockage belongs to the netlist model and fills its cell at half.
  ASSERT_EQ(cost.netlist().blockages_size(), 1);
  // With an 80 x 60 canvas on an 8 x 6 grid, each cell is 10 x 10, so the blockage (0, 0, 10, 10)
  // covers exactly cell 0, and that cell's density becomes the blockage's 0.5.
  EXPECT_EQ(cost.placement_grid().grid_cells_density()[0], 0.5);
  EXPECT_THAT(cost.GetBlockages(), IsEmpty());
  EXPECT_EQ(cost.netlist().macro_bloat().width(), 2);
  EXPECT_EQ(cost.netlist().macro_bloat().height(), 3);
  EXPECT_EQ(cost.GetSourceFilename(), "");
}

TEST(NetlistGraphBuilderTest, BuildModelWithoutCanvasLeavesTheGridsEmpty) {
  // A width of 0 sets no canvas, so both grids keep zero cells while all three nodes are still
  // read.
  absl::StatusOr<std::unique_ptr<PlacementCost>> built = SmallGraph().BuildModel({.width = 0});
  ASSERT_TRUE(built.ok()) << built.status();
  EXPECT_EQ((*built)->placement_grid().num_cells(), 0);
  EXPECT_EQ((*built)->congestion_grid().num_cells(), 0);
  EXPECT_EQ((*built)->NumNodes(), 3);
}

TEST(NetlistGraphBuilderTest, BuildModelFailures) {
  NetlistGraphBuilder untyped;
  untyped.AddNode("a");
  const struct {
    const char* label;
    NetlistGraphBuilder graph;
    NetlistGraphBuilder::ModelOptions options;
    absl::StatusCode code;
    const char* message;
  } cases[] = {
      {"netlist error", untyped, {}, absl::StatusCode::kInternal, "\"type\" not found"},
      {"blockage of four numbers",
       SmallGraph(),
       {.blockages = {{0, 0, 1, 1}}},
       absl::StatusCode::kInvalidArgument,
       "got 4 numbers"},
      {"grid without columns",
       SmallGraph(),
       {.columns = 0},
       absl::StatusCode::kOutOfRange,
       "between 1 and 1000"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::unique_ptr<PlacementCost>> built = c.graph.BuildModel(c.options);
    // The label names the failing case, because a single loop checks all of them.
    EXPECT_EQ(built.status().code(), c.code) << c.label << ": " << built.status();
    EXPECT_THAT(built.status().message(), HasSubstr(c.message)) << c.label;
  }
}

}  // namespace
}  // namespace veldrana
