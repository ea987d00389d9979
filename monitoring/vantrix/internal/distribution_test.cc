/*
 * Checks the distribution conversion end to end. Each Distribution::FromProto case is fed
 * DistributionProto text, and the resulting layout, statistics, bucket counts and exemplar slots
 * are compared with hand-traced expectations, including how a failure resets everything. Exemplar
 * tests cover each attachment kind, their type-URL ordering, their text forms, copies and writing
 * back into the proto. Trace-link tests swap the process's domain helper through an override that
 * is removed again. Log lines are checked by running the probe as a child process fed one
 * "convert" request per message, so each test that uses it starts with fresh per-text limits.
 */
#include "monitoring/vantrix/internal/distribution.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "google/protobuf/any.pb.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/wrappers.pb.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/proto/distribution.pb.h"
#include "monitoring/vantrix/proto/exemplar_extensions.pb.h"
#include "monitoring/vantrix/public/bucketer.h"
#include "webutil/url/cloud_domain_helper.h"

namespace monitoring::vantrix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Attachment = Exemplar::Attachment;

// A message from its text form; fields may be missing.
template <typename Message>
Message Parse(const std::string& text) {
  Message message;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  // A text that does not parse fails the test where it is built, with the text in the message,
  // instead of surfacing later as an unexpected conversion result.
  EXPECT_TRUE(parser.ParseFromString(text, &message)) << text;
  return message;
}

DistributionProto Dist(const std::string& text) { return Parse<DistributionProto>(text); }

// The state every failed conversion leaves.
void ExpectEmptyDefault(const Distribution& d) {
  EXPECT_EQ(d.bucketer(), DefaultBucketer());
  EXPECT_EQ(d.count(), 0u);
  EXPECT_EQ(d.mean(), 0);
  EXPECT_EQ(d.sum_of_squared_deviation(), 0);
  EXPECT_THAT(d.bucket_counts(), IsEmpty());
  // No slot list at all, not merely a list of empty slots.
  EXPECT_EQ(d.num_exemplar_slots(), 0);
}

std::vector<int64_t> Counts(const Distribution& d) {
  // Copies the span into a vector so that gmock's container matchers and == can compare it.
  return std::vector<int64_t>(d.bucket_counts().begin(), d.bucket_counts().end());
}

// The values of the exemplars by slot; NaN marks an empty slot.
std::vector<std::pair<int, double>> ExemplarValues(const Distribution& d) {
  std::vector<std::pair<int, double>> values;
  for (int slot = 0; slot < d.num_exemplar_slots(); ++slot) {
    // Only slots that hold an exemplar are listed, each paired with its slot number, so {{1, 0.5}}
    // means slot 1 holds 0.5 and every other slot is empty or absent.
    if (const Exemplar* e = d.exemplar(slot)) values.emplace_back(slot, e->value());
  }
  return values;
}

// Ten finite buckets of width 1, so the distribution has 12 buckets in all: underflow at index 0,
// the ten finite ones, and overflow at index 11.
constexpr char kLinear10[] = " bucketer { width: 1 num_finite_buckets: 10 }";
// Bucket counts [0, 1, 1, 0, 2] under width 1: buckets [0,1), [1,2), [2,3),
// [3,4); exemplars are appended.
constexpr char kFourValues[] =
    "count: 4 mean: 2 sum_of_squared_deviation: 3 bucketer { width: 1 num_finite_buckets: 10 } "
    "bucket: [1, 1, -1, 2] ";

// ---------------------------------------------------------------------------
// Conversion.

TEST(DistributionTest, ANewDistributionIsEmptyUnderTheDefaultLayout) {
  Distribution d;
  ExpectEmptyDefault(d);
  // Reading a slot that was never made is allowed and gives null.
  EXPECT_EQ(d.exemplar(0), nullptr);
}

