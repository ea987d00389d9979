// End-to-end tests of the cost and node-query commands: the real evaluator
// process, driven through a real Unix-domain socket by the controlling
// client, on the small test netlist (all nodes unplaced, 10 x 10 canvas and
// grids of 1 x 1 cells).
#include <unistd.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/test_netlist.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/value.h"

namespace frontend {
namespace {


// Each test starts its own evaluator on the test netlist and compares reply texts from Call
// exactly. CallJson is kept for replies whose doubles are better compared as numbers.
class CostsE2eTest : public EvaluatorE2eTest {
 protected:
  // The base SetUp must run first. If the evaluator fails to start, the fatal assertion ends
  // SetUp, and gtest then skips the test body.
  void SetUp() override {
    EvaluatorE2eTest::SetUp();
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath()}));
  }

  // A reply that does not parse is recorded as a non-fatal failure, and a null value is returned
  // so the test can go on.
  Json::Value CallJson(const std::string& request) {
    const std::string text = Call(request);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << request << ": " << text;
    return value;
  }
};

TEST_F(CostsE2eTest, NodeQueriesAndMasks) {
  // This builds the 10 x 10 mask with 1 at index row * 10, which is column 0 of each row. That
  // column is the only one open to the port P0.
  std::vector<int> left_column(100, 0);
  for (int row = 0; row < 10; ++row) left_column[row * 10] = 1;
  // The mask must match the reply text exactly: comma-separated and without spaces.
  const std::string left_mask = absl::StrCat("[", absl::StrJoin(left_column, ","), "]");
  struct Exchange {
    std::string request;
    std::string reply;
  } exchanges[] = {
      {R"({"name": "GetMacroIndices"})", "[1]"},
      {R"({"name": "IsNodeSoftMacro", "args": [1]})", "false"},
      {R"({"name": "GetNodeWidthHeight", "args": [1]})", R"({"__tuple__":true,"items":[8.0,7.0]})"},
      {R"({"name": "GetNodeWidthHeight", "args": [0]})",
       R"({"__tuple__":true,"items":[-1.0,-1.0]})"},
      {R"({"name": "GetNodeLocation", "args": [4]})", R"({"__tuple__":true,"items":[-1.0,-1.0]})"},
      {R"({"name": "IsNodePlaced", "args": [4]})", "false"},
      {R"({"name": "GetRefNodeId", "args": [2]})", "1"},
      {R"({"name": "GetNodeWeight", "args": [5]})", "2.0"},
      {R"({"name": "GetNodeWeight", "args": [99]})", "-1.0"},
      {R"({"name": "GetFanOutsOfNode", "args": [4]})", "[5]"},
      {R"({"name": "GetFanOutsOfNode", "args": [-1]})", "[]"},
      {R"({"name": "GetGridCellOfNode", "args": [6]})", "-1"},
      {R"({"name": "CanPlaceNode", "args": [4, 0]})", "true"},
      {R"({"name": "CanPlaceNode", "args": [4, 100]})", "false"},
      {R"({"name": "GetNodeMask", "args": [0]})", left_mask},
      {R"({"name": "GetNodeMask", "args": ["P0"]})", left_mask},
      {R"({"name": "GetNodeMask", "args": ["nobody"]})", "[]"},
      {R"({"name": "PlaceNode", "args": [4, 11]})", kOk},
      {R"({"name": "UpdateNodeCoords", "args": [5, 4.5, 5.5]})", kOk},
      {R"({"name": "GetGridCellOfNode", "args": [5]})", "54"},
      {R"({"name": "IsNodePlaced", "args": [4]})", "true"},
      {R"({"name": "IsNodeFixed", "args": [4]})", "false"},
      {R"({"name": "CanPlaceNode", "args": [4, 0]})", "false"},
      {R"({"name": "GetNodeLocation", "args": [4]})", R"({"__tuple__":true,"items":[1.5,1.5]})"},
      // Two standard cells of area 2 in cells of area 1; k = 10.
      {R"({"name": "GetDensityCost"})", "0.2"},
      {R"({"name": "UpdateNodeCoords", "args": ["M0", 5, 5]})", kOk},
      {R"({"name": "GetOverlapCost"})", "0.0"},
  };
  // One expectation per exchange, so every mismatch is reported along with its request.
  for (const Exchange& e : exchanges) EXPECT_EQ(Call(e.request), e.reply) << e.request;
}

