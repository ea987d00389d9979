/*
 * Tests the logging library in two ways: in process through the LoggingTest fixture, whose
 * LogCapture records each entry, and in gtest child processes when a test changes process-wide
 * state for good (initialising the library, setting the time zone) or must end the process.
 * StderrCapture points standard error at a pipe for tests that check what reaches it, and
 * RunInChild runs a body that returns its failure as text. The cases cover severity names, entry
 * fields and prefix, stream formatting, thresholds and flags, rate limits, sinks, checks and the
 * order of steps on the fatal path.
 */
#include "base/logging.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log_capture.h"
#include "base/logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Reads the kernel's thread id with a raw syscall, because entries are compared against it and
// std::thread::id is a different number.
pid_t Gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Collects what is written to standard error while it is alive (through a
// pipe: death-test children have gtest's own capture on it already).
// REQUIRES: less than a pipe's capacity (64 KiB) is written.
class StderrCapture {
 public:
  // Aborts if the pipe cannot be made, since standard error cannot be captured. The constructor
  // then saves the real standard error in saved_ and points descriptor 2 at the pipe's write end.
  StderrCapture() {
    if (pipe(fds_) != 0) std::abort();
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
    // Closes the constructor's own copy of the write end, so descriptor 2 holds the only one. Once
    // Release restores descriptor 2, no write end is left open, and the read loop sees end of file
    // instead of blocking.
    close(fds_[1]);
  }
  // Restores standard error even when a failed ASSERT leaves the test early.
  ~StderrCapture() { Release(); }

  // Restores standard error and returns what was written to it.
  std::string Release() {
    // A second call, including the one from the destructor, returns the text read before; saved_
    // of -1 marks the capture as released.
    if (saved_ < 0) return text_;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    char buffer[4096];
    // Nothing reads the pipe until here, so a writer blocks once the pipe is full; this is why the
    // class requires that less than its capacity be written.
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof(buffer))) > 0;) text_.append(buffer, n);
    close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2];
  int saved_ = -1;
  std::string text_;
};

