// End-to-end tests: the real evaluator process, driven through a real
// Unix-domain socket by the controlling client.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/name_swapper_test_util.h"
#include "base/pipe_test_util.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::quorix_client::Controller;
using ::quorix_client::ControllerOptions;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class EvaluatorTest : public EvaluatorE2eTest {
 protected:
  std::unique_ptr<Controller> StartWithTinyNetlist() {
    absl::StatusOr<std::unique_ptr<Controller>> c =
        Controller::Start(Options({"--netlist_file=" + TinyNetlistPath()}));
    EXPECT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    return c.ok() ? *std::move(c) : nullptr;
  }

  // Starts the evaluator with `flags` and expects it to stop at start-up:
  // either before it connects, or (once it has connected) before it answers
  // a request. Returns its standard error.
  std::string StartAndExpectStop(std::vector<std::string> flags) {
    ControllerOptions options = Options(std::move(flags));
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    if (c.ok()) {
      absl::StatusOr<int> status = (*c)->WaitForExit(absl::Seconds(60));
      EXPECT_TRUE(status.ok()) << "still running";
      if (status.ok()) {
        EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << quorix_client::DescribeWaitStatus(*status);
      }
    } else {
      EXPECT_THAT(c.status().message(), HasSubstr("ended before it connected")) << c.status();
    }
    return ReadFileOrEmpty(stderr_path_);
  }

  std::string Call(Controller& c, const std::string& request) {
    absl::StatusOr<std::string> reply = c.Call(request, absl::Seconds(20));
    EXPECT_TRUE(reply.ok()) << request << ": " << reply.status();
    return reply.ok() ? *reply : "";
  }
};

TEST_F(EvaluatorTest, NetlistFileIsRequired) {
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(Options({}));
  // It stops, with a failure, before it ever connects.
  ASSERT_EQ(c.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(c.status().message(), Not(HasSubstr("exit status 0")));
  const std::string err = ReadFileOrEmpty(stderr_path_);
  EXPECT_THAT(err, HasSubstr("Check failed: !absl::GetFlag(FLAGS_netlist_file).empty() "
                             "Flag 'netlist_file' is required!"));
  EXPECT_THAT(err, Not(HasSubstr("failed to connect")));
}

// A socket path that is empty or does not fit a socket address is refused
// at start-up rather than retried for ever or silently cut.
TEST_F(EvaluatorTest, BadPipeAddressIsRefused) {
  const std::string too_long = "/tmp/" + std::string(103, 'p');  // 108 bytes
  for (const std::string& address : {std::string(), too_long}) {
    ControllerOptions options =
        Options({"--netlist_file=" + TinyNetlistPath(), "--pipe_address=" + address});
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    ASSERT_EQ(c.status().code(), absl::StatusCode::kFailedPrecondition)
        << address.size() << ": " << c.status();
    EXPECT_THAT(c.status().message(), HasSubstr("exit status 1"));
    const std::string err = ReadFileOrEmpty(stderr_path_);
    EXPECT_THAT(err, HasSubstr("pipe_address")) << address.size();
    EXPECT_THAT(err, Not(HasSubstr("failed to connect")));
  }
}

TEST_F(EvaluatorTest, LongestPipeAddressIsServed) {
  ControllerOptions options = Options({"--netlist_file=" + TinyNetlistPath()});
  options.socket_path = dir_ + "/";
  options.socket_path.resize(107, 's');
  {
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    EXPECT_EQ(Call(**c, R"({"name": "NumNodes"})"), "6");
  }
  unlink(options.socket_path.c_str());
}

// The flags of the exported variables are the evaluator's flags too.
TEST_F(EvaluatorTest, AcceptsTheExportedVariableFlags) {
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath(),
                              "--output_all_variables_with_same_name",
                              "--expvar_retain_newlines_in_polnix_output=true"}));
  Expect({{R"({"name": "NumNodes"})", "6"}});
}

// The metrics library's collection flags are the evaluator's flags too, and
// preset roots asked for by the environment are made at start-up.
TEST_F(EvaluatorTest, AcceptsTheMetricsCollectionFlags) {
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath(),
                              "--vantrix_index_map_soft_limit=5",
                              "--vantrix_manuallysampledmetrics_collection_api=false",
                              "--vantrix_preset_roots_base64="}));
  Expect({{R"({"name": "NumNodes"})", "6"}});
  setenv("VANTRIX_NUM_PRESET_ROOTS", "3", 1);
  const bool started = StartEvaluator({"--netlist_file=" + TinyNetlistPath()});
  unsetenv("VANTRIX_NUM_PRESET_ROOTS");
  ASSERT_TRUE(started);
  Expect({{R"({"name": "NumNodes"})", "6"}});
}

