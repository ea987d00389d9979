#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/pipe_test_util.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "file/base/path.h"
#include "file/localfile/localfile_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::HasSubstr;

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/placement_file_test_" + name;
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// Nodes: 0 m0 (hard macro 10 x 4 at (20, 20)), 1 m0_p0 (drives c0),
// 2 m0_p1, 3 Grp_s (soft macro 2 x 8 at (60, 60)), 4 p0 (port at (0, 50)),
// 5 c0 (standard cell at (30.5, 40)), 6 c1 (unplaced standard cell).
NetlistGraphBuilder SmallNetlist() {
  NetlistGraphBuilder b;
  NetlistGraphBuilder::SetLocation(b.AddMacro("m0", 10, 4), 20, 20);
  NetlistGraphBuilder::Drive(b.AddMacroPin("m0_p0", "m0", -2, 0), "c0");
  b.AddMacroPin("m0_p1", "m0", 2, 0);
  NetlistGraphBuilder::SetLocation(b.AddMacro("Grp_s", 2, 8), 60, 60);
  corvane::NodeDef& port = b.AddPort("p0");
  NetlistGraphBuilder::SetLocation(port, 0, 50);
  NetlistGraphBuilder::Drive(port, "c0");
  corvane::NodeDef& c0 = b.AddStdCell("c0", 1, 1);
  NetlistGraphBuilder::SetLocation(c0, 30.5, 40);
  NetlistGraphBuilder::Drive(c0, "m0_p1");
  b.AddStdCell("c1", 1, 1);
  return b;
}

std::unique_ptr<PlacementCost> MakeSmall() {
  return SmallNetlist().Build(100, 100, 10, 10).value();
}

// The refusal of a file read past the bound of bytes, on the small design.
constexpr char kTooManyBytes[] =
    "Too many bytes in placement file: more than 68164608 (256 for each of the 4124 node "
    "lines a restore may keep and 67108864 more); no line was applied";

TEST(SavePlacementTest, WritesCommentsThenPlacedNodesWithoutPins) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  ASSERT_TRUE(plc->UpdateMacroOrientation(0, "R90").ok());
  ASSERT_TRUE(plc->FixNodeCoord(5).ok());
  const std::string path = TempPath("basic.plc");
  ASSERT_TRUE(plc->SavePlacement(path, "first line\nsecond line").ok());
  EXPECT_EQ(base_testing::ReadFileOrEmpty(path),
            "# first line\n"
            "# second line\n"
            "0 20 20 W 0\n"
            "3 60 60 N 0\n"
            "4 0 50 - 0\n"
            "5 30.5 40 - 1\n");
}

TEST(SavePlacementTest, HeaderForms) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  plc->UnplaceAllNodes();
  struct Case {
    std::string header;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "# \n"},
      {"a\n", "# a\n# \n"},
      {"a\nb", "# a\n# b\n"},
      {"\n\n", "# \n# \n# \n"},
  };
  const std::string path = TempPath("headers.plc");
  for (const Case& c : cases) {
    ASSERT_TRUE(plc->SavePlacement(path, c.header).ok());
    // No node is placed any more: only the comment block is written.
    EXPECT_EQ(base_testing::ReadFileOrEmpty(path), c.expected) << "header: " << c.header;
  }
}

TEST(SavePlacementTest, SixSignificantDigits) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  ASSERT_TRUE(plc->SetCanvasSize(2e6, 2e6).ok());
  plc->UnplaceAllNodes();
  struct Case {
    double x;
    double y;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1234.5678, 0.001, "5 1234.57 0.001 - 0\n"},
      {1e6, 1.5e-05, "5 1e+06 1.5e-05 - 0\n"},
      {999999.4, 12.5, "5 999999 12.5 - 0\n"},
      {999999.5, 0.0001, "5 1e+06 0.0001 - 0\n"},
      {0, 123456789e-4, "5 0 12345.7 - 0\n"},
      {-1234567, -0.00001234, "5 -1.23457e+06 -1.234e-05 - 0\n"},
  };
  plc->SetCanvasBoundaryCheck(false);
  const std::string path = TempPath("digits.plc");
  for (const Case& c : cases) {
    ASSERT_TRUE(plc->UpdateNodeCoords(5, false, c.x, c.y).ok());
    ASSERT_TRUE(plc->SavePlacement(path, "h").ok());
    EXPECT_EQ(base_testing::ReadFileOrEmpty(path), "# h\n" + c.expected);
  }
}

TEST(SavePlacementTest, UnwritablePathFails) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  EXPECT_FALSE(plc->SavePlacement("/nonexistent-dir/x/y.plc", "h").ok());
}

