// The data-source registry with sources of the test's own, beside the
// standard source that start-up registers (its answers for the test's
// containers are empty or errors, which the registry must look past).
#include "monitoring/vantrix/internal/data_sources.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/internal/data_sources_test_util.h"
#include "monitoring/vantrix/value_type.h"

namespace monitoring::vantrix::internal {
namespace {

using data_source_testing::NamedIdentifier;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Every test goes through the process-wide registry, so the standard source registered at start-up
// is always present alongside the test's own sources.
DataSourceRegistry& Registry() { return *DataSourceRegistry::Global(); }

// Builds a descriptor whose metadata carries `description`. The merge test reads it back to tell
// which source's copy survived.
MetricDescriptor Descriptor(std::string name, const ValueType* type,
                            std::vector<std::pair<std::string, std::string>> fields = {},
                            const std::string& description = "") {
  MetricDescriptor d;
  d.name = std::move(name);
  d.value_type = type;
  d.fields = std::move(fields);
  d.metadata = Metadata(description);
  return d;
}

// Reads the DESCRIPTION entry that Descriptor put into the metadata.
std::string DescriptionOf(const MetricDescriptor& d) {
  std::string description;
  d.metadata.Get("DESCRIPTION", &description);
  return description;
}

// A value type with any code, a negative one included.
class CodeValueType final : public ValueType {
 public:
  // Any int can be given, including negative codes that no real value type uses. The order test
  // needs one to show that a null type still sorts before it.
  explicit CodeValueType(int code) : code_(code) {}
  std::string TypeName() const override { return "code"; }
  Types::EncodedValueType EncodedType() const override {
    return static_cast<Types::EncodedValueType>(code_);
  }

 private:
  const int code_;
};

// A source that knows the roots `roots` (by name), each holding
// `descriptors`; its identifiers print as "<name>{<root>}". Failures are
// errors of other codes than NOT_FOUND, which the registry must drop.
class FakeSource final : public BaseDataSource {
 public:
  // Descriptors go through InsertDescriptor so the list is in descriptor order without duplicates,
  // as GetMetricsForRoot must return it. Registration comes last, after every member is built.
  FakeSource(std::string name, std::vector<std::string> roots,
             std::vector<MetricDescriptor> descriptors = {})
      : name_(std::move(name)), roots_(std::move(roots)) {
    for (MetricDescriptor& d : descriptors) InsertDescriptor(std::move(d), &descriptors_);
    Registry().RegisterDataSource(this);
  }
  // Unregistering first waits out queries under way before the members are destroyed.
  ~FakeSource() override { Registry().UnregisterDataSource(this); }

  std::vector<std::unique_ptr<RootIdentifier>> GetRoots() const override {
    std::vector<std::unique_ptr<RootIdentifier>> ids;
    for (const std::string& root : roots_) {
      ids.push_back(std::make_unique<NamedIdentifier>(root, false, name_));
    }
    return ids;
  }
  int64_t GetRootCount() const override { return static_cast<int64_t>(roots_.size()); }
  std::vector<std::unique_ptr<RootIdentifier>> GetManuallySampledMetricsRoots() const override {
    std::vector<std::unique_ptr<RootIdentifier>> ids;
    // Every FakeSource reports one manually sampled collection with id 1, so the registry's list
    // grows by one per source.
    ids.push_back(std::make_unique<NamedIdentifier>("1", true, name_));
    return ids;
  }
  absl::StatusOr<RootInfo> GetRootInfo(const RootIdentifier& root) const override {
    // Errors use codes other than NOT_FOUND and carry the source's name, so a test can check that
    // the registry replaces both the code and the message.
    if (!Knows(root)) return absl::InternalError(name_);
    RootInfo info;
    info.description = name_;
    return info;
  }
  std::vector<MetricDescriptor> GetMetricsForRoot(const RootIdentifier& root) const override {
    // Unknown roots yield an empty list, which the registry's merge passes over.
    return Knows(root) ? descriptors_ : std::vector<MetricDescriptor>();
  }
  absl::StatusOr<MetricDescriptor> GetMetricDefinition(const RootIdentifier& root,
                                                       absl::string_view name) const override {
    const MetricDescriptor* d = Find(root, name);
    if (d == nullptr) return absl::PermissionDeniedError(name_);
    return *d;
  }
  absl::StatusOr<std::vector<CellData>> GetCellData(const RootIdentifier& root,
                                                    absl::string_view name,
                                                    const CellDataOptions& options) const override {
    // The cell's html is the source's name, so a test can tell which source answered.
    if (Find(root, name) == nullptr) return absl::UnavailableError(name_);
    CellData cell;
    cell.html = name_;
    std::vector<CellData> cells;
    cells.push_back(std::move(cell));
    return cells;
  }
  absl::StatusOr<MetricData> GetMetricDefinitionAndCellData(
      const RootIdentifier& root, absl::string_view name,
      const CellDataOptions& options) const override {
    absl::StatusOr<MetricDescriptor> d = GetMetricDefinition(root, name);
    if (!d.ok()) return d.status();
    MetricData data;
    data.descriptor = *std::move(d);
    // Dereferencing is safe here: GetMetricDefinition has already found the metric, and
    // GetCellData uses the same lookup.
    data.cells = *GetCellData(root, name, options);
    return data;
  }
  absl::string_view Name() const override { return name_; }
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindRoot(
      absl::string_view root_name) const override {
    if (std::find(roots_.begin(), roots_.end(), root_name) == roots_.end()) {
      return absl::InvalidArgumentError(name_);
    }
    return std::make_unique<NamedIdentifier>(std::string(root_name), false, name_);
  }
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindManuallySampledMetrics(
      int64_t id) const override {
    // Only id 1 is known, so ids such as 7 and -5 fail in every fake source.
    if (id != 1) return absl::NotFoundError(name_);
    return std::make_unique<NamedIdentifier>("1", true, name_);
  }

