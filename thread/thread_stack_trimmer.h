// ThreadStackTrimmer: gives the unused part of an idle worker thread's stack
// back to the kernel. A fiber-worker thread calls Init() when it starts and
// MaybeReclaim() each time it goes idle; at most once per reclaim epoch
// (half a second, advanced by a timed call) the pages below the current
// stack position, keeping max(49,152 bytes, a page) + 128 bytes, are
// advised away (MADV_DONTNEED) and fault back in as zeroes when used again.
//
//   ThreadStackTrimmer trimmer;
//   trimmer.Init();
//   for (;;) { RunTask(); trimmer.MaybeReclaim(); Park(); }
//
// Nothing is ever reclaimed with --thread_reclaim_stacks=false, or with
// --mlock_style "all" or "startup" (locked memory cannot be given back). A
// failed madvise other than EAGAIN switches reclaiming off for the thread.
//
// Thread-safety: one trimmer per thread, used only on that thread. The
// epoch is a plain shared counter; a stale read only delays a reclaim.
#ifndef THREAD_THREAD_STACK_TRIMMER_H_
#define THREAD_THREAD_STACK_TRIMMER_H_

#include <cstddef>
#include <cstdint>

#include "base/commandlineflags.h"

DECLARE_V1_FLAG(bool, thread_reclaim_stacks);

class ThreadStackTrimmer {
 public:
  // What MaybeReclaim keeps below the stack position, at least.
  static constexpr size_t kKeepBytes = 49152;

  ThreadStackTrimmer() = default;
  ThreadStackTrimmer(const ThreadStackTrimmer&) = delete;
  ThreadStackTrimmer& operator=(const ThreadStackTrimmer&) = delete;

  // Records the calling thread's stack and starts the epoch timer once per
  // process; leaves reclaiming off when the flags forbid it or the stack is
  // unknown.
  void Init();
  // Reclaim(kKeepBytes) once per epoch.
  void MaybeReclaim();
  // Advises away the stack from its low end up to max(keep, page) + 128
  // bytes below the current position (rounded down to a page). Fatal when
  // the position is outside the recorded stack.
  void Reclaim(size_t keep);

  // Whether reclaiming is on for this thread.
  bool reclaiming() const { return stack_low_ != nullptr; }
  char* stack_low() const { return stack_low_; }
  size_t stack_size() const { return stack_size_; }

 private:
  char* stack_low_ = nullptr;
  size_t stack_size_ = 0;
  int32_t seen_epoch_ = 0;
};

#endif  // THREAD_THREAD_STACK_TRIMMER_H_
