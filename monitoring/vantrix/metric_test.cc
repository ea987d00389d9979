/*
 * Tests Metric<long> and Metric<std::string> by reading their single cell the way a collector
 * does. Read gathers every view of a cell into a Reading, and ExpectReadings applies scripted
 * changes in order, checking the reading after each one, so every case starts from the state the
 * previous case left. Tests whose readings depend on the current time install a fake clock through
 * SetClockOverride and restore the previous clock at the end. RaceSourcesAgainstSets has readers
 * run while a writer keeps replacing a value source with a plain set.
 */
#include "monitoring/vantrix/metric.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/internal/metricset.h"
#include "monitoring/vantrix/internal/standard_data_source.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/metric_test_util.h"
#include "util/time/fake_clock.h"

namespace monitoring::vantrix {
namespace {

using metric_testing::ForEachCellOf;
using metric_testing::OnlyCell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixed line and file make the metadata of every test metric equal.
Metadata TestMetadata() { return Metadata("A test metric.", 11, "F"); }

// What a collector reads of a cell.
struct Reading {
  std::string text;
  std::string grouped;
  int64_t grouped_timestamp;  // -1: left untouched
  bool has_value;
  int64_t value_timestamp;
  std::string exported;  // the StreamValue in text form

  // Defaulted equality lets EXPECT_EQ compare whole readings, and operator<< prints both sides on
  // failure.
  friend bool operator==(const Reading&, const Reading&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Reading& r) {
    return os << "{" << r.text << " | " << r.grouped << " @" << r.grouped_timestamp << " | "
              << (r.has_value ? "has value" : "no value") << " @" << r.value_timestamp << " | "
              << r.exported << "}";
  }
};

Reading Read(const GenericCell& cell) {
  Reading r;
  r.text = cell.ToString();
  // Presetting -1 makes a cell that leaves the timestamp alone show up as -1, as a new cell does.
  r.grouped_timestamp = -1;
  r.grouped = cell.ToGroupedString(&r.grouped_timestamp);
  r.has_value = cell.HasValue();
  r.value_timestamp = cell.ValueTimestamp();
  StreamValue value;
  cell.ToStreamValue(&value);
  r.exported = value.ShortDebugString();
  return r;
}

// A change of a cell, and what the cell reads after it.
struct ReadingCase {
  const char* what;
  std::function<void()> set;
  Reading expected;
};

// Applies the cases in order to `cell`, checking each reading.
void ExpectReadings(const GenericCell& cell, const std::vector<ReadingCase>& cases) {
  for (const ReadingCase& c : cases) {
    c.set();
    EXPECT_EQ(Read(cell), c.expected) << c.what;
    // A field-less metric's cell has no field values in any state, so this is checked after every
    // change.
    EXPECT_THAT(cell.GetFieldValues(), IsEmpty()) << c.what;
  }
}

// A value source for tests: a constant.
template <typename T>
class ConstantSource final : public internal::ValueSource<T> {
 public:
  explicit ConstantSource(T value) : value_(std::move(value)) {}
  // Returns the stored value unchanged on every call, so a reading taken through this source
  // always gives the same value.
  T Get() const override { return value_; }

