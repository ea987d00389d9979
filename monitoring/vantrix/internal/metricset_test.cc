/*
 * Tests MetricSet through Counter metrics, which install themselves in the set named by their
 * options and uninstall on destruction. The cases cover byte-order and prefix selection, distinct
 * ids, and refusal of duplicates with the exact log lines and the process-wide record. They also
 * cover uninstall misuse, Uninstall blocking on a running visit, and the fatal destructor. Log
 * captures pin down exact severities and texts. The death tests set the strict flag inside the
 * dying statement, and the start-up report is checked by running a driver in child processes.
 */
#include "monitoring/vantrix/internal/metricset.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/internal/root.h"

namespace monitoring::vantrix {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

Metadata TestMetadata() { return Metadata("A test counter.", 27, "F"); }

// The names a visit of `names` sees, in order.
std::vector<std::string> Visited(MetricSet& set, std::vector<std::string> names) {
  std::vector<std::string> seen;
  set.VisitMetrics(names, [&seen](GenericMetric* metric) { seen.push_back(metric->name()); });
  return seen;
}

TEST(MetricSetTest, VisitsInByteOrderOfTheNames) {
  MetricSet set;
  std::vector<std::unique_ptr<Counter<>>> counters;
  // The names make byte order visible: "/B" sorts before "/a" (0x42 < 0x61), "/a/b/c" before
  // "/a/bc" ('/' < 'c'), and "/a_b" before "/ab" ('_' 0x5F < 'b' 0x62).
  for (const char* name : {"/a/b", "/B", "/a", "/a/bc", "/a/b/c", "/ab", "/a_b"}) {
    counters.push_back(std::make_unique<Counter<>>(MetricOptions(name, &set), TestMetadata()));
  }
  std::vector<std::string> all;
  set.ForEachMetric([&all](GenericMetric* metric) { all.push_back(metric->name()); });
  EXPECT_THAT(all, ElementsAre("/B", "/a", "/a/b", "/a/b/c", "/a/bc", "/a_b", "/ab"));

  // A directory prefix selects below it, not a sibling that shares its
  // characters; the same text without the slash selects one name.
  EXPECT_THAT(Visited(set, {"/a/b/"}), ElementsAre("/a/b/c"));
  // "/a" is shorter than the prefix and is left out, and the scan stops at "/a_b", so "/ab" is
  // never reached.
  EXPECT_THAT(Visited(set, {"/a/"}), ElementsAre("/a/b", "/a/b/c", "/a/bc"));
  // Without the trailing slash the entry is an exact look-up.
  EXPECT_THAT(Visited(set, {"/a/b"}), ElementsAre("/a/b"));
  // A prefix that matches nothing yields no visits and no error.
  EXPECT_THAT(Visited(set, {"/nothing/"}), IsEmpty());
  // Selections one after another; twice selected, twice visited.
  EXPECT_THAT(Visited(set, {"/ab", "", "/x"}),
              ElementsAre("/ab", "/B", "/a", "/a/b", "/a/b/c", "/a/bc", "/a_b", "/ab"));

  GenericMetric* found = nullptr;
  EXPECT_TRUE(set.VisitMetric("/a_b", [&found](GenericMetric* metric) { found = metric; }));
  EXPECT_EQ(found->name(), "/a_b");
  bool called = false;
  // "/a_" begins "/a_b" but, lacking a slash, is an exact look-up that finds nothing, so the
  // callback must not run.
  EXPECT_FALSE(set.VisitMetric("/a_", [&called](GenericMetric*) { called = true; }));
  EXPECT_FALSE(called);
}

TEST(MetricSetTest, EachSetHasItsOwnId) {
  MetricSet a, b;
  EXPECT_NE(a.id(), b.id());
}

TEST(MetricSetTest, ADuplicateIsRefusedWarnedRecordedAndReported) {
  MetricSet set;
  Counter<> first(MetricOptions("/dup/first_report", &set), TestMetadata());
  // Capturing starts after the first counter, so only the second one's logs are recorded.
  base_logging::LogCapture capture;
  Counter<> second(MetricOptions("/dup/first_report", &set), Metadata("Another.", 3, "G"));
  std::vector<base_logging::LogCapture::Entry> entries = capture.entries();
  // Two lines: the set's misuse WARNING and an INFO logged on the metric side.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].severity, base_logging::WARNING);
  EXPECT_EQ(entries[0].message, "Duplicate metric with name: /dup/first_report");
  EXPECT_EQ(entries[1].severity, base_logging::INFO);
  EXPECT_EQ(entries[1].message, "[vantrix] Duplicate metric /dup/first_report registered.");
  // Contains rather than equality, because the record is process-wide and other tests add to it.
  EXPECT_THAT(internal::DuplicateMetricNames(), Contains("/dup/first_report"));

  // The set still holds the first; the refused one still counts.
  GenericMetric* held = nullptr;
  set.VisitMetric("/dup/first_report", [&held](GenericMetric* metric) { held = metric; });
  EXPECT_EQ(held, &first);
  // The refused counter must still accept increments.
  second.Increment();

  capture.Clear();
  // The report covers every recorded name, so only the prefix and this name are checked.
  internal::ReportDuplicateMetrics();
  entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, base_logging::WARNING);
  EXPECT_THAT(entries[0].message, testing::StartsWith("duplicate metrics: "));
  EXPECT_THAT(entries[0].message, HasSubstr("/dup/first_report"));
}

