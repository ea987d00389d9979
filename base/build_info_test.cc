/*
 * Tests the build record. VersionText is checked against a fixed stamp from Stamp, and the fixed
 * items and this program's own generated stamp are checked against what its build gives.
 * PrintBuildInfo is checked before and after the first flag parse, which sets the program name it
 * prints. The last test runs the stamp script as a child CMake process and back-dates its output
 * file. This shows that an unchanged stamp leaves the file alone and a changed target rewrites it.
 */
#include "base/build_info.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/build_stamp.h"
#include "base/child_process_test_util.h"
#include "base/commandlineflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// This process's environment, passed unchanged to the spawned CMake.
extern char** environ;

namespace {

using build_info_internal::BuildStamp;
using build_info_internal::VersionText;

// Every field is fixed except the label and the changelist, the two items whose lines VersionText
// prints only when they are non-empty.
BuildStamp Stamp(const char* label, const char* changelist) {
  return {
      .user_host_client = "ann@forge:/src/q",
      .tool = "CMake 3.25.1 (Ninja)",
      .client_dir = "/src/q",
      .target_binary_path = "frontend/placement_evaluator",
      .label = label,
      .depot_path = "/src/q/.git",
      .changelist = changelist,
      .target = "//frontend:placement_evaluator",
      .toolchain = "GNU 12.2.0",
      .time_text = "Built on Dec 12 2026 18:40:07 (1797100807)",
      .timestamp = 1797100807,
  };
}

TEST(BuildInfoTest, VersionText) {
  const std::string head =
      "evaluator\n"
      "Built on Dec 12 2026 18:40:07 (1797100807)\n"
      "Built by ann@forge:/src/q\n"
      "Built as //frontend:placement_evaluator\n";
  const std::string tail =
      "Build tool: CMake 3.25.1 (Ninja)\n"
      "Build target frontend/placement_evaluator\n"
      "Built with --verifiable=false\n"
      "Build FDO type: plain\n"
      "Build LTO type: none\n"
      "Build Propeller type: none\n"
      "Build PGHO type: none\n"
      "No package version information is present.\n";
  struct Case {
    const char* label;
    const char* changelist;
    std::string expected;
  };
  // The four cases cover each pairing of empty and non-empty label and changelist. When both are
  // present, the "Built from" line comes before "Build label", and both sit between head and tail.
  const Case cases[] = {
      // This build: no label, so no label line.
      {"", "revision 0a1b in a clean workspace",
       head + "Built from revision 0a1b in a clean workspace\n" + tail},
      {"", "", head + tail},
      {"rc2", "revision 0a1b with local modifications",
       head + "Built from revision 0a1b with local modifications\nBuild label: rc2\n" + tail},
      {"rc2", "", head + "Build label: rc2\n" + tail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionText("evaluator", Stamp(c.label, c.changelist)), c.expected);
  }
}

// These match the tail lines above, since this build never varies them, and an empty label, which
// gives no label line.
TEST(BuildInfoTest, FixedItems) {
  EXPECT_FALSE(BuildTimeoutScaleFlag());
  EXPECT_FALSE(BuildIsVerifiable());
  EXPECT_EQ(BuildFdoType(), "plain");
  EXPECT_EQ(BuildLtoType(), "none");
  EXPECT_EQ(BuildPropellerType(), "none");
  EXPECT_EQ(BuildPghoType(), "none");
  EXPECT_EQ(BuildLabel(), "");
}

// This test program is stamped like the evaluator (quorix_build_info).
TEST(BuildInfoTest, StampOfThisProgram) {
  EXPECT_EQ(BuildTarget(), "//base:base_build_info_test");
  EXPECT_EQ(BuildTargetBinaryPath(), "base/base_build_info_test");
  // Requires TEST_SRCDIR to be set, as a CTest run sets it.
  const std::string source_dir = std::getenv("TEST_SRCDIR");
  EXPECT_EQ(BuildClientDir(), source_dir);
  // The user@host:client form ends with the client directory, which is the same source directory.
  EXPECT_THAT(std::string(BuildUserHostClient()), ::testing::MatchesRegex(".+@.+:" + source_dir));
  EXPECT_GT(BuildTimestamp(), 1700000000);
  // The time text must carry the very timestamp checked above, in parentheses.
  EXPECT_THAT(
      std::string(BuildTimeText()),
      ::testing::MatchesRegex(absl::StrCat("Built on [A-Z][a-z][a-z] [0-9][0-9] 2[0-9][0-9][0-9] "
                                           "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\(",
                                           BuildTimestamp(), "\\)")));
  // The empty first alternative admits an empty changelist; otherwise a 40-digit hex revision
  // followed by the workspace state.
  EXPECT_THAT(std::string(BuildChangelist()),
              ::testing::MatchesRegex("|revision [0-9a-f]{40} (in a clean workspace|with local "
                                      "modifications)"));
  EXPECT_THAT(std::string(BuildTool()), ::testing::StartsWith("CMake "));
  EXPECT_FALSE(BuildToolchain().empty());
}

TEST(BuildInfoTest, PrintBuildInfoStartsWithTheShortProgramName) {
  // Before the first parse the program name is "UNKNOWN".
  EXPECT_EQ(PrintBuildInfo(), VersionText("UNKNOWN", build_info_internal::kBuildStamp));
  std::string arg0 = "/opt/tools/evaluator";
  char* args[] = {arg0.data(), nullptr};
  int argc = 1;
  char** argv = args;
  // The first parse records argv[0] once, so this test needs to hold the process's first parse.
  ParseCommandLineFlagsV1(&argc, &argv, false);
  const std::string text = PrintBuildInfo();
  // Only the last path component is printed: "/opt/tools/evaluator" gives "evaluator".
  EXPECT_TRUE(absl::StartsWith(text, "evaluator\nBuilt on ")) << text;
  // The target line still comes from this program's own stamp, not from the parsed name.
  EXPECT_TRUE(absl::StrContains(text, "\nBuild target base/base_build_info_test\n")) << text;
}

// The stamp script, run twice on the same state, leaves its file alone;
// a changed item rewrites it.
int RunStampScript(const std::string& out, const std::string& label) {
  // Runs CMake in script mode (-P) on cmake/build_stamp.cmake, with every other -D input fixed.
  // Two runs with one label therefore see identical inputs.
  std::vector<std::string> args = {
      QUORIX_CMAKE_COMMAND,
      "-DOUT=" + out,
      "-DTARGET_LABEL=" + label,
      "-DBINARY_PATH=pkg/tool",
      std::string("-DSOURCE_DIR=") + std::getenv("TEST_SRCDIR"),
      "-DTOOL=CMake",
      "-DTOOLCHAIN=cc",
      "-P",
      std::string(std::getenv("TEST_SRCDIR")) + "/cmake/build_stamp.cmake"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so QUORIX_CMAKE_COMMAND must be a path. A failed spawn gives
  // -1, as does a child not ending by exit.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

time_t ModificationTime(const std::string& path) {
  struct stat st;
  // -1 when stat fails, which never equals the 1000 the test sets.
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

TEST(BuildInfoTest, UnchangedStampIsNotRewritten) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  ASSERT_NE(tmp, nullptr);
  // The pid in the name keeps concurrent runs apart in one scratch directory.
  const std::string out = absl::StrCat(tmp, "/stamp_", getpid(), ".cc");
  ASSERT_EQ(RunStampScript(out, "//pkg:tool"), 0);
  const std::string first = base_testing::ReadFileOrEmpty(out);
  EXPECT_THAT(first, ::testing::HasSubstr(".target = \"//pkg:tool\","));
  EXPECT_THAT(first, ::testing::HasSubstr(".target_binary_path = \"pkg/tool\","));
  // Back-date the file: a rewrite would show as a new modification time.
  utimbuf old{1000, 1000};
  ASSERT_EQ(utime(out.c_str(), &old), 0);
  ASSERT_EQ(RunStampScript(out, "//pkg:tool"), 0);
  // Still 1000: the second run with identical inputs did not write the file.
  EXPECT_EQ(ModificationTime(out), 1000);
  EXPECT_EQ(base_testing::ReadFileOrEmpty(out), first);
  ASSERT_EQ(RunStampScript(out, "//pkg:other"), 0);
  // A changed target changes the generated text, so the script writes the file and its time moves
  // off 1000.
  EXPECT_NE(ModificationTime(out), 1000);
  EXPECT_THAT(base_testing::ReadFileOrEmpty(out), ::testing::HasSubstr(".target = \"//pkg:other\","));
  unlink(out.c_str());
}

}  // namespace