 private:
  // Manually sampled identifiers never match, even when their name equals a root name.
  bool Knows(const RootIdentifier& root) const {
    return !root.is_manually_sampled_metrics() &&
           std::find(roots_.begin(), roots_.end(), root.name()) != roots_.end();
  }
  // Linear search by name. With several descriptors of the same name, it returns the first in
  // descriptor order.
  const MetricDescriptor* Find(const RootIdentifier& root, absl::string_view name) const {
    if (!Knows(root)) return nullptr;
    for (const MetricDescriptor& d : descriptors_) {
      if (d.name == name) return &d;
    }
    return nullptr;
  }

  const std::string name_;
  const std::vector<std::string> roots_;
  std::vector<MetricDescriptor> descriptors_;
};

// The registry's roots that `source` made, as "<source>{<root>}", in the
// registry's order.
std::vector<std::string> RootsFrom(absl::string_view source) {
  // Other registered sources, such as the standard one, may add roots too; keeping only those
  // whose text starts with "<source>{" isolates this source's roots.
  std::vector<std::string> roots;
  for (const std::unique_ptr<RootIdentifier>& id : Registry().GetRoots()) {
    const std::string text = id->DebugString();
    if (absl::StartsWith(text, absl::StrCat(source, "{"))) roots.push_back(text);
  }
  return roots;
}

TEST(DescriptorOrderTest, NamesThenValueTypeCodesThenFields) {
  // The two codes noted on these lines are what the expected rows of the merge test print for
  // these types.
  const ValueType* int64_type = GetValueType<long>();      // code 2
  const ValueType* string_type = GetValueType<std::string>();  // code 5
  const CodeValueType negative(-3);
  // Each row is strictly less than the next.
  const std::vector<MetricDescriptor> ascending = {
      Descriptor("/a", string_type),
      Descriptor("/a/b", nullptr),
      Descriptor("/a/b", &negative),
      Descriptor("/a/b", int64_type),
      Descriptor("/a/b", int64_type, {{"f", "bool"}}),
      Descriptor("/a/b", int64_type, {{"f", "bool"}, {"a", "int"}}),
      Descriptor("/a/b", int64_type, {{"f", "int"}}),
      Descriptor("/a/b", int64_type, {{"g", "bool"}}),
      Descriptor("/a/b", string_type),
      Descriptor("/a/c", nullptr),
  };
  // Comparing every ordered pair checks that DescriptorLess is a strict order matching the row
  // order, and that DescriptorEqual holds only on the diagonal. Row 1 (null type) before row 2
  // (code -3) shows that the presence check, not the code, puts a null first.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(DescriptorLess(ascending[i], ascending[j]), i < j) << i << " " << j;
      EXPECT_EQ(DescriptorEqual(ascending[i], ascending[j]), i == j) << i << " " << j;
    }
  }
  // Metadata takes no part.
  EXPECT_TRUE(DescriptorEqual(Descriptor("/a", int64_type, {}, "one"),
                              Descriptor("/a", int64_type, {}, "two")));
}