TEST_F(EvaluatorTest, MovesAndCosts) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  struct Exchange {
    const char* request;
    const char* reply;
  } exchanges[] = {
      {R"({"name": "NumNodes"})", "6"},
      {R"({"name": "GetCanvasWidthHeight"})", R"({"__tuple__":true,"items":[10.0,10.0]})"},
      {R"({"name": "GetWirelength"})", "80.0"},
      {R"({"name": "GetCost"})", "0.8"},
      {R"({"name": "UpdateNodeCoords", "args": ["M0", 5, 5]})", kOk},
      {R"({"name": "PlaceNode", "args": [4, 12]})", kOk},
      {R"({"name": "UpdateNodeCoords", "args": [5, 8.5, 1.5]})", kOk},
      {R"({"name": "GetWirelength"})", "73.5"},
      {R"({"name": "UpdateNodeCoords", "args": [0, 3, 4, false]})", kOk},
      {R"({"name": "GetWirelength"})", "35.5"},
      {R"({"name": "GetCost"})", "0.355"},
      {R"({"name": "FixNodeCoord", "args": ["S0"]})", kOk},
      {R"({"name": "UpdateNodeCoords", "args": [4, 1, 1]})",
       R"({"message":"Cannot place fixed node: S0","ok":false})"},
      {R"({"name": "Frobnicate", "args": [1]})",
       R"({"message":"Unknown function: Frobnicate","ok":false})"},
      {R"({"name": "GetNodeName", "args": [3]})", R"("M0/P2")"},
  };
  for (const Exchange& e : exchanges) {
    EXPECT_EQ(Call(*c, e.request), e.reply) << e.request;
  }
}

