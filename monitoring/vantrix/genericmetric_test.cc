/*
 * Tests for GenericMetric registration, using a minimal TestMetric that registers itself when
 * built and unregisters when destroyed, each against its own MetricSet. Death tests pass malformed
 * names, fields and types and match the whole fatal text, escaped by Quoted. Other tests check
 * that equal definitions share one interned MetricSpec in MetricSpecRegistry, and how
 * exported-name bindings reach metadata and fingerprints. They also cover how refused duplicate
 * names move a metric to other sets, and the base class's last-modified time and reserved slots.
 */
#include "monitoring/vantrix/genericmetric.h"

#include <memory>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/internal/metricset.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/value_type.h"

namespace monitoring::vantrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A metric kind with fields and no cells.
class TestMetric : public GenericMetric {
 public:
  // Register runs once the base is built, and the destructor's Unregister pairs with it; a
  // malformed definition makes construction itself fatal, which the death tests rely on.
  TestMetric(const MetricOptions& options, const std::vector<absl::string_view>& fieldnames,
             const std::vector<const char*>& fieldtypes, const Metadata& metadata)
      : GenericMetric(options, fieldnames, fieldtypes, metadata) {
    Register();
  }
  // Delegates with no fields and no types, the shape most tests use.
  TestMetric(const MetricOptions& options, const Metadata& metadata)
      : TestMetric(options, {}, {}, metadata) {}
  ~TestMetric() override { Unregister(); }

  // The type is made on first call and shared by every TestMetric; it is never deleted, so the
  // pointer stays valid for the whole process.
  const ValueType* value_type() const override {
    static const ValueType* const type = new ValueTypeImpl<long>;
    return type;
  }
  // Left empty because the metric has no cells, so the visitor is never called.
  void ForEachCell(Callback1<const GenericCell*>* visitor) const override {}
};

// The "F" and 27 reappear as "F:27" in the empty-name death message; a Metadata with another
// description yields a separate spec.
Metadata TestMetadata() { return Metadata("A test metric.", 27, "F"); }

