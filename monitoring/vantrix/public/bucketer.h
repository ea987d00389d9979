// Bucketer: the bucket layout of a distribution value. It divides the real
// line into num_finite_buckets() finite buckets, with an underflow bucket
// below them and an overflow bucket above them.
//
//   const Bucketer* b = Bucketer::Get(10, 5, 0, 1);   // [0, 5), [5, 10), .., [45, 50)
//   b->num_buckets();                                 // 12
//   b->lower_bound(1);                                // 0
//   b->upper_bound(11);                               // +infinity
//   Bucketer::GetCustom({0, 5, 10}) != Bucketer::Get(2, 5, 0, 1);   // custom vs parametric
//
// Bucket numbers run from 0 to num_buckets() - 1: bucket 0 is the underflow
// bucket, 1 to num_finite_buckets() the finite ones, the last the overflow
// bucket. Bucket bn holds the values v with lower_bound(bn) <= v <
// upper_bound(bn): a value equal to a bound belongs to the bucket it opens.
//
// A layout is parametric (bound i, for i = 1 .. n, is i * width +
// scale_factor * growth_factor^(i - 1), the exponential term only when
// growth_factor is not 0; the first finite bucket starts at 0) or custom (an
// explicit, strictly increasing list of bounds).
//
// Bucketers are immutable and interned: each distinct layout exists once per
// process and is never freed, so a pointer stays valid for good and two
// distributions have the same layout exactly when they hold the same
// pointer. The factories never return null: invalid parameters or bounds
// are logged at ERROR and yield the fallback layout, one finite bucket
// [0, largest finite double).
//
// Thread-safety: the factories may be called from any thread (two caches,
// each under its own reader/writer lock; lookups share it). A Bucketer is
// read without locks.
#ifndef MONITORING_VANTRIX_PUBLIC_BUCKETER_H_
#define MONITORING_VANTRIX_PUBLIC_BUCKETER_H_

#include <cstdint>
#include <vector>

#include "absl/types/span.h"
#include "monitoring/vantrix/proto/bucketer.pb.h"

namespace monitoring::vantrix {

class Bucketer {
 public:
  // The most finite buckets a layout has: larger requests are clamped, and
  // custom bound lists are cut to kMaxNumFiniteBuckets + 1 bounds.
  static constexpr int32_t kMaxNumFiniteBuckets = 5000;

  Bucketer(const Bucketer&) = delete;
  Bucketer& operator=(const Bucketer&) = delete;

  // The interned parametric layout. `num_finite_buckets` is clamped to
  // kMaxNumFiniteBuckets; bounds past the first one that is not finite are
  // dropped (a layout whose first bound is infinite has no finite bucket).
  // Valid parameters: width finite and >= 0; growth_factor 0 or > 1; width
  // > 0 or growth_factor > 1; scale_factor > 0, and exactly 1 unless the
  // layout is purely exponential (growth_factor > 1, width 0);
  // num_finite_buckets > 0 (before the clamp); no NaN. Otherwise the first
  // request logs "Parameters are not valid. width=... growth_factor=...
  // scale_factor=... num_finite_buckets=<clamped>" and the fallback is
  // returned, then and for every later request of the same parameters.
  static const Bucketer* Get(int32_t num_finite_buckets, double width, double growth_factor,
                             double scale_factor);

  // The interned custom layout of `bounds`, cut to its first
  // kMaxNumFiniteBuckets + 1 bounds. The whole list must pass
  // CustomBoundsAreValid; otherwise its defect and "Custom bound for bucketer
  // is not valid" are logged and the fallback is returned.
  static const Bucketer* GetCustom(absl::Span<const double> bounds);

  // The layout a message describes, or null when it describes none. Parametric
  // fields (width, growth_factor, offset, scale_factor; offset only counts as
  // present, its value is never used) with valid parameters give Get; with
  // lower_bounds as well, or invalid parameters, null (nothing logged).
  // Otherwise valid lower_bounds give GetCustom; invalid ones are logged
  // (CustomBoundsAreValid) and give null, as does a message with neither.
  static const Bucketer* FromProto(const BucketerProto& proto);

  // `candidate` itself when it Matches `proto`, without taking a cache lock;
  // else FromProto(proto). A null candidate is a fatal check.
  static const Bucketer* FromProtoWithCandidate(const BucketerProto& proto,
                                                const Bucketer* candidate);

  // Whether `proto` describes this layout as requested: parametric fields
  // against a parametric layout (width, growth factor and scale factor with
  // floating-point equality, and the finite-bucket count), or lower_bounds
  // against a custom one (count and each bound). A clamped or truncated
  // parametric layout does not match its original request.
  bool Matches(const BucketerProto& proto) const;

  int32_t num_finite_buckets() const { return num_finite_buckets_; }
  // 0 for a custom layout.
  double width() const { return width_; }
  // 0 for a custom layout and for one without exponential part.
  double growth_factor() const { return growth_factor_; }
  // 1 for a custom layout.
  double scale_factor() const { return scale_factor_; }
  bool custom() const { return custom_; }

  int32_t num_buckets() const { return num_finite_buckets_ + 2; }
  bool is_valid_bucket_number(int32_t bn) const { return 0 <= bn && bn < num_buckets(); }
  // The inclusive lower bound of bucket bn (-infinity for bucket 0) and its
  // exclusive upper bound (+infinity for the overflow bucket). REQUIRES:
  // is_valid_bucket_number(bn); otherwise a fatal check "invalid bucket
  // number: <bn> valid: [0, <num_buckets()>)".
  double lower_bound(int32_t bn) const;
  double upper_bound(int32_t bn) const;

 private:
  // Only the factories construct. `num_finite_buckets` is already clamped.
  Bucketer(int32_t num_finite_buckets, double width, double growth_factor, double scale_factor);
  explicit Bucketer(absl::Span<const double> bounds);

  int32_t num_finite_buckets_;
  double width_;
  double growth_factor_;
  double scale_factor_;
  // The lower bound of every bucket, then the upper bound of the last:
  // num_buckets() + 1 entries, -infinity first and +infinity last.
  std::vector<double> lower_bound_;
  bool custom_;
};

// Bucketer::Get(17, 0, 4, 1), made once: [0, 1), [1, 4), [4, 16), ..,
// [4^15, 4^16), with underflow below 0 and overflow from 4^16.
const Bucketer* DefaultBucketer();

// Whether `bounds` can make a custom layout: not empty, every bound finite,
// each greater than the one before. The first defect is logged at ERROR:
// "custom_bounds[] is empty", "custom_bounds[<i>] is infinite" (NaN too), or
// "custom_bounds[<i>]=<b> <= custom_bounds[<i-1>]=<previous>".
bool CustomBoundsAreValid(absl::Span<const double> bounds);

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_PUBLIC_BUCKETER_H_
