/*
 * Tests the bucketer factories. Parametric Get and list-based GetCustom return one cached pointer
 * per layout key, and invalid requests yield the same layout as Get(1, kMax, 0, 1) and log when
 * first met. FromProto and FromProtoWithCandidate must resolve protos to those same cached
 * pointers. Helpers build expected bound lists and proto messages, while BucketerLog captures
 * bucketer.cc messages so each case can check exactly what one request logged. Death tests check
 * bucket-number range checks, and a threaded test checks that racing first requests share one
 * bucketer and log each invalid key once.
 */
#include "monitoring/vantrix/public/bucketer.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/barrier.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/proto/bucketer.pb.h"

namespace monitoring::vantrix {
namespace {

using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pointwise;

// Every valid layout is framed by infinities: bucket 0 starts at -kInf and the last bucket ends at
// kInf.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The only finite upper bound of the fallback layout, which is why Get(1, kMax, 0, 1) reproduces
// the fallback pointer for comparisons.
constexpr double kMax = std::numeric_limits<double>::max();
// NaN compares unequal to everything, itself included, so the cases using it check that lookup
// still finds a NaN key on the second request.
const double kNaN = std::nan("");

// Every bound of a layout: lower_bound of each bucket, then the upper bound
// of the last.
std::vector<double> Bounds(const Bucketer* b) {
  // For n buckets the result has n+1 entries; e.g. the fallback's 3 buckets give {-inf, 0, kMax,
  // inf}.
  std::vector<double> bounds;
  for (int bn = 0; bn < b->num_buckets(); ++bn) bounds.push_back(b->lower_bound(bn));
  // Lower bounds alone stop one short, so the upper bound of the last bucket closes the list.
  bounds.push_back(b->upper_bound(b->num_buckets() - 1));
  return bounds;
}

// What bucketer.cc logged while it was alive, as messages.
class BucketerLog {
 public:
  // Keeps only messages whose source basename is bucketer.cc, in capture order, then clears the
  // capture so the next Take sees only later entries.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    for (const base_logging::LogCapture::Entry& entry : capture_.entries()) {
      if (entry.basename == "bucketer.cc") lines.push_back(entry.message);
    }
    capture_.Clear();
    return lines;
  }

 private:
  // Records only while the BucketerLog lives, so each test makes its log before the requests whose
  // messages it checks.
  base_logging::LogCapture capture_;
};

// The i-th value is first + i * step, not a running sum, so no rounding error builds up; e.g.
// Range(11, 0, 5) gives 0, 5, ..., 50.
std::vector<double> Range(int count, double first, double step) {
  std::vector<double> values;
  for (int i = 0; i < count; ++i) values.push_back(first + i * step);
  return values;
}

// Wraps finite bounds in -kInf and kInf, the shape Bounds returns for any valid layout.
std::vector<double> Framed(std::vector<double> finite) {
  finite.insert(finite.begin(), -kInf);
  finite.push_back(kInf);
  return finite;
}

// -inf, 0, then 4^0 through 4^16 via ldexp(1, 2i) (1, 4, ..., 2^32), then inf: 20 entries, so 19
// buckets of which 17 are finite.
std::vector<double> DefaultBounds() {
  std::vector<double> bounds = {-kInf, 0};
  for (int i = 0; i <= 16; ++i) bounds.push_back(std::ldexp(1.0, 2 * i));
  bounds.push_back(kInf);
  return bounds;
}

