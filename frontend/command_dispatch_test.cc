/*
 * Tests DispatchCommand on the six-node test netlist by sending request texts through the
 * fixture's Run and comparing the reply texts exactly, so number formatting, member order and
 * escaping all count. Node indices used below are P0 0, M0 1, M0/P1 2, M0/P2 3, S0 4 and S1 5, on
 * a 10 x 10 canvas. Within each test the exchanges run in order, and each reply depends on the
 * state that the earlier steps in that test left behind. The tests cover name matching, malformed
 * requests, plain settings, lookups, moves with their wirelength arithmetic, and arguments given
 * as a node index or name.
 */
#include "frontend/command_dispatch.h"

#include <memory>
#include <string>

#include "engine/placement_cost.h"
#include "frontend/dispatch_test_fixture.h"
#include "frontend/json_conversions.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"

namespace frontend {
namespace {

using DispatchTest = TinyNetlistDispatchTest;

// A successful status reply. The comparison is textual, so "message" must come before "ok" and the
// reply must carry no spaces.
constexpr char kOk[] = R"({"message":"","ok":true})";

// The message is spliced in as it stands, so a message that contains quotes must be passed already
// escaped, as with \"args\" below.
std::string Failed(const std::string& message) {
  return R"({"message":")" + message + R"(","ok":false})";
}

// The name is compared byte for byte, so a case change or a trailing space already misses. A
// request with no name falls through to the unknown-name reply with the empty name.
TEST_F(DispatchTest, NamesAreMatchedExactly) {
  EXPECT_EQ(Run(R"({"name": "NumNodes"})"), "6");
  EXPECT_EQ(Run(R"({"name": "numnodes"})"), Failed("Unknown function: numnodes"));
  EXPECT_EQ(Run(R"({"name": "NumNodes "})"), Failed("Unknown function: NumNodes "));
  EXPECT_EQ(Run(R"({"args": [1]})"), Failed("Unknown function: "));
  // A null request is taken as a request with no members. An array or a number is refused
  // outright, as the next test shows.
  EXPECT_EQ(Run("null"), Failed("Unknown function: "));
  // A name read as text.
  EXPECT_EQ(Run(R"({"name": 12})"), Failed("Unknown function: 12"));
  // Members other than "name" and "args" are ignored.
  EXPECT_EQ(Run(R"({"name": "NumNodes", "id": 7})"), "6");
}

// Each malformed piece is reported with a prefix that locates it: the command name and the
// argument position.
TEST_F(DispatchTest, RequestsOutsideTheProtocolGetAFailedStatus) {
  EXPECT_EQ(Run("[1, 2]"), Failed("A request must be a JSON object"));
  EXPECT_EQ(Run("5"), Failed("A request must be a JSON object"));
  // An array as the name is refused by type, while a number is turned into text as shown above.
  EXPECT_EQ(Run(R"({"name": ["NumNodes"]})"),
            Failed("Command name: Expected a text but got an array"));
  EXPECT_EQ(Run(R"({"name": "NumNodes", "args": {"a": 1}})"),
            Failed(R"(NumNodes: \"args\" must be an array)"));
  EXPECT_EQ(Run(R"({"name": "GetNodeType", "args": ["S0"]})"),
            Failed("GetNodeType: argument 0: Expected an int but got a string"));
  // 3000000000 is above the 32-bit maximum of 2147483647, so the int reader refuses it instead of
  // wrapping.
  EXPECT_EQ(Run(R"({"name": "SetPlacementGrid", "args": [3000000000, 1]})"),
            Failed("SetPlacementGrid: argument 0: Int argument out of the "
                   "32-bit range: 3000000000"));
  EXPECT_EQ(Run(R"({"name": "SetProjectName", "args": [{}]})"),
            Failed("SetProjectName: argument 0: Expected a text but got an object"));
  // The object is unchanged and still answers.
  EXPECT_EQ(Run(R"({"name": "GetGridNumColumnsRows"})"),
            R"({"__tuple__":true,"items":[10,10]})");
}

// The canvas starts at 10 x 10, and the placement grid starts at 10 x 10 columns and rows.
TEST_F(DispatchTest, CanvasAndGrids) {
  EXPECT_EQ(Run(R"({"name": "GetArea"})"), "60.0");
  EXPECT_EQ(Run(R"({"name": "GetCanvasWidthHeight"})"),
            R"({"__tuple__":true,"items":[10.0,10.0]})");
  // The missing height reads as 0.0.
  EXPECT_EQ(Run(R"({"name": "SetCanvasSize", "args": [100]})"),
            Failed("Width and height of the canvas area should be between "
                   "0.001 and 1e+07."));
  // The integer 20 is accepted where a double is read, and it comes back as 20.0.
  EXPECT_EQ(Run(R"({"name": "SetCanvasSize", "args": [20, 10.5]})"), kOk);
  EXPECT_EQ(Run(R"({"name": "GetCanvasWidthHeight"})"),
            R"({"__tuple__":true,"items":[20.0,10.5]})");
  EXPECT_EQ(Run(R"({"name": "SetPlacementGrid", "args": [0, 10]})"),
            Failed("Number of columns and rows must be between 1 and 1000"));
  // The 2.9 is read as an int and truncated to 2, as the next reply shows.
  EXPECT_EQ(Run(R"({"name": "SetPlacementGrid", "args": [4, 2.9]})"), kOk);
  EXPECT_EQ(Run(R"({"name": "GetGridNumColumnsRows"})"),
            R"({"__tuple__":true,"items":[4,2]})");
  // The density list has one entry per placement cell, 4 x 2 = 8 here. All are zero because
  // nothing is placed.
  EXPECT_EQ(Run(R"({"name": "GetGridCellsDensity"})"),
            "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]");
  EXPECT_EQ(Run(R"({"name": "SetCongestionGrid", "args": [5, 6]})"), kOk);
  EXPECT_EQ(Run(R"({"name": "GetCongestionGridNumColumnsRows"})"),
            R"({"__tuple__":true,"items":[5,6]})");
  EXPECT_EQ(Run(R"({"name": "GetRoutesPerMicron"})"),
            R"({"__tuple__":true,"items":[57.031,56.818]})");
  EXPECT_EQ(Run(R"({"name": "GetMacroRoutingAllocation"})"),
            R"({"__tuple__":true,"items":[39.583,30.303]})");
  EXPECT_EQ(Run(R"({"name": "GetCongestionSmoothRange"})"), "2");
  // Unlike the grid setters, this switch replies null instead of a status. Both spellings set the
  // same flag, and the flag is checked directly on the object after each call.
  EXPECT_EQ(Run(R"({"name": "AllowHardMacrosOverStdCells", "args": [true]})"),
            "null");
  EXPECT_TRUE(plc_->placement_grid().allow_hard_macros_over_std_cells());
  EXPECT_EQ(Run(R"({"name": "AllowHardMacrosOverStdcells", "args": [false]})"),
            "null");
  EXPECT_FALSE(plc_->placement_grid().allow_hard_macros_over_std_cells());
}

// Each getter in the table reads the value the setter just before it stored, so the order of the
// rows matters.
TEST_F(DispatchTest, PlainSettings) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"name": "GetProjectName"})", R"("")"},
      {R"({"name": "SetProjectName", "args": ["proj"]})", "null"},
      {R"({"name": "GetProjectName"})", R"("proj")"},
      {R"({"name": "SetBlockName", "args": [12]})", "null"},
      {R"({"name": "GetBlockName"})", R"("12")"},
      {R"({"name": "GetOverlapThreshold"})", "0.004"},
      {R"({"name": "SetOverlapThreshold", "args": [-0.5]})", "null"},
      {R"({"name": "GetOverlapThreshold"})", "-0.5"},
      {R"({"name": "GetCanvasBoundaryCheck"})", "true"},
      {R"({"name": "SetCanvasBoundaryCheck", "args": [0]})", "null"},
      {R"({"name": "GetCanvasBoundaryCheck"})", "false"},
      {R"({"name": "GetUseIncrementalCost"})", "false"},
      {R"({"name": "SetUseIncrementalCost", "args": [true]})", "null"},
      {R"({"name": "GetUseIncrementalCost"})", "true"},
      {R"({"name": "GetMacroBloatWidth"})", "0.0"},
      {R"({"name": "GetMacroBloatHeight"})", "0.0"},
      {R"({"name": "GetInitialPlacementFilename"})", R"("")"},
  };
  for (const Case& c : cases) {
    // The request is streamed on failure so that the failing row can be identified.
    EXPECT_EQ(Run(c.request), c.reply) << c.request;
  }
  // The reply is the path the fixture loaded, quoted as a JSON string.
  EXPECT_EQ(Run(R"({"name": "GetSourceFilename"})"),
            "\"" + TinyNetlistPath() + "\"");
}