// Both sources know the root "shared", and each contributes an "/m" int64 descriptor without
// fields that differs only in its description.
TEST(DataSourceRegistryTest, MergesDescriptorsKeepingTheEarliestSourcesMetadata) {
  const ValueType* int64_type = GetValueType<long>();
  const ValueType* string_type = GetValueType<std::string>();
  FakeSource first("First", {"shared"},
                   {Descriptor("/m", int64_type, {}, "from first"), Descriptor("/m", nullptr),
                    Descriptor("/z", string_type, {}, "only first")});
  FakeSource second("Second", {"shared"},
                    {Descriptor("/m", string_type, {}, "string"),
                     Descriptor("/m", int64_type, {{"shard", "int"}}, "with a field"),
                     Descriptor("/m", int64_type, {}, "from second")});
  // Registration order is the order in which sources are asked.
  EXPECT_THAT(RootsFrom("First"), ElementsAre("First{shared}"));
  // Registration order decides which duplicate survives the merge, so the test first checks that
  // First is asked before Second.
  const std::vector<std::unique_ptr<RootIdentifier>> roots = Registry().GetRoots();
  auto position = [&roots](absl::string_view text) {
    for (size_t i = 0; i < roots.size(); ++i) {
      if (roots[i]->DebugString() == text) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_LT(position("First{shared}"), position("Second{shared}"));

  // Expected merge: First gives "/m" null, "/m" int64 and "/z"; Second adds "/m" int64 with a
  // field and "/m" string, and its fieldless "/m" int64 is dropped as equal to First's.
  const std::vector<MetricDescriptor> merged =
      Registry().GetMetricsForRoot(NamedIdentifier("shared"));
  std::vector<std::string> rows;
  for (const MetricDescriptor& d : merged) {
    // Each row is name, type code (or -1 for null), field count and description. The null
    // descriptor has an empty description, hence the trailing space in "/m -1 0 ".
    rows.push_back(absl::StrCat(d.name, " ", d.value_type == nullptr ? -1 : d.value_type->EncodedType(),
                                " ", d.fields.size(), " ", DescriptionOf(d)));
  }
  EXPECT_THAT(rows, ElementsAre("/m -1 0 ", "/m 2 0 from first", "/m 2 1 with a field",
                                "/m 5 0 string", "/z 5 0 only first"));
}

TEST(DataSourceRegistryTest, ListsMetricsUnderAPrefix) {
  // Sorted names: "/a", "/a/b/y", "/a/b/z", "/a/c//w", "/a/x", "/ab", "/b/q".
  const ValueType* t = GetValueType<long>();
  FakeSource source("Lister", {"tree"},
                    {Descriptor("/a/x", t), Descriptor("/a/b/y", t), Descriptor("/a/b/z", t),
                     Descriptor("/a/c//w", t), Descriptor("/ab", t), Descriptor("/a", t),
                     Descriptor("/b/q", t)});
  const NamedIdentifier tree("tree");
  auto names = [](const MetricListing& listing) {
    std::vector<std::string> names;
    for (const MetricDescriptor& d : listing.metrics) names.push_back(d.name);
    return names;
  };
  // Under "/a/", the run is "/a/b/y", "/a/b/z", "/a/c//w" and "/a/x". That gives children b:2 and
  // c:1, and one metric, "/a/x". "/ab" does not start with "/a/".
  for (absl::string_view prefix : {"/a", "/a/"}) {
    const MetricListing listing = Registry().GetMetricDirectory(tree, prefix);
    EXPECT_THAT(names(listing), ElementsAre("/a/x")) << prefix;
    EXPECT_THAT(listing.children, ElementsAre(Pair("b", 2), Pair("c", 1))) << prefix;
  }
  // Under "/", "/a" and "/ab" have no further slash and become metrics. The four "/a/..." names
  // count under "a", and "/b/q" under "b".
  for (absl::string_view prefix : {"", "/"}) {
    const MetricListing listing = Registry().GetMetricDirectory(tree, prefix);
    EXPECT_THAT(names(listing), ElementsAre("/a", "/ab")) << prefix;
    EXPECT_THAT(listing.children, ElementsAre(Pair("a", 4), Pair("b", 1))) << prefix;
  }
  // Under "/a/c/" the rest of "/a/c//w" is "/w": its first component, the
  // child, is empty.
  EXPECT_THAT(Registry().GetMetricDirectory(tree, "/a/c").children, ElementsAre(Pair("", 1)));
  // "/nothing/" prefixes no name, so the run after the lower bound is empty.
  const MetricListing none = Registry().GetMetricDirectory(tree, "/nothing");
  EXPECT_THAT(none.metrics, IsEmpty());
  EXPECT_THAT(none.children, IsEmpty());
  // The source's own listing is the same algorithm over its own list.
  EXPECT_THAT(names(source.GetMetricDirectory(tree, "/a")), ElementsAre("/a/x"));
}

// Both sources know r1, only Second knows r2, and neither knows r3. The expected texts show the
// one-argument identifiers printing as "Test{<name>}".
TEST(DataSourceRegistryTest, FirstSuccessAnswersAndNotFoundNamesTheQuestion) {
  const ValueType* t = GetValueType<long>();
  FakeSource first("First", {"r1"}, {Descriptor("/m", t, {}, "first")});
  FakeSource second("Second", {"r1", "r2"}, {Descriptor("/m", t, {}, "second")});
  const NamedIdentifier r1("r1"), r2("r2"), r3("r3");

  // For r1, First is asked first and answers. For r2, First's internal error is dropped and Second
  // answers.
  EXPECT_EQ(Registry().GetRootInfo(r1)->description, "First");
  EXPECT_EQ(Registry().GetRootInfo(r2)->description, "Second");
  EXPECT_EQ(DescriptionOf(*Registry().GetMetricDefinition(r2, "/m")), "second");
  EXPECT_EQ((*Registry().GetCellData(r1, "/m", {}))[0].html, "First");
  EXPECT_EQ(Registry().GetMetricDefinitionAndCellData(r2, "/m", {})->cells[0].html, "Second");
  // First fails with INVALID_ARGUMENT for "r2", so Second's identifier is returned.
  EXPECT_EQ((*Registry().FindRoot("r2"))->DebugString(), "Second{r2}");
  // Both sources know id 1; the earlier-registered First answers.
  EXPECT_EQ((*Registry().FindManuallySampledMetrics(1))->DebugString(), "First{1}");

  // Whatever the sources' own codes and texts, a question nobody answers is
  // NOT_FOUND with the registry's text.
  struct Case {
    // Each case pairs a label, the status the query returned, and the message the registry is
    // expected to give.
    const char* what;
    absl::Status status;
    const char* message;
  } cases[] = {
      {"root info", Registry().GetRootInfo(r3).status(), "Test{r3}"},
      {"definition", Registry().GetMetricDefinition(r3, "/m").status(), "Test{r3}, /m"},
      {"missing metric", Registry().GetMetricDefinition(r1, "/x").status(), "Test{r1}, /x"},
      {"cells", Registry().GetCellData(r3, "/m", {}).status(), "Test{r3}, /m"},
      {"both", Registry().GetMetricDefinitionAndCellData(r3, "/m", {}).status(), "Test{r3}, /m"},
      {"root", Registry().FindRoot("r3").status(), "r3"},
      {"negative id", Registry().FindManuallySampledMetrics(-5).status(), "msm#-5"},
      {"id", Registry().FindManuallySampledMetrics(7).status(), "msm#7"},
  };
  // Every case must come back as NOT_FOUND with the registry's own text, never a source's code or
  // name.
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code(), absl::StatusCode::kNotFound) << c.what;
    EXPECT_EQ(c.status.message(), c.message) << c.what;
  }
}

