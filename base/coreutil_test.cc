// The core-dump policy's parts that need no crash: core file names, the
// parameter record, and the limits and working directory the core-dump step
// leaves behind (in forked children, which the step may change for good).
#include "base/coreutil.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "absl/flags/flag.h"
#include "base/child_process_test_util.h"
#include "base/coredump_flags.h"
#include "base/signal-handler.h"
#include "gtest/gtest.h"

namespace {

class CoreFileNameTest : public testing::Test {
 protected:
  ~CoreFileNameTest() override {
    absl::SetFlag(&FLAGS_userspace_coredumper_pattern, "@core");
    FLAGS_userspace_coredumper_file_includes_pid = false;
  }
};

TEST_F(CoreFileNameTest, ExpandsThePattern) {
  struct Case {
    std::string pattern;
    int tid;
    bool includes_pid;
    std::string name;
  } cases[] = {
      {"/var/crash/core.%p", 1234, false, "/var/crash/core.1234"},
      {"core.%%p", 1234, false, "core.%p"},
      {"a%xb", 1, false, "ab"},
      {"end%", 1, false, "end"},
      {"%p-%p", 77, false, "77-77"},
      {"@core", 5, false, "@core"},
      // Cut at 64 characters, in the middle of an expansion as well.
      {std::string(70, 'x'), 5, false, std::string(64, 'x')},
      {std::string(60, 'y') + "%p", 123456, false, std::string(60, 'y') + "1234"},
      // Without a pattern.
      {"", 42, true, "core.00042"},
      {"", 1234567, true, "core.1234567"},
      {"", 42, false, "core"},
  };
  for (const Case& c : cases) {
    absl::SetFlag(&FLAGS_userspace_coredumper_pattern, c.pattern);
    FLAGS_userspace_coredumper_file_includes_pid = c.includes_pid;
    char name[65];
    CoreFileName(c.tid, name, sizeof(name));
    EXPECT_EQ(std::string(name), c.name) << "pattern \"" << c.pattern << "\"";
  }
}

// The result is the whole name's length, so that a caller sees a cut.
TEST_F(CoreFileNameTest, ReturnsTheWholeLength) {
  absl::SetFlag(&FLAGS_userspace_coredumper_pattern, std::string(100, 'x') + ".%p");
  char small[65];
  EXPECT_EQ(CoreFileName(12345, small, sizeof(small)), 106);
  EXPECT_EQ(std::string(small), std::string(64, 'x'));
  char large[PATH_MAX];
  EXPECT_EQ(CoreFileName(12345, large, sizeof(large)), 106);
  EXPECT_EQ(std::string(large), std::string(100, 'x') + ".12345");
  absl::SetFlag(&FLAGS_userspace_coredumper_pattern, "");
  EXPECT_EQ(CoreFileName(7, large, sizeof(large)), 4);
  FLAGS_userspace_coredumper_file_includes_pid = true;
  EXPECT_EQ(CoreFileName(7, large, sizeof(large)), 10);
  EXPECT_EQ(std::string(large), "core.00007");
}

TEST_F(CoreFileNameTest, APatternTooLongToHoldKeepsThePreviousOne) {
  absl::SetFlag(&FLAGS_userspace_coredumper_pattern, "kept.%p");
  absl::SetFlag(&FLAGS_userspace_coredumper_pattern, std::string(PATH_MAX, 'z'));
  char name[65];
  CoreFileName(9, name, sizeof(name));
  EXPECT_EQ(std::string(name), "kept.9");
}

TEST(CoreDumpParametersTest, SettersFollowTheRecordsSize) {
  CoreDumpParameters params;
  ClearCoreDumpParameters(&params, sizeof(params));
  EXPECT_EQ(params.size, sizeof(params));
  EXPECT_EQ(params.max_length, ~uint64_t{0});
  EXPECT_EQ(params.file_mode, 0600u);
  EXPECT_EQ(SetCoreDumpPriorityLimit(&params, 1 << 20), 0);
  EXPECT_EQ(params.flags, kCoreDumpLimited | kCoreDumpLimitedByPriority);
  EXPECT_EQ(params.max_length, uint64_t{1} << 20);
  SetCoreDumpMaxDirtyBytes(&params, 4096);
  EXPECT_EQ(params.max_dirty_bytes, 4096u);
  EXPECT_EQ(params.time_limit_seconds, 0u);
  SetCoreDumpTimeLimit(&params, 7);
  EXPECT_EQ(params.time_limit_seconds, 7u);

  // Limited without priority, or compressed: no priority limit.
  params.flags = kCoreDumpLimited;
  errno = 0;
  EXPECT_EQ(SetCoreDumpPriorityLimit(&params, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  ClearCoreDumpParameters(&params, sizeof(params));
  const CoreDumpCompressor compressors[] = {{"gzip", nullptr, ".gz"}, {nullptr, nullptr, nullptr}};
  params.compressors = compressors;
  errno = 0;
  EXPECT_EQ(SetCoreDumpPriorityLimit(&params, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(params.flags, 0);
  EXPECT_EQ(params.max_length, ~uint64_t{0});

  // A record too short for the file mode leaves the bytes after it alone.
  CoreDumpParameters short_record;
  memset(&short_record, 0xab, sizeof(short_record));
  ClearCoreDumpParameters(&short_record, 24);
  EXPECT_EQ(short_record.size, 24u);
  EXPECT_EQ(short_record.max_length, ~uint64_t{0});
  EXPECT_EQ(short_record.file_mode, 0xababababu);
}

// Runs `body` in a forked child; its exit status (0: as expected).
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool CoreLimitIs(rlim_t soft, rlim_t hard) {
  rlimit limit;
  return getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == soft && limit.rlim_max == hard;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int Tid() { return static_cast<int>(syscall(SYS_gettid)); }

// Each child works in the test's directory with relative core names: a
// name is cut at 64 characters, which a test directory's path may pass.
class CoreDumpStepTest : public testing::Test {
 protected:
  std::string dir_ = base_testing::MakeTempDir("corestep");
};

TEST_F(CoreDumpStepTest, ASoftLimitBelowTwoMeansNoCoreCountedAsDone) {
  const std::string pattern = "./core";
  EXPECT_EQ(InChild([&] {
              if (chdir(dir_.c_str()) != 0) return 5;
              rlimit limit = {0, RLIM_INFINITY};
              setrlimit(RLIMIT_CORE, &limit);
              ApplyKernelCoreDumpPolicy();
              absl::SetFlag(&FLAGS_userspace_coredumper_pattern, pattern);
              FLAGS_userspace_coredumper_limit_mb = 100;
              MaybeWriteCoreDump(SIGSEGV, nullptr, nullptr, Tid(), 0);
              if (Exists(pattern)) return 1;
              return CoreLimitIs(0, 0) ? 0 : 2;
            }),
            0);
}

TEST_F(CoreDumpStepTest, TerminationDisablesLaterCores) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  const std::string pattern = "./core";
  EXPECT_EQ(InChild([&] {
              if (chdir(dir_.c_str()) != 0) return 5;
              rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
              setrlimit(RLIMIT_CORE, &limit);
              ApplyKernelCoreDumpPolicy();
              absl::SetFlag(&FLAGS_userspace_coredumper_pattern, pattern);
              MaybeWriteCoreDump(SIGTERM, nullptr, nullptr, Tid(), 0);
              if (Exists(pattern)) return 1;
              // The termination itself leaves the limits alone.
              if (!CoreLimitIs(RLIM_INFINITY, RLIM_INFINITY)) return 2;
              MaybeWriteCoreDump(SIGSEGV, nullptr, nullptr, Tid(), 0);
              if (Exists(pattern)) return 3;
              return CoreLimitIs(0, 0) ? 0 : 4;
            }),
            0);
}

// A write that fails (the core's name is a directory, and a fresh name
// beside it, "<name>.<pid>", would be longer than a file name may be): the
// kernel may dump instead, from the core directory, when its limit allows.
TEST_F(CoreDumpStepTest, AFailedWriteLeavesTheKernelItsCoreInTheCoreDirectory) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  const std::string name(NAME_MAX - 1, 'c');
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub/" + name).c_str(), 0755), 0);
  for (const bool allow_kernel : {true, false}) {
    EXPECT_EQ(InChild([&] {
                rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
                setrlimit(RLIMIT_CORE, &limit);
                FLAGS_allow_kernel_coredumps = allow_kernel;
                ApplyKernelCoreDumpPolicy();
                absl::SetFlag(&FLAGS_userspace_coredumper_pattern, "sub/" + name);
                if (chdir(dir_.c_str()) != 0) return 5;
                MaybeWriteCoreDump(SIGSEGV, nullptr, nullptr, Tid(), 0);
                char cwd[PATH_MAX];
                if (getcwd(cwd, sizeof(cwd)) == nullptr) return 1;
                // Not done: the limits stay as they were.
                if (!CoreLimitIs(allow_kernel ? RLIM_INFINITY : 0, RLIM_INFINITY)) return 2;
                if (allow_kernel) return std::string(cwd) == dir_ + "/sub" ? 0 : 3;
                return std::string(cwd) == dir_ ? 0 : 4;
              }),
              0)
        << "allow_kernel_coredumps=" << allow_kernel;
  }
}

// A core whose target never takes it (a named pipe nobody reads) is given
// up after --coredump_timeout: the step returns, says so, counts the core
// as not done, and the process's threads go on.
TEST_F(CoreDumpStepTest, ACoreThatCannotBeWrittenIsAbandonedAtTheTimeout) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  ASSERT_EQ(mkfifo((dir_ + "/core.fifo").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(InChild([&] {
              rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
              setrlimit(RLIMIT_CORE, &limit);
              FLAGS_coredump_timeout = 1;
              FLAGS_alarm_on_failure = false;
              absl::SetFlag(&FLAGS_userspace_coredumper_pattern, "./core.fifo");
              if (chdir(dir_.c_str()) != 0) return 5;
              MaybeWriteCoreDump(SIGSEGV, nullptr, nullptr, Tid(), 0);
              // Not done: the limits stay as they were.
              return CoreLimitIs(RLIM_INFINITY, RLIM_INFINITY) ? 0 : 2;
            }),
            0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
