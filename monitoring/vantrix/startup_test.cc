// What the metrics library registers and computes at start-up, read as a
// collector would after InitQuorix (this binary's main): the roots'
// metrics, the collection side's flags and modules, the preset-roots flag.
// The JSON shim is linked as the evaluator links it, with its counters.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/callbackmetric.h"
#include "monitoring/vantrix/genericcell.h"
#include "monitoring/vantrix/internal/collect.h"
#include "monitoring/vantrix/internal/constants.h"
#include "monitoring/vantrix/internal/data_sources.h"
#include "monitoring/vantrix/internal/manuallysampledmetrics.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/metric_test_util.h"
#include "safe_json_parsing/shim/json_shim.h"

namespace monitoring::vantrix {
namespace {

using metric_testing::ForEachCellOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsSupersetOf;
using ::testing::Pair;

// The shim's counters are defined in its source file, which a program links
// once it uses the shim.
[[maybe_unused]] jsoncpp_shim::CharReaderBuilder shim_builder;

// One cell as a collector reads it.
struct CellView {
  // The cell's ToString text, such as "2" for an entity count or "(undefined)" for a cell that has
  // no value yet.
  std::string text;
  // Compared below with the entity trigger's start_timestamp and bounded by internal::Now().
  int64_t start_timestamp;
  // False for the last-collection-time and preset-roots cells checked below.
  bool has_value;
  // ShortDebugString of the StreamValue the cell fills: "int64_value: 2" for an entity count,
  // empty for a cell without a value.
  std::string exported;
};

// Visits every metric of the root and every cell of each, in the order the root yields them; a
// metric with several cells gives several entries under the same name, and the tests index the
// result by position, expecting the entity metrics in name order.
std::vector<std::pair<std::string, CellView>> CellsOf(Root* root) {
  std::vector<std::pair<std::string, CellView>> cells;
  root->ForEachMetric([&cells](GenericMetric* metric) {
    // The metric pointer is captured so the inner callback can tag each cell with the metric's
    // name.
    ForEachCellOf(*metric, [&cells, metric](const GenericCell* cell) {
      StreamValue value;
      cell->ToStreamValue(&value);
      cells.push_back(
          {metric->name(),
           {cell->ToString(), cell->StartTimestamp(), cell->HasValue(), value.ShortDebugString()}});
    });
  });
  return cells;
}

// Null when VisitRootByName finds no root of that name, because the callback then never runs;
// callers assert non-null before use.
Root* RootNamed(absl::string_view name) {
  Root* found = nullptr;
  VisitRootByName(name, [&found](Root* root) { found = root; });
  return found;
}

// Two roots exist at this point, the default root and the meta-monitoring one, so the counts read
// two created, none destroyed and two extant.
TEST(StartupTest, TheMetaMonitoringRootCountsTheRoots) {
  Root* meta = RootNamed("__VANTRIX_METAMONITORING__");
  ASSERT_NE(meta, nullptr);
  // Every entity cell reports the trigger's start timestamp, which must be positive and no later
  // than the clock now.
  const int64_t start = internal::EntityCountTrigger()->start_timestamp();
  EXPECT_GT(start, 0);
  EXPECT_LE(start, internal::Now());
  const std::vector<std::pair<std::string, CellView>> cells = CellsOf(meta);
  ASSERT_EQ(cells.size(), 3u);
  const char* const names[] = {"/vantrix/entity/created_count", "/vantrix/entity/destroyed_count",
                               "/vantrix/entity/num_total"};
  // In the same order as names; the exported form is "int64_value: " followed by the same digits.
  const char* const values[] = {"2", "0", "2"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cells[i].first, names[i]);
    EXPECT_EQ(cells[i].second.text, values[i]) << names[i];
    EXPECT_EQ(cells[i].second.start_timestamp, start) << names[i];
    EXPECT_EQ(cells[i].second.exported, std::string("int64_value: ") + values[i]) << names[i];
  }
  // A second collection runs the callback again: the same values and start.
  const std::vector<std::pair<std::string, CellView>> again = CellsOf(meta);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].second.start_timestamp, start);
  EXPECT_EQ(again[2].second.text, "2");
}