// The settings, names and node-state commands not exercised above, each
// with a reply that shows its effect.
TEST_F(CostsE2eTest, SettingsNamesAndNodeState) {
  // The rows run in order, and each reply shows the state left by the rows before it.
  struct Exchange {
    const char* request;
    const char* reply;
  } exchanges[] = {
      // Total area of the netlist: the macro 8 x 7 and two cells 2 x 1.
      {R"({"name": "GetArea"})", "60.0"},
      {R"({"name": "GetCongestionGridNumColumnsRows"})", R"({"__tuple__":true,"items":[10,10]})"},
      {R"({"name": "SetCongestionGrid", "args": [5, 4]})", kOk},
      {R"({"name": "GetCongestionGridNumColumnsRows"})", R"({"__tuple__":true,"items":[5,4]})"},
      {R"({"name": "GetNodeType", "args": [0]})", R"("PORT")"},
      {R"({"name": "GetNodeType", "args": [1]})", R"("MACRO")"},
      {R"({"name": "GetNodeType", "args": [2]})", R"("MACRO_PIN")"},
      {R"({"name": "GetNodeType", "args": [5]})", R"("STDCELL")"},
      {R"({"name": "GetNodeType", "args": [6]})", R"("")"},
      {R"({"name": "SetProjectName", "args": ["qex"]})", "null"},
      {R"({"name": "GetProjectName"})", R"("qex")"},
      {R"({"name": "SetBlockName", "args": ["block \u00e9"]})", "null"},
      {R"({"name": "GetBlockName"})", R"("block \u00e9")"},
      {R"({"name": "GetProjectName"})", R"("qex")"},
      // The overlap threshold is the slack of the canvas boundary check.
      {R"({"name": "GetCanvasBoundaryCheck"})", "true"},
      {R"({"name": "GetOverlapThreshold"})", "0.004"},
      {R"({"name": "UpdateNodeCoords", "args": [4, -0.25, 5]})",
       R"({"message":"Node S0 (-0.25, 5) is outside of the placement area.","ok":false})"},
      {R"({"name": "SetOverlapThreshold", "args": [0.5]})", "null"},
      {R"({"name": "GetOverlapThreshold"})", "0.5"},
      {R"({"name": "UpdateNodeCoords", "args": [4, -0.25, 5]})", kOk},
      {R"({"name": "SetCanvasBoundaryCheck", "args": [false]})", "null"},
      {R"({"name": "GetCanvasBoundaryCheck"})", "false"},
      {R"({"name": "UpdateNodeCoords", "args": [5, 12, 5]})", kOk},
      {R"({"name": "SetCanvasBoundaryCheck", "args": [true]})", "null"},
      // S0 alone in cell 44 (density 2): the 8 x 7 macro centred there
      // would cover it, unless hard macros may lie over standard cells.
      {R"({"name": "UnplaceNode", "args": [5]})", kOk},
      {R"({"name": "PlaceNode", "args": [4, 44]})", kOk},
      {R"({"name": "CanPlaceNode", "args": [1, 44]})", "false"},
      {R"({"name": "AllowHardMacrosOverStdCells", "args": [true]})", "null"},
      {R"({"name": "CanPlaceNode", "args": [1, 44]})", "true"},
      {R"({"name": "AllowHardMacrosOverStdcells", "args": [false]})", "null"},
      {R"({"name": "CanPlaceNode", "args": [1, 44]})", "false"},
      {R"({"name": "AllowHardMacrosOverStdcells", "args": [true]})", "null"},
      {R"({"name": "CanPlaceNode", "args": [1, 44]})", "true"},
      {R"({"name": "AllowHardMacrosOverStdCells", "args": [false]})", "null"},
      // Unplacing S0 frees its cell.
      {R"({"name": "UnplaceNode", "args": [4]})", kOk},
      {R"({"name": "IsNodePlaced", "args": [4]})", "false"},
      {R"({"name": "GetNodeLocation", "args": [4]})", R"({"__tuple__":true,"items":[-1.0,-1.0]})"},
      {R"({"name": "CanPlaceNode", "args": [1, 44]})", "true"},
      {R"({"name": "UnplaceNode", "args": [4]})", kOk},
      {R"({"name": "UnplaceNode", "args": [2]})",
       R"({"message":"Cannot unplace macro pin independent of its macro: M0/P1","ok":false})"},
      {R"({"name": "UnplaceNode", "args": [99]})",
       R"({"message":"Index 99 out of range.","ok":false})"},
      {R"({"name": "PlaceNode", "args": [4, 44]})", kOk},
      {R"({"name": "FixNodeCoord", "args": [4]})", kOk},
      {R"({"name": "UnplaceNode", "args": [4]})",
       R"({"message":"Cannot unplace fixed node: S0","ok":false})"},
      {R"({"name": "IsNodePlaced", "args": [4]})", "true"},
  };
  // Same per-row reporting as above.
  for (const Exchange& e : exchanges) EXPECT_EQ(Call(e.request), e.reply) << e.request;
}

