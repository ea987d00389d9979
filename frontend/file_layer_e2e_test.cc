// End to end: the evaluator reads its netlist and placement files and writes
// placements through the file layer's local back end, seen with strace.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "engine/synthetic_netlist.h"
#include "frontend/e2e_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::quorix_client::Controller;
using ::quorix_client::ControllerOptions;

constexpr char kOk[] = R"({"message":"","ok":true})";

// The system calls made on the descriptor that `path` was opened as, one per
// line as strace prints them ("read(5, ..., 65536) = 65536"), in order.
std::vector<std::string> CallsOnFile(const std::string& trace, const std::string& path) {
  std::vector<std::string> calls;
  std::string fd;
  for (absl::string_view piece : absl::StrSplit(trace, '\n')) {
    // RE2 here matches std::string, not absl::string_view.
    const std::string line(piece);
    std::string opened;
    if (RE2::PartialMatch(line, "openat\\(AT_FDCWD, \"" + RE2::QuoteMeta(path) +
                                    "\", [^)]*\\) = (\\d+)",
                          &opened)) {
      fd = opened;
      continue;
    }
    if (fd.empty()) continue;
    std::string name;
    if (RE2::PartialMatch(line, "(\\w+)\\(" + fd + "[,)]", &name)) {
      calls.push_back(line.substr(line.find(name + "(")));
      if (name == "close") fd.clear();
    }
  }
  return calls;
}

TEST(FileLayerEndToEndTest, NetlistLoadAndPlacementSaveThroughTheLocalBackEnd) {
  rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const base_testing::ChildResult probe =
      base_testing::RunChild({"strace", "-qq", "-o", "/dev/null", "true"});
  if (!(WIFEXITED(probe.wait_status) && WEXITSTATUS(probe.wait_status) == 0)) {
    GTEST_SKIP() << "strace cannot trace processes on this machine: " << probe.stderr_text;
  }
  const std::string dir = base_testing::MakeTempDir("file_layer_e2e");
  // A netlist of a few hundred KiB, so that it takes several read passes.
  veldrana::SyntheticNetlistOptions options;
  options.num_stdcells = 3000;
  const std::string netlist = dir + "/netlist.pb.txt";
  WriteFile(netlist, veldrana::MakeSyntheticNetlist(options).ToText());
  const std::string trace = dir + "/trace";
  const std::string wrapper = dir + "/traced_evaluator";
  WriteFile(wrapper, absl::StrCat("#!/bin/sh\nexec strace -f -qq -e trace=openat,read,write,"
                                  "fsync,fdatasync,close -o ",
                                  trace, " ", QUORIX_EVALUATOR_PATH, " \"$@\"\n"));
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);

  ControllerOptions controller_options;
  controller_options.evaluator_path = wrapper;
  controller_options.evaluator_flags = {"--netlist_file=" + netlist};
  controller_options.evaluator_stderr_path = dir + "/evaluator.stderr";
  controller_options.connect_timeout = absl::Seconds(60);
  const std::string placement = dir + "/saved.plc";
  {
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(controller_options);
    ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(dir + "/evaluator.stderr");
    auto call = [&](const std::string& request) {
      absl::StatusOr<std::string> reply = (*c)->Call(request, absl::Seconds(60));
      EXPECT_TRUE(reply.ok()) << request << ": " << reply.status();
      return reply.ok() ? *reply : "";
    };
    // The synthetic netlist places its nodes over a canvas of its own; the
    // restore checks every saved location against the canvas.
    const double side = veldrana::SyntheticCanvasSide(options);
    EXPECT_EQ(call(absl::StrCat(R"({"name": "SetCanvasSize", "args": [)", side, ", ", side, "]}")),
              kOk);
    const std::string c1 = call(R"({"name": "GetNodeIndex", "args": ["c1"]})");
    EXPECT_TRUE(RE2::FullMatch(c1, "\\d+")) << c1;
    EXPECT_EQ(call(R"({"name": "UpdateNodeCoords", "args": ["c1", 3, 4]})"), kOk);
    EXPECT_EQ(call(R"({"name": "SavePlacement", "args": [")" + placement + R"(", "e2e"]})"),
              kOk);
    EXPECT_EQ(call(R"({"name": "UpdateNodeCoords", "args": ["c1", 5, 6]})"), kOk);
    EXPECT_EQ(call(R"({"name": "RestorePlacement", "args": [")" + placement + R"("]})"), kOk);
    EXPECT_EQ(call(R"({"name": "GetNodeLocation", "args": [)" + c1 + "]}"),
              R"({"__tuple__":true,"items":[3.0,4.0]})");
  }
  const std::string text = ReadFileOrEmpty(trace);

  // The netlist: reads of the reader's pass size, and no fsync.
  const std::vector<std::string> netlist_calls = CallsOnFile(text, netlist);
  ASSERT_FALSE(netlist_calls.empty()) << text;
  int full_passes = 0;
  for (const std::string& call : netlist_calls) {
    EXPECT_FALSE(RE2::PartialMatch(call, "^f(data)?sync\\(")) << call;
    if (RE2::PartialMatch(call, "^read\\(\\d+, .*, 65536\\) = 65536$")) ++full_passes;
  }
  EXPECT_GE(full_passes, 3) << absl::StrJoin(netlist_calls, "\n");

  // The saved placement: written, then synced to the device by the writer's
  // flush from the machine, then closed.
  int open_count = 0;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    if (absl::StrContains(line, "\"" + placement + "\", O_WRONLY|O_CREAT|O_TRUNC")) ++open_count;
  }
  EXPECT_EQ(open_count, 1) << text;
  const std::vector<std::string> saved_calls = CallsOnFile(text, placement);
  std::string kinds;
  for (const std::string& call : saved_calls) {
    kinds += call.substr(0, call.find('(')) + " ";
  }
  EXPECT_TRUE(RE2::PartialMatch(kinds, "^(write )+fsync close (read )+close $")) << kinds;
}

}  // namespace
}  // namespace frontend
