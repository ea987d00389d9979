#include "monitoring/vantrix/public/bucketer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace monitoring::vantrix {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Cache keys compare bit for bit after -0 is mapped to +0: +0 and -0 are one
// key, as floating-point equality has it, and a key holding NaN is equal to
// itself, so that a repeated request with NaN finds the entry of the first
// one (its fallback) instead of inserting a new entry, and logging, each time.
uint64_t KeyBits(double value) {
  if (value == 0) value = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

struct ParameterKey {
  double width;
  double growth_factor;
  double scale_factor;
  int32_t num_finite_buckets;  // clamped

  template <typename H>
  friend H AbslHashValue(H state, const ParameterKey& key) {
    return H::combine(std::move(state), KeyBits(key.width), KeyBits(key.growth_factor),
                      KeyBits(key.scale_factor), key.num_finite_buckets);
  }
};

struct ParameterKeyEq {
  bool operator()(const ParameterKey& a, const ParameterKey& b) const {
    return KeyBits(a.width) == KeyBits(b.width) &&
           KeyBits(a.growth_factor) == KeyBits(b.growth_factor) &&
           KeyBits(a.scale_factor) == KeyBits(b.scale_factor) &&
           a.num_finite_buckets == b.num_finite_buckets;
  }
};

// A list of bounds as a key.
struct BoundsKey {
  absl::Span<const double> bounds;

  template <typename H>
  friend H AbslHashValue(H state, const BoundsKey& key) {
    for (double bound : key.bounds) state = H::combine(std::move(state), KeyBits(bound));
    return H::combine(std::move(state), key.bounds.size());
  }
};

// Bounds keys are looked up by span (a request's bounds, cut) and stored as
// vectors.
struct BoundsKeyHash {
  using is_transparent = void;
  size_t operator()(absl::Span<const double> bounds) const {
    return absl::Hash<BoundsKey>()(BoundsKey{bounds});
  }
};

struct BoundsKeyEq {
  using is_transparent = void;
  bool operator()(absl::Span<const double> a, absl::Span<const double> b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (KeyBits(a[i]) != KeyBits(b[i])) return false;
    }
    return true;
  }
};

// The two caches own every bucketer. An entry is inserted together with its
// bucketer under the cache's writer lock, so a reader never meets an entry
// without one. Lock order: bounds_mu before parameters_mu (GetCustom asks
// the parameter cache for the fallback while it holds bounds_mu; Get never
// takes bounds_mu).
struct Caches {
  absl::Mutex bounds_mu;
  absl::flat_hash_map<std::vector<double>, const Bucketer*, BoundsKeyHash, BoundsKeyEq> by_bounds
      ABSL_GUARDED_BY(bounds_mu);
  absl::Mutex parameters_mu ABSL_ACQUIRED_AFTER(bounds_mu);
  absl::flat_hash_map<ParameterKey, const Bucketer*, absl::Hash<ParameterKey>, ParameterKeyEq>
      by_parameters ABSL_GUARDED_BY(parameters_mu);
};

// Both caches, made together on first use and never destroyed.
Caches& GetCaches() {
  static Caches* const caches = new Caches;
  return *caches;
}

bool ParametersAreValid(int32_t num_finite_buckets, double width, double growth_factor,
                        double scale_factor) {
  if (std::isnan(width) || std::isnan(growth_factor) || std::isnan(scale_factor)) return false;
  return std::isfinite(width) && width >= 0 &&                    // -0 passes as 0
         (growth_factor == 0 || growth_factor > 1) &&              //
         (width > 0 || growth_factor > 1) &&                       // something grows
         scale_factor > 0 &&                                       //
         (scale_factor == 1 || (growth_factor > 1 && width == 0)) &&  // scaled: purely exponential
         num_finite_buckets > 0;
}

// One finite bucket [0, largest finite double).
const Bucketer* Fallback() {
  return Bucketer::Get(1, std::numeric_limits<double>::max(), 0, 1);
}

// The first defect of a list of custom bounds: its log text and the index of
// the last bound it concerns.
struct BoundsDefect {
  size_t index;
  std::string text;
};