TEST_F(CostsE2eTest, FakeNets) {
  // With no fake nets yet, the cost is 0.0 and the list is empty.
  EXPECT_EQ(Call(R"({"name": "GetFakeNetCost"})"), "0.0");
  EXPECT_EQ(Call(R"({"name": "GetFakeNets"})"), "[]");
  EXPECT_EQ(Call(R"({"name": "PlaceNode", "args": [4, 11]})"), kOk);
  EXPECT_EQ(Call(R"({"name": "UpdateNodeCoords", "args": [5, 4.5, 5.5]})"), kOk);
  // The reply is null, not a status. The fake net has weight 1 and the members S0 at (1.5, 1.5)
  // and S1 at (4.5, 5.5).
  EXPECT_EQ(Call(R"({"name": "AddFakeNet", "args": [1, [4, 5]]})"), "null");
  // Each fake net is listed as a tuple of its weight, as a double, and its member indices.
  EXPECT_EQ(Call(R"({"name": "GetFakeNets"})"), R"([{"__tuple__":true,"items":[1.0,[4,5]]}])");
  // The members' bounding box is 3 + 4 = 7, set against W + H = 20.
  EXPECT_EQ(Call(R"({"name": "GetFakeNetCost"})"), "0.35");
  // An index beyond the nodes counts as an unplaced member.
  EXPECT_EQ(Call(R"({"name": "AddFakeNet", "args": [1, [4, 5000]]})"), "null");
  EXPECT_EQ(Call(R"({"name": "GetFakeNetCost"})"), "0.175");
}

// Setters that are given unusable values still reply null. The smooth range stays at 2 after -3,
// and the routes per micron stay unchanged after a 0. The routing allocation, however, does take
// 0, 0.
TEST_F(CostsE2eTest, CongestionSettingsAndCosts) {
  struct Exchange {
    const char* request;
    const char* reply;
  } exchanges[] = {
      {R"({"name": "SetCongestionSmoothRange", "args": [-3]})", "null"},
      {R"({"name": "GetCongestionSmoothRange"})", "2"},
      {R"({"name": "SetRoutesPerMicron", "args": [0, 5]})", "null"},
      {R"({"name": "GetRoutesPerMicron"})", R"({"__tuple__":true,"items":[57.031,56.818]})"},
      {R"({"name": "SetMacroRoutingAllocation", "args": [0, 0]})", "null"},
      {R"({"name": "GetMacroRoutingAllocation"})", R"({"__tuple__":true,"items":[0.0,0.0]})"},
      {R"({"name": "GetCongestionCost"})", "0.0"},
      {R"({"name": "PlaceNode", "args": [4, 11]})", kOk},
      {R"({"name": "UpdateNodeCoords", "args": [5, 4.5, 5.5]})", kOk},
  };
  // The exchanges must all pass before the numeric checks below, which depend on S0 and S1 being
  // placed.
  for (const Exchange& e : exchanges) EXPECT_EQ(Call(e.request), e.reply) << e.request;

  // The net S0 -> S1 from cell (1, 1) to (4, 5) with range 2: 0.25 in 12
  // horizontal cells, 0.2 in 20 vertical cells; the ten largest of the
  // scaled values are horizontal.
  const double h = 0.25 / 57.031;
  const double v = 0.2 / 56.818;
  // The ten largest values all equal h, so their average is h itself.
  EXPECT_NEAR(CallJson(R"({"name": "GetCongestionCost"})").asDouble(), h, 1e-15);
  // The threshold reply is a tuple. Its items are compared as doubles because their text depends
  // on digit formatting.
  const Json::Value threshold = CallJson(R"({"name": "GetCongestionCostThreshold", "args": [0.004]})");
  ASSERT_TRUE(threshold.isObject());
  EXPECT_NEAR(threshold["items"][0].asDouble(), 0.5 * 12 / 100, 1e-15);
  EXPECT_NEAR(threshold["items"][1].asDouble(), 0.5 * 12 * (h - 0.004) / 100, 1e-15);
  const Json::Value horizontal = CallJson(R"({"name": "GetHorizontalRoutingCongestion"})");
  const Json::Value vertical = CallJson(R"({"name": "GetVerticalRoutingCongestion"})");
  // Each map has one entry per congestion cell, 10 x 10 = 100, indexed as row * 10 + column.
  ASSERT_EQ(horizontal.size(), 100u);
  ASSERT_EQ(vertical.size(), 100u);
  EXPECT_NEAR(horizontal[1 * 10 + 2].asDouble(), h, 1e-15);
  EXPECT_NEAR(vertical[3 * 10 + 6].asDouble(), v, 1e-15);
  EXPECT_EQ(vertical[5 * 10 + 4].asDouble(), 0.0);

  // With incremental cost on, moving S1 away and back leaves the maps as
  // they were.
  EXPECT_EQ(Call(R"({"name": "SetUseIncrementalCost", "args": [true]})"), "null");
  // Moving S1 must change the horizontal map, or the restore check below would prove nothing.
  EXPECT_EQ(Call(R"({"name": "UpdateNodeCoords", "args": [5, 8.5, 0.5]})"), kOk);
  EXPECT_NE(CallJson(R"({"name": "GetHorizontalRoutingCongestion"})"), horizontal);
  EXPECT_EQ(Call(R"({"name": "UpdateNodeCoords", "args": [5, 4.5, 5.5]})"), kOk);
  // Comparing the whole value tree compares exact doubles, so the incremental updates must cancel
  // without leftover rounding.
  EXPECT_EQ(CallJson(R"({"name": "GetHorizontalRoutingCongestion"})"), horizontal);
  EXPECT_EQ(CallJson(R"({"name": "GetVerticalRoutingCongestion"})"), vertical);
}