// Runs `body` in a child process (a death test that must exit 0): for
// behaviour that changes process-wide state for good, such as initialising
// the logging library. `body` returns "" on success, else what went wrong.
void RunInChild(const std::function<std::string()>& body) {
  // EXPECT_EXIT forks, so the body's lasting changes stay in the child. The empty pattern accepts
  // any standard error, and only the exit code decides the result.
  EXPECT_EXIT(
      {
        const std::string failure = body();
        if (!failure.empty()) {
          // The reason goes to standard error, where gtest shows it when the exit code is not 0.
          fprintf(stderr, "child failed: %s\n", failure.c_str());
          _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Members are destroyed in reverse order, so capture_ is removed before flag_saver_ puts back
// every flag the test changed.
class LoggingTest : public ::testing::Test {
 protected:
  absl::FlagSaver flag_saver_;
  LogCapture capture_;
};

// Severities out of range are named UNKNOWN. Those below zero become INFO (-5 gives 'I'), and
// those above FATAL become ERROR (4 and 100 give 'E'), not FATAL.
TEST(LogSeverityTest, NamesLettersAndNormalisation) {
  struct Case {
    int severity;
    const char* name;
    char letter;
    LogSeverity normalised;
  } cases[] = {
      {-5, "UNKNOWN", 'I', INFO},   {0, "INFO", 'I', INFO},   {1, "WARNING", 'W', WARNING},
      {2, "ERROR", 'E', ERROR},     {3, "FATAL", 'F', FATAL}, {4, "UNKNOWN", 'E', ERROR},
      {100, "UNKNOWN", 'E', ERROR},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(LogSeverityName(c.severity), c.name) << c.severity;
    EXPECT_EQ(LogSeverityLetter(c.severity), c.letter) << c.severity;
    EXPECT_EQ(NormalizeLogSeverity(c.severity), c.normalised) << c.severity;
  }
}

TEST_F(LoggingTest, EntryFieldsAndPrefix) {
  // before and after bracket the entry's timestamp. line is computed so that it names the LOG
  // statement on the next line.
  const absl::Time before = absl::Now();
  const int line = __LINE__ + 1;
  LOG(WARNING) << "hello " << 42;
  const absl::Time after = absl::Now();

  const std::vector<LogCapture::Entry> entries = capture_.entries();
  ASSERT_EQ(entries.size(), 1u);
  const LogCapture::Entry& e = entries[0];
  EXPECT_EQ(e.severity, WARNING);
  EXPECT_EQ(e.file, __FILE__);
  EXPECT_EQ(e.basename, "logging_test.cc");
  EXPECT_EQ(e.line, line);
  EXPECT_EQ(e.tid, Gettid());
  EXPECT_EQ(e.verbosity, LogEntry::kNoVerbosityLevel);
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
  EXPECT_EQ(e.message, "hello 42");
  EXPECT_THAT(e.stacktrace, IsEmpty());
  // "Lmmdd hh:mm:ss.uuuuuu threadid file:line] message\n", UTC before the
  // library is initialised.
  const std::string prefix =
      absl::StrCat("W", absl::FormatTime("%m%d %H:%M:%E6S", e.timestamp, absl::UTCTimeZone()),
                   " ", Gettid(), " logging_test.cc:", line, "] ");
  EXPECT_EQ(e.text, prefix + "hello 42\n");
  // prefix_length covers the prefix exactly, so text is the prefix, then the message, then one
  // newline.
  EXPECT_EQ(e.prefix_length, prefix.size());
}

TEST_F(LoggingTest, SeverityChosenAtRunTime) {
  struct Case {
    int level;
    LogSeverity severity;
  } cases[] = {{-1, INFO}, {0, INFO}, {1, WARNING}, {2, ERROR}, {7, ERROR}};
  for (const Case& c : cases) {
    capture_.Clear();
    LOG(LEVEL(c.level)) << "level " << c.level;
    const std::vector<LogCapture::Entry> entries = capture_.entries();
    ASSERT_EQ(entries.size(), 1u) << c.level;
    EXPECT_EQ(entries[0].severity, c.severity) << c.level;
    EXPECT_EQ(entries[0].text[0], LogSeverityLetter(c.severity)) << c.level;
  }
}

TEST_F(LoggingTest, LocationOverride) {
  // The file name is shown by its base name, the full name kept in the entry;
  // a long name moves the message to make room for the prefix.
  const std::string long_name = "dir/" + std::string(300, 'x') + ".cc";
  struct Case {
    std::string file;
    int line;
    std::string shown;
  } cases[] = {
      {"util/task/other_file.cc", 1234, "other_file.cc:1234] "},
      {"no_directory.h", 7, "no_directory.h:7] "},
      {long_name, 99, std::string(300, 'x') + ".cc:99] "},
  };
  for (const Case& c : cases) {
    capture_.Clear();
    LOG(ERROR).AtLocation(c.file, c.line) << "moved";
    const std::vector<LogCapture::Entry> entries = capture_.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].file, c.file);
    EXPECT_EQ(entries[0].line, c.line);
    EXPECT_THAT(entries[0].text, EndsWith(" " + c.shown + "moved\n"));
    // The text ends in the message "moved" (5 bytes) and a newline, 6 bytes after the prefix,
    // however long the base name makes the prefix.
    EXPECT_EQ(entries[0].text.size(), entries[0].prefix_length + 6);
  }
}

TEST_F(LoggingTest, MessageTextForms) {
  LOG(INFO) << std::hex << 255 << " " << std::setw(4) << 1;
  LOG(INFO) << 255 << " " << 1.5;  // the previous line's formatting is gone
  LOG(INFO) << "ends in newline\n";
  // A statement with no text still logs a line: the prefix, then a newline.
  LOG(INFO);
  LOG(INFO) << "two\nlines";
  const std::string big(100000, 'b');
  LOG(INFO) << big;
  // The line after the 100000-byte message checks that the big one does not spill into the next
  // entry.
  LOG(INFO) << "after the big one";
  const std::vector<LogCapture::Entry> entries = capture_.entries();
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].message, "ff    1");
  EXPECT_EQ(entries[1].message, "255 1.5");
  // A message that ends in a newline gets no second one.
  EXPECT_THAT(entries[2].text, EndsWith("] ends in newline\n"));
  EXPECT_THAT(entries[3].text, EndsWith("] \n"));
  EXPECT_THAT(entries[4].text, EndsWith("] two\nlines\n"));
  EXPECT_EQ(entries[5].message, big);
  EXPECT_EQ(entries[6].message, "after the big one");
}

// Lets one generic lambda reach the std::ostream of either a LogMessage or a plain stream, for
// example to imbue a locale.
std::ostream& StreamOf(LogMessage& message) { return message.stream(); }
std::ostream& StreamOf(std::ostream& stream) { return stream; }

// Writes through `write` into a LOG line and into a fresh ostringstream;
// returns both texts, which must be the same.
template <typename Write>
std::pair<std::string, std::string> LoggedAndStreamed(LogCapture& capture, Write write) {
  // Clears first so that messages() holds only the line written by this call.
  capture.Clear();
  {
    // The inner scope destroys the message, which emits the line, before the captured messages are
    // read.
    LogMessage message(__FILE__, __LINE__, INFO);
    write(message);
  }
  std::ostringstream reference;
  write(reference);
  const std::vector<std::string> messages = capture.messages();
  // When there is not exactly one line, a marker such as "<0 lines>" stands in for the text so
  // that the comparison fails visibly.
  return {messages.size() == 1 ? messages[0] : "<" + std::to_string(messages.size()) + " lines>",
          reference.str()};
}