TEST(DataSourceRegistryTest, JoinsListsAndSumsCounts) {
  // Baselines taken first, so other registered sources do not affect the counts.
  const int64_t before = Registry().GetRootCount();
  const size_t msm_before = Registry().GetManuallySampledMetricsRoots().size();
  {
    FakeSource first("First", {"a", "b"});
    FakeSource second("Second", {"c"});
    EXPECT_EQ(Registry().GetRootCount(), before + 3);
    EXPECT_THAT(RootsFrom("First"), ElementsAre("First{a}", "First{b}"));
    EXPECT_THAT(RootsFrom("Second"), ElementsAre("Second{c}"));
    std::vector<std::string> msm;
    for (const auto& id : Registry().GetManuallySampledMetricsRoots()) {
      msm.push_back(id->DebugString());
    }
    EXPECT_EQ(msm.size(), msm_before + 2);
    // The two new collections are the last two entries, because First and Second were registered
    // after every other source.
    EXPECT_THAT(std::vector<std::string>(msm.end() - 2, msm.end()),
                ElementsAre("First{1}", "Second{1}"));
    // Registering again changes nothing.
    Registry().RegisterDataSource(&first);
    // The second registration found First's entry already present and added nothing, so the sum is
    // unchanged.
    EXPECT_EQ(Registry().GetRootCount(), before + 3);
    // Unregistered, the source is no longer asked; a second unregistration
    // of it does nothing.
    Registry().UnregisterDataSource(&first);
    // Removing First drops its two roots; Second's one remains.
    EXPECT_EQ(Registry().GetRootCount(), before + 1);
    Registry().UnregisterDataSource(&first);
    EXPECT_EQ(Registry().GetRootCount(), before + 1);
  }
  // At scope exit, Second's destructor unregisters it. First's destructor and BaseDataSource's
  // destructor unregister sources that are already gone, and change nothing.
  EXPECT_EQ(Registry().GetRootCount(), before);
}

