#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/metric.h"

namespace monitoring::vantrix {
namespace {

Counter<> process_counter(
    MetricOptions("/monitoring/vantrix/test/process_counter"),
    Metadata().SetDescription("A counter of the default root."));

TEST(CounterTest, DefinedInTheDefaultRoot) {
  const GenericMetric* found =
      Root::Default().Find("/monitoring/vantrix/test/process_counter");
  ASSERT_EQ(found, &process_counter);
  EXPECT_EQ(found->kind(), MetricKind::kCounter);
  EXPECT_EQ(found->metadata().description(), "A counter of the default root.");
  EXPECT_THAT(found->metadata().source_file(),
              ::testing::EndsWith("metric_test.cc"));
  const int64_t before = process_counter.Value();
  process_counter.Increment();
  EXPECT_EQ(found->Int64Value(), before + 1);
}

TEST(CounterTest, CountsFromManyThreads) {
  Root root;
  Counter<> counter(MetricOptions("/test/c").SetRoot(&root), Metadata());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10000; ++i) counter.Increment();
    });
  }
  for (std::thread& t : threads) t.join();
  counter.IncrementBy(5);
  EXPECT_EQ(counter.Value(), 40005);
}

TEST(RootTest, SnapshotFindAndUnregister) {
  Root root;
  Counter<> b(MetricOptions("/test/b").SetRoot(&root),
              Metadata().SetDescription("bee"));
  {
    Counter<> a(MetricOptions("/test/a").SetRoot(&root), Metadata());
    a.IncrementBy(3);
    b.Increment();
    const std::vector<MetricSnapshot> s = root.Snapshot();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name, "/test/a");
    EXPECT_EQ(s[0].value, 3);
    EXPECT_EQ(s[1].name, "/test/b");
    EXPECT_EQ(s[1].description, "bee");
    EXPECT_EQ(s[1].value, 1);
  }
  EXPECT_EQ(root.Find("/test/a"), nullptr);
  EXPECT_EQ(root.Find("/test/b"), &b);
  EXPECT_EQ(root.Snapshot().size(), 1u);
  // Not in the default root.
  EXPECT_EQ(Root::Default().Find("/test/b"), nullptr);
}

TEST(RootDeathTest, SecondDefinitionOfANameIsFatal) {
  Root root;
  Counter<> first(MetricOptions("/test/twice").SetRoot(&root), Metadata());
  EXPECT_DEATH(
      Counter<>(MetricOptions("/test/twice").SetRoot(&root), Metadata()),
      "defined twice");
}

}  // namespace
}  // namespace monitoring::vantrix