TEST(RestorePlacementTest, RoundTripGivesBackTheSameCosts) {
  SyntheticNetlistOptions options;
  options.num_macros = 16;
  options.num_ports = 12;
  options.num_stdcells = 300;
  NetlistGraphBuilder graph = MakeSyntheticNetlist(options);
  const double side = SyntheticCanvasSide(options);
  absl::StatusOr<std::unique_ptr<PlacementCost>> original = graph.Build(side, side, 16, 16);
  ASSERT_TRUE(original.ok()) << original.status();
  PlacementCost& a = **original;
  ASSERT_TRUE(a.UpdateMacroOrientation(0, "FS").ok());
  ASSERT_TRUE(a.UpdateMacroOrientation(a.GetNodeIndex("Grp_m3"), "E").ok());
  ASSERT_TRUE(a.FixNodeCoord(a.GetNodeIndex("c7")).ok());
  ASSERT_TRUE(a.FixNodeCoord(a.GetNodeIndex("m1")).ok());

  const std::string path = TempPath("roundtrip.plc");
  ASSERT_TRUE(a.SavePlacement(path, "round trip").ok());

  absl::StatusOr<std::unique_ptr<PlacementCost>> restored = graph.Build(side, side, 16, 16);
  ASSERT_TRUE(restored.ok());
  PlacementCost& b = **restored;
  b.UnplaceAllNodes();
  ASSERT_NE(b.GetWirelength(), a.GetWirelength());
  ASSERT_TRUE(b.RestorePlacement(path).ok());

  EXPECT_EQ(b.GetWirelength(), a.GetWirelength());
  EXPECT_EQ(b.GetCost(), a.GetCost());
  EXPECT_NEAR(b.GetDensityCost(), a.GetDensityCost(), 1e-12);
  EXPECT_NEAR(b.GetCongestionCost(), a.GetCongestionCost(), 1e-12);
  EXPECT_NEAR(b.GetOverlapCost(), a.GetOverlapCost(), 1e-12);
  const std::vector<double>& density_a = a.placement_grid().grid_cells_density();
  const std::vector<double>& density_b = b.placement_grid().grid_cells_density();
  ASSERT_EQ(density_a.size(), density_b.size());
  for (size_t i = 0; i < density_a.size(); ++i) {
    EXPECT_NEAR(density_b[i], density_a[i], 1e-9) << "cell " << i;
  }
  for (int32_t i = 0; i < a.NumNodes(); ++i) {
    EXPECT_EQ(b.nodes()[i].x, a.nodes()[i].x) << i;
    EXPECT_EQ(b.nodes()[i].y, a.nodes()[i].y) << i;
    EXPECT_EQ(b.nodes()[i].fixed, a.nodes()[i].fixed) << i;
    EXPECT_EQ(b.GetMacroOrientation(i), a.GetMacroOrientation(i)) << i;
  }
  EXPECT_EQ(b.GetInitialPlacementFilename(), path);
}

TEST(RestorePlacementTest, LocationsComeBackRoundedToSixDigits) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  ASSERT_TRUE(plc->SetCanvasSize(2000, 2000).ok());
  ASSERT_TRUE(plc->UpdateNodeCoords(5, false, 1234.5678, 10).ok());
  const std::string path = TempPath("rounded.plc");
  ASSERT_TRUE(plc->SavePlacement(path, "").ok());
  ASSERT_TRUE(plc->UpdateNodeCoords(5, false, 1, 1).ok());
  ASSERT_TRUE(plc->RestorePlacement(path).ok());
  EXPECT_EQ(plc->nodes()[5].x, 1234.57);
  EXPECT_EQ(plc->nodes()[5].y, 10);
}

TEST(RestorePlacementTest, LineForms) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  ASSERT_TRUE(plc->UpdateMacroOrientation(0, "S").ok());
  ASSERT_TRUE(plc->FixNodeCoord(0).ok());
  const std::string path = TempPath("forms.plc");
  WriteFile(path,
            "   # comment after blanks\n"
            "\n"
            "  \r\n"
            "0 25 30 1\n"          // four pieces: orientation untouched, fixed
            "5  1e1   2.5e1 - 0\r\n"  // extra blanks and a carriage return
            "3 40 40 FLIP_Y 1");   // alias, no final line feed
  ASSERT_TRUE(plc->RestorePlacement(path).ok());
  EXPECT_EQ(plc->nodes()[0].x, 25);
  EXPECT_EQ(plc->nodes()[0].y, 30);
  EXPECT_TRUE(plc->nodes()[0].fixed);
  EXPECT_EQ(plc->GetMacroOrientation(0), "S");
  // The pins followed their macro.
  EXPECT_EQ(plc->nodes()[1].x, 25 + 2);
  EXPECT_EQ(plc->nodes()[5].x, 10);
  EXPECT_EQ(plc->nodes()[5].y, 25);
  EXPECT_FALSE(plc->nodes()[5].fixed);
  EXPECT_EQ(plc->GetMacroOrientation(3), "FS");
  EXPECT_TRUE(plc->nodes()[3].fixed);
  EXPECT_EQ(plc->GetInitialPlacementFilename(), path);
}

