/*
 * Tests WritePnrScript, directly and through PlacementCost::SavePlacementPnr, against exact golden
 * scripts in dialects 0, 1 and 2, with and without grouping. The fixture builds the clustered cost
 * object and writes the unclustered netlist and partition file into the test temp directory in
 * SetUp; each test then names its own output through Path. Error cases check that a refused export
 * neither creates nor truncates the output. Further cases cover object-store names, named pipes
 * read under a shortened transfer bound, and the origin corner for every orientation. All expected
 * numbers follow from the node sizes and locations set in ClusteredDesign.
 */
#include "engine/pnr_export.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/pipe_test_util.h"
#include "cloud_storage/local_object_server.h"
#include "engine/eda_tool.h"
#include "engine/object_store_test_util.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "file/base/file.h"
#include "file/base/path.h"
#include "file/localfile/localfile_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::HasSubstr;

// A clustered design: a port, a hard macro (10 x 4, orientation E) with a
// pin, placed, unplaced and fixed standard cells, two soft macros and two
// more hard macros (one unplaced).
NetlistGraphBuilder ClusteredDesign() {
  // Indices in the trailing comments are node-index order, which is the order the script lines
  // come out in; c1 and m2 are unplaced and never appear in any golden script.
  NetlistGraphBuilder g;
  g.Node("p0", "PORT").At(0, 5).Drives({"c0"});                           // 0
  // A 10 x 4 macro at (50, 20) turned E occupies 4 x 10, so its lower-left corner is (50 - 2, 20 -
  // 5) = (48, 15), the coordinates dialects 0 and 1 write.
  g.Node("m0", "MACRO").Size(10, 4).At(50, 20).Text("orientation", "E");  // 1
  g.Node("m0_pin", "MACRO_PIN").Text("macro_name", "m0").Offset(1, 1);    // 2
  g.Node("c0", "STDCELL").Size(1, 1).At(12.5, 3).Drives({"m0_pin"});      // 3
  // No location: the unplaced cell is left out of every script.
  g.Node("c1", "STDCELL").Size(1, 1);                                     // 4
  // Extreme coordinates show number formatting (2.5e+06, 1e-05). The fixed flag does not show in
  // the scripts: dialect 2 writes this cell with status placed.
  g.Node("c2", "STDCELL").Size(1, 1).At(2500000, 0.00001).Bool("fixed", true);
  // Soft macros named "Grp_" plus a group number; with grouping on, their cells are written at
  // (30, 30) and (40, 40), the soft macros' own locations.
  g.Node("Grp_0", "MACRO").Size(2, 2).At(30, 30);                         // 6
  g.Node("Grp_1", "MACRO").Size(2, 2).At(40, 40);                         // 7
  // FN keeps the 6 x 2 outline, so the lower-left corner is (70 - 3, 70 - 1) = (67, 69). Dialect
  // 2's MY origin is the lower-right corner (73, 69).
  g.Node("m1", "MACRO").Size(6, 2).At(70, 70).Text("orientation", "FN");  // 8
  g.Node("m2", "MACRO").Size(4, 4);                                       // 9
  return g;
}

// The unclustered netlist behind the soft macros: cells u0, u1, u2 and a
// port between them.
NetlistGraphBuilder UnclusteredDesign() {
  NetlistGraphBuilder g;
  // Three standard cells, so the grouped scripts must write exactly three group cells or the
  // export fails with the mismatch error.
  g.Node("u0", "STDCELL").Size(1, 1);
  g.Node("u1", "STDCELL").Size(1, 1);
  g.Node("up", "PORT");
  g.Node("u2", "STDCELL").Size(1, 1);
  return g;
}

// Partition lines for u0, u1, up, u2 (the port's line is skipped), then
// lines past the last node, which are not read.
constexpr char kPartition[] = "0\n1\n7\n0\n7\n7\n";

