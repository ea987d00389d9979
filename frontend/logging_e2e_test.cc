// End-to-end tests of the logging flags: the real evaluator process, driven
// through a real Unix-domain socket, with its standard error read back.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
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
using ::testing::MatchesRegex;
using ::testing::Not;

// "Lmmdd hh:mm:ss.uuuuuu threadid file:line] ".
constexpr char kPrefix[] =
    "[IWEF][0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]+ [A-Za-z0-9_.]+:[0-9]+\\] ";
// The engine's routing set-up, logged at verbose level 1.
constexpr char kRoutingLine[] =
    "I[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]+ routing_congestion\\.cc:[0-9]+\\] "
    "Smoothing for congestion estimate: ";
constexpr char kRoutingText[] = "Smoothing for congestion estimate";
// An INFO line of the netlist reader.
constexpr char kReadingLine[] = "placement_cost_create\\.cc:[0-9]+\\] Reading text file: ";
constexpr char kReadingText[] = "Reading text file: ";

class LoggingFlagsTest : public EvaluatorE2eTest {
 protected:
  // Runs the evaluator on the small netlist with `flags`, answers one
  // request, closes the connection and returns its standard error.
  std::string RunWithFlags(std::vector<std::string> flags) {
    flags.push_back("--netlist_file=" + TinyNetlistPath());
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(Options(flags));
    EXPECT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    if (!c.ok()) return "";
    EXPECT_EQ((*c)->Call(R"({"name": "NumNodes"})", absl::Seconds(20)).value_or(""), "6");
    (*c)->CloseConnection();
    EXPECT_TRUE((*c)->WaitForExit(absl::Seconds(10)).ok());
    return ReadFileOrEmpty(stderr_path_);
  }
};

TEST_F(LoggingFlagsTest, VerboseLevelsFromTheCommandLine) {
  struct Case {
    std::vector<std::string> flags;
    bool routing_shown;  // the VLOG(1) line
    bool reading_shown;  // an INFO line
  } cases[] = {
      {{"--logtostderr"}, false, true},
      {{"--logtostderr", "-v=1"}, true, true},
      {{"--logtostderr", "--v=2"}, true, true},
      {{"--logtostderr", "--vmodule=routing_congestion=1"}, true, true},
      {{"--logtostderr", "--vmodule=engine/routing_congestion=1"}, true, true},
      {{"--logtostderr", "--vmodule=routing_*=3,placement_cost=0"}, true, true},
      {{"--logtostderr", "--vmodule=placement_cost=1"}, false, true},
      {{"--logtostderr", "-v=1", "--vmodule=routing_congestion=0"}, false, true},
      {{"--logtostderr", "-v=1", "--minloglevel=1"}, false, false},
  };
  for (const Case& c : cases) {
    const std::string flags = absl::StrJoin(c.flags, " ");
    const std::string err = RunWithFlags(c.flags);
    if (c.routing_shown) {
      EXPECT_THAT(err, ContainsRegex(kRoutingLine)) << flags << "\n" << err;
    } else {
      EXPECT_THAT(err, Not(HasSubstr(kRoutingText))) << flags;
    }
    if (c.reading_shown) {
      EXPECT_THAT(err, ContainsRegex(kReadingLine)) << flags << "\n" << err;
    } else {
      EXPECT_THAT(err, Not(HasSubstr(kReadingText))) << flags;
    }
    // Every log line carries the whole prefix.
    for (absl::string_view line : absl::StrSplit(err, '\n', absl::SkipEmpty())) {
      if (line.size() > 1 && (line[0] == 'I' || line[0] == 'W' || line[0] == 'E' ||
                              line[0] == 'F') && line[1] >= '0' && line[1] <= '9') {
        EXPECT_THAT(std::string(line), MatchesRegex(std::string(kPrefix) + ".*")) << flags;
      }
    }
  }
}

// The evaluator's log files: names, header, prefixes, the severity subsets,
// links and mode, as the checker script sees them; none with --logtostderr.
TEST_F(LoggingFlagsTest, LogFilesOfARun) {
  const std::string logs = dir_ + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  const std::string err = RunWithFlags({"--log_dir=" + logs});
  // INFO lines go to the files only.
  EXPECT_THAT(err, Not(HasSubstr(kReadingText)));
  const std::string info = ReadFileOrEmpty(logs + "/placement_evaluator.INFO");
  EXPECT_THAT(info, ContainsRegex(kReadingLine));
  const char* src = getenv("TEST_SRCDIR");
  const std::string report = dir_ + "/report";
  const std::string command = std::string("python3 ") + (src != nullptr ? src : ".") +
                              "/scripts/check_log_files.py " + logs +
                              " placement_evaluator > " + report + " 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << ReadFileOrEmpty(report);

  const std::string quiet = dir_ + "/quiet";
  ASSERT_EQ(mkdir(quiet.c_str(), 0755), 0);
  EXPECT_THAT(RunWithFlags({"--log_dir=" + quiet, "--logtostderr"}), HasSubstr(kReadingText));
  EXPECT_EQ(rmdir(quiet.c_str()), 0) << "--logtostderr left files in " << quiet;
  system(("rm -rf " + logs + " " + report).c_str());
}