TEST(RestorePlacementTest, OnlyCommentsOrBlankLinesSucceedAndChangeNothing) {
  // Each of these files has at least one line, so none is "empty".
  for (const std::string contents : {"# only\n#comments\n", "\n", " ", "\r\n", "\t"}) {
    std::unique_ptr<PlacementCost> plc = MakeSmall();
    const double wirelength = plc->GetWirelength();
    const std::string path = TempPath("comments.plc");
    WriteFile(path, contents);
    ASSERT_TRUE(plc->RestorePlacement(path).ok()) << contents;
    EXPECT_EQ(plc->GetWirelength(), wirelength);
    EXPECT_EQ(plc->nodes()[5].x, 30.5);
    EXPECT_EQ(plc->GetInitialPlacementFilename(), path);
  }
}

TEST(RestorePlacementTest, Failures) {
  struct Case {
    std::string contents;
    absl::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", absl::StatusCode::kNotFound, "No lines read from placement file."},
      {"5 1 2\n", absl::StatusCode::kInternal, "Unexpected number of tokens at line: 5 1 2"},
      {"5 1 2 - 0 7\n", absl::StatusCode::kInternal,
       "Unexpected number of tokens at line: 5 1 2 - 0 7"},
      // A tab does not split pieces.
      {"5\t1 2 0\n", absl::StatusCode::kInternal, "Unexpected number of tokens at line: 5\t1 2 0"},
      // ... and inside a piece it makes the piece no number.
      {"5\t1 2 2 0\n", absl::StatusCode::kInternal, "Error reading line: 5\t1 2 2 0"},
      // Every field is a whole piece: "5.9" is no index, "1.9" no fixed flag.
      {"5.9 4 4 0\n", absl::StatusCode::kInternal, "Error reading line: 5.9 4 4 0"},
      {"5 4 4 - 1.9\n", absl::StatusCode::kInternal, "Error reading line: 5 4 4 - 1.9"},
      {"5 4x 4 0\n", absl::StatusCode::kInternal, "Error reading line: 5 4x 4 0"},
      {"x 1 2 0\n", absl::StatusCode::kInternal, "Error reading line: x 1 2 0"},
      {"5 1 y 0\n", absl::StatusCode::kInternal, "Error reading line: 5 1 y 0"},
      {"5 1 2 2\n", absl::StatusCode::kInternal, "Error reading line: 5 1 2 2"},
      {"5 1 2 - z\n", absl::StatusCode::kInternal, "Error reading line: 5 1 2 - z"},
      {"99999999999 1 2 0\n", absl::StatusCode::kInternal,
       "Error reading line: 99999999999 1 2 0"},
      {"7 1 2 0\n", absl::StatusCode::kOutOfRange, "Index 7 out of range."},
      {"-1 1 2 0\n", absl::StatusCode::kOutOfRange, "Index -1 out of range."},
      {"1 1 2 0\n", absl::StatusCode::kInternal,
       "Cannot unfix macro pin independent of its macro: m0_p0"},
      {"5 500 2 - 0\n", absl::StatusCode::kOutOfRange,
       "Node c0 (500, 2) is outside of the placement area."},
      {"0 50 50 r90 0\n", absl::StatusCode::kNotFound,
       "r90 is not one of expected orientation enums."},
      {"5 50 50 N 0\n", absl::StatusCode::kInternal,
       "Can set orientation for macros only. Node name: c0"},
      {"6 50 50 - 1\n7 0 0 0\n", absl::StatusCode::kOutOfRange, "Index 7 out of range."},
  };
  const std::string path = TempPath("failures.plc");
  for (const Case& c : cases) {
    std::unique_ptr<PlacementCost> plc = MakeSmall();
    WriteFile(path, c.contents);
    const absl::Status status = plc->RestorePlacement(path);
    EXPECT_EQ(status.code(), c.code) << c.contents;
    EXPECT_EQ(status.message(), c.message) << c.contents;
    EXPECT_EQ(plc->GetInitialPlacementFilename(), "") << c.contents;
  }
}