// SetUp rebuilds the cost object and both input files for every test, so tests that unplace nodes
// or change orientations do not affect each other.
class PnrExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir();
    auto cost = ClusteredDesign().Build();
    ASSERT_TRUE(cost.ok()) << cost.status();
    cost_ = *std::move(cost);
    // Both input files live in the temp directory under the shared prefix; a test that wants a
    // name with no file behind it uses Path with a name nothing writes.
    unclustered_ = Path("unclustered.pb.txt");
    partition_ = Path("netlist.part");
    ASSERT_TRUE(
        file::SetContents(unclustered_, UnclusteredDesign().ToText(), file::Defaults())
            .ok());
    ASSERT_TRUE(file::SetContents(partition_, kPartition, file::Defaults()).ok());
  }

  std::string Path(absl::string_view name) const {
    // The fixed prefix keeps these files apart from other files in the shared test temp directory.
    return absl::StrCat(dir_, "/pnr_export_test_", name);
  }

  // The whole content of `path`, or "<missing>" when it cannot be read.
  static std::string Contents(const std::string& path) {
    // "<missing>" is a sentinel that cannot equal any expected script, so tests use it to assert
    // that no output file was created.
    std::string contents;
    if (!file::GetContents(path, &contents, file::Defaults()).ok()) return "<missing>";
    return contents;
  }

  std::string dir_;
  std::unique_ptr<PlacementCost> cost_;
  std::string unclustered_;
  std::string partition_;
};

// One golden export: `grouping` passes both fixture paths, otherwise both texts are empty, which
// turns grouping off.
struct GoldenCase {
  const char* label;
  EdaTool tool;
  const char* project;
  bool grouping;
  const char* expected;
};

// Dialect 0: macros at the lower-left corner of their turned outline with -fixed and their
// orientation name; standard cells at their stored location unchanged.
constexpr char kDctUngrouped[] =
    "set_cell_location -coordinates {48 15} -fixed -orientation E m0\n"
    "set_cell_location -coordinates {12.5 3} c0\n"
    "set_cell_location -coordinates {2.5e+06 1e-05} c2\n"
    "set_cell_location -coordinates {67 69} -fixed -orientation FN m1\n";

constexpr char kDctGrouped[] =
    "set_cell_location -coordinates {48 15} -fixed -orientation E m0\n"
    "set_cell_location -coordinates {12.5 3} c0\n"
    "set_cell_location -coordinates {2.5e+06 1e-05} c2\n"
    "# Start of group: Grp_0\n"
    "set_cell_location -coordinates {30 30} u0\n"
    "set_cell_location -coordinates {30 30} u2\n"
    "# End of group: Grp_0\n"
    "# Start of group: Grp_1\n"
    "set_cell_location -coordinates {40 40} u1\n"
    "# End of group: Grp_1\n"
    "set_cell_location -coordinates {67 69} -fixed -orientation FN m1\n";

// Dialect 1 short syntax, chosen by project name; the orientation is written by its dialect-2 name
// (E as R270, FN as MY) after the lower-left corner.
constexpr char kInnovusShort[] =
    "place_inst m0 48 15 R270 -fixed\n"
    "place_inst c0 12.5 3\n"
    "place_inst c2 2.5e+06 1e-05\n"
    "place_inst m1 67 69 MY -fixed\n";

constexpr char kInnovusLong[] =
    "placeInstance m0 48 15 R270 -fixed\n"
    "placeInstance c0 12.5 3\n"
    "placeInstance c2 2.5e+06 1e-05\n"
    "placeInstance m1 67 69 MY -fixed\n";

constexpr char kInnovusLongGrouped[] =
    "placeInstance m0 48 15 R270 -fixed\n"
    "placeInstance c0 12.5 3\n"
    "placeInstance c2 2.5e+06 1e-05\n"
    "# Start of group: Grp_0\n"
    "placeInstance u0 30 30\n"
    "placeInstance u2 30 30\n"
    "# End of group: Grp_0\n"
    "# Start of group: Grp_1\n"
    "placeInstance u1 40 40\n"
    "# End of group: Grp_1\n"
    "placeInstance m1 67 69 MY -fixed\n";

// Dialect 2: each macro gets a bounding-box comment and an orientation; its origin is a corner
// chosen by orientation. For m0 (R270) the origin is the upper-left corner (48, 25) of the box
// from (48, 15) to (52, 25).
constexpr char kIcc2Ungrouped[] =
    "# bounding box: ll (48, 15), lr (52, 15), ul (48, 25), ur (52, 25)\n"
    "set cellInst [get_cells { m0 }]\n"
    "set_attribute -quiet -objects $cellInst -name orientation -value R270\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 48 25 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value fixed\n"
    "set cellInst [get_cells { c0 }]\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 12.5 3 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value placed\n"
    "set cellInst [get_cells { c2 }]\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 2.5e+06 1e-05 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value placed\n"
    "# bounding box: ll (67, 69), lr (73, 69), ul (67, 71), ur (73, 71)\n"
    "set cellInst [get_cells { m1 }]\n"
    "set_attribute -quiet -objects $cellInst -name orientation -value MY\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 73 69 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value fixed\n";