// Text and integers skip the stream while it is in its initial state; in
// every state the bytes are the ones the stream itself writes.
TEST_F(LoggingTest, TextAndIntegersAsTheStreamWritesThem) {
  // A numpunct that groups digits in threes with commas, so 1234567 is written "1,234,567". The
  // std::locale manages the facet allocated with new.
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
  };
  const std::locale grouped(std::locale::classic(), new Grouping);
  // Built with a length so that the NUL in the middle is kept; both streams must write all 3
  // bytes.
  const std::string with_nul("a\0b", 3);
  const char* const null_text = nullptr;
  const std::string long_text(5000, 'l');
  const std::pair<std::string, std::string> cases[] = {
      LoggedAndStreamed(capture_, [](auto& out) { out << 0 << ' ' << -1 << ' ' << 7u; }),
      LoggedAndStreamed(capture_, [](auto& out) {
        // The extremes of each integer type, signed and unsigned, check that the library's text
        // for them matches the stream's.
        out << std::numeric_limits<int>::min() << ' ' << std::numeric_limits<long>::min() << ' '
            << std::numeric_limits<long long>::max() << ' '
            << std::numeric_limits<unsigned long>::max() << ' '
            << std::numeric_limits<unsigned long long>::max() << ' ' << size_t{100000};
      }),
      LoggedAndStreamed(capture_, [&](auto& out) {
        out << "" << "text" << std::string("string") << with_nul << long_text << "end";
      }),
      LoggedAndStreamed(capture_, [](auto& out) { out << std::hex << 255 << std::dec << 255; }),
      LoggedAndStreamed(capture_, [](auto& out) { out << std::oct << 8 << std::uppercase; }),
      LoggedAndStreamed(capture_, [](auto& out) { out << std::showpos << 5 << -5 << 5u; }),
      LoggedAndStreamed(capture_, [](auto& out) {
        // On a stream, setw lasts for one item while left and setfill stay; the logged line must
        // follow the same rules.
        out << std::setw(6) << "ab" << std::setw(4) << 1 << std::left << std::setw(4) << -2
            << std::setfill('*') << std::setw(5) << std::string("s") << 3;
      }),
      // The stream fails on a null text and writes nothing after it.
      LoggedAndStreamed(capture_, [&](auto& out) { out << "a" << null_text << "b" << 1; }),
      LoggedAndStreamed(capture_, [&](auto& out) {
        // Changes the locale in the middle of the line, then sets back the classic one, so the
        // final number is written "1234567" with no commas.
        StreamOf(out).imbue(grouped);
        out << 1234567 << ' ' << -1234567L;
        StreamOf(out).imbue(std::locale::classic());
        out << ' ' << 1234567;
      }),
  };
  for (const auto& [logged, streamed] : cases) EXPECT_EQ(logged, streamed);
}

// Called while the outer line is being built. The inner LOG ends with its own statement, so
// "inner" arrives before the outer line, which ends only after its whole chain.
std::string LogsWhileStreamed() {
  LOG(INFO) << "inner";
  return "value";
}

TEST_F(LoggingTest, LoggingWhileAMessageIsBuiltGivesTwoWholeLines) {
  LOG(INFO) << "outer " << LogsWhileStreamed() << " done";
  EXPECT_THAT(capture_.messages(), ElementsAre("inner", "outer value done"));
}

TEST_F(LoggingTest, ErrnoIsKept) {
  errno = EACCES;
  // The test expects logging to leave errno as it found it, so code can log between a failing call
  // and its check of errno.
  LOG(INFO) << "x";
  EXPECT_EQ(errno, EACCES);
}

TEST_F(LoggingTest, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread numbers its lines, so the entries show their thread and order.
      for (int i = 0; i < kLines; ++i) LOG(INFO) << "thread " << t << " line " << i << " end";
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<LogCapture::Entry> entries = capture_.entries();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const LogCapture::Entry& e : entries) {
    int t = -1;
    int i = -1;
    // Any line mixed with another's text fails to parse here.
    ASSERT_EQ(sscanf(e.message.c_str(), "thread %d line %d end", &t, &i), 2) << e.text;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Threads may interleave between lines, but the lines of one thread must arrive in the order
    // they were logged.
    EXPECT_EQ(i, next[t]++) << "lines of one thread arrive in order";
    // Length of prefix plus message plus newline: no other thread's bytes got into this line.
    EXPECT_EQ(e.text.size(), e.prefix_length + e.message.size() + 1);
  }
}