TEST(MetricSetDeathTest, ADuplicateIsFatalUnderTheStrictFlag) {
  MetricSet set;
  Counter<> first(MetricOptions("/dup/strict", &set), TestMetadata());
  // The death statement runs in a child process, so setting the flag there leaves it off for the
  // other tests.
  EXPECT_DEATH(
      {
        FLAGS_vantrix_strict_sanity_checks = true;
        Counter<> second(MetricOptions("/dup/strict", &set), TestMetadata());
      },
      "Duplicate metric with name: /dup/strict");
}

TEST(MetricSetTest, UninstallingAnUnknownOrAnotherMetricWarnsAndChangesNothing) {
  MetricSet set, other;
  Counter<> a(MetricOptions("/same", &set), TestMetadata());
  // Same name in another set: uninstalling `b` from `set` reaches the inconsistency branch rather
  // than the unknown one.
  Counter<> b(MetricOptions("/same", &other), TestMetadata());
  Counter<> elsewhere(MetricOptions("/elsewhere", &other), TestMetadata());
  base_logging::LogCapture capture;
  // "/elsewhere" is not in `set` at all, so this is the unknown-metric case.
  set.Uninstall(&elsewhere);
  set.Uninstall(&b);
  std::vector<base_logging::LogCapture::Entry> entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].severity, base_logging::WARNING);
  EXPECT_EQ(entries[0].message, "Attempting to uninstall an unknown metric: /elsewhere");
  EXPECT_EQ(entries[1].severity, base_logging::WARNING);
  EXPECT_EQ(entries[1].message, "Inconsistency found while uninstalling metric: /same");
  GenericMetric* held = nullptr;
  set.VisitMetric("/same", [&held](GenericMetric* metric) { held = metric; });
  EXPECT_EQ(held, &a);
}

TEST(MetricSetDeathTest, UninstallMisuseIsFatalUnderTheStrictFlag) {
  MetricSet set, other;
  Counter<> elsewhere(MetricOptions("/elsewhere", &other), TestMetadata());
  EXPECT_DEATH(
      {
        FLAGS_vantrix_strict_sanity_checks = true;
        set.Uninstall(&elsewhere);
      },
      "Attempting to uninstall an unknown metric: /elsewhere");
}