TEST(RestorePlacementTest, EarlierLinesStayAppliedAfterAFailure) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  ASSERT_TRUE(plc->FixNodeCoord(5).ok());
  const std::string path = TempPath("partial.plc");
  WriteFile(path,
            "# header\n"
            "6 11 12 - 1\n"
            "3 70 70 E 0\n"
            "5 1 2 3\n");
  const absl::Status status = plc->RestorePlacement(path);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(plc->nodes()[6].x, 11);
  EXPECT_TRUE(plc->nodes()[6].fixed);
  EXPECT_EQ(plc->nodes()[3].x, 70);
  EXPECT_EQ(plc->GetMacroOrientation(3), "E");
  // The failing line was rejected before any of its steps ran.
  EXPECT_TRUE(plc->nodes()[5].fixed);
  EXPECT_EQ(plc->GetInitialPlacementFilename(), "");

}

// What a placement-file line may change, of its node and of the costs.
struct Snapshot {
  std::vector<std::pair<double, double>> locations;  // of every node
  std::vector<bool> fixed;
  std::string orientation;  // of m0
  double wirelength;
  std::vector<double> density;

  static Snapshot Of(const PlacementCost& plc) {
    Snapshot s;
    for (const NetlistNode& node : plc.nodes()) {
      s.locations.emplace_back(node.x, node.y);
      s.fixed.push_back(node.fixed);
    }
    s.orientation = plc.GetMacroOrientation(0);
    s.wirelength = plc.GetWirelength();
    s.density = plc.placement_grid().grid_cells_density();
    return s;
  }
};

// A line refused in any of its steps leaves its node as it was: location
// (with the pins it carries), orientation, fixed flag, and so the densities
// and the cached wirelength; the lines before it stay applied.
TEST(RestorePlacementTest, RefusedLineLeavesItsNodeAsItWas) {
  struct Case {
    std::string line;
    absl::StatusCode code;
    std::string message;
    bool boundary_check = true;
  } cases[] = {
      // Refused by the move, after the unfix: the node stays fixed.
      {"5 1000 0 - 1", absl::StatusCode::kOutOfRange,
       "Node c0 (1000, 0) is outside of the placement area."},
      // Refused by the orientation, after the move: m0 and its pins go back.
      {"0 50 50 bogus 1", absl::StatusCode::kNotFound,
       "bogus is not one of expected orientation enums."},
      {"5 44 45 N 1", absl::StatusCode::kInternal,
       "Can set orientation for macros only. Node name: c0"},
      // The unplaced c1 is unplaced again.
      {"6 44 45 N 0", absl::StatusCode::kInternal,
       "Can set orientation for macros only. Node name: c1"},
      // Refused by the fix, after a move to the unplaced marker (possible
      // only without the boundary check).
      {"5 -1.7976931348623157e308 0 - 1", absl::StatusCode::kInternal,
       "Cannot fix an unplaced node: c0", /*boundary_check=*/false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::unique_ptr<PlacementCost> plc = MakeSmall();
    plc->SetUseIncrementalCost(true);
    plc->SetCanvasBoundaryCheck(c.boundary_check);
    ASSERT_TRUE(plc->FixNodeCoord(0).ok());
    ASSERT_TRUE(plc->FixNodeCoord(5).ok());
    const std::string path = TempPath("refused.plc");
    WriteFile(path, "4 10 50 - 1\n");  // an earlier line, applied
    ASSERT_TRUE(plc->RestorePlacement(path).ok());
    const Snapshot before = Snapshot::Of(*plc);

    WriteFile(path, "3 61 61 N 1\n" + c.line + "\n");
    const absl::Status status = plc->RestorePlacement(path);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(plc->nodes()[3].x, 61);  // the line before stays applied
    EXPECT_TRUE(plc->nodes()[3].fixed);
    ASSERT_TRUE(plc->UnfixNodeCoord(3).ok());
    ASSERT_TRUE(plc->UpdateNodeCoords(3, /*snap=*/false, 60, 60).ok());
    const Snapshot after = Snapshot::Of(*plc);
    EXPECT_EQ(after.locations, before.locations);
    EXPECT_EQ(after.fixed, before.fixed);
    EXPECT_EQ(after.orientation, before.orientation);
    EXPECT_NEAR(after.wirelength, before.wirelength, 1e-9);
    ASSERT_EQ(after.density.size(), before.density.size());
    for (size_t i = 0; i < after.density.size(); ++i) {
      EXPECT_NEAR(after.density[i], before.density[i], 1e-12) << "cell " << i;
    }
    // The costs computed afresh agree with the cached ones.
    plc->SetUseIncrementalCost(false);
    EXPECT_NEAR(plc->GetWirelength(), after.wirelength, 1e-9);
    EXPECT_EQ(plc->GetInitialPlacementFilename(), path);  // from the first restore
  }
}

TEST(RestorePlacementTest, FixedNodeIsUnfixedMovedAndFixedAgain) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  ASSERT_TRUE(plc->FixNodeCoord(5).ok());
  const std::string path = TempPath("refix.plc");
  WriteFile(path, "5 44 45 - 1\n");
  ASSERT_TRUE(plc->RestorePlacement(path).ok());
  EXPECT_EQ(plc->nodes()[5].x, 44);
  EXPECT_TRUE(plc->nodes()[5].fixed);
}

