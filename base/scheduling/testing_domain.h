// RecordingDomain: a scheduling domain for tests of the scheduling core that
// runs nothing. It remembers which tasks it was asked to put on a thread and
// how the calling task parked, so a test drives the downcalls from one
// thread and checks the decisions of the scheduler tree.
//
//   RecordingDomain domain(/*concurrency=*/1);
//   auto* root = new thread::OrderedScheduler(thread::OrderedScheduler::kFifo, &domain);
//   Schedulable* t = domain.NewTask(root);
//   EXPECT_EQ(DomainWakeup(t), t);   // the idle slot runs it at once
//
// Thread-safety: the records are guarded by a mutex; any thread.
#ifndef BASE_SCHEDULING_TESTING_DOMAIN_H_
#define BASE_SCHEDULING_TESTING_DOMAIN_H_

#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/scheduling/domain.h"

namespace base::scheduling {

class RecordingDomain : public Domain {
 public:
  explicit RecordingDomain(int32_t concurrency) : Domain("recording", concurrency) {}

  Schedulable* NewTask(Scheduler* scheduler) { return CreateSchedulable(scheduler, nullptr, nullptr); }

  Schedulable* CreateSchedulable(Scheduler* scheduler, EntryRoutine entry, void* argument) override {
    return Domain::NewTask(scheduler, entry, argument);
  }
  void Wakeup(Schedulable* task) override {
    absl::MutexLock lock(&mu_);
    woken_.push_back(task);
  }
  bool Block(Schedulable* self, KernelTimeout) override {
    absl::MutexLock lock(&mu_);
    blocked_.push_back(self);
    return true;
  }
  bool HandOff(Schedulable* self, Schedulable* next, KernelTimeout) override {
    absl::MutexLock lock(&mu_);
    blocked_.push_back(self);
    woken_.push_back(next);
    return true;
  }
  bool BindSchedulable(void* self, Schedulable* task, Bound* out) override {
    return BindTask(self, task, out);
  }

  std::vector<Schedulable*> woken() {
    absl::MutexLock lock(&mu_);
    return woken_;
  }
  std::vector<Schedulable*> blocked() {
    absl::MutexLock lock(&mu_);
    return blocked_;
  }

 private:
  absl::Mutex mu_;
  std::vector<Schedulable*> woken_;
  std::vector<Schedulable*> blocked_;
};

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_TESTING_DOMAIN_H_