// A metric's destruction waits for the visit that holds it.
TEST(MetricSetTest, UninstallWaitsUntilTheVisitReleasesTheMetric) {
  MetricSet set;
  auto counter = std::make_unique<Counter<>>(MetricOptions("/pinned", &set), TestMetadata());
  // `visiting` guarantees the pin is held before the destroyer starts, and `release` lets the
  // callback return.
  absl::Notification visiting, release, destroyed;
  std::thread visitor([&] {
    set.VisitMetric("/pinned", [&](GenericMetric*) {
      visiting.Notify();
      release.WaitForNotification();
    });
  });
  visiting.WaitForNotification();
  std::thread destroyer([&] {
    counter.reset();  // uninstalls first
    destroyed.Notify();
  });
  // Passes only if Uninstall blocks: after 300 ms the destroyer must still be waiting on the pin.
  EXPECT_FALSE(destroyed.WaitForNotificationWithTimeout(absl::Milliseconds(300)));
  release.Notify();
  // Once the callback returns and unpins, Uninstall, and with it the destruction, completes.
  EXPECT_TRUE(destroyed.WaitForNotificationWithTimeout(absl::Seconds(30)));
  visitor.join();
  destroyer.join();
  EXPECT_FALSE(set.VisitMetric("/pinned", [](GenericMetric*) {}));
}

TEST(MetricSetDeathTest, DestroyingASetWithMetricsNamesThemAll) {
  // The expected text lists "/left/a" before "/left/b" although "/left/b" was defined first,
  // following name order. The child dies at the delete, before the counters are destroyed.
  EXPECT_DEATH(
      {
        auto* set = new MetricSet;
        Counter<> b(MetricOptions("/left/b", set), TestMetadata());
        Counter<> a(MetricOptions("/left/a", set), TestMetadata());
        delete set;
      },
      "MetricSet::~MetricSet\\(\\) requires that there be no remaining metrics in that metric "
      "set\\.  The following metrics are still registered:\n  /left/a\n  /left/b");
}

// The start-up module reports the duplicates of static initialisation once
// the flags are known: a WARNING, or FATAL under the strict flag.
TEST(MetricSetTest, StartUpReportsStaticDuplicates) {
  // With this variable the driver is expected to define "/vantrix/test/driver_counter" twice
  // during static initialisation.
  const std::vector<std::string> env = {"VANTRIX_TEST_STATIC_DUPLICATE=1"};
  base_testing::ChildResult r = base_testing::RunChild({QUORIX_VANTRIX_DRIVER, "init", "--logtostderr"}, env);
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("Duplicate metric with name: /vantrix/test/driver_counter"));
  // "] " is the end of the log prefix, so the report must start its own log line.
  EXPECT_THAT(r.stderr_text, HasSubstr("] duplicate metrics: /vantrix/test/driver_counter\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("initialised"));

  // The duplicate itself is only a WARNING under the strict flag (the flags
  // are not parsed yet); the report ends the process.
  r = base_testing::RunChild(
      {QUORIX_VANTRIX_DRIVER, "init", "--vantrix_strict_sanity_checks", "--logtostderr"}, env);
  // Any end other than a clean exit 0 passes: killed by a signal or a nonzero status.
  EXPECT_FALSE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("Duplicate metric with name: /vantrix/test/driver_counter"));
  EXPECT_THAT(r.stderr_text, HasSubstr("] duplicate metrics: /vantrix/test/driver_counter\n"));
  // A log line beginning with F and four digits is a FATAL line, so the report itself must be the
  // fatal one.
  EXPECT_THAT(r.stderr_text, testing::ContainsRegex("\nF[0-9]{4} [^\n]*\\] duplicate metrics: "));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("initialised")));

  // No duplicates: no report.
  r = base_testing::RunChild({QUORIX_VANTRIX_DRIVER, "init", "--logtostderr"});
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("duplicate metrics")));
}

}  // namespace
}  // namespace monitoring::vantrix