// Lookups that miss reply with an empty value instead of a failed status: "" for a name, type or
// orientation, and -1 for an index.
TEST_F(DispatchTest, NodeLookups) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"name": "GetNodeName", "args": [2]})", R"("M0/P1")"},
      {R"({"name": "GetNodeName", "args": [6]})", R"("")"},
      {R"({"name": "GetNodeType", "args": [0]})", R"("PORT")"},
      {R"({"name": "GetNodeType", "args": [1.0]})", R"("MACRO")"},
      {R"({"name": "GetNodeType", "args": [3]})", R"("MACRO_PIN")"},
      {R"({"name": "GetNodeType", "args": [4]})", R"("STDCELL")"},
      {R"({"name": "GetNodeType", "args": [-1]})", R"("")"},
      {R"({"name": "GetNodeIndex", "args": ["S1"]})", "5"},
      {R"({"name": "GetNodeIndex", "args": ["nope"]})", "-1"},
      {R"({"name": "GetMacroOrientation", "args": [1]})", R"("N")"},
      {R"({"name": "GetMacroOrientation", "args": [99]})", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << c.request;
  }
}

// Wirelength with the canvas 10 x 10 (W + H = 20) and driver weights
// 1 + 1 + 1 + 2, so the cost is wirelength / (20 * 5).
TEST_F(DispatchTest, MovesAndCosts) {
  // Nothing placed: each of the four drivers counts W + H.
  EXPECT_EQ(Run(R"({"name": "GetWirelength"})"), "80.0");
  // 80 / (20 * 5) = 0.8.
  EXPECT_EQ(Run(R"({"name": "GetCost"})"), "0.8");

  // The macro carries its pins: M0/P1 to (6, 7), M0/P2 to (4, 3).
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": ["M0", 5, 5]})"), kOk);
  // A point index passes the integer test; cell 12 is (2, 1), centre (2.5, 1.5).
  EXPECT_EQ(Run(R"({"name": "PlaceNode", "args": [4.0, 12]})"), kOk);
  // S1 moves to (8.5, 1.5), which gives the x extent of 2.5..8.5 counted in the next comment.
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": [5, 8.5, 1.5]})"), kOk);
  // M0/P2 net: x 2.5..8.5, y 1.5..3 -> 7.5; S0 net: 6; S1 -> P0 unplaced:
  // 20 x 2; P0 unplaced: 20.
  EXPECT_EQ(Run(R"({"name": "GetWirelength"})"), "73.5");

  // Without snapping the port stays where it is put: P0 (3, 4).
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": [0, 3, 4, false]})"), kOk);
  // P0 net: (3, 4)-(6, 7) -> 6; S1 net: (8.5, 1.5)-(3, 4) -> 8 x 2.
  EXPECT_EQ(Run(R"({"name": "GetWirelength"})"), "35.5");
  // 35.5 / (20 * 5) = 0.355.
  EXPECT_EQ(Run(R"({"name": "GetCost"})"), "0.355");

  // With exactly three arguments a LEFT port snaps to x = 0.001.
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": [0, 3, 4]})"), kOk);
  // After snapping, P0 sits at (0.001, 4). Its net to (6, 7) costs 6 - 0.001 + 3. The S1 net,
  // weight 2, spans from x = 0.001 to 8.5 and from y = 1.5 to 4. The 0.001 leaves rounding in the
  // sum, hence the tolerance.
  const double snapped = 7.5 + 6 + (6 - 0.001 + 3) + 2 * (8.5 - 0.001 + 2.5);
  EXPECT_NEAR(std::stod(Run(R"({"name": "GetWirelength"})")), snapped, 1e-9);

  // An explicit null as the fourth argument counts as present and reads as false, so P0 returns to
  // (3, 4) and the wirelength returns to 35.5.
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": [0, 3, 4, null]})"), kOk);
  EXPECT_EQ(Run(R"({"name": "GetWirelength"})"), "35.5");

  // Unplacing S1 puts its nets back to the unplaced penalty.
  EXPECT_EQ(Run(R"({"name": "UnplaceNode", "args": [5]})"), kOk);
  // M0/P2 -> S1 unplaced: 20; S0 -> S1: 20; S1 unplaced: 20; P0 net: 6.
  EXPECT_EQ(Run(R"({"name": "GetWirelength"})"), "66.0");
  // This replies null rather than a status. Afterwards every driver is back at W + H, giving 80
  // again.
  EXPECT_EQ(Run(R"({"name": "UnplaceAllNodes"})"), "null");
  EXPECT_EQ(Run(R"({"name": "GetWirelength"})"), "80.0");
}