constexpr char kIcc2Grouped[] =
    "# bounding box: ll (48, 15), lr (52, 15), ul (48, 25), ur (52, 25)\n"
    "set cellInst [get_cells { m0 }]\n"
    "set_attribute -quiet -objects $cellInst -name orientation -value R270\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 48 25 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value fixed\n"
    "set cellInst [get_cells { c0 }]\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 12.5 3 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value placed\n"
    "set cellInst [get_cells { c2 }]\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 2.5e+06 1e-05 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value placed\n"
    "# Start of group: Grp_0\n"
    "set cellInst [get_cells { u0 }]\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 30 30 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value placed\n"
    "set cellInst [get_cells { u2 }]\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 30 30 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value placed\n"
    "# End of group: Grp_0\n"
    "# Start of group: Grp_1\n"
    "set cellInst [get_cells { u1 }]\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 40 40 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value placed\n"
    "# End of group: Grp_1\n"
    "# bounding box: ll (67, 69), lr (73, 69), ul (67, 71), ur (73, 71)\n"
    "set cellInst [get_cells { m1 }]\n"
    "set_attribute -quiet -objects $cellInst -name orientation -value MY\n"
    "set_attribute -quiet -objects $cellInst -name origin -value { 73 69 }\n"
    "set_attribute -quiet -objects $cellInst -name status -value fixed\n";

// One output file per case, so a failing case leaves its own script behind to inspect.
TEST_F(PnrExportTest, GoldenScripts) {
  const GoldenCase cases[] = {
      {"dct", kEdaToolDct, "", false, kDctUngrouped},
      {"dct_grouped", kEdaToolDct, "qex", true, kDctGrouped},
      {"innovus_short", kEdaToolInnovus, "qex", false, kInnovusShort},
      {"innovus_short_chiplet", kEdaToolInnovus, "tessaquin_chiplet", false,
       kInnovusShort},
      // The project list is matched whole and case-sensitively.
      {"innovus_upper_case", kEdaToolInnovus, "QEX", false, kInnovusLong},
      {"innovus_prefix", kEdaToolInnovus, "qexx", false, kInnovusLong},
      {"innovus_grouped", kEdaToolInnovus, "", true, kInnovusLongGrouped},
      {"icc2", kEdaToolIcc2, "qex", false, kIcc2Ungrouped},
      {"icc2_grouped", kEdaToolIcc2, "", true, kIcc2Grouped},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = Path(absl::StrCat(c.label, ".tcl"));
    // Each case truncates or creates its own file, so the comparison below sees only this export's
    // output.
    absl::Status status =
        WritePnrScript(*cost_, out, c.grouping ? unclustered_ : "",
                       c.grouping ? partition_ : "", c.tool, c.project);
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(Contents(out), c.expected);
  }
}

TEST_F(PnrExportTest, GroupingNeedsBothTexts) {
  // With either text empty, soft macros write nothing and nothing is
  // counted.
  const std::string out = Path("half_grouping.tcl");
  // Netlist without partition file: grouping stays off, so soft macros are skipped and no
  // group-cell count is checked.
  ASSERT_TRUE(WritePnrScript(*cost_, out, unclustered_, "", kEdaToolDct, "").ok());
  EXPECT_EQ(Contents(out), kDctUngrouped);
  ASSERT_TRUE(WritePnrScript(*cost_, out, "", partition_, kEdaToolDct, "").ok());
  EXPECT_EQ(Contents(out), kDctUngrouped);
}

TEST_F(PnrExportTest, CostObjectEntry) {
  const std::string out = Path("member.tcl");
  // The member entry forwards its arguments unchanged, giving the same grouped script as a direct
  // call.
  ASSERT_TRUE(cost_->SavePlacementPnr(out, unclustered_, partition_, kEdaToolDct, "").ok());
  EXPECT_EQ(Contents(out), kDctGrouped);
  // Empty grouping texts still get the tool check, so the unsupported dialect is refused.
  EXPECT_EQ(cost_->SavePlacementPnr(out, "", "", kEdaToolUnsupported, "").message(),
            "Unsupported tool");
}

