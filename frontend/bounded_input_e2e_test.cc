// End to end: inputs that never end, lie about their size or are damaged,
// given to the real evaluator process as a hostile user would. Each gets its
// clear message within seconds, the process's peak memory stays bounded
// (VmHWM of the live process, the largest resident size of the ended ones),
// and after a refused request the evaluator keeps serving.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/pipe_test_util.h"
#include "cloud_storage/local_object_server.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace frontend {
namespace {

using ::cloud_storage::LocalObjectServer;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Fault = LocalObjectServer::Fault;

// Far above what the evaluator needs under the sanitizers (a few hundred
// MiB), far below what reading any of these inputs whole would take (2 GiB
// and more).
constexpr int64_t kPeakBoundKb = int64_t{1} << 20;

// Most cases are answered at once. A source without end is read up to the
// text parser's limit of 2 GiB: about 3 seconds in a Release build, 8 under
// the sanitizers, several times that on a machine busy with other work.
constexpr absl::Duration kPromptly = absl::Seconds(10);
constexpr absl::Duration kUpToTheLimit = absl::Seconds(120);

// The peak resident size of process `pid` (VmHWM), in KiB; -1 when unknown.
int64_t PeakResidentKb(pid_t pid) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    absl::string_view rest = line;
    if (!absl::ConsumePrefix(&rest, "VmHWM:")) continue;
    int64_t kb = -1;
    std::vector<absl::string_view> words =
        absl::StrSplit(rest, absl::ByAnyChar(" \t"), absl::SkipEmpty());
    if (!words.empty() && absl::SimpleAtoi(words[0], &kb)) return kb;
  }
  return -1;
}

// The largest resident size of any ended child of this test, in KiB.
int64_t EndedChildrenPeakKb() {
  rusage usage = {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// A file that claims `size` bytes and holds none (a sparse file).
void MakeSparseFile(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
}

class BoundedInputTest : public EvaluatorE2eTest {
 protected:
  void SetUp() override {
    EvaluatorE2eTest::SetUp();
    auto server = LocalObjectServer::Start();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = *std::move(server);
    server_->SetObject("b", "placement.plc", "4 1 1 - 0\n");
  }

  // Sends `request`; fails the test when its reply does not come within
  // `limit`.
  std::string TimedCall(const std::string& request, absl::Duration limit) {
    reply_timeout_ = limit;
    const absl::Time start = absl::Now();
    const std::string reply = Call(request);
    EXPECT_LT(absl::Now() - start, limit) << request.substr(0, 200);
    return reply;
  }

  std::string KlEndpointFlag() const { return "--kl_endpoint=" + server_->endpoint(); }

  std::unique_ptr<LocalObjectServer> server_;
};

// Requests that name such inputs: each is refused with its message, the
// evaluator answers the next request, and its peak memory stays bounded.
TEST_F(BoundedInputTest, RefusedRequestsLeaveTheEvaluatorServing) {
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath(), KlEndpointFlag()}));
  const std::string sparse = dir_ + "/sparse.pb.txt";
  MakeSparseFile(sparse, off_t{3} << 30);
  const std::string partition = dir_ + "/netlist.part";
  WriteFile(partition, "0\n");
  const std::string damaged_index = dir_ + "/damaged_index.plc";
  WriteFile(damaged_index, "# a placement\n4.9 4 0 0\n");
  const std::string damaged_flag = dir_ + "/damaged_flag.plc";
  WriteFile(damaged_flag, "4 4 4 - 1.9\n");
  auto pnr = [&](const std::string& unclustered) {
    return absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", dir_, R"(/out.tcl", ")",
                        unclustered, R"(", ")", partition, R"(", "dct", ""]})");
  };
  auto restore = [](const std::string& file) {
    return absl::StrCat(R"({"name": "RestorePlacement", "args": [")", file, R"("]})");
  };

  // A source that never ends and says no size: a pipe whose writer keeps
  // writing zeros. (The kernel's files, /proc/self/pagemap, are refused.)
  const std::string endless = dir_ + "/endless";
  ASSERT_EQ(::mkfifo(endless.c_str(), 0600), 0);

  struct Case {
    const char* label;
    std::string request;
    ::testing::Matcher<std::string> reply;
    absl::Duration limit;
    bool fed = false;  // the request reads `endless`, fed while it runs
  };
  const Case cases[] = {
      {"a second netlist that never ends is parsed up to the parser's limit", pnr(endless),
       FailedReply("Text-format message of type corvane.GraphDef too large: more than "
                   "2147483647 bytes"),
       kUpToTheLimit, true},
      {"a second netlist larger than the limit is refused before it is read", pnr(sparse),
       FailedReply("Text-format message of type corvane.GraphDef too large: 3221225472 bytes"),
       kPromptly},
      {"a placement file that never ends is refused at its first long line", restore(endless),
       AllOf(StartsWith(R"({"message":"Error reading line: \u0000\u0000)"),
             EndsWith(R"x(... (longer than 65536 bytes)","ok":false})x")),
       kPromptly, true},
      {"a file of the kernel's, endless as its length goes, is refused before it is opened",
       restore("/proc/self/pagemap"),
       FailedReply("Cannot read /proc/self/pagemap: it is a file of the kernel's proc file "
                   "system"),
       kPromptly},
      {"a device is refused before it is opened", restore("/dev/zero"),
       AllOf(StartsWith(R"({"message":")"), HasSubstr("/dev/zero"), EndsWith(R"(","ok":false})")),
       kPromptly},
      {"an index that is only the start of its piece", restore(damaged_index),
       FailedReply("Error reading line: 4.9 4 0 0"), kPromptly},
      {"a fixed flag that is only the start of its piece", restore(damaged_flag),
       FailedReply("Error reading line: 4 4 4 - 1.9"), kPromptly},
      {"an object that announces a body beyond the limit", restore("kl://b/placement.plc"),
       AllOf(StartsWith(R"({"message":"Cannot read kl://b/placement.plc: response of )"
                        R"(1099511627776 bytes exceeds the limit of 2147483647 bytes [GET )"),
             EndsWith(R"(; 1 attempt]","ok":false})")),
       kPromptly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (absl::StrContains(c.label, "announces")) {
      server_->AddFaults({Fault{Fault::kHugeLength, 0, absl::ZeroDuration(), uint64_t{1} << 40}});
    }
    std::unique_ptr<base_testing::PipeFeeder> feeder;
    if (c.fed) {
      feeder = std::make_unique<base_testing::PipeFeeder>(
          endless, "", std::string(1 << 16, '\0'), std::chrono::milliseconds(0),
          std::chrono::seconds(180));
    }
    EXPECT_THAT(TimedCall(c.request, c.limit), c.reply);
    if (feeder != nullptr) feeder->Stop();
    // Still serving, and the refused lines changed nothing.
    EXPECT_EQ(TimedCall(R"({"name": "NumNodes"})", kPromptly), "6");
    EXPECT_EQ(TimedCall(R"({"name": "IsNodePlaced", "args": [4]})", kPromptly), "false");
  }
  const int64_t peak_kb = PeakResidentKb(controller_->evaluator_pid());
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, kPeakBoundKb);
  // The object the refused transfer named reads whole once the server
  // answers plainly.
  EXPECT_EQ(TimedCall(restore("kl://b/placement.plc"), kPromptly), kOk);
  EXPECT_EQ(TimedCall(R"({"name": "IsNodePlaced", "args": [4]})", kPromptly), "true");
}