// The trigger's sets are exactly the meta-monitoring root, so running it feeds only that root's
// three metrics.
TEST(StartupTest, EntityMetricsAreCallbackMetricsOfTheMetaMonitoringRoot) {
  Root* meta = RootNamed("__VANTRIX_METAMONITORING__");
  ASSERT_NE(meta, nullptr);
  EXPECT_THAT(internal::EntityCountTrigger()->sets(), ElementsAre(meta));
  struct Expected {
    const char* name;
    const char* description;
    bool cumulative;
  };
  const Expected expected[] = {
      {"/vantrix/entity/created_count", "The number of monitorable entities created", true},
      {"/vantrix/entity/destroyed_count", "The number of monitorable entities destroyed", true},
      {"/vantrix/entity/num_total", "The number of extant monitorable entities.", false},
  };
  for (const Expected& e : expected) {
    // VisitMetric returns false for an unknown name, and the lambda's checks then never run, so
    // both outcomes are checked.
    EXPECT_TRUE(meta->VisitMetric(e.name, [&e](GenericMetric* metric) {
      // A successful cast shows each value comes from a callback returning long.
      EXPECT_NE(dynamic_cast<CallbackMetric<long>*>(metric), nullptr) << e.name;
      std::string description;
      EXPECT_TRUE(metric->metadata().Get("DESCRIPTION", &description));
      EXPECT_EQ(description, e.description);
      EXPECT_EQ(metric->metadata().IsCumulative(), e.cumulative) << e.name;
      // Only the description is annotated on the gauge; each cumulative metric carries one
      // annotation more.
      EXPECT_EQ(metric->metadata().annotations().size(), e.cumulative ? 2u : 1u) << e.name;
      EXPECT_THAT(metric->metadata().file(), EndsWith("monitoring/vantrix/internal/root.cc"));
    })) << e.name;
  }
}

// IsSupersetOf lets the root hold other metrics; the four shim counters read 0 because nothing
// parses JSON in this binary.
TEST(StartupTest, TheDefaultRootHoldsTheLibrarysAndTheShimsMetrics) {
  const std::vector<std::pair<std::string, CellView>> cells = CellsOf(GetDefaultRoot());
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [name, cell] : cells) texts.push_back({name, cell.text});
  EXPECT_THAT(texts,
              IsSupersetOf({Pair("/safe_json_parsing/shim/backend2/agree", "0"),
                            Pair("/safe_json_parsing/shim/backend2/values_differ", "0"),
                            Pair("/safe_json_parsing/shim/backend2/only_jsoncpp_accepts", "0"),
                            Pair("/safe_json_parsing/shim/backend2/only_strict_accepts", "0"),
                            Pair("/vantrix/last_collection_time", "(undefined)"),
                            Pair("/vantrix/vantrix_preset_roots_flag", "(undefined)")}));
  // A cell shown as "(undefined)" must also report no value and export nothing.
  for (const auto& [name, cell] : cells) {
    if (name == "/vantrix/last_collection_time" || name == "/vantrix/vantrix_preset_roots_flag") {
      EXPECT_FALSE(cell.has_value) << name;
      EXPECT_EQ(cell.exported, "") << name;
    }
  }
  ASSERT_NE(internal::LastCollectionTimeMetric(), nullptr);
  const Metadata& collection = internal::LastCollectionTimeMetric()->metadata();
  // ElementsAre fixes the order as well; both annotation lists here run in key order.
  EXPECT_THAT(collection.annotations(),
              ElementsAre(Pair("DESCRIPTION",
                               "The timestamp of the last RPC to Vantrix.MonitorStreams, in "
                               "microseconds since the UNIX epoch"),
                          Pair("FOR_EYES_ONLY", "true"), Pair("UNIT", "microseconds")));
  EXPECT_TRUE(collection.for_eyes_only());
  EXPECT_THAT(collection.file(), EndsWith("monitoring/vantrix/internal/collect.cc"));
  const Metadata& preset = internal::PresetRootsFlagMetric()->metadata();
  EXPECT_THAT(preset.annotations(),
              ElementsAre(Pair("CONSTANT", "true"),
                          Pair("DESCRIPTION",
                               "The parsed value of the '--vantrix_preset_roots_base64' flag."),
                          Pair("FOR_EYES_ONLY", "true")));
  EXPECT_THAT(preset.file(), EndsWith("monitoring/vantrix/internal/root.cc"));
  // The preset-roots metric holds a string, so its cell text is the flag's parsed value.
  EXPECT_EQ(internal::PresetRootsFlagMetric()->value_type()->TypeName(), "string");
}

TEST(StartupTest, TheCollectionFlagsAndModulesAreRegistered) {
  EXPECT_EQ(FLAGS_vantrix_index_map_soft_limit, 1000);
  EXPECT_EQ(FLAGS_vantrix_min_ratio_prunable, 0.1);
  EXPECT_TRUE(FLAGS_vantrix_manuallysampledmetrics_collection_api);
  // The flag's default is empty; the preset-roots test resets it to this value before it ends.
  EXPECT_EQ(absl::GetFlag(FLAGS_vantrix_preset_roots_base64), "");
  // The module "vantrix_constants" ran once; later calls change nothing.
  const int64_t constants = internal::ConstantsTime();
  EXPECT_GT(constants, 0);
  EXPECT_LE(constants, internal::Now());
  internal::RecordConstantsTime();
  EXPECT_EQ(internal::ConstantsTime(), constants);
}