TEST_F(PnrExportTest, ObjectStoreNames) {
  auto store = ScopedObjectStore::Start();
  ASSERT_TRUE(store.ok()) << store.status();
  cloud_storage::LocalObjectServer* server = &(*store)->server();
  server->SetObject("nets", "unclustered.pb.txt", UnclusteredDesign().ToText());
  server->SetObject("nets", "netlist.part", kPartition);

  // The unclustered netlist and the script may be objects.
  ASSERT_TRUE(cost_->SavePlacementPnr("kl://out/script.tcl", "kl://nets/unclustered.pb.txt",
                                      partition_, kEdaToolDct, "")
                  .ok());
  // The script went to the object store under bucket "out", with the unclustered netlist read from
  // bucket "nets" and the partition read locally.
  EXPECT_EQ(server->GetObject("out", "script.tcl").value_or("<missing>"), kDctGrouped);

  // The partition file is always a local path: a "kl://" name finds no
  // file, so no group exists. A refused export uploads nothing.
  server->ClearRequests();
  // The partition name is taken as a local path that does not exist, so no groups exist and the
  // placed Grp_0 is refused.
  absl::Status status = cost_->SavePlacementPnr(
      "kl://out/refused.tcl", unclustered_, "kl://nets/netlist.part", kEdaToolDct, "");
  EXPECT_EQ(status.message(), "Did not find group information from metis file.");
  EXPECT_FALSE(server->GetObject("out", "refused.tcl").has_value());
  // No upload request of any kind was made, not just none that left an object behind.
  for (const auto& request : server->requests()) EXPECT_NE(request.method, "PUT");
  ASSERT_EQ(unsetenv("KL_ENDPOINT"), 0);
}

// Single-macro design, so the whole script can be compared; the numbers match m0 in the fixture's
// golden scripts.
TEST(PnrExportWorkedExampleTest, RotatedMacroInDialects2And0) {
  NetlistGraphBuilder g;
  g.Node("m0", "MACRO").Size(10, 4).At(50, 20).Text("orientation", "E");
  auto cost = g.Build();
  ASSERT_TRUE(cost.ok()) << cost.status();
  const std::string out = absl::StrCat(::testing::TempDir(), "/pnr_worked_example.tcl");
  std::string contents;

  ASSERT_TRUE(WritePnrScript(**cost, out, "", "", kEdaToolIcc2, "").ok());
  ASSERT_TRUE(file::GetContents(out, &contents, file::Defaults()).ok());
  EXPECT_EQ(contents,
            "# bounding box: ll (48, 15), lr (52, 15), ul (48, 25), ur (52, 25)\n"
            "set cellInst [get_cells { m0 }]\n"
            "set_attribute -quiet -objects $cellInst -name orientation -value R270\n"
            "set_attribute -quiet -objects $cellInst -name origin -value { 48 25 }\n"
            "set_attribute -quiet -objects $cellInst -name status -value fixed\n");

  ASSERT_TRUE(WritePnrScript(**cost, out, "", "", kEdaToolDct, "").ok());
  ASSERT_TRUE(file::GetContents(out, &contents, file::Defaults()).ok());
  EXPECT_EQ(contents, "set_cell_location -coordinates {48 15} -fixed -orientation E m0\n");
}

