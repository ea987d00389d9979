// The standard data source over the process's real roots after InitQuorix
// (this binary's main), the manually sampled collections, and the collector
// driver that reads everything through the registry into a file.
#include "monitoring/vantrix/internal/standard_data_source.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/internal/data_sources_test_util.h"
#include "monitoring/vantrix/internal/manuallysampledmetrics.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/metric.h"
#include "util/time/fake_clock.h"

namespace monitoring::vantrix::internal {
namespace {

using data_source_testing::NamedIdentifier;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr char kMeta[] = "__VANTRIX_METAMONITORING__";

// Every registry call in these tests goes through the process-wide instance, the same one the
// start-up module registered its source with.
DataSourceRegistry& Registry() { return *DataSourceRegistry::Global(); }

// Visits the roots with `name` and keeps the last one visited; nullptr when no root has that name,
// which callers check before dereferencing.
Root* RootNamed(absl::string_view name) {
  Root* found = nullptr;
  VisitRootByName(name, [&found](Root* root) { found = root; });
  return found;
}

// On a failed look-up the test is marked failed but still gets a usable identifier, so the calls
// that follow report their own NOT_FOUND instead of dereferencing null.
std::unique_ptr<RootIdentifier> Find(const DataSourceInterface& source, absl::string_view name) {
  absl::StatusOr<std::unique_ptr<RootIdentifier>> id = source.FindRoot(name);
  EXPECT_TRUE(id.ok()) << id.status();
  return id.ok() ? *std::move(id) : std::make_unique<NamedIdentifier>(std::string(name));
}

// Only the names, in the order given, so ElementsAre can check both the set and the sort order of
// a listing.
std::vector<std::string> Names(const std::vector<MetricDescriptor>& descriptors) {
  std::vector<std::string> names;
  for (const MetricDescriptor& d : descriptors) names.push_back(d.name);
  return names;
}

// Empty when the metadata has no DESCRIPTION entry, since `description` starts empty.
std::string Description(const MetricDescriptor& d) {
  std::string description;
  d.metadata.Get("DESCRIPTION", &description);
  return description;
}

// Both the code and the exact message must match; a message that merely contains the text fails.
void ExpectStatus(const absl::Status& status, absl::StatusCode code, absl::string_view message) {
  EXPECT_EQ(status.code(), code) << status;
  EXPECT_EQ(status.message(), message);
}

// The lines the standard source logged while `capture` was alive.
std::vector<std::string> SourceLogLines(const base_logging::LogCapture& capture) {
  // Filters the captured lines by source file, so lines logged by other files during the same call
  // do not disturb the expectations.
  return capture.LinesFrom({"standard_data_source.cc"});
}

// No local StandardDataSource is alive here, so the count of two reflects the start-up instance
// alone: the empty-named root and the metamonitoring root.
TEST(StandardDataSourceTest, StartUpRegistersTheOneSource) {
  // Only the module's instance answers: each root is counted once.
  EXPECT_EQ(Registry().GetRootCount(), 2);
  // Through the registry, the identifier prints in the same Root{...} form the standard source
  // uses.
  absl::StatusOr<std::unique_ptr<RootIdentifier>> meta = Registry().FindRoot(kMeta);
  ASSERT_TRUE(meta.ok()) << meta.status();
  EXPECT_EQ((*meta)->DebugString(), "Root{\"__VANTRIX_METAMONITORING__\"}");
  // FindRoot's NOT_FOUND message is the bare name asked for, not an identifier's debug text.
  ExpectStatus(Registry().FindRoot("abc").status(), absl::StatusCode::kNotFound, "abc");
}

TEST(StandardDataSourceTest, ListsTheRootsWithTheirLabels) {
  // A second instance registers itself for its lifetime; the checks here ask it directly, not the
  // registry.
  StandardDataSource source;
  EXPECT_EQ(source.Name(), "__standard_vantrix");
  EXPECT_EQ(source.GetRootCount(), 2);
  std::vector<std::string> names;
  // Each listed root is compared with the live Root of the same name: its labels and root labels
  // are copies of that root's labels.
  for (const std::unique_ptr<RootIdentifier>& id : source.GetRoots()) {
    names.push_back(id->name());
    EXPECT_FALSE(id->is_manually_sampled_metrics());
    EXPECT_THAT(id->reserved_list(), IsEmpty());
    const Root* root = RootNamed(id->name());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(id->labels(), root->labels());
    EXPECT_EQ(id->root_labels(), root->labels());
  }
  // In no particular order.
  EXPECT_THAT(names, UnorderedElementsAre("", kMeta));

  // The debug text C-escapes the name; the empty name still prints its quotes.
  std::unique_ptr<RootIdentifier> meta = Find(source, kMeta);
  EXPECT_EQ(meta->DebugString(), "Root{\"__VANTRIX_METAMONITORING__\"}");
  EXPECT_EQ(Find(source, "")->DebugString(), "Root{\"\"}");
  // The quotes in the name come back unescaped, because FindRoot reports the raw name, not an
  // identifier's debug text.
  ExpectStatus(source.FindRoot("no \"such\"").status(), absl::StatusCode::kNotFound,
               "no \"such\"");
}

TEST(StandardDataSourceTest, DescribesRoots) {
  StandardDataSource source;
  // Both roots give the same shape of answer: a non-empty location label, kind true, no internal
  // protocol, no description.
  for (const char* name : {"", kMeta}) {
    const Root* root = RootNamed(name);
    absl::StatusOr<RootInfo> info = source.GetRootInfo(*Find(source, name));
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_EQ(info->location_label_name, root->location_label_name()) << name;
    EXPECT_EQ(info->location_label_value, root->location_label_value()) << name;
    EXPECT_FALSE(info->location_label_value->empty()) << name;
    EXPECT_EQ(info->kind, std::optional<bool>(true)) << name;
    EXPECT_FALSE(info->internal_protocol) << name;
    EXPECT_FALSE(info->description.has_value()) << name;
  }
  // The identifier names no root, so the NOT_FOUND message is its debug text, "Test{nope}".
  ExpectStatus(source.GetRootInfo(NamedIdentifier("nope")).status(), absl::StatusCode::kNotFound,
               "Test{nope}");
}

TEST(StandardDataSourceTest, ListsAndDescribesMetrics) {
  StandardDataSource source;
  std::unique_ptr<RootIdentifier> meta = Find(source, kMeta);
  // A root's listing is sorted by name; this root holds exactly the three entity metrics, all
  // int64 and without fields.
  const std::vector<MetricDescriptor> entity = source.GetMetricsForRoot(*meta);
  EXPECT_THAT(Names(entity), ElementsAre("/vantrix/entity/created_count",
                                         "/vantrix/entity/destroyed_count",
                                         "/vantrix/entity/num_total"));
  for (const MetricDescriptor& d : entity) {
    ASSERT_NE(d.value_type, nullptr);
    EXPECT_EQ(d.value_type->EncodedType(), Types::VALUETYPE_INT64);
    EXPECT_THAT(d.fields, IsEmpty());
  }

  // The default root's metrics: sorted, no two equal, the start-up ones
  // among them.
  const std::vector<MetricDescriptor> all = source.GetMetricsForRoot(*Find(source, ""));
  // DescriptorLess and DescriptorEqual together prove the default root's listing is strictly
  // increasing, even though other tests add metrics to it.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), DescriptorLess));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end(), DescriptorEqual), all.end());
  EXPECT_THAT(Names(all), ::testing::IsSupersetOf({"/vantrix/last_collection_time",
                                                   "/vantrix/vantrix_preset_roots_flag"}));

  // An unknown container has no metrics and no error.
  EXPECT_THAT(source.GetMetricsForRoot(NamedIdentifier("nope")), IsEmpty());

  // With and without the trailing slash the listing is the same: one child directory, "entity",
  // holding three metrics, and no metrics directly under the prefix.
  for (absl::string_view prefix : {"/vantrix", "/vantrix/"}) {
    const MetricListing listing = source.GetMetricDirectory(*meta, prefix);
    EXPECT_THAT(listing.children, ElementsAre(Pair("entity", 3))) << prefix;
    EXPECT_THAT(listing.metrics, IsEmpty()) << prefix;
  }
  // One level deeper, the directory holds the metrics themselves, in name order.
  EXPECT_THAT(Names(source.GetMetricDirectory(*meta, "/vantrix/entity").metrics),
              ElementsAre("/vantrix/entity/created_count", "/vantrix/entity/destroyed_count",
                          "/vantrix/entity/num_total"));

  // The descriptor carries the metric's metadata, read back through Description.
  absl::StatusOr<MetricDescriptor> total =
      source.GetMetricDefinition(*meta, "/vantrix/entity/num_total");
  ASSERT_TRUE(total.ok()) << total.status();
  EXPECT_EQ(total->name, "/vantrix/entity/num_total");
  EXPECT_EQ(Description(*total), "The number of extant monitorable entities.");
  // For a known container and an unknown metric, GetMetricDefinition and GetCellData both answer
  // with the container's debug text, a comma and the metric name.
  ExpectStatus(source.GetMetricDefinition(*meta, "/nope").status(), absl::StatusCode::kNotFound,
               "Root{\"__VANTRIX_METAMONITORING__\"}, /nope");
  ExpectStatus(source.GetCellData(*meta, "/nope", {}).status(), absl::StatusCode::kNotFound,
               "Root{\"__VANTRIX_METAMONITORING__\"}, /nope");
  // An unknown container fails before any metric look-up: the message is the identifier's debug
  // text alone, without the metric name.
  ExpectStatus(source.GetMetricDefinition(NamedIdentifier("nope"), "/x").status(),
               absl::StatusCode::kNotFound, "Test{nope}");
}

// The callback metrics are computed for the names read.
TEST(StandardDataSourceTest, ReadsCallbackMetricsUpToDate) {
  // num_total is a callback metric, so it has a cell only because reading it first brings the
  // container's callback metrics up to date.
  StandardDataSource source;
  std::unique_ptr<RootIdentifier> meta = Find(source, kMeta);
  absl::StatusOr<MetricData> total =
      source.GetMetricDefinitionAndCellData(*meta, "/vantrix/entity/num_total", {});
  ASSERT_TRUE(total.ok()) << total.status();
  EXPECT_EQ(total->descriptor.name, "/vantrix/entity/num_total");
  ASSERT_EQ(total->cells.size(), 1u);
  // Two entities exist when these reads run, and the created count seen through the registry
  // agrees.
  EXPECT_EQ(std::get<int64_t>(total->cells[0].value), 2);
  absl::StatusOr<std::vector<CellData>> created =
      Registry().GetCellData(*meta, "/vantrix/entity/created_count", {});
  ASSERT_TRUE(created.ok()) << created.status();
  ASSERT_EQ(created->size(), 1u);
  EXPECT_EQ(std::get<int64_t>((*created)[0].value), 2);
}

// ---------------------------------------------------------------------------
// Cells, with the metrics clock held at a fixed time and a fixed time zone.

constexpr int64_t kNowSeconds = 1700000000;  // Tue, 14 Nov 2023 22:13:20 UTC
// The same instant in microseconds, the unit the cells and RenderCellAge use.
constexpr int64_t kNow = kNowSeconds * 1000000;

// Holds the metrics clock at kNow and the time zone at UTC for each test, so ages and reset times
// render to fixed text.
class FixedClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetClockOverride hands back the clock it replaced, so TearDown can put it back.
    previous_clock_ = SetClockOverride(&clock_);
    // TZ may be unset; an absent value is remembered as such, so TearDown removes TZ instead of
    // leaving it set to UTC.
    if (const char* tz = getenv("TZ"); tz != nullptr) previous_tz_ = tz;
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    // The fake clock is a member of the fixture and dies with it, so it must be uninstalled here,
    // before it is destroyed, or later readers of the clock would reach a dead object.
    SetClockOverride(previous_clock_);
    if (previous_tz_.has_value()) {
      setenv("TZ", previous_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

  // Starts at kNowSeconds and is never advanced, so every age is measured from exactly kNow.
  util::FakeClock clock_{absl::FromUnixSeconds(kNowSeconds)};
  util::Clock* previous_clock_ = nullptr;
  std::optional<std::string> previous_tz_;
};

// The expected reset-time span for `micros`; `text` is the formatted time in whatever zone TZ
// names, despite the helper's name.
std::string ResetUtc(int64_t micros, absl::string_view text) {
  return absl::StrCat("<br /><span class='age' title='usecs since epoch: ", micros,
                      "'>Reset on: ", text, "</span>");
}

using RenderTest = FixedClockTest;

TEST_F(RenderTest, ResetTimeInTheLocalTimeZone) {
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC", "Tue, 14 Nov 2023 22:13:20 UTC"},
      {"America/Los_Angeles", "Tue, 14 Nov 2023 14:13:20 PST"},
  };
  // TZ is changed between calls on purpose: the two zones give different text for the same
  // instant, so each render must use the zone set at that moment.
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(RenderResetTime(kNow), ResetUtc(kNow, c.text)) << c.tz;
  }
}

// Each case sits just below or at a unit boundary and gives the resulting count.
TEST_F(RenderTest, CellAgeUnits) {
  // Every case's update is non-zero, so each expected string is an age line followed by this reset
  // text for time 0.
  const std::string reset = RenderResetTime(0);
  constexpr int64_t kSecond = 1000000;
  const struct Case {
    int64_t update;
    const char* age;
  } cases[] = {
      {kNow - 120 * kSecond, "2 minutes"},
      {kNow - 119 * kSecond - 900000, "119 seconds"},
      {kNow, "0 seconds"},
      {kNow + 5 * kSecond, "-5 seconds"},
      {kNow - 7200 * kSecond + 1, "119 minutes"},
      {kNow - 7200 * kSecond, "2 hours"},
      {kNow - 172800 * kSecond + 1, "47 hours"},
      {kNow - 172800 * kSecond, "2 days"},
      {kNow - 1209600 * kSecond + 1, "13 days"},
      {kNow - 1209600 * kSecond, "2 weeks"},
      // Far in the future: more seconds than 32 bits hold.
      {kNow + 10000000000 * kSecond, "-10000000000 seconds"},
      // So far in the past that now - update overflows: held at the most
      // microseconds there are.
      {std::numeric_limits<int64_t>::min() + 1, "15250284 weeks"},
  };
  // For example kNow - 119.9 s gives d = 119,900,000 µs; 119,900,000 / 10^6 = 119 whole seconds,
  // still below two minutes. At 7,199.999999 s the minutes branch gives 119, and 120 s gives 2
  // minutes. The last case saturates to 9,223,372,036,854,775,807 µs, which is 9,223,372,036,854
  // s, and divided by 604,800 s a week that is 15,250,284 weeks.
  for (const Case& c : cases) {
    EXPECT_EQ(RenderCellAge(c.update, 0),
              absl::StrCat("<br /><span class='age'>Last updated: ", c.age, " ago</span>", reset))
        << c.update;
  }
  // Without an update time only the reset time.
  EXPECT_EQ(RenderCellAge(0, kNow), RenderResetTime(kNow));
}

using CellTest = FixedClockTest;

// The counter is made while the fixed clock is installed, so its reset time is kNow in both zones.
// Only the zone text changes between the two passes.
TEST_F(CellTest, CounterWithUnitHtmlAndAge) {
  StandardDataSource source;
  Counter<> counter(MetricOptions("/vantrix_test/ds/requests", GetDefaultRoot()),
                    Metadata("Requests.").SetUnit("req <s>"));
  // 1234 increments give a value that shows digit grouping, "1,234", in the HTML.
  for (int i = 0; i < 1234; ++i) counter.Increment();
  std::unique_ptr<RootIdentifier> root = Find(source, "");
  for (const auto& [tz, reset] :
       {std::pair("UTC", "Tue, 14 Nov 2023 22:13:20 UTC"),
        std::pair("America/Los_Angeles", "Tue, 14 Nov 2023 14:13:20 PST")}) {
    setenv("TZ", tz, 1);
    absl::StatusOr<std::vector<CellData>> cells =
        source.GetCellData(*root, "/vantrix_test/ds/requests",
                           {.render_html = true, .include_age = true});
    ASSERT_TRUE(cells.ok()) << cells.status();
    ASSERT_EQ(cells->size(), 1u);
    const CellData& cell = (*cells)[0];
    EXPECT_THAT(cell.field_values, IsEmpty());
    EXPECT_EQ(std::get<int64_t>(cell.value), 1234);
    EXPECT_EQ(cell.reset_time, absl::FromUnixSeconds(kNowSeconds));
    // A count keeps no update time: the age is the reset time alone.
    EXPECT_FALSE(cell.update_time.has_value());
    // Without fields, the value span is followed by a space and the unit, escaped just as the
    // value is: "<s>" becomes "&lt;s&gt;".
    EXPECT_EQ(cell.html, absl::StrCat("<span class='cell_value'>1,234</span> req &lt;s&gt;",
                                      ResetUtc(kNow, reset)))
        << tz;
  }
  // Without HTML nothing is rendered; HTML without age has no age.
  EXPECT_EQ((*source.GetCellData(*root, "/vantrix_test/ds/requests", {}))[0].html, "");
  // With render_html set and include_age unset, the HTML stops after the unit: neither the age nor
  // the reset time is added.
  EXPECT_EQ(
      (*source.GetCellData(*root, "/vantrix_test/ds/requests", {.render_html = true}))[0].html,
      "<span class='cell_value'>1,234</span> req &lt;s&gt;");
}

TEST_F(CellTest, ValuesWithUpdateTimes) {
  StandardDataSource source;
  std::unique_ptr<RootIdentifier> root = Find(source, "");
  Metric<long> value(MetricOptions("/vantrix_test/ds/value", GetDefaultRoot()),
                     Metadata("A value."));
  Metric<std::string> text(MetricOptions("/vantrix_test/ds/text", GetDefaultRoot()),
                           Metadata("A text.").SetUnit("per\tday"));
  Metric<long> unset(MetricOptions("/vantrix_test/ds/unset", GetDefaultRoot()),
                     Metadata("Never set."));
  // The update time is two minutes before kNow, so the age reads "2 minutes".
  value.cell()->SetForTesting(-98765, kNow - 120000000);
  // The update time is five seconds after kNow, which gives a negative age of "-5 seconds".
  text.Set("a<b & 'c'", kNow + 5000000);
  const CellDataOptions html_and_age{.render_html = true, .include_age = true};

  // The capture starts before the reads, so any line the source logs for these three cells is seen
  // by the check at the end.
  base_logging::LogCapture capture;
  absl::StatusOr<std::vector<CellData>> cells =
      source.GetCellData(*root, "/vantrix_test/ds/value", html_and_age);
  ASSERT_TRUE(cells.ok()) << cells.status();
  ASSERT_EQ(cells->size(), 1u);
  EXPECT_EQ(std::get<int64_t>((*cells)[0].value), -98765);
  EXPECT_EQ((*cells)[0].update_time, absl::FromUnixMicros(kNow - 120000000));
  EXPECT_EQ((*cells)[0].html,
            absl::StrCat("<span class='cell_value'>-98,765</span><br /><span class='age'>Last "
                         "updated: 2 minutes ago</span>",
                         ResetUtc(kNow, "Tue, 14 Nov 2023 22:13:20 UTC")));

  cells = source.GetCellData(*root, "/vantrix_test/ds/text", html_and_age);
  ASSERT_TRUE(cells.ok()) << cells.status();
  ASSERT_EQ(cells->size(), 1u);
  EXPECT_EQ(std::get<std::string>((*cells)[0].value), "a<b & 'c'");
  // The string value is wrapped in the preformatted block with all its markup characters escaped.
  // The expected HTML shows the tab in the unit as a plain space.
  EXPECT_EQ((*cells)[0].html,
            absl::StrCat("<span class='cell_value'><pre class='inline'>a&lt;b &amp; "
                         "&#39;c&#39;</pre></span> per day<br /><span class='age'>Last "
                         "updated: -5 seconds ago</span>",
                         ResetUtc(kNow, "Tue, 14 Nov 2023 22:13:20 UTC")));

  // A cell without a value is left out, silently.
  cells = source.GetCellData(*root, "/vantrix_test/ds/unset", html_and_age);
  ASSERT_TRUE(cells.ok()) << cells.status();
  EXPECT_THAT(*cells, IsEmpty());
  EXPECT_THAT(SourceLogLines(capture), IsEmpty());
}

// A metric of the test's own whose cells export whatever the test gives
// them, with fields and its own HTML when asked.
struct CellContent {
  // Parsed into the cell's StreamValue on each read; an empty text gives a StreamValue with no
  // value set.
  std::string stream_value;  // StreamValue in text form
  std::vector<FieldValue> fields;
  // Returned as both the plain and the grouped text, so it becomes the body of the value span when
  // the metric has no HTML of its own.
  std::string grouped = "g";
  // Reported as the value time; 0 means no update time, which the expectations show as no age line
  // and no update_time.
  int64_t timestamp = 0;
};

// Each constructor argument becomes one cell, visited in the given order. Every field is declared
// int-typed, and the unit is always "u".
class TestMetric final : public GenericMetric {
 public:
  TestMetric(absl::string_view name, std::vector<CellContent> cells,
             const std::vector<absl::string_view>& field_names = {},
             std::string own_html = "")
      : GenericMetric(MetricOptions(name, GetDefaultRoot()), field_names,
                      std::vector<const char*>(field_names.size(), FieldType::kIntType),
                      Metadata("A test metric.").SetUnit("u")),
        own_html_(std::move(own_html)) {
    // The cells are built before Register, so the metric is never visible to readers without its
    // cells.
    for (CellContent& content : cells) {
      cells_.push_back(std::make_unique<TestCell>(this, std::move(content)));
    }
    // Registration makes the metric readable through the default root; the destructor undoes it,
    // so each test's metrics disappear when the test ends.
    Register();
  }
  ~TestMetric() override { Unregister(); }