std::optional<BoundsDefect> FindBoundsDefect(absl::Span<const double> bounds) {
  if (bounds.empty()) return BoundsDefect{0, "custom_bounds[] is empty"};
  if (!std::isfinite(bounds[0])) return BoundsDefect{0, "custom_bounds[0] is infinite"};
  for (size_t i = 1; i < bounds.size(); ++i) {
    std::ostringstream text;  // doubles as the log stream prints them
    if (!std::isfinite(bounds[i])) {
      text << "custom_bounds[" << i << "] is infinite";
      return BoundsDefect{i, text.str()};
    }
    if (bounds[i] <= bounds[i - 1]) {
      text << "custom_bounds[" << i << "]=" << bounds[i] << " <= custom_bounds[" << i - 1
           << "]=" << bounds[i - 1];
      return BoundsDefect{i, text.str()};
    }
  }
  return std::nullopt;
}

bool HasParametricFields(const BucketerProto& proto) {
  return proto.has_width() || proto.has_growth_factor() || proto.has_offset() ||
         proto.has_scale_factor();
}

absl::Span<const double> LowerBounds(const BucketerProto& proto) {
  return absl::Span<const double>(proto.lower_bounds().data(), proto.lower_bounds_size());
}

}  // namespace

bool CustomBoundsAreValid(absl::Span<const double> bounds) {
  std::optional<BoundsDefect> defect = FindBoundsDefect(bounds);
  if (!defect.has_value()) return true;
  LOG(ERROR) << defect->text;
  return false;
}

Bucketer::Bucketer(int32_t num_finite_buckets, double width, double growth_factor,
                   double scale_factor)
    : num_finite_buckets_(num_finite_buckets),
      width_(width),
      growth_factor_(growth_factor),
      scale_factor_(scale_factor),
      custom_(false) {
  lower_bound_.reserve(static_cast<size_t>(num_finite_buckets) + 3);
  lower_bound_.push_back(-kInfinity);
  lower_bound_.push_back(0);
  for (int32_t i = 1; i <= num_finite_buckets; ++i) {
    double bound = i * width;
    if (growth_factor != 0) bound += std::pow(growth_factor, i - 1) * scale_factor;
    if (!std::isfinite(bound)) {
      num_finite_buckets_ = i - 1;  // the bounds appended so far
      break;
    }
    lower_bound_.push_back(bound);
    const int32_t bn = i + 1;
    CHECK_LT(lower_bound_[bn - 1], bound)
        << "Not strictly increasing! "
        << "width: " << width << " growth_factor: " << growth_factor
        << "scale_factor: " << scale_factor << " num_finite_buckets: " << num_finite_buckets
        << " bn: " << bn << " lower_bound_[bn-1]: " << lower_bound_[bn - 1]
        << " bound: " << bound;
  }
  lower_bound_.push_back(kInfinity);
  CHECK_EQ(static_cast<size_t>(num_buckets()), lower_bound_.size() - 1);
}

Bucketer::Bucketer(absl::Span<const double> bounds)
    : num_finite_buckets_(static_cast<int32_t>(bounds.size()) - 1),
      width_(0),
      growth_factor_(0),
      scale_factor_(1),
      custom_(true) {
  CHECK(CustomBoundsAreValid(bounds));
  lower_bound_.reserve(bounds.size() + 2);
  lower_bound_.push_back(-kInfinity);
  lower_bound_.insert(lower_bound_.end(), bounds.begin(), bounds.end());
  lower_bound_.push_back(kInfinity);
  CHECK_EQ(static_cast<size_t>(num_buckets()), lower_bound_.size() - 1);
}

const Bucketer* Bucketer::Get(int32_t num_finite_buckets, double width, double growth_factor,
                              double scale_factor) {
  Caches& caches = GetCaches();
  const int32_t n = std::min(num_finite_buckets, kMaxNumFiniteBuckets);
  const ParameterKey key{width, growth_factor, scale_factor, n};
  {
    absl::ReaderMutexLock lock(&caches.parameters_mu);
    auto it = caches.by_parameters.find(key);
    if (it != caches.by_parameters.end()) return it->second;
  }
  // Validity looks at the request before the clamp.
  const bool valid = ParametersAreValid(num_finite_buckets, width, growth_factor, scale_factor);
  // The fallback is obtained before the writer lock is taken (its own
  // request takes that lock), so that the entry of an invalid key gets its
  // bucketer in the same critical section that inserts it.
  const Bucketer* const fallback = valid ? nullptr : Fallback();
  const Bucketer* result;
  bool logged_key = false;
  {
    absl::MutexLock lock(&caches.parameters_mu);
    auto [it, inserted] = caches.by_parameters.try_emplace(key, nullptr);
    if (inserted) {
      it->second = valid ? new Bucketer(n, width, growth_factor, scale_factor) : fallback;
      logged_key = !valid;
    }
    result = it->second;
  }
  // Only the request that inserted an invalid key reports it.
  if (logged_key) {
    LOG(ERROR) << "Parameters are not valid. width=" << width << " growth_factor=" << growth_factor
               << " scale_factor=" << scale_factor << " num_finite_buckets=" << n;
  }
  return result;
}