TEST(DistributionTest, Conversions) {
  // Layouts are interned, so a successful case must yield this very pointer, not just an equal
  // layout.
  const Bucketer* linear10 = Bucketer::Get(10, 1, 0, 1);
  // The expected counts for "overflow only": with 10 finite buckets the overflow bucket is index
  // 11, so the list needs 12 entries with only the last one set.
  std::vector<int64_t> overflow_only(12, 0);
  overflow_only[11] = 5;
  const struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<int64_t> counts;
    const Bucketer* bucketer = nullptr;  // null: linear10
    double mean = 0;
    double ssd = 0;
  } kCases[] = {
      {"empty", absl::StrCat("count: 0 mean: 0 sum_of_squared_deviation: 0", kLinear10), true, {}},
      {"three buckets",
       absl::StrCat("count: 3 mean: 2 sum_of_squared_deviation: 2", kLinear10,
                    " bucket: [1, 1, 1]"),
       true, {0, 1, 1, 1}, nullptr, 2, 2},
      {"a run of empty buckets",
       absl::StrCat("count: 2 mean: 2.5 sum_of_squared_deviation: 0", kLinear10,
                    " bucket: [-2, 2]"),
       true, {0, 0, 0, 2}, nullptr, 2.5},
      {"up to the last finite bucket",
       absl::StrCat("count: 1 mean: 9.5 sum_of_squared_deviation: 0", kLinear10,
                    " bucket: [-9, 1]"),
       true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, nullptr, 9.5},
      {"trailing empty buckets",
       absl::StrCat("count: 0 mean: 0 sum_of_squared_deviation: 0", kLinear10, " bucket: -10"),
       true, std::vector<int64_t>(11, 0)},
      {"overflow only",
       absl::StrCat("count: 5 mean: 20 sum_of_squared_deviation: 0", kLinear10, " overflow: 5"),
       true, overflow_only, nullptr, 20},
      {"underflow only",
       absl::StrCat("count: 4 mean: -3 sum_of_squared_deviation: 1", kLinear10, " underflow: 4"),
       true, {4}, nullptr, -3, 1},
      {"one value keeps no deviation",
       absl::StrCat("count: 1 mean: 0.5 sum_of_squared_deviation: 7", kLinear10, " bucket: 1"),
       true, {0, 1}, nullptr, 0.5, 0},
      {"negative deviation becomes 0",
       absl::StrCat("count: 2 mean: 0.5 sum_of_squared_deviation: -1e-9", kLinear10, " bucket: 2"),
       true, {0, 2}, nullptr, 0.5, 0},
      {"legacy layout", "count: 1 mean: 3 sum_of_squared_deviation: 0 width: 2 max_buckets: 4 "
                        "bucket: [-1, 1]",
       true, {0, 0, 1}, Bucketer::Get(4, 2, 0, 1), 3},
      {"custom layout",
       "count: 2 mean: 1 sum_of_squared_deviation: 0 bucketer { num_finite_buckets: 2 "
       "lower_bounds: [-1, 0.5, 4] } underflow: 1 bucket: [-1, 1]",
       true, {1, 0, 1}, Bucketer::GetCustom({-1, 0.5, 4}), 1},
      // Failures; the defect's text is checked from outside (below).
      {"no layout", "count: 0 mean: 0 sum_of_squared_deviation: 0", false, {}},
      {"invalid layout",
       absl::StrCat("count: 0 mean: 0 sum_of_squared_deviation: 0",
                    " bucketer { width: -1 num_finite_buckets: 10 }"),
       false, {}},
      {"legacy count past int32",
       "count: 0 mean: 0 sum_of_squared_deviation: 0 width: 1 max_buckets: 3000000000", false, {}},
      {"mean NaN for 0 count",
       absl::StrCat("count: 0 mean: nan sum_of_squared_deviation: 0", kLinear10), false, {}},
      {"deviation for 0 count",
       absl::StrCat("count: 0 mean: 0 sum_of_squared_deviation: 1", kLinear10), false, {}},
      {"infinite mean",
       absl::StrCat("count: 5 mean: inf sum_of_squared_deviation: 0", kLinear10, " bucket: 5"),
       false, {}},
      {"NaN deviation",
       absl::StrCat("count: 5 mean: 1 sum_of_squared_deviation: nan", kLinear10, " bucket: 5"),
       false, {}},
      {"list reaching the overflow bucket",
       absl::StrCat("count: 11 mean: 5 sum_of_squared_deviation: 0", kLinear10,
                    " bucket: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]"),
       false, {}},
      {"list past the overflow bucket",
       absl::StrCat("count: 12 mean: 5 sum_of_squared_deviation: 0", kLinear10,
                    " bucket: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]"),
       false, {}},
      {"run past every bucket",
       absl::StrCat("count: 0 mean: 0 sum_of_squared_deviation: 0", kLinear10,
                    " bucket: -9223372036854775808"),
       false, {}},
      {"run into the overflow bucket",
       absl::StrCat("count: 0 mean: 0 sum_of_squared_deviation: 0", kLinear10, " bucket: -11"),
       false, {}},
      {"zero entry",
       absl::StrCat("count: 2 mean: 1 sum_of_squared_deviation: 0", kLinear10,
                    " bucket: [1, 0, 1]"),
       false, {}},
      {"negative underflow",
       absl::StrCat("count: 0 mean: 0 sum_of_squared_deviation: 0", kLinear10, " underflow: -1"),
       false, {}},
      {"negative overflow",
       absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", kLinear10,
                    " bucket: 1 overflow: -1"),
       false, {}},
      {"count without buckets",
       absl::StrCat("count: 3 mean: 1 sum_of_squared_deviation: 0", kLinear10), false, {}},
      {"count above the sum",
       absl::StrCat("count: 4 mean: 2 sum_of_squared_deviation: 2", kLinear10,
                    " bucket: [1, 1, 1]"),
       false, {}},
      {"count below the sum",
       absl::StrCat("count: 2 mean: 2 sum_of_squared_deviation: 2", kLinear10,
                    " bucket: [1, 1, 1]"),
       false, {}},
      // 3 * (2^63 - 1) wraps to 2^63 - 3 in 64 bits.
      {"sum past 2^64",
       absl::StrCat("count: 9223372036854775805 mean: 2 sum_of_squared_deviation: 0", kLinear10,
                    " bucket: [9223372036854775807, 9223372036854775807, 9223372036854775807]"),
       false, {}},
  };
  // The failing "sum past 2^64" case shows that the bucket sum is checked for overflow: three
  // entries of 2^63 - 1 wrap to 2^63 - 3, which equals the stated count, yet the conversion must
  // still fail.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a distribution that holds something.
    Distribution d;
    // Starting from a distribution that holds a value, an exemplar and another layout shows that a
    // conversion replaces rather than merges. The value 2.5 falls in bucket [0,3), which is slot
    // 1, hence the two slots checked next.
    ASSERT_TRUE(d.FromProto(Dist(
        "count: 1 mean: 2 sum_of_squared_deviation: 0 exemplar { value: 2.5 }"
        " bucketer { width: 3 num_finite_buckets: 2 } bucket: 1")));
    ASSERT_EQ(d.num_exemplar_slots(), 2);
    // How a bucket list decodes, traced on "a run of empty buckets": entry 0 is the underflow (0
    // here), the run -2 makes slots 1 and 2 zero, and 2 lands in slot 3, giving {0, 0, 0, 2}.
    // Eleven positive entries, or a run of -11, would reach slot 11, the overflow bucket, and
    // fail. A run of -10 stops at slot 10 and succeeds.
    EXPECT_EQ(d.FromProto(Dist(c.text)), c.ok);
    if (!c.ok) {
      // A failure must leave exactly what Clear() leaves, whatever the message held, so nothing
      // else is checked for it.
      ExpectEmptyDefault(d);
      continue;
    }
    // "legacy layout" and "custom layout" name their own expected interned layout; every other
    // case expects linear10.
    EXPECT_EQ(d.bucketer(), c.bucketer != nullptr ? c.bucketer : linear10);
    EXPECT_THAT(Counts(d), ElementsAreArray(c.counts));
    EXPECT_EQ(d.count(), Dist(c.text).count());
    EXPECT_EQ(d.mean(), c.mean);
    // The statistics come back as stated except where they cannot hold: with count 1 the deviation
    // 7 becomes 0, and the small negative deviation -1e-9 for count 2 is raised to 0.
    EXPECT_EQ(d.sum_of_squared_deviation(), c.ssd);
    // No exemplar in the message: the old one is gone.
    EXPECT_THAT(ExemplarValues(d), IsEmpty());
  }
}

TEST(DistributionTest, AnUnchangedLayoutKeepsItsBucketer) {
  Distribution d;
  const std::string text =
      "count: 1 mean: 1 sum_of_squared_deviation: 0 bucketer { width: 0.25 growth_factor: 1.5 "
      "num_finite_buckets: 9000 } bucket: 1";
  ASSERT_TRUE(d.FromProto(Dist(text)));
  const Bucketer* first = d.bucketer();
  // Clamped to 5000, then cut where 1.5^(i-1) leaves the doubles: the
  // layout does not match the message, which finds it again in the cache.
  EXPECT_EQ(first->num_finite_buckets(), 1751);
  // Matches is false because the stored layout was clamped and cut, yet the second conversion
  // below still returns the very same pointer, so reuse does not depend on Matches.
  EXPECT_FALSE(first->Matches(Dist(text).bucketer()));
  ASSERT_TRUE(d.FromProto(Dist(text)));
  EXPECT_EQ(d.bucketer(), first);
  // A matching layout is taken as it is.
  const std::string matching =
      "count: 1 mean: 1 sum_of_squared_deviation: 0 bucketer { num_finite_buckets: 3 "
      "lower_bounds: [1, 2, 3, 4] } bucket: 1";
  // The message's custom layout matches exactly. A second conversion keeps the pointer, and it is
  // the same one GetCustom returns for those bounds.
  ASSERT_TRUE(d.FromProto(Dist(matching)));
  const Bucketer* custom = d.bucketer();
  ASSERT_TRUE(d.FromProto(Dist(matching)));
  EXPECT_EQ(d.bucketer(), custom);
  EXPECT_EQ(custom, Bucketer::GetCustom({1, 2, 3, 4}));
}

