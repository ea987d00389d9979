/*
 * Checks StatusBuilder end to end: a handed-on status keeps code, message and payloads, and
 * streamed text joins by each style. Source locations are added only where the status can carry
 * them. Each logging mode, each severity, the sinks and the fatal level are checked, as are
 * options on OK, a second conversion and the two early-return macros. The logging checks share
 * process-wide throttling state keyed by source location. ConvertAndLog builds every builder on
 * one line, so results in LoggingModes depend on the order of its calls.
 */
#include "util/task/status_builder.h"

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status_library.h"
#include "util/task/status_macros.h"

namespace util {
namespace {

TEST(StatusBuilderTest, OkStaysOk) {
  // An OK status makes no record, so conversion gives OK with nothing appended.
  absl::Status s = StatusBuilder(absl::OkStatus(), __FILE__, __LINE__);
  EXPECT_TRUE(s.ok());
}

TEST(StatusBuilderTest, HandedOnStatusKeepsCodeMessageAndPayload) {
  absl::Status original = absl::NotFoundError("Empty filename");
  original.SetPayload("type.test/x", absl::Cord("p"));
  // The payload under the test URL survives; the private locations payload the builder adds sits
  // beside it without changing it.
  absl::Status s = StatusBuilder(absl::Status(original), __FILE__, __LINE__);
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(s.message(), "Empty filename");
  EXPECT_EQ(s.GetPayload("type.test/x").value(), absl::Cord("p"));
}

// A test error space: code texts are "B" plus the number and the canonical code is always
// kNotFound; registered so StatusToString can name it.
absl::string_view TestName(const ErrorSpace*) { return "builder_space"; }
std::string TestText(const ErrorSpace*, int code) { return absl::StrCat("B", code); }
absl::StatusCode TestCanonical(const ErrorSpace*, int) { return absl::StatusCode::kNotFound; }
constexpr ErrorSpace kSpace = {&TestName, &TestText, &TestCanonical};
const ErrorSpace* Space() { return &kSpace; }
REGISTER_ERROR_SPACE(Space);

TEST(StatusBuilderTest, JoinStyles) {
  struct Case {
    const char* name;
    std::string extra;
    StatusBuilder::JoinStyle style;
    std::string expected;
  } cases[] = {
      {"annotate", "x", StatusBuilder::JoinStyle::kAnnotate, "a; x"},
      {"append", "x", StatusBuilder::JoinStyle::kAppend, "ax"},
      {"prepend", "x", StatusBuilder::JoinStyle::kPrepend, "xa"},
      {"empty annotate", "", StatusBuilder::JoinStyle::kAnnotate, "a"},
      {"empty append", "", StatusBuilder::JoinStyle::kAppend, "a"},
      {"empty prepend", "", StatusBuilder::JoinStyle::kPrepend, "a"},
  };
  for (const Case& c : cases) {
    // A status of a space whose canonical code has been changed by hand: the
    // joins keep the space, its code and the changed canonical code.
    absl::Status original = ErrorSpace::MakeStatus(&kSpace, 4, "a", SourceLocation());
    SetCanonicalCode(absl::StatusCode::kAborted, &original);
    StatusBuilder b(std::move(original), "file.cc", 7);
    if (c.style == StatusBuilder::JoinStyle::kAppend) b.SetAppend();
    if (c.style == StatusBuilder::JoinStyle::kPrepend) b.SetPrepend();
    // Streaming an empty string adds no text, so the empty cases keep the message "a" in every
    // style.
    b << c.extra;
    absl::Status s = std::move(b);
    EXPECT_EQ(s.message(), c.expected) << c.name;
    EXPECT_EQ(s.code(), absl::StatusCode::kAborted) << c.name;
    // StatusToString shows space name, code text and joined message, e.g. "builder_space::B4: a;
    // x".
    EXPECT_EQ(StatusToString(s), "builder_space::B4: " + c.expected) << c.name;
    EXPECT_THAT(status_library::SourceLocations(s), ::testing::ElementsAre(::testing::Pair("file.cc", 7)))
        << c.name;
  }
}

TEST(StatusBuilderTest, SourceLocationRecordedOnlyOnAStatusWithARecord) {
  struct Case {
    const char* name;
    absl::Status status;
    const char* file;
    size_t locations;
  } cases[] = {
      {"ok", absl::OkStatus(), "f.cc", 0},
      {"message", absl::InternalError("m"), "f.cc", 1},
      {"payload only", [] {
         // An empty message with a payload still counts as a heap record, so a location is
         // recorded.
         absl::Status s(absl::StatusCode::kInternal, "");
         s.SetPayload("type.test/x", absl::Cord("p"));
         return s;
       }(), "f.cc", 1},
      {"bare code", absl::Status(absl::StatusCode::kInternal, ""), "f.cc", 0},
      {"empty file name", absl::InternalError("m"), "", 0},
  };
  // twice copies once, keeping its locations, and adds its own, giving twice the count; bare code
  // and an empty file name give 0 both times.
  for (Case& c : cases) {
    const absl::StatusCode code = c.status.code();
    absl::Status once = StatusBuilder(std::move(c.status), c.file, 3);
    absl::Status twice = StatusBuilder(absl::Status(once), c.file, 4);
    EXPECT_EQ(once.code(), code) << c.name;
    EXPECT_EQ(status_library::SourceLocations(once).size(), c.locations) << c.name;
    EXPECT_EQ(status_library::SourceLocations(twice).size(), 2 * c.locations) << c.name;
  }
  absl::Status moved = absl::InternalError("m");
  // moved is left moved-from: it reads as kInternal with "Status accessed after move." and holds
  // no record, so "!" is joined but no location is added.
  absl::Status taken = std::move(moved);
  // NOLINTNEXTLINE(bugprone-use-after-move)
  absl::Status from_moved = StatusBuilder(std::move(moved), "f.cc", 5).SetAppend() << "!";
  EXPECT_EQ(from_moved.message(), "Status accessed after move.!");
  EXPECT_EQ(from_moved.code(), absl::StatusCode::kInternal);
}

// Converts a builder made at one source location (this line) with `options`.
template <typename Options>
bool ConvertAndLog(Options options) {
  // The capture lives only for this call, so the result reflects just this conversion.
  base_logging::LogCapture capture;
  // Every call builds here, so every-N counts and period deadlines carry over from call to call.
  StatusBuilder b(absl::InternalError("m"), __FILE__, __LINE__);
  options(b);
  absl::Status s = std::move(b);
  return !capture.entries().empty();
}

TEST(StatusBuilderTest, LoggingModes) {
  std::vector<bool> every_third;
  // The shared counter starts at 0 with n = 3: conversions 1, 4 and 7 log.
  for (int i = 0; i < 7; ++i) every_third.push_back(ConvertAndLog([](StatusBuilder& b) { b.LogEveryN(1, 3); }));
  EXPECT_THAT(every_third, ::testing::ElementsAre(true, false, false, true, false, false, true));

  std::vector<bool> n_zero;
  // The counter now stands at 7; n = 0 is raised to 1, and any count modulo 1 is 0, so all three
  // log.
  for (int i = 0; i < 3; ++i) n_zero.push_back(ConvertAndLog([](StatusBuilder& b) { b.LogEveryN(1, 0); }));
  EXPECT_THAT(n_zero, ::testing::ElementsAre(true, true, true));

  // The period entry is new, so the first call logs and moves the next time an hour ahead; the
  // second falls inside that hour.
  EXPECT_TRUE(ConvertAndLog([](StatusBuilder& b) { b.LogEvery(1, absl::Hours(1)); }));
  EXPECT_FALSE(ConvertAndLog([](StatusBuilder& b) { b.LogEvery(1, absl::Hours(1)); }));

  // With verbosity 0, VLog(1) is off; setting the v flag to 1 turns the same site on.
  EXPECT_FALSE(ConvertAndLog([](StatusBuilder& b) { b.VLog(1); }));
  absl::SetFlag(&FLAGS_v, 1);
  EXPECT_TRUE(ConvertAndLog([](StatusBuilder& b) { b.VLog(1); }));
  absl::SetFlag(&FLAGS_v, 0);
  // No logging option selected: nothing is logged.
  EXPECT_FALSE(ConvertAndLog([](StatusBuilder& b) {}));
}

TEST(StatusBuilderTest, LogLineShowsTheBuilderLocationSeverityAndText) {
  struct Case {
    int severity;
    base_logging::LogSeverity logged;
  } cases[] = {{-2, base_logging::INFO},
               {0, base_logging::INFO},
               {1, base_logging::WARNING},
               {2, base_logging::ERROR},
               {7, base_logging::ERROR}};
  // Out-of-range severities map as listed: -2 logs as INFO and 7 as ERROR. The entry carries the
  // builder's file and line. The text holds the joined message with no location trace, because the
  // location is appended after logging.
  for (const Case& c : cases) {
    base_logging::LogCapture capture;
    absl::Status s = StatusBuilder(absl::InternalError("m"), "some/dir/origin.cc", 42).Log(c.severity)
                     << "x";
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u) << c.severity;
    EXPECT_EQ(entries[0].severity, c.logged);
    EXPECT_EQ(entries[0].file, "some/dir/origin.cc");
    EXPECT_EQ(entries[0].line, 42);
    EXPECT_EQ(entries[0].message, "INTERNAL: m; x");
  }
  base_logging::LogCapture capture;
  // LogWithStackTrace adds a newline and the current stack text after the status text.
  absl::Status s = StatusBuilder(absl::InternalError("m"), "f.cc", 1).Log(0).LogWithStackTrace();
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_THAT(capture.entries()[0].message, ::testing::StartsWith("INTERNAL: m\nStack trace:\n"));
}

TEST(StatusBuilderTest, Sinks) {
  base_logging::LogCapture everywhere;
  base_logging::LogCapture extra;
  // Once removed from the global sinks, extra receives only what a builder sends it: "a" reaches
  // both captures, "b" only extra.
  base_logging::RemoveLogSink(&extra);  // reached only through the builder
  absl::Status s = StatusBuilder(absl::InternalError("a"), "f.cc", 1).Log(0).AlsoOutputToSink(&extra);
  s = StatusBuilder(absl::InternalError("b"), "f.cc", 1).Log(0).OnlyOutputToSink(&extra);
  EXPECT_THAT(everywhere.messages(), ::testing::ElementsAre("INTERNAL: a"));
  EXPECT_THAT(extra.messages(), ::testing::ElementsAre("INTERNAL: a", "INTERNAL: b"));
  // Restores the global registration removed above.
  base_logging::AddLogSink(&extra);
}

// Severity 3 is fatal; the death output must contain the status text.
TEST(StatusBuilderDeathTest, FatalSeverityEndsTheProcess) {
  EXPECT_DEATH(
      { absl::Status s = StatusBuilder(absl::InternalError("boom"), "f.cc", 1).Log(3); },
      "INTERNAL: boom");
}

TEST(StatusBuilderTest, OptionsOnOkDoNothing) {
  StatusBuilder b(absl::OkStatus(), "f.cc", 1);
  // Log(3) would end the process if a record existed; on OK every option is ignored.
  b.SetAppend().Log(3).LogWithStackTrace() << "x";
  EXPECT_TRUE(b.ok());
  absl::Status s = std::move(b);
  EXPECT_TRUE(s.ok());
}

TEST(StatusBuilderTest, SecondConversionYieldsOk) {
  StatusBuilder b(absl::InternalError("a"), __FILE__, __LINE__);
  absl::Status first = std::move(b);
  // The first conversion moved b's record out, so this one yields OK.
  absl::Status second = std::move(b);
  EXPECT_FALSE(first.ok());
  EXPECT_TRUE(second.ok());
}

absl::Status Fails() { return absl::OutOfRangeError("bad index"); }
absl::StatusOr<int> Seven() { return 7; }
absl::StatusOr<int> NoValue() { return absl::InternalError("no value"); }

absl::Status UseMacros(int* out) {
  ASSIGN_OR_RETURN(int a, Seven());
  *out = a;
  // Returns here with "no value", leaving out at 7 from the first assignment.
  ASSIGN_OR_RETURN(int b, NoValue());
  *out = b;
  return absl::OkStatus();
}

TEST(StatusMacrosTest, ReturnIfErrorAndAssignOrReturn) {
  auto f = []() -> absl::Status {
    RETURN_IF_ERROR(Fails());
    return absl::OkStatus();
  };
  // RETURN_IF_ERROR hands the message on unchanged.
  EXPECT_EQ(f().message(), "bad index");
  int out = 0;
  absl::Status s = UseMacros(&out);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(s.message(), "no value");
}

}  // namespace
}  // namespace util