TEST_F(CostsE2eTest, SettingsSwitchesAndNodeCommands) {
  // The rows run in order, and the switch checks need S0 placed in cell 44 first.
  struct Exchange {
    const char* request;
    const char* reply;
  } exchanges[] = {
      {R"({"name": "GetArea"})", "60.0"},
      {R"({"name": "GetNodeType", "args": [1]})", R"("MACRO")"},
      {R"({"name": "GetNodeType", "args": [6]})", R"("")"},
      {R"({"name": "SetProjectName", "args": ["chip"]})", "null"},
      {R"({"name": "GetProjectName"})", R"("chip")"},
      {R"({"name": "SetBlockName", "args": ["top"]})", "null"},
      {R"({"name": "GetBlockName"})", R"("top")"},
      {R"({"name": "GetOverlapThreshold"})", "0.004"},
      {R"({"name": "SetOverlapThreshold", "args": [0.5]})", "null"},
      {R"({"name": "GetOverlapThreshold"})", "0.5"},
      {R"({"name": "GetCanvasBoundaryCheck"})", "true"},
      {R"({"name": "SetCanvasBoundaryCheck", "args": [false]})", "null"},
      {R"({"name": "GetCanvasBoundaryCheck"})", "false"},
      {R"({"name": "SetCanvasBoundaryCheck", "args": [true]})", "null"},
      {R"({"name": "GetCongestionGridNumColumnsRows"})", R"({"__tuple__":true,"items":[10,10]})"},
      {R"({"name": "SetCongestionGrid", "args": [5, 4]})", kOk},
      {R"({"name": "GetCongestionGridNumColumnsRows"})", R"({"__tuple__":true,"items":[5,4]})"},
      // S0 (2 x 1) fills cell 44 to density 2: the hard macro M0 (8 x 7)
      // centred there does not fit unless hard macros may go over standard
      // cells; both spellings set the same switch.
      {R"({"name": "PlaceNode", "args": [4, 44]})", kOk},
      {R"({"name": "CanPlaceNode", "args": [1, 44]})", "false"},
      {R"({"name": "AllowHardMacrosOverStdCells", "args": [true]})", "null"},
      {R"({"name": "CanPlaceNode", "args": [1, 44]})", "true"},
      {R"({"name": "AllowHardMacrosOverStdcells", "args": [false]})", "null"},
      {R"({"name": "CanPlaceNode", "args": [1, 44]})", "false"},
      {R"({"name": "AllowHardMacrosOverStdcells", "args": [true]})", "null"},
      {R"({"name": "CanPlaceNode", "args": [1, 44]})", "true"},
      // The switch does not lift the canvas test: centred on cell 0, M0
      // would leave the canvas.
      {R"({"name": "CanPlaceNode", "args": [1, 0]})", "false"},
      {R"({"name": "UnplaceNode", "args": [4]})", kOk},
      {R"({"name": "IsNodePlaced", "args": [4]})", "false"},
      {R"({"name": "GetGridCellOfNode", "args": [4]})", "-1"},
      {R"({"name": "UnplaceNode", "args": [3]})",
       R"({"message":"Cannot unplace macro pin independent of its macro: M0/P2","ok":false})"},
  };
  // Same per-row reporting as the earlier tables.
  for (const Exchange& e : exchanges) EXPECT_EQ(Call(e.request), e.reply) << e.request;

  // The congestion maps follow the new congestion grid; the density map is
  // empty again after the unplacement.
  EXPECT_EQ(CallJson(R"({"name": "GetHorizontalRoutingCongestion"})").size(), 20u);
  // The density map keeps the 10 x 10 placement grid, because only the congestion grid was
  // changed.
  const Json::Value density = CallJson(R"({"name": "GetGridCellsDensity"})");
  ASSERT_EQ(density.size(), 100u);
  // Every density entry must be exactly zero after S0 is unplaced.
  for (const Json::Value& d : density) EXPECT_EQ(d.asDouble(), 0.0);
}