TEST(DistributionTest, ExemplarsTakeTheirBuckets) {
  const std::string base = kFourValues;
  const struct {
    const char* name;
    std::string exemplars;
    std::vector<std::pair<int, double>> kept;
  } kCases[] = {
      {"one per bucket", "exemplar { value: 0.5 } exemplar { value: 1.5 } exemplar { value: 3.25 }",
       {{1, 0.5}, {2, 1.5}, {4, 3.25}}},
      // The later one takes the bucket; the earlier one finds it taken.
      {"two in one bucket", "exemplar { value: 0.5 } exemplar { value: 0.7 }", {{1, 0.7}}},
      {"out of order", "exemplar { value: 3.5 } exemplar { value: 0.5 }", {{1, 0.5}}},
      {"bucket with 0 count", "exemplar { value: 2.5 } exemplar { value: 3 }", {{4, 3}}},
      {"underflow bucket with 0 count", "exemplar { value: -1 } exemplar { value: 1 }", {{2, 1}}},
      {"past the last counted bucket", "exemplar { value: 0.25 } exemplar { value: 4 }",
       {{1, 0.25}}},
      {"not finite",
       "exemplar { value: 0.25 } exemplar { value: nan } exemplar { value: inf } "
       "exemplar { value: 1 }",
       {{1, 0.25}, {2, 1}}},
      // A negative timestamp cannot be read: the bucket stays free for the
      // one before.
      {"unreadable", "exemplar { value: 3.25 timestamp: -5 } exemplar { value: 3.5 timestamp: -1 }",
       {}},
      {"unreadable, then one below",
       "exemplar { value: 1.5 timestamp: 7 } exemplar { value: 3.5 timestamp: -1 }", {{2, 1.5}}},
      {"duplicate attachments",
       "exemplar { value: 0.5 } exemplar { value: 3 [monitoring.vantrix.any] { type_url: "
       "\"x/y\" } [monitoring.vantrix.any] { type_url: \"x/y\" } }",
       {{1, 0.5}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Distribution d;
    // Every case converts kFourValues plus its own exemplars into a new distribution; the counts
    // never depend on the exemplars, as the next line checks.
    ASSERT_TRUE(d.FromProto(Dist(base + c.exemplars)));
    EXPECT_THAT(Counts(d), ElementsAre(0, 1, 1, 0, 2));
    // An exemplar takes the bucket its value falls in: 0.5 goes to slot 1, 1.5 to slot 2, 3.25 to
    // slot 4. It is dropped when its value is not finite, when its bucket's count is 0 (2.5 in
    // slot 3), when its slot lies past the counts (4 in slot 5 of a 5-entry list), or when its own
    // conversion fails. It is also dropped when a later exemplar holds the same or a lower bucket:
    // with 3.5 then 0.5, 0.5 takes slot 1 and 3.5 goes.
    EXPECT_EQ(ExemplarValues(d), c.kept);
  }

  // No bucket counts at all: every exemplar is out of range.
  Distribution empty;
  // An empty bucket list gives no slot a count, so even 0.5, inside the first finite bucket, finds
  // nothing to attach to.
  ASSERT_TRUE(empty.FromProto(Dist(absl::StrCat("count: 0 mean: 0 sum_of_squared_deviation: 0",
                                                kLinear10, " exemplar { value: 0.5 }"))));
  EXPECT_THAT(ExemplarValues(empty), IsEmpty());
}

TEST(DistributionTest, LaterConversionsReplaceExemplars) {
  const std::string base = kFourValues;
  Distribution d;
  ASSERT_TRUE(d.FromProto(Dist(base +
                               "exemplar { value: 0.5 } exemplar { value: 1.5 "
                               "[monitoring.vantrix.distribution_exemplar_string]: \"old\" } "
                               "exemplar { value: 3.5 }")));
  // Keeps the address of slot 2's exemplar, to show that a later conversion refills the existing
  // object instead of making a new one.
  const Exemplar* slot2 = d.exemplar(2);
  ASSERT_NE(slot2, nullptr);
  // Bucket 2 gets a new exemplar in place; buckets 1 and 4 have none in the
  // message and lose theirs.
  ASSERT_TRUE(d.FromProto(Dist(base + "exemplar { value: 1.25 timestamp: 9 }")));
  EXPECT_EQ(ExemplarValues(d), (std::vector<std::pair<int, double>>{{2, 1.25}}));
  // The same object, but its timestamp and its attachments (the "old" text is gone) now come from
  // the new message.
  EXPECT_EQ(d.exemplar(2), slot2);
  EXPECT_EQ(d.exemplar(2)->timestamp(), 9);
  EXPECT_THAT(d.exemplar(2)->attachments(), IsEmpty());
  // Fewer buckets now: slots past the counts go.
  ASSERT_TRUE(d.FromProto(Dist(absl::StrCat("count: 1 mean: 0.5 sum_of_squared_deviation: 0",
                                            kLinear10, " bucket: 1 exemplar { value: 0.5 }"))));
  // "bucket: 1" gives counts {0, 1}, so only slot 1 can take an exemplar, and 0.5 lands there.
  EXPECT_EQ(ExemplarValues(d), (std::vector<std::pair<int, double>>{{1, 0.5}}));
  // None in the message: none left.
  ASSERT_TRUE(d.FromProto(Dist(base)));
  EXPECT_THAT(ExemplarValues(d), IsEmpty());
}

// ---------------------------------------------------------------------------
// Slots, layout changes and copies.

TEST(DistributionTest, ExemplarSlots) {
  Distribution d;
  d.ClearExemplar(3);  // no slots: nothing
  // Grows the slot list to index 3, leaving slots 0 to 2 null, and makes a default exemplar there:
  // value 0, timestamp -1.
  Exemplar* e = d.MutableExemplar(3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value(), 0);
  EXPECT_EQ(e->timestamp(), -1);
  EXPECT_EQ(d.num_exemplar_slots(), 4);
  EXPECT_EQ(d.exemplar(0), nullptr);
  // A second call returns the same exemplar rather than resetting it.
  EXPECT_EQ(d.MutableExemplar(3), e);
  d.ClearExemplar(3);
  EXPECT_EQ(d.exemplar(3), nullptr);
  // Out-of-range slots, negative or past the end, are ignored without error.
  d.ClearExemplar(-1);
  d.ClearExemplar(40);
  d.MutableExemplar(1);
  // Removes the slot list itself, so num_exemplar_slots drops from 4 to 0.
  d.ClearExemplars();
  EXPECT_EQ(d.num_exemplar_slots(), 0);
  // A new layout keeps exemplars, drops counts.
  d.MutableExemplar(0);
  // Allowed because the distribution has count 0. The exemplar made in slot 0 survives the layout
  // change.
  d.SetBucketer(Bucketer::Get(3, 1, 0, 1));
  EXPECT_EQ(d.bucketer(), Bucketer::Get(3, 1, 0, 1));
  EXPECT_NE(d.exemplar(0), nullptr);
  // Clear also restores the default layout and drops the exemplar kept across SetBucketer.
  d.Clear();
  ExpectEmptyDefault(d);
}

TEST(DistributionDeathTest, LayoutChangesNeedAnEmptyDistribution) {
  Distribution d;
  ASSERT_TRUE(d.FromProto(Dist(absl::StrCat("count: 1 mean: 0.5 sum_of_squared_deviation: 0",
                                            kLinear10, " bucket: 1"))));
  // SetBucketer aborts on a distribution that holds a value; the pattern matches the fatal check's
  // text with the compared values 0 and 1.
  EXPECT_DEATH(d.SetBucketer(DefaultBucketer()),
               "0 == count_ \\(0 vs. 1\\) Setting Bucketer in a non-empty Distributionj");
  Distribution empty;
  // A null layout is a separate fatal check, which fires even on an empty distribution.
  EXPECT_DEATH(empty.SetBucketer(nullptr), "'bucketer' Must be non-null");
}

TEST(DistributionTest, CopiesAreDeep) {
  Distribution d;
  // The exemplar of 0.5 carries all three attachment kinds, so the loop below checks that each
  // kind clones.
  ASSERT_TRUE(d.FromProto(Dist(absl::StrCat(
      kFourValues,
      "exemplar { value: 0.5 timestamp: 3 "
      "[monitoring.vantrix.distribution_exemplar_string]: \"text\" "
      "[monitoring.vantrix.tracerecord_id] { span_id: 1 trace_id: 2 } "
      "[monitoring.vantrix.any] { type_url: \"x/blob\" value: \"0123456789012345678901234\" } } "
      "exemplar { value: 3.5 }"))));
  Distribution copy(d);
  Distribution assigned;
  assigned = d;
  Distribution empty;
  // Copying a distribution that never made its slot list yields none either.
  Distribution copy_of_empty(empty);
  EXPECT_EQ(copy_of_empty.num_exemplar_slots(), 0);
  for (const Distribution* other : {&copy, &assigned}) {
    EXPECT_EQ(other->bucketer(), d.bucketer());
    EXPECT_EQ(other->count(), 4u);
    EXPECT_EQ(other->mean(), 2);
    EXPECT_EQ(other->sum_of_squared_deviation(), 3);
    EXPECT_EQ(Counts(*other), Counts(d));
    EXPECT_EQ(ExemplarValues(*other), ExemplarValues(d));
    EXPECT_EQ(other->num_exemplar_slots(), d.num_exemplar_slots());
    const Exemplar* mine = d.exemplar(1);
    const Exemplar* theirs = other->exemplar(1);
    ASSERT_NE(theirs, nullptr);
    // The exemplar and each attachment have distinct addresses, yet Equals holds for each pair:
    // the copy owns its own objects.
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirs->timestamp(), 3);
    ASSERT_EQ(theirs->attachments().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NE(theirs->attachments()[i].get(), mine->attachments()[i].get());
      EXPECT_TRUE(theirs->attachments()[i]->Equals(*mine->attachments()[i]));
    }
  }
  // The original changes; the copies do not.
  ASSERT_TRUE(d.FromProto(Dist(absl::StrCat("count: 0 mean: 0 sum_of_squared_deviation: 0",
                                            kLinear10))));
  // Converting the original to an empty distribution leaves the copy's exemplars in slots 1 and 4
  // untouched.
  EXPECT_EQ(copy.count(), 4u);
  EXPECT_EQ(ExemplarValues(copy), (std::vector<std::pair<int, double>>{{1, 0.5}, {4, 3.5}}));
  // Self-assignment leaves the exemplars intact, as the comparison with the untouched copy shows.
  assigned = assigned;  // self-assignment keeps everything
  EXPECT_EQ(ExemplarValues(assigned), ExemplarValues(copy));
}

// ---------------------------------------------------------------------------
// Exemplars and attachments.

DistributionProto::Exemplar ExemplarProto(const std::string& text) {
  return Parse<DistributionProto::Exemplar>(text);
}

// Derives the type-URL prefix that Any::PackFrom puts before a message's full name, so the test
// texts can build Any type URLs the way a packed message would.
std::string AnyPrefix() {
  google::protobuf::Any any;
  any.PackFrom(google::protobuf::StringValue());
  // Strips the full name "google.protobuf.StringValue" from the end, leaving only the prefix.
  return any.type_url().substr(0, any.type_url().size() -
                                      google::protobuf::StringValue::descriptor()->full_name().size());
}

std::vector<std::string> Texts(const Exemplar& e) {
  std::vector<std::string> texts;
  for (const auto& a : e.attachments()) texts.push_back(a->ToString());
  return texts;
}

TEST(ExemplarTest, ValueAndTimestamp) {
  Exemplar e;
  // An absent timestamp reads as -1, and a message without extensions gives no attachments.
  ASSERT_TRUE(e.FromProto(ExemplarProto("value: 1.5")));
  EXPECT_EQ(e.value(), 1.5);
  EXPECT_EQ(e.timestamp(), -1);
  EXPECT_THAT(e.attachments(), IsEmpty());
  // Timestamp 0 is valid; only negative values are refused.
  ASSERT_TRUE(e.FromProto(ExemplarProto("value: 2 timestamp: 0")));
  EXPECT_EQ(e.timestamp(), 0);
  // A negative timestamp leaves the exemplar as it was.
  ASSERT_TRUE(e.FromProto(ExemplarProto(
      "value: 4 [monitoring.vantrix.distribution_exemplar_string]: \"kept\"")));
  // The refusal comes before anything changes: the value stays 4 and the "kept" attachment
  // survives, whereas failures while reading attachments keep what was inserted up to then.
  EXPECT_FALSE(e.FromProto(ExemplarProto("value: 9 timestamp: -1")));
  EXPECT_EQ(e.value(), 4);
  EXPECT_THAT(Texts(e), ElementsAre("kept"));
}

TEST(ExemplarTest, Attachments) {
  // Both the prefixed and the "local:/96704006/" forms of the TraceRecordID type URL reach the
  // trace converter, as the cases below show.
  const std::string prefix = AnyPrefix();
  google::protobuf::StringValue string_value;
  string_value.set_value("wrapped");
  TraceRecordID ids;
  ids.set_span_id(7);
  ids.set_trace_id(8);
  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::string> texts;  // ToString of each attachment, in order
  } kCases[] = {
      {"trace ids", "value: 2 [monitoring.vantrix.tracerecord_id] { span_id: 5 trace_id: 255 }",
       true, {"trace{ span=5 trace=255}"}},
      {"largest ids print signed",
       "value: 2 [monitoring.vantrix.tracerecord_id] { span_id: 18446744073709551615 "
       "trace_id: 9223372036854775808 }",
       true, {"trace{ span=-1 trace=-9223372036854775808}"}},
      {"text", "value: 2 [monitoring.vantrix.distribution_exemplar_string]: \"a b\"", true,
       {"a b"}},
      {"string Any", "value: 2 [monitoring.vantrix.any] { type_url: \"local:/96704006/string\" "
                     "value: \"abc\" }",
       true, {"abc"}},
      {"StringValue Any",
       absl::StrCat("value: 2 [monitoring.vantrix.any] { type_url: \"", prefix,
                    "google.protobuf.StringValue\" value: \"",
                    absl::CEscape(string_value.SerializeAsString()), "\" }"),
       true, {"wrapped"}},
      {"TraceRecordID Any", absl::StrCat("value: 2 [monitoring.vantrix.any] { type_url: \"", prefix,
                                         "monitoring.vantrix.TraceRecordID\" value: \"",
                                         absl::CEscape(ids.SerializeAsString()), "\" }"),
       true, {"trace{ span=7 trace=8}"}},
      {"local TraceRecordID Any",
       absl::StrCat("value: 2 [monitoring.vantrix.any] { type_url: "
                    "\"local:/96704006/monitoring.vantrix.TraceRecordID\" value: \"",
                    absl::CEscape(ids.SerializeAsString()), "\" }"),
       true, {"trace{ span=7 trace=8}"}},
      {"unknown Any", "value: 2 [monitoring.vantrix.any] { type_url: \"example.test/Blob\" "
                      "value: \"\\001\\002\" }",
       true, {"unknown{type_url=example.test/Blob}"}},
      // Ordered by type URL, whatever the order in the message.
      {"ordered",
       "value: 2 [monitoring.vantrix.distribution_exemplar_string]: \"s\" "
       "[monitoring.vantrix.tracerecord_id] { span_id: 1 trace_id: 2 } "
       "[monitoring.vantrix.any] { type_url: \"zz/Last\" } "
       "[monitoring.vantrix.any] { type_url: \"aa/First\" }",
       true, {"unknown{type_url=aa/First}", "trace{ span=1 trace=2}", "s", "unknown{type_url=zz/Last}"}},
      // Failures keep what was inserted before them.
      {"unreadable trace Any",
       absl::StrCat("value: 2 [monitoring.vantrix.distribution_exemplar_string]: \"s\" "
                    "[monitoring.vantrix.any] { type_url: \"",
                    prefix, "monitoring.vantrix.TraceRecordID\" value: \"\\377\" }"),
       false, {"s"}},
      {"trace Any without trace_id",
       "value: 2 [monitoring.vantrix.any] { type_url: "
       "\"local:/96704006/monitoring.vantrix.TraceRecordID\" value: \"\\t\\001\\0\\0\\0\\0\\0\\0\\0\" }",
       false, {}},
      {"trace ids twice",
       absl::StrCat("value: 2 [monitoring.vantrix.tracerecord_id] { span_id: 1 trace_id: 2 } "
                    "[monitoring.vantrix.any] { type_url: \"",
                    prefix, "monitoring.vantrix.TraceRecordID\" value: \"",
                    absl::CEscape(ids.SerializeAsString()), "\" }"),
       false, {"trace{ span=1 trace=2}"}},
      {"text twice",
       "value: 2 [monitoring.vantrix.distribution_exemplar_string]: \"s\" "
       "[monitoring.vantrix.any] { type_url: \"local:/96704006/string\" value: \"t\" }",
       false, {"s"}},
      {"unknown twice",
       "value: 2 [monitoring.vantrix.any] { type_url: \"x/A\" } "
       "[monitoring.vantrix.any] { type_url: \"x/B\" } [monitoring.vantrix.any] { type_url: \"x/A\" }",
       false, {"unknown{type_url=x/A}", "unknown{type_url=x/B}"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Exemplar e;
    // Each case reads into a fresh exemplar. The texts list what remains after the call, so a
    // failing case shows which attachments were inserted before the failure: in "unknown twice"
    // the third Any repeats x/A and fails, leaving x/A and x/B.
    EXPECT_EQ(e.FromProto(ExemplarProto(c.text)), c.ok);
    // Order is byte-wise on type URLs. In "ordered", "aa/First" sorts before the two "local:"
    // URLs, those two sort by their first differing byte ('m' before 's'), and "zz/Last" comes
    // last.
    EXPECT_EQ(Texts(e), c.texts);
  }
}

TEST(ExemplarTest, TraceIdTakesTheTimestampAsStartTime) {
  Exemplar e;
  // The timestamp of 2500000 microseconds becomes a start time 2500 ms after the epoch, as the
  // checks below confirm.
  ASSERT_TRUE(e.FromProto(ExemplarProto(
      "value: 2 timestamp: 2500000 [monitoring.vantrix.tracerecord_id] { span_id: 5 trace_id: 255 }")));
  ASSERT_EQ(e.attachments().size(), 1u);
  const auto* trace = dynamic_cast<const Attachment::TraceID*>(e.attachments()[0].get());
  ASSERT_NE(trace, nullptr);
  ASSERT_TRUE(trace->start_time().has_value());
  EXPECT_EQ(*trace->start_time(), absl::FromUnixMillis(2500));
  EXPECT_EQ(trace->span_id(), 5u);
  EXPECT_EQ(trace->trace_id(), 255u);
  EXPECT_STREQ(trace->TypeUrl(), "local:/96704006/monitoring.vantrix.TraceRecordID");
  EXPECT_FALSE(trace->IsUnknown());
  // Two ids and an optional time hold no heap memory, so SpaceUsed is the object size alone.
  EXPECT_EQ(trace->SpaceUsed(), sizeof(Attachment::TraceID));
  // From an Any: no start time.
  TraceRecordID ids;
  ids.set_span_id(5);
  ids.set_trace_id(255);
  // The same ids reached through an Any get no start time, although the exemplar has a timestamp.
  ASSERT_TRUE(e.FromProto(ExemplarProto(absl::StrCat(
      "value: 2 timestamp: 2500000 [monitoring.vantrix.any] { type_url: "
      "\"local:/96704006/monitoring.vantrix.TraceRecordID\" value: \"",
      absl::CEscape(ids.SerializeAsString()), "\" }"))));
  trace = dynamic_cast<const Attachment::TraceID*>(e.attachments()[0].get());
  ASSERT_NE(trace, nullptr);
  EXPECT_FALSE(trace->start_time().has_value());
}

TEST(ExemplarTest, UnknownTypeUrlsAreInterned) {
  Exemplar a;
  Exemplar b;
  ASSERT_TRUE(a.FromProto(ExemplarProto(
      "value: 1 [monitoring.vantrix.any] { type_url: \"example.test/Shared\" value: \"1\" }")));
  ASSERT_TRUE(b.FromProto(ExemplarProto(
      "value: 1 [monitoring.vantrix.any] { type_url: \"example.test/Shared\" value: \"2\" }")));
  const Attachment& first = *a.attachments()[0];
  const Attachment& second = *b.attachments()[0];
  EXPECT_TRUE(first.IsUnknown());
  // Both Unknowns hold the same interned pointer, so comparing type URLs by pointer is enough.
  EXPECT_EQ(first.TypeUrl(), second.TypeUrl());
  // The URL is equal but the bytes "1" and "2" differ, so Equals is false; a clone of the first
  // compares equal.
  EXPECT_FALSE(first.Equals(second));  // other bytes
  EXPECT_TRUE(first.Equals(*first.Clone()));
  const std::string url = "example.test/Shared and more";
  // The first 19 bytes of the longer buffer spell "example.test/Shared", so interning them returns
  // the pointer already stored for that text.
  EXPECT_EQ(InternTypeUrl(url.data(), 19), first.TypeUrl());
  // The full text is a different string and gets its own interned copy, whose contents equal the
  // input.
  EXPECT_NE(InternTypeUrl(url.data(), url.size()), first.TypeUrl());
  EXPECT_STREQ(InternTypeUrl(url.data(), url.size()), url.c_str());
}

TEST(ExemplarTest, TextForms) {
  Attachment::String text("a<b\tc");
  // The HTML form escapes '<' and turns the tab into a space; ToString and DebugString keep the
  // raw text.
  EXPECT_EQ(text.ToHtml(), "a&lt;b c");
  EXPECT_EQ(text.ToString(), "a<b\tc");
  EXPECT_EQ(text.DebugString(), "string{ a<b\tc}");
  Attachment::String abc("abc");
  EXPECT_EQ(abc.DebugString(), "string{ abc}");
  Attachment::Unknown unknown(InternTypeUrl("x/<T>", 5), absl::Cord("v"));
  EXPECT_EQ(unknown.ToString(), "unknown{type_url=x/<T>}");
  EXPECT_EQ(unknown.DebugString(), "unknown{type_url=x/<T>}");
  // The HTML form of an Unknown is its ToString escaped, so the angle brackets of the type URL
  // become entities.
  EXPECT_EQ(unknown.ToHtml(), "unknown{type_url=x/&lt;T&gt;}");
}

TEST(ExemplarTest, EqualsCloneAndSpace) {
  Attachment::TraceID trace(1, 2, absl::FromUnixSeconds(5));
  Attachment::TraceID same_ids(1, 2, std::nullopt);
  Attachment::TraceID other_span(3, 2, std::nullopt);
  Attachment::String text("1");
  EXPECT_TRUE(trace.Equals(same_ids));  // the start time is not compared
  EXPECT_FALSE(trace.Equals(other_span));
  EXPECT_FALSE(trace.Equals(text));
  EXPECT_FALSE(text.Equals(trace));
  std::unique_ptr<Attachment> clone = trace.Clone();
  EXPECT_TRUE(clone->Equals(trace));
  // The clone keeps the start time, although Equals ignores it.
  EXPECT_EQ(dynamic_cast<Attachment::TraceID&>(*clone).start_time(), absl::FromUnixSeconds(5));

  Attachment::String short_text("short");
  Attachment::String long_text(std::string(1000, 'x'));
  // "short" fits inside the std::string object, so no heap memory is counted; the 1000-character
  // text adds at least its length.
  EXPECT_EQ(short_text.SpaceUsed(), sizeof(Attachment::String));
  // The 1000-character text adds at least its length to the object size.
  EXPECT_GE(long_text.SpaceUsed(), sizeof(Attachment::String) + 1000);
  const absl::Cord big(std::string(10000, 'y'));
  Attachment::Unknown unknown(InternTypeUrl("x/Big", 5), big);
  Attachment::Unknown small(InternTypeUrl("x/Big", 5), absl::Cord("y"));
  // A one-byte Cord adds nothing to the object size, while the 10000-byte Cord counts at least its
  // bytes.
  EXPECT_EQ(small.SpaceUsed(), sizeof(Attachment::Unknown));
  EXPECT_GE(unknown.SpaceUsed(), sizeof(Attachment::Unknown) + 10000);
  // Clones share the bytes.
  std::unique_ptr<Attachment> unknown_clone = unknown.Clone();
  // The clone of an Unknown compares equal to its source: same interned type URL and equal bytes.
  EXPECT_TRUE(unknown_clone->Equals(unknown));
}

TEST(ExemplarTest, AttachmentsWriteThemselvesBack) {
  const std::string text =
      "value: 3 timestamp: 4 [monitoring.vantrix.distribution_exemplar_string]: \"s\" "
      "[monitoring.vantrix.tracerecord_id] { span_id: 1 trace_id: 2 } "
      "[monitoring.vantrix.any] { type_url: \"x/Other\" value: \"bytes\" }";
  Exemplar e;
  ASSERT_TRUE(e.FromProto(ExemplarProto(text)));
  DistributionProto::Exemplar added;
  added.set_value(3);
  added.set_timestamp(4);
  // The attachments are written back in their stored type-URL order, and the bytes still equal the
  // original message's serialization.
  for (const auto& a : e.attachments()) EXPECT_TRUE(a->AddToProto(&added));
  EXPECT_EQ(added.SerializeAsString(), ExemplarProto(text).SerializeAsString());

  Exemplar copy;
  // A deep copy, so moving out of its attachments below cannot touch e's.
  copy.CopyFrom(e);
  DistributionProto::Exemplar moved;
  moved.set_value(3);
  moved.set_timestamp(4);
  for (const auto& a : copy.attachments()) {
    // MoveToProto needs a mutable attachment while attachments() is const, hence the cast. The
    // result must match AddToProto's output byte for byte.
    EXPECT_TRUE(const_cast<Attachment&>(*a).MoveToProto(&moved));
  }
  EXPECT_EQ(moved.SerializeAsString(), added.SerializeAsString());
  // The text moved out; the others keep theirs.
  EXPECT_THAT(Texts(copy), ElementsAre("trace{ span=1 trace=2}", "", "unknown{type_url=x/Other}"));
  // The original's text is still "s": CopyFrom cloned the String rather than sharing it.
  EXPECT_THAT(Texts(e), ElementsAre("trace{ span=1 trace=2}", "s", "unknown{type_url=x/Other}"));
}

TEST(ExemplarTest, CopyFromReplacesEverything) {
  Exemplar source;
  ASSERT_TRUE(source.FromProto(ExemplarProto(
      "value: 3 timestamp: 4 [monitoring.vantrix.distribution_exemplar_string]: \"s\"")));
  Exemplar target;
  ASSERT_TRUE(target.FromProto(ExemplarProto(
      "value: 1 [monitoring.vantrix.any] { type_url: \"x/Gone\" }")));
  // The target's own x/Gone attachment is dropped, not merged with the source's.
  target.CopyFrom(source);
  EXPECT_EQ(target.value(), 3);
  EXPECT_EQ(target.timestamp(), 4);
  EXPECT_THAT(Texts(target), ElementsAre("s"));
  // Copying from itself leaves the single "s" attachment in place.
  target.CopyFrom(target);
  EXPECT_THAT(Texts(target), ElementsAre("s"));
}

// ---------------------------------------------------------------------------
// Trace links. The program ran InitQuorix, so the module
// "cloud_domain_helper" has made the process's domain helper.

class FixedDomain : public CloudDomainHelper {
 public:
  // Returns a fixed result, errors included, so a test chooses what the domain lookup yields.
  explicit FixedDomain(absl::StatusOr<std::string> domain) : domain_(std::move(domain)) {}
  absl::StatusOr<std::string> GetDomain() const override { return domain_; }

 private:
  absl::StatusOr<std::string> domain_;
};

// Installs a domain helper for one test.
class DomainOverride {
 public:
  // Installs the helper it holds as the process-wide override for this object's lifetime.
  explicit DomainOverride(absl::StatusOr<std::string> domain) : helper_(std::move(domain)) {
    CloudDomainHelper::SetGlobalInstanceOverrideForTesting(&helper_);
  }
  // Resetting to null brings back the process's own helper, so later tests see the default domain
  // again.
  ~DomainOverride() { CloudDomainHelper::SetGlobalInstanceOverrideForTesting(nullptr); }

 private:
  FixedDomain helper_;
};

TEST(TraceLinkTest, UnderTheProcessDomain) {
  // Ids print in lower-case hexadecimal after 0x: 255 gives 0xff, and 5 gives 0x5.
  EXPECT_EQ(MakeTraceLink(255, 5), "https://fennick.cloud.quorix.test/?trace_id=0xff&id=0x5");
  EXPECT_EQ(MakeTraceLink(255, 5, absl::FromUnixMillis(2500)),
            "https://fennick.cloud.quorix.test/?trace_id=0xff&id=0x5&start_seconds=2");
  // Start seconds round down, not toward zero: 2500 ms gives 2 and -1500 ms gives -2. The largest
  // id prints as sixteen f's.
  EXPECT_EQ(MakeTraceLink(0, ~uint64_t{0}, absl::FromUnixMillis(-1500)),
            "https://fennick.cloud.quorix.test/?trace_id=0x0&id=0xffffffffffffffff"
            "&start_seconds=-2");

  Exemplar e;
  ASSERT_TRUE(e.FromProto(ExemplarProto(
      "value: 2 timestamp: 2500000 [monitoring.vantrix.tracerecord_id] { span_id: 5 trace_id: 255 }")));
  const Attachment& trace = *e.attachments()[0];
  // The exemplar's timestamp of 2500000 microseconds becomes start_seconds=2 in the link.
  EXPECT_EQ(trace.DebugString(),
            "trace{ https://fennick.cloud.quorix.test/?trace_id=0xff&id=0x5&start_seconds=2}");
  // Escaped for the attribute; the target is the same.
  EXPECT_EQ(trace.ToHtml(),
            "<a href='https://fennick.cloud.quorix.test/?trace_id=0xff&amp;id=0x5&amp;"
            "start_seconds=2'>[Fennick trace]</a>");
}

TEST(TraceLinkTest, UnderAnInstalledDomain) {
  {
    // The override's domain follows the host label in place of the process's domain.
    DomainOverride domain(std::string("corp.example.test"));
    EXPECT_EQ(MakeTraceLink(0x1f, 0xabc),
              "https://fennick.corp.example.test/?trace_id=0x1f&id=0xabc");
  }
  {
    // An error of the helper is not reported: the built-in domain serves.
    DomainOverride domain(absl::UnavailableError("no domain"));
    EXPECT_EQ(MakeTraceLink(1, 2), "https://fennick.cloud.quorix.test/?trace_id=0x1&id=0x2");
  }
}

// ---------------------------------------------------------------------------
// Log lines, seen from outside: the probe converts one message per line in
// a process of its own, so that the per-text limits start afresh.

struct ProbeRun {
  // One answer line per request, in request order.
  std::vector<std::string> answers;
  std::vector<std::string> logged;  // "E <text>" lines of distribution.cc
};

ProbeRun RunProbe(const std::vector<DistributionProto>& messages) {
  // A fresh temporary directory holds the request file that the probe reads.
  const std::string dir = base_testing::MakeTempDir("probe");
  const std::string input = dir + "/requests";
  {
    std::ofstream out(input);
    // One "convert" request per message, in its one-line text form, which the probe parses back.
    // Leaving the block closes the stream, so the file is complete before the child runs.
    for (const DistributionProto& m : messages) out << "convert " << m.ShortDebugString() << "\n";
  }
  // Runs the probe on the file and splits its output into answer lines and the log lines that name
  // distribution.cc.
  const base_testing::ChildLines lines = base_testing::SplitChildOutput(
      base_testing::RunChild({QUORIX_DISTRIBUTION_PROBE, input}), {"distribution.cc"});
  // A nonzero exit code means the probe could not run or read its input; its standard error is
  // shown in that case.
  EXPECT_EQ(lines.exit_code, 0) << lines.err;
  return ProbeRun{lines.out, lines.logged};
}

// The one-line text form that follows each text, as protobuf 3.21 writes it.
TEST(DistributionLogTest, MessagesFollowInTheirOneLineForm) {
  DistributionProto m = Dist(
      "count: 3 mean: 2.5 sum_of_squared_deviation: 0.1 bucketer { width: 1 num_finite_buckets: 10 } "
      "bucket: [1, -2, 2] underflow: 0 exemplar { value: 1.5 "
      "[monitoring.vantrix.tracerecord_id] { span_id: 5 trace_id: 6 } "
      "[monitoring.vantrix.distribution_exemplar_string]: \"a\\\"b\" }");
  // The expected string fixes the field order and escaping of the one-line form that the log tests
  // compare against, so a change in that form shows up here first.
  EXPECT_EQ(m.ShortDebugString(),
            "count: 3 mean: 2.5 sum_of_squared_deviation: 0.1 bucket: 1 bucket: -2 bucket: 2 "
            "underflow: 0 bucketer { width: 1 num_finite_buckets: 10 } exemplar { value: 1.5 "
            "[monitoring.vantrix.distribution_exemplar_string]: \"a\\\"b\" "
            "[monitoring.vantrix.tracerecord_id] { span_id: 5 trace_id: 6 } }");
}

TEST(DistributionLogTest, EachDefectLogsItsTextThenTheMessage) {
  const std::string layout = kLinear10;
  const struct {
    std::string text;
    std::string answer;
    std::string line;  // the text and what comes between it and the message
  } kCases[] = {
      {"count: 0 mean: 0 sum_of_squared_deviation: 0", "fail",
       "No bucketer from DistributionProto: "},
      {absl::StrCat("count: 0 mean: 1 sum_of_squared_deviation: 0", layout), "fail",
       "Mean or SSD not 0.0 for 0 count in DistributionProto: "},
      {absl::StrCat("count: 2 mean: 1 sum_of_squared_deviation: inf", layout, " bucket: 2"), "fail",
       "Mean or SSD not finite in DistributionProto: "},
      {absl::StrCat("count: 12 mean: 1 sum_of_squared_deviation: 0", layout, " bucket: [-11, 12]"),
       "fail", "DistributionProto specified more buckets than allowed by Bucketer. "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: 2 underflow: -1"),
       "fail", "Underflow count < 0 in DistributionProto: "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout), "fail",
       "Count not 0 but no bucket counts in DistributionProto: "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout, " bucket: [1, 0]"),
       "fail", "Zero bucket in DistributionProto: "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout, " bucket: [-10, 1]"),
       "fail", "Too many buckets in DistributionProto: 12 11 "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: 1 overflow: -2"),
       "fail", "Overflow count < 0 in DistributionProto: "},
      {absl::StrCat("count: 3 mean: 1 sum_of_squared_deviation: 0", layout, " bucket: [1, 1]"),
       "fail", "Count not equal to bucket sum in DistributionProto: "},
      // Exemplar defects: the conversion succeeds without the exemplar.
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: 1 exemplar { value: nan }"),
       "ok", "Non-finite Exemplar value in DistributionProto: "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: 1 exemplar { value: 0.5 } exemplar { value: 0.25 }"),
       "ok", "Invalid Exemplar bucket number in DistributionProto: "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: [-1, 1] exemplar { value: 0.5 }"),
       "ok", "Exemplar for bucket with 0 count in DistributionProto: "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: 1 exemplar { value: 0.5 timestamp: -3 }"),
       "ok", "Failed to read Exemplar proto in DistributionProto: "},
  };
  std::vector<DistributionProto> messages;
  for (const auto& c : kCases) messages.push_back(Dist(c.text));
  const ProbeRun run = RunProbe(messages);
  ASSERT_EQ(run.answers.size(), std::size(kCases));
  // Every case has a different defect text, so each one gets exactly one log line and the rate
  // limit suppresses nothing here.
  ASSERT_EQ(run.logged.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].line);
    // Only the prefix is compared, because a successful answer goes on with the converted fields.
    EXPECT_EQ(run.answers[i].substr(0, kCases[i].answer.size()), kCases[i].answer);
    // Each line is "E ", the defect text, then the message exactly as the probe received it. In
    // the "Too many buckets" case the list [-10, 1] would put its value in slot 11, the overflow
    // bucket, and the text carries two numbers before the message.
    EXPECT_EQ(run.logged[i], absl::StrCat("E ", kCases[i].line, messages[i].ShortDebugString()));
  }
}

