// End-to-end tests of the placement-file, netlist-edit, adjacency and
// constraint commands: the real evaluator process, driven through a real
// Unix-domain socket by the controlling client.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/synthetic_netlist.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::veldrana::NetlistGraphBuilder;

// Nodes: 0 m0 (hard macro at (25, 25)) with pins 1 m0_o (weight 2, drives
// m1_i) and 2 m0_i; 3 m1 (at (75, 75)) with pins 4 m1_o (drives m0_i) and
// 5 m1_i; 6 Grp_s (soft macro 2 x 8 at (50, 50)); ports 7 p0 at (0, 50)
// driving c0 and 8 p1 at (100, 20); standard cells 9 c0 at (40, 40)
// driving c1, 10 c1 at (60, 60).
std::string NetlistText() {
  NetlistGraphBuilder g;
  for (const char* name : {"m0", "m1"}) {
    const std::string macro(name);
    const double at = macro == "m0" ? 25 : 75;
    NetlistGraphBuilder::SetLocation(g.AddMacro(macro, 10, 10), at, at);
    corvane::NodeDef& out = g.AddMacroPin(macro + "_o", macro, 5, 0);
    NetlistGraphBuilder::Drive(out, macro == "m0" ? "m1_i" : "m0_i");
    if (macro == "m0") NetlistGraphBuilder::SetFloat(out, "weight", 2);
    g.AddMacroPin(macro + "_i", macro, -5, 0);
  }
  NetlistGraphBuilder::SetLocation(g.AddMacro("Grp_s", 2, 8), 50, 50);
  corvane::NodeDef& p0 = g.AddPort("p0");
  NetlistGraphBuilder::SetLocation(p0, 0, 50);
  NetlistGraphBuilder::Drive(p0, "c0");
  NetlistGraphBuilder::SetLocation(g.AddPort("p1"), 100, 20);
  corvane::NodeDef& c0 = g.AddStdCell("c0", 1, 1);
  NetlistGraphBuilder::SetLocation(c0, 40, 40);
  NetlistGraphBuilder::Drive(c0, "c1");
  NetlistGraphBuilder::SetLocation(g.AddStdCell("c1", 1, 1), 60, 60);
  return g.ToText();
}

// Macro A (0) lists a standard cell c (3) as an input of its own, so its
// fan-out list starts with a cell; macro B (1) has an output pin B_o (2)
// that drives c_pin (4), a pin whose "macro" is the standard cell c. Port p
// (5) at (10, 10).
std::string BrokenAdjacencyNetlistText() {
  NetlistGraphBuilder g;
  corvane::NodeDef& a = g.AddMacro("A", 10, 10);
  NetlistGraphBuilder::SetLocation(a, 25, 25);
  NetlistGraphBuilder::Drive(a, "c");
  NetlistGraphBuilder::SetLocation(g.AddMacro("B", 10, 10), 75, 75);
  NetlistGraphBuilder::Drive(g.AddMacroPin("B_o", "B", 5, 0), "c_pin");
  NetlistGraphBuilder::SetLocation(g.AddStdCell("c", 1, 1), 50, 50);
  g.AddMacroPin("c_pin", "c", 0, 0);
  NetlistGraphBuilder::SetLocation(g.AddPort("p"), 10, 10);
  return g.ToText();
}

class EditsEndToEndTest : public EvaluatorE2eTest {
 protected:
  // The netlist the evaluator loads.
  virtual std::string Netlist() const { return NetlistText(); }

  void SetUp() override {
    EvaluatorE2eTest::SetUp();
    netlist_path_ = dir_ + "/netlist.pb.txt";
    WriteFile(netlist_path_, Netlist());
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + netlist_path_}));
    for (const char* request : {R"({"name": "SetCanvasSize", "args": [100, 100]})",
                                R"({"name": "SetPlacementGrid", "args": [10, 10]})",
                                R"({"name": "SetCongestionGrid", "args": [10, 10]})"}) {
      ASSERT_EQ(Call(request), kOk);
    }
  }

  std::string netlist_path_;
};

