// PerDomainCounters: the fiber counters of one fiber domain, six groups of
// eight counters indexed by fiber kind: created, cancelled, deadline
// expired, finished, live (created minus finished), running (closure
// executing now). The domain creates one instance and shares it; the fiber
// library updates it. The counts serve inspection only.
//
// Thread-safety: every update is an atomic increment or decrement.
#ifndef THREAD_FIBER_INTERNAL_PER_DOMAIN_COUNTERS_H_
#define THREAD_FIBER_INTERNAL_PER_DOMAIN_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace thread::internal {

struct PerDomainCounters {
  static constexpr int kKinds = 8;
  std::atomic<int64_t> created[kKinds] = {};
  std::atomic<int64_t> cancelled[kKinds] = {};
  std::atomic<int64_t> deadline_expired[kKinds] = {};
  std::atomic<int64_t> finished[kKinds] = {};
  std::atomic<int64_t> live[kKinds] = {};
  std::atomic<int64_t> running[kKinds] = {};
};

}  // namespace thread::internal

#endif  // THREAD_FIBER_INTERNAL_PER_DOMAIN_COUNTERS_H_
