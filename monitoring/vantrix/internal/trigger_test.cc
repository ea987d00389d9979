/*
 * Tests each trigger kind using a fixture that builds metric triggers from counters in its own
 * MetricSet, and capped triggers on a fake clock starting at 1000 s. Table cases compare
 * ShouldTrigger with WouldTrigger, step tests show when a capper's allowance is consumed through a
 * compound, and death tests cover each construction rule.
 */
#include "monitoring/vantrix/internal/trigger.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/internal/metricset.h"
#include "util/time/fake_clock.h"

namespace monitoring::vantrix::internal {
namespace {

using Patterns = std::vector<absl::string_view>;

// Metrics to build metric triggers from; only their names matter.
class TriggerTest : public ::testing::Test {
 protected:
  // Each counter stays in metrics_ for the fixture's lifetime. Because metrics_ is declared after
  // set_, the counters are destroyed before the set they were built with.
  std::unique_ptr<Trigger> For(const char* name) {
    metrics_.push_back(
        std::make_unique<Counter<>>(MetricOptions(name, &set_), Metadata("A trigger's metric.")));
    return std::make_unique<MetricTrigger>(*metrics_.back());
  }

  // A capped trigger on clock_, which starts at 1000 s.
  std::unique_ptr<CappedTrigger> Capped(double interval_secs) {
    auto capped = std::make_unique<CappedTrigger>(interval_secs);
    // Replaces the capper's real-time clock with clock_, so the test decides when each interval
    // has passed.
    capped->capper()->SetClock(&clock_);
    return capped;
  }

  // Moves each argument in order, converting unique_ptr<T> to unique_ptr<Trigger>. An initializer
  // list cannot be used, because its elements are const and a unique_ptr cannot be copied out of
  // it.
  template <typename... T>
  static std::vector<std::unique_ptr<Trigger>> List(std::unique_ptr<T>... triggers) {
    std::vector<std::unique_ptr<Trigger>> list;
    (list.push_back(std::move(triggers)), ...);
    return list;
  }