TEST_F(EditsEndToEndTest, SaveAndRestoreRoundTrip) {
  const std::string saved = dir_ + "/saved.plc";
  const std::string again = dir_ + "/again.plc";
  ASSERT_EQ(Call(R"({"name": "FixNodeCoord", "args": [9]})"), kOk);
  ASSERT_EQ(Call(R"({"name": "UpdateMacroOrientation", "args": [3, "R180"]})"), kOk);
  const std::string wirelength = Call(R"({"name": "GetWirelength"})");
  const std::string density = Call(R"({"name": "GetGridCellsDensity"})");

  Expect({{R"({"name": "SavePlacement", "args": [")" + saved + R"(", "hello\nworld"]})", kOk}});
  EXPECT_EQ(ReadFileOrEmpty(saved),
            "# hello\n# world\n"
            "0 25 25 N 0\n"
            "3 75 75 S 0\n"
            "6 50 50 N 0\n"
            "7 0 50 - 0\n"
            "8 100 20 - 0\n"
            "9 40 40 - 1\n"
            "10 60 60 - 0\n");

  ASSERT_EQ(Call(R"({"name": "UnfixNodeCoord", "args": [9]})"), kOk);
  ASSERT_EQ(Call(R"({"name": "UnplaceAllNodes"})"), "null");
  ASSERT_NE(Call(R"({"name": "GetWirelength"})"), wirelength);
  Expect({
      {R"({"name": "RestorePlacement", "args": [")" + saved + R"("]})", kOk},
      {R"({"name": "GetWirelength"})", wirelength},
      {R"({"name": "GetGridCellsDensity"})", density},
      {R"({"name": "GetMacroOrientation", "args": [3]})", R"("S")"},
      {R"({"name": "GetInitialPlacementFilename"})", "\"" + saved + "\""},
      {R"({"name": "SavePlacement", "args": [")" + again + R"(", ""]})", kOk},
  });
  EXPECT_EQ(ReadFileOrEmpty(again), "# \n" + ReadFileOrEmpty(saved).substr(std::string("# hello\n# world\n").size()));
}

TEST_F(EditsEndToEndTest, RestoreFailuresKeepTheProcessUp) {
  const std::string bad = dir_ + "/bad.plc";
  const std::string empty = dir_ + "/empty.plc";
  WriteFile(bad, "9 41 42 - 0\n1 2 3\n");
  WriteFile(empty, "");
  Expect({
      {R"({"name": "RestorePlacement", "args": [")" + bad + R"("]})",
       R"({"message":"Unexpected number of tokens at line: 1 2 3","ok":false})"},
      {R"({"name": "RestorePlacement", "args": [")" + empty + R"("]})",
       R"({"message":"No lines read from placement file.","ok":false})"},
      {R"({"name": "GetInitialPlacementFilename"})", R"("")"},
      {R"({"name": "NumNodes"})", "11"},
      // The line before the bad one stayed applied: c0 at (41, 42) makes
      // p0 -> c0 49 and c0 -> c1 37 long; m0 -> m1 (2 x 90) and m1 -> m0
      // (110) did not change.
      {R"({"name": "GetWirelength"})", "376.0"},
  });
  // Each refusal reaches the client with its own text.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"9 1 2 - 0 1\n", "Unexpected number of tokens at line: 9 1 2 - 0 1"},
      {"9 1 2 5\n", "Error reading line: 9 1 2 5"},
      {"9 1 y 0\r\n", "Error reading line: 9 1 y 0\\r"},
      {"99 1 2 0\n", "Index 99 out of range."},
      {"1 1 2 0\n", "Cannot unfix macro pin independent of its macro: m0_o"},
      {"0 25 25 r90 0\n", "r90 is not one of expected orientation enums."},
      {"9 40 40 N 0\n", "Can set orientation for macros only. Node name: c0"},
  };
  for (const auto& [contents, message] : refusals) {
    WriteFile(bad, contents);
    EXPECT_EQ(Call(R"({"name": "RestorePlacement", "args": [")" + bad + R"("]})"),
              R"({"message":")" + message + R"(","ok":false})")
        << contents;
  }
  for (const std::string& name :
       {dir_ + "/missing.plc", std::string("kl://no-such-bucket-for-tests/none.plc"),
        std::string("kl://")}) {
    const std::string reply =
        Call(R"({"name": "RestorePlacement", "args": [")" + name + R"("]})");
    EXPECT_THAT(reply, StartsWith(R"({"message":")")) << name;
    EXPECT_THAT(reply, HasSubstr(R"("ok":false})")) << name;
  }
  EXPECT_THAT(Call(R"({"name": "SavePlacement", "args": ["kl://", "h"]})"),
              HasSubstr(R"("ok":false})"));
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "11");
}