// ERE-escaped text, for death-test expectations that must match verbatim.
std::string Quoted(absl::string_view text) {
  // Each regex metacharacter gets a backslash, so Quoted("a.b (2)") returns "a\.b \(2\)" and the
  // expected text matches literally.
  std::string out;
  for (char c : text) {
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One malformed definition and the fatal text it must produce; fields and types go to the
// constructor as they stand, so their sizes may differ.
struct BadDefinition {
  std::string name;
  std::vector<absl::string_view> fields;
  std::vector<const char*> types;
  std::string message;  // the whole fatal text
};

// The expected refusal for this array shows that field types are matched by pointer, not by
// content.
const char kOtherIntText[] = "int";  // equal text, not FieldType::kIntType

TEST(GenericMetricDeathTest, MalformedDefinitionsEndTheProcessWithTheirCheck) {
  // Names starting with "/" get the legacy checks, whose messages end with a fixed tail; other
  // names go through IsValidURLLikeName, whose message ends right after the quoted name.
  const std::string kMissing =
      "Check failed: !IsMissingComponentForMetricName(name()) : Invalid metric name: '";
  const std::string kMissingTail =
      "': Legacy metric names must not omit component between or after slashes.";
  const std::string kBadChar =
      "Check failed: !HasInvalidCharacterForMetricName(name()) : Invalid metric name: '";
  const std::string kBadCharTail =
      "': Legacy metric names must be composed of alphanumeric characters, _, -, or /.";
  const std::string kUrl = "Check failed: IsValidURLLikeName(name(), false) : Invalid metric name: '";
  // Every case uses this type pointer unless the case is about the type itself.
  const char* s = FieldType::kStringType;
  // Covers the empty name, legacy names with empty components or a dot, and bad legacy field
  // names. URL-like names are refused for an uppercase or digit-led label, a trailing dot, no
  // slash, trailing or doubled slashes, three percent-escape forms and a space. Also covered: bad
  // fields under a URL-like name, a size mismatch and two unknown type pointers.
  const std::vector<BadDefinition> cases = {
      {"", {}, {}, "Metric names may not be empty; metric defined at F:27 has empty name"},
      {"/a/", {}, {}, kMissing + "/a/" + kMissingTail},
      {"/a//b", {}, {}, kMissing + "/a//b" + kMissingTail},
      {"/", {}, {}, kMissing + "/" + kMissingTail},
      {"/a.b", {}, {}, kBadChar + "/a.b" + kBadCharTail},
      {"/m", {"1x"}, {s},
       "Check failed: !HasInvalidStartForFieldName(fieldname) : Invalid field name: '1x' for "
       "metric: '/m': Legacy field names must start with an alphabetical character or _."},
      {"/m", {""}, {s},
       "Check failed: !HasInvalidStartForFieldName(fieldname) : Invalid field name: '' for "
       "metric: '/m': Legacy field names must start with an alphabetical character or _."},
      {"/m", {"a-b"}, {s},
       "Check failed: !HasInvalidCharacterForFieldName(fieldname) : Invalid field name: 'a-b' "
       "for metric: '/m': Legacy field names must be composed of alphanumeric characters or _."},
      {"Example.test/m", {}, {}, kUrl + "Example.test/m'"},
      {"example.test./m", {}, {}, kUrl + "example.test./m'"},
      {"example.9test/m", {}, {}, kUrl + "example.9test/m'"},
      {"example", {}, {}, kUrl + "example'"},
      {"example.test/m/", {}, {}, kUrl + "example.test/m/'"},
      {"example.test/m//n", {}, {}, kUrl + "example.test/m//n'"},
      {"example.test/%41", {}, {}, kUrl + "example.test/%41'"},
      {"example.test/a%2f", {}, {}, kUrl + "example.test/a%2f'"},
      {"example.test/a%2", {}, {}, kUrl + "example.test/a%2'"},
      {"example.test/a b", {}, {}, kUrl + "example.test/a b'"},
      {"example.test/m", {"a:b"}, {s},
       "Check failed: IsValidFieldName(fieldname) : Invalid field name: 'a:b' for metric: "
       "'example.test/m'"},
      {"example.test/m", {"a-b"}, {s},
       "Check failed: IsValidFieldName(fieldname) : Invalid field name: 'a-b' for metric: "
       "'example.test/m'"},
      {"example.test/m", {"/f/"}, {s},
       "Check failed: IsValidFieldName(fieldname) : Invalid field name: '/f/' for metric: "
       "'example.test/m'"},
      {"/m", {"a", "b"}, {s}, "Check failed: fieldnames.size() == fieldtypes.size() (2 vs. 1) "},
      {"/m", {"a"}, {kOtherIntText},
       "Check failed: fieldtype == FieldType::kStringType || fieldtype == FieldType::kBoolType "
       "|| fieldtype == FieldType::kIntType : Invalid field type symbol: 'int' for metric: '/m'"},
      // A null type is refused like any other pointer, not read.
      {"/m", {"a"}, {nullptr},
       "Check failed: fieldtype == FieldType::kStringType || fieldtype == FieldType::kBoolType "
       "|| fieldtype == FieldType::kIntType : Invalid field type symbol: '(null)' for metric: "
       "'/m'"},
  };
  // Each case builds its own MetricSet, and the streamed name identifies the failing case in the
  // test output.
  for (const BadDefinition& c : cases) {
    MetricSet set;
    // EXPECT_DEATH matches the escaped message anywhere in the child's fatal output.
    EXPECT_DEATH(TestMetric(MetricOptions(c.name, &set), c.fields, c.types, TestMetadata()),
                 Quoted(c.message))
        << c.name;
  }
}

TEST(GenericMetricTest, AcceptsTheValidNamesAndFields) {
  struct Good {
    std::string name;
    std::vector<absl::string_view> fields;
  };
  // Accepted: legacy names with '-', '_' and digits, and URL-like names with %20 and %2F escapes,
  // the listed punctuation or a subdomain. Under a URL-like name, field names may themselves be
  // URL-like or slash paths.
  const std::vector<Good> cases = {
      {"/a/b-c/d_e9", {"field", "_x1"}},
      {"example.test/a%20b", {}},
      {"example.test/a%2Fb", {}},
      {"example.test/a:b!$'()*+,-._", {}},
      {"sub.example.test/m", {"field", "example.test/f", "/f/g"}},
  };
  for (const Good& c : cases) {
    MetricSet set;
    // Every field is declared a string, so the size and type checks pass and only the names are
    // under test.
    std::vector<const char*> types(c.fields.size(), FieldType::kStringType);
    TestMetric metric(MetricOptions(c.name, &set), c.fields, types, TestMetadata());
    EXPECT_EQ(metric.name(), c.name);
    EXPECT_EQ(metric.field_names().size(), c.fields.size());
    // VisitMetric returning true shows the metric was installed in the given set, not in the
    // default root.
    EXPECT_TRUE(set.VisitMetric(c.name, [](GenericMetric*) {})) << c.name;
  }
}

// With the flag true, one trailing slash after a path is accepted, but not after the domain alone
// and not doubled; an empty domain is refused either way.
TEST(IsValidURLLikeNameTest, DirectoryPrefixesOnlyWhenAllowed) {
  EXPECT_FALSE(IsValidURLLikeName("example.test/m/", false));
  EXPECT_TRUE(IsValidURLLikeName("example.test/m/", true));
  EXPECT_FALSE(IsValidURLLikeName("example.test/", true));
  EXPECT_FALSE(IsValidURLLikeName("example.test/m//", true));
  EXPECT_FALSE(IsValidURLLikeName("", false));
  EXPECT_FALSE(IsValidURLLikeName("/m", false));  // empty domain
}

// A null set is fatal when MetricOptions is built, before any metric exists.
TEST(GenericMetricDeathTest, OptionsWithANullSetAreFatal) {
  EXPECT_DEATH(MetricOptions("/m", nullptr), Quoted("Check failed: 'metric_set' Must be non-null"));
}

// A null name pointer yields the same fatal text as the empty string.
TEST(GenericMetricDeathTest, ANullNameIsTheEmptyName) {
  EXPECT_DEATH(TestMetric(MetricOptions(static_cast<const char*>(nullptr)), TestMetadata()),
               "Metric names may not be empty; metric defined at F:27 has empty name");
}

// Without an explicit set, the options list exactly the default root and carry no binding.
TEST(MetricOptionsTest, ANameAloneTargetsTheDefaultRoot) {
  const MetricOptions options("/m");
  EXPECT_THAT(options.metric_sets(), ElementsAre(GetDefaultRoot()));
  EXPECT_EQ(options.binding(), nullptr);
}

// Ids follow construction order: the next metric built gets the previous id plus one.
TEST(GenericMetricTest, IdsGrowByOne) {
  MetricSet set;
  TestMetric a(MetricOptions("/ids/a", &set), TestMetadata());
  TestMetric b(MetricOptions("/ids/b", &set), TestMetadata());
  EXPECT_EQ(b.id(), a.id() + 1);
}

// Counts are taken relative to specs_before, so specs left by other code in the global registry do
// not matter.
TEST(GenericMetricTest, EqualDefinitionsShareOneSpec) {
  MetricSet set_a, set_b;
  const int specs_before = MetricSpecRegistry::Global().size();
  auto a = std::make_unique<TestMetric>(MetricOptions("/shared", &set_a), TestMetadata());
  auto b = std::make_unique<TestMetric>(MetricOptions("/shared", &set_b), TestMetadata());
  // Equal name and metadata in different sets share one spec, down to the same name string object,
  // and the registry grows by one.
  EXPECT_EQ(&a->name(), &b->name());
  EXPECT_EQ(&a->spec(), &b->spec());
  EXPECT_EQ(MetricSpecRegistry::Global().size(), specs_before + 1);
  // Another description: another spec, another name string.
  TestMetric c(MetricOptions("/shared", &set_a), Metadata("Another.", 27, "F"));
  EXPECT_NE(&c.name(), &a->name());
  EXPECT_EQ(MetricSpecRegistry::Global().size(), specs_before + 2);
  // After a goes, b still references the shared spec, so its name stays readable and the count
  // stays at specs_before + 2; after b goes, only c's extra spec remains, at specs_before + 1.
  a.reset();
  EXPECT_EQ(b->name(), "/shared");
  EXPECT_EQ(MetricSpecRegistry::Global().size(), specs_before + 2);
  b.reset();
  EXPECT_EQ(MetricSpecRegistry::Global().size(), specs_before + 1);
}

// Builds a spec holding only name and metadata; its other members keep their defaults.
MetricSpec SpecOf(std::string name, Metadata metadata) {
  return MetricSpec{.name = std::move(name), .metadata = std::move(metadata)};
}

// Equal fingerprints are not enough to share a spec: a collision keeps the
// two definitions apart.
TEST(MetricSpecRegistryTest, CollidingFingerprintsKeepDifferentDefinitionsApart) {
  // A private registry starts at size zero and takes fingerprints from the caller, so collisions
  // can be forced.
  MetricSpecRegistry registry;
  constexpr uint64_t kFingerprint = 42;
  const MetricSpec* a =
      registry.Intern(kFingerprint, std::make_unique<MetricSpec>(SpecOf("/a", TestMetadata())));
  const MetricSpec* b =
      registry.Intern(kFingerprint, std::make_unique<MetricSpec>(SpecOf("/b", TestMetadata())));
  // An equal spec returns the pointer interned first and adds a reference, released separately
  // below.
  const MetricSpec* a_again =
      registry.Intern(kFingerprint, std::make_unique<MetricSpec>(SpecOf("/a", TestMetadata())));
  EXPECT_NE(a, b);
  EXPECT_EQ(a, a_again);
  EXPECT_EQ(a->name, "/a");
  EXPECT_EQ(b->name, "/b");
  EXPECT_EQ(registry.size(), 2);

  // Metadata differing only in typed values (outside the fingerprint).
  Metadata typed = TestMetadata();
  // Typed values leave the fingerprint unchanged, as the next checks show, yet make the spec
  // unequal, so a third entry appears.
  typed.mutable_typed_values()->emplace_back().set_type_url("type.test/x");
  const MetricSpec* a_typed =
      registry.Intern(kFingerprint, std::make_unique<MetricSpec>(SpecOf("/a", typed)));
  EXPECT_NE(a_typed, a);
  EXPECT_EQ(SpecOf("/a", typed).Fingerprint(), SpecOf("/a", TestMetadata()).Fingerprint());
  EXPECT_EQ(registry.size(), 3);

  // Releases are counted per Intern: a was interned twice, so the size goes 3, 3, then 1 after
  // a_typed, then 0.
  registry.Release(kFingerprint, a);
  EXPECT_EQ(registry.size(), 3);  // a_again still holds it
  registry.Release(kFingerprint, a_again);
  registry.Release(kFingerprint, a_typed);
  EXPECT_EQ(registry.size(), 1);
  // b survives the release of other specs under the same fingerprint.
  EXPECT_EQ(b->name, "/b");
  registry.Release(kFingerprint, b);
  EXPECT_EQ(registry.size(), 0);
}

// The binding's exported name appears in the metric's metadata under POLNIX_NAME, while the
// caller's Metadata stays without it. The labels travel with the spec, and dropping the binding
// gives a separate spec.
TEST(GenericMetricTest, BindingBecomesThePolnixName) {
  MetricSet set;
  MetricOptions options("/bound", &set);
  auto binding = std::make_unique<ExportedNameBinding>("exported-name");
  // Six labels, more than the next test's inline case.
  for (int i = 0; i < 6; ++i) binding->SetLabel(absl::StrCat("l", i), absl::StrCat(i));
  options.set_binding(std::move(binding));
  const Metadata definer = TestMetadata();
  TestMetric metric(options, definer);
  std::string polnix;
  EXPECT_TRUE(metric.metadata().Get("POLNIX_NAME", &polnix));
  EXPECT_EQ(polnix, "exported-name");
  EXPECT_FALSE(definer.Get("POLNIX_NAME"));
  ASSERT_NE(metric.spec().binding, nullptr);
  EXPECT_EQ(metric.spec().binding->labels().size(), 6u);
  // Without the binding: another definition.
  TestMetric unbound(MetricOptions("/bound", &set), definer);
  EXPECT_NE(&unbound.spec(), &metric.spec());
}

// With two labels the order is first insertion, and a repeated key keeps its slot with the new
// value ("b" ends as "3" ahead of "a"). After three more, the labels come sorted by name, the
// fingerprint changes, and a copy reports the same order and fingerprint.
TEST(ExportedNameBindingTest, FourLabelsInlineInOrderThenInNameOrder) {
  ExportedNameBinding binding("n");
  binding.SetLabel("b", "1");
  binding.SetLabel("a", "2");
  binding.SetLabel("b", "3");
  EXPECT_THAT(binding.labels(), ElementsAre(std::pair<std::string, std::string>("b", "3"),
                                            std::pair<std::string, std::string>("a", "2")));
  const uint64_t two_labels = binding.Fingerprint();
  binding.SetLabel("c", "4");
  binding.SetLabel("d", "5");
  binding.SetLabel("e", "6");
  // In the hash map: name order, so that copies agree.
  using Label = std::pair<std::string, std::string>;
  EXPECT_THAT(binding.labels(), ElementsAre(Label("a", "2"), Label("b", "3"), Label("c", "4"),
                                            Label("d", "5"), Label("e", "6")));
  EXPECT_NE(binding.Fingerprint(), two_labels);
  const ExportedNameBinding copy(binding);
  EXPECT_EQ(copy.labels(), binding.labels());
  EXPECT_EQ(copy.Fingerprint(), binding.Fingerprint());
}

// The first set already holds the name: the last set takes its place.
TEST(GenericMetricTest, ARefusingSetIsReplacedByTheLastOne) {
  MetricSet first, second, third;
  TestMetric holder(MetricOptions("/dup", &first), TestMetadata());
  // Capture starts after holder is built, so only the second registration's messages are examined.
  base_logging::LogCapture capture;
  MetricOptions options("/dup", &first);
  // The sets are [first, second, third]; first refuses "/dup", third is moved into its slot,
  // giving [third, second], and a duplicate message is logged.
  options.AddMetricSet(&second).AddMetricSet(&third);
  TestMetric metric(options, TestMetadata());
  EXPECT_THAT(metric.metric_sets(), ElementsAre(&third, &second));
  EXPECT_THAT(capture.messages(), testing::Contains("[vantrix] Duplicate metric /dup registered."));
}

// When every set refuses, metric_sets stays empty and destruction only logs that unregistration is
// skipped.
TEST(GenericMetricTest, UnregisterAfterEveryInstallFailedSkipsUninstalling) {
  MetricSet set;
  TestMetric holder(MetricOptions("/dup2", &set), TestMetadata());
  base_logging::LogCapture capture;
  {
    TestMetric refused(MetricOptions("/dup2", &set), TestMetadata());
    EXPECT_TRUE(refused.metric_sets().empty());
    // Clearing just before the block ends leaves the destructor's message as the only entry
    // ElementsAre allows.
    capture.Clear();
  }
  EXPECT_THAT(capture.messages(),
              ElementsAre("[vantrix] Registration failed for /dup2; skipping Unregistration."));
  // The holder is still installed.
  GenericMetric* found = nullptr;
  EXPECT_TRUE(set.VisitMetric("/dup2", [&found](GenericMetric* m) { found = m; }));
  EXPECT_EQ(found, &holder);
}

// The time is stamped once, between the two Now readings. RaiseLastModifiedTime refuses an earlier
// value and accepts an equal or later one, so the value goes first, first, then first + 5.
TEST(GenericMetricTest, LastModifiedTimeIsSetOnceAndOnlyRaised) {
  MetricSet set;
  TestMetric metric(MetricOptions("/lmt", &set), TestMetadata());
  const int64_t before = internal::Now();
  const int64_t first = metric.last_modified_time();
  EXPECT_GE(first, before);
  EXPECT_LE(first, internal::Now());
  EXPECT_EQ(metric.last_modified_time(), first);
  EXPECT_FALSE(metric.RaiseLastModifiedTime(first - 1));
  EXPECT_EQ(metric.last_modified_time(), first);
  EXPECT_TRUE(metric.RaiseLastModifiedTime(first));
  EXPECT_TRUE(metric.RaiseLastModifiedTime(first + 5));
  EXPECT_EQ(metric.last_modified_time(), first + 5);
}

// Base defaults: AsGenericMetric returns the metric itself, both reserved queries are null, and
// RunSampleHook returns false without writing its output.
TEST(GenericMetricTest, TheBaseAnswersItsReservedSlots) {
  MetricSet set;
  TestMetric metric(MetricOptions("/slots", &set), TestMetadata());
  EXPECT_EQ(metric.AsGenericMetric(), &metric);
  EXPECT_EQ(metric.ReservedQuery1(), nullptr);
  EXPECT_EQ(metric.ReservedQuery2(), nullptr);
  std::string out = "untouched";
  EXPECT_FALSE(metric.RunSampleHook(nullptr, &out));
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(metric.value_type()->TypeName(), "long");
  EXPECT_EQ(metric.value_type()->EncodedType(), Types::VALUETYPE_INT64);
}

}  // namespace
}  // namespace monitoring::vantrix
