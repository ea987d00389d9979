/*
 * Tests the control-group helpers, the CPU subcontainer move that a thread makes when it starts,
 * and the stack trimmer, first inside the test process and then from outside through the placement
 * driver. Most control-group tests build a temporary directory holding an empty "tasks" file and
 * check each write by reading that file back. The one test that uses the real cpu controller skips
 * unless it runs as root on cgroup v1. Trimmer tests run inside joinable workers with a fixed
 * stack size and count resident stack pages with mincore. Process tests run the driver under
 * strace, or with --helpfull, and match its output.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "absl/flags/flag.h"
#include "absl/time/clock.h"
#include "base/log_capture.h"
#include "base/mlock_flags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/cgroup.h"
#include "thread/cpu_subcontainer.h"
#include "thread/thread.h"
#include "thread/thread_stack_trimmer.h"

namespace {

using base_testing::ReadFileOrEmpty;
using base_testing::RunChild;
using testing::HasSubstr;
using thread::CgroupError;

// ---- Control groups ----

TEST(CgroupTest, JobNamesFromCgroupFileTexts) {
  // Each case is the text of a /proc/self/cgroup file and the job name expected from it. A null
  // name means JobNameFromText returns a null pointer, while "" means a name was found but is
  // empty, as with a path ending in "/".
  struct Case {
    const char* text;
    const char* name;  // null: none
  } cases[] = {
      {"5:name=job:/jobs/alpha\n", "alpha"},
      {"3:cpu,job:/x/y/alpha\n", "alpha"},
      {"2:cpu:/a\n1:memory:/b\n0::/\n", nullptr},
      {"4:job:/x/y/\n", ""},
      {"4:job:noslash\n", nullptr},
      // A path holding ":" is taken whole.
      {"4:job:/jobs/alpha:2\n", "alpha:2"},
      {"4:name=job:/a:b/c:d\n", "c:d"},
      // A line with fewer than three fields ends the search.
      {"garbage\n4:job:/x/alpha\n", nullptr},
      // "job" is looked for before "name=job", wherever it stands.
      {"2:name=job:/b/second\n1:job:/a/first\n", "first"},
      {"1:jobs:/a/x\n2:xjob:/b/y\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::unique_ptr<std::string> name = thread::cgroup_internal::JobNameFromText(c.text);
    // ASSERT_NE ends this test before *name is read, so a wrong null result is never dereferenced.
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.text;
    } else {
      ASSERT_NE(name, nullptr) << c.text;
      EXPECT_EQ(*name, c.name) << c.text;
    }
  }
}

// Finds the first line of this process's own cgroup file that has a named controller, then checks
// that FindCgroupPath returns the same path for it.
TEST(CgroupTest, FindCgroupPathReadsThisProcess) {
  std::string text = ReadFileOrEmpty("/proc/self/cgroup");
  std::string first_controller;
  std::string first_path;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    // MaxSplits(':', 2) yields at most three pieces, so a path holding ':' stays whole:
    // "4:cpu,cpuacct:/a:b" gives "4", "cpu,cpuacct" and "/a:b".
    std::vector<std::string> pieces = absl::StrSplit(line, absl::MaxSplits(':', 2));
    // An empty middle field is the unified-hierarchy line "0::/", which names no controller.
    if (pieces.size() == 3 && !pieces[1].empty()) {
      // Keeps only the first of a comma-joined list, for example "cpu" from "cpu,cpuacct".
      first_controller = std::string(absl::StrSplit(pieces[1], ',').begin()->data(),
                                     absl::StrSplit(pieces[1], ',').begin()->size());
      first_path = pieces[2];
      break;
    }
  }
  if (first_controller.empty()) GTEST_SKIP() << "no named controller in /proc/self/cgroup";
  std::string path;
  ASSERT_TRUE(thread::FindCgroupPath(first_controller, &path));
  EXPECT_EQ(path, first_path);
  EXPECT_FALSE(thread::FindCgroupPath("no-such-controller", &path));
  // This machine runs no cluster jobs.
  EXPECT_EQ(thread::GetCgroupJobName(), nullptr);
}

TEST(CgroupTest, WriteCgroupFileErrorsNameThePath) {
  const std::string dir = base_testing::MakeTempDir("cgroup");
  CgroupError error;
  EXPECT_FALSE(thread::WriteCgroupFile(dir + "/missing/tasks", "1\n", &error));
  EXPECT_EQ(error.error, ENOENT);
  EXPECT_EQ(error.message, dir + "/missing/tasks");
  // The expected result shows that a message already in the error becomes a prefix, joined to the
  // path by ": ".
  CgroupError with_context{0, "moving"};
  EXPECT_FALSE(thread::WriteCgroupFile(dir + "/missing/tasks", "1\n", &with_context));
  EXPECT_EQ(with_context.message, "moving: " + dir + "/missing/tasks");

  const std::string tasks = dir + "/tasks";
  // Creates the empty tasks file that MoveThreadToCgroup writes. The expected content shows it
  // appends "tasks" to the directory and writes the id followed by a newline.
  close(open(tasks.c_str(), O_CREAT | O_WRONLY, 0644));
  CgroupError none;
  EXPECT_TRUE(thread::MoveThreadToCgroup(dir + "/", 4242, &none));
  EXPECT_EQ(ReadFileOrEmpty(tasks), "4242\n");
}

// A file-size limit cuts the write short; SIGXFSZ ignored so that the write
// returns what it wrote.
TEST(CgroupTest, ShortWriteIsEinvalWithItsMessage) {
  const std::string path = base_testing::MakeTempDir("short") + "/tasks";
  close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
  // The file-size limit and the ignored signal are set only in the child, so the test process
  // keeps its own limits.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 4 bytes: of the 10 bytes in "123456789\n", only "1234" can land,
    // which the parent checks below.
    struct rlimit limit = {4, 4};
    setrlimit(RLIMIT_FSIZE, &limit);
    CgroupError error;
    const bool ok = thread::WriteCgroupFile(path, "123456789\n", &error);
    // The result is passed back through the exit code because gtest expectations made in a forked
    // child never reach the parent's report.
    const bool expected = !ok && error.error == EINVAL &&
                          error.message == path + ": Could not write the full value";
    _exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the short write was not reported as EINVAL";
  EXPECT_EQ(ReadFileOrEmpty(path), "1234");
}

TEST(CgroupTest, MoveThreadToThisMachinesCpuController) {
  if (geteuid() != 0) GTEST_SKIP() << "moving a thread between control groups needs root";
  std::string path;
  if (!thread::FindCgroupPath("cpu", &path)) GTEST_SKIP() << "no cpu controller (cgroup v1)";
  // For the root group "/", this gives "/sys/fs/cgroup/cpu/" rather than a doubled slash.
  const std::string directory = "/sys/fs/cgroup/cpu" + (path == "/" ? std::string() : path) + "/";
  if (access((directory + "tasks").c_str(), W_OK) != 0) {
    GTEST_SKIP() << "cannot write " << directory << "tasks: " << strerror(errno);
  }
  // Back into the group the thread is in already: nothing changes but the
  // write goes through the kernel's parser.
  CgroupError error;
  // Tasks files hold kernel thread ids, so the id comes from gettid and not from getpid.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  EXPECT_TRUE(thread::MoveThreadToCgroup(directory, tid, &error)) << error.message;
  EXPECT_THAT(ReadFileOrEmpty(directory + "tasks"), HasSubstr(absl::StrCat(tid, "\n")));
  // A thread id the kernel does not know is refused.
  CgroupError refused;
  EXPECT_FALSE(thread::MoveThreadToCgroup(directory, 0x7ffffff0, &refused));
  EXPECT_EQ(refused.error, ESRCH) << refused.message;
}

TEST(CpuSubcontainerTest, ThreadStartMovesIntoItsSubcontainerAndFailuresWarnOnce) {
  const std::string dir = base_testing::MakeTempDir("sub") + "/";
  close(open((dir + "tasks").c_str(), O_CREAT | O_WRONLY, 0644));
  // SetSubcontainer is called before Start, so the worker moves itself while it starts, and the
  // tasks file then holds exactly that worker's id.
  thread::internal::CpuSubcontainer subcontainer(dir);
  // Atomic because the worker writes it and the test thread reads it after Join.
  std::atomic<pid_t> tid{0};
  ClosureThread worker(ThreadOptions().set_joinable(true), "moved",
                       [&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); });
  worker.SetSubcontainer(&subcontainer);
  worker.Start();
  worker.Join();
  EXPECT_EQ(ReadFileOrEmpty(dir + "tasks"), absl::StrCat(tid.load(), "\n"));

  // The capture is installed before the failing moves so that their warnings are recorded.
  base_logging::LogCapture capture;
  thread::internal::CpuSubcontainer missing(dir + "missing/");
  // Both calls fail, but ElementsAre below accepts exactly one matching warning: a second failure
  // must log nothing.
  EXPECT_FALSE(missing.MoveThread());
  EXPECT_FALSE(missing.MoveThread());
  std::vector<std::string> warnings;
  for (const std::string& m : capture.messages()) {
    if (m.find("MoveThread: ") != std::string::npos) warnings.push_back(m);
  }
  EXPECT_THAT(warnings, testing::ElementsAre("MoveThread: No such file or directory: " + dir +
                                             "missing/tasks"));
}

// ---- The stack trimmer ----

// Resident pages of [low, low + size).
size_t ResidentPages(char* low, size_t size) {
  // mincore gives one byte per page, and only its low bit means resident. The function returns 0
  // when the call fails.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> residency(size / page);
  if (mincore(low, size, residency.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char r : residency) n += r & 1;
  return n;
}

// noinline and the volatile 1 KiB block keep every frame real. Because block is read after the
// recursive call, it is not a tail call, so kib levels touch about kib KiB.
__attribute__((noinline)) int TouchStack(int kib) {
  volatile char block[1024];
  memset(const_cast<char*>(block), kib, sizeof(block));
  return kib == 0 ? block[0] : TouchStack(kib - 1) + block[1];
}

TEST(ThreadStackTrimmerTest, IdleWorkerGivesBackItsTouchedStack) {
  size_t before = 0, after = 0;
  bool reclaiming = false;
  // Results go into captured locals and are checked after Join. An ASSERT inside the lambda only
  // returns from the lambda.
  ClosureThread worker(ThreadOptions().set_joinable(true).set_stack_size(1 << 20), "trimmer", [&] {
    ThreadStackTrimmer trimmer;
    trimmer.Init();
    ASSERT_TRUE(trimmer.reclaiming());
    TouchStack(600);
    // Measured just after touching 600 KiB, which is about 150 pages of 4 KiB, comfortably above
    // the 100 required below.
    before = ResidentPages(trimmer.stack_low(), trimmer.stack_size());
    // The epoch advances every half second; the first idle call after it
    // reclaims.
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    do {
      absl::SleepFor(absl::Milliseconds(100));
      trimmer.MaybeReclaim();
      after = ResidentPages(trimmer.stack_low(), trimmer.stack_size());
    } while (after >= before / 2 && absl::Now() < deadline);
    reclaiming = trimmer.reclaiming();
  });
  worker.Start();
  worker.Join();
  EXPECT_GT(before, 100u) << "600 KiB of stack were touched";
  EXPECT_LT(after, before / 2) << before << " resident pages before, " << after << " after";
  EXPECT_TRUE(reclaiming);
}

// Recurses until the frame is within `margin` bytes of the stack's bottom,
// then reclaims there.
__attribute__((noinline)) void ReclaimNearBottom(ThreadStackTrimmer* trimmer, size_t margin) {
  volatile char block[512];
  block[0] = 1;
  // The frame address minus stack_low is the room left below this frame. Recursion stops once that
  // room is at most `margin`.
  char* frame = static_cast<char*>(__builtin_frame_address(0));
  if (static_cast<size_t>(frame - trimmer->stack_low()) > margin) {
    ReclaimNearBottom(trimmer, margin);
  } else {
    trimmer->Reclaim(ThreadStackTrimmer::kKeepBytes);
  }
  // Reading block after the call keeps it live, so each level really steps about 512 bytes further
  // down.
  block[1] = block[0];
}

TEST(ThreadStackTrimmerTest, ReclaimNearTheStackBottomDoesNothingAndStaysOn) {
  bool reclaiming = false;
  size_t bytes_left = 0;
  // 256 KiB stack with a 20000-byte margin. The test expects the reclaim there to leave reclaiming
  // on and stack_size above zero.
  ClosureThread worker(ThreadOptions().set_joinable(true).set_stack_size(256 << 10), "bottom", [&] {
    ThreadStackTrimmer trimmer;
    trimmer.Init();
    ASSERT_TRUE(trimmer.reclaiming());
    // Less than what Reclaim keeps lies below the frame.
    ReclaimNearBottom(&trimmer, 20000);
    reclaiming = trimmer.reclaiming();
    bytes_left = trimmer.stack_size();
  });
  worker.Start();
  worker.Join();
  EXPECT_TRUE(reclaiming) << "a reclaim near the bottom switched reclaiming off";
  EXPECT_GT(bytes_left, 0u);
}

// Init reads both flags. The table expects reclaiming only when thread_reclaim_stacks is true and
// mlock_style is "none".
TEST(ThreadStackTrimmerTest, FlagsThatForbidReclaimingLeaveItOff) {
  struct Case {
    bool reclaim;
    const char* mlock_style;
    bool expected;
  } cases[] = {
      {true, "none", true}, {false, "none", false}, {true, "all", false}, {true, "startup", false}};
  for (const Case& c : cases) {
    // These flags are global to the process, so each case restores them. EXPECT_EQ does not return
    // early, so the restore always runs.
    const bool saved_reclaim = FLAGS_thread_reclaim_stacks;
    const std::string saved_style = absl::GetFlag(FLAGS_mlock_style);
    FLAGS_thread_reclaim_stacks = c.reclaim;
    absl::SetFlag(&FLAGS_mlock_style, c.mlock_style);
    ThreadStackTrimmer trimmer;
    trimmer.Init();
    EXPECT_EQ(trimmer.reclaiming(), c.expected) << c.reclaim << " " << c.mlock_style;
    FLAGS_thread_reclaim_stacks = saved_reclaim;
    absl::SetFlag(&FLAGS_mlock_style, saved_style);
  }
}

// ---- Seen from outside ----

std::string Driver() { return QUORIX_THREAD_PLACEMENT_DRIVER_PATH; }

// The madvise calls of the driver's trimmed stack, as strace shows them.
std::vector<std::string> StackMadvises(const std::vector<std::string>& flags) {
  // -f follows the driver's worker thread, where the trimmer makes its madvise calls, and the
  // trace goes to a file in a fresh directory.
  const std::string trace = base_testing::MakeTempDir("strace") + "/trace";
  std::vector<std::string> argv = {"strace", "-f", "-e", "trace=madvise", "-o", trace, Driver(),
                                   "trim"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // LeakSanitizer cannot run under a tracer.
  base_testing::ChildResult result = RunChild(argv, {"ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0)
      << result.stderr_text;
  std::string low;
  for (absl::string_view line : absl::StrSplit(result.stdout_text, '\n')) {
    // The driver prints "stack <low> <size>". Low, printed with %p, has the same hex form that
    // strace shows as madvise's first argument.
    if (absl::ConsumePrefix(&line, "stack ")) low = std::string(line.substr(0, line.find(' ')));
  }
  EXPECT_FALSE(low.empty()) << result.stdout_text;
  std::vector<std::string> calls;
  for (absl::string_view line : absl::StrSplit(ReadFileOrEmpty(trace), '\n')) {
    // Without a "stack" line nothing is collected, and the empty result fails the caller's
    // Contains checks.
    if (!low.empty() && line.find("madvise(" + low + ",") != absl::string_view::npos) {
      calls.emplace_back(line);
    }
  }
  return calls;
}

TEST(ThreadStackTrimmerProcessTest, NoMadviseWhenReclaimingIsForbidden) {
  // Tracing `true` probes whether ptrace is allowed here at all.
  if (RunChild({"strace", "-o", "/dev/null", "true"}).wait_status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  // With default flags, the trimmer marks its stack MADV_NOHUGEPAGE and releases it with
  // MADV_DONTNEED. Either forbidding flag leaves no madvise on that stack.
  const std::vector<std::string> on = StackMadvises({});
  EXPECT_THAT(on, testing::Contains(HasSubstr("MADV_NOHUGEPAGE")));
  EXPECT_THAT(on, testing::Contains(HasSubstr("MADV_DONTNEED")));
  EXPECT_THAT(StackMadvises({"--thread_reclaim_stacks=false"}), testing::IsEmpty());
  EXPECT_THAT(StackMadvises({"--mlock_style=all"}), testing::IsEmpty());
}

TEST(ThreadPlacementProcessTest, FlagsModuleAndNoMemoryReleaser) {
  // The help text may go to either stream, so both are searched.
  base_testing::ChildResult help = RunChild({Driver(), "threads", "--helpfull"});
  for (const char* flag :
       {"use_thread_subcontainers", "default_besteffort_thread_shares",
        "default_normal_thread_shares", "default_urgent_thread_shares", "thread_reclaim_stacks",
        "default_executor_threads", "default_executor", "threadmanager_overseer_watchdog_s",
        "threadmanager_default_manager_pools", "threadmanager_experimental_use_cpu_subcontainer",
        "threadmanager_overseer_enable_watchdog"}) {
    // The "-" before and the " " after keep one name from matching inside another, as
    // "default_executor" would inside "default_executor_threads".
    EXPECT_THAT(help.stdout_text + help.stderr_text, HasSubstr(absl::StrCat("-", flag, " ")))
        << flag;
  }
  // -v=4 with --logtostderr puts the module start-up lines on stderr. The double space in the
  // expected text is matched exactly as written.
  base_testing::ChildResult run = RunChild({Driver(), "threads", "-v=4", "--logtostderr"});
  ASSERT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << run.stderr_text;
  EXPECT_THAT(run.stderr_text, HasSubstr("Initializing  module:malloc_memory_release_thread"));
  // The "threads" mode prints every thread's kernel name, so a thread named MemoryReleaser would
  // show up here.
  EXPECT_THAT(run.stdout_text, testing::Not(HasSubstr("MemoryReleaser")));
}

}  // namespace