TEST(RestorePlacementTest, PortsAreNotSnapped) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  plc->UpdatePortSides();  // p0 at (0, 50) on a 100 x 100 canvas: LEFT
  const std::string path = TempPath("port.plc");
  WriteFile(path, "4 30 40 - 0\n");
  ASSERT_TRUE(plc->RestorePlacement(path).ok());
  EXPECT_EQ(plc->nodes()[4].x, 30);
  EXPECT_EQ(plc->nodes()[4].y, 40);
}

TEST(RestorePlacementTest, MissingFilesAndObjectsFailWithoutChange) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  const double wirelength = plc->GetWirelength();
  for (const std::string& name :
       {TempPath("does-not-exist.plc"), std::string("kl:/"), std::string("kl://"),
        std::string("kl://no-such-bucket-for-tests/none.plc")}) {
    const absl::Status status = plc->RestorePlacement(name);
    EXPECT_FALSE(status.ok()) << name;
    EXPECT_FALSE(status.message().empty()) << name;
  }
  EXPECT_EQ(plc->GetWirelength(), wirelength);
  EXPECT_EQ(plc->GetInitialPlacementFilename(), "");
}

// A restore from a named pipe whose writer never writes, or writes two
// lines and then nothing, fails after the file layer's bound (shortened
// here) and applies no line: every node, the costs and the restored name
// as they were. A writer that comes within the bound is restored.
TEST(RestorePlacementTest, PipeWhoseWriterDoesNotWriteChangesNothing) {
  // As the file layer names it in its failures.
  const std::string fifo = file::CanonicalName(TempPath("pipe.plc"));
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string lines = "# piped\n6 11 12 - 1\n3 70 70 E 0\n";
  struct Case {
    std::string label;
    bool writes;          // two lines, then nothing until the restore has failed
    std::string message;  // of the failure
  };
  const std::vector<Case> cases = {
      {"no writer", false,
       "read failed for " + fifo +
           ": Resource temporarily unavailable: no writer wrote to the pipe within 300ms"},
      {"a writer that stops", true,
       absl::StrCat("read failed for ", fifo,
                    ": Resource temporarily unavailable: the writer wrote nothing for 300ms "
                    "after the first ",
                    lines.size(), " bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    file::localfile::internal::SetStreamProgressWaitForTesting(absl::Milliseconds(300));
    std::unique_ptr<PlacementCost> plc = MakeSmall();
    const double wirelength = plc->GetWirelength();
    const std::vector<double> density = plc->placement_grid().grid_cells_density();
    std::atomic<bool> done{false};
    std::thread writer;
    if (c.writes) {
      // Written before the restore begins (a reader held open meanwhile),
      // so that only the writer's stop decides.
      const int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(holder, 0) << std::strerror(errno);
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
      ::close(holder);
      writer = std::thread([&, fd] {
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(fd);
      });
    }
    const absl::Status status = plc->RestorePlacement(fifo);
    done = true;
    if (writer.joinable()) writer.join();
    file::localfile::internal::SetStreamProgressWaitForTesting(absl::ZeroDuration());
    EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
    EXPECT_EQ(status.message(), c.message);
    EXPECT_FALSE(plc->nodes()[6].IsPlaced());
    EXPECT_FALSE(plc->nodes()[6].fixed);
    EXPECT_EQ(plc->nodes()[3].x, 60);
    EXPECT_EQ(plc->GetMacroOrientation(3), "N");
    EXPECT_EQ(plc->GetWirelength(), wirelength);
    EXPECT_EQ(plc->placement_grid().grid_cells_density(), density);
    EXPECT_EQ(plc->GetInitialPlacementFilename(), "");
  }

  // A writer within the (production) bound.
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(fifo) << lines;
  });
  const absl::Status status = plc->RestorePlacement(fifo);
  writer.join();
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(plc->nodes()[6].x, 11);
  EXPECT_TRUE(plc->nodes()[6].fixed);
  EXPECT_EQ(plc->GetMacroOrientation(3), "E");
  ::unlink(fifo.c_str());
}