// The canvas, grid, settings and node placement commands with their exact
// replies, refusals included.
TEST_F(EvaluatorTest, CanvasGridsSettingsAndPlacement) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  auto failed = [](const std::string& message) {
    return R"({"message":")" + message + R"(","ok":false})";
  };
  struct Exchange {
    std::string request;
    std::string reply;
  } exchanges[] = {
      {R"({"name": "GetArea"})", "60.0"},
      {R"({"name": "GetUseIncrementalCost"})", "false"},
      {R"({"name": "GetInitialPlacementFilename"})", R"("")"},
      {R"({"name": "GetMacroBloatWidth"})", "0.0"},
      // Canvas: limits, then a 20 x 20 canvas.
      {R"({"name": "SetCanvasSize", "args": [0.0009, 100]})",
       failed("Width and height of the canvas area should be between 0.001 and 1e+07.")},
      {R"({"name": "SetCanvasSize", "args": [100, 10000000.5]})",
       failed("Width and height of the canvas area should be between 0.001 and 1e+07.")},
      {R"({"name": "GetCanvasWidthHeight"})", R"({"__tuple__":true,"items":[10.0,10.0]})"},
      {R"({"name": "SetCanvasSize", "args": [20, 20]})", kOk},
      {R"({"name": "GetCanvasWidthHeight"})", R"({"__tuple__":true,"items":[20.0,20.0]})"},
      // Grids.
      {R"({"name": "SetPlacementGrid", "args": [1001, 5]})",
       failed("Number of columns and rows must be between 1 and 1000")},
      {R"({"name": "SetPlacementGrid", "args": [4, 5]})", kOk},
      {R"({"name": "GetGridNumColumnsRows"})", R"({"__tuple__":true,"items":[4,5]})"},
      {R"({"name": "GetCongestionGridNumColumnsRows"})", R"({"__tuple__":true,"items":[10,10]})"},
      {R"({"name": "SetCongestionGrid", "args": [0, 3]})",
       failed("Number of columns and rows must be between 1 and 1000")},
      {R"({"name": "SetCongestionGrid", "args": [2, 3]})", kOk},
      {R"({"name": "GetCongestionGridNumColumnsRows"})", R"({"__tuple__":true,"items":[2,3]})"},
      {R"({"name": "GetGridCellsDensity"})",
       "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]"},
      // Plain settings.
      {R"({"name": "SetProjectName", "args": ["proj"]})", "null"},
      {R"({"name": "GetProjectName"})", R"("proj")"},
      {R"({"name": "SetBlockName", "args": ["blk"]})", "null"},
      {R"({"name": "GetBlockName"})", R"("blk")"},
      {R"({"name": "GetOverlapThreshold"})", "0.004"},
      {R"({"name": "SetOverlapThreshold", "args": [0.25]})", "null"},
      {R"({"name": "GetOverlapThreshold"})", "0.25"},
      {R"({"name": "GetCanvasBoundaryCheck"})", "true"},
      {R"({"name": "AllowHardMacrosOverStdCells", "args": [true]})", "null"},
      {R"({"name": "AllowHardMacrosOverStdcells", "args": [false]})", "null"},
      // Node look-ups.
      {R"({"name": "GetNodeType", "args": [2]})", R"("MACRO_PIN")"},
      {R"({"name": "GetNodeType", "args": [-1]})", R"("")"},
      {R"({"name": "GetNodeIndex", "args": ["S1"]})", "5"},
      {R"({"name": "GetNodeIndex", "args": ["nobody"]})", "-1"},
      {R"({"name": "GetNodeName", "args": [6]})", R"("")"},
      // Orientation.
      {R"({"name": "GetMacroOrientation", "args": [1]})", R"("N")"},
      {R"({"name": "UpdateMacroOrientation", "args": ["M0", "R90"]})", kOk},
      {R"({"name": "GetMacroOrientation", "args": [1]})", R"("W")"},
      {R"({"name": "UpdateMacroOrientation", "args": [1, "r90"]})",
       failed("r90 is not one of expected orientation enums.")},
      {R"({"name": "UpdateMacroOrientation", "args": [4, "N"]})",
       failed("Can set orientation for macros only. Node name: S0")},
      {R"({"name": "UpdateMacroOrientation", "args": [9, "N"]})",
       failed("Index 9 out of range.")},
      {R"({"name": "UpdateMacroOrientation", "args": ["ghost", "N"]})", failed("ghost")},
      // Refused moves change nothing.
      {R"({"name": "UpdateNodeCoords", "args": [2, 1, 1]})",
       failed("Cannot place macro pin independent of its macro: M0/P1")},
      {R"({"name": "UpdateNodeCoords", "args": [4, -1, 5]})",
       failed("Node S0 (-1, 5) is outside of the placement area.")},
      // M0 (8 x 7) turned W is 7 wide: x = 1 leaves the canvas.
      {R"({"name": "UpdateNodeCoords", "args": ["M0", 1, 5]})",
       failed("Can't place macro M0 at (1, 5). Exceeds the boundaries of the placement area.")},
      {R"({"name": "UpdateNodeCoords", "args": [-1, 1, 5]})", failed("Index -1 out of range.")},
      {R"({"name": "PlaceNode", "args": [4, 20]})", failed("Grid cell index 20 out of range.")},
      {R"({"name": "PlaceNode", "args": [7, 0]})", failed("Node index 7 out of range.")},
      {R"({"name": "PlaceNode", "args": ["ghost", 0]})", failed("ghost")},
      {R"({"name": "IsNodePlaced", "args": [4]})", "false"},
      // Cell 5 of the 4 x 5 grid is column 1, row 1: centre (7.5, 6).
      {R"({"name": "PlaceNode", "args": ["S0", 5]})", kOk},
      {R"({"name": "GetNodeLocation", "args": [4]})", R"({"__tuple__":true,"items":[7.5,6.0]})"},
      // Fixing and unplacing.
      {R"({"name": "FixNodeCoord", "args": [4]})", kOk},
      {R"({"name": "UnplaceNode", "args": [4]})", failed("Cannot unplace fixed node: S0")},
      {R"({"name": "UpdateNodeCoords", "args": ["S0", 7.5, 6]})",
       failed("Cannot place fixed node: S0")},
      {R"({"name": "UnfixNodeCoord", "args": ["S0"]})", kOk},
      {R"({"name": "UnplaceNode", "args": [4]})", kOk},
      {R"({"name": "UnplaceNode", "args": [4]})", kOk},
      {R"({"name": "IsNodePlaced", "args": [4]})", "false"},
      {R"({"name": "FixNodeCoord", "args": [5]})", failed("Cannot fix an unplaced node: S1")},
      {R"({"name": "FixNodeCoord", "args": [3]})",
       failed("Cannot fix macro pin independent of its macro: M0/P2")},
      {R"({"name": "UnfixNodeCoord", "args": [3]})",
       failed("Cannot unfix macro pin independent of its macro: M0/P2")},
      {R"({"name": "UnplaceNode", "args": [3]})",
       failed("Cannot unplace macro pin independent of its macro: M0/P2")},
      {R"({"name": "FixNodeCoord", "args": ["ghost"]})", failed("ghost")},
      {R"({"name": "UnfixNodeCoord", "args": ["ghost"]})", failed("ghost")},
      // A port snaps to its side (LEFT) with three arguments, not with false.
      {R"({"name": "UpdateNodeCoords", "args": [0, 7, 7]})", kOk},
      {R"({"name": "GetNodeLocation", "args": [0]})", R"({"__tuple__":true,"items":[0.001,7.0]})"},
      {R"({"name": "UpdateNodeCoords", "args": [0, 7, 7, false]})", kOk},
      {R"({"name": "GetNodeLocation", "args": [0]})", R"({"__tuple__":true,"items":[7.0,7.0]})"},
      {R"({"name": "UpdateNodeCoords", "args": ["P0", 7, 7]})", kOk},
      {R"({"name": "GetNodeLocation", "args": [0]})", R"({"__tuple__":true,"items":[0.001,7.0]})"},
      // With no node placed, each of the four drivers costs W + H = 40, and
      // the normaliser is 1 / (40 x 5) (S1 weighs 2).
      {R"({"name": "UnplaceAllNodes"})", "null"},
      {R"({"name": "IsNodePlaced", "args": [0]})", "false"},
      {R"({"name": "GetWirelength"})", "160.0"},
      {R"({"name": "GetCost"})", "0.8"},
      // The boundary check off lets a node leave the canvas.
      {R"({"name": "SetCanvasBoundaryCheck", "args": [false]})", "null"},
      {R"({"name": "UpdateNodeCoords", "args": [4, -1, 5]})", kOk},
      {R"({"name": "GetNodeLocation", "args": [4]})", R"({"__tuple__":true,"items":[-1.0,5.0]})"},
  };
  for (const Exchange& e : exchanges) {
    EXPECT_EQ(Call(*c, e.request), e.reply) << e.request;
  }
}

