// The live-thread registry: one LiveThread record for every thread the
// thread library knows to be alive.
//
// Every thread started by Thread::Start (thread/thread.h), the main thread
// ("main", registered at static initialisation) and the raw threads that
// call RegisterCurrentThread have a record. A record carries the thread's
// visible name ("<prefix>/<tid>"), the creator's stack and the thread's
// alternate signal stack; the all-thread dumps and the watchers walk the
// registry.
//
//   thread::RegisterCurrentThread("rcu_callback_thread");
//   thread::ForEachLiveThread([](const LiveThread& t) { Print(t.name()); });
//
// Registration never waits: a new record is pushed onto a lock-free pending
// stack and joins the list at the next walk or removal. A walk visits only
// records listed when it began, pins each while its visitor runs without
// the registry mutex, and a thread's exit waits until no walker holds its
// record. A record is freed by its own thread's exit cleanup.
//
// Thread-safety: every function may be called from any thread;
// TryForEachLiveThread never waits for the registry mutex and so may run
// from failure handlers.
#ifndef THREAD_LIVE_THREAD_H_
#define THREAD_LIVE_THREAD_H_

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/internal/spinlock.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"

namespace absl::base_internal {
struct ThreadIdentity;
}  // namespace absl::base_internal

class LiveThread {
 public:
  static constexpr int kMaxCreatorFrames = 64;

  // Describes the calling thread: its handle, synchronization identity
  // (made when missing) and kernel thread id; the name prefix ("unnamed"
  // when empty) and the name "<prefix>/<tid>" are copied.
  explicit LiveThread(absl::string_view name_prefix);
  // Frees the names and tears the alternate signal stack down: disabled,
  // then unmapped; when disabling fails the memory stays mapped (the thread
  // may be running on it).
  ~LiveThread();
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;

  const char* name_prefix() const { return name_prefix_; }
  const char* name() const { return name_; }
  pid_t thread_id() const { return thread_id_; }
  pthread_t handle() const { return handle_; }
  void* alt_signal_stack_addr() const { return alt_signal_stack_addr_; }
  size_t alt_signal_stack_size() const { return alt_signal_stack_size_; }
  int creator_depth() const { return creator_depth_; }
  void* const* creator_frames() const { return creator_frames_; }
  // The thread's synchronization identity (absl's per-thread record).
  absl::base_internal::ThreadIdentity* identity() const { return identity_; }

  // Notes: short texts about what the thread is doing, shown in the thread
  // dumps as "note: " lines. Any thread may add or clear them; each change
  // moves the version, so that a dump can tell notes newer than its stack.
  void AddNote(absl::string_view note);
  void ClearNotes();
  int64_t notes_version() const { return notes_version_.load(std::memory_order_acquire); }
  // Calls `visitor` for each note under the notes lock, which it must not
  // take again (no AddNote, ClearNotes). The visitor should only copy.
  void ForEachNote(absl::FunctionRef<void(absl::string_view)> visitor) const;

  // Records the thread's alternate signal stack (owned from now on).
  void SetAltSignalStack(void* address, size_t size);
  // Copies up to kMaxCreatorFrames program counters of the creator's stack.
  void SetCreatorFrames(void* const* frames, int depth);

 private:
  friend struct LiveThreadRegistry;

  LiveThread* next_ = nullptr;  // list links, guarded by the registry mutex
  LiveThread* prev_ = nullptr;
  pthread_t handle_;
  absl::base_internal::ThreadIdentity* identity_;
  pid_t thread_id_;
  int creator_depth_ = 0;
  char* name_prefix_ = nullptr;
  char* name_ = nullptr;
  void* alt_signal_stack_addr_ = nullptr;
  size_t alt_signal_stack_size_ = 0;
  LiveThread* pending_next_ = nullptr;
  int64_t generation_ = 0;
  int64_t in_use_ = 0;
  void* creator_frames_[kMaxCreatorFrames] = {};
  mutable absl::base_internal::SpinLock notes_lock_{absl::base_internal::SCHEDULE_KERNEL_ONLY};
  std::vector<std::string>* notes_ = nullptr;  // guarded by notes_lock_, made on first use
  std::atomic<int64_t> notes_version_{0};
};

namespace thread {

// Registers `record`, which describes the calling thread, and makes it the
// thread's current record; it is removed and freed at thread exit. A thread
// that already has a record is the fatal check
// "static_cast<LiveThread*>(nullptr) == live_thread_holder->get()".
void RegisterLiveThread(LiveThread* record);

// For a thread not started by Thread::Start: registers a record with
// `name_prefix` unless the thread has one; also gives the thread its stack
// record (thread/thread_stack_record.h) from pthread_getattr_np.
void RegisterCurrentThread(absl::string_view name_prefix);

// The calling thread's record, or null. Read by the stack-dump signal
// handler: cleared before the record is freed.
LiveThread* CurrentLiveThread();

// Calls `visitor` for every record listed when the walk began, in list
// order, without the registry mutex held.
void ForEachLiveThread(absl::FunctionRef<void(const LiveThread&)> visitor);

// The same, but returns false at once when the registry mutex is busy.
bool TryForEachLiveThread(absl::FunctionRef<void(const LiveThread&)> visitor);

namespace internal {
// Gives the calling thread its stack record (thread/thread_stack_record.h)
// from pthread_getattr_np: the whole mapping, guard at its low end. Called
// by every thread Thread::Start runs, before it registers.
void RecordCurrentThreadStack();
}  // namespace internal

}  // namespace thread

#endif  // THREAD_LIVE_THREAD_H_
