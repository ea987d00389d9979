/*
 * Tests the field-less counter and the int64 formatters. Counters are built in a local MetricSet
 * and read the way a collector reads them: through ForEachCell, text, grouped text and
 * StreamValue. Other tests cover forced cumulative metadata, lock sharing, per-cell locks, and
 * exact sums under eight concurrent threads. FormatValueGrouped is compared with a std::locale
 * grouping formatter over fixed, extreme and seeded random values.
 */
#include "monitoring/vantrix/counter.h"

#include <cstdint>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/internal/metricset.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/metric_test_util.h"
#include "monitoring/vantrix/value_type.h"

namespace monitoring::vantrix {
namespace {

using metric_testing::ForEachCellOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Metadata TestMetadata() { return Metadata("A test counter.", 27, "F"); }

// The counter's one cell, through ForEachCell.
const GenericCell* OnlyCell(const GenericMetric& metric) {
  std::vector<const GenericCell*> cells;
  ForEachCellOf(metric, [&cells](const GenericCell* cell) { cells.push_back(cell); });
  EXPECT_EQ(cells.size(), 1u);
  // Returns null when no cell was visited, so callers can assert before dereferencing.
  return cells.empty() ? nullptr : cells[0];
}

TEST(CounterTest, ANewCounterReadsZero) {
  MetricSet set;
  const int64_t before = internal::Now();
  Counter<> counter(MetricOptions("/counter/new", &set), TestMetadata());
  const GenericCell* cell = OnlyCell(counter);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->metric(), &counter);
  EXPECT_EQ(cell->ToString(), "0");
  int64_t timestamp = -1;
  EXPECT_EQ(cell->ToGroupedString(&timestamp), "0");
  // -1 would survive if the grouped form did not write the timestamp; the counter's cell writes 0.
  EXPECT_EQ(timestamp, 0);
  EXPECT_EQ(cell->ToGroupedString(nullptr), "0");
  EXPECT_TRUE(cell->HasValue());
  EXPECT_EQ(cell->ValueTimestamp(), 0);
  EXPECT_THAT(cell->GetFieldValues(), IsEmpty());
  // A counter starts counting when it is constructed.
  EXPECT_GE(cell->StartTimestamp(), before);
  EXPECT_LE(cell->StartTimestamp(), internal::Now());
  StreamValue value;
  cell->ToStreamValue(&value);
  EXPECT_TRUE(value.has_int64_value());
  EXPECT_EQ(value.int64_value(), 0);
  EXPECT_FALSE(value.has_timestamp());
}

TEST(CounterTest, CountsAndFormatsThroughItsCell) {
  MetricSet set;
  Counter<> counter(MetricOptions("/counter/thousand", &set), TestMetadata());
  for (int i = 0; i < 1000; ++i) counter.Increment();
  EXPECT_THAT(metric_testing::CellTexts(&set, "/counter/thousand"), ElementsAre("1000"));
  const GenericCell* cell = OnlyCell(counter);
  // The cell is a member of the metric, so each visit hands out the same address.
  EXPECT_EQ(OnlyCell(counter), cell);  // always the same cell
  int64_t timestamp = -1;
  EXPECT_EQ(cell->ToGroupedString(&timestamp), "1,000");
  EXPECT_EQ(timestamp, 0);
  // The metric's value type.
  EXPECT_EQ(counter.value_type()->TypeName(), "long");
  EXPECT_EQ(counter.value_type()->EncodedType(), Types::VALUETYPE_INT64);
  Counter<> other(MetricOptions("/counter/other", &set), TestMetadata());
  // value_type returns a function-local static, so two counters share one pointer.
  EXPECT_EQ(other.value_type(), counter.value_type());
}

TEST(CounterTest, IsCumulativeWhateverItsDefinerSaid) {
  MetricSet set;
  const Metadata definer = Metadata("Plain.", 27, "F").SetUnit("requests");
  Counter<> counter(MetricOptions("/counter/cumulative", &set), definer);
  EXPECT_TRUE(counter.metadata().IsCumulative());
  // The definer's own metadata stays without CUMULATIVE; only the counter's copy gains it.
  EXPECT_FALSE(definer.Get("CUMULATIVE"));
  std::string unit;
  EXPECT_TRUE(counter.metadata().Get("UNIT", &unit));
  EXPECT_EQ(unit, "requests");
  EXPECT_EQ(counter.metadata().file(), "F");
  EXPECT_EQ(counter.metadata().line(), 27);
}

TEST(CounterTest, ItsCellSharesTheMetricsLock) {
  MetricSet set;
  Counter<> a(MetricOptions("/counter/lock_a", &set), TestMetadata());
  Counter<> b(MetricOptions("/counter/lock_b", &set), TestMetadata());
  const GenericCell* cell_a = OnlyCell(a);
  EXPECT_FALSE(cell_a->owns_lock());
  EXPECT_NE(cell_a->lock(), nullptr);
  // With the shared lock, each metric's cells use that metric's lock, so two counters differ.
  EXPECT_NE(cell_a->lock(), OnlyCell(b)->lock());
}

// A metric kind whose cells lock on their own.
class PerCellLockMetric : public GenericMetric {
 public:
  class TestCell : public Cell<base::StatsCounter> {
   public:
    explicit TestCell(GenericMetric* metric) : Cell(metric) {}
    std::vector<FieldValue> GetFieldValues() const override { return {}; }
  };

