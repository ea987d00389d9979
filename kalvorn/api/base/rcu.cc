#include "kalvorn/api/base/rcu.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace rcu {
namespace {

struct Callback {
  Domain* domain;
  void (*function)(void*);
  void* argument;
};

// The process-wide clean-up state: the queue of deferred callbacks and the
// flags that decide when the callback thread starts. Made on first use and
// never destroyed, so that readers, writers and the callback thread may go
// on while the process exits. std::mutex rather than absl::Mutex so that
// the thread sanitizer sees the ordering it gives.
struct CleanupState {
  std::mutex mu;
  std::condition_variable work;     // the queue became non-empty
  std::condition_variable batch_done;  // a batch of callbacks has run
  std::deque<Callback> queue;       // guarded by mu
  bool cleanup_enabled = false;     // guarded by mu
  bool module_initializer_ran_ = false;  // guarded by mu
  bool thread_started = false;      // guarded by mu
  // cleanup_enabled, readable without the lock.
  std::atomic<bool> enabled{false};
};

CleanupState& State() {
  static CleanupState* const state = new CleanupState;
  return *state;
}

// The number of reader slots: one per configured CPU.
int NumSlots() {
  const long cpus = sysconf(_SC_NPROCESSORS_CONF);
  return cpus > 0 ? static_cast<int>(cpus) : 1;
}

}  // namespace

// Runs deferred callbacks: takes every queued callback at once, waits for a
// grace period of each domain among them, runs them in order, and sleeps a
// millisecond so that bursts of Defer calls share grace periods.
class CallbackThread {
 public:
  static void* Run(void*) {
    CleanupState& state = State();
    std::vector<Callback> batch;
    std::vector<Domain*> domains;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(state.mu);
        state.work.wait(lock, [&] { return !state.queue.empty(); });
        batch.assign(state.queue.begin(), state.queue.end());
        state.queue.clear();
      }
      domains.clear();
      for (const Callback& c : batch) {
        if (std::find(domains.begin(), domains.end(), c.domain) == domains.end()) {
          domains.push_back(c.domain);
        }
      }
      for (Domain* domain : domains) domain->WaitForReaders();
      for (const Callback& c : batch) c.function(c.argument);
      {
        std::lock_guard<std::mutex> lock(state.mu);
        // After this a domain's destructor may return: touch no domain later.
        for (const Callback& c : batch) c.domain->pending_.fetch_sub(1, std::memory_order_relaxed);
      }
      state.batch_done.notify_all();
      batch.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }

  // Starts the thread. REQUIRES: state.mu held, not started yet.
  static void Start(CleanupState& state) {
    pthread_t thr;
    CHECK(pthread_create(&thr, nullptr, &CallbackThread::Run, nullptr) == 0)
        << "Failed to create thread.";
    pthread_setname_np(thr, "rcu_callback_th");
    pthread_detach(thr);
    state.thread_started = true;
  }
};

namespace internal {
bool CleanupEnabled() { return State().enabled.load(std::memory_order_acquire); }
}  // namespace internal

Domain::Domain() : num_slots_(NumSlots()), slots_(new Slot[num_slots_]) {}

Domain::~Domain() {
  CleanupState& state = State();
  std::vector<Callback> mine;
  {
    std::unique_lock<std::mutex> lock(state.mu);
    auto own = [this](const Callback& c) { return c.domain == this; };
    std::copy_if(state.queue.begin(), state.queue.end(), std::back_inserter(mine), own);
    state.queue.erase(std::remove_if(state.queue.begin(), state.queue.end(), own),
                      state.queue.end());
    // Wait for those the callback thread has taken already.
    const int64_t queued = static_cast<int64_t>(mine.size());
    state.batch_done.wait(lock, [&] { return pending_.load() == queued; });
  }
  // No reader is left (REQUIRES), so no grace period is needed.
  for (const Callback& c : mine) c.function(c.argument);
}

Domain::ReaderToken Domain::ReadLock() {
  int cpu = sched_getcpu();
  if (cpu < 0) cpu = 0;
  Slot& slot = slots_[cpu % num_slots_];
  std::atomic<int64_t>* counter = &slot.readers[epoch_.load(std::memory_order_relaxed)];
  // Sequentially consistent: either the grace period's check sees this
  // count, or this reader's later loads (sequentially consistent too) see
  // every pointer exchanged before the grace period began.
  counter->fetch_add(1, std::memory_order_seq_cst);
  return ReaderToken(counter);
}

void Domain::ReadUnlock(ReaderToken token) {
  // Release: what the section read happens before the callback that frees it.
  token.counter_->fetch_sub(1, std::memory_order_release);
}

void Domain::Defer(void (*callback)(void*), void* argument) {
  CHECK(internal::CleanupEnabled()) << "did not call Domain::EnableCleanup";
  CleanupState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.queue.push_back(Callback{this, callback, argument});
    pending_.fetch_add(1, std::memory_order_relaxed);
  }
  state.work.notify_one();
}

int64_t Domain::PendingCallbacks() const { return pending_.load(std::memory_order_relaxed); }

void Domain::WaitForEpochToDrain(int epoch) {
  for (int i = 0; i < num_slots_; ++i) {
    int spins = 0;
    // Sequentially consistent, to pair with ReadLock; acquire at least, so
    // that what the readers read happens before the callbacks.
    while (slots_[i].readers[epoch].load(std::memory_order_seq_cst) != 0) {
      if (++spins < 100) {
        sched_yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }
}

void Domain::WaitForReaders() {
  // A reader may read the epoch, be delayed, and raise the counter of that
  // epoch after the flip below: first wait out such late readers of the
  // epoch that the previous grace period retired, then flip and wait for
  // the epoch that was current until now. A reader that raises a counter
  // after its drain was checked reads only pointers published since.
  const int current = epoch_.load(std::memory_order_relaxed);
  WaitForEpochToDrain(1 - current);
  epoch_.store(1 - current, std::memory_order_seq_cst);
  WaitForEpochToDrain(current);
}

void Domain::EnableCleanup() {
  CleanupState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  if (state.cleanup_enabled) return;
  state.cleanup_enabled = true;
  state.enabled.store(true, std::memory_order_release);
  if (state.module_initializer_ran_) CallbackThread::Start(state);
}

void RunModuleInitializer() {
  CleanupState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  bool& module_initializer_ran_ = state.module_initializer_ran_;
  CHECK(!module_initializer_ran_) << "Module initializer can only be called once.";
  module_initializer_ran_ = true;
  if (state.cleanup_enabled && !state.thread_started) CallbackThread::Start(state);
}

}  // namespace rcu
