// Copying, renaming, directory creation and mode changes seen from outside:
// the system calls of a driver process under strace.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ChildResult;
using ::base_testing::ReadFileOrEmpty;
using ::base_testing::RunChild;
using ::testing::HasSubstr;

// The driver: the sanitized tree's, or the one built without sanitizers in
// the run that names it (file_localfile_fs_process_nosan_test).
std::string FsDriver() {
  return base_testing::ProgramPath("QUORIX_LOCALFILE_FS_DRIVER_PATH",
                                   QUORIX_LOCALFILE_FS_DRIVER_PATH);
}

bool ExitedZero(const ChildResult& r) {
  return WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
}

class LocalFsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ChildResult probe = RunChild({"strace", "-qq", "-o", "/dev/null", "true"});
    if (!ExitedZero(probe)) {
      GTEST_SKIP() << "strace cannot trace processes on this machine: " << probe.stderr_text;
    }
    dir_ = base_testing::MakeTempDir("fs_process");
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the driver under strace tracing `syscalls`; `*trace` gets the
  // trace's lines that name one of them.
  ChildResult Driver(const std::vector<std::string>& args, const std::string& syscalls,
                     std::vector<std::string>* trace) {
    const std::string trace_path = Path("trace");
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-e", "trace=" + syscalls,
                                     "-o", trace_path, FsDriver()};
    argv.insert(argv.end(), args.begin(), args.end());
    // LeakSanitizer cannot trace the process itself under strace.
    ChildResult result = RunChild(argv, {"ASAN_OPTIONS=detect_leaks=0"});
    trace->clear();
    for (absl::string_view line : absl::StrSplit(ReadFileOrEmpty(trace_path), '\n')) {
      if (!line.empty() && line.find("+++") == absl::string_view::npos &&
          line.find("---") == absl::string_view::npos) {
        trace->emplace_back(line);
      }
    }
    return result;
  }

  std::string dir_;
};

TEST_F(LocalFsProcessTest, CopySyncsEveryTwoMebibytesWithAOneMebibyteInterval) {
  // 4 MiB + 1 byte in 1 MiB chunks: a sync once strictly more than 1 MiB
  // was written since the last, that is after 2 and 4 MiB.
  std::ofstream(Path("from"), std::ios::binary) << std::string(4 * 1048576 + 1, 's');
  struct Case {
    std::vector<std::string> flags;
    size_t want_syncs;
  };
  const Case cases[] = {{{"--mbs_to_flush_at_a_time=1"}, 2}, {{}, 0}, {{"--mbs_to_flush_at_a_time=3"}, 1}};
  int i = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    const std::string to = Path(absl::StrCat("to", i++));
    args.insert(args.end(), {"copy", Path("from"), to});
    std::vector<std::string> trace;
    const ChildResult r = Driver(args, "fsync,fdatasync", &trace);
    ASSERT_TRUE(ExitedZero(r)) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "copy: OK\n");
    EXPECT_EQ(trace.size(), c.want_syncs) << absl::StrJoin(trace, "\n");
    for (const std::string& line : trace) EXPECT_THAT(line, HasSubstr("fsync("));
  }
}

TEST_F(LocalFsProcessTest, RenameRefusesToReplaceInTheKernel) {
  std::ofstream(Path("from")) << "x";
  std::vector<std::string> trace;
  // The driver's log files are renamed into place as well: only the calls
  // that name the destination here count.
  const auto renames_to_here = [this](std::vector<std::string> lines) {
    std::vector<std::string> kept;
    for (std::string& line : lines) {
      if (line.find("\"" + Path("to") + "\"") != std::string::npos) kept.push_back(std::move(line));
    }
    return kept;
  };
  ChildResult r = Driver({"rename", Path("from"), Path("to")}, "rename,renameat,renameat2", &trace);
  ASSERT_TRUE(ExitedZero(r)) << r.stdout_text << r.stderr_text;
  trace = renames_to_here(trace);
  ASSERT_EQ(trace.size(), 1u) << absl::StrJoin(trace, "\n");
  EXPECT_THAT(trace[0], HasSubstr("renameat2(AT_FDCWD, \"" + Path("from") + "\", AT_FDCWD, \"" +
                                  Path("to") + "\", RENAME_NOREPLACE) = 0"));
  // Overwriting is a plain rename.
  std::ofstream(Path("again")) << "y";
  r = Driver({"rename", Path("again"), Path("to"), "overwrite"}, "rename,renameat,renameat2",
             &trace);
  ASSERT_TRUE(ExitedZero(r)) << r.stdout_text << r.stderr_text;
  trace = renames_to_here(trace);
  ASSERT_EQ(trace.size(), 1u) << absl::StrJoin(trace, "\n");
  EXPECT_THAT(trace[0], HasSubstr("rename(\"" + Path("again") + "\", \"" + Path("to") + "\") = 0"));
}

