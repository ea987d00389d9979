// End-to-end tests of the waits at crash time and at start-up: the real
// evaluator process behind a real socket, made to crash with a signal sent
// from outside (kill) while the core's target, a debugger command or a
// /proc file of its own would hold it. Each wait must end within its
// documented bound, and the controller must see the connection end.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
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
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kNumNodes[] = R"({"name": "NumNodes"})";

// The fatal signal the tests send: SIGILL, which AddressSanitizer leaves to
// the evaluator's own failure handler (it takes SIGSEGV, SIGBUS and SIGFPE
// for itself in the sanitized builds); the report and the core are those
// of any fatal signal but SIGTERM.
constexpr int kCrashSignal = SIGILL;
constexpr char kBanner[] = "\\*\\*\\* SIGILL [^\n]*received by PID";

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    had_ = getenv(name) != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class CrashWaitsTest : public EvaluatorE2eTest {
 protected:
  // The fixture's set-up, but only the soft core-file limit goes to 0: the
  // core cases raise it again, which a lowered hard limit would forbid
  // without CAP_SYS_RESOURCE.
  void SetUp() override {
    rlimit core;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
    dir_ = base_testing::MakeTempDir("e2e");
    ASSERT_FALSE(dir_.empty()) << "cannot make a directory under " << base_testing::TestTmpDir();
    stderr_path_ = dir_ + "/evaluator.stderr";
    // The evaluator inherits standard input: it must not be a terminal, so
    // that a debugger command stops the process as it would under a
    // service manager.
    const int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
  }

  // Starts an evaluator on the small netlist with `flags` (and its standard
  // error in `stderr_path`); null after a failure, which fails the test.
  std::unique_ptr<Controller> Start(std::vector<std::string> flags,
                                    const std::string& stderr_path,
                                    const std::string& evaluator_path = QUORIX_EVALUATOR_PATH) {
    flags.push_back("--netlist_file=" + TinyNetlistPath());
    quorix_client::ControllerOptions options = Options(flags);
    options.evaluator_stderr_path = stderr_path;
    options.evaluator_path = evaluator_path;
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    EXPECT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path);
    return c.ok() ? *std::move(c) : nullptr;
  }

  // Sends kCrashSignal to the evaluator of `c` and waits up to `bound` for
  // the connection to end and the process to be gone. Returns the time that
  // took; fails the test when the evaluator outlives the bound or dies by
  // another signal.
  absl::Duration CrashAndWaitForTheEnd(Controller* c, absl::Duration bound,
                                       const std::string& stderr_path) {
    const absl::Time start = absl::Now();
    EXPECT_EQ(kill(c->evaluator_pid(), kCrashSignal), 0);
    // The end of the connection: no process, the writer's clone child
    // included, holds the evaluator's end of the socket any more.
    absl::StatusOr<std::string> reply = c->ReadReply(bound);
    EXPECT_TRUE(absl::IsUnavailable(reply.status()))
        << (reply.ok() ? *reply : reply.status().ToString()) << "\n"
        << ReadFileOrEmpty(stderr_path);
    const absl::Duration left = std::max(bound - (absl::Now() - start), absl::Seconds(1));
    absl::StatusOr<int> status = c->WaitForExit(left);
    const absl::Duration took = absl::Now() - start;
    EXPECT_TRUE(status.ok()) << status.status() << "\n" << ReadFileOrEmpty(stderr_path);
    if (status.ok()) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == kCrashSignal)
          << quorix_client::DescribeWaitStatus(*status) << "\n"
          << ReadFileOrEmpty(stderr_path);
    }
    EXPECT_LE(took, bound) << ReadFileOrEmpty(stderr_path);
    return took;
  }
};

