// A recording stand-in for the scheduling core's downcalls, for tests: it
// counts each downcall, keeps the rescheduling-disabled depth as the real
// core does (raised by the start of a region until its end), answers
// reschedules with a chosen result, and clobbers errno in each, as a
// blocking downcall may.
//
//   RecordingDowncalls domain;
//   base::scheduling::SetDowncalls(&domain);
//   base::scheduling::SetCurrentSchedulable(domain.self());
//   ...
//   base::scheduling::SetCurrentSchedulable(nullptr);
//
// Thread-safety: the counters are atomic; any thread.
#ifndef BASE_SCHEDULING_RECORDING_DOWNCALLS_H_
#define BASE_SCHEDULING_RECORDING_DOWNCALLS_H_

#include <atomic>
#include <cerrno>

#include "base/scheduling/downcalls.h"
#include "base/scheduling/thread_state.h"

namespace base::scheduling {

class RecordingDowncalls : public Downcalls {
 public:
  // A schedulable to set as a thread's link; never dereferenced.
  Schedulable* self() { return reinterpret_cast<Schedulable*>(&self_storage_); }

  void DomainStartPBR(Schedulable* self) override {
    ++start_pbr;
    last_self.store(self);
    ++CurrentThreadStateIfPresent()->rescheduling_disabled_depth;
    errno = EIO;
  }
  void DomainEndPBR(Schedulable* self) override {
    ++end_pbr;
    --CurrentThreadStateIfPresent()->rescheduling_disabled_depth;
    errno = EIO;
  }
  bool DomainReschedule(bool yield, KernelTimeout deadline) override {
    (yield ? yields : blocks)++;
    last_deadline_raw.store(deadline.raw());
    errno = EIO;
    return reschedule_result.load();
  }
  void DomainWakeupAndDispatch(Schedulable* schedulable) override {
    ++wakeups;
    last_woken.store(schedulable);
  }

  std::atomic<int> start_pbr{0};
  std::atomic<int> end_pbr{0};
  std::atomic<int> yields{0};
  std::atomic<int> blocks{0};
  std::atomic<int> wakeups{0};
  std::atomic<Schedulable*> last_self{nullptr};
  std::atomic<Schedulable*> last_woken{nullptr};
  std::atomic<uint64_t> last_deadline_raw{0};
  std::atomic<bool> reschedule_result{true};

 private:
  char self_storage_ = 0;
};

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_RECORDING_DOWNCALLS_H_