  const ValueType* value_type() const override { return GetValueType<long>(); }
  // A non-empty own_html_ replaces the value span in the rendered HTML; an empty one leaves the
  // standard rendering in place.
  bool RunSampleHook(const GenericCell* cell, std::string* out) const override {
    if (own_html_.empty()) return false;
    *out = own_html_;
    return true;
  }
  void ForEachCell(Callback1<const GenericCell*>* visitor) const override {
    for (const std::unique_ptr<TestCell>& cell : cells_) visitor->Run(cell.get());
  }

 private:
  class TestCell final : public GenericCell {
   public:
    TestCell(GenericMetric* metric, CellContent content) : GenericCell(metric), content_(std::move(content)) {}
    std::vector<FieldValue> GetFieldValues() const override { return content_.fields; }
    std::string ToString() const override { return content_.grouped; }
    std::string ToGroupedString(int64_t* timestamp) const override {
      if (timestamp != nullptr) *timestamp = content_.timestamp;
      return content_.grouped;
    }
    bool HasValue() const override { return true; }
    // Every cell reports kNow as its start, which the expectations read back as the reset time.
    int64_t StartTimestamp() const override { return kNow; }
    int64_t ValueTimestamp() const override { return content_.timestamp; }
    void ToStreamValue(StreamValue* value) const override {
      // Partial messages are allowed, so a distribution with only some of its fields still parses.
      // A parse failure fails the test but still returns, and the cell is then read as it stands.
      google::protobuf::TextFormat::Parser parser;
      parser.AllowPartialMessage(true);
      EXPECT_TRUE(parser.ParseFromString(content_.stream_value, value)) << content_.stream_value;
    }