TEST_F(LoggingTest, MinLogLevelDropsLowerSeverities) {
  // Lower severities are dropped before any sink sees them; the fixture's FlagSaver restores the
  // flag afterwards.
  absl::SetFlag(&FLAGS_minloglevel, ERROR);
  LOG(INFO) << "info";
  LOG(WARNING) << "warning";
  LOG(ERROR) << "error";
  EXPECT_THAT(capture_.messages(), ElementsAre("error"));
}

TEST_F(LoggingTest, IgnoringMinLogLevelKeepsTheLine) {
  absl::SetFlag(&FLAGS_minloglevel, ERROR);
  // IgnoringMinLogLevel lets the named message through, while the plain LOG(INFO) between the two
  // is still dropped.
  LogMessage(__FILE__, __LINE__, INFO).IgnoringMinLogLevel() << "kept info";
  LOG(INFO) << "dropped info";
  LogMessage(__FILE__, __LINE__, WARNING).IgnoringMinLogLevel() << "kept warning";
  EXPECT_THAT(capture_.messages(), ElementsAre("kept info", "kept warning"));
}

TEST_F(LoggingTest, StderrFlagsSetThresholdAndLogFilesSwitch) {
  // Defaults: ERROR and above go to standard error, and log files are on.
  EXPECT_EQ(StderrThreshold(), ERROR);
  EXPECT_TRUE(LogFilesEnabled());
  absl::SetFlag(&FLAGS_stderrthreshold, WARNING);
  EXPECT_EQ(StderrThreshold(), WARNING);
  // logtostderr sends everything to standard error and turns the files off. alsologtostderr
  // further down also shows everything but keeps the files. Clearing either brings back the
  // stderrthreshold flag's WARNING.
  absl::SetFlag(&FLAGS_logtostderr, true);
  EXPECT_EQ(StderrThreshold(), INFO);
  EXPECT_FALSE(LogFilesEnabled());
  absl::SetFlag(&FLAGS_logtostderr, false);
  EXPECT_EQ(StderrThreshold(), WARNING);
  EXPECT_TRUE(LogFilesEnabled());
  absl::SetFlag(&FLAGS_alsologtostderr, true);
  EXPECT_EQ(StderrThreshold(), INFO);
  EXPECT_TRUE(LogFilesEnabled());
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  EXPECT_EQ(StderrThreshold(), WARNING);
}

TEST(LoggingStderrTest, EverythingUntilInitialisedThenTheThreshold) {
  // Runs in a child because InitializeLogLibrary cannot be undone. The cases depend on their
  // order: only the first runs before initialisation.
  RunInChild([] {
    struct Case {
      bool initialise;
      int threshold;
      std::vector<bool> shown;  // INFO, WARNING, ERROR
    } cases[] = {
        {false, ERROR, {true, true, true}},
        {true, ERROR, {false, false, true}},
        {true, WARNING, {false, true, true}},
        {true, INFO, {true, true, true}},
    };
    for (const Case& c : cases) {
      if (c.initialise) InitializeLogLibrary();
      SetStderrThreshold(c.threshold);
      // INFO, WARNING and ERROR are 0, 1 and 2, so the severity also indexes shown.
      for (int severity = INFO; severity <= ERROR; ++severity) {
        // A fresh capture per probe keeps each severity's output apart.
        StderrCapture capture;
        LOG(LEVEL(severity)) << "probe";
        const std::string err = capture.Release();
        const bool shown = err.find("] probe\n") != std::string::npos;
        if (shown != c.shown[severity]) {
          return absl::StrCat("initialised=", c.initialise, " threshold=", c.threshold,
                              " severity=", severity, " stderr: '", err, "'");
        }
      }
    }
    return std::string();
  });
}

TEST(LoggingTimeZoneTest, UtcUntilInitialisedThenLocalTime) {
  // A fixed zone five and a half hours east of UTC, where the two texts
  // always differ.
  constexpr char kZone[] = "Fixed/UTC+05:30:00";
  absl::TimeZone zone;
  // Skips when the time zone library cannot load this zone name, since the child could not be told
  // apart from a UTC run.
  if (!absl::LoadTimeZone(kZone, &zone)) GTEST_SKIP() << "the time zone library lacks " << kZone;
  RunInChild([&] {
    // Set in the child before the library reads the local zone; the check below makes sure TZ took
    // effect.
    setenv("TZ", kZone, 1);
    const absl::TimeZone local = absl::LocalTimeZone();
    if (local != zone) return "TZ gave the zone " + local.name();
    LogCapture capture;
    LOG(INFO) << "before";
    InitializeLogLibrary();
    if (!IsLogLibraryInitialized()) return std::string("not initialised");
    LOG(INFO) << "after";
    const std::vector<LogCapture::Entry> entries = capture.entries();
    if (entries.size() != 2) return std::string("expected 2 entries");
    // Entries before initialisation carry UTC times and those after carry local times. rfind with
    // position 0 tests that the text starts with the expected prefix.
    const std::string utc = absl::FormatTime("I%m%d %H:%M:%E6S ", entries[0].timestamp,
                                             absl::UTCTimeZone());
    const std::string in_zone = absl::FormatTime("I%m%d %H:%M:%E6S ", entries[1].timestamp, local);
    if (entries[0].text.rfind(utc, 0) != 0) return "before: " + entries[0].text + " vs " + utc;
    if (entries[1].text.rfind(in_zone, 0) != 0) {
      return "after: " + entries[1].text + " vs " + in_zone;
    }
    return std::string();
  });
}