// Columns per orientation: dialect-2 name, dialect-2 origin, lower-left corner. E, FE, W, FW turn
// the outline to 2 x 6, so the corner becomes (50 - 1, 50 - 3) = (49, 47). Dialect 2 picks the
// corner in turned order: R270 upper-left (49, 53), MX90 upper-right (51, 53), R90 lower-right
// (51, 47), MY90 lower-left (49, 47).
TEST(PnrExportOrientationTest, OriginCornerPerOrientation) {
  // A 6 x 2 macro at (50, 50) in each orientation: dialect 2 moves the
  // origin corner, dialects 0 and 1 always write the lower-left corner.
  struct Case {
    const char* orientation;
    const char* icc2_name;
    const char* icc2_origin;
    const char* lower_left;
  };
  const Case cases[] = {
      {"N", "R0", "{ 47 49 }", "47 49"},      {"FN", "MY", "{ 53 49 }", "47 49"},
      {"S", "R180", "{ 53 51 }", "47 49"},    {"FS", "MX", "{ 47 51 }", "47 49"},
      {"E", "R270", "{ 49 53 }", "49 47"},    {"FE", "MX90", "{ 51 53 }", "49 47"},
      {"W", "R90", "{ 51 47 }", "49 47"},     {"FW", "MY90", "{ 49 47 }", "49 47"},
  };
  const std::string out = absl::StrCat(::testing::TempDir(), "/pnr_orientation.tcl");
  // Each orientation gets a new cost object; the same output path is rewritten by every export.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    NetlistGraphBuilder g;
    g.Node("m", "MACRO").Size(6, 2).At(50, 50).Text("orientation", c.orientation);
    auto cost = g.Build();
    ASSERT_TRUE(cost.ok()) << cost.status();
    std::string contents;

    ASSERT_TRUE(WritePnrScript(**cost, out, "", "", kEdaToolIcc2, "").ok());
    ASSERT_TRUE(file::GetContents(out, &contents, file::Defaults()).ok());
    EXPECT_THAT(contents, HasSubstr(absl::StrCat("-name orientation -value ",
                                                 c.icc2_name, "\n")));
    EXPECT_THAT(contents,
                HasSubstr(absl::StrCat("-name origin -value ", c.icc2_origin, "\n")));

    ASSERT_TRUE(WritePnrScript(**cost, out, "", "", kEdaToolInnovus, "").ok());
    ASSERT_TRUE(file::GetContents(out, &contents, file::Defaults()).ok());
    // Dialect 1 with no project name uses the long syntax and the dialect-2 orientation name.
    EXPECT_EQ(contents, absl::StrCat("placeInstance m ", c.lower_left, " ",
                                     c.icc2_name, " -fixed\n"));

    ASSERT_TRUE(WritePnrScript(**cost, out, "", "", kEdaToolDct, "").ok());
    ASSERT_TRUE(file::GetContents(out, &contents, file::Defaults()).ok());
    EXPECT_EQ(contents, absl::StrCat("set_cell_location -coordinates {", c.lower_left,
                                     "} -fixed -orientation ", c.orientation, " m\n"));
  }
}

// Ports and macro pins write no lines at all, so the export succeeds with an empty script.
TEST(PnrExportEmptyTest, OnlyPortsAndPinsWriteAnEmptyFile) {
  NetlistGraphBuilder g;
  g.Node("p", "PORT").At(1, 1);
  g.Node("q", "MACRO_PIN").Text("macro_name", "p").Offset(0, 0);
  auto cost = g.Build();
  ASSERT_TRUE(cost.ok()) << cost.status();
  const std::string out = absl::StrCat(::testing::TempDir(), "/pnr_empty.tcl");
  // Pre-filled so that an empty result shows the output was truncated rather than left alone.
  ASSERT_TRUE(file::SetContents(out, "old", file::Defaults()).ok());
  ASSERT_TRUE(WritePnrScript(**cost, out, "", "", kEdaToolIcc2, "").ok());
  // Seeded so that an empty result shows GetContents replaced the string.
  std::string contents = "unread";
  ASSERT_TRUE(file::GetContents(out, &contents, file::Defaults()).ok());
  EXPECT_EQ(contents, "");
}