// A token file that is no regular file is refused without reading or
// waiting on it, for every object the evaluator is asked to read.
TEST_F(BoundedInputTest, TokenFileThatIsNoRegularFile) {
  const std::string fifo = dir_ + "/token.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& token_file : {std::string("/dev/zero"), fifo, dir_}) {
    SCOPED_TRACE(token_file);
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath(), KlEndpointFlag(),
                                "--kl_token_file=" + token_file}));
    EXPECT_EQ(TimedCall(R"({"name": "RestorePlacement", "args": ["kl://b/placement.plc"]})",
                        kPromptly),
              FailedReply("Cannot read kl://b/placement.plc: Cannot read the object store token "
                          "file " + token_file + ": not a regular file"));
    EXPECT_EQ(TimedCall(R"({"name": "NumNodes"})", kPromptly), "6");
    const int64_t peak_kb = PeakResidentKb(controller_->evaluator_pid());
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, kPeakBoundKb);
  }
}

// Start-up inputs: a netlist that cannot be built ends start-up with its
// message and exit status 1; a memory limit that cannot be met is left
// unset, and the evaluator serves.
TEST_F(BoundedInputTest, StartUpInputs) {
  const std::string sparse = dir_ + "/sparse.pb.txt";
  MakeSparseFile(sparse, (off_t{2} << 30) + (off_t{200} << 20));
  const std::string nan_area = dir_ + "/nan_area.pb.txt";
  WriteFile(nan_area, R"(node {
  name: "c"
  attr { key: "type" value { placeholder: "STDCELL" } }
  attr { key: "width" value { f: 1 } }
  attr { key: "height" value { f: 1 } }
  attr { key: "area" value { placeholder: "0 0 nan 1" } }
})");
  struct Case {
    const char* label;
    std::vector<std::string> flags;
    std::string message;  // on standard error
    bool serves;          // otherwise: start-up ends with exit status 1
  };
  const Case cases[] = {
      {"a netlist larger than the parser's limit", {"--netlist_file=" + sparse},
       "Text-format message of type corvane.GraphDef too large: 2357198848 bytes", false},
      {"a netlist area that is not finite", {"--netlist_file=" + nan_area},
       "Non-finite value nan of \"area\" attribute for node: c", false},
      {"an address-space limit below what the process maps",
       {"--netlist_file=" + TinyNetlistPath(), "--virtual_memory_limit_mb=16"},
       "Virtual memory limit of 16777216 bytes (--virtual_memory_limit_mb=16) is below the ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const absl::Time start = absl::Now();
    ASSERT_TRUE(StartEvaluator(c.flags));
    if (c.serves) {
      EXPECT_EQ(TimedCall(R"({"name": "NumNodes"})", kPromptly), "6");
      const int64_t peak_kb = PeakResidentKb(controller_->evaluator_pid());
      EXPECT_GT(peak_kb, 0);
      EXPECT_LT(peak_kb, kPeakBoundKb);
    }
    controller_->CloseConnection();
    absl::StatusOr<int> ended = controller_->WaitForExit(kPromptly);
    ASSERT_TRUE(ended.ok()) << ended.status();
    EXPECT_LT(absl::Now() - start, kPromptly + kPromptly);
    // Serving ends when the controller closes; a netlist that cannot be
    // built ends start-up, in order, with the same status.
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << *ended;
    EXPECT_THAT(ReadFileOrEmpty(stderr_path_), HasSubstr(c.message));
    EXPECT_LT(EndedChildrenPeakKb(), kPeakBoundKb);
  }
}

}  // namespace
}  // namespace frontend
