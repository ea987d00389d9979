/*
 * Checks CallbackTrigger and the callback-metric collection path by collecting through
 * MetricSet::VisitMetrics and comparing the cells delivered, as metric name, value text and start
 * time. The fixture builds three callback metrics in one set and a callback that counts its runs.
 * The tests cover which requested names fire the trigger, capping under a fake clock, where the
 * start time comes from, the shape of the temporary cells, visits nested inside visitors or
 * callbacks, concurrent collections, verbose logging and the fatal checks. SetUp and TearDown
 * compare the count of live TriggerSnapshot objects, so every test also checks that its snapshots
 * are released.
 */
#include "monitoring/vantrix/internal/callbackmetric.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/callbackmetric.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/internal/metricset.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/metric_test_util.h"
#include "util/time/fake_clock.h"

namespace monitoring::vantrix {
namespace {

using metric_testing::ForEachCellOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One cell a collection delivered.
struct Delivered {
  std::string metric;
  std::string text;
  int64_t start_timestamp;

  // Defaulted equality lets EXPECT_EQ compare whole vectors of delivered cells, and the stream
  // operator prints each as metric=text@start in failure messages.
  friend bool operator==(const Delivered&, const Delivered&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Delivered& d) {
    return os << d.metric << "=" << d.text << "@" << d.start_timestamp;
  }
};

// Visits `names` in `set` as a collector does and returns every cell
// delivered, in order.
std::vector<Delivered> Collect(MetricSet& set, std::vector<std::string> names) {
  std::vector<Delivered> cells;
  set.VisitMetrics(names, [&cells](GenericMetric* metric) {
    ForEachCellOf(*metric, [&cells, metric](const GenericCell* cell) {
      // Copies the text and start time inside the visitor: a callback cell lives only for this
      // call, so no pointer to it may be kept.
      cells.push_back({metric->name(), cell->ToString(), cell->StartTimestamp()});
    });
  });
  return cells;
}

Metadata TestMetadata() { return Metadata("A callback metric.", 7, "F"); }

// Three callback metrics in one set, and a callback that counts its runs
// and sets each metric to its run number plus 0, 10 and 20.
class CallbackTriggerTest : public ::testing::Test {
 protected:
  // Snapshots left alive by earlier tests in the same process form the baseline, so TearDown
  // measures only this test's leaks.
  void SetUp() override { baseline_snapshots_ = internal::LiveTriggerSnapshotsForTesting(); }
  void TearDown() override {
    // The trigger goes first because it holds one reference to a capped trigger's kept snapshot,
    // which must be released before the count is compared.
    trigger_.reset();
    EXPECT_EQ(internal::LiveTriggerSnapshotsForTesting(), baseline_snapshots_);
  }

  void MakeTrigger(const CallbackTrigger::Options& options) {
    trigger_ = std::make_unique<CallbackTrigger>(
        [this] {
          // runs_ is incremented before the Sets, so run n records n, n+10 and n+20; the second
          // run delivers /cb/a=2, /cb/b=12 and /cb/sub/c=22.
          ++runs_;
          a_.Set(runs_);
          b_.Set(runs_ + 10);
          c_.Set(runs_ + 20);
        },
        options, std::vector<GenericMetric*>{&a_, &b_, &c_});
  }