// A log size limit in the environment that is not a number stops start-up:
// exit status 1 (no signal, no core) with the failed check on standard
// error, before the evaluator connects anywhere.
TEST_F(LoggingFlagsTest, MalformedMaxLogSizeInTheEnvironmentStopsStartUp) {
  for (const char* value : {"abc", "", "100MB"}) {
    std::vector<std::string> env = {"QUORIX_MAX_LOG_MB=" + std::string(value),
                                    "TEST_TMPDIR=" + dir_};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = QUORIX_EVALUATOR_PATH;
    std::string netlist = "--netlist_file=" + TinyNetlistPath();
    char* argv[] = {program.data(), netlist.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << value << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << value;
    EXPECT_THAT(ReadFileOrEmpty(stderr_path_),
                HasSubstr("Check absl::ParseFlag(val, &dflt, &err) failed: "))
        << value;
  }
}

// Started with standard descriptors closed (by a controller that closed its
// own), the evaluator opens /dev/null in their place before anything else
// opens a file or a socket: its connection is none of 0, 1 and 2, and
// nothing of its standard error (every log line with --alsologtostderr, a
// WARNING) reaches the controller among the replies, which are those of a
// run with the streams open, in step. The end is the normal one.
TEST_F(LoggingFlagsTest, ClosedStandardStreamsAreOpenedOnDevNull) {
  const std::string logs = dir_ + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  const std::vector<std::string> requests = {
      R"({"name": "NumNodes"})",
      // Refused with a WARNING line.
      R"({"name": "SetCongestionSmoothRange", "args": [-1]})",
      R"({"name": "GetCost"})",
      R"({"name": "NumNodes"})",
  };
  struct Run {
    std::vector<std::string> replies;
    std::string fd_targets[3];  // what /proc shows for 0, 1 and 2
    std::string err;
  };
  auto run_closed = [&](const std::vector<int>& closed) {
    Run run;
    quorix_client::ControllerOptions options =
        Options({"--netlist_file=" + TinyNetlistPath(), "--alsologtostderr", "--log_dir=" + logs});
    options.evaluator_closed_fds = closed;
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    EXPECT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    if (!c.ok()) return run;
    for (const std::string& request : requests) {
      absl::StatusOr<std::string> reply = (*c)->Call(request, reply_timeout_);
      run.replies.push_back(reply.ok() ? *reply : reply.status().ToString());
    }
    for (int fd = 0; fd <= 2; ++fd) {
      char target[4096];
      const std::string link = "/proc/" + std::to_string((*c)->evaluator_pid()) + "/fd/" +
                               std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), target, sizeof(target));
      run.fd_targets[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "(none)";
    }
    (*c)->CloseConnection();
    absl::StatusOr<int> ended = (*c)->WaitForExit(reply_timeout_);
    EXPECT_TRUE(ended.ok() && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1)
        << ended.status() << " " << ended.value_or(-1);
    run.err = ReadFileOrEmpty(stderr_path_);
    return run;
  };
  const Run open = run_closed({});
  ASSERT_EQ(open.replies.size(), requests.size());
  EXPECT_EQ(open.replies[0], "6");
  EXPECT_EQ(open.replies[3], "6");
  // What would reach the controller with the connection on descriptor 2.
  EXPECT_THAT(open.err, HasSubstr(kReadingText));
  EXPECT_THAT(open.err, HasSubstr("Refusing congestion smoothing range"));

  const std::vector<int> cases[] = {{0, 1, 2}, {0, 1}, {0, 2}, {1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE("closed: " + absl::StrJoin(closed, ","));
    const Run run = run_closed(closed);
    EXPECT_EQ(run.replies, open.replies);
    for (int fd = 0; fd <= 2; ++fd) {
      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      EXPECT_THAT(run.fd_targets[fd], Not(HasSubstr("socket:"))) << fd;
      if (was_closed) EXPECT_EQ(run.fd_targets[fd], "/dev/null") << fd;
    }
    // Standard error left open is the file, and has the lines.
    if (std::find(closed.begin(), closed.end(), 2) == closed.end()) {
      EXPECT_THAT(run.fd_targets[2], HasSubstr("evaluator.stderr"));
      EXPECT_THAT(run.err, HasSubstr(kReadingText));
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

}  // namespace
}  // namespace frontend
