// End-to-end tests of running out of memory: a command that fails changes
// nothing.
//
// The evaluator (the one built without sanitizers, whose address space is
// its own) answers a few set-up requests; then its address space is limited
// (prlimit on the running process, soft RLIMIT_AS) to the size it has
// reached plus a few MiB. A command that needs more must fail with
// "Out of memory", and every query whose answer it would change must answer
// as before it. With the limit lifted, the same command succeeds and
// changes at least one of those answers, so the queries do see what the
// command changes.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "engine/synthetic_netlist.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The address space of process `pid` (VmSize of /proc/<pid>/status, what
// RLIMIT_AS is held against), in bytes; 0 when it cannot be read.
uint64_t AddressSpaceOf(pid_t pid) {
  const std::string status = ReadFileOrEmpty(absl::StrCat("/proc/", pid, "/status"));
  for (absl::string_view line : absl::StrSplit(status, '\n')) {
    if (!absl::ConsumePrefix(&line, "VmSize:")) continue;
    line = absl::StripAsciiWhitespace(line);
    uint64_t kib = 0;
    if (absl::ConsumeSuffix(&line, "kB") &&
        absl::SimpleAtoi(absl::StripAsciiWhitespace(line), &kib)) {
      return kib * 1024;
    }
  }
  return 0;
}

// The tiny netlist's nodes placed: the hard macro M0 (8 x 7) in the middle of
// the 10 x 10 canvas, the standard cells S0 and S1 in the top corners, the
// port P0 on its side (left).
const std::vector<std::string>& PlaceNodes() {
  static const auto* const requests = new std::vector<std::string>{
      R"({"name": "UpdateNodeCoords", "args": [1, 5, 5]})",
      R"({"name": "UpdateNodeCoords", "args": [4, 1.5, 9.5]})",
      R"({"name": "UpdateNodeCoords", "args": [5, 8.5, 9.5]})",
      R"({"name": "UpdateNodeCoords", "args": [0, 0, 5]})",
  };
  return *requests;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `request` for a failure message: its start when it is long.
std::string Shown(const std::string& request) {
  constexpr size_t kShown = 160;
  return request.size() <= kShown ? request : request.substr(0, kShown) + "...";
}

// "[i, i, ..., i]" with `count` entries.
std::string RepeatedIndexList(int index, int count) {
  return absl::StrCat("[", absl::StrJoin(std::vector<int>(count, index), ","), "]");
}

class OutOfMemoryE2eTest : public EvaluatorE2eTest {
 protected:
  void SetUp() override {
    EvaluatorE2eTest::SetUp();
    // A sanitized evaluator reserves terabytes of address space for its
    // shadow memory: no limit could be set a few MiB above its size.
    evaluator_path_ = QUORIX_EVALUATOR_NOSAN_PATH;
  }

  void TearDown() override {
    // An evaluator that ends under the limit might not find room for the
    // threads and buffers of its exit.
    LiftLimit();
    EvaluatorE2eTest::TearDown();
  }

  // Sets the evaluator's soft address-space limit to its size now plus
  // `headroom`; the hard limit stays, so that LiftLimit can undo it.
  ::testing::AssertionResult LimitAddressSpace(uint64_t headroom) {
    const pid_t pid = controller_->evaluator_pid();
    const uint64_t size = AddressSpaceOf(pid);
    if (size == 0) return ::testing::AssertionFailure() << "no VmSize for " << pid;
    rlimit old_limit;
    if (prlimit(pid, RLIMIT_AS, nullptr, &old_limit) != 0) {
      return ::testing::AssertionFailure() << "prlimit: " << strerror(errno);
    }
    limit_ = size + headroom;
    if (old_limit.rlim_max != RLIM_INFINITY && old_limit.rlim_max < limit_) {
      return ::testing::AssertionFailure()
             << "the hard address-space limit " << old_limit.rlim_max << " is below " << limit_;
    }
    const rlimit limit = {limit_, old_limit.rlim_max};
    if (prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
      return ::testing::AssertionFailure() << "prlimit: " << strerror(errno);
    }
    limited_pid_ = pid;
    std::cout << "address space " << (size >> 20) << " MiB, limited to " << (limit_ >> 20)
              << " MiB\n";
    return ::testing::AssertionSuccess();
  }

  void LiftLimit() {
    if (limited_pid_ <= 0) return;
    rlimit limit;
    if (prlimit(limited_pid_, RLIMIT_AS, nullptr, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      prlimit(limited_pid_, RLIMIT_AS, &limit, nullptr);
    }
    limited_pid_ = -1;
  }

  // The reply of a request that ran out of memory under the limit.
  std::string OutOfMemoryReply() const {
    return FailedReply(absl::StrCat("Out of memory: the address-space limit (ulimit -v) of ",
                                    limit_ >> 20, " MiB is used up"));
  }

  // The reply of `request` (shown cut in a failure), or "" when the call
  // itself failed, which fails the test: unlike Call, for replies that may
  // be a failure.
  std::string CallOrEmpty(const std::string& request) {
    absl::StatusOr<std::string> reply = controller_->Call(request, reply_timeout_);
    EXPECT_TRUE(reply.ok()) << Shown(request) << ": " << reply.status();
    return reply.ok() ? *reply : "";
  }

  // Sends each request and expects none to fail.
  void Run(const std::vector<std::string>& requests) {
    for (const std::string& request : requests) {
      EXPECT_THAT(Call(request), Not(HasSubstr(R"("ok":false)"))) << Shown(request);
    }
  }

  // The replies to `queries`, in order.
  std::vector<std::string> Answers(const std::vector<std::string>& queries) {
    std::vector<std::string> answers;
    for (const std::string& query : queries) answers.push_back(Call(query));
    return answers;
  }

  // Starts the evaluator on the tiny netlist.
  void StartOnTinyNetlist() {
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath()}));
  }

  uint64_t limit_ = 0;
  pid_t limited_pid_ = -1;
};

