/*
 * Gives back to the kernel the stack pages of an idle thread that lie well below its current
 * frame. Init reads the calling thread's stack bounds with pthread_getattr_np and starts, once per
 * process, a timer that bumps a shared epoch counter every kEpochSeconds. MaybeReclaim compares
 * that counter with the trimmer's own seen_epoch_ and calls Reclaim at most once per change.
 * Reclaim advises away, with MADV_DONTNEED, everything from the stack's low end up to a
 * page-aligned point below the frame. A null stack_low_ means reclaiming is off, and every path
 * that gives up leaves or sets it null.
 */
#include "thread/thread_stack_trimmer.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "absl/flags/flag.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/mlock_flags.h"
#include "thread/timedcall.h"

DEFINE_V1_FLAG(bool, thread_reclaim_stacks, true,
               "When supported, enable reclaim of unused thread stack memory.");

namespace {

// Epoch length: a thread reclaims at most twice a second, however often it goes idle.
constexpr double kEpochSeconds = 0.5;

// Starts equal to a fresh trimmer's seen_epoch_ of 0, so no thread reclaims before the first tick.
std::atomic<int32_t> g_epoch{0};

double NowSeconds() { return absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()); }

// Advances the epoch and re-arms itself; lives for the process.
TimedCall* EpochTimer() {
  // A function-local static: the first Init on any thread builds and arms the timer, later calls
  // only return it, and it is never freed.
  static TimedCall* timer = [] {
    auto* t = new TimedCall;
    struct Tick {
      TimedCall* timer;
      void operator()() const {
        g_epoch.fetch_add(1, std::memory_order_relaxed);
        // Each run schedules the next one, so the epoch keeps advancing for the life of the
        // process.
        timer->Schedule(Tick{timer}, /*no_wait=*/true, NowSeconds() + kEpochSeconds);
      }
    };
    t->Schedule(Tick{t}, /*no_wait=*/false, NowSeconds() + kEpochSeconds);
    return t;
  }();
  return timer;
}

size_t PageSize() {
  // Asked of the system once and then cached.
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

// Resets all state first, so that each early return below leaves reclaiming off.
void ThreadStackTrimmer::Init() {
  stack_low_ = nullptr;
  stack_size_ = 0;
  seen_epoch_ = 0;
  if (!FLAGS_thread_reclaim_stacks) return;
  const std::string mlock_style = absl::GetFlag(FLAGS_mlock_style);
  if (mlock_style == "all" || mlock_style == "startup") return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  // A stack whose bounds are unknown, or whose low end is null, leaves stack_low_ null and
  // reclaiming off.
  if (!known || low == nullptr) return;
  stack_low_ = static_cast<char*>(low);
  stack_size_ = size;
  if (madvise(low, size, MADV_NOHUGEPAGE) != 0) {
    // Only the first failure in the process is logged, and reclaiming stays on regardless of it.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      LOG(WARNING) << "madvise(MADV_NOHUGEPAGE) on thread stack: " << strerror(errno);
    }
  }
  EpochTimer();
}

void ThreadStackTrimmer::MaybeReclaim() {
  const int32_t epoch = g_epoch.load(std::memory_order_relaxed);
  // The epoch is recorded even when the flag is off, so turning the flag back on waits for the
  // next tick.
  if (epoch == seen_epoch_) return;
  seen_epoch_ = epoch;
  if (FLAGS_thread_reclaim_stacks) Reclaim(kKeepBytes);
}

void ThreadStackTrimmer::Reclaim(size_t keep) {
  if (stack_low_ == nullptr) return;
  // The machine frame, not a local's address: a sanitizer may keep locals
  // on a stack of its own.
  char* const position = static_cast<char*>(__builtin_frame_address(0));
  if (position < stack_low_ || position >= stack_low_ + stack_size_) {
    LOG(FATAL) << "Stack pointer out of bounds.  Calling from remote thread or signal handler?";
  }
  const size_t page = PageSize();
  // Example with a 4096-byte page and keep 49152: below is 49,280. A frame at low + 1,000,000
  // gives low + 950,720, which rounds down to low + 950,272 when low is page-aligned, so 950,272
  // bytes are advised away.
  const uintptr_t below = std::max(keep, page) + 128;
  const uintptr_t at = reinterpret_cast<uintptr_t>(position);
  // Near the stack's bottom nothing lies below what must be kept: the range
  // would be empty or negative.
  if (at < reinterpret_cast<uintptr_t>(stack_low_) + below) return;
  // The mask rounds down only because the page size is a power of two.
  char* const end = reinterpret_cast<char*>((at - below) & ~(uintptr_t{page} - 1));
  if (end <= stack_low_) return;
  // EAGAIN is retried until it clears; any other error switches reclaiming off for this thread.
  while (madvise(stack_low_, static_cast<size_t>(end - stack_low_), MADV_DONTNEED) != 0) {
    if (errno != EAGAIN) {
      stack_low_ = nullptr;
      return;
    }
  }
}
