// Counters defined as the JSON shim defines its own: at namespace scope, by
// name alone, so that the first of them creates the roots during static
// initialisation.
#include <cstdint>
#include <string>

#include "base/test_limits.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/metric_test_util.h"

namespace monitoring::vantrix {
namespace {

// Built on first call and never freed, so the namespace-scope counters can use it during static
// initialisation whatever the order of translation units; a later test checks it still holds one
// annotation.
const Metadata& DefinerMetadata() {
  static const Metadata* const metadata = new Metadata("Defined before main.", 12, "definer.cc");
  return *metadata;
}

// Built before main; the first of these creates the roots, and each joins the default root.
Counter<> first(MetricOptions("/vantrix/static/first"), DefinerMetadata());
Counter<> second(MetricOptions("/vantrix/static/second"), Metadata("Second."));
Counter<> third(MetricOptions("/vantrix/static/third"), Metadata("Third."));
Counter<> fourth(MetricOptions("/vantrix/static/fourth"), Metadata("Fourth."));

// The metrics clock's first reading in main.
int64_t main_now = 0;

TEST(StaticInitTest, TheRootsExistAndHoldTheCounters) {
  // VisitRootByName returns true only when a root of that name exists.
  for (const char* name : {"", "__VANTRIX_METAMONITORING__"}) {
    EXPECT_TRUE(VisitRootByName(name, [](Root*) {})) << name;
  }
  const char* names[] = {"/vantrix/static/first", "/vantrix/static/second",
                         "/vantrix/static/third", "/vantrix/static/fourth"};
  const Counter<>* counters[] = {&first, &second, &third, &fourth};
  for (int i = 0; i < 4; ++i) {
    GenericMetric* found = nullptr;
    EXPECT_TRUE(GetDefaultRoot()->VisitMetric(names[i], [&](GenericMetric* metric) {
      found = metric;
      metric_testing::ForEachCellOf(*metric, [&](const GenericCell* cell) {
        EXPECT_GT(cell->StartTimestamp(), 0);
        EXPECT_LE(cell->StartTimestamp(), main_now) << names[i];
      });
    }));
    // The metric found by name is the counter object itself, not a copy.
    EXPECT_EQ(found, counters[i]);
    EXPECT_THAT(found->metric_sets(), testing::ElementsAre(GetDefaultRoot()));
  }
  // Two increments of the one cell give 2.
  third.Increment();
  third.Increment();
  EXPECT_EQ(metric_testing::SingleCellValue(GetDefaultRoot(), "/vantrix/static/third"), 2);
}

TEST(StaticInitTest, CountersAreCumulativeAndTheDefinersMetadataUnchanged) {
  // Counters are cumulative although DefinerMetadata never declares it.
  EXPECT_TRUE(first.metadata().IsCumulative());
  std::string description;
  EXPECT_TRUE(first.metadata().Get("DESCRIPTION", &description));
  EXPECT_EQ(description, "Defined before main.");
  EXPECT_FALSE(DefinerMetadata().Get("CUMULATIVE"));
  EXPECT_EQ(DefinerMetadata().annotations().size(), 1u);
}

}  // namespace
}  // namespace monitoring::vantrix

int main(int argc, char** argv) {
  // Read before InitGoogleTest and any test, so it bounds every start timestamp set before main.
  monitoring::vantrix::main_now = monitoring::vantrix::internal::Now();
  base_testing::LowerSoftCoreLimit();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