// A restore keeps at most four node lines for each node of the design and
// 4096 more: a file of exactly that many is restored (the last line of a
// node wins), one line more fails applying none. A pipe whose writer
// repeats a line for ever fails at that bound, long before the file
// layer's (a minute, kept here), and one whose writer sends a comment line
// without end fails at the bound of the bytes a restore reads, as early;
// one whose writer sends a comment every 2 ms, or a node line every 50 ms,
// fails at the file layer's bound for the whole transfer (shortened here,
// with no single wait near its own bound). None of them changes anything.
// (On a machine so loaded that the writer has not run within the bound,
// nothing has come, and the text says so.)
TEST(RestorePlacementTest, InputWithoutEndFailsWithinABoundAndChangesNothing) {
  using std::chrono::milliseconds;
  // 7 nodes: 4 * 7 + 4096 node lines at most.
  const std::string too_many =
      "Too many node lines in placement file: more than 4124 (4 for each of the design's 7 "
      "nodes and 4096 more); no line was applied";
  {
    const std::string path = TempPath("many.plc");
    std::string lines = "# many\n";
    for (int i = 0; i < 4123; ++i) lines += "6 11 12 - 1\n";
    lines += "6 13 14 - 0\n";
    WriteFile(path, lines);
    std::unique_ptr<PlacementCost> plc = MakeSmall();
    const absl::Status status = plc->RestorePlacement(path);
    EXPECT_TRUE(status.ok()) << status;
    EXPECT_EQ(plc->nodes()[6].x, 13);
    EXPECT_FALSE(plc->nodes()[6].fixed);
    WriteFile(path, lines + "# not counted\n\n6 15 16 - 0\n");
    plc = MakeSmall();
    const Snapshot before = Snapshot::Of(*plc);
    const absl::Status beyond = plc->RestorePlacement(path);
    EXPECT_EQ(beyond.code(), absl::StatusCode::kResourceExhausted) << beyond;
    EXPECT_EQ(beyond.message(), too_many);
    const Snapshot after = Snapshot::Of(*plc);
    EXPECT_EQ(after.locations, before.locations);
    EXPECT_EQ(after.fixed, before.fixed);
    EXPECT_EQ(plc->GetInitialPlacementFilename(), "");
  }

  // As the file layer names it in its failures.
  const std::string fifo = file::CanonicalName(TempPath("endless.plc"));
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    std::string label;
    std::string line;  // written again and again
    milliseconds pause;
    absl::Duration transfer;  // the file layer's bound; zero: the production one
    absl::StatusCode code;
    std::string message;  // "N" stands for the bytes the pipe took
  };
  const std::string overran = absl::StrCat(
      "read failed for ", fifo,
      ": Resource temporarily unavailable: the writer did not finish within 1s of the "
      "pipe's opening, after the first N bytes");
  const std::vector<Case> cases = {
      {"a node line for ever", "6 11 12 - 1\n", milliseconds(0), absl::ZeroDuration(),
       absl::StatusCode::kResourceExhausted, too_many},
      {"a comment line without end", std::string(65536, 'x'), milliseconds(0),
       absl::ZeroDuration(), absl::StatusCode::kResourceExhausted, kTooManyBytes},
      {"a comment every 2 ms", "# more\n", milliseconds(2), absl::Seconds(1),
       absl::StatusCode::kDeadlineExceeded, overran},
      {"a node line every 50 ms", "6 11 12 - 1\n", milliseconds(50), absl::Seconds(1),
       absl::StatusCode::kDeadlineExceeded, overran},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    file::localfile::internal::SetStreamTransferWaitForTesting(c.transfer);
    std::unique_ptr<PlacementCost> plc = MakeSmall();
    const Snapshot before = Snapshot::Of(*plc);
    // The line without end begins as a comment.
    base_testing::PipeFeeder feeder(
        fifo, c.line.back() == '\n' ? "# endless\n3 70 70 E 0\n" : "# endless\n3 70 70 E 0\n# ",
        c.line, c.pause);
    const absl::Status status = plc->RestorePlacement(fifo);
    const int64_t taken = feeder.Stop();
    file::localfile::internal::SetStreamTransferWaitForTesting(absl::ZeroDuration());
    EXPECT_FALSE(feeder.ran_out()) << "the restore went on for the feeder's whole limit";
    EXPECT_EQ(status.code(), c.code) << status;
    std::string message(status.message());
    // The pipe may hold bytes that the restore did not read; it read no more
    // than the pipe took.
    const std::string nothing_came = absl::StrCat(
        "read failed for ", fifo,
        ": Resource temporarily unavailable: no writer wrote to the pipe within 1s");
    if (c.message.find(" N bytes") != std::string::npos && message == nothing_came) {
      message = c.message;
    } else if (c.message.find(" N bytes") != std::string::npos) {
      const size_t first = message.find("the first ");
      ASSERT_NE(first, std::string::npos) << message;
      const size_t digits = first + 10;
      const size_t end = message.find(' ', digits);
      const int64_t read = std::stoll(message.substr(digits, end - digits));
      EXPECT_GT(read, 0);
      EXPECT_LE(read, taken);
      message.replace(digits, end - digits, "N");
    }
    EXPECT_EQ(message, c.message);
    const Snapshot after = Snapshot::Of(*plc);
    EXPECT_EQ(after.locations, before.locations);
    EXPECT_EQ(after.fixed, before.fixed);
    EXPECT_EQ(after.wirelength, before.wirelength);
    EXPECT_EQ(after.density, before.density);
    EXPECT_EQ(plc->GetMacroOrientation(3), "N");
    EXPECT_EQ(plc->GetInitialPlacementFilename(), "");
  }
  ::unlink(fifo.c_str());
}