// A source whose root count waits until the test lets it go.
class BlockingSource final : public BaseDataSource {
 public:
  BlockingSource() { Registry().RegisterDataSource(this); }
  ~BlockingSource() override { Registry().UnregisterDataSource(this); }

  std::vector<std::unique_ptr<RootIdentifier>> GetRoots() const override { return {}; }
  // Signals that the query has reached the source, then blocks inside it while the registry holds
  // a pin on this source.
  int64_t GetRootCount() const override {
    entered.Notify();
    release.WaitForNotification();
    // A large count, so the query's result shows that this source was included.
    return 1000;
  }
  std::vector<std::unique_ptr<RootIdentifier>> GetManuallySampledMetricsRoots() const override {
    return {};
  }
  absl::StatusOr<RootInfo> GetRootInfo(const RootIdentifier&) const override {
    return absl::NotFoundError("");
  }
  std::vector<MetricDescriptor> GetMetricsForRoot(const RootIdentifier&) const override {
    return {};
  }
  absl::StatusOr<MetricDescriptor> GetMetricDefinition(const RootIdentifier&,
                                                       absl::string_view) const override {
    return absl::NotFoundError("");
  }
  absl::StatusOr<std::vector<CellData>> GetCellData(const RootIdentifier&, absl::string_view,
                                                    const CellDataOptions&) const override {
    return absl::NotFoundError("");
  }
  absl::StatusOr<MetricData> GetMetricDefinitionAndCellData(
      const RootIdentifier&, absl::string_view, const CellDataOptions&) const override {
    return absl::NotFoundError("");
  }
  absl::string_view Name() const override { return "blocking"; }
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindRoot(absl::string_view) const override {
    return absl::NotFoundError("");
  }
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindManuallySampledMetrics(
      int64_t) const override {
    return absl::NotFoundError("");
  }

  // Mutable because the notifications are used from const overrides.
  mutable absl::Notification entered;
  mutable absl::Notification release;
};

TEST(DataSourceRegistryTest, UnregisteringWaitsForAQueryUnderWay) {
  const int64_t others = Registry().GetRootCount();
  auto source = std::make_unique<BlockingSource>();
  BlockingSource* raw = source.get();
  int64_t count = -1;
  // The query thread pins BlockingSource, and GetRootCount holds it there.
  std::thread query([&count] { count = Registry().GetRootCount(); });
  ASSERT_TRUE(raw->entered.WaitForNotificationWithTimeout(absl::Seconds(60)));

  std::atomic<bool> destroyed{false};
  // Destroying the source calls UnregisterDataSource, which must wait until the query thread
  // releases its pin.
  std::thread destroyer([&] {
    source.reset();
    destroyed = true;
  });
  // However long it is given, the destruction cannot finish while the
  // query holds the source.
  absl::SleepFor(absl::Milliseconds(200));
  EXPECT_FALSE(destroyed.load());
  // Releasing the blocked call lets the query finish and drop its pin, which unblocks the
  // destroyer.
  raw->release.Notify();
  query.join();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  // The query ran against the live source, so its 1000 is part of the sum.
  EXPECT_EQ(count, others + 1000);
  // Afterwards the source is no longer asked.
  EXPECT_EQ(Registry().GetRootCount(), others);
}

TEST(DataSourceRegistryTest, UnregisteringAnUnknownSourceDoesNothing) {
  const int64_t before = Registry().GetRootCount();
  FakeSource source("Known", {"k"});
  {
    // Once unregistered, the source is unknown to the registry: the second
    // call, and the two of its destructors, change nothing.
    FakeSource other("Other", {"o"});
    // The first call removes Other; the second finds no entry and returns.
    Registry().UnregisterDataSource(&other);
    Registry().UnregisterDataSource(&other);
  }
  // Only Known's single root remains in addition to the baseline.
  EXPECT_EQ(Registry().GetRootCount(), before + 1);
  EXPECT_THAT(RootsFrom("Known"), ElementsAre("Known{k}"));
}