TEST_F(EvaluatorTest, ParseErrorsAndZeroBytes) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  const std::string reply = Call(*c, R"({"name": "NumNodes")");
  EXPECT_THAT(reply, StartsWith(R"({"message":"Json Parse Error {\"name\": \"NumNodes\": )"));
  EXPECT_THAT(reply, HasSubstr(R"("ok":false})"));
  // The loop goes on.
  EXPECT_EQ(Call(*c, R"({"name": "NumNodes"})"), "6");
  // A request ends at its first zero byte.
  using std::string_literals::operator""s;
  EXPECT_EQ(Call(*c, "{\"name\": \"NumNodes\"}\0{\"name\": \"Frobnicate\"}"s), "6");
}

TEST_F(EvaluatorTest, ConnectsOnceTheControllerListens) {
  ControllerOptions options = Options({"--netlist_file=" + TinyNetlistPath()});
  // Listen only once the evaluator has been refused at least once, however
  // slowly it starts.
  options.before_listening = [this] {
    const absl::Time deadline = absl::Now() + absl::Seconds(20);
    while (ReadFileOrEmpty(stderr_path_).find("failed to connect") == std::string::npos &&
           absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(20));
    }
  };
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
  ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
  EXPECT_EQ(Call(**c, R"({"name": "NumNodes"})"), "6");
  EXPECT_THAT(ReadFileOrEmpty(stderr_path_),
              HasSubstr("failed to connect to the socket: No such file or directory"));
}

// Standard error a pipe that nobody reads (full) while the controller does
// not listen yet: each refusal's notice holds the evaluator no longer than
// a short bound, so that it goes on trying once a second, and connects once
// the controller listens. Before, the first notice waited for the pipe for
// good, and the evaluator never connected.
TEST_F(EvaluatorTest, ConnectsOnceTheControllerListensWithStandardErrorNobodyReads) {
  base_testing::FullFifo err(dir_ + "/stderr.fifo");
  ASSERT_TRUE(err.ok()) << err.error();
  ASSERT_TRUE(err.Fill()) << err.error();
  ControllerOptions options = Options({"--netlist_file=" + TinyNetlistPath()});
  options.evaluator_stderr_path = err.path();
  // A few refusals first.
  options.listen_delay = absl::Seconds(3);
  options.connect_timeout = absl::Seconds(30);
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(Call(**c, R"({"name": "NumNodes"})"), "6");
}

TEST_F(EvaluatorTest, MacroSpacingIsNarrowedToSinglePrecision) {
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(
      Options({"--netlist_file=" + TinyNetlistPath(), "--macro_macro_x_spacing=0.1",
               "--macro_macro_y_spacing=2"}));
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(Call(**c, R"({"name": "GetMacroBloatWidth"})"), "0.1000000014901161");
  EXPECT_EQ(Call(**c, R"({"name": "GetMacroBloatHeight"})"), "2.0");
  EXPECT_EQ(Call(**c, R"({"name": "GetSourceFilename"})"), "\"" + TinyNetlistPath() + "\"");
}

