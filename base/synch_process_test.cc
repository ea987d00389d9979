// The blocking hooks and the context markers seen from outside, under strace.
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ChildResult;
using ::base_testing::RunChild;
using ::testing::HasSubstr;
using ::testing::Not;

class SynchProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    const ChildResult probe = RunChild({"strace", "-qq", "-o", "/dev/null", "true"});
    if (!WIFEXITED(probe.wait_status) || WEXITSTATUS(probe.wait_status) != 0) {
      GTEST_SKIP() << "strace cannot trace processes on this machine: " << probe.stderr_text;
    }
  }

  // The driver's system calls (all of them, or `syscalls`), one per line.
  std::vector<std::string> Trace(const std::vector<std::string>& args,
                                 const std::string& syscalls = "") {
    const std::string path = base_testing::TestTmpDir() + "/synch.strace";
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", path};
    if (!syscalls.empty()) {
      argv.push_back("-e");
      argv.push_back("trace=" + syscalls);
    }
    argv.push_back(QUORIX_SYNCH_DRIVER_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    // LeakSanitizer traces the process itself at exit, which it cannot do
    // under strace.
    const ChildResult result = RunChild(argv, {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0)
        << result.stderr_text;
    std::vector<std::string> lines;
    for (absl::string_view line :
         absl::StrSplit(base_testing::ReadFileOrEmpty(path), '\n', absl::SkipEmpty())) {
      lines.emplace_back(line);
    }
    return lines;
  }
};

// Contended locks, waits and sleeps block on private futexes, and the
// process makes no system call that strace does not know (no extended call
// of the production kernel is tried here).
TEST_F(SynchProcessTest, LocksBlockOnPrivateFutexesOnly) {
  const std::vector<std::string> lines = Trace({"contend"});
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines, testing::Contains(HasSubstr("FUTEX_WAIT_PRIVATE")));
  EXPECT_THAT(lines, testing::Contains(HasSubstr("FUTEX_WAKE_PRIVATE")));
  EXPECT_THAT(lines, testing::Each(Not(HasSubstr("syscall_"))));
}

// Between the driver's two getuid calls: the markers of entering and
// leaving a scope, only with the flag on and a different rpc_id.
TEST_F(SynchProcessTest, MarkersOnlyWithTheFlagAndAnotherRpcId) {
  struct Case {
    const char* flag;
    const char* rpc_id;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"on", "differ", {"getppid", "getpid", "getppid", "getpid"}},
      {"on", "same", {}},
      {"off", "differ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.rpc_id);
    std::vector<std::string> between;
    bool inside = false;
    for (const std::string& line :
         Trace({"markers", c.flag, c.rpc_id}, "getuid,getppid,getpid")) {
      const std::vector<std::string> words =
          absl::StrSplit(line, absl::ByAnyChar(" ("), absl::SkipEmpty());
      // "<pid> <call>(...) = <result>"
      if (words.size() < 2) continue;
      const std::string& call = words[1];
      if (call == "getuid") {
        inside = !inside;
        continue;
      }
      if (inside) between.push_back(call);
    }
    EXPECT_FALSE(inside);
    EXPECT_EQ(between, c.calls);
  }
}

}  // namespace