// Every refusal leaves the output path as it was: a script from an earlier
// export is neither truncated nor replaced by a partial one.
TEST_F(PnrExportTest, ErrorsLeaveTheOutputUntouched) {
  const std::string out = Path("errors.tcl");
  const std::string fresh = Path("errors_fresh.tcl");

  struct Case {
    const char* label;
    std::function<absl::Status(const std::string&)> run;
    absl::StatusCode code;
    const char* message;
  };
  // Each failure happens before the output is opened. "tool 3" shows the plain integer just past
  // dialect 2 is refused; a missing unclustered netlist fails with its own load status.
  const Case cases[] = {
      {"unsupported tool",
       [&](const std::string& o) {
         return WritePnrScript(*cost_, o, "", "", kEdaToolUnsupported, "");
       },
       absl::StatusCode::kInternal, "Unsupported tool"},
      {"tool 3",
       [&](const std::string& o) { return WritePnrScript(*cost_, o, "", "", 3, ""); },
       absl::StatusCode::kInternal, "Unsupported tool"},
      {"unclustered netlist missing",
       [&](const std::string& o) {
         return WritePnrScript(*cost_, o, Path("no_such_netlist"), partition_,
                               kEdaToolDct, "");
       },
       absl::StatusCode::kNotFound, ""},
      {"partition file missing",
       [&](const std::string& o) {
         return WritePnrScript(*cost_, o, unclustered_, Path("no_such_partition"),
                               kEdaToolDct, "");
       },
       absl::StatusCode::kInternal, "Did not find group information from metis file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rewritten each round so that every case starts from an existing earlier script.
    ASSERT_TRUE(file::SetContents(out, "earlier script\n", file::Defaults()).ok());
    absl::Status status = c.run(out);
    EXPECT_EQ(status.code(), c.code) << status;
    // An empty expected message means only the status code is checked.
    if (*c.message != '\0') {
      EXPECT_EQ(status.message(), c.message);
    }
    EXPECT_EQ(Contents(out), "earlier script\n");
    // Deleted first so that "<missing>" below proves the refused export did not create the file.
    file::Delete(fresh, file::Defaults()).IgnoreError();
    EXPECT_FALSE(c.run(fresh).ok());
    EXPECT_EQ(Contents(fresh), "<missing>");
  }
}

// The unclustered netlist and the partition file may be named pipes: each is
// read within the file layer's bound for its whole transfer (shortened
// here). An unclustered netlist whose writer never stops fails the export
// at that bound, saying so; a partition file whose writer stops after one
// line is read as far as it came, as an unreadable one is (fewer groups).
// The output is left as it was either way. (On a machine so loaded that
// the writer has not run within the bound, nothing has come, and the text
// says so.)
TEST_F(PnrExportTest, PipesThatNeverEndFailWithinTheFileLayersBound) {
  const std::string out = Path("piped.tcl");
  ASSERT_TRUE(file::SetContents(out, "earlier script\n", file::Defaults()).ok());
  // Removed first because mkfifo fails when the name already exists, for example a leftover from
  // an earlier run.
  const std::string fifo = file::CanonicalName(Path("pipe"));
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Shortens the file layer's per-transfer bound to 1 s so the never-ending pipe fails quickly; it
  // is set to zero again after both cases.
  file::localfile::internal::SetStreamTransferWaitForTesting(absl::Seconds(1));
  {
    // Writes the unclustered netlist, then keeps writing the extra node line until stopped with no
    // pause, so the read never sees end of file.
    base_testing::PipeFeeder feeder(fifo, UnclusteredDesign().ToText(),
                                    "node { name: \"x\" op: \"y\" }\n",
                                    std::chrono::milliseconds(0));
    const absl::Status status =
        WritePnrScript(*cost_, out, fifo, partition_, kEdaToolDct, "");
    feeder.Stop();
    // The read must end at the 1 s bound, before the feeder gives up on its own.
    EXPECT_FALSE(feeder.ran_out()) << "the read went on for the feeder's whole limit";
    EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
    // Both wordings are accepted: one for a writer that started but did not finish, one for a
    // writer that has not run within the bound.
    EXPECT_THAT(std::string(status.message()),
                ::testing::MatchesRegex(absl::StrCat(
                    "read failed for ", fifo,
                    ": Resource temporarily unavailable: (the writer did not finish within "
                    "1s of the pipe's opening, after the first [0-9]+ bytes|no writer wrote to "
                    "the pipe within 1s)")));
  }
  {
    // Only the first partition line (u0 to group 0) arrives. Grp_1 then finds no group and the
    // export is refused, just as with an unreadable partition file.
    base_testing::PipeFeeder feeder(fifo, "0\n", "", std::chrono::milliseconds(0));
    const absl::Status status =
        WritePnrScript(*cost_, out, unclustered_, fifo, kEdaToolDct, "");
    feeder.Stop();
    EXPECT_FALSE(feeder.ran_out()) << "the read went on for the feeder's whole limit";
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_EQ(status.message(), "Did not find group information from metis file.");
  }
  file::localfile::internal::SetStreamTransferWaitForTesting(absl::ZeroDuration());
  EXPECT_EQ(Contents(out), "earlier script\n");
  ::unlink(fifo.c_str());
}

TEST_F(PnrExportTest, SoftMacroWithoutGroup) {
  // Partition line "7" belongs to the port, so no group Grp_7 exists.
  NetlistGraphBuilder g = ClusteredDesign();
  g.Node("Grp_7", "MACRO").Size(2, 2).At(60, 60);
  auto cost = g.Build();
  ASSERT_TRUE(cost.ok()) << cost.status();
  const std::string out = Path("no_group.tcl");
  file::Delete(out, file::Defaults()).IgnoreError();
  absl::Status status = WritePnrScript(**cost, out, unclustered_, partition_,
                                       kEdaToolInnovus, "");
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Did not find group information from metis file.");
  EXPECT_EQ(Contents(out), "<missing>");
}

TEST_F(PnrExportTest, GroupCellCountMismatch) {
  // Only Grp_0 placed: 2 cells written, 3 in the unclustered netlist.
  ASSERT_TRUE(cost_->UnplaceNode(cost_->GetNodeIndex("Grp_1")).ok());
  const std::string out = Path("mismatch.tcl");
  file::Delete(out, file::Defaults()).IgnoreError();
  for (EdaTool tool : {kEdaToolDct, kEdaToolInnovus, kEdaToolIcc2}) {
    absl::Status status = WritePnrScript(*cost_, out, unclustered_, partition_, tool, "");
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(status.message(),
              "Groups/Netlist mismatch: Groups do not cover all std cells from the "
              "original netlist");
    EXPECT_EQ(Contents(out), "<missing>");
  }
}

TEST_F(PnrExportTest, NoSoftMacrosButUnclusteredCellsIsAMismatch) {
  // With no placed soft macros and the partition file missing, zero group cells are written
  // against 3 standard cells. The missing partition is not itself an error, but the count is.
  ASSERT_TRUE(cost_->UnplaceNode(cost_->GetNodeIndex("Grp_0")).ok());
  ASSERT_TRUE(cost_->UnplaceNode(cost_->GetNodeIndex("Grp_1")).ok());
  const std::string out = Path("no_soft.tcl");
  absl::Status status =
      WritePnrScript(*cost_, out, unclustered_, Path("no_such_partition"), kEdaToolDct, "");
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("Groups/Netlist mismatch"));
}