// Every request of the table is made twice: the second time returns the same
// pointer and logs nothing. The invalid keys appear nowhere else in this
// program, so their first request here is their first in the process.
TEST(BucketerTest, LayoutsOfTheFactories) {
  // The layout every invalid request returns, with one finite bucket [0, kMax).
  const Bucketer* fallback = Bucketer::Get(1, kMax, 0, 1);
  ASSERT_THAT(Bounds(fallback), ElementsAre(-kInf, 0, kMax, kInf));

  // The 6000 bounds 0, 1, ..., 5999 and the first 5001 of them.
  const std::vector<double> long_list = Range(6000, 0, 1);
  const std::vector<double> cut_list = Range(5001, 0, 1);

  // bounds is the full expected Bounds list, with empty meaning the fallback pointer; logged lists
  // the exact bucketer.cc messages of the first request only.
  const struct Case {
    const char* name;
    std::function<const Bucketer*()> request;
    std::vector<double> bounds;  // empty: the fallback
    bool custom;
    std::vector<std::string> logged;
  } kCases[] = {
      {"default", [] { return Bucketer::Get(17, 0, 4, 1); }, DefaultBounds(), false, {}},
      {"linear", [] { return Bucketer::Get(10, 5, 0, 1); }, Framed(Range(11, 0, 5)), false, {}},
      {"linear and exponential", [] { return Bucketer::Get(3, 1, 2, 1); },
       {-kInf, 0, 2, 4, 7, kInf}, false, {}},
      {"scaled exponential", [] { return Bucketer::Get(3, 0, 2, 0.5); },
       {-kInf, 0, 0.5, 1, 2, kInf}, false, {}},
      // The first bound is already infinite: no finite bucket.
      {"infinite scale", [] { return Bucketer::Get(10, 0, 2, kInf); }, {-kInf, 0, kInf}, false, {}},
      // 1e300 * 10^(i-1) is finite up to 1e308: 9 finite buckets.
      {"bounds past the largest double", [] { return Bucketer::Get(10, 0, 10, 1e300); },
       {-kInf, 0, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308, kInf}, false, {}},
      {"clamped to 5000", [] { return Bucketer::Get(6000, 1, 0, 1); }, Framed(Range(5001, 0, 1)),
       false, {}},
      {"no bucket", [] { return Bucketer::Get(0, 1, 0, 1); }, {}, false,
       {"Parameters are not valid. width=1 growth_factor=0 scale_factor=1 num_finite_buckets=0"}},
      {"nothing grows", [] { return Bucketer::Get(10, 0, 0, 1); }, {}, false,
       {"Parameters are not valid. width=0 growth_factor=0 scale_factor=1 num_finite_buckets=10"}},
      {"growth below 1", [] { return Bucketer::Get(10, 1, 0.5, 1); }, {}, false,
       {"Parameters are not valid. width=1 growth_factor=0.5 scale_factor=1 "
        "num_finite_buckets=10"}},
      {"scaled with width", [] { return Bucketer::Get(10, 1, 2, 3); }, {}, false,
       {"Parameters are not valid. width=1 growth_factor=2 scale_factor=3 num_finite_buckets=10"}},
      {"negative width", [] { return Bucketer::Get(10, -1, 0, 1); }, {}, false,
       {"Parameters are not valid. width=-1 growth_factor=0 scale_factor=1 num_finite_buckets=10"}},
      // The text shows the clamped count; validity looks at the request.
      {"negative width, clamped", [] { return Bucketer::Get(7000, -1, 0, 1); }, {}, false,
       {"Parameters are not valid. width=-1 growth_factor=0 scale_factor=1 "
        "num_finite_buckets=5000"}},
      {"infinite width", [] { return Bucketer::Get(10, kInf, 0, 1); }, {}, false,
       {"Parameters are not valid. width=inf growth_factor=0 scale_factor=1 "
        "num_finite_buckets=10"}},
      {"doubles in six digits", [] { return Bucketer::Get(10, 1.23456789, 0.25, 1); }, {}, false,
       {"Parameters are not valid. width=1.23457 growth_factor=0.25 scale_factor=1 "
        "num_finite_buckets=10"}},
      // NaN never equals itself; the cache still finds the key again.
      {"NaN width", [] { return Bucketer::Get(10, kNaN, 0, 1); }, {}, false,
       {"Parameters are not valid. width=nan growth_factor=0 scale_factor=1 "
        "num_finite_buckets=10"}},
      {"NaN scale", [] { return Bucketer::Get(10, 0, 2, kNaN); }, {}, false,
       {"Parameters are not valid. width=0 growth_factor=2 scale_factor=nan "
        "num_finite_buckets=10"}},
      {"custom", [] { return Bucketer::GetCustom({-1.5, 0, 2.25}); }, {-kInf, -1.5, 0, 2.25, kInf},
       true, {}},
      // One bound: no finite bucket.
      {"one custom bound", [] { return Bucketer::GetCustom({3}); }, {-kInf, 3, kInf}, true, {}},
      {"custom, cut", [&] { return Bucketer::GetCustom(long_list); }, Framed(cut_list), true, {}},
      {"equal custom bounds", [] { return Bucketer::GetCustom({1, 1}); }, {}, false,
       {"custom_bounds[1]=1 <= custom_bounds[0]=1", "Custom bound for bucketer is not valid"}},
      {"decreasing custom bounds", [] { return Bucketer::GetCustom({0, 2.5, 1e-7}); }, {}, false,
       {"custom_bounds[2]=1e-07 <= custom_bounds[1]=2.5", "Custom bound for bucketer is not valid"}},
      {"no custom bound", [] { return Bucketer::GetCustom({}); }, {}, false,
       {"custom_bounds[] is empty", "Custom bound for bucketer is not valid"}},
      {"NaN custom bound", [] { return Bucketer::GetCustom({kNaN}); }, {}, false,
       {"custom_bounds[0] is infinite", "Custom bound for bucketer is not valid"}},
      {"infinite custom bound", [] { return Bucketer::GetCustom({1, 2, -kInf}); }, {}, false,
       {"custom_bounds[2] is infinite", "Custom bound for bucketer is not valid"}},
      {"NaN after a bound", [] { return Bucketer::GetCustom({1, kNaN}); }, {}, false,
       {"custom_bounds[1] is infinite", "Custom bound for bucketer is not valid"}},
  };
  // Made after the fallback was requested, so anything that request logged stays out of the first
  // Take.
  BucketerLog log;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first request of each key in this process, so any validation message appears now.
    const Bucketer* first = c.request();
    ASSERT_NE(first, nullptr);
    EXPECT_THAT(log.Take(), ElementsAreArray(c.logged));
    // An empty expectation marks an invalid request, which must return the very fallback pointer,
    // not an equal copy.
    if (c.bounds.empty()) {
      EXPECT_EQ(first, fallback);
    } else {
      EXPECT_NE(first, fallback);
      // Bit for bit in the oracle test; here within 4 ulps (1e300 * 10^4 is
      // not the literal 1e304).
      EXPECT_THAT(Bounds(first), Pointwise(DoubleEq(), c.bounds));
      EXPECT_EQ(first->custom(), c.custom);
      // A list of s entries holds s-1 buckets, two of them infinite; e.g. "infinite scale" gives
      // {-inf, 0, inf}: 2 buckets, 0 finite, though 10 were asked for.
      EXPECT_EQ(first->num_finite_buckets(), static_cast<int>(c.bounds.size()) - 3);
      EXPECT_EQ(first->num_buckets(), static_cast<int>(c.bounds.size()) - 1);
      // Custom lists are excluded since their first finite bound is whatever the list gives, e.g.
      // -1.5.
      if (!c.custom && first->num_finite_buckets() > 0) {
        // Every parametric layout starts its first finite bucket at 0.
        EXPECT_EQ(first->lower_bound(1), 0);
      }
    }
    // The repeat must hit the cache, invalid keys included: same pointer and no new message.
    EXPECT_EQ(c.request(), first);
    EXPECT_THAT(log.Take(), IsEmpty());
  }

  // Get(17, 0, 4, 1) is the key DefaultBucketer returns.
  EXPECT_EQ(Bucketer::Get(17, 0, 4, 1), DefaultBucketer());
  // A count above 5000 resolves to the same cached layout as 5000 itself, as does a custom list
  // cut to its first 5001 bounds.
  EXPECT_EQ(Bucketer::Get(5000, 1, 0, 1), Bucketer::Get(6000, 1, 0, 1));
  EXPECT_EQ(Bucketer::GetCustom(cut_list), Bucketer::GetCustom(long_list));
  // Same bounds, two layouts.
  const Bucketer* custom = Bucketer::GetCustom({0, 5, 10});
  const Bucketer* parametric = Bucketer::Get(2, 5, 0, 1);
  EXPECT_EQ(Bounds(custom), Bounds(parametric));
  EXPECT_NE(custom, parametric);
  EXPECT_TRUE(custom->custom());
  EXPECT_FALSE(parametric->custom());
  EXPECT_EQ(custom->width(), 0);
  EXPECT_EQ(custom->growth_factor(), 0);
  EXPECT_EQ(custom->scale_factor(), 1);
  EXPECT_EQ(parametric->width(), 5);
  EXPECT_EQ(parametric->growth_factor(), 0);
  EXPECT_EQ(parametric->scale_factor(), 1);
  EXPECT_THAT(log.Take(), IsEmpty());
}