// Lets the evaluator write a core: a core-file limit, and AddressSanitizer's
// own lowering of it switched off. The kernel writes none
// (--allow_kernel_coredumps=false in the tests), so an abandoned core is not
// followed by the kernel's.
class CoreLimitForTest {
 public:
  CoreLimitForTest() {
    getrlimit(RLIMIT_CORE, &saved_);
    rlimit some = {saved_.rlim_max, saved_.rlim_max};
    ok_ = saved_.rlim_max >= (1 << 20) && setrlimit(RLIMIT_CORE, &some) == 0;
  }
  ~CoreLimitForTest() { setrlimit(RLIMIT_CORE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_;
  bool ok_ = false;
  ScopedEnv sanitizer_{"ASAN_OPTIONS",
                       std::string(getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS")
                                                                     : "") +
                           ":disable_coredump=0"};
};

// A core whose target never takes it ends within --coredump_timeout: a named
// pipe that nobody reads, a collector that accepts nothing and reads
// nothing, and a sync after every byte. The report goes on and the process
// dies by its own signal, the controller sees the connection end, and no
// clone child of the core writer stays behind holding the socket.
TEST_F(CrashWaitsTest, CoreWriteEndsWithinCoredumpTimeout) {
  CoreLimitForTest core_limit;
  if (!core_limit.ok()) {
    GTEST_SKIP() << "the hard core-file limit is below 1 MiB here";
  }
  const std::string fifo = dir_ + "/core.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A collector on an abstract socket that listens and never accepts: the
  // connection completes in the backlog, and the writes fill its buffer.
  const std::string collector = absl::StrCat("@quorix-crash-waits-", getpid());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The address the evaluator connects to: a NUL, then the name after '@'.
  memcpy(address.sun_path + 1, collector.data() + 1, collector.size() - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(2 + collector.size())),
            0);
  ASSERT_EQ(listen(listener, 4), 0);

  constexpr int kTimeout = 3;
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool abandoned;  // the core is said to be abandoned
  } cases[] = {
      // The name is taken by a file the process did not create: the core
      // may go elsewhere or nowhere, but never waits beyond the bound.
      {"named pipe", {"--userspace_coredumper_pattern=core.fifo"}, false},
      {"silent collector", {"--userspace_coredumper_pattern=" + collector}, true},
      {"a sync per byte", {"--userspace_coredumper_max_dirty_bytes=1"}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string err_path = dir_ + "/" + std::to_string(&c - cases) + ".stderr";
    c.flags.insert(c.flags.end(), {"--log_dir=" + dir_, "--allow_kernel_coredumps=false",
                                   absl::StrCat("--coredump_timeout=", kTimeout)});
    std::unique_ptr<Controller> evaluator = Start(c.flags, err_path);
    ASSERT_NE(evaluator, nullptr);
    ASSERT_EQ(evaluator->Call(kNumNodes, reply_timeout_).value_or(""), "6");
    // The bound: the core's time, then the rest of the report, which a
    // sanitized evaluator on a busy machine writes in well under 30 s.
    CrashAndWaitForTheEnd(evaluator.get(), absl::Seconds(kTimeout + 30), err_path);
    const std::string err = ReadFileOrEmpty(err_path);
    EXPECT_THAT(err, ContainsRegex(kBanner));
    if (c.abandoned) {
      EXPECT_THAT(err, ContainsRegex(absl::StrCat(
                           "Core dump to [^\n]* abandoned: not written within "
                           "--coredump_timeout=",
                           kTimeout, " seconds")));
    }
  }
  close(listener);
}

// A debugger command that fails, cannot start or ends without continuing
// the process gives the 60 seconds to attach by hand, then the process goes
// on: at start-up it serves; at a crash (QUORIX_DEBUG_ON_FAILURE=/bin/true)
// it finishes its report and dies by its signal. The cases run side by
// side, so the test takes one attach window, not one per case.
TEST_F(CrashWaitsTest, FailingDebuggerCommandGivesTheAttachWindowThenGoesOn) {
  struct Case {
    std::string command;
    bool window;  // the 60-second notice and wait
  } cases[] = {
      {"exit 3", true},
      {"/nonexistent/gdb -p %p", true},
      {"no_such_debugger_on_this_machine %p", true},
      {"true", true},  // ends with status 0 and leaves the process stopped
      {"kill -CONT %p", false},  // continues the process itself
  };
  // At a fatal signal only, and only where the flag is empty; the start-up
  // cases set the flag and never crash.
  ScopedEnv on_failure("QUORIX_DEBUG_ON_FAILURE", "/bin/true");
  const absl::Duration bound = absl::Seconds(60 + 60);
  connect_timeout_ = bound;

  std::vector<std::thread> runs;
  std::vector<std::string> err_paths(std::size(cases));
  std::vector<std::string> replies(std::size(cases));
  std::vector<absl::Duration> times(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    err_paths[i] = absl::StrCat(dir_, "/debugger", i, ".stderr");
    runs.emplace_back([&, i] {
      const absl::Time start = absl::Now();
      std::unique_ptr<Controller> c =
          Start({"--debugger_command=" + cases[i].command}, err_paths[i]);
      if (c == nullptr) return;
      replies[i] = c->Call(kNumNodes, reply_timeout_).value_or("");
      times[i] = absl::Now() - start;
    });
  }
  // The crash, side by side with the start-ups.
  const std::string crash_err = dir_ + "/crash.stderr";
  std::unique_ptr<Controller> crashing = Start({}, crash_err);
  absl::Duration crash_took;
  if (crashing != nullptr) {
    EXPECT_EQ(crashing->Call(kNumNodes, reply_timeout_).value_or(""), "6");
    crash_took = CrashAndWaitForTheEnd(crashing.get(), bound, crash_err);
  }
  for (std::thread& t : runs) t.join();

  const std::string crash = ReadFileOrEmpty(crash_err);
  EXPECT_THAT(crash, ContainsRegex("You have 60 seconds to re-attach to pid=[0-9]+"));
  EXPECT_THAT(crash, ContainsRegex(kBanner));
  EXPECT_GE(crash_took, absl::Seconds(59)) << crash;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].command);
    const std::string err = ReadFileOrEmpty(err_paths[i]);
    EXPECT_EQ(replies[i], "6") << err;
    if (cases[i].window) {
      EXPECT_THAT(err, ContainsRegex("Debugger \\(pid=[0-9]+\\) exited with status=[0-9]+\n"
                                     "You have 60 seconds to re-attach to pid=[0-9]+"));
      EXPECT_GE(times[i], absl::Seconds(59)) << err;
    } else {
      EXPECT_THAT(err, Not(HasSubstr("seconds to re-attach")));
      EXPECT_LT(times[i], absl::Seconds(59)) << err;
    }
  }
}

