/*
 * Keeps two per-thread marks: a waiting-for-work value stored in the thread's scheduling record
 * when that record exists, and a fiber-name pointer and length held in plain thread_local
 * variables.
 */
#include "thread/thread_marks.h"

#include "base/scheduling/thread_state.h"

namespace thread {
namespace {

thread_local const char* t_fiber_name = nullptr;
thread_local size_t t_fiber_name_length = 0;

}  // namespace

ScopedWaitingForWork::ScopedWaitingForWork(int32_t value)
    : state_(base::scheduling::CurrentThreadStateIfPresent()) {
  // No record is created here, so a thread without one stays without one, and the destructor then
  // has nothing to restore.
  if (state_ == nullptr) return;
  saved_ = state_->waiting_for_work;
  state_->waiting_for_work = value;
}

ScopedWaitingForWork::~ScopedWaitingForWork() {
  if (state_ != nullptr) state_->waiting_for_work = saved_;
}

int32_t CurrentThreadWaitingForWork() {
  base::scheduling::ThreadState* state = base::scheduling::CurrentThreadStateIfPresent();
  return state == nullptr ? 0 : state->waiting_for_work;
}

void SetCurrentFiberName(const char* name, size_t length) {
  t_fiber_name = name;
  t_fiber_name_length = length;
}

absl::string_view CurrentFiberName() {
  return t_fiber_name == nullptr ? absl::string_view()
                                 : absl::string_view(t_fiber_name, t_fiber_name_length);
}

}  // namespace thread
