// The files the failure path and the diagnostics write, against files and
// links that another user planted beforehand: `crasher` (base/crasher.cc)
// fails with its log and status directories in a sticky, world-writable
// directory of the test's own, and `leaker` (base/leaker.cc) writes its
// leak report files there. Whatever the other user ("nobody", by setpriv)
// put at the core, STATUS.new, the contention trace, the log links, the
// heap profile and the leak-check files stays as it was (content and owner; a link's target
// untouched), and the process's own output lands where the docs say.
//
// Root is needed to act as another user (CI runs as root). The process must
// be safe without the kernel's fs.protected_regular and
// fs.protected_symlinks; where one of them is on, the kernel itself would
// block the attack and the case says so and skips.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::CommandOutput;
using ::base_testing::MakeTempDir;
using ::base_testing::ReadFileOrEmpty;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr char kCrasher[] = QUORIX_CRASHER_PATH;
constexpr char kLeaker[] = QUORIX_LEAKER_PATH;
constexpr char kSetprivNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups";
constexpr uid_t kNobody = 65534;
constexpr char kPlantedLine[] = "planted by nobody";
constexpr char kTargetLine[] = "owned by root";

enum class Planted { kNothing, kFile, kLink };

const char* Describe(Planted planted) {
  switch (planted) {
    case Planted::kNothing: return "nothing planted";
    case Planted::kFile: return "a file of another user";
    case Planted::kLink: return "a link of another user";
  }
  return "";
}

int ProcSysValue(const char* path) {
  const std::string text = ReadFileOrEmpty(path);
  return text.empty() ? -1 : std::atoi(text.c_str());
}

// A sticky, world-writable directory (like /tmp) where the other user
// plants, and where the processes under test write.
class CrashFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "not root: cannot act as another user (CI runs as root)";
    dir_ = MakeTempDir("crash_files");
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    const std::string probe = CommandOutput(absl::StrCat(kSetprivNobody, " id -u 2>&1"));
    if (probe != "65534\n") GTEST_SKIP() << "setpriv cannot act as nobody here: " << probe;
  }

  void TearDown() override {
    if (!dir_.empty()) CommandOutput(absl::StrCat("rm -rf ", dir_));
  }

  // Skips (true) when the kernel itself would block planting `planted`.
  bool KernelBlocks(Planted planted, std::string* why) const {
    if (planted == Planted::kFile && ProcSysValue("/proc/sys/fs/protected_regular") > 0) {
      *why = "fs.protected_regular is on: the kernel refuses to open another user's file here";
      return true;
    }
    if (planted == Planted::kLink && ProcSysValue("/proc/sys/fs/protected_symlinks") > 0) {
      *why = "fs.protected_symlinks is on: the kernel refuses to follow another user's link here";
      return true;
    }
    return false;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The shell command that plants `planted` at `path` as the other user; a
  // link points at a file of root's beside it ("<path>.target", 0600).
  // `path` is expanded by the shell ("$$" is the shell's pid).
  static std::string PlantCommand(Planted planted, const std::string& path) {
    switch (planted) {
      case Planted::kNothing:
        return "true";
      case Planted::kFile:
        return absl::StrCat(kSetprivNobody, " /bin/sh -c 'echo \"", kPlantedLine,
                            "\" > \"$1\" && chmod 666 \"$1\"' sh ", path);
      case Planted::kLink:
        return absl::StrCat("echo \"", kTargetLine, "\" > ", path, ".target && chmod 600 ", path,
                            ".target && ", kSetprivNobody, " ln -s ", path, ".target ", path);
    }
    return "false";
  }

  // What the other user planted at `path` is as it was.
  void ExpectUntouched(Planted planted, const std::string& path) const {
    SCOPED_TRACE(path);
    struct stat st;
    if (planted == Planted::kNothing) return;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    if (planted == Planted::kFile) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadFileOrEmpty(path), absl::StrCat(kPlantedLine, "\n"));
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      char target[4096] = {};
      ASSERT_GT(readlink(path.c_str(), target, sizeof(target) - 1), 0);
      EXPECT_EQ(std::string(target), path + ".target");
      EXPECT_EQ(ReadFileOrEmpty(path + ".target"), absl::StrCat(kTargetLine, "\n"));
      ASSERT_EQ(lstat((path + ".target").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }

  // A core written by this process's own user: a regular file of root's,
  // mode 0600, an ELF core.
  static void ExpectOwnCore(const std::string& path) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string head = ReadFileOrEmpty(path).substr(0, 18);
    ASSERT_EQ(head.size(), 18u);
    EXPECT_EQ(head.substr(0, 4), "\x7f" "ELF");
    EXPECT_EQ(head[16], 4);  // ET_CORE
  }

  // Runs `command` in bash, in the directory, with the log and status
  // directories there and an unlimited core size.
  base_testing::ChildResult RunShell(const std::string& command) const {
    return base_testing::RunChild(
        {"/bin/bash", "-c",
         absl::StrCat("cd ", dir_, " && ulimit -c unlimited || exit 99; ", command)},
        {"QUORIX_LOG_DIR=" + dir_, "QUORIX_STATUS_DIR=" + dir_});
  }

  std::string dir_;
};

