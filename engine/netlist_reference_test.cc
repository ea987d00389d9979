// The examples of the file-format reference (docs/netlist.md) load and mean
// what the reference says they mean.
#include <fstream>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/child_process_test_util.h"
#include "engine/placement_cost.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

// An empty result is treated as a missing reference, and the test then stops at its first
// assertion.
std::string ReadReference() { return base_testing::ReadSourceFileOrEmpty("docs/netlist.md"); }

// The text of the fenced block that opens with "```<tag>"; "" when absent.
std::string FencedBlock(absl::string_view text, absl::string_view tag) {
  // The tag must be followed directly by a newline; only the first block with that tag is found.
  const std::string open = absl::StrCat("```", tag, "\n");
  const size_t begin = text.find(open);
  if (begin == absl::string_view::npos) return "";
  const size_t body = begin + open.size();
  // The block ends at the next fence after its body. For "```netlist\nA\n```", the body starts at
  // 11, the end is 13, and the result is "A\n".
  const size_t end = text.find("```", body);
  // An unclosed block gives "" just as a missing one does.
  if (end == absl::string_view::npos) return "";
  return std::string(text.substr(body, end - body));
}

std::string WriteTemp(const std::string& name, const std::string& contents) {
  // Each name maps to one file under the test's temporary directory, and truncation replaces any
  // earlier contents.
  const std::string path = ::testing::TempDir() + "/netlist_reference_test_" + name;
  // The temporary stream is flushed and closed at the end of this statement, before the path is
  // returned, so a later reader sees the whole contents.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  return path;
}

TEST(NetlistReferenceTest, ExamplesLoadAsDescribed) {
  const std::string reference = ReadReference();
  ASSERT_FALSE(reference.empty()) << "docs/netlist.md not found under TEST_SRCDIR";
  const std::string netlist = FencedBlock(reference, "netlist");
  const std::string placement = FencedBlock(reference, "placement");
  ASSERT_FALSE(netlist.empty()) << "no ```netlist block";
  ASSERT_FALSE(placement.empty()) << "no ```placement block";

  absl::StatusOr<std::unique_ptr<PlacementCost>> created =
      PlacementCost::Create(WriteTemp("netlist.pb.txt", netlist), PlacementCostConfigProto());
  ASSERT_TRUE(created.ok()) << created.status();
  PlacementCost& plc = **created;

  // Indices in file order, without the metadata node.
  ASSERT_EQ(plc.NumNodes(), 6);
  const char* const kNames[] = {"P_in", "M0", "M0/P_in", "M0/P_out", "C0", "P_out"};
  const char* const kTypes[] = {"PORT", "MACRO", "MACRO_PIN", "MACRO_PIN", "STDCELL", "PORT"};
  // Index i is expected to be the i-th node of the file, with the names and types matching row by
  // row.
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(plc.GetNodeName(i), kNames[i]) << i;
    EXPECT_EQ(plc.GetNodeType(i), kTypes[i]) << i;
  }
  EXPECT_EQ(plc.GetArea(), 9.0);
  EXPECT_EQ(plc.GetWirelength(), 8.0);

  // The canvas is sized before the restore, and every location expected below lies within its 10
  // by 10 extent.
  ASSERT_TRUE(plc.SetCanvasSize(10, 10).ok());
  const absl::Status restored = plc.RestorePlacement(WriteTemp("placement.plc", placement));
  ASSERT_TRUE(restored.ok()) << restored;
  EXPECT_EQ(plc.GetNodeLocation(1), std::make_pair(6.0, 5.0));
  EXPECT_EQ(plc.GetMacroOrientation(1), "FN");
  EXPECT_TRUE(plc.IsNodeFixed(1));
  EXPECT_EQ(plc.GetNodeLocation(2), std::make_pair(8.0, 5.0));
  EXPECT_EQ(plc.GetNodeLocation(3), std::make_pair(4.0, 5.0));
  EXPECT_EQ(plc.GetNodeLocation(4), std::make_pair(9.0, 4.0));
  EXPECT_FALSE(plc.IsNodeFixed(4));
  // The wirelength changes from 8 to 22, so the cost reflects the restored locations.
  EXPECT_EQ(plc.GetWirelength(), 22.0);
}

}  // namespace
}  // namespace veldrana