TEST_F(EvaluatorTest, ExitsWhenTheControllerCloses) {
  absl::StatusOr<std::unique_ptr<Controller>> started =
      Controller::Start(Options({"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + dir_}));
  ASSERT_TRUE(started.ok()) << started.status() << "\n" << ReadFileOrEmpty(stderr_path_);
  std::unique_ptr<Controller> c = *std::move(started);
  EXPECT_EQ(Call(*c, R"({"name": "NumNodes"})"), "6");
  c->CloseConnection();
  absl::StatusOr<int> status = c->WaitForExit(absl::Seconds(60));
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_TRUE(WIFEXITED(*status)) << quorix_client::DescribeWaitStatus(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // An INFO line: once logging is set up it goes to the log file only.
  EXPECT_THAT(ReadFileOrEmpty(dir_ + "/placement_evaluator.INFO"),
              HasSubstr("] Stopping: The controller closed the connection\n"));
}

TEST_F(EvaluatorTest, UnreadableNetlistStopsTheProcess) {
  absl::StatusOr<std::unique_ptr<Controller>> c =
      Controller::Start(Options({"--netlist_file=" + dir_ + "/missing.pb.txt"}));
  // It connects first and then fails to build the cost object.
  if (c.ok()) {
    EXPECT_FALSE((*c)->Call(R"({"name": "NumNodes"})", absl::Seconds(20)).ok());
    absl::StatusOr<int> status = (*c)->WaitForExit(absl::Seconds(60));
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  // The file layer's code and text.
  EXPECT_THAT(ReadFileOrEmpty(stderr_path_),
              HasSubstr("Cannot load the netlist: plc_or.status() is OK does not hold (NOT_FOUND: "
                        "open failed for " + dir_ + "/missing.pb.txt: No such file or directory)"));
}

// --- Bad input: it never hangs the evaluator, never half-applies, and never
// passes as data.

// A request naming `command` with the JSON arguments `args`.
std::string Request(const std::string& command, const std::string& args) {
  return absl::StrCat(R"({"name": ")", command, R"(", "args": [)", args, "]}");
}

// `text` as a JSON string (quotes around it; the text needs no escaping).
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Devices are refused before anything is read: a device such as /dev/zero
// would otherwise be read for ever, the evaluator answering nothing more.
// The check asks the file layer about the name it will open, so
// "localhost:/dev/zero" is refused as /dev/zero is. A directory is left to
// the open, which fails it in the file layer's words.
TEST_F(EvaluatorTest, DevicesAreRefusedAndDirectoriesFailToOpen) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  const std::string groups = dir_ + "/groups.part";
  const std::string script = dir_ + "/script.tcl";
  WriteFile(groups, "0\n");
  const auto pnr = [&](const std::string& unclustered, const std::string& partition) {
    return Request("SavePlacementPnr", absl::StrCat(Quoted(script), ",", Quoted(unclustered), ",",
                                                    Quoted(partition), R"(, "dct", "")"));
  };
  // /dev/tty too, which a process without a controlling terminal cannot
  // open: it is refused in the same words, on a look that opens nothing.
  for (const std::string name : {"/dev/zero", "/dev/full", "/dev/null", "localhost:/dev/zero",
                                 "//dev/./zero", "/dev/tty"}) {
    const std::string refusal = FailedReply("Cannot read " + name + ": it is a character device");
    EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted(name))), refusal);
    // The partition file and the unclustered netlist of a script export.
    EXPECT_EQ(Call(*c, pnr(TinyNetlistPath(), name)), refusal);
    EXPECT_EQ(Call(*c, pnr(name, groups)), refusal);
  }
  for (const std::string name : {dir_, "localhost:" + dir_, dir_ + "/."}) {
    const std::string failure = FailedReply("Open failed: Is a directory");
    EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted(name))), failure);
    EXPECT_EQ(Call(*c, pnr(name, groups)), failure);
    // A partition file that cannot be read only leaves the groups out.
    EXPECT_EQ(Call(*c, pnr(TinyNetlistPath(), name)),
              FailedReply("Groups/Netlist mismatch: Groups do not cover all std cells from the "
                          "original netlist"));
  }
  EXPECT_FALSE(std::filesystem::exists(script));
  EXPECT_EQ(Call(*c, R"({"name": "GetInitialPlacementFilename"})"), R"("")");
  EXPECT_EQ(Call(*c, R"({"name": "NumNodes"})"), "6");
  c.reset();

  // At start-up, the netlist: the process stops with the netlist message.
  EXPECT_THAT(StartAndExpectStop({"--netlist_file=/dev/zero"}),
              HasSubstr("Cannot load the netlist: plc_or.status() is OK does not hold "
                        "(INVALID_ARGUMENT: Cannot read /dev/zero: it is a character device)"));
  // The file layer's text names no file; the stop message does.
  EXPECT_THAT(StartAndExpectStop({"--netlist_file=" + TinyNetlistPath() + "," + dir_}),
              HasSubstr("Cannot load the netlist: plc_or.status() is OK does not hold "
                        "(FAILED_PRECONDITION: " + dir_ + ": Open failed: Is a directory)"));
}

// What an input is, is asked of the file that was opened, never of its
// name: another user who keeps swapping (RENAME_EXCHANGE) a placement file
// and a link to a terminal they hold, in a directory both may use, gets
// either the placement restored or the refusal of a device, at once, and
// the terminal is never read. The same for a script export's partition
// file. (Checked on the name and then opened again, the terminal was
// opened within a few requests and read with no bound: no reply came.)
TEST_F(EvaluatorTest, SwappedNamesNeverGetATerminalRead) {
  base_testing::PseudoTerminal terminal;
  if (terminal.slave().empty()) {
    GTEST_SKIP() << "no pseudo-terminal can be made here: " << std::strerror(errno);
  }
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  const std::string placement = dir_ + "/shared.plc";
  const std::string link = dir_ + "/terminal";
  WriteFile(placement, "# swapped\n4 3 3 - 1\n");
  ASSERT_EQ(symlink(terminal.slave().c_str(), link.c_str()), 0) << std::strerror(errno);
  if (std::string why; !base_testing::NamesCanBeExchangedIn(dir_, &why)) GTEST_SKIP() << why;
  base_testing::NameSwapper swapper(placement, link);
  const std::string refusal =
      FailedReply("Cannot read " + placement + ": it is a character device");
  const std::string pnr = Request(
      "SavePlacementPnr", absl::StrCat(Quoted(dir_ + "/script.tcl"), ",",
                                       Quoted(TinyNetlistPath()), ",", Quoted(placement),
                                       R"(, "dct", "")"));
  int restored = 0;
  int refused = 0;
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    const std::string reply = Call(*c, Request("RestorePlacement", Quoted(placement)));
    if (reply == kOk) {
      ++restored;
    } else {
      EXPECT_EQ(reply, refusal) << i;
      ++refused;
    }
    // A partition file that is no device leaves the groups out of the
    // tiny design's export; one that is a device is refused.
    EXPECT_THAT(Call(*c, pnr), AnyOf(refusal, HasSubstr("Groups/Netlist mismatch"))) << i;
  }
  const uint64_t swaps = swapper.Stop();
  EXPECT_EQ(swapper.error(), 0) << std::strerror(swapper.error());
  EXPECT_EQ(Call(*c, R"({"name": "NumNodes"})"), "6");
  std::cout << restored << " restored, " << refused << " refused, " << swaps << " swaps\n";
}