  util::FakeClock clock_{absl::FromUnixSeconds(1000)};
  MetricSet set_;
  std::vector<std::unique_ptr<Counter<>>> metrics_;
};

TEST_F(TriggerTest, AMetricTriggerMatchesItsNameAndTheDirectoriesAboveIt) {
  std::unique_ptr<Trigger> trigger = For("/a/b");
  struct Case {
    Patterns patterns;
    bool fires;
  };
  // For "/a/b", "/" is a directory prefix of any name starting with "/". "a/b" neither equals the
  // name nor ends in "/", and an empty list has nothing to match. In a list, one covering pattern
  // is enough.
  const Case cases[] = {
      {{""}, true},    {{"/"}, true},          {{"/a/"}, true},        {{"/a/b"}, true},
      {{"/a"}, false}, {{"/a/b/"}, false},     {{"/a/bc"}, false},     {{"/b/"}, false},
      {{}, false},     {{"/x", "/a/b"}, true}, {{"/x", "/y/"}, false}, {{"a/b"}, false},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(c.patterns);
    EXPECT_EQ(trigger->ShouldTrigger(c.patterns), c.fires) << shown;
    EXPECT_EQ(trigger->WouldTrigger(c.patterns), c.fires) << shown;
  }
  EXPECT_TRUE(trigger->IsIdempotent());
  EXPECT_EQ(trigger->DebugString(), "MetricTrigger('/a/b')");
}

TEST_F(TriggerTest, ACappedTriggerFiresOncePerInterval) {
  std::unique_ptr<CappedTrigger> capped = Capped(10);
  const Patterns none;
  EXPECT_FALSE(capped->IsIdempotent());
  EXPECT_EQ(capped->DebugString(), "CappedTrigger");
  // Each step: time since the start, then what ShouldTrigger answers.
  struct Step {
    absl::Duration at;
    bool fires;
  };
  const Step steps[] = {
      {absl::ZeroDuration(), true},
      {absl::Seconds(5), false},
      {absl::Seconds(10) - absl::Microseconds(1), false},
      // 50 µs late: within the 100 µs tolerance, so the next slot follows
      // this one's schedule (20 s), not now + 10 s.
      {absl::Seconds(10) + absl::Microseconds(50), true},
      {absl::Seconds(20) - absl::Microseconds(1), false},
      {absl::Seconds(20), true},
      // A long pause: the schedule restarts from now (45 s, next 55 s).
      {absl::Seconds(45), true},
      {absl::Seconds(54), false},
      {absl::Seconds(55), true},
  };
  const absl::Time start = clock_.Now();
  for (const Step& step : steps) {
    clock_.SetTime(start + step.at);
    // A capped trigger's WouldTrigger is true both before and after each evaluation, whether or
    // not that evaluation used the allowance.
    EXPECT_TRUE(capped->WouldTrigger(none)) << step.at;
    EXPECT_EQ(capped->ShouldTrigger(none), step.fires) << step.at;
    EXPECT_TRUE(capped->WouldTrigger(none)) << step.at;
  }
}

TEST_F(TriggerTest, AConjunctionAsksTheCapperOnlyWhenTheMetricMatches) {
  // The metric trigger comes first, so ShouldTrigger reaches the capper only once "/x" has
  // matched. Reversing the order would fail the constructor's check.
  ConjunctiveTrigger trigger(List(For("/x"), Capped(10)));
  EXPECT_FALSE(trigger.IsIdempotent());
  EXPECT_EQ(trigger.DebugString(), "ConjunctiveTrigger(MetricTrigger('/x'), CappedTrigger)");
  const Patterns other = {"/y"};
  const Patterns x = {"/x"};
  // Not matching: false, and the capper's first allowance is kept.
  EXPECT_FALSE(trigger.ShouldTrigger(other));
  EXPECT_FALSE(trigger.WouldTrigger(other));
  EXPECT_TRUE(trigger.ShouldTrigger(x));
  // Allowance used: WouldTrigger answers from the metric trigger alone.
  EXPECT_FALSE(trigger.ShouldTrigger(x));
  EXPECT_TRUE(trigger.WouldTrigger(x));
  // Ten seconds after the allowance was taken, the next slot is open.
  clock_.Advance(absl::Seconds(10));
  EXPECT_TRUE(trigger.ShouldTrigger(x));
}

TEST_F(TriggerTest, ADisjunctionAsksItsStatefulPartFirst) {
  DisjunctiveTrigger trigger(List(Capped(10), For("/a"), For("/b")));
  EXPECT_FALSE(trigger.IsIdempotent());
  EXPECT_EQ(trigger.DebugString(),
            "DisjunctiveTrigger(CappedTrigger, MetricTrigger('/a'), MetricTrigger('/b'))");
  const Patterns other = {"/c"};
  const Patterns b = {"/b"};
  // The capper fires whatever the patterns, and is consumed.
  EXPECT_TRUE(trigger.ShouldTrigger(other));
  // The capper now denies and neither "/a" nor "/b" matches "/c", so the disjunction is false.
  // Next, "/b" matches even though the capper still denies.
  EXPECT_FALSE(trigger.ShouldTrigger(other));
  EXPECT_TRUE(trigger.ShouldTrigger(b));
  // WouldTrigger skips the capper.
  EXPECT_FALSE(trigger.WouldTrigger(other));
  EXPECT_TRUE(trigger.WouldTrigger(b));
}

TEST_F(TriggerTest, DisjunctionsAndConjunctionsOfMetricTriggers) {
  DisjunctiveTrigger any(List(For("/a"), For("/b")));
  ConjunctiveTrigger all(List(For("/c/d"), For("/c/e")));
  EXPECT_TRUE(any.IsIdempotent());
  EXPECT_TRUE(all.IsIdempotent());
  EXPECT_EQ(any.DebugString(), "DisjunctiveTrigger(MetricTrigger('/a'), MetricTrigger('/b'))");
  struct Case {
    Patterns patterns;
    bool any_fires;
    bool all_fire;
  };
  // "/c/" is a directory prefix of both "/c/d" and "/c/e", so it satisfies the conjunction alone.
  // With two patterns, each sub-trigger finds its own, while "/c/d" alone leaves "/c/e" unmatched.
  const Case cases[] = {
      {{"/a"}, true, false},  {{"/b"}, true, false}, {{"/c/d"}, false, false},
      {{"/c/"}, false, true}, {{""}, true, true},    {{"/c/d", "/c/e"}, false, true},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(c.patterns);
    EXPECT_EQ(any.ShouldTrigger(c.patterns), c.any_fires) << shown;
    EXPECT_EQ(any.WouldTrigger(c.patterns), c.any_fires) << shown;
    EXPECT_EQ(all.ShouldTrigger(c.patterns), c.all_fire) << shown;
    EXPECT_EQ(all.WouldTrigger(c.patterns), c.all_fire) << shown;
  }
}

TEST_F(TriggerTest, EmptyCompoundTriggers) {
  // With no sub-triggers, the disjunction's loop finds no true and the conjunction's loop finds no
  // false.
  DisjunctiveTrigger none({});
  ConjunctiveTrigger all({});
  const Patterns patterns = {""};
  EXPECT_TRUE(none.IsIdempotent());
  EXPECT_TRUE(all.IsIdempotent());
  EXPECT_FALSE(none.ShouldTrigger(patterns));
  EXPECT_FALSE(none.WouldTrigger(patterns));
  EXPECT_TRUE(all.ShouldTrigger(patterns));
  EXPECT_TRUE(all.WouldTrigger(patterns));
  EXPECT_EQ(none.DebugString(), "DisjunctiveTrigger()");
  EXPECT_EQ(all.DebugString(), "ConjunctiveTrigger()");
}

// A stateful trigger that leaves WouldTrigger to the base.
class CountingTrigger final : public Trigger {
 public:
  bool IsIdempotent() const override { return false; }
  bool ShouldTrigger(TriggerPatterns) override { return ++count_ == 1; }
  std::string DebugString() const override { return "CountingTrigger"; }