// A node argument may be an index or a name. A text that names no node fails with the text itself
// as the message, even "4", which is not parsed as an index.
TEST_F(DispatchTest, NodeOrNameForms) {
  EXPECT_EQ(Run(R"({"name": "PlaceNode", "args": ["S0", 0]})"), kOk);
  EXPECT_EQ(Run(R"({"name": "PlaceNode", "args": ["4", 0]})"), Failed("4"));
  // Range checks apply only after the node is resolved: first the cell against the grid, then the
  // index against the six nodes.
  EXPECT_EQ(Run(R"({"name": "PlaceNode", "args": [4, 100]})"),
            Failed("Grid cell index 100 out of range."));
  EXPECT_EQ(Run(R"({"name": "PlaceNode", "args": [6, 0]})"),
            Failed("Node index 6 out of range."));
  // Fixing S0 blocks unplacing it until it is unfixed, here by index.
  EXPECT_EQ(Run(R"({"name": "FixNodeCoord", "args": ["S0"]})"), kOk);
  EXPECT_EQ(Run(R"({"name": "UnplaceNode", "args": [4]})"),
            Failed("Cannot unplace fixed node: S0"));
  EXPECT_EQ(Run(R"({"name": "UnfixNodeCoord", "args": [4]})"), kOk);
  EXPECT_EQ(Run(R"({"name": "UnfixNodeCoord", "args": ["nope"]})"), Failed("nope"));
  // Only a placed node can be fixed, and S1 is still unplaced in this test.
  EXPECT_EQ(Run(R"({"name": "FixNodeCoord", "args": [5]})"),
            Failed("Cannot fix an unplaced node: S1"));
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": ["nope", 1, 1]})"),
            Failed("nope"));
  // "R90" is read back as "W", while "FS" is read back as itself.
  EXPECT_EQ(Run(R"({"name": "UpdateMacroOrientation", "args": [1, "R90"]})"), kOk);
  EXPECT_EQ(Run(R"({"name": "GetMacroOrientation", "args": [1]})"), R"("W")");
  EXPECT_EQ(Run(R"({"name": "UpdateMacroOrientation", "args": ["M0", "FS"]})"),
            kOk);
  EXPECT_EQ(Run(R"({"name": "GetMacroOrientation", "args": [1]})"), R"("FS")");
  // Orientation names are matched by case, so "r90" fails.
  EXPECT_EQ(Run(R"({"name": "UpdateMacroOrientation", "args": [1, "r90"]})"),
            Failed("r90 is not one of expected orientation enums."));
  EXPECT_EQ(Run(R"({"name": "UpdateMacroOrientation", "args": [4, "N"]})"),
            Failed("Can set orientation for macros only. Node name: S0"));
  // A macro pin moves only with its macro, here M0/P2.
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": [3, 1, 1]})"),
            Failed("Cannot place macro pin independent of its macro: M0/P2"));
  // x = 11 lies beyond the 10-wide canvas.
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": [4, 11, 1]})"),
            Failed("Node S0 (11, 1) is outside of the placement area."));
  // The 8 x 7 macro does not fit at (2, 2.5) inside the 10 x 10 canvas.
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": ["M0", 2, 2.5]})"),
            Failed("Can't place macro M0 at (2, 2.5). Exceeds the boundaries "
                   "of the placement area."));
  // Lookups answer "" for index -1, but this command fails with a status.
  EXPECT_EQ(Run(R"({"name": "UnplaceNode", "args": [-1]})"),
            Failed("Index -1 out of range."));
  // Names that are no JSON string are read as text; long names as well as
  // short ones reach the engine whole.
  EXPECT_EQ(Run(R"({"name": "FixNodeCoord", "args": [2.5]})"), Failed("2.5"));
  EXPECT_EQ(Run(R"({"name": "UpdateNodeCoords", "args": [true, 1, 1]})"), Failed("true"));
  EXPECT_EQ(Run(R"({"name": "PlaceNode", "args": ["a node name of many bytes", 0]})"),
            Failed("a node name of many bytes"));
  // The lookup with a valid name is unchanged by the failures just before it.
  EXPECT_EQ(Run(R"({"name": "GetNodeIndex", "args": ["S1"]})"), "5");
  // A null name is read as empty text, which matches no node.
  EXPECT_EQ(Run(R"({"name": "GetNodeIndex", "args": [null]})"), "-1");
  // An object cannot be read as text, so it is refused by type.
  EXPECT_EQ(Run(R"({"name": "GetNodeMask", "args": [{}]})"),
            Failed("GetNodeMask: argument 0: Expected a text but got an object"));
}

}  // namespace
}  // namespace frontend