TEST_F(EditsEndToEndTest, NetlistEdits) {
  Expect({
      {R"({"name": "GetBlockages"})", "[]"},
      {R"({"name": "CreateBlockage", "args": [0, 0, 10, 10, 1]})", "null"},
      {R"({"name": "CreateBlockage", "args": [20, 30, 40, 50, 0.5]})", "null"},
      {R"({"name": "GetBlockages"})",
       "[[0.0,0.0,10.0,10.0,1.0],[20.0,30.0,40.0,50.0,0.5]]"},
      {R"({"name": "SetUseIncrementalCost", "args": [true]})", "null"},
      {R"({"name": "GetUseIncrementalCost"})", "true"},
      {R"({"name": "DisconnectNets", "args": [[99]]})",
       R"({"message":"Index 99 out of range.","ok":false})"},
  });
  // p0 -> c0 (40 + 10) and c0 -> c1 (20 + 20) go; m0 -> m1 (2 x 90) and
  // m1 -> m0 (110) stay.
  Expect({
      {R"({"name": "GetWirelength"})", "380.0"},
      {R"({"name": "DisconnectNets", "args": [[7, 9]]})", kOk},
      {R"({"name": "GetWirelength"})", "290.0"},
      {R"({"name": "SetUseIncrementalCost", "args": [false]})", "null"},
      {R"({"name": "GetWirelength"})", "290.0"},
      {R"({"name": "MakeSoftMacrosSquare"})", "null"},
  });
}

TEST_F(EditsEndToEndTest, Adjacency) {
  Expect({
      {R"({"name": "GetMacroAdjacency"})", "[0,3,0,3,0,0,0,0,0]"},
      {R"({"name": "GetMacroAndClusteredPortAdjacency"})",
       R"({"__tuple__":true,"items":[[0,3,0,0,0,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
       R"([29,50]]})"},
      {R"({"name": "UnplaceAllNodes"})", "null"},
  });
  EXPECT_THAT(Call(R"({"name": "GetMacroAndClusteredPortAdjacency"})"),
              StartsWith(R"({"message":"GetGridCellOfNode failed to compute the cell index)"));
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "11");
}

TEST_F(EditsEndToEndTest, SquaredSoftMacroKeepsTheDensitiesInStep) {
  // Grp_s (2 x 8) at (51, 55) covers column 5 only; squared to 4 x 4 it
  // reaches into column 4.
  ASSERT_EQ(Call(R"({"name": "UpdateNodeCoords", "args": [6, 51, 55]})"), kOk);
  const std::string before = Call(R"({"name": "GetGridCellsDensity"})");
  Expect({{R"({"name": "MakeSoftMacrosSquare"})", "null"}});
  const std::string squared = Call(R"({"name": "GetGridCellsDensity"})");
  EXPECT_NE(squared, before);
  // A rebuild of the placement grid from the node records gives the same map.
  ASSERT_EQ(Call(R"({"name": "SetPlacementGrid", "args": [10, 10]})"), kOk);
  EXPECT_EQ(Call(R"({"name": "GetGridCellsDensity"})"), squared);
  // Moving the macro away and back gives the same map again.
  ASSERT_EQ(Call(R"({"name": "UpdateNodeCoords", "args": [6, 15, 85]})"), kOk);
  ASSERT_EQ(Call(R"({"name": "UpdateNodeCoords", "args": [6, 51, 55]})"), kOk);
  EXPECT_EQ(Call(R"({"name": "GetGridCellsDensity"})"), squared);
}

