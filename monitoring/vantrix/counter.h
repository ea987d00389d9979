// Cumulative counter metrics.
//
// Counter<> is a counter without fields: one 64-bit cell that only grows.
// Define it once, as a static object (see metric.h), and increment it from
// any thread; each increment is one atomic addition.
#ifndef MONITORING_VANTRIX_COUNTER_H_
#define MONITORING_VANTRIX_COUNTER_H_

#include <atomic>
#include <cstdint>

#include "base/logging.h"
#include "monitoring/vantrix/metric.h"

namespace monitoring::vantrix {

// A cumulative counter; the template parameters are its field types. Only
// the counter without fields, Counter<>, is provided.
template <typename... Fields>
class Counter;

template <>
class Counter<> final : public GenericMetric {
 public:
  // Defines the counter, starting at 0, and registers it (see
  // GenericMetric).
  Counter(const MetricOptions& options, Metadata metadata)
      : GenericMetric(options, std::move(metadata)) {}

  // Adds 1.
  void Increment() { value_.fetch_add(1, std::memory_order_relaxed); }
  // Adds `delta`. REQUIRES: delta >= 0.
  void IncrementBy(int64_t delta) {
    DCHECK(delta >= 0) << "a counter only grows";
    value_.fetch_add(delta, std::memory_order_relaxed);
  }
  // Returns the current count.
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

  MetricKind kind() const override { return MetricKind::kCounter; }
  int64_t Int64Value() const override { return Value(); }

 private:
  std::atomic<int64_t> value_{0};
};

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_COUNTER_H_