// ---------------------------------------------------------------------------
// Rate limits.

TEST_F(LoggingTest, CountedLimits) {
  // FIRST_N with 3 logs i = 0, 1 and 2. EVERY_N with 3 logs the first and every third call after
  // it (0, 3 and 6). With N = 1 or 0 every call logs, and FIRST_N with 0 never logs.
  for (int i = 0; i < 7; ++i) LOG_FIRST_N(INFO, 3) << "first " << i;
  for (int i = 0; i < 7; ++i) LOG_EVERY_N(INFO, 3) << "every " << i;
  for (int i = 0; i < 2; ++i) LOG_EVERY_N(INFO, 1) << "one " << i;
  for (int i = 0; i < 2; ++i) LOG_EVERY_N(INFO, 0) << "zero " << i;
  for (int i = 0; i < 2; ++i) LOG_FIRST_N(INFO, 0) << "never " << i;
  EXPECT_THAT(capture_.messages(),
              ElementsAre("first 0", "first 1", "first 2", "every 0", "every 3", "every 6",
                          "one 0", "one 1", "zero 0", "zero 1"));
}

TEST_F(LoggingTest, TimedLimits) {
  // A 60-second period lets only the first call through, 0 lets every call through, and 1e300 logs
  // once. 0.05 with an 80 ms sleep between the two calls logs both.
  for (int i = 0; i < 5; ++i) LOG_EVERY_N_SEC(INFO, 60.0) << "minute " << i;
  for (int i = 0; i < 2; ++i) LOG_EVERY_N_SEC(INFO, 0) << "always " << i;
  for (int i = 0; i < 2; ++i) LOG_EVERY_N_SEC(INFO, 1e300) << "once " << i;
  for (int i = 0; i < 2; ++i) {
    LOG_EVERY_N_SEC(INFO, 0.05) << "short " << i;
    if (i == 0) absl::SleepFor(absl::Milliseconds(80));
  }
  EXPECT_THAT(capture_.messages(),
              ElementsAre("minute 0", "always 0", "always 1", "once 0", "short 0", "short 1"));
}

// One statement, many texts: each text has its own limit.
void LogPerText(absl::string_view text, double seconds, absl::string_view detail) {
  // One statement keeps a separate time limit for each distinct text.
  LOG_EVERY_N_SEC_PER_TEXT(INFO, seconds, text) << text << detail;
}

TEST_F(LoggingTest, TimedLimitPerText) {
  const struct {
    const char* text;
    const char* detail;
  } kMinute[] = {{"a", "1"}, {"b", "1"}, {"a", "2"}, {"c", "1"}, {"b", "2"}, {"a", "3"}};
  // The pairs a, b, a, c, b, a within a minute give one line for each of a, b and c.
  for (const auto& line : kMinute) LogPerText(line.text, 60.0, line.detail);
  // Texts compare by content: another buffer with the same bytes is limited too.
  const std::string a_again("a");
  LogPerText(a_again, 60.0, "4");
  EXPECT_THAT(capture_.messages(), ElementsAre("a1", "b1", "c1"));
  capture_.Clear();

  for (int i = 0; i < 2; ++i) LogPerText("always", 0, absl::StrCat(i));
  for (int i = 0; i < 2; ++i) LogPerText("once", 1e300, absl::StrCat(i));
  // short0 logs, short1 falls inside 0.05 s and is dropped, then after 80 ms short2 logs.
  for (int i = 0; i < 3; ++i) {
    LogPerText("short", 0.05, absl::StrCat(i));
    if (i == 1) absl::SleepFor(absl::Milliseconds(80));
  }
  EXPECT_THAT(capture_.messages(), ElementsAre("always0", "always1", "once0", "short0", "short2"));
}

TEST_F(LoggingTest, PerTextLimitsBelongToTheirStatement) {
  for (int i = 0; i < 2; ++i) {
    // Same text and period, but each statement keeps its own table, so both log their first call.
    LOG_EVERY_N_SEC_PER_TEXT(INFO, 60.0, "same") << "first statement " << i;
    LOG_EVERY_N_SEC_PER_TEXT(INFO, 60.0, "same") << "second statement " << i;
  }
  EXPECT_THAT(capture_.messages(), ElementsAre("first statement 0", "second statement 0"));
}