TEST_F(LocalFsProcessTest, DirectoryCreationCalls) {
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0755), 0);
  std::vector<std::string> trace;
  ChildResult r = Driver({"mkdirs", Path("a/b/c")}, "mkdir,mkdirat", &trace);
  ASSERT_TRUE(ExitedZero(r)) << r.stdout_text << r.stderr_text;
  ASSERT_EQ(trace.size(), 3u) << absl::StrJoin(trace, "\n");
  EXPECT_THAT(trace[0], HasSubstr("\"" + Path("a/b/c") + "\", 0777) = -1 ENOENT"));
  EXPECT_THAT(trace[1], HasSubstr("\"" + Path("a/b") + "\", 0777) = 0"));
  EXPECT_THAT(trace[2], HasSubstr("\"" + Path("a/b/c") + "\", 0777) = 0"));
  // The current directory and the root ask no file system at all.
  for (const char* path : {".", "/", "./", "//"}) {
    r = Driver({"mkdirs", path}, "mkdir,mkdirat,stat,newfstatat,statx", &trace);
    EXPECT_TRUE(ExitedZero(r)) << path;
    for (const std::string& line : trace) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("(\"" + std::string(path) + "\""))) << path;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("mkdir"))) << path;
    }
  }
}

TEST_F(LocalFsProcessTest, AModeChangeAfterAFailedReadBackIsNotAttempted) {
  std::vector<std::string> trace;
  const ChildResult r = Driver({"set-mode", Path("missing"), "600"}, "chmod,fchmodat", &trace);
  EXPECT_FALSE(ExitedZero(r));
  EXPECT_THAT(r.stdout_text, HasSubstr("Stat failed for " + Path("missing")));
  EXPECT_TRUE(trace.empty()) << absl::StrJoin(trace, "\n");
  // With the file there, the one chmod keeps the sticky bit.
  std::ofstream(Path("present")) << "x";
  ASSERT_EQ(::chmod(Path("present").c_str(), 01644), 0);
  const ChildResult ok = Driver({"set-mode", Path("present"), "600"}, "chmod,fchmodat", &trace);
  ASSERT_TRUE(ExitedZero(ok)) << ok.stdout_text;
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_THAT(trace[0], HasSubstr("\"" + Path("present") + "\", 01600) = 0"));
}


// 200 opens in a process allowed 64 descriptors: the opens that find none
// fail on their own, every entry is accounted for, the result is the first
// failure in index order, and the process ends normally.
TEST(LocalBulkProcessTest, OpensBeyondTheDescriptorLimitFailOneByOne) {
  const std::string dir = base_testing::MakeTempDir("bulk_open");
  for (int i = 0; i < 200; ++i) std::ofstream(absl::StrCat(dir, "/f", i)) << i;
  const ChildResult r = RunChild(
      {"prlimit", "--nofile=64", FsDriver(), "bulk-open", dir, "200"});
  if (r.stderr_text.find("prlimit:") != std::string::npos) {
    GTEST_SKIP() << "prlimit cannot lower the descriptor limit here: " << r.stderr_text;
  }
  if (r.stderr_text.find("invalid vptr") != std::string::npos) {
    // The sanitizer checks a virtual call by writing the object through a
    // pipe, which a process with no descriptor left cannot make.
    GTEST_SKIP() << "the undefined-behaviour sanitizer of this build cannot check virtual calls "
                    "once the descriptors are used up; run this test in a build without it";
  }
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 1) << r.stdout_text << r.stderr_text;
  std::vector<std::string> lines = absl::StrSplit(r.stdout_text, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 201u) << r.stdout_text << r.stderr_text;
  int opened = 0;
  std::string first_failure;
  for (int i = 0; i < 200; ++i) {
    const std::string prefix = absl::StrCat(i, ": ");
    ASSERT_EQ(lines[i].substr(0, prefix.size()), prefix);
    const std::string status = lines[i].substr(prefix.size());
    if (status == "OK") {
      ++opened;
    } else {
      EXPECT_THAT(status, HasSubstr("Too many open files")) << i;
      if (first_failure.empty()) first_failure = status;
    }
  }
  EXPECT_GT(opened, 0);
  EXPECT_LT(opened, 64);
  EXPECT_EQ(lines[200], "bulk-open: " + first_failure);
}

}  // namespace
