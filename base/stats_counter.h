// base::StatsCounter: a signed 64-bit count that only goes up, changed by
// atomic increments of one and read with one atomic load. The value of a
// counter metric's cell (monitoring/vantrix/counter.h).
//
// Thread-safety: Increment and value may run on any threads at once; a
// reader sees some value the count has had. Increments are relaxed: they
// order nothing else, and cost one locked add on x86-64.
#ifndef BASE_STATS_COUNTER_H_
#define BASE_STATS_COUNTER_H_

#include <atomic>
#include <cstdint>

namespace base {

class StatsCounter {
 public:
  StatsCounter() = default;
  StatsCounter(const StatsCounter&) = delete;
  StatsCounter& operator=(const StatsCounter&) = delete;

  void Increment() { value_.fetch_add(1, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

}  // namespace base

#endif  // BASE_STATS_COUNTER_H_