TEST_F(LoggingTest, PerTextLimitAcrossThreads) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Eight threads race on "even", "odd" and each thread's own text, and each text must log
        // exactly once.
        LogPerText(t % 2 == 0 ? "even" : "odd", 60.0, "");
        LogPerText(absl::StrCat("thread ", t), 60.0, "");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // One line per text: "even", "odd" and the eight thread texts.
  EXPECT_EQ(capture_.entries().size(), static_cast<size_t>(2 + kThreads));
}

TEST_F(LoggingTest, EachStatementCountsForItself) {
  for (int i = 0; i < 4; ++i) {
    // a and b each log on i = 0 and 2, so neither counter moves the other.
    LOG_EVERY_N(INFO, 2) << "a " << i;
    LOG_EVERY_N(INFO, 2) << "b " << i;
  }
  // A limited statement as the body of an unbraced if is still one
  // statement.
  bool taken = false;
  // If the macro expanded to more than one statement, part of it would run outside the if and
  // could log "not taken".
  if (taken) LOG_EVERY_N(INFO, 1) << "not taken";
  if (taken) LOG_FIRST_N(INFO, 1) << "not taken";
  if (taken) LOG_EVERY_N_SEC(INFO, 1.0) << "not taken";
  EXPECT_THAT(capture_.messages(), ElementsAre("a 0", "b 0", "a 2", "b 2"));
}

TEST_F(LoggingTest, CountedLimitAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // 8 × 500 = 4000 calls to one statement, one in every 100, gives exactly 40 lines: the
      // shared counter loses no call.
      for (int i = 0; i < kPerThread; ++i) LOG_EVERY_N(INFO, 100) << "shared";
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(capture_.entries().size(), static_cast<size_t>(kThreads * kPerThread / 100));
}

// ---------------------------------------------------------------------------
// Sinks.

TEST(LogSinkTest, AddedSinksReceiveUntilRemoved) {
  // A LogCapture registers itself when constructed and is removed when destroyed, so reset ends
  // first's lines.
  auto first = std::make_unique<LogCapture>();
  LogCapture second;
  LOG(INFO) << "both";
  first.reset();
  LOG(WARNING) << "second only";
  EXPECT_THAT(second.messages(), ElementsAre("both", "second only"));
}

// Counts sends; after removal no send may arrive, even with other threads
// logging throughout.
class CountingSink : public LogSink {
 public:
  void Send(const LogEntry&) override {
    // Counts the send before the delay, which lets the test wait until sends are flowing.
    sends.fetch_add(1);
    // Long enough for removal to meet sends in flight.
    for (int i = 0; i < 100; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    // A send that reads removed as true began after RemoveLogSink returned, which the test
    // forbids.
    if (removed.load()) late.fetch_add(1);
  }
  std::atomic<bool> removed{false};
  std::atomic<int> sends{0};
  std::atomic<int> late{0};
};

TEST(LogSinkTest, RemovalWaitsForSendsInFlight) {
  RunInChild([] {
    // Initialised, so that the INFO lines below stay off standard error.
    InitializeLogLibrary();
    CountingSink sink;
    AddLogSink(&sink);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&stop] {
        while (!stop.load()) LOG(INFO) << "busy";
      });
    }
    while (sink.sends.load() < 1000) std::this_thread::yield();
    RemoveLogSink(&sink);
    sink.removed.store(true);
    // Gives any send that comes too late 20 ms to arrive and be counted.
    absl::SleepFor(absl::Milliseconds(20));
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    return sink.late.load() == 0 ? std::string()
                                 : absl::StrCat(sink.late.load(), " sends after removal");
  });
}

// Logs from inside Send: the inner line goes to standard error only.
class LoggingSink : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    ++sends;
    // Only the "outer" line logs, so one send in all shows that the inner lines were not passed
    // back to this sink.
    if (entry.text_message() == "outer") LOG(INFO) << "from inside a sink";
  }
  void Flush() override { LOG(INFO) << "from inside a flush"; }
  int sends = 0;
};

TEST(LogSinkTest, LoggingFromASinkGoesToStderrOnly) {
  LoggingSink sink;
  AddLogSink(&sink);
  StderrCapture capture;
  LOG(INFO) << "outer";
  FlushLogSinks();
  // Releases before removal, so what the sink's own lines print is captured.
  const std::string err = capture.Release();
  RemoveLogSink(&sink);
  EXPECT_EQ(sink.sends, 1);
  EXPECT_THAT(err, HasSubstr("] from inside a sink\n"));
  EXPECT_THAT(err, HasSubstr("] from inside a flush\n"));
}