// One command that runs out of memory.
struct Case {
  std::string name;
  // Requests before the limit, each answered without a failure.
  std::vector<std::string> setup;
  // Queries whose answers the command would change.
  std::vector<std::string> queries;
  // The command that needs more than the headroom.
  std::string command;
  uint64_t headroom = 16 * kMiB;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class CommandOutOfMemoryTest : public OutOfMemoryE2eTest,
                               public ::testing::WithParamInterface<Case> {};

TEST_P(CommandOutOfMemoryTest, FailsWithNothingChanged) {
  const Case& c = GetParam();
  StartOnTinyNetlist();
  Run(c.setup);
  ASSERT_TRUE(LimitAddressSpace(c.headroom));
  const std::vector<std::string> before = Answers(c.queries);
  // The command really ran out of memory: otherwise the rest proves nothing.
  ASSERT_EQ(Call(c.command), OutOfMemoryReply()) << Shown(c.command);
  EXPECT_EQ(Answers(c.queries), before);
  // The evaluator goes on answering; with room again, the command succeeds
  // and the queries see its change.
  LiftLimit();
  EXPECT_THAT(Call(c.command), Not(HasSubstr(R"("ok":false)"))) << Shown(c.command);
  EXPECT_NE(Answers(c.queries), before) << "the queries do not see what " << Shown(c.command)
                                        << " changes";
}

// Grids of 1000 x 1000 cells: the placement grid's state (densities, the
// hard-macro sets of the 560,000 cells M0 covers, its routing model) or the
// congestion grid's routing model take tens of MiB, so that rebuilding one
// beside the old one cannot fit 16 MiB.
const std::string kLargePlacementGrid = R"({"name": "SetPlacementGrid", "args": [1000, 1000]})";
const std::string kLargeCongestionGrid = R"({"name": "SetCongestionGrid", "args": [1000, 1000]})";

// Area constraints for M0 listed this many times: about 9 MiB of rectangles.
constexpr int kRepeatedConstraints = 150000;

std::vector<Case> Cases() {
  const std::vector<std::string> congestion_queries = {
      R"({"name": "GetCongestionCost"})",
      R"({"name": "GetCongestionCostThreshold", "args": [0.0001]})",
  };
  const std::string area_nodes = RepeatedIndexList(1, kRepeatedConstraints);
  return {
      {"SetPlacementGrid",
       PlaceNodes(),
       {R"({"name": "GetGridNumColumnsRows"})", R"({"name": "GetDensityCost"})",
        R"({"name": "GetGridCellOfNode", "args": [4]})", R"({"name": "GetNodeMask", "args": [4]})",
        R"({"name": "GetGridCellsDensity"})"},
       kLargePlacementGrid},
      {"SetCongestionGrid",
       PlaceNodes(),
       Concat({R"({"name": "GetCongestionGridNumColumnsRows"})",
               R"({"name": "GetHorizontalRoutingCongestion"})",
               R"({"name": "GetVerticalRoutingCongestion"})"},
              congestion_queries),
       kLargeCongestionGrid},
      {"SetCanvasSize",
       Concat({kLargePlacementGrid}, PlaceNodes()),
       {R"({"name": "GetCanvasWidthHeight"})", R"({"name": "GetCost"})",
        R"({"name": "GetDensityCost"})", R"({"name": "GetGridCellOfNode", "args": [4]})"},
       R"({"name": "SetCanvasSize", "args": [20, 20]})"},
      {"SetRoutesPerMicron",
       Concat({kLargeCongestionGrid}, PlaceNodes()),
       Concat({R"({"name": "GetRoutesPerMicron"})"}, congestion_queries),
       R"({"name": "SetRoutesPerMicron", "args": [10, 10]})"},
      {"SetMacroRoutingAllocation",
       Concat({kLargeCongestionGrid}, PlaceNodes()),
       Concat({R"({"name": "GetMacroRoutingAllocation"})"}, congestion_queries),
       R"({"name": "SetMacroRoutingAllocation", "args": [1, 1]})"},
      {"SetCongestionSmoothRange",
       Concat({kLargeCongestionGrid}, PlaceNodes()),
       Concat({R"({"name": "GetCongestionSmoothRange"})"}, congestion_queries),
       R"({"name": "SetCongestionSmoothRange", "args": [5]})"},
      {"SetUseIncrementalCost",
       Concat({kLargeCongestionGrid}, PlaceNodes()),
       Concat({R"({"name": "GetUseIncrementalCost"})", R"({"name": "GetCost"})"},
              congestion_queries),
       R"({"name": "SetUseIncrementalCost", "args": [true]})"},
      // The optimiser's buckets of macros, one per placement grid cell.
      {"OptimizeStdcells",
       Concat({kLargePlacementGrid}, PlaceNodes()),
       {R"({"name": "GetNodeLocation", "args": [4]})",
        R"({"name": "GetNodeLocation", "args": [5]})", R"({"name": "GetCost"})",
        R"({"name": "GetDensityCost"})"},
       R"({"name": "OptimizeStdcells", "args": [false, true, false, false, false, 1.0, [5],
           [0.5], [1.0], [1.0]]})"},
      {"CreateBlockage",
       Concat({kLargePlacementGrid}, PlaceNodes()),
       Concat({R"({"name": "GetBlockages"})", R"({"name": "GetDensityCost"})"},
              congestion_queries),
       R"({"name": "CreateBlockage", "args": [0, 0, 2, 2, 1.0]})"},
      {"UnplaceAllNodes",
       Concat({kLargePlacementGrid}, PlaceNodes()),
       {R"({"name": "IsNodePlaced", "args": [4]})", R"({"name": "GetNodeLocation", "args": [1]})",
        R"({"name": "GetDensityCost"})", R"({"name": "GetCost"})"},
       R"({"name": "UnplaceAllNodes"})"},
      // The cut nets leave the routing maps, rebuilt beside the old ones.
      {"DisconnectNets",
       Concat({kLargeCongestionGrid, R"({"name": "SetUseIncrementalCost", "args": [true]})"},
              PlaceNodes()),
       Concat({R"({"name": "GetFanOutsOfNode", "args": [4]})", R"({"name": "GetCost"})",
               R"({"name": "GetWirelength"})"},
              congestion_queries),
       R"({"name": "DisconnectNets", "args": [[4]]})"},
      // A request as long is parsed once before the limit (by a query that
      // reads no arguments): the allocator keeps that memory, so the
      // command's parse fits the headroom and the rectangles added in the
      // engine do not.
      {"AddAreaConstraint",
       {absl::StrCat(R"({"name": "GetArea", "args": [)", area_nodes, ", [0, 0, 5, 5]]}")},
       {R"({"name": "HasAreaConstraint"})", R"({"name": "GetAreaConstraint", "args": [1]})",
        R"({"name": "CanPlaceNode", "args": [1, 55]})"},
       absl::StrCat(R"({"name": "AddAreaConstraint", "args": [)", area_nodes, ", [0, 0, 5, 5]]}"),
       4 * kMiB},
  };
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandOutOfMemoryTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// RestorePlacement reads the whole file, its node lines kept, before it
// applies a line. What a restore keeps is bounded by the design: the tiny
// netlist's 6 nodes allow 4 * 6 + 4096 = 4120 node lines (24 bytes each,
// some 97 KiB, and half that more while their room doubles), and the
// longest line read whole is 64 KiB, beside the reader's 64 KiB buffer.
// So the limit leaves no headroom at all: the allocator's free room is less
// than those 280 KiB (the restore still runs out with 192 KiB of headroom).
// The file holds as many node lines as the bound allows, after a comment
// line of 64 KiB less its line feed (read whole, not cut); its last line
// moves and fixes S0.
TEST_F(OutOfMemoryE2eTest, RestorePlacementFailsWithNothingChanged) {
  const std::string file = dir_ + "/long.plc";
  {
    std::string text = absl::StrCat("# ", std::string(64 * 1024 - 3, 'x'), "\n");
    for (int i = 0; i < 4119; ++i) text += "4 1.5 9.5 0\n";
    text += "4 2.5 3.5 1\n";
    WriteFile(file, text);
  }
  const std::string restore = absl::StrCat(R"({"name": "RestorePlacement", "args": [")", file,
                                            R"("]})");
  const std::vector<std::string> queries = {
      R"({"name": "GetNodeLocation", "args": [4]})", R"({"name": "IsNodeFixed", "args": [4]})",
      R"({"name": "GetInitialPlacementFilename"})", R"({"name": "GetDensityCost"})",
      R"({"name": "GetCost"})"};
  StartOnTinyNetlist();
  Run(PlaceNodes());
  // The answers are read without the limit, where they cannot run out
  // themselves.
  const std::vector<std::string> before = Answers(queries);
  ASSERT_TRUE(LimitAddressSpace(0));
  ASSERT_EQ(Call(restore), OutOfMemoryReply());
  LiftLimit();
  EXPECT_EQ(Answers(queries), before);
  // Within the bound: with room, the same file is restored.
  EXPECT_EQ(Call(restore), kOk);
  const std::vector<std::string> after = Answers(queries);
  EXPECT_EQ(after[0], R"({"__tuple__":true,"items":[2.5,3.5]})");
  EXPECT_EQ(after[1], "true");
  EXPECT_EQ(after[2], "\"" + file + "\"");
}