// QUORIX_DEBUG_ON_FAILURE is shell text followed by " /proc/<pid>/exe <pid>":
// its own arguments, quotes around a path with a space and ';' are the
// shell's, as the docs say. A program that continues the process lets the
// report go on at once.
TEST_F(CrashWaitsTest, DebugOnFailureRunsTheDocumentedShellCommand) {
  const std::string spaced = dir_ + "/my debugger";
  const std::string out = dir_ + "/debugger.out";
  WriteFile(spaced, absl::StrCat("#!/bin/sh\necho \"spaced [$1] [$2]\" >> '", out,
                                 "'\nkill -CONT \"$2\"\n"));
  ASSERT_EQ(chmod(spaced.c_str(), 0755), 0);
  struct Case {
    std::string value;
    std::string expected;  // a line of `out`, with P for the process id
  } cases[] = {
      {"'" + spaced + "'", "spaced [/proc/P/exe] [P]"},
      {absl::StrCat("echo first >> '", out, "'; sh -c 'echo \"second [$1] [$2]\" >> \"$0\"; ",
                    "kill -CONT \"$2\"' '", out, "'"),
       "second [/proc/P/exe] [P]"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].value);
    unlink(out.c_str());
    const std::string err_path = absl::StrCat(dir_, "/", i, ".stderr");
    std::unique_ptr<Controller> c;
    {
      ScopedEnv on_failure("QUORIX_DEBUG_ON_FAILURE", cases[i].value);
      c = Start({}, err_path);
    }
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->Call(kNumNodes, reply_timeout_).value_or(""), "6");
    const pid_t pid = c->evaluator_pid();
    const absl::Duration took = CrashAndWaitForTheEnd(c.get(), absl::Seconds(45), err_path);
    EXPECT_LT(took, absl::Seconds(45));
    const std::string err = ReadFileOrEmpty(err_path);
    EXPECT_THAT(err, Not(HasSubstr("seconds to re-attach"))) << err;
    std::string expected = cases[i].expected;
    for (size_t at; (at = expected.find('P')) != std::string::npos;) {
      expected.replace(at, 1, std::to_string(pid));
    }
    EXPECT_THAT(ReadFileOrEmpty(out), HasSubstr(expected + "\n")) << err;
  }
  EXPECT_THAT(ReadFileOrEmpty(out), HasSubstr("first\n"));
}