// A restore reads at most 256 bytes for each node line it may keep (4124 on
// the small design) and 64 MiB more, comment and blank lines included: a
// sparse regular file of exactly that many bytes (a comment line through a
// hole, then a node line) is restored, and one byte more fails applying
// nothing, at the bound rather than at its end. So does a file whose
// comment line runs through a hole of a terabyte (15 bytes on disk), which
// was read to its end before. A file whose reading ends at a malformed
// line before the bound keeps that line's reply, however large it is.
TEST(RestorePlacementTest, ReadingStopsAtTheBoundOfBytesAndChangesNothing) {
  constexpr int64_t kBound = 256 * 4124 + (int64_t{64} << 20);
  const std::string path = TempPath("sparse.plc");
  // `head` at the start, `tail` ending at `size`, a hole between.
  const auto write_sparse = [&](const std::string& head, const std::string& tail,
                                int64_t size) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written =
        ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
        ::ftruncate(fd, size) == 0 &&
        ::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())) ==
            static_cast<ssize_t>(tail.size());
    ::close(fd);
    return written;
  };
  const std::string last_line = "\n6 13 14 - 0\n";
  ASSERT_TRUE(write_sparse("# sparse", last_line, kBound)) << std::strerror(errno);
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  absl::Status status = plc->RestorePlacement(path);
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(plc->nodes()[6].x, 13);
  EXPECT_EQ(plc->GetInitialPlacementFilename(), path);

  struct Case {
    std::string label;
    std::string head;
    std::string tail;
    int64_t size;
    absl::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one byte beyond the bound", "# sparse", "\n" + last_line, kBound + 1,
       absl::StatusCode::kResourceExhausted, kTooManyBytes},
      {"a comment through a hole of a terabyte", "6 11 12 - 1\n# ", "\n", int64_t{1} << 40,
       absl::StatusCode::kResourceExhausted, kTooManyBytes},
      {"a malformed line before a hole of a terabyte", "6 11 12 - 1\nnot a line\n# ", "\n",
       int64_t{1} << 40, absl::StatusCode::kInternal,
       "Unexpected number of tokens at line: not a line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!write_sparse(c.head, c.tail, c.size)) {
      GTEST_SKIP() << "the file system here refuses a sparse file of " << c.size
                   << " bytes: " << std::strerror(errno);
    }
    plc = MakeSmall();
    const Snapshot before = Snapshot::Of(*plc);
    status = plc->RestorePlacement(path);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_EQ(status.message(), c.message);
    const Snapshot after = Snapshot::Of(*plc);
    if (c.code == absl::StatusCode::kResourceExhausted) {
      EXPECT_EQ(after.locations, before.locations);
      EXPECT_EQ(after.fixed, before.fixed);
      EXPECT_EQ(after.wirelength, before.wirelength);
    } else {
      // The line before the malformed one is applied, as without a bound.
      EXPECT_EQ(plc->nodes()[6].x, 11);
    }
    EXPECT_EQ(plc->GetInitialPlacementFilename(), "");
  }
  ::unlink(path.c_str());
}