// A cost query that runs out of memory while it builds what it keeps (the
// index of the largest densities after a move, the scan space of the
// routing maps) fails; once there is room, it answers what an evaluator
// that never ran out answers.
TEST_F(OutOfMemoryE2eTest, CostQueriesAnswerRightAfterRunningOut) {
  const std::vector<std::string> setup = Concat(
      Concat({kLargePlacementGrid, kLargeCongestionGrid}, PlaceNodes()),
      {R"({"name": "GetDensityCost"})",
       R"({"name": "UpdateNodeCoords", "args": [4, 2.5, 9.5]})"});
  const std::vector<std::string> queries = {R"({"name": "GetDensityCost"})",
                                            R"({"name": "GetCongestionCost"})"};
  // The reference: the same requests without a limit.
  std::vector<std::string> expected;
  {
    ASSERT_NO_FATAL_FAILURE(StartOnTinyNetlist());
    Run(setup);
    expected = Answers(queries);
    controller_.reset();
  }
  StartOnTinyNetlist();
  Run(setup);
  ASSERT_TRUE(LimitAddressSpace(8 * kMiB));
  for (const std::string& query : queries) {
    EXPECT_EQ(Call(query), OutOfMemoryReply()) << query;
  }
  LiftLimit();
  EXPECT_EQ(Answers(queries), expected);
}

