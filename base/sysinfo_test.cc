/*
 * Tests the /proc path formatting and the readers of base/sysinfo.h. ProcPrefixTest points
 * --procfs_prefix at a scratch directory holding a fake /proc/<pid> for each test, and TearDown
 * resets the flag so later tests see the real /proc. Other tests cover concurrent flag changes,
 * fatal arguments, ScanProcFile's matching and its per-keyword log cap, TracerPid parsing of
 * prepared texts, and a few facts checked against the live process.
 */
#include "base/sysinfo.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "base/proc_maps.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::MakeTempDir;
using ::testing::HasSubstr;

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before any reader opens it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Points --procfs_prefix at a scratch directory for one test.
class ProcPrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("procfs");
    // The pid directory is needed because pid 0 in the readers is formatted as this process's own
    // id.
    ASSERT_EQ(system(absl::StrCat("mkdir -p ", root_, "/proc/", getpid()).c_str()), 0);
    absl::SetFlag(&FLAGS_procfs_prefix, root_);
  }
  void TearDown() override { absl::SetFlag(&FLAGS_procfs_prefix, ""); }
  std::string Path(const std::string& name) const {
    return absl::StrCat(root_, "/proc/", getpid(), "/", name);
  }
  std::string root_;
};

TEST_F(ProcPrefixTest, FormatProcPathPrefixesOnlyProcPaths) {
  char buffer[4096];
  // The returned length counts only the formatted path and leaves out the prefix.
  const int length = FormatProcPath("/proc/%d/status", 0, buffer, sizeof(buffer));
  const std::string formatted = absl::StrCat("/proc/", getpid(), "/status");
  EXPECT_EQ(std::string(buffer), root_ + formatted);
  EXPECT_EQ(length, static_cast<int>(formatted.size()));
  // Paths that do not start with "/proc" get no prefix. Both %d take 42, giving "/tmp/42-42",
  // which is 10 characters.
  EXPECT_EQ(FormatProcPath("/tmp/%d-%d", 42, buffer, sizeof(buffer)), 10);
  EXPECT_STREQ(buffer, "/tmp/42-42");
  absl::SetFlag(&FLAGS_procfs_prefix, "");
  // With the flag empty, the path is unchanged, and an explicit pid fills both %d.
  FormatProcPath("/proc/%d/task/%d/maps", 7, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "/proc/7/task/7/maps");
}

// A path that does not fit is fatal, also when the prefix alone fills (or
// overfills) the buffer: the room left is counted from what was copied.
TEST_F(ProcPrefixTest, PathThatDoesNotFitIsFatal) {
  char buffer[32];
  EXPECT_DEATH(FormatProcPath("/tmp/a-rather-long-name-%d-%d", 12345, buffer, sizeof(buffer)),
               "Check snprintf\\(buf, buf_size, spec, pid, pid\\) < buf_size failed: "
               "Output truncated\\.");
  // With a 32-byte buffer, prefixes of 31, 32 and 41 bytes leave only room for the NUL, exactly
  // fill the buffer, and overfill it.
  for (const size_t prefix_length : {sizeof(buffer) - 1, sizeof(buffer), sizeof(buffer) + 9}) {
    absl::SetFlag(&FLAGS_procfs_prefix, std::string(prefix_length, 'p'));
    EXPECT_DEATH(FormatProcPath("/proc/%d/status", 1, buffer, sizeof(buffer)),
                 "Output truncated\\.")
        << prefix_length;
  }
}