// A message with several defects reports the first in the order of testing.
TEST(DistributionLogTest, TheFirstDefectInOrderIsReported) {
  const std::string layout = kLinear10;
  const struct {
    std::string text;
    std::string first;
  } kCases[] = {
      {"count: 0 mean: nan sum_of_squared_deviation: 0", "No bucketer from DistributionProto: "},
      {absl::StrCat("count: 0 mean: nan sum_of_squared_deviation: inf", layout),
       "Mean or SSD not 0.0 for 0 count in DistributionProto: "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: [-20, 0] underflow: -1"),
       "DistributionProto specified more buckets than allowed by Bucketer. "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: [1, 0] underflow: -1 overflow: -1"),
       "Underflow count < 0 in DistributionProto: "},
      {absl::StrCat("count: 1 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: [1, 0, -9, 1]"),
       "Zero bucket in DistributionProto: "},
      {absl::StrCat("count: 9 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: [-10, 1] overflow: -1"),
       "Too many buckets in DistributionProto: "},
      {absl::StrCat("count: 9 mean: 1 sum_of_squared_deviation: 0", layout,
                    " bucket: 1 overflow: -1"),
       "Overflow count < 0 in DistributionProto: "},
  };
  std::vector<DistributionProto> messages;
  for (const auto& c : kCases) messages.push_back(Dist(c.text));
  const ProbeRun run = RunProbe(messages);
  ASSERT_EQ(run.logged.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(run.answers[i], "fail");
    // Each case pits two defects against each other. No layout is reported before a NaN mean, and
    // the zero-count check before finiteness. A run past the layout comes before a negative
    // underflow, and a negative underflow before a zero entry. A zero entry comes before reaching
    // the overflow bucket ([1, 0, -9, 1]), that before a negative overflow, and a negative
    // overflow before the count mismatch.
    EXPECT_EQ(run.logged[i].substr(0, 2 + kCases[i].first.size()), "E " + kCases[i].first);
  }
}