// The module "standard_vantrix_data_source" registered the one standard
// source: the registry answers for the roots, each counted once.
TEST(StartupTest, TheStandardDataSourceIsRegistered) {
  const internal::DataSourceRegistry& sources = *internal::DataSourceRegistry::Global();
  // Each of the two roots is counted once, though both the registry and the root list know them.
  EXPECT_EQ(sources.GetRootCount(), 2);
  absl::StatusOr<std::unique_ptr<internal::RootIdentifier>> root = sources.FindRoot("");
  ASSERT_TRUE(root.ok()) << root.status();
  // The name "" finds the default root; its one child under the shim prefix, backend2, reports 4,
  // matching the four backend2 counters listed above.
  EXPECT_THAT(sources.GetMetricDirectory(**root, "/safe_json_parsing/shim").children,
              ElementsAre(Pair("backend2", 4)));
}

// The base64 of `config` serialized.
std::string Encoded(const PresetRootsConfig& config) {
  // The serialized bytes are base64-encoded, the form the flag cases hand to ParsePresetRootsFlag.
  return absl::Base64Escape(config.SerializeAsString());
}

// The config has two preset roots: the first with labels x = "a" and y = 7, added through
// mutable_preset_root(0), the second with one label marked from_default_label.
TEST(PresetRootsFlagTest, DecodesTheConfiguration) {
  PresetRootsConfig config;
  auto* label = config.add_preset_root()->add_entity_label();
  label->set_name("x");
  label->set_string_value("a");
  label = config.mutable_preset_root(0)->add_entity_label();
  label->set_name("y");
  label->set_int64_value(7);
  config.add_preset_root()->add_entity_label()->set_from_default_label(true);
  struct Case {
    std::string flag;
    std::string expected;  // the configuration's one-line text
  };
  // An empty flag and an encoded empty config both decode to an empty config; the full config
  // round-trips to its own one-line text.
  const Case cases[] = {
      {"", ""},
      {Encoded(config), config.ShortDebugString()},
      {Encoded(PresetRootsConfig()), ""},
  };
  for (const Case& c : cases) {
    // The flag is process-global, so each case overwrites the previous one and the test restores
    // "" at its end.
    absl::SetFlag(&FLAGS_vantrix_preset_roots_base64, c.flag);
    EXPECT_EQ(internal::ParsePresetRootsFlag().ShortDebugString(), c.expected) << c.flag;
  }
  EXPECT_THAT(config.ShortDebugString(),
              ::testing::HasSubstr("entity_label { name: \"x\" string_value: \"a\" }"));
  // Presence: an empty name and a false bool are set and kept.
  PresetRootsConfig explicit_presence;
  auto* empty = explicit_presence.add_preset_root()->add_entity_label();
  empty->set_name("");
  empty->set_bool_value(false);
  absl::SetFlag(&FLAGS_vantrix_preset_roots_base64, Encoded(explicit_presence));
  const PresetRootsConfig decoded = internal::ParsePresetRootsFlag();
  EXPECT_TRUE(decoded.preset_root(0).entity_label(0).has_name());
  EXPECT_EQ(decoded.preset_root(0).entity_label(0).value_case(),
            PresetRootsConfig::PresetRootConfig::EntityLabel::kBoolValue);
  // Restored so tests that run later in this process, such as the flag-defaults check, see the
  // default.
  absl::SetFlag(&FLAGS_vantrix_preset_roots_base64, "");
}

// Each bad flag fails a CHECK inside ParsePresetRootsFlag, and the child exits with status 1
// rather than by a signal; the regexes match the check text on stderr.
TEST(PresetRootsFlagDeathTest, AMalformedFlagEndsTheProcessQuietly) {
  // Field 10 (preset_root) holding field 100 (entity_label) holding field
  // 10 (name) with a byte that is not UTF-8.
  const std::string bad_utf8 = std::string("\x52\x06\xa2\x06\x03\x52\x01\xff", 8);
  struct Case {
    std::string flag;
    const char* check;
  };
  const Case cases[] = {
      {"not base64!",
       "Check failed: absl::Base64Unescape\\(absl::GetFlag\\(FLAGS_vantrix_preset_roots_base64\\), "
       "&unescaped_string\\)"},
      {absl::Base64Escape("\xff\xff\xff"),
       "Check failed: output.ParseFromString\\(unescaped_string\\)"},
      {absl::Base64Escape(bad_utf8), "Check failed: output.ParseFromString\\(unescaped_string\\)"},
  };
  for (const Case& c : cases) {
    // EXPECT_EXIT runs the block in a child process, so the flag set there never reaches the
    // parent.
    EXPECT_EXIT(
        {
          absl::SetFlag(&FLAGS_vantrix_preset_roots_base64, c.flag);
          internal::ParsePresetRootsFlag();
        },
        ::testing::ExitedWithCode(1), c.check)
        << c.flag;
  }
}

}  // namespace
}  // namespace monitoring::vantrix