// A file the file layer cannot open is answered with the file layer's own
// code and text, naming the file as the layer opened it; the evaluator goes
// on serving (a missing netlist: UnreadableNetlistStopsTheProcess).
TEST_F(EvaluatorTest, MissingFilesGetTheFileLayersStatus) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  const std::string missing = dir_ + "/missing.plc";
  const std::string not_found =
      FailedReply("open failed for " + missing + ": No such file or directory");
  EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted(missing))), not_found);
  EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted(dir_ + "//./missing.plc"))), not_found);
  EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted("localhost:" + missing))), not_found);
  EXPECT_EQ(Call(*c, Request("SavePlacement", Quoted(dir_ + "/no_dir/out.plc") + R"(, "")")),
            FailedReply("open failed for " + dir_ + "/no_dir/out.plc: No such file or directory"));
  EXPECT_EQ(Call(*c, R"({"name": "GetInitialPlacementFilename"})"), R"("")");
  EXPECT_EQ(Call(*c, R"({"name": "NumNodes"})"), "6");
}

// A flag file holding an unknown flag beside a good one: the unknown one is
// reported, the good one applied, and the evaluator starts and serves.
TEST_F(EvaluatorTest, FlagFileWithAnUnknownFlagStarts) {
  const std::string flags = dir_ + "/evaluator.flags";
  WriteFile(flags, "--no_such_flag_in_a_file=1\n--macro_macro_x_spacing=0.5\n");
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(
      Options({"--netlist_file=" + TinyNetlistPath(), "--flagfile=" + flags}));
  ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
  EXPECT_EQ(Call(**c, R"({"name": "GetMacroBloatWidth"})"), "0.5");
  EXPECT_EQ(Call(**c, R"({"name": "NumNodes"})"), "6");
  EXPECT_THAT(ReadFileOrEmpty(stderr_path_),
              HasSubstr("ERROR: Unknown command line flag 'no_such_flag_in_a_file'\n"));
}

// A named pipe is read as a stream, as a user piping a file in expects: the
// read waits for the writer and lasts until the writer closes its end. A
// placement line that never ends is refused once it passes 64 KiB.
TEST_F(EvaluatorTest, NamedPipesAreReadAsStreams) {
  signal(SIGPIPE, SIG_IGN);  // the endless writer below ends on EPIPE
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto write_then_close = [&fifo](const std::string& text) {
    return std::thread([&fifo, text] {
      const int fd = open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    });
  };

  // The netlist, piped in.
  std::thread netlist_writer = write_then_close(ReadFileOrEmpty(TinyNetlistPath()));
  absl::StatusOr<std::unique_ptr<Controller>> started =
      Controller::Start(Options({"--netlist_file=" + fifo}));
  netlist_writer.join();
  ASSERT_TRUE(started.ok()) << started.status() << "\n" << ReadFileOrEmpty(stderr_path_);
  std::unique_ptr<Controller> c = *std::move(started);
  EXPECT_EQ(Call(*c, R"({"name": "NumNodes"})"), "6");

  // A placement, piped in.
  std::thread placement_writer = write_then_close("# piped\n4 3 3 - 1\n");
  EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted(fifo))), kOk);
  placement_writer.join();
  EXPECT_EQ(Call(*c, R"({"name": "GetNodeLocation", "args": [4]})"),
            R"({"__tuple__":true,"items":[3.0,3.0]})");
  EXPECT_EQ(Call(*c, R"({"name": "IsNodeFixed", "args": [4]})"), "true");

  // Writers that send no line feed: up to 32 MiB of digits, until the
  // evaluator closes its end (EPIPE). Only the first 64 KiB of a line are
  // read, so a writer ends far sooner.
  constexpr size_t kEndless = size_t{32} << 20;
  const auto no_line_feed = [&fifo](size_t* written) {
    return std::thread([&fifo, written] {
      const int fd = open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      const std::string chunk(4096, '7');
      ssize_t n;
      while (*written < kEndless && (n = write(fd, chunk.data(), chunk.size())) > 0) {
        *written += static_cast<size_t>(n);
      }
      close(fd);
    });
  };
  size_t placement_written = 0;
  std::thread placement_endless = no_line_feed(&placement_written);
  EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted(fifo))),
            FailedReply("Error reading line: " + std::string(64, '7') +
                        "... (longer than 65536 bytes)"));
  placement_endless.join();
  EXPECT_LT(placement_written, size_t{1} << 20);
  EXPECT_EQ(Call(*c, R"({"name": "IsNodeFixed", "args": [4]})"), "true");

  // The partition file of a script export: reading stops at the long line,
  // so no group is found.
  size_t partition_written = 0;
  std::thread partition_endless = no_line_feed(&partition_written);
  EXPECT_EQ(Call(*c, Request("SavePlacementPnr",
                             absl::StrCat(Quoted(dir_ + "/script.tcl"), ",",
                                          Quoted(TinyNetlistPath()), ",", Quoted(fifo),
                                          R"(, "dct", "")"))),
            FailedReply("Groups/Netlist mismatch: Groups do not cover all std cells from the "
                        "original netlist"));
  partition_endless.join();
  EXPECT_LT(partition_written, size_t{1} << 20);
}