// One line per text every 2 seconds: a repeated defect fails without a
// second line; another text within those 2 seconds gets its own.
TEST(DistributionLogTest, RepeatedDefectsAreLimitedPerText) {
  const DistributionProto zero = Dist(absl::StrCat(
      "count: 1 mean: 1 sum_of_squared_deviation: 0", kLinear10, " bucket: [1, 0]"));
  const DistributionProto zero_again = Dist(absl::StrCat(
      "count: 2 mean: 1 sum_of_squared_deviation: 0", kLinear10, " bucket: [2, 0]"));
  const DistributionProto no_layout = Dist("count: 0 mean: 0 sum_of_squared_deviation: 0");
  // zero and zero_again have different numbers but the same defect text, so the second is
  // suppressed. no_layout, a different text, is logged. The last two repeat texts that were
  // already logged.
  const ProbeRun run = RunProbe({zero, zero_again, no_layout, zero, no_layout});
  EXPECT_THAT(run.answers, ElementsAre("fail", "fail", "fail", "fail", "fail"));
  // Five failures give two lines: the limit drops lines only, never the failure itself.
  EXPECT_THAT(run.logged,
              ElementsAre(absl::StrCat("E Zero bucket in DistributionProto: ", zero.ShortDebugString()),
                          absl::StrCat("E No bucketer from DistributionProto: ",
                                       no_layout.ShortDebugString())));
}

}  // namespace
}  // namespace monitoring::vantrix
