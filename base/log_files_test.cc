// Log files seen from outside: a small driver program run as a child process
// with the log-file flags, its directory checked by scripts/check_log_files.py,
// and its system calls by strace where strace runs.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ChildResult;
using ::base_testing::MakeTempDir;
using ::base_testing::ReadFileOrEmpty;
using ::base_testing::RunChild;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr char kDriver[] = QUORIX_LOGGING_DRIVER_PATH;
constexpr char kProgram[] = "logging_driver";
// The leak checker cannot run under ptrace.
constexpr char kNoLeakCheck[] = "ASAN_OPTIONS=detect_leaks=0";

std::vector<std::string> Files(const std::string& dir, const std::string& part) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (absl::StrContains(name, part)) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the checker over `dir`; returns its report ("" when all is well).
std::string Check(const std::string& dir, const std::string& program,
                  const std::string& link_dir = "") {
  const char* src = std::getenv("TEST_SRCDIR");
  const std::string report = dir + ".report";
  const std::string command =
      absl::StrCat("python3 ", src != nullptr ? src : ".", "/scripts/check_log_files.py ", dir,
                   " ", program, link_dir.empty() ? "" : " --link-dir " + link_dir, " > ",
                   report, " 2>&1");
  const int status = std::system(command.c_str());
  const std::string text = ReadFileOrEmpty(report);
  return status == 0 ? "" : "checker failed:\n" + text;
}

bool ExitedZero(const ChildResult& r) {
  return WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
}

TEST(LogFilesDriverTest, NamesHeaderLinesAndRouting) {
  const std::string dir = MakeTempDir("logs");
  const std::string links = MakeTempDir("links");
  const ChildResult r = RunChild(
      {kDriver, "severities", "--log_dir=" + dir, "--log_link=" + links});
  ASSERT_TRUE(ExitedZero(r)) << r.stderr_text;
  // The ERROR line also reaches standard error (the default threshold).
  EXPECT_THAT(r.stderr_text, HasSubstr("] error line\n"));
  EXPECT_THAT(r.stderr_text, ::testing::Not(HasSubstr("info line")));
  EXPECT_EQ(Check(dir, kProgram, links), "");
  struct Case {
    const char* severity;
    int lines;  // of the three
  } cases[] = {{"INFO", 3}, {"WARNING", 2}, {"ERROR", 1}};
  for (const Case& c : cases) {
    const std::string text = ReadFileOrEmpty(absl::StrCat(dir, "/", kProgram, ".", c.severity));
    int count = 0;
    for (const char* line : {"] info line\n", "] warning line\n", "] error line\n"}) {
      count += absl::StrContains(text, line) ? 1 : 0;
    }
    EXPECT_EQ(count, c.lines) << c.severity << "\n" << text;
  }
  EXPECT_TRUE(Files(dir, ".log.FATAL.").empty());
}

TEST(LogFilesDriverTest, RotationAfterTheOneSecondGrace) {
  const std::string dir = MakeTempDir("rotation");
  // 3000 lines of about 1 KiB: almost 3 MiB over about 2.5 seconds.
  const ChildResult r = RunChild({kDriver, "bulk", "3000", "--log_dir=" + dir, "--max_log_size=1"});
  ASSERT_TRUE(ExitedZero(r)) << r.stderr_text;
  const std::vector<std::string> infos = Files(dir, ".log.INFO.");
  ASSERT_GE(infos.size(), 2u);
  struct stat st;
  ASSERT_EQ(stat((dir + "/" + infos[0]).c_str(), &st), 0);
  EXPECT_GE(st.st_size, 1 << 20);
  EXPECT_EQ(Check(dir, kProgram), "");
}