// Placement lines are read up to 64 KiB: a longer node line is refused with
// its first bytes; a longer comment line (a long header) is passed over.
TEST_F(EvaluatorTest, LongPlacementLines) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  const std::string path = dir_ + "/long.plc";
  WriteFile(path, "4 " + std::string(100000, '1') + " 3 - 0\n");
  EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted(path))),
            FailedReply("Error reading line: 4 " + std::string(62, '1') +
                        "... (longer than 65536 bytes)"));
  EXPECT_EQ(Call(*c, R"({"name": "GetNodeLocation", "args": [4]})"),
            R"({"__tuple__":true,"items":[-1.0,-1.0]})");

  ASSERT_EQ(Call(*c, R"({"name": "UpdateNodeCoords", "args": [4, 2, 3]})"), kOk);
  EXPECT_EQ(Call(*c, Request("SavePlacement", Quoted(path) + ", " +
                                                  Quoted(std::string(100000, 'h')))),
            kOk);
  ASSERT_EQ(Call(*c, R"({"name": "UpdateNodeCoords", "args": [4, 7, 7]})"), kOk);
  EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted(path))), kOk);
  EXPECT_EQ(Call(*c, R"({"name": "GetNodeLocation", "args": [4]})"),
            R"({"__tuple__":true,"items":[2.0,3.0]})");
}

// A file name holding a NUL byte would be cut there by the system and name
// another file; every command that takes a file name refuses it before it
// touches any file.
TEST_F(EvaluatorTest, FileNamesHoldingNulBytesAreRefused) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  const std::string saved = dir_ + "/saved";    // must not be made
  const std::string placed = dir_ + "/placed";  // a valid placement file
  WriteFile(placed, "4 3 3 - 0\n");
  WriteFile(dir_ + "/groups.part", "0\n");
  const auto refusal = [](const std::string& name) {
    return FailedReply("File name holds a NUL byte: " + name + "\\000.plc");
  };
  const std::string nul = R"(\u0000.plc)";
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {Request("SavePlacement", Quoted(saved + nul) + R"(, "header")"), refusal(saved)},
      {Request("RestorePlacement", Quoted(placed + nul)), refusal(placed)},
      {Request("SavePlacementPnr", absl::StrCat(Quoted(saved + nul), ",",
                                                Quoted(TinyNetlistPath()), ",",
                                                Quoted(dir_ + "/groups.part"), R"(, "dct", "")")),
       refusal(saved)},
      {Request("SavePlacementPnr",
               absl::StrCat(Quoted(saved), ",", Quoted(placed + nul), ",",
                            Quoted(dir_ + "/groups.part"), R"(, "dct", "")")),
       refusal(placed)},
      {Request("SavePlacementPnr", absl::StrCat(Quoted(saved), ",", Quoted(TinyNetlistPath()),
                                                ",", Quoted(placed + nul), R"(, "dct", "")")),
       refusal(placed)},
  };
  for (const Case& k : cases) EXPECT_EQ(Call(*c, k.request), k.reply) << k.request;
  EXPECT_FALSE(std::filesystem::exists(saved));
  EXPECT_EQ(Call(*c, R"({"name": "GetNodeLocation", "args": [4]})"),
            R"({"__tuple__":true,"items":[-1.0,-1.0]})");
  EXPECT_EQ(Call(*c, R"({"name": "GetInitialPlacementFilename"})"), R"("")");
}

// A placement line refused in one of its steps leaves its node as it was:
// location, pins, orientation, fixed flag, and so the costs.
TEST_F(EvaluatorTest, RefusedPlacementLineLeavesItsNodeAsItWas) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  for (const char* request : {R"({"name": "UpdateNodeCoords", "args": [4, 3, 3]})",
                              R"({"name": "FixNodeCoord", "args": [4]})",
                              R"({"name": "UpdateNodeCoords", "args": ["M0", 5, 5]})",
                              R"({"name": "FixNodeCoord", "args": ["M0"]})"}) {
    ASSERT_EQ(Call(*c, request), kOk) << request;
  }
  const char* kState[] = {
      R"({"name": "GetNodeLocation", "args": [1]})", R"({"name": "GetNodeLocation", "args": [2]})",
      R"({"name": "GetNodeLocation", "args": [4]})", R"({"name": "IsNodeFixed", "args": [1]})",
      R"({"name": "IsNodeFixed", "args": [4]})",   R"({"name": "GetMacroOrientation", "args": [1]})",
      R"({"name": "GetWirelength"})",              R"({"name": "GetGridCellsDensity"})",
  };
  std::vector<std::string> before;
  for (const char* request : kState) before.push_back(Call(*c, request));

  const std::string path = dir_ + "/refused.plc";
  const std::pair<std::string, std::string> lines[] = {
      // Refused by the move, after the unfix.
      {"4 100 100 - 1", "Node S0 (100, 100) is outside of the placement area."},
      // Refused by the orientation, after the move.
      {"1 4 4 bogus 1", "bogus is not one of expected orientation enums."},
      {"4 6 6 N 0", "Can set orientation for macros only. Node name: S0"},
  };
  for (const auto& [line, message] : lines) {
    WriteFile(path, line + "\n");
    EXPECT_EQ(Call(*c, Request("RestorePlacement", Quoted(path))), FailedReply(message));
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(Call(*c, kState[i]), before[i]) << line << ": " << kState[i];
    }
  }
}