TEST(LogSinkDeathTest, RegistrationMistakesAreFatal) {
  LogCapture sink;
  // The fixture-less LogCapture has already registered itself, so adding it again is a second
  // registration; stranger was never added.
  EXPECT_DEATH(AddLogSink(&sink), "A log sink was added twice");
  CountingSink stranger;
  EXPECT_DEATH(RemoveLogSink(&stranger), "A log sink that is not registered was removed");
}

// ---------------------------------------------------------------------------
// Checks and the fatal path.

int* NullPointer() { return nullptr; }

// Names the line of the CHECK_EQ below, for the death test's regex.
constexpr int kFailCheckEqLine = __LINE__ + 1;
// Not inlined, so the stack trace has a frame named FailCheckEq() that the test looks for.
ABSL_ATTRIBUTE_NOINLINE void FailCheckEq() { CHECK_EQ(1, 2); }

TEST(CheckTest, PassingChecksEvaluateOnceAndDoNothing) {
  // Each condition increments evaluated: the seven CHECKs make 7, the two QCHECKs make 9, and
  // DCHECK adds nothing. The final 9 shows each condition was evaluated exactly once.
  int evaluated = 0;
  CHECK(++evaluated == 1) << "never";
  CHECK_EQ(++evaluated, 2);
  CHECK_NE(++evaluated, 0);
  CHECK_LT(++evaluated, 5);
  CHECK_LE(++evaluated, 5);
  CHECK_GT(++evaluated, 5);
  CHECK_GE(++evaluated, 7);
  CHECK_OK(absl::OkStatus());
  QCHECK(++evaluated == 8);
  QCHECK_EQ(++evaluated, 9);
  DCHECK(true);
  EXPECT_EQ(evaluated, 9);
  int value = 3;
  int* p = &value;
  EXPECT_EQ(CHECK_NOTNULL(p), &value);
  // CHECK_NOTNULL returns its argument, and a move-only unique_ptr passes through as well.
  std::unique_ptr<int> owned = CHECK_NOTNULL(std::make_unique<int>(4));
  EXPECT_EQ(*owned, 4);
  RAW_CHECK(value == 3, "never");
}

TEST(CheckDeathTest, FailureTexts) {
  struct Case {
    std::function<void()> fail;
    std::string text;
  } cases[] = {
      {[] { CHECK(1 + 1 == 3) << "arithmetic"; }, "] Check failed: 1 + 1 == 3 arithmetic\n"},
      {[] { CHECK(false); }, "] Check failed: false \n"},
      {[] { CHECK_EQ(2, 3) << "m"; }, "] Check failed: 2 == 3 (2 vs. 3) m\n"},
      {[] { CHECK_NE(2, 2); }, "] Check failed: 2 != 2 (2 vs. 2) \n"},
      {[] { CHECK_LT(3, 2); }, "] Check failed: 3 < 2 (3 vs. 2) \n"},
      {[] { CHECK_LE(3, 2); }, "] Check failed: 3 <= 2 (3 vs. 2) \n"},
      {[] { CHECK_GT(2, 3); }, "] Check failed: 2 > 3 (2 vs. 3) \n"},
      {[] { CHECK_GE(2, 3) << "x" << 1; }, "] Check failed: 2 >= 3 (2 vs. 3) x1\n"},
      {[] { CHECK_OK(absl::InternalError("boom")) << "ctx"; },
       "] Check failed: absl::InternalError(\"boom\") is OK (INTERNAL: boom) ctx\n"},
      {[] { CHECK_NOTNULL(NullPointer()); }, "] Check failed: 'NullPointer()' Must be non-null\n"},
      {[] { LOG(FATAL) << "fatal line"; }, "] fatal line\n"},
      {[] { LOG(LEVEL(3)) << "fatal at run time"; }, "] fatal at run time\n"},
      {[] { RAW_CHECK(1 > 2, "raw reason"); }, "Check 1 > 2 failed: raw reason"},
  };
  for (const Case& c : cases) {
    // Each failure runs in its own child, and only a substring of its standard error must match.
    EXPECT_DEATH(c.fail(), HasSubstr(c.text));
  }
  // The whole line: an F prefix with this file, then the stack trace, one
  // named frame per line.
  EXPECT_DEATH(FailCheckEq(),
               AllOf(ContainsRegex(absl::StrCat(
                         "F[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]+ ",
                         "logging_test\\.cc:", kFailCheckEqLine,
                         "\\] Check failed: 1 == 2 \\(1 vs\\. 2\\) \n",
                         "Stack trace:\n(    @ +0x[0-9a-f]+  [^\n]+\n)+")),
                     ContainsRegex("\n    @ +0x[0-9a-f]+  [^\n]*FailCheckEq\\(\\)\n")));
}