TEST(LogFilesDriverTest, NoFilesWhereNoneMayBe) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string stderr_part;
  };
  const std::string dir = MakeTempDir("none");
  const Case cases[] = {
      {"logtostderr", {kDriver, "severities", "--log_dir=" + dir, "--logtostderr"}, {},
       "] info line\n"},
      // Every message tries, and says so.
      {"missing directory", {kDriver, "severities", "--log_dir=" + dir + "/missing"}, {},
       "Could not open any log file.\nCould not open any log file.\n"},
      // Logging started before the parse ends the process before any file.
      {"unparsed", {kDriver, "initialize-unparsed"}, {"QUORIX_LOG_DIR=" + dir},
       "must be called after flag parsing"},
  };
  for (const Case& c : cases) {
    const ChildResult r = RunChild(c.args, c.env);
    EXPECT_THAT(r.stderr_text, HasSubstr(c.stderr_part)) << c.label;
    EXPECT_TRUE(Files(dir, kProgram).empty()) << c.label;
  }
}

TEST(LogFilesDriverTest, FatalFileCarriesTheMessagesTime) {
  const std::string dir = MakeTempDir("fatal");
  const ChildResult r = RunChild({kDriver, "fatal", "--log_dir=" + dir});
  EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGABRT);
  const std::vector<std::string> fatal = Files(dir, ".log.FATAL.");
  ASSERT_EQ(fatal.size(), 1u);
  // Named and headed with the time of the message, not of the epoch.
  char today[16];
  const time_t now = time(nullptr);
  strftime(today, sizeof(today), "%Y", localtime(&now));
  EXPECT_THAT(fatal[0], ContainsRegex(absl::StrCat("\\.FATAL\\.", today, "[0-9]{4}-")));
  const std::string text = ReadFileOrEmpty(dir + "/" + fatal[0]);
  EXPECT_THAT(text, ContainsRegex(absl::StrCat("^Log file created at: ", today, "/")));
  // The stack first, then the line, as in every other file of the run.
  EXPECT_THAT(text, ContainsRegex("Stack trace:\n(    @ .*\n)+F[0-9]{4} .*\\] fatal line\n"));
  EXPECT_EQ(Check(dir, kProgram), "");
}

// strace shows the exclusive open with mode 0664 and close-on-exec, the
// page-cache release and the status file's rename.
TEST(LogFilesDriverTest, SystemCallsUnderStrace) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string dir = MakeTempDir("strace");
  const std::string trace = dir + ".trace";
  const ChildResult r = RunChild({"/usr/bin/strace", "-f", "-o", trace, "-e",
                                  "trace=openat,fadvise64,rename", kDriver, "bulk", "600",
                                  "--log_dir=" + dir, "--logbuflevel=-1"},
                                 {kNoLeakCheck});
  const std::string text = ReadFileOrEmpty(trace);
  if (absl::StrContains(r.stderr_text, "PTRACE_TRACEME") ||
      absl::StrContains(r.stderr_text, "Operation not permitted")) {
    GTEST_SKIP() << "ptrace is refused here: " << r.stderr_text;
  }
  ASSERT_TRUE(ExitedZero(r)) << r.stderr_text;
  EXPECT_THAT(text, ContainsRegex("openat\\(AT_FDCWD, \"[^\"]*\\.log\\.INFO\\.[^\"]*\", "
                                  "O_WRONLY\\|O_CREAT\\|O_EXCL\\|O_APPEND\\|O_CLOEXEC, 0664\\) = "
                                  "[0-9]+"))
      << text;
  EXPECT_THAT(text, ContainsRegex("fadvise64\\([0-9]+, 0, [0-9]+, POSIX_FADV_DONTNEED\\) = 0"))
      << text;

  const std::string status_dir = MakeTempDir("strace_status");
  const ChildResult s = RunChild({"/usr/bin/strace", "-f", "-o", trace, "-e", "trace=rename",
                                  kDriver, "bad-env-number"},
                                 {"QUORIX_STATUS_DIR=" + status_dir, "QUORIX_TEST_NUMBER=x1",
                                  kNoLeakCheck});
  EXPECT_THAT(ReadFileOrEmpty(trace),
              ContainsRegex(absl::StrCat("rename\\(\"", status_dir, "/STATUS.new\", \"",
                                         status_dir, "/STATUS\"\\) = 0")));
}