// One crash with the core, STATUS.new and the contention trace planted:
// the core goes to "core.<pid>" beside a planted one, the status reaches
// STATUS through a file of the process's own, and the trace is refused.
TEST_F(CrashFilesTest, ACrashWritesNothingIntoWhatAnotherUserPlanted) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  for (Planted planted : {Planted::kNothing, Planted::kFile, Planted::kLink}) {
    SCOPED_TRACE(Describe(planted));
    std::string why;
    if (KernelBlocks(planted, &why)) {
      std::printf("[ SKIPPED  ] %s: %s\n", Describe(planted), why.c_str());
      continue;
    }
    TearDown();
    SetUp();
    const std::string program =
        std::string(kCrasher).substr(std::string(kCrasher).rfind('/') + 1);
    const std::vector<std::string> names = {"core", "STATUS.new", "quorix_synch.trace",
                                            program + ".INFO", program + ".WARNING"};
    std::string plant;
    for (const std::string& name : names) {
      plant += PlantCommand(planted, Path(name)) + " && ";
    }
    const auto result = RunShell(absl::StrCat(
        plant, "true || exit 98; ", kCrasher,
        " segv --contend --synch_trace_to_file --synch_contend_trace=1 --synch_cv_trace=1"
        " --userspace_coredumper_pattern= --stderrthreshold=0 & pid=$!; echo pid=$pid;"
        " wait $pid; echo status=$?"));
    ASSERT_THAT(result.stdout_text, HasSubstr("status=139")) << result.stderr_text;
    const std::string pid = result.stdout_text.substr(4, result.stdout_text.find('\n') - 4);
    for (const std::string& name : names) ExpectUntouched(planted, Path(name));

    // The core: where the docs say, or beside what was planted.
    const std::string core = planted == Planted::kNothing ? Path("core") : Path("core." + pid);
    ExpectOwnCore(core);
    if (planted != Planted::kNothing) {
      EXPECT_THAT(result.stderr_text,
                  HasSubstr(absl::StrCat(Path("core"),
                                         " is taken by a file this process did not create: the "
                                         "core goes to ",
                                         core)));
    }

    // The status: in STATUS, through a file the process made itself.
    EXPECT_EQ(ReadFileOrEmpty(Path("STATUS")), "Killed by signal 11!");
    struct stat st;
    ASSERT_EQ(lstat(Path("STATUS").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(access(Path("STATUS.new." + pid).c_str(), F_OK), 0) << "left behind";

    // The log links: made when the names were free.
    if (planted == Planted::kNothing) {
      for (const char* severity : {".INFO", ".WARNING"}) {
        ASSERT_EQ(lstat(Path(program + severity).c_str(), &st), 0) << severity;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << severity;
        EXPECT_THAT(ReadFileOrEmpty(Path(program + severity)), HasSubstr("Log file created at"))
            << severity;
      }
    }

    // The trace: written when the name was free, refused otherwise.
    const std::string trace = Path("quorix_synch.trace");
    if (planted == Planted::kNothing) {
      EXPECT_THAT(ReadFileOrEmpty(trace), HasSubstr("--- Trace: ---\nsampling period = 1\n"));
      ASSERT_EQ(lstat(trace.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
    } else {
      // (The log directory may be given with a '/' at its end.)
      EXPECT_THAT(result.stderr_text,
                  ContainsRegex(absl::StrCat("failed to open trace file ", dir_,
                                             "/+quorix_synch.trace, errno 17")));
    }
  }
}

// A second crash into the same directory replaces the first one's core, as
// the kernel's would, by a new file renamed over it: the earlier core's
// bytes are never overwritten (a reader holding it keeps it whole).
TEST_F(CrashFilesTest, TheProcesssOwnEarlierCoreIsReplacedByARename) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  const std::string crash = absl::StrCat(kCrasher, " segv --userspace_coredumper_pattern=");
  ASSERT_THAT(RunShell(crash + "; echo status=$?").stdout_text, HasSubstr("status=139"));
  ExpectOwnCore(Path("core"));
  ASSERT_EQ(link(Path("core").c_str(), Path("kept").c_str()), 0);
  const std::string first = ReadFileOrEmpty(Path("kept"));
  struct stat before;
  ASSERT_EQ(lstat(Path("core").c_str(), &before), 0);
  // Group- and world-readable meanwhile: the replacement is private anyway.
  ASSERT_EQ(chmod(Path("core").c_str(), 0644), 0);

  const auto second = RunShell(crash + " --heap_mb=1; echo status=$?");
  ASSERT_THAT(second.stdout_text, HasSubstr("status=139")) << second.stderr_text;
  ExpectOwnCore(Path("core"));
  struct stat after;
  ASSERT_EQ(lstat(Path("core").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFileOrEmpty(Path("kept")), first);
  EXPECT_NE(ReadFileOrEmpty(Path("core")), first);
  EXPECT_NE(access(Path("core.new").c_str(), F_OK), 0) << "left behind";
}

// A core pattern longer than 64 characters names the file in full; one
// whose expansion does not fit a path writes no core at all (never one
// under a cut name).
TEST_F(CrashFilesTest, LongCorePatternsAreNeverCut) {
  SKIP_UNLESS_CORE_LIMIT_CAN_BE_RAISED();
  const std::string long_name = std::string(100, 'c') + ".%p";
  const auto result = RunShell(absl::StrCat(kCrasher, " segv --userspace_coredumper_pattern=",
                                            dir_, "/", long_name,
                                            " --stderrthreshold=0 & pid=$!; wait $pid; "
                                            "echo pid=$pid status=$?"));
  ASSERT_THAT(result.stdout_text, HasSubstr("status=139")) << result.stderr_text;
  const std::string pid =
      result.stdout_text.substr(4, result.stdout_text.find(' ') - 4);  // the main thread's id
  ExpectOwnCore(Path(std::string(100, 'c') + "." + pid));
  // No file under a cut name beside it.
  EXPECT_EQ(CommandOutput(absl::StrCat("ls ", dir_, " | grep '^cc'")),
            std::string(100, 'c') + "." + pid + "\n");

  // 1,500 escapes of at least three digits: longer than a path once
  // expanded.
  std::string huge;
  for (int i = 0; i < 1500; ++i) huge += "%p";
  // (From a directory of its own: a kernel core would land there.)
  const auto refused = RunShell(absl::StrCat("mkdir cwd && cd cwd || exit 97; ", kCrasher,
                                             " segv --userspace_coredumper_pattern=", dir_, "/",
                                             huge, " --stderrthreshold=0; echo status=$?"));
  ASSERT_THAT(refused.stdout_text, HasSubstr("status=139")) << refused.stderr_text;
  EXPECT_THAT(refused.stderr_text,
              HasSubstr("Cannot write core dump because the file name length is too big"));
  // Nothing under the cut expansion (digits) nor anything else that looks
  // like a core.
  EXPECT_EQ(CommandOutput(absl::StrCat("ls ", dir_, " | grep -c -e '^[0-9]' -e core")), "0\n")
      << CommandOutput(absl::StrCat("ls ", dir_));
}

// The heap leak checker's files: the heap profile (<log dir>/<program>.<pid>
// ._main_-end.heap), the per-process report (HeapLeakChecker.<pid>.txt), the
// XML result and the warnings file. The other user guesses the pid: here
// the shell plants for its own pid and then becomes the leaker.
TEST_F(CrashFilesTest, LeakReportFilesLeavePlantedFilesAlone) {
  const std::string program = std::string(kLeaker).substr(std::string(kLeaker).rfind('/') + 1);
  for (Planted planted : {Planted::kFile, Planted::kLink}) {
    SCOPED_TRACE(Describe(planted));
    std::string why;
    if (KernelBlocks(planted, &why)) {
      std::printf("[ SKIPPED  ] %s: %s\n", Describe(planted), why.c_str());
      continue;
    }
    TearDown();
    SetUp();
    const std::vector<std::string> names = {absl::StrCat(program, ".$$._main_-end.heap"),
                                            "HeapLeakChecker.$$.txt", "result.xml",
                                            "warnings.txt"};
    std::string plant;
    for (const std::string& name : names) plant += PlantCommand(planted, Path(name)) + " && ";
    const auto result = base_testing::RunChild(
        {"/bin/bash", "-c",
         absl::StrCat("echo pid=$$; ", plant, "exec ", kLeaker, " --heap_check=true")},
        {"QUORIX_LOG_DIR=" + dir_, "TEST_UNDECLARED_OUTPUTS_DIR=" + dir_,
         "XML_OUTPUT_FILE=" + Path("result.xml"),
         "TEST_WARNINGS_OUTPUT_FILE=" + Path("warnings.txt")});
    ASSERT_TRUE(WIFEXITED(result.wait_status)) << result.stderr_text;
    EXPECT_EQ(WEXITSTATUS(result.wait_status), 66) << result.stderr_text;
    const std::string pid = result.stdout_text.substr(4, result.stdout_text.find('\n') - 4);
    EXPECT_THAT(result.stderr_text, HasSubstr("Leak check _main_ detected leaks"));
    const std::string profile = Path(absl::StrCat(program, ".", pid, "._main_-end.heap"));
    EXPECT_THAT(result.stderr_text, HasSubstr("Could not write pprof profile to " + profile));
    ExpectUntouched(planted, profile);
    ExpectUntouched(planted, Path(absl::StrCat("HeapLeakChecker.", pid, ".txt")));
    ExpectUntouched(planted, Path("result.xml"));
    ExpectUntouched(planted, Path("warnings.txt"));
  }
}

}  // namespace
