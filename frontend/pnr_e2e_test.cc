// End-to-end tests of "OptimizeStdcells" and "SavePlacementPnr": the real
// evaluator process, driven through a real Unix-domain socket by the
// controlling client, on the small test netlist (all nodes unplaced, 10 x 10
// canvas; nodes 4 "S0" and 5 "S1" are the standard cells).
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace frontend {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class PnrE2eTest : public EvaluatorE2eTest {
 protected:
  void SetUp() override {
    EvaluatorE2eTest::SetUp();
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath()}));
  }

  // The content of `path`; "<missing>" when it does not exist.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(PnrE2eTest, OptimizeThenExport) {
  EXPECT_EQ(Call(R"({"name": "OptimizeStdcells", "args":
      [false, true, false, false, false, 1.0, [5, 5], [0.5, 0.2], [1.0, 2.0], [0.0, 0.0]]})"),
            kOk);
  // Both cells are placed now; the macro and the port are not.
  EXPECT_THAT(Call(R"({"name": "GetNodeLocation", "args": [4]})"),
              Not(HasSubstr("-1.0,-1.0")));
  EXPECT_THAT(Call(R"({"name": "GetNodeLocation", "args": [5]})"),
              Not(HasSubstr("-1.0,-1.0")));
  EXPECT_EQ(Call(R"({"name": "GetNodeLocation", "args": [1]})"),
            R"({"__tuple__":true,"items":[-1.0,-1.0]})");

  const std::string script = dir_ + "/script.tcl";
  EXPECT_EQ(Call(absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", script,
                              R"(", "", "", "innovus", "qex"]})")),
            kOk);
  const std::string text = ReadFile(script);
  EXPECT_THAT(text, StartsWith("place_inst S0 "));
  EXPECT_THAT(text, HasSubstr("\nplace_inst S1 "));
}

TEST_F(PnrE2eTest, Refusals) {
  // Stage lists shorter than the running stages: nothing moves.
  EXPECT_THAT(Call(R"({"name": "OptimizeStdcells", "args":
      [false, true, false, false, false, 1.0, [5, 5], [0.5], [1.0], [0.0]]})"),
              AllOf(StartsWith(R"({"message":"Stage 1 has 5 iterations)"),
                    HasSubstr(R"("ok":false)")));
  EXPECT_EQ(Call(R"({"name": "GetNodeLocation", "args": [4]})"),
            R"({"__tuple__":true,"items":[-1.0,-1.0]})");

  EXPECT_EQ(Call(R"({"name": "UpdateNodeCoords", "args": [4, 2.5, 3.5]})"), kOk);
  const std::string script = dir_ + "/refused.tcl";
  EXPECT_EQ(Call(absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", script,
                              R"(", "", "", "vivado", ""]})")),
            R"({"message":"Unsupported tool","ok":false})");
  EXPECT_EQ(ReadFile(script), "<missing>");

  // Grouping against the same netlist: it has no soft macros, so none of its
  // two standard cells is covered by a group.
  const std::string partition = dir_ + "/netlist.part";
  std::ofstream(partition) << "0\n0\n0\n0\n0\n0\n";
  EXPECT_EQ(Call(absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", script,
                              R"(", ")", TinyNetlistPath(), R"(", ")", partition,
                              R"(", "dct", ""]})")),
            R"({"message":"Groups/Netlist mismatch: Groups do not cover all std cells )"
            R"(from the original netlist","ok":false})");
  EXPECT_EQ(ReadFile(script), "<missing>");

  // Without grouping the same export succeeds.
  EXPECT_EQ(Call(absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", script,
                              R"(", "", ")", partition, R"(", "dct", ""]})")),
            kOk);
  EXPECT_EQ(ReadFile(script), "set_cell_location -coordinates {2.5 3.5} S0\n");
}

}  // namespace
}  // namespace frontend