 private:
  const T value_;
};

TEST(Int64MetricTest, CellStates) {
  // The clock matters only for source-backed values; 123456789 is the time the source case
  // reports.
  util::FakeClock clock(absl::FromUnixMicros(123456789));
  util::Clock* previous = internal::SetClockOverride(&clock);
  MetricSet set;
  Metric<long> metric(MetricOptions("/metric/int64", &set), TestMetadata());
  internal::StaticCell<long>* cell = metric.cell();
  // OnlyCell must find exactly the cell that cell() returns. In the cases that follow, null at 5
  // has a value but ValueTimestamp 0, grouping adds thousands separators (-1,234,567), and time 0
  // drops the timestamp from the export.
  ASSERT_EQ(OnlyCell(metric), cell);
  ExpectReadings(
      *cell,
      {
          {"new", [] {}, {"(undefined)", "(undefined)", -1, false, 0, ""}},
          {"null at 5",
           [&] { cell->SetNullForTesting(5); },
           {"(null)", "(null)", 5, true, 0, "timestamp: 5"}},
          {"42 at 7",
           [&] { cell->SetForTesting(42, 7); },
           {"42", "42", 7, true, 7, "timestamp: 7 int64_value: 42"}},
          {"-1234567 at 0",
           [&] { cell->SetForTesting(-1234567, 0); },
           {"-1234567", "-1,234,567", 0, true, 0, "int64_value: -1234567"}},
          {"source",
           [&] { cell->SetSourceForTesting(std::make_shared<ConstantSource<long>>(1000)); },
           {"1000", "1,000", 123456789, true, 123456789, "timestamp: 123456789 int64_value: 1000"}},
          {"set after a source",
           [&] { cell->SetForTesting(3, 9); },
           {"3", "3", 9, true, 9, "timestamp: 9 int64_value: 3"}},
      });
  // Restores the previous override so that later tests see their own clock.
  internal::SetClockOverride(previous);
}

TEST(StringMetricTest, CellStates) {
  util::FakeClock clock(absl::FromUnixMicros(777));
  util::Clock* previous = internal::SetClockOverride(&clock);
  MetricSet set;
  Metric<std::string> metric(MetricOptions("/metric/string", &set), TestMetadata());
  internal::StaticCell<std::string>* cell = metric.cell();
  // The string cell's grouped form is preformatted HTML with <, >, & and ' escaped. Unlike the
  // long cell, its null at 4 exports nothing, not even the timestamp.
  ASSERT_EQ(OnlyCell(metric), cell);
  ExpectReadings(
      *cell,
      {
          {"new", [] {}, {"(undefined)", "(undefined)", -1, false, 0, ""}},
          {"abc at 0",
           [&] { metric.Set("abc", 0); },
           {"abc", "<pre class='inline'>abc</pre>", 0, true, 0, "string_value: \"abc\""}},
          {"markup at 12",
           [&] { metric.Set("a <b>\n & 'c'", 12); },
           {"a <b>\n & 'c'", "<pre class='inline'>a &lt;b&gt;\n &amp; &#39;c&#39;</pre>", 12, true,
            12, "timestamp: 12 string_value: \"a <b>\\n & \\'c\\'\""}},
          {"null at 4", [&] { cell->SetNullForTesting(4); }, {"(null)", "(null)", 4, true, 0, ""}},
          {"source",
           [&] {
             // A source makes reads report the clock time, 777; the Set that follows replaces the
             // source.
             cell->SetSourceForTesting(std::make_shared<ConstantSource<std::string>>("from"));
           },
           {"from", "<pre class='inline'>from</pre>", 777, true, 777,
            "timestamp: 777 string_value: \"from\""}},
          {"set after a source",
           [&] { metric.Set("", 3); },
           {"", "<pre class='inline'></pre>", 3, true, 3, "timestamp: 3 string_value: \"\""}},
      });
  // GetValue: nothing, a null (with its time), a value.
  std::string value = "kept";
  int64_t time = -1;
  // For GetValue a null is no value, yet it still reports its time, 6, and leaves the value
  // unchanged.
  cell->SetNullForTesting(6);
  EXPECT_FALSE(cell->GetValue(&value, &time));
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(time, 6);
  metric.Set("v", 8);
  EXPECT_TRUE(cell->GetValue(&value, &time));
  EXPECT_EQ(value, "v");
  EXPECT_EQ(time, 8);
  // A cell that was never set leaves both outputs untouched, so time stays -1.
  Metric<std::string> fresh(MetricOptions("/metric/fresh", &set), TestMetadata());
  time = -1;
  EXPECT_FALSE(fresh.cell()->GetValue(&value, &time));
  EXPECT_EQ(time, -1);
  internal::SetClockOverride(previous);
}

TEST(MetricTest, ValueTypesVisitsAndHooks) {
  MetricSet set;
  Metric<long> number(MetricOptions("/metric/number", &set), TestMetadata());
  Metric<std::string> text(MetricOptions("/metric/text", &set), TestMetadata());
  EXPECT_EQ(number.value_type()->TypeName(), "long");
  EXPECT_EQ(number.value_type()->EncodedType(), Types::VALUETYPE_INT64);
  EXPECT_EQ(text.value_type()->TypeName(), "string");
  EXPECT_EQ(text.value_type()->EncodedType(), Types::VALUETYPE_STRING);
  // Pins the numeric value of the string value type at 5.
  EXPECT_EQ(Types::VALUETYPE_STRING, 5);
  Metric<long> other(MetricOptions("/metric/other", &set), TestMetadata());
  // Value types are per-type singletons: two Metric<long> share one pointer.
  EXPECT_EQ(other.value_type(), number.value_type());
  std::string html;
  // Neither metric installs a sample hook, so RunSampleHook returns false and writes no HTML.
  EXPECT_FALSE(number.RunSampleHook(number.cell(), &html));
  EXPECT_FALSE(text.RunSampleHook(text.cell(), &html));
  EXPECT_EQ(html, "");
  // Installed and visited as any metric; a new cell reads as undefined.
  EXPECT_THAT(metric_testing::CellTexts(&set, "/metric/number"), ElementsAre("(undefined)"));
  EXPECT_THAT(metric_testing::CellTexts(&set, "/metric/text"), ElementsAre("(undefined)"));
}

TEST(MetricTest, CellsStartAtConstructionWhenCumulative) {
  util::FakeClock clock(absl::FromUnixMicros(5000));
  util::Clock* previous = internal::SetClockOverride(&clock);
  MetricSet set;
  Metric<long> cumulative(MetricOptions("/metric/cumulative", &set),
                          Metadata("Cumulative.").SetCumulative());
  // The cumulative cell starts at its metric's construction time, 5000; the gauge, built 10 µs
  // later, starts at 5010.
  clock.Advance(absl::Microseconds(10));
  Metric<long> gauge(MetricOptions("/metric/gauge", &set), TestMetadata());
  clock.Advance(absl::Microseconds(10));
  EXPECT_EQ(cumulative.cell()->StartTimestamp(), 5000);
  // A gauge's cell starts with its metric's last-modified time.
  EXPECT_EQ(gauge.cell()->StartTimestamp(), gauge.last_modified_time());
  EXPECT_EQ(gauge.cell()->StartTimestamp(), 5010);
  internal::SetClockOverride(previous);
}

TEST(CellVisitorTest, HoldsItsMakersContext) {
  MetricSet set;
  Metric<long> metric(MetricOptions("/metric/visited", &set), TestMetadata());
  const absl::Time deadline = absl::FromUnixSeconds(12345);
  base::Context context;
  context.set_deadline(deadline);
  context.set_label("collecting");
  int runs = 0;
  auto count = [&runs](const GenericCell*) { ++runs; };
  {
    base::WithContext scope(std::move(context));
    FunctionCallback1<const GenericCell*, decltype(count)> visitor(count);
    // A copy: later changes of the current context do not reach it.
    base::Context::Current()->set_deadline(absl::InfiniteFuture());
    EXPECT_EQ(visitor.context().deadline(), deadline);
    EXPECT_STREQ(visitor.context().label(), "collecting");
    // ForEachCell runs the visitor exactly once, with the metric's only cell.
    metric.ForEachCell(&visitor);
  }
  EXPECT_EQ(runs, 1);
}

TEST(RenderPreformattedHtmlTest, EscapesMarkupAndKeepsWhiteSpace) {
  EXPECT_EQ(internal::RenderPreformattedHtml(""), "<pre class='inline'></pre>");
  // Double quotes become &quot;, while tabs and newlines pass through unchanged.
  EXPECT_EQ(internal::RenderPreformattedHtml(" a\t\"b\"\n"),
            "<pre class='inline'> a\t&quot;b&quot;\n</pre>");
}

// A value source whose value lives in the source object: read after it is
// freed, the address sanitizer reports it, and the thread sanitizer
// reports the unsynchronised free.
template <typename T>
class HeapSource final : public internal::ValueSource<T> {
 public:
  explicit HeapSource(T value) : value_(std::make_unique<T>(std::move(value))) {}
  T Get() const override {
    std::this_thread::yield();  // widen the window between lock and read
    // The read goes through the heap pointer owned by the source object.
    return *value_;
  }