TEST(BucketerTest, ZeroAndMinusZeroAreOneKey) {
  // -0.0 and 0.0 compare equal but differ in sign bit; width, custom bound and growth each must
  // map both to one key.
  EXPECT_EQ(Bucketer::Get(4, -0.0, 3, 1), Bucketer::Get(4, 0.0, 3, 1));
  EXPECT_EQ(Bucketer::GetCustom({-0.0, 1}), Bucketer::GetCustom({0.0, 1}));
  EXPECT_EQ(Bucketer::Get(4, 2, -0.0, 1), Bucketer::Get(4, 2, 0.0, 1));
}

// A list longer than 5001 bounds is cut for its key, but validated whole: a
// defect past the cut gives the fallback without leaving it under the key,
// which stays free for the valid list of the first 5001 bounds.
TEST(BucketerTest, DefectPastTheCutLeavesTheKeyAlone) {
  // Bounds 10000 through 15999; setting index 5500 to 0 breaks ascending order past the cut, and
  // its predecessor is 10000 + 5499 = 15499.
  std::vector<double> list = Range(6000, 10000, 1);
  list[5500] = 0;  // not greater than its predecessor
  // The first 5001 bounds, all ascending, hence a valid list on its own.
  const std::vector<double> key(list.begin(), list.begin() + 5001);
  const Bucketer* fallback = Bucketer::Get(1, kMax, 0, 1);
  BucketerLog log;
  EXPECT_EQ(Bucketer::GetCustom(list), fallback);
  EXPECT_THAT(log.Take(), ElementsAre("custom_bounds[5500]=0 <= custom_bounds[5499]=15499",
                                      "Custom bound for bucketer is not valid"));
  // Not cached: the defect is reported again.
  EXPECT_EQ(Bucketer::GetCustom(list), fallback);
  EXPECT_THAT(log.Take(), ElementsAre("custom_bounds[5500]=0 <= custom_bounds[5499]=15499",
                                      "Custom bound for bucketer is not valid"));
  // Because the defective list left nothing under the cut key, this request builds a real custom
  // layout.
  const Bucketer* valid = Bucketer::GetCustom(key);
  EXPECT_NE(valid, fallback);
  EXPECT_TRUE(valid->custom());
  EXPECT_EQ(valid->num_finite_buckets(), 5000);
  // A proto with the same 5001 bounds and count 5000 must resolve to that cached pointer.
  BucketerProto proto;
  proto.set_num_finite_buckets(5000);
  for (double bound : key) proto.add_lower_bounds(bound);
  EXPECT_EQ(Bucketer::FromProto(proto), valid);
  EXPECT_THAT(log.Take(), IsEmpty());

  // A defect inside the cut makes the key itself invalid: it keeps the
  // fallback and later requests log nothing.
  std::vector<double> early = Range(6000, -20000, 1);
  early[100] = kInf;
  EXPECT_EQ(Bucketer::GetCustom(early), fallback);
  EXPECT_THAT(log.Take(), ElementsAre("custom_bounds[100] is infinite",
                                      "Custom bound for bucketer is not valid"));
  EXPECT_EQ(Bucketer::GetCustom(early), fallback);
  // The bare 5001-bound prefix is the same key, so it also gets the cached fallback silently.
  EXPECT_EQ(Bucketer::GetCustom(absl::MakeSpan(early).subspan(0, 5001)), fallback);
  EXPECT_THAT(log.Take(), IsEmpty());
}