  // Declaration order matters: set_ is built before the metrics that register in it, and trigger_,
  // declared after them, is destroyed first, while the set its destructor needs still exists.
  MetricSet set_;
  CallbackMetric<long> a_{MetricOptions("/cb/a", &set_), TestMetadata()};
  CallbackMetric<long> b_{MetricOptions("/cb/b", &set_), TestMetadata()};
  // c_ sits one level deeper so prefix requests such as "/cb/sub/" can select it alone.
  CallbackMetric<long> c_{MetricOptions("/cb/sub/c", &set_), TestMetadata()};
  int runs_ = 0;
  std::unique_ptr<CallbackTrigger> trigger_;
  int64_t baseline_snapshots_ = 0;
};

TEST_F(CallbackTriggerTest, RunsForACollectionThatCoversOneOfItsMetrics) {
  MakeTrigger({.start_timestamp = 42});
  EXPECT_EQ(trigger_->start_timestamp(), 42);
  EXPECT_THAT(trigger_->sets(), ElementsAre(&set_));
  struct Case {
    std::vector<std::string> names;
    bool runs;
    std::vector<std::string> delivered;  // metric=value text, with run n = 1
  };
  // An empty name selects everything, and a name ending in "/" selects that prefix. A name without
  // the slash must match a metric exactly, so "/cb" and "/cb/sub" select nothing and do not run
  // the callback. Cells come back in the order the names were asked.
  const Case cases[] = {
      {{""}, true, {"/cb/a=1", "/cb/b=11", "/cb/sub/c=21"}},
      {{"/cb/a"}, true, {"/cb/a=1"}},
      {{"/cb/sub/c"}, true, {"/cb/sub/c=21"}},
      {{"/cb/sub/"}, true, {"/cb/sub/c=21"}},
      {{"/cb/"}, true, {"/cb/a=1", "/cb/b=11", "/cb/sub/c=21"}},
      {{"/cb/b", "/cb/a"}, true, {"/cb/b=11", "/cb/a=1"}},
      {{"/other"}, false, {}},
      {{"/cb"}, false, {}},
      {{"/cb/sub"}, false, {}},
  };
  for (const Case& c : cases) {
    const int before = runs_;
    std::vector<std::string> texts;
    for (const Delivered& d : Collect(set_, c.names)) {
      // Each run numbers its values afresh from 1.
      int64_t value = std::stoll(d.text) - runs_ + 1;
      texts.push_back(absl::StrCat(d.metric, "=", value));
      EXPECT_EQ(d.start_timestamp, 42);
    }
    // A collection that covers none of the metrics must not run the callback at all, not merely
    // deliver nothing.
    EXPECT_EQ(runs_ - before, c.runs ? 1 : 0) << testing::PrintToString(c.names);
    EXPECT_EQ(texts, c.delivered) << testing::PrintToString(c.names);
  }
}

TEST_F(CallbackTriggerTest, ACappedTriggerDeliversItsKeptRunWhileRefused) {
  util::FakeClock clock(absl::FromUnixSeconds(1000));
  MakeTrigger({.min_interval_secs = 10, .clock = &clock});
  // The fake clock reads 1000 s at construction, so the start time is 1,000,000,000 microseconds.
  const int64_t start = int64_t{1000} * 1000000;
  EXPECT_EQ(trigger_->start_timestamp(), start);
  // The capper is the second conjunct after the name test, which is why a collection that misses
  // every metric never asks it for an allowance.
  EXPECT_EQ(trigger_->trigger()->DebugString(),
            "ConjunctiveTrigger(DisjunctiveTrigger(MetricTrigger('/cb/a'), "
            "MetricTrigger('/cb/b'), MetricTrigger('/cb/sub/c')), CappedTrigger)");
  // Before the first allowed run: refused, nothing to deliver.
  clock.SetTime(absl::FromUnixSeconds(995));
  // Nothing has run yet, so a refused collection has no kept snapshot to deliver.
  EXPECT_THAT(Collect(set_, {""}), IsEmpty());
  EXPECT_EQ(runs_, 0);
  struct Step {
    int64_t at_secs;
    std::vector<std::string> names;
    int runs_after;
    std::vector<Delivered> delivered;
  };
  // After the run at 1000 with a 10 s interval, 1005 and 1009 fall inside the interval and 1010 -
  // 1000 = 10 reaches it. The /other step at 1010 must leave the allowance untouched, or the
  // following /cb/a step would be refused.
  const Step steps[] = {
      // Allowed: runs and keeps its snapshot.
      {1000, {""}, 1, {{"/cb/a", "1", start}, {"/cb/b", "11", start}, {"/cb/sub/c", "21", start}}},
      // Refused: the kept values, with that run's start time.
      {1005, {"/cb/b"}, 1, {{"/cb/b", "11", start}}},
      {1009, {""}, 1, {{"/cb/a", "1", start}, {"/cb/b", "11", start}, {"/cb/sub/c", "21", start}}},
      // Not covering the metrics: the capper is not asked.
      {1010, {"/other"}, 1, {}},
      // Allowed again: a new run replaces the kept one.
      {1010, {"/cb/a"}, 2, {{"/cb/a", "2", start}}},
      {1011, {"/cb/sub/c"}, 2, {{"/cb/sub/c", "22", start}}},
  };
  for (const Step& step : steps) {
    clock.SetTime(absl::FromUnixSeconds(step.at_secs));
    EXPECT_EQ(Collect(set_, step.names), step.delivered) << step.at_secs;
    EXPECT_EQ(runs_, step.runs_after) << step.at_secs;
    // The kept snapshot, and nothing else, outlives the collection.
    EXPECT_EQ(internal::LiveTriggerSnapshotsForTesting(), baseline_snapshots_ + 1);
  }
}

TEST_F(CallbackTriggerTest, StartTimeFromTheOptionsOrTheClock) {
  util::FakeClock clock(absl::UnixEpoch() + absl::Milliseconds(1500));
  struct Case {
    CallbackTrigger::Options options;
    int64_t start;
  };
  // 1.5 s after the epoch is 1,500,000 microseconds. An explicit start time wins over the clock,
  // and 0 is taken as given, unlike -1.
  const Case cases[] = {
      {{.clock = &clock}, 1500000},
      {{.start_timestamp = 42, .clock = &clock}, 42},
      {{.start_timestamp = 0}, 0},
  };
  for (const Case& c : cases) {
    MakeTrigger(c.options);
    EXPECT_EQ(trigger_->start_timestamp(), c.start);
    EXPECT_EQ(Collect(set_, {"/cb/a"}), (std::vector<Delivered>{{"/cb/a", "1", c.start}}));
    // Resetting both the trigger and runs_ makes the next case's first run deliver "1" again, from
    // a fresh trigger.
    trigger_.reset();
    runs_ = 0;
  }
  // Without a clock: the metrics clock's now at construction.
  const int64_t before = internal::Now();
  MakeTrigger({});
  // The real clock keeps moving, so only bounds taken before and after construction can be
  // checked.
  EXPECT_GE(trigger_->start_timestamp(), before);
  EXPECT_LE(trigger_->start_timestamp(), internal::Now());
}

TEST_F(CallbackTriggerTest, TheMetricsClockOverrideDrivesTheCapper) {
  util::FakeClock clock(absl::FromUnixSeconds(2000));
  // With no clock in the options, the installed override supplies both the start time and the
  // capper's time.
  util::Clock* previous = internal::SetClockOverride(&clock);
  MakeTrigger({.min_interval_secs = 60});
  EXPECT_EQ(trigger_->start_timestamp(), int64_t{2000} * 1000000);
  Collect(set_, {""});
  clock.Advance(absl::Seconds(59));
  Collect(set_, {""});
  // 59 s is under the 60 s interval, so the second collection reuses the kept run; one more second
  // allows a new run.
  EXPECT_EQ(runs_, 1);
  clock.Advance(absl::Seconds(1));
  Collect(set_, {""});
  EXPECT_EQ(runs_, 2);
  // The trigger is destroyed before the previous override is restored and before the fake clock
  // leaves scope.
  trigger_.reset();
  internal::SetClockOverride(previous);
}

TEST_F(CallbackTriggerTest, EachSetIsOneCellAndAnUnsetMetricHasNone) {
  trigger_ = std::make_unique<CallbackTrigger>(
      [this] {
        a_.Set(1);
        a_.Set(-1234);
      },
      CallbackTrigger::Options{.start_timestamp = 7}, std::vector<GenericMetric*>{&a_, &b_});
  // Two Sets in one run give two cells, in the order set. b_ is bound to the trigger but never
  // set, so it delivers no cell.
  EXPECT_EQ(Collect(set_, {""}),
            (std::vector<Delivered>{{"/cb/a", "1", 7}, {"/cb/a", "-1234", 7}}));
  // The temporary cells read as int64 cells.
  std::vector<std::string> grouped;
  set_.VisitMetric("/cb/a", [&grouped](GenericMetric* metric) {
    EXPECT_EQ(metric->value_type()->TypeName(), "long");
    ForEachCellOf(*metric, [&grouped, metric](const GenericCell* cell) {
      EXPECT_EQ(cell->metric(), metric);
      EXPECT_TRUE(cell->HasValue());
      EXPECT_EQ(cell->ValueTimestamp(), 0);
      EXPECT_THAT(cell->GetFieldValues(), IsEmpty());
      int64_t timestamp = -1;
      grouped.push_back(cell->ToGroupedString(&timestamp));
      // A long output has no timestamp of its own, so both ValueTimestamp and the grouped form
      // report 0.
      EXPECT_EQ(timestamp, 0);
      StreamValue value;
      cell->ToStreamValue(&value);
      EXPECT_TRUE(value.has_int64_value());
      EXPECT_FALSE(value.has_timestamp());
    });
  });
  // The grouped form inserts thousands separators: -1234 prints as "-1,234".
  EXPECT_THAT(grouped, ElementsAre("1", "-1,234"));
  // Outside a collection, a callback metric has no cell.
  std::vector<const GenericCell*> cells;
  // With no collection under way there is no current index on this thread, so ForEachCell finds no
  // outputs.
  ForEachCellOf(a_, [&cells](const GenericCell* cell) { cells.push_back(cell); });
  EXPECT_THAT(cells, IsEmpty());
}

TEST_F(CallbackTriggerTest, CallbackIdsFollowConstructionOrder) {
  EXPECT_EQ(b_.callback_id(), a_.callback_id() + 1);
  EXPECT_EQ(c_.callback_id(), a_.callback_id() + 2);
  // Other tests in the process also construct callback metrics, so only the offsets between a_, b_
  // and c_, built in member order, are fixed.
  EXPECT_GE(a_.callback_id(), 0);
}

TEST_F(CallbackTriggerTest, WithoutMetricsTheTriggerLogsAndNeverRuns) {
  base_logging::LogCapture capture;
  // With no metric there is no set to register in, so no collection can ever reach this trigger.
  CallbackTrigger lonely([this] { ++runs_; }, {}, {});
  std::vector<base_logging::LogCapture::Entry> entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, base_logging::ERROR);
  EXPECT_EQ(entries[0].message, "CallbackTrigger cannot be registered without a metric.");
  EXPECT_EQ(lonely.trigger(), nullptr);
  EXPECT_THAT(lonely.sets(), IsEmpty());
  EXPECT_FALSE(lonely.WouldTrigger(std::vector<absl::string_view>{""}));
  Collect(set_, {""});
  EXPECT_EQ(runs_, 0);
}

TEST_F(CallbackTriggerTest, ANonStrictSetOfAnUncoveredMetricIsRecorded) {
  // The trigger covers /cb/a only; its callback sets /cb/b too.
  trigger_ = std::make_unique<CallbackTrigger>(
      [this] {
        a_.Set(1);
        b_.Set(2);
      },
      CallbackTrigger::Options{.start_timestamp = 3}, std::vector<GenericMetric*>{&a_});
  // Collecting everything fires the trigger through /cb/a, and the uncovered Set of /cb/b is
  // delivered along with it.
  EXPECT_EQ(Collect(set_, {""}), (std::vector<Delivered>{{"/cb/a", "1", 3}, {"/cb/b", "2", 3}}));
  // Asking for /cb/b alone does not fire a trigger that covers only /cb/a, so nothing is recorded
  // for it.
  EXPECT_THAT(Collect(set_, {"/cb/b"}), IsEmpty());
}

TEST_F(CallbackTriggerTest, AVisitFromAVisitorKeepsTheEnclosingVisitsValues) {
  MakeTrigger({.start_timestamp = 5});
  MetricSet inner_set;
  CallbackMetric<long> d(MetricOptions("/inner/d", &inner_set), TestMetadata());
  int inner_runs = 0;
  CallbackTrigger inner([&] { d.Set(++inner_runs * 100); }, {.start_timestamp = 6}, {&d});

  std::vector<Delivered> outer_cells;
  std::vector<Delivered> inner_cells;
  const std::vector<std::string> all = {""};
  set_.VisitMetrics(all, [&](GenericMetric* metric) {
    ForEachCellOf(*metric, [&](const GenericCell* cell) {
      // A visit of another set, and one of this set, from inside the
      // delivery of the first cell.
      if (outer_cells.empty()) {
        // Both nested visits get indices of their own. The second one reruns the outer callback,
        // which is why runs_ ends at 2 while the outer cells still show run 1's values.
        inner_cells = Collect(inner_set, {""});
        Collect(set_, {"/cb/b"});
      }
      outer_cells.push_back({metric->name(), cell->ToString(), cell->StartTimestamp()});
    });
  });
  EXPECT_EQ(outer_cells, (std::vector<Delivered>{
                             {"/cb/a", "1", 5}, {"/cb/b", "11", 5}, {"/cb/sub/c", "21", 5}}));
  EXPECT_EQ(inner_cells, (std::vector<Delivered>{{"/inner/d", "100", 6}}));
  EXPECT_EQ(runs_, 2);
  // Every snapshot is gone: nothing leaks (LeakSanitizer checks the rest
  // at exit).
  EXPECT_EQ(internal::LiveTriggerSnapshotsForTesting(), baseline_snapshots_);
  // The thread's state is back to idle: a collection outside reads nothing.
  std::vector<const GenericCell*> cells;
  ForEachCellOf(a_, [&cells](const GenericCell* cell) { cells.push_back(cell); });
  EXPECT_THAT(cells, IsEmpty());
}

TEST_F(CallbackTriggerTest, ANestedCollectionThatRunsNoCallbackPasses) {
  MetricSet plain_set;
  Counter<> counter(MetricOptions("/plain/counter", &plain_set), TestMetadata());
  std::vector<Delivered> nested;
  trigger_ = std::make_unique<CallbackTrigger>(
      [&] {
        // No trigger fires: one set has none, the other is asked for a
        // name the trigger does not cover.
        nested = Collect(plain_set, {""});
        // Neither nested collection fires a trigger, so neither reaches the check against
        // collecting inside a callback.
        Collect(set_, {"/other"});
        a_.Set(1);
      },
      CallbackTrigger::Options{.start_timestamp = 1}, std::vector<GenericMetric*>{&a_});
  EXPECT_EQ(Collect(set_, {"/cb/a"}), (std::vector<Delivered>{{"/cb/a", "1", 1}}));
  ASSERT_EQ(nested.size(), 1u);
  // A fresh counter reads 0.
  EXPECT_EQ(nested[0].text, "0");
}

TEST_F(CallbackTriggerTest, ThreadsCollectIndependently) {
  util::FakeClock clock(absl::FromUnixSeconds(1000));
  std::atomic<int> runs{0};
  trigger_ = std::make_unique<CallbackTrigger>(
      [&] {
        const int run = ++runs;
        a_.Set(run);
        b_.Set(run);
      },
      CallbackTrigger::Options{.start_timestamp = 9}, std::vector<GenericMetric*>{&a_, &b_});
  // A capped trigger over /cb/sub/c, which fires only once: every later
  // collection delivers its kept run.
  std::atomic<int> capped_runs{0};
  CallbackTrigger capped([&] { c_.Set(++capped_runs); },
                         {.min_interval_secs = 3600, .start_timestamp = 9, .clock = &clock}, {&c_});
  // The capped run happens here, before the threads start.
  ASSERT_EQ(Collect(set_, {"/cb/sub/c"}).size(), 1u);
  constexpr int kThreads = 4;
  constexpr int kCollections = 200;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCollections; ++i) {
        const std::vector<Delivered> cells = Collect(set_, {""});
        // One run's values: /cb/a and /cb/b agree, /cb/sub/c is the kept 1.
        if (cells.size() != 3 || cells[0].text != cells[1].text || cells[2].text != "1") {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Each of the 4 × 200 = 800 collections runs the uncapped callback exactly once.
  EXPECT_EQ(runs.load(), kThreads * kCollections);
  EXPECT_EQ(capped_runs.load(), 1);
}

TEST_F(CallbackTriggerTest, TheVerboseLogTimesEachComputation) {
  MakeTrigger({});
  // The vmodule flag is saved so it can be restored. Logging stays quiet at the default, as the
  // first collection shows.
  const std::string vmodule = absl::GetFlag(FLAGS_vmodule);
  base_logging::LogCapture capture;
  Collect(set_, {""});
  EXPECT_THAT(capture.entries(), IsEmpty());
  absl::SetFlag(&FLAGS_vmodule, "callbackmetric=1");
  // Even a collection that fires no trigger logs one timing line for ComputeValuesForThisThread.
  Collect(set_, {"/other"});
  absl::SetFlag(&FLAGS_vmodule, vmodule);
  const std::vector<base_logging::LogCapture::Entry> entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, base_logging::INFO);
  EXPECT_THAT(entries[0].message, testing::StartsWith("ComputeValuesForThisThread() took "));
}

using CallbackTriggerDeathTest = CallbackTriggerTest;

TEST_F(CallbackTriggerDeathTest, SettingOutsideACallbackEndsTheProcess) {
  EXPECT_DEATH(a_.Set(1),
               "Check failed: buffer != nullptr : CallbackMetric '/cb/a' can only be set within a "
               "callback registered with a CallbackTrigger\\.");
}

TEST_F(CallbackTriggerDeathTest, ACollectionReachingATriggerInsideACallbackEndsTheProcess) {
  MetricSet other_set;
  CallbackMetric<long> d(MetricOptions("/other/d", &other_set), TestMetadata());
  // Covering /other/d, this trigger fires when the nested collection asks for everything, which is
  // what reaches the check.
  CallbackTrigger other([&] { d.Set(1); }, {}, {&d});
  trigger_ = std::make_unique<CallbackTrigger>([&] { Collect(other_set, {""}); },
                                               CallbackTrigger::Options(),
                                               std::vector<GenericMetric*>{&a_});
  EXPECT_DEATH(Collect(set_, {""}),
               "Check failed: current_callbacktrigger->get\\(\\) == nullptr : Metric collection "
               "cannot be started within a callback registered with a CallbackTrigger\\.");
}

TEST_F(CallbackTriggerDeathTest, RegisteringATriggerTwiceEndsTheProcess) {
  MakeTrigger({});
  // MakeTrigger already registered trigger_ in set_, so a second AddTrigger of the same trigger
  // fails the set's check.
  EXPECT_DEATH(set_.AddTrigger(trigger_.get()), "Check failed: p\\.second");
}

TEST_F(CallbackTriggerDeathTest, StrictChecks) {
  MetricSet other_set;
  CallbackMetric<long> elsewhere(MetricOptions("/other/e", &other_set), TestMetadata());
  // The strict flag is set inside the death statement, so only the dying child process sees it and
  // the test process keeps the default.
  EXPECT_DEATH(
      {
        FLAGS_vantrix_strict_sanity_checks = true;
        CallbackTrigger lonely([] {}, {}, {});
      },
      "CallbackTrigger cannot be registered without a metric\\.");
  EXPECT_DEATH(
      {
        FLAGS_vantrix_strict_sanity_checks = true;
        CallbackTrigger split([] {}, {}, {&a_, &elsewhere});
      },
      "Check failed: EqualMetricSets\\(metric_sets, sets\\) : CallbackTrigger must be bound to "
      "one set of MetricSet: '/cb/a' and '/other/e' are bound to different sets of MetricSet\\.");
  EXPECT_DEATH(
      {
        FLAGS_vantrix_strict_sanity_checks = true;
        CallbackTrigger uncovered([this] { b_.Set(1); }, {}, {&a_});
        Collect(set_, {"/cb/a"});
      },
      "Check failed: current_callbacktrigger->get\\(\\)->WouldTrigger\\(patterns\\) : "
      "CallbackMetric '/cb/b' can only be set within a callback registered with a "
      "CallbackTrigger which triggers when '/cb/b' is collected\\.");
}

TEST_F(CallbackTriggerTest, StrictChecksPassForWellFormedTriggers) {
  // Here the flag is set in the test process itself and turned off at the end; EXPECT failures do
  // not skip that reset.
  FLAGS_vantrix_strict_sanity_checks = true;
  // Metrics in the same sets, listed in another order.
  MetricSet second;
  // x and y belong to the same two sets, listed in opposite orders, so the strict set comparison
  // must ignore order.
  CallbackMetric<long> x(MetricOptions("/two/x", &set_).AddMetricSet(&second), TestMetadata());
  CallbackMetric<long> y(MetricOptions("/two/y", &second).AddMetricSet(&set_), TestMetadata());
  {
    CallbackTrigger both(
        [&] {
          x.Set(1);
          y.Set(2);
        },
        {.start_timestamp = 4}, {&x, &y});
    // sets() follows the order of the first metric, x.
    EXPECT_THAT(both.sets(), ElementsAre(&set_, &second));
    EXPECT_EQ(Collect(second, {""}),
              (std::vector<Delivered>{{"/two/x", "1", 4}, {"/two/y", "2", 4}}));
  }
  FLAGS_vantrix_strict_sanity_checks = false;
}

}  // namespace
}  // namespace monitoring::vantrix