// A source whose derived part is slow to build and to tear down, and which
// records any call that reaches it while it is incomplete.
std::atomic<int> calls_to_incomplete{0};
// Global counters, because the reader thread and the sources share them across source lifetimes.
std::atomic<int> calls_to_complete{0};

class Slow {
 public:
  // The 5 ms sleeps widen the windows before the constructor body runs and after the destructor
  // body ends; a query reaching the source in those windows would be counted as incomplete.
  Slow() { absl::SleepFor(absl::Milliseconds(5)); }
  ~Slow() { absl::SleepFor(absl::Milliseconds(5)); }
};

class SlowSource final : public BaseDataSource {
 public:
  // Members run in declaration order: before_, complete_ (false), after_. The body then sets
  // complete_ and only after that registers.
  SlowSource() {
    complete_ = true;
    Registry().RegisterDataSource(this);
  }
  // Unregistering waits for any pins before complete_ is cleared. The members are destroyed after
  // the body finishes.
  ~SlowSource() override {
    Registry().UnregisterDataSource(this);
    complete_ = false;
  }

  std::vector<std::unique_ptr<RootIdentifier>> GetRoots() const override {
    Check();
    return {};
  }
  int64_t GetRootCount() const override {
    Check();
    return 0;
  }
  std::vector<std::unique_ptr<RootIdentifier>> GetManuallySampledMetricsRoots() const override {
    Check();
    return {};
  }
  absl::StatusOr<RootInfo> GetRootInfo(const RootIdentifier&) const override {
    Check();
    return absl::NotFoundError("");
  }
  std::vector<MetricDescriptor> GetMetricsForRoot(const RootIdentifier&) const override {
    Check();
    return {};
  }
  absl::StatusOr<MetricDescriptor> GetMetricDefinition(const RootIdentifier&,
                                                       absl::string_view) const override {
    Check();
    return absl::NotFoundError("");
  }
  absl::StatusOr<std::vector<CellData>> GetCellData(const RootIdentifier&, absl::string_view,
                                                    const CellDataOptions&) const override {
    Check();
    return absl::NotFoundError("");
  }
  absl::StatusOr<MetricData> GetMetricDefinitionAndCellData(
      const RootIdentifier&, absl::string_view, const CellDataOptions&) const override {
    Check();
    return absl::NotFoundError("");
  }
  absl::string_view Name() const override { return "slow"; }
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindRoot(absl::string_view) const override {
    Check();
    return absl::NotFoundError("");
  }
  absl::StatusOr<std::unique_ptr<RootIdentifier>> FindManuallySampledMetrics(
      int64_t) const override {
    Check();
    return absl::NotFoundError("");
  }

 private:
  // Counts each call as reaching a complete or an incomplete source.
  void Check() const { ++(complete_ ? calls_to_complete : calls_to_incomplete); }

  Slow before_;
  // Atomic because the reader thread reads it while this thread writes it.
  std::atomic<bool> complete_{false};
  Slow after_;
};

// Queries on another thread never reach a source before its constructor
// has finished or after its destructor has begun (they would call a pure
// virtual function of a half-built object, which ends the process).
TEST(DataSourceRegistryTest, QueriesReachOnlyCompleteSources) {
  std::atomic<bool> stop{false};
  // The reader keeps three kinds of queries running until told to stop; FindRoot's failure is
  // expected and ignored.
  std::thread reader([&stop] {
    const NamedIdentifier root("slow");
    while (!stop.load()) {
      Registry().GetRootCount();
      Registry().GetMetricsForRoot(root);
      Registry().FindRoot("slow").status().IgnoreError();
    }
  });
  // Builds and destroys sources until the reader has met some (bounded).
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  int rounds = 0;
  // Runs at least 20 rounds, and continues until the reader has met a complete source, with a
  // 60-second bound.
  while ((rounds < 20 || calls_to_complete.load() == 0) && absl::Now() < deadline) {
    // Each round builds a SlowSource and destroys it at the end of the loop body, registering and
    // unregistering it.
    SlowSource source;
    ++rounds;
  }
  stop = true;
  reader.join();
  EXPECT_GT(calls_to_complete.load(), 0) << "the reader never met a source in " << rounds;
  // No query may ever reach a source before registration or after unregistration.
  EXPECT_EQ(calls_to_incomplete.load(), 0);
}

}  // namespace
}  // namespace monitoring::vantrix::internal