TEST_F(ProcPrefixTest, ReadersThroughThePrefix) {
  WriteFile(Path("status"), "Name:\tprog\nState:\tS (sleeping)\nTracerPid:\t0\n");
  std::string text = "old";
  // The text is 11 + 20 + 13 = 44 bytes, and it replaces the old contents whole.
  EXPECT_EQ(ReadProcFileToString("/proc/%d/status", 0, 4096, &text), 44);
  EXPECT_EQ(text, "Name:\tprog\nState:\tS (sleeping)\nTracerPid:\t0\n");
  // A limit of 5 stops after "Name:" even though more of the file remains.
  EXPECT_EQ(ReadProcFileToString("/proc/%d/status", 0, 5, &text), 5);
  EXPECT_EQ(text, "Name:");

  // A read that fills the buffer drops its last byte for the NUL.
  char buffer[16];
  EXPECT_EQ(ReadProcFileToBuffer("/proc/%d/status", 0, buffer, 16), 15);
  EXPECT_STREQ(buffer, "Name:\tprog\nStat");
  // With room for only the NUL, the one byte read is dropped and the text is empty.
  EXPECT_EQ(ReadProcFileToBuffer("/proc/%d/status", 0, buffer, 1), 0);
  EXPECT_STREQ(buffer, "");

  text = "old";
  EXPECT_EQ(ReadProcFileToString("/proc/%d/missing", 0, 4096, &text), -1);
  EXPECT_EQ(text, "");
  // The failed read also gives back any storage the string held.
  EXPECT_EQ(text.capacity(), std::string().capacity());
  strcpy(buffer, "old");
  EXPECT_EQ(ReadProcFileToBuffer("/proc/%d/missing", 0, buffer, 16), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(OpenProcFile("/proc/%d/missing", 0), -1);
  const int fd = OpenProcFile("/proc/%d/status", 0);
  EXPECT_GE(fd, 0);
  close(fd);
}

// Readers never see a prefix half-written while the flag changes: each
// value is published whole.
TEST(ProcPrefixConcurrencyTest, ReadersSeeWholePrefixes) {
  // Three readers format paths while the main thread cycles through three prefixes 2000 times. Any
  // path other than the three whole forms counts as torn, and `done` stops the readers once the
  // writer is finished.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      char buffer[256];
      while (!done.load()) {
        FormatProcPath("/proc/%d/status", 1, buffer, sizeof(buffer));
        const std::string path = buffer;
        if (path != "/proc/1/status" && path != "/a/proc/1/status" &&
            path != "/bbbbbbbbbbbb/c/proc/1/status") {
          ++torn;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    absl::SetFlag(&FLAGS_procfs_prefix, i % 3 == 0 ? "/a" : i % 3 == 1 ? "/bbbbbbbbbbbb/c" : "");
  }
  done = true;
  for (std::thread& t : readers) t.join();
  absl::SetFlag(&FLAGS_procfs_prefix, "");
  EXPECT_EQ(torn.load(), 0);
}

// Each message is the text of the raw fatal check in sysinfo.cc.
TEST(ProcReaderTest, FatalArguments) {
  char buffer[4];
  EXPECT_DEATH(ReadProcFileToString("/proc/%d/status", 0, 10, nullptr),
               "Check output != nullptr failed: output cannot be null");
  EXPECT_DEATH(ReadProcFileToBuffer("/proc/%d/status", 0, nullptr, 10),
               "Check buf != nullptr failed: buf cannot be null");
  EXPECT_DEATH(ReadProcFileToBuffer("/proc/%d/status", 0, buffer, 0),
               "Check max_size > 0 failed: max_size must be > 0");
}

TEST(ScanProcFileTest, FindsKeywordsAndLogsThreeFailuresPerKeyword) {
  const std::string path = MakeTempDir("scan") + "/status";
  // In "VmRSS:\t  1234 kB", the blank in " %ld" skips both the tab and the spaces.
  WriteFile(path, "Name:\tprog with blanks\nVmRSS:\t  1234 kB\nSeccomp:\t2\n");
  std::FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  long rss = 0;
  EXPECT_TRUE(ScanProcFile(file, false, "VmRSS:", " %ld kB", &rss));
  EXPECT_EQ(rss, 1234);
  // A scan reads up to its match or to the end of the file, so the file is rewound before each
  // scan.
  std::rewind(file);
  char rest[4096] = {};
  // The captured text keeps the tab that follows the keyword.
  EXPECT_TRUE(ScanProcFile(file, false, "Name:", nullptr, rest));
  EXPECT_STREQ(rest, "\tprog with blanks");

  base_logging::LogCapture capture;
  // Each keyword fails five times, but only "Threads:" logs, three times. "Quiet:" is counted
  // without logging, so three entries are expected in all.
  for (int i = 0; i < 5; ++i) {
    std::rewind(file);
    int value = 0;
    EXPECT_FALSE(ScanProcFile(file, false, "Threads:", " %d", &value));
    std::rewind(file);
    EXPECT_FALSE(ScanProcFile(file, true, "Quiet:", " %d", &value));
  }
  std::fclose(file);
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.severity, base_logging::ERROR);
    EXPECT_EQ(entry.message, "Threads:: not found");  // the keyword, then ": not found"
    EXPECT_EQ(entry.basename, "sysinfo.cc");
  }
  // A 1,100-character keyword makes the scan format exceed its 1,024 bytes, which is fatal.
  EXPECT_DEATH(
      {
        std::FILE* f = std::fopen(path.c_str(), "r");
        int v;
        ScanProcFile(f, false, std::string(1100, 'k').c_str(), " %d", &v);
      },
      "Check snprintf\\(scanfspec, scanfspec_size, .*spec was too long");
}

// The TracerPid line is found wherever it is, including right at the end
// of a 150-byte prefix of the file, which a fixed-size read would cut.
TEST(TracedTest, TracerPidFromStatusTexts) {
  std::string at_150 = "Name:\t";
  // This is 6 + 130 + 14 = 150 bytes, so the TracerPid line ends exactly at the last byte.
  at_150 += std::string(150 - at_150.size() - 1 - 13, 'n');
  at_150 += "\nTracerPid:\t0\n";
  ASSERT_EQ(at_150.size(), 150u);
  struct Case {
    std::string text;
    long pid;
  } cases[] = {
      {"Name:\tprog\nState:\tS\nTracerPid:\t0\nUid:\t0\n", 0},
      {"Name:\tprog\nTracerPid:\t4321\nUid:\t0\n", 4321},
      {at_150, 0},
      {at_150 + "Uid:\t0\t0\t0\t0\n", 0},
      {std::string(4000, 'x') + "\nTracerPid:\t77", 77},
      {"Name:\tTracerPid:\t5\nTracerPid:\t0\n", 0},  // only at a line start
      {"Name:\tprog\n", -1},
      {"TracerPid:\t\n", -1},
      {"TracerPid:\t99999999999999999999999\n", -1},
  };
  // The -1 cases are a status with no TracerPid line, a TracerPid with no digits, and a value too
  // large for a long.
  for (const Case& c : cases) {
    EXPECT_EQ(sysinfo_internal::TracerPidFromStatus(c.text), c.pid) << c.text;
  }
}

TEST(SysinfoTest, SmallFacts) {
  EXPECT_EQ(GetPid(), getpid());
  EXPECT_EQ(StrErrorWithCode(ENOENT), "No such file or directory [2]");
  // Expects the test itself to run without a tracer attached.
  EXPECT_FALSE(IsBeingTraced());
  // As the status file says (a container may filter system calls).
  std::ifstream status("/proc/self/status");
  std::string line;
  bool filtered = false;
  while (std::getline(status, line)) {
    // Any nonzero digit on the Seccomp line means filtering is on, which matches GetSeccompMode's
    // test of mode != 0.
    if (line.rfind("Seccomp:", 0) == 0) filtered = line.find_first_of("123456789") != std::string::npos;
  }
  EXPECT_EQ(GetSeccompMode(), filtered);
}

}  // namespace
