// The per-severity destinations inside one process: log files in a
// directory of the test's own, and loggers installed in their place.
#include "base/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "base/commandlineflags.h"
#include "base/log_file_flags.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "thread/contention_trace.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

using ::base_testing::MakeTempDir;
using ::base_testing::ReadFileOrEmpty;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Logging set up once for the whole binary, with its files in one directory.
const std::string& LogDir() {
  static const std::string* const dir = [] {
    auto* d = new std::string(MakeTempDir("logs"));
    absl::SetFlag(&FLAGS_log_dir, *d);
    logging_internal::SetLoggingFlagsParsed();
    Initialize();
    return d;
  }();
  return *dir;
}

// The short name the files are named after: this test records none.
const char* ProgramName() { return GetArgv0Basename(); }

// The current file of a severity, through its link.
std::string FileText(const char* severity) {
  FlushLogSinks();
  return ReadFileOrEmpty(absl::StrCat(LogDir(), "/", ProgramName(), ".", severity));
}

class RecordingLogger : public Logger {
 public:
  explicit RecordingLogger(bool* deleted = nullptr) : deleted_(deleted) {}
  ~RecordingLogger() override {
    if (deleted_ != nullptr) *deleted_ = true;
  }
  void Write(bool force_flush, int64_t timestamp, const char* message, uint32_t length) override {
    lines.emplace_back(std::string(message, length));
    forced.push_back(force_flush);
    timestamps.push_back(timestamp);
  }
  void Flush() override { ++flushes; }
  uint32_t LogSize() override { return 0; }
  std::vector<std::string> lines;
  std::vector<bool> forced;
  std::vector<int64_t> timestamps;
  int flushes = 0;

 private:
  bool* const deleted_;
};