// A line that is sure to be refused (an index that names no node, a macro
// pin) ends the reading as a malformed line does: the lines before it are
// applied and its refusal is the reply, whatever follows it, even a pipe
// whose writer never stops.
TEST(RestorePlacementTest, ReadingStopsAtALineSureToBeRefused) {
  const std::string fifo = file::CanonicalName(TempPath("refused.plc"));
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7 1 2 - 0\n", "Index 7 out of range."},
      {"1 1 2 - 0\n", "Cannot unfix macro pin independent of its macro: m0_p0"},
  };
  for (const auto& [refused, message] : cases) {
    SCOPED_TRACE(refused);
    std::unique_ptr<PlacementCost> plc = MakeSmall();
    base_testing::PipeFeeder feeder(fifo, "6 11 12 - 1\n" + refused, "5 1 2 - 0\n",
                                    std::chrono::milliseconds(0));
    const absl::Status status = plc->RestorePlacement(fifo);
    feeder.Stop();
    EXPECT_FALSE(feeder.ran_out()) << "the restore went on for the feeder's whole limit";
    EXPECT_EQ(status.message(), message);
    EXPECT_EQ(plc->nodes()[6].x, 11);
    EXPECT_TRUE(plc->nodes()[6].fixed);
    EXPECT_EQ(plc->nodes()[5].x, 30.5);
  }
  ::unlink(fifo.c_str());
}

// A name that ends in "." or "..", or goes on past a file, fails a save and
// a restore as the kernel fails opening it (checked here too): "Not a
// directory" past a file or a link to one, "Is a directory" for a directory
// (the file layer's words), "No such file or directory" past nothing. The
// name is quoted as the file layer opened it ("/./" read as "/"). Nothing
// is written, and nothing is restored.
TEST(SavePlacementTest, NamesEndingInDotsFailAsTheKernelFailsThem) {
  const std::string dir = base_testing::MakeTempDir("placement_file_dots");
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/FILE";
  WriteFile(file, "0 1 2 - 0\n");
  ASSERT_EQ(::mkdir((dir + "/DIR").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("FILE", (dir + "/to_file").c_str()), 0);
  ASSERT_EQ(::symlink("DIR", (dir + "/to_dir").c_str()), 0);
  const std::string is_a_directory = "Open failed: Is a directory";
  const auto failed = [&](const std::string& name, const char* why) {
    return "open failed for " + dir + "/" + name + ": " + why;
  };
  struct Case {
    std::string name;  // under dir
    int kernel_errno;  // of open(name, O_WRONLY | O_CREAT | O_TRUNC)
    std::string message;
  } cases[] = {
      {"FILE/.", ENOTDIR, failed("FILE/.", "Not a directory")},
      {"FILE/..", ENOTDIR, failed("FILE/..", "Not a directory")},
      {"FILE/./x", ENOTDIR, failed("FILE/x", "Not a directory")},
      {"FILE/../x", ENOTDIR, failed("FILE/../x", "Not a directory")},
      {"FILE/./", ENOTDIR, failed("FILE/", "Not a directory")},
      {"to_file/.", ENOTDIR, failed("to_file/.", "Not a directory")},
      {"DIR/.", EISDIR, is_a_directory},
      {"DIR/..", EISDIR, is_a_directory},
      {"to_dir/.", EISDIR, is_a_directory},
      {"missing/.", ENOENT, failed("missing/.", "No such file or directory")},
      {"missing/..", ENOENT, failed("missing/..", "No such file or directory")},
  };
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  const double wirelength = plc->GetWirelength();
  const std::vector<std::string> names = base_testing::DirectoryNames(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir + "/" + c.name;
    errno = 0;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, c.kernel_errno) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(plc->SavePlacement(name, "h").message(), c.message);
    EXPECT_EQ(plc->RestorePlacement(name).message(), c.message);
  }
  EXPECT_EQ(base_testing::DirectoryNames(dir), names);
  EXPECT_EQ(base_testing::ReadFileOrEmpty(file), "0 1 2 - 0\n");
  EXPECT_TRUE(base_testing::DirectoryNames(dir + "/DIR").empty());
  EXPECT_EQ(plc->GetWirelength(), wirelength);
  for (const char* name : {"FILE", "to_file", "to_dir"}) ::unlink((dir + "/" + name).c_str());
  ::rmdir((dir + "/DIR").c_str());
  ::rmdir(dir.c_str());
}

TEST(SavePlacementTest, BadObjectNameFails) {
  std::unique_ptr<PlacementCost> plc = MakeSmall();
  const absl::Status status = plc->SavePlacement("kl://", "h");
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.message().empty());
}

}  // namespace
}  // namespace veldrana