  // This metadata is not made cumulative, so cells of this kind start at the metric's
  // last-modified time.
  PerCellLockMetric(MetricSet* set, bool per_cell)
      : GenericMetric(MetricOptions("/counter/per_cell", set), {}, {}, TestMetadata()) {
    // Called in the constructor, before the test creates any cell of this metric.
    if (per_cell) UsePerCellLocks();
  }
  const ValueType* value_type() const override { return nullptr; }
  // Visits nothing; the tests construct TestCells directly.
  void ForEachCell(Callback1<const GenericCell*>* visitor) const override {}
};

TEST(GenericCellTest, APerCellLockBelongsToTheCell) {
  MetricSet set;
  PerCellLockMetric shared(&set, false);
  PerCellLockMetric::TestCell shared_cell(&shared);
  EXPECT_FALSE(shared_cell.owns_lock());
  PerCellLockMetric own(&set, true);
  auto own_cell = std::make_unique<PerCellLockMetric::TestCell>(&own);
  auto second_cell = std::make_unique<PerCellLockMetric::TestCell>(&own);
  EXPECT_TRUE(own_cell->owns_lock());
  EXPECT_NE(own_cell->lock(), second_cell->lock());
  // Destroying a cell frees its own lock (AddressSanitizer sees a leak
  // otherwise) and leaves the metric's alone.
  own_cell.reset();
  // The metric still answers after one of its cells, with its own lock, is destroyed.
  EXPECT_TRUE(own.RaiseLastModifiedTime(own.last_modified_time()));
  // Not cumulative: the cell starts at the metric's last-modified time.
  EXPECT_EQ(second_cell->StartTimestamp(), own.last_modified_time());
}

// About a second under ThreadSanitizer, whose atomics are calls.
constexpr int kIncrementsPerThread = 1'000'000;
// 8 threads × 1,000,000 increments = 8000000, grouped in threes.
constexpr const char* kGroupedTotal = "8,000,000";

// Every increment of eight threads is counted; read back as a collector
// reads it. Also run under ThreadSanitizer (vantrix_counter_tsan_test).
TEST(CounterTest, ConcurrentIncrementsAreSummedExactly) {
  MetricSet set;
  Counter<> counter(MetricOptions("/counter/concurrent", &set), TestMetadata());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kIncrementsPerThread; ++i) counter.Increment();
    });
  }
  // A reader while they count: every value it sees is one the count had.
  int64_t last = 0;
  bool monotonic = true;
  for (int i = 0; i < 1000; ++i) {
    ForEachCellOf(counter, [&](const GenericCell* cell) {
      // Parses the plain decimal form, which has no separators.
      const int64_t now = std::stoll(cell->ToString());
      monotonic = monotonic && now >= last;
      last = now;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(monotonic);
  int visits = 0;
  // The set holds only this counter, so exactly one cell is visited.
  set.ForEachMetric([&](GenericMetric* metric) {
    ForEachCellOf(*metric, [&](const GenericCell* cell) {
      ++visits;
      EXPECT_EQ(cell->ToString(), absl::StrCat(8 * kIncrementsPerThread));
      int64_t timestamp = -1;
      EXPECT_EQ(cell->ToGroupedString(&timestamp), kGroupedTotal);
      EXPECT_EQ(timestamp, 0);
      StreamValue value;
      cell->ToStreamValue(&value);
      EXPECT_EQ(value.int64_value(), 8 * kIncrementsPerThread);
      EXPECT_FALSE(value.has_timestamp());
      // Only int64_value: field 5.
      std::string bytes;
      ASSERT_TRUE(value.SerializePartialToString(&bytes));
      StreamValue only_int64;
      only_int64.set_int64_value(8 * kIncrementsPerThread);
      EXPECT_EQ(bytes, only_int64.SerializePartialAsString());
      // A protobuf key is field number × 8 + wire type, so 5 × 8 + 0 (varint) = 40 = 0x28.
      EXPECT_EQ(bytes[0], '\x28');
    });
  });
  EXPECT_EQ(visits, 1);
}

// ---------------------------------------------------------------------------
// The formatters.

TEST(FormatValueTest, PlainAndGroupedDecimal) {
  struct Case {
    int64_t value;
    const char* plain;
    const char* grouped;
  };
  // The int64 minimum has no positive counterpart, so it checks the formatter's handling of the
  // largest magnitude.
  const Case cases[] = {
      {0, "0", "0"},
      {42, "42", "42"},
      {-7, "-7", "-7"},
      {999, "999", "999"},
      {1000, "1000", "1,000"},
      {-1000, "-1000", "-1,000"},
      {-1234, "-1234", "-1,234"},
      {1234567, "1234567", "1,234,567"},
      {1000000, "1000000", "1,000,000"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807", "9,223,372,036,854,775,807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808",
       "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.value), c.plain);
    EXPECT_EQ(FormatValueGrouped(c.value), c.grouped);
  }
}

// Groups of three with ',' as a standard stream writes them under a locale
// that asks for it: an independent formatter.
struct ThousandsGrouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // A single group size repeats for every group, so "\3" groups all digits in threes.
  std::string do_grouping() const override { return "\3"; }
};

std::string StreamGrouped(int64_t value) {
  std::ostringstream out;
  // A locale given a facet with the default reference count of 0 owns it and deletes it.
  out.imbue(std::locale(std::locale::classic(), new ThousandsGrouping));
  out << value;
  return out.str();
}

TEST(FormatValueTest, GroupedAgreesWithALocaleFormatter) {
  // Fixed seed: each run checks the same values.
  std::mt19937_64 random(47);
  std::vector<int64_t> values = {std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max(), 0, -1, 1};
  for (int i = 0; i < 20000; ++i) {
    const int64_t v = static_cast<int64_t>(random());
    // Every magnitude, not only 19-digit numbers.
    values.push_back(v >> (random() % 64));
  }
  // ASSERT stops at the first mismatch and prints the value.
  for (int64_t v : values) ASSERT_EQ(FormatValueGrouped(v), StreamGrouped(v)) << v;
}

TEST(FormatValueTest, AGroupingGlobalLocaleDoesNotChangeThePlainForm) {
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new ThousandsGrouping));
  const std::string text = FormatValue(1234567);
  // Restored before the check, so a failed check cannot leave the grouping locale global for later
  // tests.
  std::locale::global(previous);
  EXPECT_EQ(text, "1234567");
}

}  // namespace
}  // namespace monitoring::vantrix