TEST_F(EditsEndToEndTest, SnappedPortsKeepTheIncrementalCostsInStep) {
  // p0 at (30, 70) lies above the rising diagonal only: LEFT. Its net to c0
  // at (40, 40) is 40 long; snapped to (0.001, 70) it is 69.999 long.
  Expect({
      {R"({"name": "UpdateNodeCoords", "args": [7, 30, 70, false]})", kOk},
      {R"({"name": "UpdatePortSides"})", "null"},
      {R"({"name": "SetUseIncrementalCost", "args": [true]})", "null"},
      {R"({"name": "GetWirelength"})", "370.0"},
  });
  // The snap re-routes p0's net: the horizontal map changes. (The cost, the
  // mean of the 10 largest of 200 values, does not: those are the macros'
  // cells and stay as they were.)
  const std::string horizontal_before =
      Call(R"({"name": "GetHorizontalRoutingCongestion"})");
  const std::string congestion_before = Call(R"({"name": "GetCongestionCost"})");
  Expect({
      {R"({"name": "SnapPortsToEdges"})", "null"},
      {R"({"name": "GetNodeLocation", "args": [7]})",
       R"({"__tuple__":true,"items":[0.001,70.0]})"},
      {R"({"name": "GetWirelength"})", "399.999"},
  });
  const std::string horizontal_after = Call(R"({"name": "GetHorizontalRoutingCongestion"})");
  EXPECT_NE(horizontal_after, horizontal_before);
  const std::string congestion_after = Call(R"({"name": "GetCongestionCost"})");
  EXPECT_EQ(congestion_after, congestion_before);
  // The cached routing maps equal the ones computed from scratch.
  Expect({
      {R"({"name": "SetUseIncrementalCost", "args": [false]})", "null"},
      {R"({"name": "SetCongestionGrid", "args": [10, 10]})", kOk},
      {R"({"name": "GetCongestionCost"})", congestion_after},
      {R"({"name": "GetWirelength"})", "399.999"},
  });
}

TEST_F(EditsEndToEndTest, AreaConstraintsAndPortSides) {
  const std::string saved = dir_ + "/saved.plc";
  Expect({
      {R"({"name": "HasAreaConstraint"})", "false"},
      {R"({"name": "AddAreaConstraint", "args": [[0, 3], [0, 0, 50, 50]]})", kOk},
      {R"({"name": "GetAreaConstraint", "args": [0]})", "[[0.0,0.0,50.0,50.0]]"},
      {R"({"name": "GetAreaConstraint", "args": [-1]})", "[]"},
      {R"({"name": "HasAreaConstraint"})", "true"},
      {R"({"name": "AddAreaConstraint", "args": [[1, 99], [1, 2, 3, 4]]})",
       R"({"message":"Index 99 out of range.","ok":false})"},
      {R"({"name": "GetAreaConstraint", "args": [1]})", "[[1.0,2.0,3.0,4.0]]"},
      {R"({"name": "ClearAreaConstraints"})", "null"},
      {R"({"name": "HasAreaConstraint"})", "false"},
      {R"({"name": "UpdatePortSides"})", "null"},
      {R"({"name": "SnapPortsToEdges"})", "null"},
      {R"({"name": "SavePlacement", "args": [")" + saved + R"(", "ports"]})", kOk},
  });
  const std::string short_rectangle =
      Call(R"({"name": "AddAreaConstraint", "args": [[2], [1, 2, 3]]})");
  EXPECT_THAT(short_rectangle, HasSubstr(R"("ok":false})"));
  EXPECT_EQ(Call(R"({"name": "GetAreaConstraint", "args": [2]})"), "[]");
  // p0 (LEFT) and p1 (RIGHT) sit on their edges.
  EXPECT_THAT(ReadFileOrEmpty(saved), HasSubstr("\n7 0.001 50 - 0\n8 99.999 20 - 0\n"));
}

class BrokenAdjacencyEndToEndTest : public EditsEndToEndTest {
 protected:
  std::string Netlist() const override { return BrokenAdjacencyNetlistText(); }
};

TEST_F(BrokenAdjacencyEndToEndTest, QueriesReplyWithAFailureAndTheProcessStaysUp) {
  Expect({
      {R"({"name": "GetMacroAdjacency"})",
       R"({"message":"pin_node.type() == NetlistNodeProto::MACRO_PIN","ok":false})"},
      {R"({"name": "GetMacroAndClusteredPortAdjacency"})",
       R"({"message":"second_adj_index > -1","ok":false})"},
      {R"({"name": "NumNodes"})", "6"},
  });
}

}  // namespace
}  // namespace frontend