 private:
  int count_ = 0;
};

using TriggerDeathTest = TriggerTest;

TEST_F(TriggerDeathTest, MalformedTriggersEndTheProcess) {
  // Zero gives the capper an infinite rate, which its own check accepts, so the constructor's
  // check fails. -1 gives a rate of -1 and fails inside the capper.
  EXPECT_DEATH(CappedTrigger(0), "Check failed: min_interval_secs > 0.0 \\(0 vs\\. 0\\)");
  EXPECT_DEATH(CappedTrigger(-1), "Check failed: per_sec > 0.0");
  // The third element is the second stateful one, so the shared check fails before the position
  // check is reached.
  EXPECT_DEATH(ConjunctiveTrigger(List(Capped(1), For("/a"), Capped(2))),
               "Check failed: !has_state : At most one stateful trigger allowed in compound "
               "trigger\\.");
  // The capper sits last in a disjunction, so front() is a metric trigger.
  EXPECT_DEATH(
      DisjunctiveTrigger(List(For("/a"), Capped(1))),
      "Check failed: IsIdempotent\\(\\) \\|\\| !triggers\\.front\\(\\)->IsIdempotent\\(\\) "
      ": Stateful trigger must be evaluated first in disjunctive trigger\\.");
  // The capper sits first in a conjunction, so back() is a metric trigger.
  EXPECT_DEATH(ConjunctiveTrigger(List(Capped(1), For("/a"))),
               "Check failed: IsIdempotent\\(\\) \\|\\| !triggers\\.back\\(\\)->IsIdempotent\\(\\) "
               ": Stateful trigger must be evaluated last in conjunctive trigger\\.");
  // CountingTrigger keeps the base WouldTrigger, whose check rejects a stateful trigger before
  // ShouldTrigger runs.
  EXPECT_DEATH(CountingTrigger().WouldTrigger(Patterns{""}), "Check failed: IsIdempotent\\(\\)");
}

}  // namespace
}  // namespace monitoring::vantrix::internal