// Fields given as nullopt stay unset, letting cases tell an absent field from an explicit default
// such as growth 0 or scale 1.
BucketerProto Parametric(int n, std::optional<double> width, std::optional<double> growth,
                         std::optional<double> scale, std::optional<double> offset = {}) {
  BucketerProto proto;
  proto.set_num_finite_buckets(n);
  if (width) proto.set_width(*width);
  if (growth) proto.set_growth_factor(*growth);
  if (scale) proto.set_scale_factor(*scale);
  if (offset) proto.set_offset(*offset);
  return proto;
}

BucketerProto Custom(std::vector<double> bounds) {
  BucketerProto proto;
  // One bucket fewer than bounds, e.g. {1, 2, 4} gives 2 finite buckets.
  proto.set_num_finite_buckets(static_cast<int>(bounds.size()) - 1);
  for (double bound : bounds) proto.add_lower_bounds(bound);
  return proto;
}

TEST(BucketerTest, FromProto) {
  // Width and lower_bounds together, which FromProto answers with null.
  BucketerProto both = Parametric(4, 1, {}, {});
  both.add_lower_bounds(1);
  both.add_lower_bounds(2);
  // Neither parameters nor bounds, only a count.
  BucketerProto count_only;
  count_only.set_num_finite_buckets(4);
  BucketerProto scale_only = Parametric(4, {}, {}, 1);  // present, but nothing grows

  // Unlike Get, FromProto answers invalid input with null rather than the fallback; invalid
  // parameters log nothing and invalid custom bounds log only the defect line.
  const struct {
    const char* name;
    BucketerProto proto;
    const Bucketer* expected;
    std::vector<std::string> logged;
  } kCases[] = {
      {"width and lower_bounds", both, nullptr, {}},
      {"only num_finite_buckets", count_only, nullptr, {}},
      {"only scale_factor", scale_only, nullptr, {}},
      {"offset ignored", Parametric(4, {}, 2, {}, 5), Bucketer::Get(4, 0, 2, 1), {}},
      {"defaults where absent", Parametric(3, 2, {}, {}), Bucketer::Get(3, 2, 0, 1), {}},
      {"all parameters", Parametric(6, 0, 3, 0.25), Bucketer::Get(6, 0, 3, 0.25), {}},
      {"clamped", Parametric(9000, 1, {}, {}), Bucketer::Get(5000, 1, 0, 1), {}},
      // Invalid parameters: null, and nothing logged.
      {"invalid parameters", Parametric(4, 1, 0.5, {}), nullptr, {}},
      {"no bucket", Parametric(0, 1, {}, {}), nullptr, {}},
      {"NaN", Parametric(4, kNaN, 2, {}), nullptr, {}},
      {"custom", Custom({1, 2, 4}), Bucketer::GetCustom({1, 2, 4}), {}},
      // Invalid custom bounds: the defect is logged, not the factory's line.
      {"invalid custom", Custom({1, 0.5}), nullptr, {"custom_bounds[1]=0.5 <= custom_bounds[0]=1"}},
      {"neither", BucketerProto(), nullptr, {}},
  };
  BucketerLog log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Pointer equality: a valid proto must yield the exact instance Get or GetCustom caches.
    EXPECT_EQ(Bucketer::FromProto(c.proto), c.expected);
    EXPECT_THAT(log.Take(), ElementsAreArray(c.logged));
  }
}