// Every command of the main table answers, even with its arguments missing
// (they read as 0, 0.0, false, "" or []): never "Unknown function", always
// one JSON reply, and the process goes on serving.
TEST_F(CostsE2eTest, EveryCommandOfTheTableAnswers) {
  // Each command is sent with no "args" at all.
  const char* const kCommands[] = {
      "GetCost", "GetArea", "GetWirelength", "SetCanvasSize", "GetDensityCost",
      "GetCongestionCost", "GetCanvasWidthHeight", "SetPlacementGrid",
      "GetGridNumColumnsRows", "SetCongestionGrid", "GetCongestionGridNumColumnsRows",
      "GetMacroIndices", "SetProjectName", "GetProjectName", "SetBlockName",
      "GetBlockName", "SetRoutesPerMicron", "GetRoutesPerMicron",
      "SetCongestionSmoothRange", "GetCongestionSmoothRange", "SetOverlapThreshold",
      "GetOverlapThreshold", "SetCanvasBoundaryCheck", "GetCanvasBoundaryCheck",
      "SetMacroRoutingAllocation", "GetMacroRoutingAllocation", "IsNodeSoftMacro",
      "GetNodeMask", "GetNodeType", "GetNodeWidthHeight", "IsNodeFixed",
      "UnplaceAllNodes", "PlaceNode", "UpdateNodeCoords", "FixNodeCoord",
      "UnfixNodeCoord", "GetNodeLocation", "IsNodePlaced", "GetSourceFilename",
      "GetRefNodeId", "GetGridCellOfNode", "AllowHardMacrosOverStdCells",
      "UpdateMacroOrientation", "GetMacroOrientation", "UnplaceNode",
      "GetMacroBloatWidth", "GetMacroBloatHeight", "GetGridCellsDensity",
      "GetFanOutsOfNode", "GetNodeName", "NumNodes", "GetCongestionCostThreshold",
      "AddFakeNet", "GetFakeNets", "GetFakeNetCost", "GetUseIncrementalCost",
      "CanPlaceNode", "GetHorizontalRoutingCongestion", "GetVerticalRoutingCongestion",
      "GetOverlapCost", "GetNodeWeight", "GetNodeIndex", "AllowHardMacrosOverStdcells",
      "GetInitialPlacementFilename"};
  // Fixes the list length at 64, so a command cannot be dropped from the list unnoticed.
  ASSERT_EQ(std::size(kCommands), 64u);
  for (const char* name : kCommands) {
    const std::string request = absl::StrCat(R"({"name": ")", name, R"("})");
    const std::string reply = Call(request);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(reply.data(), reply.data() + reply.size(), &value, &errors))
        << request << ": " << reply;
    // Only object replies that carry a message can be failed statuses. Using rfind at position 0
    // makes this a prefix test for the unknown-name reply.
    if (value.isObject() && value.isMember("message")) {
      EXPECT_EQ(value["message"].asString().rfind("Unknown function", 0), std::string::npos)
          << request << ": " << reply;
    }
  }
  // A normal reply after all 64 calls shows the process is still serving.
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
}

}  // namespace
}  // namespace frontend