TEST(LogFilesTest, EachLineInItsOwnAndEveryLowerFile) {
  LogDir();
  LOG(INFO) << "routing-info";
  LOG(WARNING) << "routing-warning";
  LOG(ERROR) << "routing-error";
  struct Case {
    const char* severity;
    bool info, warning, error;
  } cases[] = {
      {"INFO", true, true, true},
      {"WARNING", false, true, true},
      {"ERROR", false, false, true},
  };
  for (const Case& c : cases) {
    const std::string text = FileText(c.severity);
    EXPECT_EQ(absl::StrContains(text, "] routing-info\n"), c.info) << c.severity;
    EXPECT_EQ(absl::StrContains(text, "] routing-warning\n"), c.warning) << c.severity;
    EXPECT_EQ(absl::StrContains(text, "] routing-error\n"), c.error) << c.severity;
    // The six-line header.
    const std::vector<std::string> lines = absl::StrSplit(text, '\n');
    ASSERT_GE(lines.size(), 7u) << text;
    EXPECT_THAT(lines[0], MatchesRegex("Log file created at: [0-9]{4}/[0-9]{2}/[0-9]{2} "
                                       "[0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_THAT(lines[1], MatchesRegex("Running on machine: .+"));
    EXPECT_THAT(lines[2], MatchesRegex("Binary: Built on .+ \\([0-9]+\\)"));
    EXPECT_THAT(lines[3], MatchesRegex("Binary: Built at .*"));
    EXPECT_THAT(lines[4], MatchesRegex("Binary: Built for .*"));
    EXPECT_EQ(lines[5], "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg");
  }
  // The contention tracer was handed its own copy of the directory list.
  EXPECT_EQ(GetContentionTraceDirectories(), std::vector<std::string>{LogDir()});
  // No FATAL line, no FATAL file.
  EXPECT_NE(access(absl::StrCat(LogDir(), "/", ProgramName(), ".FATAL").c_str(),
                   F_OK),
            0);
}

TEST(LogFilesTest, ForeignLoggersAreOwnedUnlessHandedOut) {
  LogDir();
  Logger* const file = GetLoggerForSeverity(ERROR, /*create=*/true);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(GetLoggerForSeverity(-1, false), GetLoggerForSeverity(INFO, false));
  EXPECT_EQ(GetLoggerForSeverity(7, false), file);

  bool deleted = false;
  auto* owned = new RecordingLogger(&deleted);
  SetLoggerForSeverity(ERROR, owned);
  absl::SetFlag(&FLAGS_logbuflevel, WARNING);
  LOG(WARNING) << "below the logger";
  LOG(ERROR) << "to the foreign logger";
  absl::SetFlag(&FLAGS_logbuflevel, INFO);
  ASSERT_EQ(owned->lines.size(), 1u);
  EXPECT_THAT(owned->lines[0], HasSubstr("] to the foreign logger\n"));
  EXPECT_EQ(owned->forced, std::vector<bool>{true});
  EXPECT_NEAR(static_cast<double>(owned->timestamps[0]), static_cast<double>(time(nullptr)), 5);
  // Back to the file: the same file sink, and the owned logger is deleted.
  SetLoggerForSeverity(ERROR, file);
  EXPECT_TRUE(deleted);
  LOG(ERROR) << "to the file again";
  EXPECT_THAT(FileText("ERROR"), HasSubstr("] to the file again\n"));
  EXPECT_THAT(FileText("ERROR"), Not(HasSubstr("to the foreign logger")));
  EXPECT_THAT(FileText("INFO"), HasSubstr("to the foreign logger"));

  // A logger handed out again stays its owner's.
  bool kept_deleted = false;
  RecordingLogger kept(&kept_deleted);
  SetLoggerForSeverity(ERROR, &kept);
  EXPECT_EQ(GetLoggerForSeverity(ERROR, false), &kept);
  SetLoggerForSeverity(ERROR, file);
  EXPECT_FALSE(kept_deleted);
}

TEST(LogFilesTest, SwitchedOffNothingReachesTheFiles) {
  LogDir();
  SetLogFilesEnabled(false);
  LOG(WARNING) << "while-off";
  SetLogFilesEnabled(true);
  LOG(WARNING) << "on-again";
  EXPECT_THAT(FileText("INFO"), Not(HasSubstr("while-off")));
  EXPECT_THAT(FileText("WARNING"), HasSubstr("] on-again\n"));
}

TEST(LogFilesTest, WritingThroughTheFileLogger) {
  LogDir();
  Logger* const file = GetLoggerForSeverity(WARNING, /*create=*/true);
  ASSERT_NE(file, nullptr);
  LOG(WARNING) << "opens the file";
  const uint32_t before = file->LogSize();
  const std::string line = "a line written directly\n";
  file->Write(false, time(nullptr), line.data(), static_cast<uint32_t>(line.size()));
  EXPECT_EQ(file->LogSize(), before + line.size());
  file->Flush();
  EXPECT_THAT(ReadFileOrEmpty(absl::StrCat(LogDir(), "/", ProgramName(), ".WARNING")),
              HasSubstr(line));
}

}  // namespace
}  // namespace base_logging

namespace base_logging {
namespace {

// A line over the limit keeps its first bytes and ends with a note of how
// many it lost and its line feed, within the limit; one that fits is kept
// whole.
TEST(CutLogLineTest, KeptBytesAndNoteFitTheLimit) {
  struct Case {
    size_t length;
    size_t limit;
  };
  for (const Case& c : {Case{100, 64}, Case{1000, 100}, Case{524289, 524288},
                        Case{600085, 524288}, Case{2000083, 524288}, Case{10, 64},
                        Case{50, 64}, Case{64, 64}, Case{65, 64}}) {
    SCOPED_TRACE(absl::StrCat(c.length, " bytes, limit ", c.limit));
    char note[kCutLogLineNoteBytes];
    size_t kept = 0;
    const std::string line = std::string(c.length - 1, 'x') + "\n";
    const size_t note_length = CutLogLine(line.data(), c.length, c.limit, note, &kept);
    if (c.length <= c.limit) {
      EXPECT_EQ(note_length, 0u);
      EXPECT_EQ(kept, c.length);
      continue;
    }
    ASSERT_GT(note_length, 0u);
    EXPECT_LE(kept + note_length, c.limit);
    EXPECT_LT(kept, c.length);
    EXPECT_EQ(std::string(note, note_length),
              absl::StrCat(" [line cut: ", c.length - kept - 1, " bytes not logged]\n"));
  }
}

}  // namespace
}  // namespace base_logging