TEST(BucketerTest, MatchesAndCandidates) {
  const Bucketer* linear = Bucketer::Get(4, 1, 0, 1);
  const Bucketer* scaled = Bucketer::Get(4, 0, 2, 0.5);
  // Built from a request of 8000, so its stored count is 5000.
  const Bucketer* clamped = Bucketer::Get(8000, 1, 0, 1);
  // Asked for 10 finite buckets but holds 9, since the tenth bound overflows.
  const Bucketer* truncated = Bucketer::Get(10, 0, 10, 1e300);
  const Bucketer* custom = Bucketer::GetCustom({1, 2, 4});
  // Custom bounds plus a width, which no custom layout matches.
  BucketerProto custom_and_width = Custom({1, 2, 4});
  custom_and_width.set_width(1);
  const struct {
    const char* name;
    const Bucketer* bucketer;
    BucketerProto proto;
    bool matches;
  } kCases[] = {
      {"same parameters", linear, Parametric(4, 1, {}, {}), true},
      {"explicit defaults", linear, Parametric(4, 1, 0, 1), true},
      {"offset only present", linear, Parametric(4, 1, {}, {}, 7), true},
      {"other count", linear, Parametric(5, 1, {}, {}), false},
      {"other width", linear, Parametric(4, 2, {}, {}), false},
      {"minus zero growth", linear, Parametric(4, 1, -0.0, {}), true},
      {"scaled", scaled, Parametric(4, 0, 2, 0.5), true},
      {"scale missing", scaled, Parametric(4, 0, 2, {}), false},
      {"clamped count", clamped, Parametric(8000, 1, {}, {}), false},
      {"clamped, as built", clamped, Parametric(5000, 1, {}, {}), true},
      {"truncated count", truncated, Parametric(10, 0, 10, 1e300), false},
      {"custom", custom, Custom({1, 2, 4}), true},
      {"custom, other bound", custom, Custom({1, 2, 5}), false},
      {"custom, fewer bounds", custom, Custom({1, 2}), false},
      {"custom, with width", custom, custom_and_width, false},
      {"custom against parametric", linear, Custom({0, 1, 2, 3, 4}), false},
      {"parametric against custom", custom, Parametric(2, 1, {}, {}), false},
      {"nothing", linear, BucketerProto(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Matches compares the proto against the layout as built, so clamped or truncated counts do
    // not match their own requests.
    EXPECT_EQ(c.bucketer->Matches(c.proto), c.matches);
    // A matching candidate is returned as is; otherwise the result must equal FromProto's, null
    // for invalid protos.
    const Bucketer* found = Bucketer::FromProtoWithCandidate(c.proto, c.bucketer);
    if (c.matches) {
      EXPECT_EQ(found, c.bucketer);
    } else {
      EXPECT_EQ(found, Bucketer::FromProto(c.proto));
    }
  }
  // A clamped layout does not match its request, yet the cache finds it.
  EXPECT_EQ(Bucketer::FromProtoWithCandidate(Parametric(8000, 1, {}, {}), clamped), clamped);
  // A candidate of the other kind is passed over and the parametric proto resolves to the cached
  // linear layout.
  EXPECT_EQ(Bucketer::FromProtoWithCandidate(Parametric(4, 1, {}, {}), custom), linear);
}

TEST(BucketerDeathTest, InvalidBucketNumbersAndNullCandidate) {
  // The default layout has 19 buckets, so valid numbers run from 0 to 18.
  const Bucketer* b = DefaultBucketer();
  EXPECT_DEATH(b->lower_bound(-1), "invalid bucket number: -1 valid: \\[0, 19\\)");
  EXPECT_DEATH(b->upper_bound(b->num_buckets()), "invalid bucket number: 19 valid: \\[0, 19\\)");
  EXPECT_EQ(b->upper_bound(18), kInf);
  EXPECT_EQ(b->lower_bound(0), -kInf);
  // is_valid_bucket_number answers out-of-range numbers with false instead of dying.
  EXPECT_FALSE(b->is_valid_bucket_number(19));
  EXPECT_FALSE(b->is_valid_bucket_number(-1));
  EXPECT_TRUE(b->is_valid_bucket_number(0));
  // A null candidate dies even when the proto alone would resolve.
  EXPECT_DEATH(Bucketer::FromProtoWithCandidate(Parametric(4, 1, {}, {}), nullptr),
               "'candidate' Must be non-null");
}

// Threads asking for the same new layouts get one bucketer each, and an
// invalid key is reported once.
TEST(BucketerConcurrentTest, OneBucketerPerLayoutAcrossThreads) {
  constexpr int kThreads = 8;
  BucketerLog log;
  // Four result slots per thread, one per request, so threads never write the same slot.
  std::vector<const Bucketer*> got(kThreads * 4);
  // Block returns true for exactly one thread, after all have arrived, and that thread deletes the
  // heap barrier so none touches it afterwards.
  absl::Barrier* barrier = new absl::Barrier(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, barrier, t] {
      if (barrier->Block()) delete barrier;
      // These keys appear nowhere else, so all eight threads race on their first creation.
      got[4 * t] = Bucketer::Get(77, 0.5, 1.5, 1);
      got[4 * t + 1] = Bucketer::GetCustom({7, 8, 9, 10.5});
      got[4 * t + 2] = Bucketer::Get(77, -3, 0, 1);
      got[4 * t + 3] = Bucketer::GetCustom({7, 7.5, 7.25});
    });
  }
  // Joined before any slot is read, so every write is visible.
  for (std::thread& thread : threads) thread.join();
  const Bucketer* fallback = Bucketer::Get(1, kMax, 0, 1);
  for (int t = 0; t < kThreads; ++t) {
    // Every thread must hold thread 0's pointer for each valid key, and the fallback for both
    // invalid ones.
    EXPECT_EQ(got[4 * t], got[0]);
    EXPECT_EQ(got[4 * t + 1], got[1]);
    EXPECT_EQ(got[4 * t + 2], fallback);
    EXPECT_EQ(got[4 * t + 3], fallback);
  }
  EXPECT_EQ(got[0]->num_finite_buckets(), 77);
  EXPECT_TRUE(got[1]->custom());
  // Exactly three messages despite eight racing requests per key: each invalid key was validated
  // and logged once, in whatever order the threads reached it.
  EXPECT_THAT(log.Take(), ::testing::UnorderedElementsAre(
                              "Parameters are not valid. width=-3 growth_factor=0 scale_factor=1 "
                              "num_finite_buckets=77",
                              "custom_bounds[2]=7.25 <= custom_bounds[1]=7.5",
                              "Custom bound for bucketer is not valid"));
}

}  // namespace
}  // namespace monitoring::vantrix