// A full recomputation of the routing maps that runs out of memory part-way
// (after it has cleared them) leaves them to be recomputed: once there is
// room, the congestion queries answer what an evaluator that never ran out
// answers. The recomputation must need more than any before it, the
// allocator keeping what an earlier one freed: the 10,000 nets of 31 cells
// each (some 50 MiB of connections) are routed on the 128 x 128 grid for
// the first time by the query, after the cells were unplaced while the grid
// was set and placed back by a restore, which does not route.
TEST_F(OutOfMemoryE2eTest, CongestionRecomputationRunOutPartWayIsRedone) {
  veldrana::SyntheticNetlistOptions options;
  options.num_stdcells = 10000;
  options.fanout = 30;
  const std::string netlist = dir_ + "/cells.pb.txt";
  WriteFile(netlist, veldrana::MakeSyntheticNetlist(options).ToText());
  const std::string placement = dir_ + "/cells.plc";
  const std::vector<std::string> setup = {
      absl::StrCat(R"({"name": "SavePlacement", "args": [")", placement, R"(", ""]})"),
      R"({"name": "UnplaceAllNodes"})",
      R"({"name": "SetCongestionGrid", "args": [128, 128]})",
      R"({"name": "GetCongestionCost"})",
      absl::StrCat(R"({"name": "RestorePlacement", "args": [")", placement, R"("]})"),
  };
  const std::vector<std::string> queries = {
      R"({"name": "GetCongestionCost"})",
      R"({"name": "GetCongestionCostThreshold", "args": [0.5]})",
      R"({"name": "GetVerticalRoutingCongestion"})",
  };
  std::vector<std::string> expected;
  {
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + netlist}));
    Run(setup);
    expected = Answers(queries);
    controller_.reset();
  }
  ASSERT_NE(expected[0], "0.0") << "no net is routed";
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + netlist}));
  Run(setup);
  ASSERT_TRUE(LimitAddressSpace(4 * kMiB));
  ASSERT_EQ(Call(queries[0]), OutOfMemoryReply());
  LiftLimit();
  EXPECT_EQ(Answers(queries), expected);
}