// A full disk, made by the driver in a mount namespace of its own on a small
// tmpfs that a filler file has almost used up. With
// --stop_logging_if_full_disk the lines that find the disk full stop the
// file: the lines logged right after it (when the filler is gone and there
// is room again) are dropped too, until the next flush time; then lines are
// written again. Without the flag the writing just goes on.
TEST(LogFilesDriverTest, FullDiskStopsTheFileUntilTheNextFlushTime) {
  const ChildResult probe = RunChild({"unshare", "--mount", "true"});
  if (!ExitedZero(probe)) {
    GTEST_SKIP() << "no private mount namespace here (unshare --mount refused): "
                 << probe.stderr_text;
  }
  // $1 mount point, $2 driver, $3 flag, $4 copy of the INFO file. The tmpfs
  // has 16 pages; the filler takes 12 of them.
  constexpr char kScript[] =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77\n"
      "head -c 49152 /dev/zero > \"$1/filler\" || exit 77\n"
      "\"$2\" full-disk \"$1/filler\" --log_dir=\"$1\" --logbufsecs=2 \"$3\"\n"
      "status=$?\n"
      "cat \"$1\"/logging_driver.*.log.INFO.* > \"$4\"\n"
      "exit $status\n";
  struct Case {
    const char* flag;
    bool stopped_lines_written;
  } cases[] = {
      {"--stop_logging_if_full_disk", false},
      {"--stop_logging_if_full_disk=false", true},
  };
  for (const Case& c : cases) {
    const std::string mount_point = MakeTempDir("full_disk");
    const std::string copy = mount_point + ".INFO";
    const ChildResult r = RunChild({"unshare", "--mount", "/bin/sh", "-c", kScript, "sh",
                                    mount_point, kDriver, c.flag, copy});
    if (WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 77) {
      GTEST_SKIP() << "no tmpfs may be mounted here: " << r.stderr_text;
    }
    ASSERT_TRUE(ExitedZero(r)) << c.flag << "\n" << r.stderr_text;
    const std::string text = ReadFileOrEmpty(copy);
    EXPECT_THAT(text, HasSubstr("] before 0 ")) << c.flag;
    EXPECT_EQ(absl::StrContains(text, "] stopped "), c.stopped_lines_written) << c.flag << "\n"
                                                                            << text;
    // Stopped, the file dropped the rest of the lines that found it full.
    if (!c.stopped_lines_written) {
      EXPECT_THAT(text, ::testing::Not(HasSubstr("] before 1999 ")));
    }
    for (int i = 0; i < 20; ++i) {
      EXPECT_THAT(text, HasSubstr(absl::StrCat("] after ", i, "\n"))) << c.flag;
    }
    // Nothing is reported.
    EXPECT_THAT(r.stderr_text, ::testing::Not(HasSubstr("Could not"))) << c.flag;
  }
}

// A flag error reported from a child's environment lands in STATUS.
TEST(LogFilesDriverTest, FlagErrorReachesTheStatusFile) {
  const std::string status_dir = MakeTempDir("status");
  const ChildResult r = RunChild({kDriver, "bad-env-number"},
                                 {"QUORIX_STATUS_DIR=" + status_dir, "QUORIX_TEST_NUMBER=x1"});
  EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 1) << r.stderr_text;
  const std::string status = ReadFileOrEmpty(status_dir + "/STATUS");
  EXPECT_THAT(status, HasSubstr("QUORIX_TEST_NUMBER"));
  EXPECT_THAT(r.stderr_text, HasSubstr(status));
  EXPECT_EQ(access((status_dir + "/STATUS.new").c_str(), F_OK), -1);
}

}  // namespace