// A netlist whose geometry is not finite, or whose sizes are negative, is
// refused at load like any other malformed netlist: the process stops with
// the fatal netlist message naming the node and the attribute.
TEST_F(EvaluatorTest, NonFiniteOrNegativeGeometryStopsTheProcessAtStartUp) {
  // One node added to the small netlist, of `type`, with float attributes.
  const auto node = [](const std::string& name, const std::string& type,
                       std::vector<std::pair<std::string, std::string>> floats) {
    std::string text = absl::StrCat("node { name: \"", name,
                                    "\" attr { key: \"type\" value { placeholder: \"", type,
                                    "\" } }");
    if (type == "MACRO_PIN") {
      absl::StrAppend(&text, " attr { key: \"macro_name\" value { placeholder: \"M0\" } }");
    }
    for (const auto& [key, value] : floats) {
      absl::StrAppend(&text, " attr { key: \"", key, "\" value { f: ", value, " } }");
    }
    return text + " }\n";
  };
  const std::pair<std::string, std::string> kSize[] = {{"width", "1"}, {"height", "1"}};
  const auto sized = [&kSize](std::vector<std::pair<std::string, std::string>> floats) {
    floats.insert(floats.begin(), std::begin(kSize), std::end(kSize));
    return floats;
  };
  struct Case {
    std::string node;
    std::string message;
  } cases[] = {
      {node("C", "STDCELL", sized({{"x", "nan"}, {"y", "1"}})),
       R"(Non-finite value nan of "x" attribute for node: C)"},
      {node("C", "STDCELL", sized({{"x", "1"}, {"y", "inf"}})),
       R"(Non-finite value inf of "y" attribute for node: C)"},
      {node("P", "PORT", {{"x", "-inf"}, {"y", "0"}}),
       R"(Non-finite value -inf of "x" attribute for node: P)"},
      {node("Q", "MACRO_PIN", {{"x_offset", "nan"}, {"y_offset", "0"}}),
       R"(Non-finite value nan of "x_offset" attribute for node: Q)"},
      {node("Q", "MACRO_PIN", {{"x_offset", "0"}, {"y_offset", "-inf"}}),
       R"(Non-finite value -inf of "y_offset" attribute for node: Q)"},
      {node("M", "MACRO", {{"width", "nan"}, {"height", "2"}}),
       R"(Non-finite value nan of "width" attribute for node: M)"},
      {node("M", "MACRO", {{"width", "2"}, {"height", "inf"}}),
       R"(Non-finite value inf of "height" attribute for node: M)"},
      {node("C", "STDCELL", {{"width", "-1"}, {"height", "1"}}),
       R"(Negative value -1 of "width" attribute for node: C)"},
      {node("M", "MACRO", {{"width", "3"}, {"height", "-0.5"}}),
       R"(Negative value -0.5 of "height" attribute for node: M)"},
      {node("P", "PORT", {{"weight", "nan"}}),
       R"(Non-finite value nan of "weight" attribute for node: P)"},
      {node("C", "STDCELL", sized({{"weight", "inf"}})),
       R"(Non-finite value inf of "weight" attribute for node: C)"},
  };
  const std::string netlist = dir_ + "/bad.pb.txt";
  for (const Case& k : cases) {
    WriteFile(netlist, ReadFileOrEmpty(TinyNetlistPath()) + k.node);
    EXPECT_THAT(StartAndExpectStop({"--netlist_file=" + netlist}),
                HasSubstr("Cannot load the netlist: plc_or.status() is OK does not hold "
                          "(INTERNAL: " + k.message + ")"))
        << k.node;
  }
}

// The spacing flags refuse NaN, infinities and values that become one in
// single precision, before the process connects.
TEST_F(EvaluatorTest, NonFiniteSpacingFlagsAreRefusedAtStartUp) {
  const std::pair<std::string, std::string> flags[] = {
      {"macro_macro_x_spacing", "nan"},
      {"macro_macro_x_spacing", "inf"},
      {"macro_macro_y_spacing", "-inf"},
      {"macro_macro_y_spacing", "1e39"},
  };
  for (const auto& [flag, value] : flags) {
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(
        Options({"--netlist_file=" + TinyNetlistPath(), "--" + flag + "=" + value}));
    ASSERT_EQ(c.status().code(), absl::StatusCode::kFailedPrecondition) << flag << "=" << value;
    EXPECT_THAT(c.status().message(), HasSubstr("exit status 1"));
    EXPECT_THAT(ReadFileOrEmpty(stderr_path_),
                HasSubstr("Flag '" + flag +
                          "' must be a finite number within the single-precision range, got " +
                          (value == "1e39" ? "1e+39" : value)));
  }
}

}  // namespace
}  // namespace frontend