   private:
    const CellContent content_;
  };

  const std::string own_html_;
  std::vector<std::unique_ptr<TestCell>> cells_;
};

TEST_F(CellTest, ValueKindsAndTheirPrecedence) {
  StandardDataSource source;
  std::unique_ptr<RootIdentifier> root = Find(source, "");
  // Each cell sets two kinds of value except the last two. The first set kind in the order bool,
  // int64, double, string, distribution wins: bool over int64, double over string, string over
  // distribution.
  TestMetric metric("/vantrix_test/ds/kinds",
                    {{"int64_value: 5 bool_value: false"},
                     {"string_value: 's' double_value: 2.5"},
                     {"string_value: 's' distribution_value { count: 3 mean: 2 "
                      "sum_of_squared_deviation: 2 bucketer { width: 1 num_finite_buckets: 10 } "
                      "bucket: [1, 1, 1] }"},
                     {"distribution_value { count: 3 mean: 2 sum_of_squared_deviation: 2 "
                      "bucketer { width: 1 num_finite_buckets: 10 } bucket: [1, 1, 1] }"},
                     {"int64_value: -7"}});
  base_logging::LogCapture capture;
  absl::StatusOr<std::vector<CellData>> cells =
      source.GetCellData(*root, "/vantrix_test/ds/kinds", {});
  ASSERT_TRUE(cells.ok()) << cells.status();
  ASSERT_EQ(cells->size(), 5u);
  EXPECT_EQ(std::get<bool>((*cells)[0].value), false);
  EXPECT_EQ(std::get<double>((*cells)[1].value), 2.5);
  EXPECT_EQ(std::get<std::string>((*cells)[2].value), "s");
  const Distribution& d = std::get<Distribution>((*cells)[3].value);
  EXPECT_EQ(d.count(), 3u);
  EXPECT_EQ(d.mean(), 2);
  // The expected bucket counts put a 0 before the three counts given in the text.
  EXPECT_THAT(d.bucket_counts(), ElementsAre(0, 1, 1, 1));
  EXPECT_EQ(std::get<int64_t>((*cells)[4].value), -7);
  // All five cells have usable values, so nothing is logged.
  EXPECT_THAT(SourceLogLines(capture), IsEmpty());
}

TEST_F(CellTest, CellsWithoutAUsableValueAreLeftOut) {
  StandardDataSource source;
  std::unique_ptr<RootIdentifier> root = Find(source, "");
  // In order: a message value, no value at all, a distribution with count 0 and no bucketer, then
  // a plain int64. Only the last yields a cell.
  TestMetric metric("/vantrix_test/ds/unusable",
                    {{"message_value { type_id: 3 message: 'x' }"},
                     {""},
                     {"distribution_value { count: 0 mean: 0 sum_of_squared_deviation: 0 }"},
                     {"int64_value: 1"}});
  base_logging::LogCapture capture;
  absl::StatusOr<std::vector<CellData>> cells =
      source.GetCellData(*root, "/vantrix_test/ds/unusable", {});
  ASSERT_TRUE(cells.ok()) << cells.status();
  ASSERT_EQ(cells->size(), 1u);
  EXPECT_EQ(std::get<int64_t>((*cells)[0].value), 1);
  // The message and the invalid distribution are logged; the cell without
  // a value is not.
  EXPECT_THAT(SourceLogLines(capture),
              ElementsAre("E [vantrix] GenericCell for metric /vantrix_test/ds/unusable has "
                          "invalid value: INVALID_ARGUMENT: unsupported value type",
                          "E [vantrix] GenericCell for metric /vantrix_test/ds/unusable has "
                          "invalid value: INVALID_ARGUMENT: invalid distribution value"));
}

TEST_F(CellTest, OwnHtmlFieldsAndUnit) {
  StandardDataSource source;
  std::unique_ptr<RootIdentifier> root = Find(source, "");
  // A single cell with its own HTML and an update time one second before kNow.
  TestMetric own("/vantrix_test/ds/own", {{"int64_value: 1", {}, "1", kNow - 1000000}}, {},
                 "<b>own</b>");
  // Two cells with one int field, "shard". Only the first carries an update time, so only it gets
  // an age line.
  TestMetric fields("/vantrix_test/ds/fields",
                    {{"int64_value: 2", {int64_t{3}}, "2", kNow - 1000000},
                     {"int64_value: 4", {int64_t{5}}, "4", 0}},
                    {"shard"});
  const CellDataOptions html_and_age{.render_html = true, .include_age = true};
  const std::string reset = ResetUtc(kNow, "Tue, 14 Nov 2023 22:13:20 UTC");

  absl::StatusOr<std::vector<CellData>> cells =
      source.GetCellData(*root, "/vantrix_test/ds/own", html_and_age);
  ASSERT_TRUE(cells.ok()) << cells.status();
  ASSERT_EQ(cells->size(), 1u);
  // The metric's own HTML, then the unit; no update time came with it, so
  // the age is the reset time alone.
  EXPECT_EQ((*cells)[0].html, absl::StrCat("<b>own</b> u", reset));
  // The update time is still taken from the cell even though its HTML has no age line.
  EXPECT_EQ((*cells)[0].update_time, absl::FromUnixMicros(kNow - 1000000));

  cells = source.GetCellData(*root, "/vantrix_test/ds/fields", html_and_age);
  ASSERT_TRUE(cells.ok()) << cells.status();
  ASSERT_EQ(cells->size(), 2u);
  EXPECT_THAT((*cells)[0].field_values, ElementsAre(Pair("shard", FieldValue(int64_t{3}))));
  EXPECT_THAT((*cells)[1].field_values, ElementsAre(Pair("shard", FieldValue(int64_t{5}))));
  // Cells with fields never get the unit.
  EXPECT_EQ((*cells)[0].html,
            absl::StrCat("<span class='cell_value'>2</span><br /><span class='age'>Last updated: "
                         "1 seconds ago</span>",
                         reset));
  // Timestamp 0 means no age line: the reset text follows the value span directly.
  EXPECT_EQ((*cells)[1].html, absl::StrCat("<span class='cell_value'>4</span>", reset));
  EXPECT_FALSE((*cells)[1].update_time.has_value());
}

// ---------------------------------------------------------------------------
// Manually sampled collections.

TEST(ManuallySampledMetricsTest, NoneByDefault) {
  // The visitor runs once even when no collection exists, and then it is given an empty set.
  int calls = 0;
  ForEachManuallySampledMetrics([&calls](const std::set<ManuallySampledMetrics*>& all) {
    ++calls;
    EXPECT_THAT(all, IsEmpty());
  });
  EXPECT_EQ(calls, 1);
  // Zero, negative and extreme ids all find nothing, and the look-up never calls its callback on a
  // miss.
  for (int64_t id : {int64_t{0}, int64_t{7}, int64_t{-5}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_FALSE(LookupManuallySampledMetrics(id, [](ManuallySampledMetrics*) {
      ADD_FAILURE() << "called";
    })) << id;
  }

  StandardDataSource source;
  EXPECT_THAT(source.GetManuallySampledMetricsRoots(), IsEmpty());
  EXPECT_THAT(Registry().GetManuallySampledMetricsRoots(), IsEmpty());
  // The source and the registry report the same missing id in different forms: the source as
  // ManuallySampledMetrics{7}, the registry as msm#7.
  ExpectStatus(source.FindManuallySampledMetrics(7).status(), absl::StatusCode::kNotFound,
               "ManuallySampledMetrics{7}");
  ExpectStatus(Registry().FindManuallySampledMetrics(7).status(), absl::StatusCode::kNotFound,
               "msm#7");

  // An id that does not parse fails before any look-up; one that parses
  // names nothing.
  const NamedIdentifier bad("12x", /*is_manually_sampled_metrics=*/true);
  // It parses, but no collection has this id, so the errors are NOT_FOUND with the identifier's
  // debug text, not INVALID_ARGUMENT.
  const NamedIdentifier seven("7", /*is_manually_sampled_metrics=*/true);
  ExpectStatus(source.GetRootInfo(bad).status(), absl::StatusCode::kInvalidArgument,
               "Invalid ManuallySampledMetrics ID: 12x");
  ExpectStatus(source.GetMetricDefinition(bad, "/m").status(), absl::StatusCode::kInvalidArgument,
               "Invalid ManuallySampledMetrics ID: 12x");
  // The parse failure is swallowed here, as every failed resolution is for GetMetricsForRoot,
  // leaving an empty listing.
  EXPECT_THAT(source.GetMetricsForRoot(bad), IsEmpty());
  ExpectStatus(source.GetRootInfo(seven).status(), absl::StatusCode::kNotFound, "Test{7}");
  ExpectStatus(source.GetCellData(seven, "/m", {}).status(), absl::StatusCode::kNotFound,
               "Test{7}");
}

TEST(ManuallySampledMetricsTest, ReadThroughTheStandardSource) {
  StandardDataSource source;
  Root* root = GetDefaultRoot();
  std::unique_ptr<RootIdentifier> id;
  {
    // The collection and its counter live only within this block; the checks after it see the
    // collection gone.
    ManuallySampledMetrics msm(7, root);
    msm.set_text_provider([](std::string* out) { *out = "seven's text"; });
    // Registered without a text provider, so its description comes back empty.
    ManuallySampledMetrics negative(-5, root);
    Counter<> counter(MetricOptions("/vantrix_test/msm/count", &msm), Metadata("Counted."));
    counter.Increment();

    absl::StatusOr<std::unique_ptr<RootIdentifier>> found = source.FindManuallySampledMetrics(7);
    ASSERT_TRUE(found.ok()) << found.status();
    id = *std::move(found);
    // A collection's identifier quotes its decimal id, and its labels are a copy of the root it
    // was made under.
    EXPECT_EQ(id->DebugString(), "ManuallySampledMetrics{\"7\"}");
    EXPECT_TRUE(id->is_manually_sampled_metrics());
    EXPECT_EQ(id->labels(), root->labels());

    std::vector<std::string> listed;
    for (const auto& each : source.GetManuallySampledMetricsRoots()) {
      listed.push_back(each->name());
    }
    // Both ids are listed, the negative one as "-5".
    EXPECT_THAT(listed, UnorderedElementsAre("7", "-5"));

    absl::StatusOr<RootInfo> info = source.GetRootInfo(*id);
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_EQ(info->description, "seven's text");
    EXPECT_TRUE(info->internal_protocol);
    // A collection reports no kind, unlike a root, and answers true for the internal protocol.
    EXPECT_FALSE(info->kind.has_value());
    EXPECT_EQ(info->location_label_value, root->location_label_value());
    EXPECT_EQ(source.GetRootInfo(**source.FindManuallySampledMetrics(-5))->description, "");

    EXPECT_THAT(Names(source.GetMetricsForRoot(*id)), ElementsAre("/vantrix_test/msm/count"));
    absl::StatusOr<std::vector<CellData>> cells =
        Registry().GetCellData(*id, "/vantrix_test/msm/count", {});
    ASSERT_TRUE(cells.ok()) << cells.status();
    ASSERT_EQ(cells->size(), 1u);
    EXPECT_EQ(std::get<int64_t>((*cells)[0].value), 1);
    ExpectStatus(source.GetMetricDefinition(*id, "/nope").status(), absl::StatusCode::kNotFound,
                 "ManuallySampledMetrics{\"7\"}, /nope");

    // A second collection of a registered id is refused; the first stays.
    base_logging::LogCapture capture;
    {
      // A second collection with id 7 logs a warning and is not registered; its destruction at the
      // end of this block leaves the first in place.
      ManuallySampledMetrics duplicate(7, root);
    }
    EXPECT_THAT(capture.LinesFrom({"manuallysampledmetrics.cc"}),
                ElementsAre("W [vantrix] Duplicate ManuallySampledMetrics id 7; not registered."));
    EXPECT_EQ(source.GetRootInfo(*id)->description, "seven's text");
  }
  // Gone: the identifier names nothing.
  ExpectStatus(source.GetRootInfo(*id).status(), absl::StatusCode::kNotFound,
               "ManuallySampledMetrics{\"7\"}");
  EXPECT_FALSE(LookupManuallySampledMetrics(7, [](ManuallySampledMetrics*) {}));
}

// ---------------------------------------------------------------------------
// The collector driver: requests parsed through the JSON shim's comparing
// back end, then everything read through the registry into a file.

std::vector<std::string> FileLines(const std::string& path) {
  // Blank lines are skipped, which also drops the empty piece after the final newline. The caller
  // asserts the result is non-empty, so an unread file fails the test.
  return absl::StrSplit(base_testing::ReadFileOrEmpty(path), '\n', absl::SkipEmpty());
}

// The lines after the line `line`, up to the next "metric " or "root "
// line.
std::vector<std::string> LinesAfter(const std::vector<std::string>& lines,
                                    absl::string_view line) {
  std::vector<std::string> after;
  auto it = std::find(lines.begin(), lines.end(), line);
  // A missing line yields a one-line marker instead of an empty list, so an IsEmpty expectation
  // cannot pass just because the metric was never written.
  if (it == lines.end()) return {"(no line " + std::string(line) + ")"};
  // A block ends at the next metric or root line, so it holds only the lines that belong to the
  // line asked for.
  for (++it; it != lines.end() && !absl::StartsWith(*it, "metric ") &&
             !absl::StartsWith(*it, "root ");
       ++it) {
    after.push_back(*it);
  }
  return after;
}

TEST(CollectorDriverTest, WritesEveryRootMetricAndCell) {
  // The driver writes into a fresh temporary directory, so output from an earlier run cannot be
  // read back.
  const std::string out = absl::StrCat(base_testing::MakeTempDir("collector"), "/collected.txt");
  const base_testing::ChildResult r =
      base_testing::RunChild({QUORIX_COLLECTOR_DRIVER, out, "--logtostderr"},
                             {"-VANTRIX_NUM_PRESET_ROOTS", "TZ=UTC"});
  // The child must exit normally with status 0; otherwise its stderr is shown and nothing more is
  // checked.
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  const std::vector<std::string> lines = FileLines(out);
  ASSERT_FALSE(lines.empty());

  // The roots in name order, each with its labels and location.
  std::vector<std::string> roots;
  // Root lines appear in name order: the empty name sorts before the metamonitoring root.
  for (const std::string& line : lines) {
    if (absl::StartsWith(line, "root ")) roots.push_back(line);
  }
  EXPECT_THAT(roots, ElementsAre("root Root{\"\"}", "root Root{\"__VANTRIX_METAMONITORING__\"}"));
  const std::vector<std::string> meta =
      LinesAfter(lines, "root Root{\"__VANTRIX_METAMONITORING__\"}");
  // The lines under a root give its labels as "label <name> <type> <value>", then its location,
  // kind and internal-protocol flag.
  EXPECT_THAT(meta, ::testing::Contains("label include_in_metamonitoring_schema bool true"));
  EXPECT_THAT(meta, ::testing::Contains(HasSubstr("location ")));
  EXPECT_THAT(meta, ::testing::Contains("kind true internal_protocol false"));

  // The requests the driver parsed, as the comparing back end counted them.
  const struct {
    const char* counter;
    const char* count;
  } counts[] = {{"agree", "3"}, {"values_differ", "1"}, {"only_jsoncpp_accepts", "1"},
                {"only_strict_accepts", "0"}};
  // Each counter of the comparing back end holds the number of requests the driver parsed with
  // that outcome, and its HTML shows the same number.
  for (const auto& c : counts) {
    EXPECT_THAT(LinesAfter(lines, absl::StrCat("metric /safe_json_parsing/shim/backend2/",
                                               c.counter, " long 2")),
                ElementsAre(absl::StrCat("cell int64 ", c.count, " html <span class='cell_value'>",
                                         c.count, "</span>")))
        << c.counter;
  }
  // The entity total is read through the registry, which brings the callback metric up to date
  // first, so it has a cell here.
  EXPECT_THAT(LinesAfter(lines, "metric /vantrix/entity/num_total long 2"),
              ElementsAre("cell int64 2 html <span class='cell_value'>2</span>"));
  // A string cell: its value and its escaped HTML.
  EXPECT_THAT(LinesAfter(lines, "metric /vantrix/test/collector_text string 5"),
              ElementsAre("cell string \"a<b, 1234567\" html <span class='cell_value'><pre "
                          "class='inline'>a&lt;b, 1234567</pre></span>"));
  // A count with digit grouping.
  EXPECT_THAT(LinesAfter(lines, "metric /vantrix/test/collector_count long 2"),
              ElementsAre("cell int64 1234567 html <span class='cell_value'>1,234,567</span>"));
  // A metric whose cell has no value has no cell lines.
  EXPECT_THAT(LinesAfter(lines, "metric /vantrix/last_collection_time long 2"), IsEmpty());
}

}  // namespace
}  // namespace monitoring::vantrix::internal