// Large requests read, parsed and echoed under limits a little above the
// evaluator's size: a text argument of 900 KB (whose value jsoncpp stores
// with malloc) and a malformed request of 1 MB (echoed in its parse error).
// At every limit the request gets its own reply or "Out of memory" with
// nothing changed, and the evaluator goes on serving.
TEST_F(OutOfMemoryE2eTest, LargeRequestsAreAnsweredAtEveryLimit) {
  const std::string name(900 * 1000, 'n');
  const std::string set_name =
      absl::StrCat(R"({"name": "SetProjectName", "args": [")", name, R"("]})");
  const std::string malformed = absl::StrCat(R"({"name": "SetProjectName", "args": [")",
                                             std::string(1000 * 1000, 'x'));
  constexpr char kGetName[] = R"({"name": "GetProjectName"})";
  constexpr char kClearName[] = R"({"name": "SetProjectName", "args": [""]})";
  StartOnTinyNetlist();
  // Serving: its buffers made, its size idle.
  Run({R"({"name": "GetCost"})"});
  int out_of_memory = 0;
  for (const uint64_t headroom : {uint64_t{0}, kMiB / 4, kMiB / 2, 3 * kMiB / 4, kMiB}) {
    SCOPED_TRACE(absl::StrCat("text argument, headroom ", headroom));
    ASSERT_TRUE(LimitAddressSpace(headroom));
    const std::string reply = CallOrEmpty(set_name);
    const std::string expected_name = reply == "null" ? absl::StrCat("\"", name, "\"") : "\"\"";
    if (reply != "null") {
      EXPECT_EQ(reply, OutOfMemoryReply());
      ++out_of_memory;
    }
    LiftLimit();
    EXPECT_EQ(Call(kGetName), expected_name);
    EXPECT_EQ(Call(kClearName), "null");
  }
  for (uint64_t headroom = 0; headroom <= 5 * kMiB; headroom += kMiB) {
    SCOPED_TRACE(absl::StrCat("malformed request, headroom ", headroom));
    ASSERT_TRUE(LimitAddressSpace(headroom));
    const std::string reply = CallOrEmpty(malformed);
    if (reply == OutOfMemoryReply()) {
      ++out_of_memory;
    } else {
      EXPECT_TRUE(absl::StartsWith(reply, R"({"message":"Json Parse Error {\"name\": )") &&
                  absl::EndsWith(reply, absl::StrCat("xxx: EOF while parsing a string at line 1 ",
                                                     "column ", malformed.size(),
                                                     R"(","ok":false})")))
          << Shown(reply) << " ... "
          << reply.substr(reply.size() - std::min<size_t>(reply.size(), 80));
    }
    LiftLimit();
    EXPECT_EQ(Call(kGetName), "\"\"");
  }
  // At the lowest limits something did run out.
  EXPECT_GT(out_of_memory, 0);
  EXPECT_THAT(Call(R"({"name": "GetCost"})"), Not(HasSubstr(R"("ok":false)")));
}

// A request larger than the socket's buffer arrives in pieces. Under limits
// a little above the evaluator's size the parse of a piece may run out of
// memory; the rest of the request must then be read with it, not as a
// request of its own. At every limit the request gets one reply, its own or
// "Out of memory", and the requests after it get theirs, in step (a piece
// read as a request would answer the next one with a parse error). The
// fake nets added are those whose request was answered so.
TEST_F(OutOfMemoryE2eTest, LargeRequestRunningOutWhileReadGetsOneReply) {
  std::string indices;
  for (int i = 0; i < 200 * 1000; ++i) absl::StrAppend(&indices, i == 0 ? "" : ",", i % 4);
  const std::string add = absl::StrCat(R"({"name": "AddFakeNet", "args": [1, [)", indices, "]]}");
  constexpr char kGetName[] = R"({"name": "GetProjectName"})";
  StartOnTinyNetlist();
  Run({R"({"name": "GetCost"})"});
  int out_of_memory = 0;
  int added = 0;
  for (const uint64_t headroom : {uint64_t{0}, kMiB / 4, kMiB, 2 * kMiB, 4 * kMiB}) {
    SCOPED_TRACE(absl::StrCat("headroom ", headroom));
    ASSERT_TRUE(LimitAddressSpace(headroom));
    const std::string reply = CallOrEmpty(add);
    if (reply == "null") {
      ++added;
    } else {
      EXPECT_EQ(reply, OutOfMemoryReply()) << Shown(reply);
      ++out_of_memory;
    }
    // Still under the limit, a small request: its own reply, or running out
    // itself, but never a reply meant for another request.
    const std::string name = CallOrEmpty(kGetName);
    EXPECT_TRUE(name == "\"\"" || name == OutOfMemoryReply()) << Shown(name);
    LiftLimit();
    EXPECT_EQ(Call(kGetName), "\"\"");
  }
  EXPECT_GT(out_of_memory, 0);
  const std::string nets = Call(R"({"name": "GetFakeNets"})");
  size_t count = 0;
  for (size_t at = nets.find("__tuple__"); at != std::string::npos;
       at = nets.find("__tuple__", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(added));
}

// Whether a thread of process `pid` is named `name` (its comm).
bool HasThreadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = absl::StrCat("/proc/", pid, "/task");
  for (const std::string& tid : base_testing::DirectoryNames(tasks)) {
    if (ReadFileOrEmpty(absl::StrCat(tasks, "/", tid, "/comm")) == name + "\n") return true;
  }
  return false;
}

// The process end with the address space used up. Under a limit of the
// evaluator's size (serving, idle) plus at most a few pages, "AddFakeNet"
// with 200,000 indices (a request of 600 KB, arriving in pieces) and then
// "GetCost" each get their own reply or "Out of memory"; what they leave of
// the room is next to nothing. Then the process ends, still under the limit:
//  - the controller closes the connection: exit status 1, the normal end,
//    and the INFO log's "Stopping:" line (the end's exit handlers and
//    static destructors may not allocate, nor throw: std::bad_alloc out of
//    an exit handler was a death by SIGABRT);
//  - SIGTERM: death by SIGTERM after the failure handler's whole report.
// Each way runs at several headrooms, since where the room ends differs
// from run to run; at least one request must have run out of memory.
TEST_F(OutOfMemoryE2eTest, ProcessEndsNormallyWithTheAddressSpaceUsedUp) {
  std::string indices;
  for (int i = 0; i < 200 * 1000; ++i) absl::StrAppend(&indices, i == 0 ? "" : ",", i % 4);
  const std::string add = absl::StrCat(R"({"name": "AddFakeNet", "args": [1, [)", indices, "]]}");
  constexpr char kGetCost[] = R"({"name": "GetCost"})";
  const std::string logs = dir_ + "/logs";
  int out_of_memory = 0;
  for (const bool by_sigterm : {false, true}) {
    for (const uint64_t headroom : {uint64_t{0}, uint64_t{4096}, uint64_t{16384},
                                    uint64_t{65536}}) {
      SCOPED_TRACE(absl::StrCat(by_sigterm ? "SIGTERM" : "controller closes", ", headroom ",
                                headroom));
      std::error_code ignored;
      std::filesystem::remove_all(logs, ignored);
      ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
      ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + logs,
                                  "--alarm_on_failure=false", "--test_indicate_sighandler_done"}));
      // Serving: its buffers made, its size idle; and its "Logger" thread
      // has begun (a thread that a busy machine has not run yet would map
      // its signal stack under the limit, which ends the process).
      const std::string cost = Call(kGetCost);
      ASSERT_THAT(cost, Not(HasSubstr(R"("ok":false)")));
      const pid_t pid = controller_->evaluator_pid();
      const absl::Time deadline = absl::Now() + absl::Seconds(60);
      while (!HasThreadNamed(pid, "Logger") && absl::Now() < deadline) {
        absl::SleepFor(absl::Milliseconds(10));
      }
      ASSERT_TRUE(HasThreadNamed(pid, "Logger")) << ReadFileOrEmpty(stderr_path_);
      ASSERT_TRUE(LimitAddressSpace(headroom));
      const std::string added = CallOrEmpty(add);
      if (added == OutOfMemoryReply()) {
        ++out_of_memory;
      } else {
        EXPECT_EQ(added, "null") << Shown(added);
      }
      const std::string cost_after = CallOrEmpty(kGetCost);
      if (cost_after == OutOfMemoryReply()) {
        ++out_of_memory;
      } else {
        EXPECT_THAT(cost_after, Not(HasSubstr(R"("ok":false)"))) << Shown(cost_after);
      }
      // The end, under the limit still.
      if (by_sigterm) {
        ASSERT_EQ(kill(pid, SIGTERM), 0);
      } else {
        controller_->CloseConnection();
      }
      absl::StatusOr<int> ended = controller_->WaitForExit(absl::Seconds(120));
      limited_pid_ = -1;  // reaped: the pid is no longer the evaluator's
      ASSERT_TRUE(ended.ok()) << ended.status();
      const std::string err = ReadFileOrEmpty(stderr_path_);
      std::string info;
      for (const std::string& name : base_testing::DirectoryNames(logs)) {
        if (absl::StrContains(name, ".log.INFO.")) info += ReadFileOrEmpty(logs + "/" + name);
      }
      if (by_sigterm) {
        EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM)
            << quorix_client::DescribeWaitStatus(*ended) << "\n" << err;
        EXPECT_THAT(err, HasSubstr("*** SIGTERM received by PID "));
        EXPECT_THAT(err, HasSubstr("Signal handler completed\n"));
        EXPECT_THAT(info, HasSubstr("--- Memory map: ---")) << err;
      } else {
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1)
            << quorix_client::DescribeWaitStatus(*ended) << "\n" << err;
        EXPECT_THAT(err, Not(HasSubstr("terminate called")));
        EXPECT_THAT(info, HasSubstr("] Stopping: The controller closed the connection\n"))
            << err;
      }
      controller_.reset();
    }
  }
  EXPECT_GT(out_of_memory, 0) << "no request ran out of memory: the end had room";
}