// A --procfs_prefix tree whose maps file of the evaluator never ends
// (/dev/zero) or blocks (a named pipe nobody writes): start-up with the
// readers of the map (--virtual_memory_limit_mb, --mlock_style=executable)
// goes on without the map, and a crash report skips the memory map and
// ends by the process's own signal. The tree is made for the evaluator's
// process id by a wrapper that then executes the evaluator in its place.
TEST_F(CrashWaitsTest, MapsFileThatNeverEndsOrBlocks) {
  struct Kind {
    const char* what;
    const char* make;  // shell command making "$d/maps"
  } kinds[] = {
      {"device", "ln -s /dev/zero \"$d/maps\""},
      {"named pipe", "mkfifo \"$d/maps\""},
  };
  connect_timeout_ = absl::Seconds(60);
  for (size_t k = 0; k < std::size(kinds); ++k) {
    SCOPED_TRACE(kinds[k].what);
    const std::string root = absl::StrCat(dir_, "/root", k);
    const std::string wrapper = absl::StrCat(dir_, "/evaluator", k);
    WriteFile(wrapper, absl::StrCat("#!/bin/sh\nd='", root, "'/proc/$$/task/$$\n",
                                    "mkdir -p \"$d\" || exit 97\n", kinds[k].make,
                                    " || exit 98\nexec '", QUORIX_EVALUATOR_PATH, "' \"$@\"\n"));
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    const std::vector<std::string> start_ups[] = {
        {"--virtual_memory_limit_mb=1000000", "--logtostderr"},
        {"--mlock_style=executable"},
        {},
    };
    for (size_t s = 0; s < std::size(start_ups); ++s) {
      std::vector<std::string> flags = start_ups[s];
      flags.push_back("--procfs_prefix=" + root);
      const std::string err_path = absl::StrCat(dir_, "/maps", k, "_", s, ".stderr");
      std::unique_ptr<Controller> c = Start(flags, err_path, wrapper);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->Call(kNumNodes, reply_timeout_).value_or(""), "6");
      const std::string err = ReadFileOrEmpty(err_path);
      if (s == 0) {
        EXPECT_THAT(err, HasSubstr("cannot be checked: this process's memory map cannot be "
                                   "read; no limit is set"));
      }
      if (s == 2) {
        // The report: banner and stack, no memory map, the process's own
        // signal, well before the 316 s of the final dump's alarm.
        CrashAndWaitForTheEnd(c.get(), absl::Seconds(60), err_path);
        EXPECT_THAT(ReadFileOrEmpty(err_path), ContainsRegex(kBanner));
      }
    }
  }
}

}  // namespace
}  // namespace frontend