TEST_F(PnrExportTest, OrientationWithoutName) {
  // An orientation value outside the enum: dialects 1 and 2 refuse it;
  // dialect 0 writes its (empty) enum name with the unturned outline.
  const int m0 = cost_->GetNodeIndex("m0");
  // Orientation value 9 has no enum name.
  cost_->nodes()[m0].netlist_entry->set_orientation(
      static_cast<NetlistNodeProto::Orientation>(9));
  const std::string out = Path("bad_orientation.tcl");
  for (EdaTool tool : {kEdaToolInnovus, kEdaToolIcc2}) {
    file::Delete(out, file::Defaults()).IgnoreError();
    absl::Status status = WritePnrScript(*cost_, out, "", "", tool, "");
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(status.message(), "Unexpected orientation string!");
    EXPECT_EQ(Contents(out), "<missing>");
  }
  // Dialect 0 accepts the unnamed orientation and keeps the 10 x 4 outline unturned: corner (50 -
  // 5, 20 - 2) = (45, 18), followed by an empty name, hence the double space.
  ASSERT_TRUE(WritePnrScript(*cost_, out, "", "", kEdaToolDct, "").ok());
  EXPECT_THAT(Contents(out),
              HasSubstr("set_cell_location -coordinates {45 18} -fixed -orientation  m0\n"));
}

TEST_F(PnrExportTest, UnwritableOutputFailsAtClose) {
  // The directory does not exist, so the writer cannot open the output and reports it when
  // closing; only failure is checked, not the code.
  absl::Status status =
      WritePnrScript(*cost_, Path("no_such_dir/out.tcl"), "", "", kEdaToolDct, "");
  EXPECT_FALSE(status.ok());
}

// A grouped dialect-2 export, the path that loads the unclustered netlist and reads orientations,
// must leave wirelength and m0's orientation as they were.
TEST_F(PnrExportTest, ExportChangesNothingInTheCostObject) {
  const double wirelength = cost_->GetWirelength();
  ASSERT_TRUE(WritePnrScript(*cost_, Path("unchanged.tcl"), unclustered_, partition_,
                             kEdaToolIcc2, "")
                  .ok());
  EXPECT_EQ(cost_->GetWirelength(), wirelength);
  EXPECT_EQ(cost_->GetMacroOrientation(cost_->GetNodeIndex("m0")), "E");
}

}  // namespace
}  // namespace veldrana