 private:
  const std::unique_ptr<T> value_;
};

// Readers read the cell while a writer alternates between installing a
// source and a set that drops it: a reader's source stays alive until its
// read ends. Bounded by an iteration count and a wall-clock guard.
template <typename T>
void RaceSourcesAgainstSets(internal::StaticCell<T>* cell, std::function<void(int)> set,
                            std::function<T(int)> value_of) {
  constexpr int kRounds = 2000;
  const absl::Time deadline = absl::Now() + absl::Seconds(20);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Each reader loops until the writer finishes; every pass both exports and formats the cell.
      while (!done.load()) {
        StreamValue value;
        cell->ToStreamValue(&value);
        cell->ToString();
        ++reads;
      }
    });
  }
  // Rounds go on past kRounds until a reader has run: on a loaded machine
  // the readers may not be scheduled at all in the first rounds.
  for (int i = 0; (i < kRounds || reads.load() == 0) && absl::Now() < deadline; ++i) {
    // Each round installs a new source, yields so that readers may reach it, then sets a plain
    // value, which replaces the source.
    cell->SetSourceForTesting(std::make_shared<HeapSource<T>>(value_of(i)));
    std::this_thread::yield();
    set(i);
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  // At least one read must have happened; otherwise the race was never exercised.
  EXPECT_GT(reads.load(), 0);
}

TEST(ValueSourceTest, ASetDoesNotFreeASourceInUse) {
  MetricSet set;
  Metric<long> number(MetricOptions("/race/number", &set), TestMetadata());
  RaceSourcesAgainstSets<long>(
      number.cell(), [&](int i) { number.cell()->SetForTesting(i, i); },
      [](int i) { return long{i}; });
  Metric<std::string> text(MetricOptions("/race/text", &set), TestMetadata());
  RaceSourcesAgainstSets<std::string>(
      text.cell(), [&](int i) { text.Set(std::string(100, 'x'), i); },
      [](int i) { return std::string(100, 'a' + i % 26); });
  // Every round ends with a set, so the cell finishes holding the set text rather than a source
  // value.
  EXPECT_EQ(text.cell()->ToString(), std::string(100, 'x'));
}

}  // namespace
}  // namespace monitoring::vantrix