// Threads that begin late. Every thread of the evaluator begins half a second
// after it is made, as on a busy machine (strace delays the first system call
// of each new thread, set_robust_list), and the evaluator runs from its start
// under an address-space limit (ulimit -v, as prlimit --as) of its idle size
// plus 256 KiB.
// The first request, "AddFakeNet" with 200,000 indices, uses that room up. A
// thread started before the evaluator serves (the "Logger" thread, the
// runtime's watchers) that had not begun by then found no room for its
// alternate signal stack and ended the process by SIGABRT after the right
// replies. Now each has begun, its stacks mapped and its records made, before
// the first request is read: the replies are right and the end is normal.
TEST_F(OutOfMemoryE2eTest, ThreadsThatBeginLateDoNotEndTheProcessUnderTheLimit) {
  const base_testing::ChildResult probe = base_testing::RunChild(
      {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=set_robust_list:delay_enter=1",
       "true"});
  if (!(WIFEXITED(probe.wait_status) && WEXITSTATUS(probe.wait_status) == 0)) {
    GTEST_SKIP() << "strace is not installed, or cannot trace processes or delay their calls "
                    "on this machine: "
                 << probe.stderr_text;
  }
  // With its system-call filter, where it has one, strace stops the
  // evaluator only at the delayed call.
  std::vector<std::string> strace = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                     "trace=set_robust_list", "-e",
                                     "inject=set_robust_list:delay_enter=500000"};
  const base_testing::ChildResult filtered = base_testing::RunChild(
      {"strace", "-f", "-qq", "-o", "/dev/null", "--seccomp-bpf", "true"});
  if (WIFEXITED(filtered.wait_status) && WEXITSTATUS(filtered.wait_status) == 0) {
    strace.insert(strace.begin() + 1, "--seccomp-bpf");
  }
  std::string indices;
  for (int i = 0; i < 200 * 1000; ++i) absl::StrAppend(&indices, i == 0 ? "" : ",", i % 4);
  const std::string add = absl::StrCat(R"({"name": "AddFakeNet", "args": [1, [)", indices, "]]}");
  constexpr char kGetCost[] = R"({"name": "GetCost"})";
  const std::string logs = dir_ + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  const std::vector<std::string> flags = {"--netlist_file=" + TinyNetlistPath(),
                                          "--log_dir=" + logs, "--alarm_on_failure=false"};

  // The idle size: serving, every thread begun.
  ASSERT_TRUE(StartEvaluator(flags));
  ASSERT_THAT(Call(kGetCost), Not(HasSubstr(R"("ok":false)")));
  const pid_t pid = controller_->evaluator_pid();
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  while (!HasThreadNamed(pid, "Logger") && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  ASSERT_TRUE(HasThreadNamed(pid, "Logger")) << ReadFileOrEmpty(stderr_path_);
  const uint64_t idle = AddressSpaceOf(pid);
  ASSERT_GT(idle, 0u);
  controller_.reset();
  limit_ = idle + 256 * 1024;

  const std::string wrapper = dir_ + "/late_threads_evaluator";
  // The limit set by the shell (in KiB) rather than by prlimit: one
  // process less to begin late.
  WriteFile(wrapper, absl::StrCat("#!/bin/sh\nulimit -v ", limit_ / 1024, " || exit 125\nexec ",
                                  absl::StrJoin(strace, " "), " ", QUORIX_EVALUATOR_NOSAN_PATH,
                                  " \"$@\"\n"));
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  evaluator_path_ = wrapper;
  // Two runs of about two and a half seconds each.
  int out_of_memory = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(absl::StrCat("run ", run));
    ASSERT_TRUE(StartEvaluator(flags));
    const std::string added = CallOrEmpty(add);
    if (added == OutOfMemoryReply()) {
      ++out_of_memory;
    } else {
      EXPECT_EQ(added, "null") << Shown(added);
    }
    // The evaluator (strace's child) has its "Logger" thread, or has ended,
    // before the next request: a thread that had not begun before the first
    // one has begun now, with the room used up.
    const std::string children = ReadFileOrEmpty(absl::StrCat(
        "/proc/", controller_->evaluator_pid(), "/task/", controller_->evaluator_pid(),
        "/children"));
    pid_t evaluator = 0;
    ASSERT_TRUE(absl::SimpleAtoi(absl::StripAsciiWhitespace(children), &evaluator)) << children;
    const absl::Time begun_by = absl::Now() + absl::Seconds(10);
    while (!HasThreadNamed(evaluator, "Logger") && kill(evaluator, 0) == 0 &&
           absl::Now() < begun_by) {
      absl::SleepFor(absl::Milliseconds(10));
    }
    const std::string cost = CallOrEmpty(kGetCost);
    if (cost == OutOfMemoryReply()) {
      ++out_of_memory;
    } else {
      EXPECT_THAT(cost, Not(HasSubstr(R"("ok":false)"))) << Shown(cost);
    }
    controller_->CloseConnection();
    absl::StatusOr<int> ended = controller_->WaitForExit(absl::Seconds(120));
    ASSERT_TRUE(ended.ok()) << ended.status();
    const std::string err = ReadFileOrEmpty(stderr_path_);
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1)
        << quorix_client::DescribeWaitStatus(*ended) << "\n" << err;
    EXPECT_THAT(err, Not(HasSubstr("alternate signal stack")));
    EXPECT_THAT(err, Not(HasSubstr("terminate called")));
    controller_.reset();
  }
  EXPECT_GT(out_of_memory, 0) << "no request ran out of memory: the limit left room";
}