const Bucketer* Bucketer::GetCustom(absl::Span<const double> bounds) {
  Caches& caches = GetCaches();
  const absl::Span<const double> key = bounds.subspan(0, kMaxNumFiniteBuckets + 1);
  {
    absl::ReaderMutexLock lock(&caches.bounds_mu);
    auto it = caches.by_bounds.find(key);
    if (it != caches.by_bounds.end()) return it->second;
  }
  absl::MutexLock lock(&caches.bounds_mu);
  auto it = caches.by_bounds.find(key);
  if (it != caches.by_bounds.end()) return it->second;
  // The whole list is validated, not only the key.
  std::optional<BoundsDefect> defect = FindBoundsDefect(bounds);
  if (!defect.has_value()) {
    const Bucketer* bucketer = new Bucketer(key);
    caches.by_bounds.emplace(std::vector<double>(key.begin(), key.end()), bucketer);
    return bucketer;
  }
  LOG(ERROR) << defect->text;
  LOG(ERROR) << "Custom bound for bucketer is not valid";
  const Bucketer* fallback = Fallback();  // takes parameters_mu after bounds_mu
  // A list that was cut and whose defect lies past the cut leaves no entry:
  // its key is a valid list of its own, and the key's own request must get
  // its custom layout, not this fallback. Otherwise the key is itself
  // invalid (an empty list included) and keeps the fallback, so that
  // repeated requests log nothing.
  if (key.size() == bounds.size() || defect->index < key.size()) {
    caches.by_bounds.emplace(std::vector<double>(key.begin(), key.end()), fallback);
  }
  return fallback;
}

const Bucketer* DefaultBucketer() {
  static const Bucketer* const bucketer = Bucketer::Get(17, 0, 4, 1);
  return bucketer;
}

const Bucketer* Bucketer::FromProto(const BucketerProto& proto) {
  if (HasParametricFields(proto)) {
    if (proto.lower_bounds_size() > 0) return nullptr;
    // offset only counts as present; its value is never used.
    if (!ParametersAreValid(proto.num_finite_buckets(), proto.width(), proto.growth_factor(),
                            proto.scale_factor())) {
      return nullptr;
    }
    return Get(proto.num_finite_buckets(), proto.width(), proto.growth_factor(),
               proto.scale_factor());
  }
  if (proto.lower_bounds_size() == 0) return nullptr;
  const absl::Span<const double> bounds = LowerBounds(proto);
  if (!CustomBoundsAreValid(bounds)) return nullptr;
  return GetCustom(bounds);
}

const Bucketer* Bucketer::FromProtoWithCandidate(const BucketerProto& proto,
                                                 const Bucketer* candidate) {
  CHECK_NOTNULL(candidate);
  if (candidate->Matches(proto)) return candidate;
  return FromProto(proto);
}

bool Bucketer::Matches(const BucketerProto& proto) const {
  if (HasParametricFields(proto)) {
    if (proto.lower_bounds_size() > 0 || custom_) return false;
    return proto.width() == width_ && proto.growth_factor() == growth_factor_ &&
           proto.scale_factor() == scale_factor_ &&
           proto.num_finite_buckets() == num_finite_buckets_;
  }
  if (proto.lower_bounds_size() == 0 || !custom_) return false;
  if (num_finite_buckets_ != proto.lower_bounds_size() - 1) return false;
  for (int j = 0; j < proto.lower_bounds_size(); ++j) {
    if (proto.lower_bounds(j) != lower_bound_[j + 1]) return false;
  }
  return true;
}

double Bucketer::lower_bound(int32_t bn) const {
  CHECK(is_valid_bucket_number(bn))
      << "invalid bucket number: " << bn << " valid: [0, " << num_buckets() << ")";
  return lower_bound_[bn];
}

double Bucketer::upper_bound(int32_t bn) const {
  CHECK(is_valid_bucket_number(bn))
      << "invalid bucket number: " << bn << " valid: [0, " << num_buckets() << ")";
  return lower_bound_[bn + 1];
}

}  // namespace monitoring::vantrix
