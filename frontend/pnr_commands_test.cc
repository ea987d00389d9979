// The "SavePlacementPnr" and "OptimizeStdcells" commands through the
// dispatch table.
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "engine/placement_cost.h"
#include "file/base/file.h"
#include "frontend/command_dispatch.h"
#include "frontend/dispatch_test_fixture.h"
#include "frontend/json_conversions.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"

namespace frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends JSON requests through the fixture's Run on the tiny netlist and compares the whole reply
// text, then checks the written script or each node's placed state. Output files share one prefix
// under the test temporary directory. Contents turns an unreadable file into "<missing>", so a
// file that was never written compares as a plain string. kOk is the exact reply of a successful
// command, whose message is empty.
constexpr char kOk[] = R"({"message":"","ok":true})";

class PnrCommandsTest : public TinyNetlistDispatchTest {
 protected:
  static std::string Path(const std::string& name) {
    return absl::StrCat(::testing::TempDir(), "/pnr_commands_test_", name);
  }

  static std::string Contents(const std::string& path) {
    std::string contents;
    if (!file::GetContents(path, &contents, file::Defaults()).ok()) return "<missing>";
    return contents;
  }
};

TEST_F(PnrCommandsTest, SavePlacementPnrPicksTheDialectByName) {
  // Node 4 (S0) is placed at x 2.5, y 3, the coordinates that every expected script quotes.
  ASSERT_TRUE(plc_->UpdateNodeCoords(4, true, 2.5, 3).ok());  // S0
  const std::string out = Path("script.tcl");
  struct Case {
    const char* tool;
    const char* project;
    const char* expected;
  };
  // The project only matters for innovus: "qex" selects place_inst and any other project selects
  // placeInstance.
  const Case cases[] = {
      {"dct", "", "set_cell_location -coordinates {2.5 3} S0\n"},
      {"innovus", "qex", "place_inst S0 2.5 3\n"},
      {"innovus", "other", "placeInstance S0 2.5 3\n"},
      {"icc2", "",
       "set cellInst [get_cells { S0 }]\n"
       "set_attribute -quiet -objects $cellInst -name origin -value { 2.5 3 }\n"
       "set_attribute -quiet -objects $cellInst -name status -value placed\n"},
  };
  // Every case writes the same file, so each check reads only the current tool's script.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(Run(absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", out,
                               R"(", "", "", ")", c.tool, R"(", ")", c.project,
                               R"("]})")),
              kOk);
    EXPECT_EQ(Contents(out), c.expected);
  }
}

TEST_F(PnrCommandsTest, UnknownToolWritesNothing) {
  const std::string out = Path("unknown_tool.tcl");
  // Deleting the file first means "<missing>" shows that no refused tool created it, rather than a
  // file left by an earlier run.
  file::Delete(out, file::Defaults()).IgnoreError();
  // Tool names must match exactly, so a different case, a prefix, an empty name and a trailing
  // space are each refused.
  for (const char* tool : {"DCT", "icc", "", "innovus "}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(Run(absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", out,
                               R"(", "", "", ")", tool, R"(", ""]})")),
              R"({"message":"Unsupported tool","ok":false})");
    EXPECT_EQ(Contents(out), "<missing>");
  }
}

TEST_F(PnrCommandsTest, OptimizeStdcellsPlacesTheCells) {
  EXPECT_EQ(Run(R"({"name": "OptimizeStdcells", "args":
                  [false, true, false, false, false, 1.0, [3], [0.5], [1.0], [0.0]]})"),
            kOk);
  // Only IsPlaced is checked, not the positions, so any placement of the cells passes.
  EXPECT_TRUE(plc_->nodes()[4].IsPlaced());
  EXPECT_TRUE(plc_->nodes()[5].IsPlaced());
  EXPECT_FALSE(plc_->nodes()[1].IsPlaced());  // hard macros stay
}

TEST_F(PnrCommandsTest, OptimizeStdcellsRefusesShortStageLists) {
  // The iteration list [3, 2] has two stages while [0.5] has one, so the reply names stage 1
  // (counted from zero, with its 2 iterations) and S0 stays unplaced.
  const std::string reply = Run(R"({"name": "OptimizeStdcells", "args":
      [false, true, false, false, false, 1.0, [3, 2], [0.5], [1.0, 1.0], [0.0, 0.0]]})");
  EXPECT_THAT(reply, StartsWith(R"({"message":"Stage 1 has 2 iterations)"));
  EXPECT_THAT(reply, HasSubstr(R"("ok":false)"));
  EXPECT_FALSE(plc_->nodes()[4].IsPlaced());
  // An argument of the wrong kind is refused by the decoding.
  EXPECT_THAT(Run(R"({"name": "OptimizeStdcells", "args":
      [false, true, false, false, false, 1.0, [3], {"a": 1}, [1.0], [0.0]]})"),
              StartsWith(R"({"message":"OptimizeStdcells: argument 7: )"));
}

}  // namespace
}  // namespace frontend