// Placement grids of 300 to 1000 cells a side on the example netlist, each
// set under an address-space limit of the evaluator's size plus 24 to
// 56 MiB: the rebuild of the grid (its densities, the hard-macro sets of its
// cells, its routing model) fits at some and not at others, and may run out
// anywhere, a cell's hard-macro set growing among others. Every request is
// answered: "Out of memory" with every answer as before, or the grid set
// with the answers of an evaluator without a limit. (A hard-macro set whose
// growth ran out used to be left broken and the rebuild to crash.)
TEST_F(OutOfMemoryE2eTest, LargeGridsOnTheExampleNetlistAreSetOrRefused) {
  const char* const root = std::getenv("TEST_SRCDIR");
  const std::string netlist =
      absl::StrCat(root != nullptr ? root : ".", "/testdata/example_netlist.pb.txt");
  std::vector<std::string> queries = {
      R"({"name": "GetGridNumColumnsRows"})", R"({"name": "GetDensityCost"})",
      R"({"name": "GetGridCellOfNode", "args": [0]})", R"({"name": "GetCost"})",
      R"({"name": "GetCongestionCost"})"};
  const int sides[] = {1000, 300, 700, 1000, 550, 850};
  const auto set_grid = [](int side) {
    return absl::StrCat(R"({"name": "SetPlacementGrid", "args": [)", side, ", ", side, "]}");
  };
  // The reference: the answers at the start and after each grid, without a
  // limit.
  std::vector<std::string> initial;
  std::map<int, std::vector<std::string>> with_grid;
  {
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + netlist}));
    // The cell of the hard macro M0 as well.
    const std::string macro = Call(R"({"name": "GetNodeIndex", "args": ["M0"]})");
    ASSERT_NE(macro, "-1");
    queries.push_back(absl::StrCat(R"({"name": "GetGridCellOfNode", "args": [)", macro, "]}"));
    initial = Answers(queries);
    for (const int side : sides) {
      Run({set_grid(side)});
      with_grid[side] = Answers(queries);
    }
    controller_.reset();
  }
  int refused = 0;
  int set = 0;
  for (const uint64_t headroom : {24 * kMiB, 40 * kMiB, 48 * kMiB, 52 * kMiB, 56 * kMiB}) {
    SCOPED_TRACE(absl::StrCat("headroom ", headroom >> 20, " MiB"));
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + netlist}));
    // Serving: its buffers made, its size idle.
    ASSERT_EQ(Answers(queries), initial);
    std::vector<std::string> expected = initial;
    for (const int side : sides) {
      SCOPED_TRACE(absl::StrCat(side, " x ", side));
      // Limited from the size the evaluator has now; the answers are read
      // without the limit, where they cannot run out themselves.
      ASSERT_TRUE(LimitAddressSpace(headroom));
      const std::string reply = Call(set_grid(side));
      LiftLimit();
      if (reply == OutOfMemoryReply()) {
        ++refused;
      } else {
        ASSERT_EQ(reply, kOk);
        ++set;
        expected = with_grid[side];
      }
      EXPECT_EQ(Answers(queries), expected);
    }
    controller_.reset();
  }
  // The limits cover both outcomes.
  EXPECT_GT(refused, 0);
  EXPECT_GT(set, 0);
}

}  // namespace
}  // namespace frontend