// QCHECK and QFATAL exit with code 1 rather than aborting, print no stack trace, and begin
// standard error with the F line.
TEST(CheckDeathTest, QuietFatalExitsOneWithoutStackTrace) {
  struct Case {
    std::function<void()> fail;
    std::string text;
  } cases[] = {
      {[] { QCHECK(false) << "bad configuration"; }, "] Check failed: false bad configuration\n"},
      {[] { QCHECK_EQ(1, 2) << "m"; }, "] Check failed: 1 == 2 (1 vs. 2) m\n"},
      {[] { QCHECK_GE(1, 2); }, "] Check failed: 1 >= 2 (1 vs. 2) \n"},
      {[] { QCHECK_OK(absl::NotFoundError("gone")); },
       "] Check failed: absl::NotFoundError(\"gone\") is OK (NOT_FOUND: gone) \n"},
      {[] { LOG(QFATAL) << "Missing value."; }, "] Missing value.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(c.fail(), ::testing::ExitedWithCode(1),
                AllOf(ContainsRegex("^F[0-9]{4} "), HasSubstr(c.text), Not(HasSubstr("Stack trace"))));
  }
}

// The order of the fatal path, each step reported on standard error:
// hook (no stack trace yet), the sinks' Send (with the trace) and their
// Flush (the log files first, whatever standard error does), then the line
// and the trace on standard error, then SIGABRT with the mark set.
void Note(const std::string& note) {
  // Writes straight to descriptor 2 with no buffer, so the notes land in true order among the
  // library's own output; aborts if the write fails.
  if (::write(STDERR_FILENO, note.data(), note.size()) < 0) std::abort();
}

class OrderSink : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    // Reports whether the entry given to sinks carries a stack trace.
    Note(absl::StrCat("<send stack=", entry.stacktrace().empty() ? "no" : "yes", ">\n"));
  }
  void Flush() override { Note("<flush>\n"); }
};

void NoteHook(const LogEntry& entry) {
  // Records the location, prefix length, text after the prefix and whether a stack trace is
  // present at the moment the hook runs.
  Note(absl::StrCat("<hook ", entry.source_filename(), ":", entry.source_line(),
                    " prefix=", entry.prefix_length(), " text=",
                    entry.text_message_with_prefix().substr(entry.prefix_length()),
                    " stack=", entry.stacktrace().empty() ? "no" : "yes", ">\n"));
}

void NoteAbort(int) {
  // Take reads and clears the mark. Restoring the default handler and raising again makes the
  // process still die by SIGABRT, as KilledBySignal expects.
  Note(TakeSigabrtStackTraceSuppression() ? "<abort marked>\n" : "<abort unmarked>\n");
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

// 845 + 6 = 851, the line of LOG(FATAL) below.
constexpr int kDieWithNotesLine = __LINE__ + 6;
// Not inlined so that the frame named DieWithNotes appears in the trace.
ABSL_ATTRIBUTE_NOINLINE void DieWithNotes() {
  SetFatalMessageHook(&NoteHook);
  static OrderSink sink;
  AddLogSink(&sink);
  signal(SIGABRT, &NoteAbort);
  LOG(FATAL) << "the end";
}

TEST(FatalDeathTest, HookThenSinksThenFlushThenStderrThenAbort) {
  // Expected order: the hook with no trace yet, then the sink's send with one and its flush, then
  // the F line and trace on standard error, and last the abort with the mark set.
  EXPECT_EXIT(
      DieWithNotes(), ::testing::KilledBySignal(SIGABRT),
      ContainsRegex(absl::StrCat("<hook [^>]*logging_test\\.cc:", kDieWithNotesLine,
                                 " prefix=[0-9]+ text=the end stack=no>\n",
                                 "<send stack=yes>\n<flush>\n",
                                 "F[^\n]*\\] the end\nStack trace:\n.*DieWithNotes.*",
                                 "<abort marked>\n")));
}

TEST(FatalDeathTest, QuietFatalCallsHookAndFlushesSinks) {
  // The quiet path still calls the hook and the sinks, with no trace, and stops after the F line
  // ($) without an abort note or trace.
  EXPECT_EXIT(
      {
        SetFatalMessageHook(&NoteHook);
        static OrderSink sink;
        AddLogSink(&sink);
        QCHECK(false) << "quiet";
      },
      ::testing::ExitedWithCode(1),
      ContainsRegex("<hook [^>]*stack=no>\n<send stack=no>\n<flush>\n"
                    "F[^\n]*\\] Check failed: false quiet\n$"));
}

TEST(SigabrtMarkTest, TakenOnceByExchange) {
  // The mark starts clear. Take returns it and clears it, so a second Take returns false.
  EXPECT_FALSE(TakeSigabrtStackTraceSuppression());
  SuppressSigabrtStackTrace();
  EXPECT_TRUE(TakeSigabrtStackTraceSuppression());
  EXPECT_FALSE(TakeSigabrtStackTraceSuppression());
}

}  // namespace
}  // namespace base_logging
