#include "thread/live_thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "absl/base/config.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/mutex.h"
#include "base/per_thread.h"
#include "base/scheduling/thread_state.h"
#include "base/thread_stack.h"
#include "base/tsan_mutex.h"
#include "thread/thread_stack_record.h"

#ifdef ABSL_HAVE_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// The calling thread's cell: its record, the exit-list node that removes
// it, and its stack record. Made on the thread's first registration.
struct LiveThreadHolder {
  LiveThread* get() const { return record.load(std::memory_order_acquire); }
  std::atomic<LiveThread*> record{nullptr};
  PerThread::ExitNode exit_node;
  ThreadStackRecord stack;
};
constinit thread_local LiveThreadHolder* live_thread_holder = nullptr;

}  // namespace

struct LiveThreadRegistry {
  // Guards the list, the generation counter and every record's links,
  // generation and in-use count.
  static inline absl::Mutex mu{absl::kConstInit};
  // Signalled when a walker unpins an exiting record.
  static inline absl::CondVar unpinned;
  static inline LiveThread* head ABSL_GUARDED_BY(mu) = nullptr;  // circular list
  static inline int64_t generation ABSL_GUARDED_BY(mu) = 0;
  // New records, pushed without the mutex.
  static inline std::atomic<LiveThread*> pending{nullptr};

  static void Push(LiveThread* record) {
    LiveThread* top = pending.load(std::memory_order_relaxed);
    do {
      record->pending_next_ = top;
    } while (!pending.compare_exchange_weak(top, record, std::memory_order_release,
                                            std::memory_order_relaxed));
  }

  static void Append(LiveThread* record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (head == nullptr) {
      record->next_ = record->prev_ = record;
      head = record;
      return;
    }
    LiveThread* const last = head->prev_;
    record->prev_ = last;
    record->next_ = head;
    last->next_ = record;
    head->prev_ = record;
  }

  static void Unlink(LiveThread* record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (record->next_ == record) {
      head = nullptr;
    } else {
      record->prev_->next_ = record->next_;
      record->next_->prev_ = record->prev_;
      if (head == record) head = record->next_;
    }
    record->next_ = record->prev_ = nullptr;
  }

  // Moves every pending record to the list tail, stamped with a new
  // generation.
  static void Drain() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    LiveThread* taken = pending.exchange(nullptr, std::memory_order_acquire);
    if (taken == nullptr) return;
    ++generation;
    // The stack holds the newest first: reverse it so that the list keeps
    // the order of registration.
    LiveThread* ordered = nullptr;
    while (taken != nullptr) {
      LiveThread* const next = taken->pending_next_;
      taken->pending_next_ = ordered;
      ordered = taken;
      taken = next;
    }
    for (LiveThread* record = ordered; record != nullptr; record = record->pending_next_) {
      record->generation_ = generation;
      Append(record);
    }
  }

  // The walk, with the mutex held on entry and on return.
  static void Walk(absl::FunctionRef<void(const LiveThread&)> visitor)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Drain();
    const int64_t seen = generation;
    if (head == nullptr) return;
    LiveThread* record = head;
    while (true) {
      if (record->generation_ <= seen) {
        ++record->in_use_;
        base::TsanMutexUnlockOf(&mu);
        visitor(*record);
        base::TsanMutexLockOf(&mu);
        if (--record->in_use_ == 0 && record->generation_ == kExiting) unpinned.SignalAll();
      }
      // Read again: records after this one may have left meanwhile, and
      // this one is still listed (its removal waits for the pin).
      record = record->next_;
      if (record == head) break;
    }
  }

  // The exit cleanup of a record.
  static void Remove(LiveThread* record) {
    base::TsanMutexLock lock(&mu);
    Drain();
    record->generation_ = kExiting;
    while (record->in_use_ != 0) base::TsanCondVarWait(&unpinned, &mu);
    Unlink(record);
  }

  static constexpr int64_t kExiting = std::numeric_limits<int64_t>::max();
};

namespace {

void RemoveAtExit(void* data) {
  auto* const holder = static_cast<LiveThreadHolder*>(data);
  LiveThread* const record = holder->get();
  LiveThreadRegistry::Remove(record);
  // The stack-dump handler reads the cell: clear it before the record goes.
  holder->record.store(nullptr, std::memory_order_release);
  if (thread::current_thread_stack_record == &holder->stack) {
    thread::current_thread_stack_record = nullptr;
  }
  live_thread_holder = nullptr;
  delete record;
  delete holder;
}

// The calling thread's stack record from the system's view of its stack.
void RecordStackOf(LiveThreadHolder* holder) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  size_t guard = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 &&
      pthread_attr_getguardsize(&attr, &guard) == 0) {
    // The reported stack leaves the guard out; the record covers the whole
    // mapping with the guard at its low end.
    holder->stack.stack_start = reinterpret_cast<uintptr_t>(low) - guard;
    holder->stack.stack_size = size + guard;
    holder->stack.guard_size = guard;
    thread::current_thread_stack_record = &holder->stack;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

LiveThread::LiveThread(absl::string_view name_prefix)
    : handle_(pthread_self()),
      identity_(absl::synchronization_internal::GetOrCreateCurrentThreadIdentity()),
      thread_id_(static_cast<pid_t>(::syscall(SYS_gettid))) {
  // Bound now, while the thread runs: its removal at exit may block on the
  // registry mutex, and a first binding then would come too late for the
  // record's own exit cleanup.
  base::scheduling::GetOrCreateCurrentThreadState();
  const std::string prefix_to_use = name_prefix.empty() ? "unnamed" : std::string(name_prefix);
  name_prefix_ = strdup(prefix_to_use.c_str());
  if (static_cast<char*>(nullptr) == name_prefix_) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "static_cast<char*>(nullptr) != name_prefix_", "");
  }
  if (-1 == asprintf(&name_, "%s/%lld", prefix_to_use.c_str(),
                     static_cast<long long>(thread_id_))) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "-1 != asprintf(&name_, \"%s/%lld\", prefix_to_use.c_str(), "
                 "static_cast<long long>(thread_id_))",
                 "");
  }
}

LiveThread::~LiveThread() {
  free(name_prefix_);
  free(name_);
  delete notes_;
  if (alt_signal_stack_addr_ != nullptr) {
    stack_t disable = {};
    disable.ss_flags = SS_DISABLE;
    if (sigaltstack(&disable, nullptr) != 0) {
      ABSL_RAW_LOG(ERROR,
                   "Disabling alternate signal stack failed: %s.  We may be executing on it; "
                   "leaking it.",
                   strerror(errno));
    } else if (munmap(alt_signal_stack_addr_, alt_signal_stack_size_) == -1) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                   "absl::base_internal::DirectMunmap(alt_signal_stack_addr_, "
                   "alt_signal_stack_size_) != -1",
                   strerror(errno));
    }
  }
}

void LiveThread::SetAltSignalStack(void* address, size_t size) {
  alt_signal_stack_addr_ = address;
  alt_signal_stack_size_ = size;
}

namespace {
// The notes lock is absl's spin lock, which ThreadSanitizer does not see
// (the system's absl is not instrumented).
class NotesLockHolder {
 public:
  explicit NotesLockHolder(absl::base_internal::SpinLock* lock) : lock_(lock) {
    lock_->Lock();
#ifdef ABSL_HAVE_THREAD_SANITIZER
    __tsan_acquire(lock_);
#endif
  }
  ~NotesLockHolder() {
#ifdef ABSL_HAVE_THREAD_SANITIZER
    __tsan_release(lock_);
#endif
    lock_->Unlock();
  }
  NotesLockHolder(const NotesLockHolder&) = delete;
  NotesLockHolder& operator=(const NotesLockHolder&) = delete;

 private:
  absl::base_internal::SpinLock* const lock_;
};
}  // namespace

void LiveThread::AddNote(absl::string_view note) {
  std::string copy(note);
  NotesLockHolder hold(&notes_lock_);
  if (notes_ == nullptr) notes_ = new std::vector<std::string>;
  notes_->push_back(std::move(copy));
  notes_version_.fetch_add(1, std::memory_order_acq_rel);
}

void LiveThread::ClearNotes() {
  std::vector<std::string>* old;
  {
    NotesLockHolder hold(&notes_lock_);
    old = notes_;
    notes_ = nullptr;
    notes_version_.fetch_add(1, std::memory_order_acq_rel);
  }
  delete old;
}

void LiveThread::ForEachNote(absl::FunctionRef<void(absl::string_view)> visitor) const {
  NotesLockHolder hold(&notes_lock_);
  if (notes_ == nullptr) return;
  for (const std::string& note : *notes_) visitor(note);
}

void LiveThread::SetCreatorFrames(void* const* frames, int depth) {
  if (depth > kMaxCreatorFrames) depth = kMaxCreatorFrames;
  if (depth < 0) depth = 0;
  for (int i = 0; i < depth; ++i) creator_frames_[i] = frames[i];
  creator_depth_ = depth;
}

namespace thread {
namespace internal {

void RecordCurrentThreadStack() {
  if (live_thread_holder == nullptr) live_thread_holder = new LiveThreadHolder;
  RecordStackOf(live_thread_holder);
}

}  // namespace internal

void RegisterLiveThread(LiveThread* record) {
  LiveThreadRegistry::Push(record);
  if (live_thread_holder == nullptr) live_thread_holder = new LiveThreadHolder;
  LiveThreadHolder* const holder = live_thread_holder;
  if (static_cast<LiveThread*>(nullptr) != holder->get()) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "static_cast<LiveThread*>(nullptr) == live_thread_holder->get()", "");
  }
  holder->record.store(record, std::memory_order_release);
  holder->exit_node.data = holder;
  PerThread::AtExit(&holder->exit_node, RemoveAtExit);
}

void RegisterCurrentThread(absl::string_view name_prefix) {
  if (live_thread_holder != nullptr && live_thread_holder->get() != nullptr) return;
  internal::RecordCurrentThreadStack();
  RegisterLiveThread(new LiveThread(name_prefix));
}

LiveThread* CurrentLiveThread() {
  LiveThreadHolder* const holder = live_thread_holder;
  return holder == nullptr ? nullptr : holder->get();
}

void ForEachLiveThread(absl::FunctionRef<void(const LiveThread&)> visitor) {
  base::TsanMutexLock lock(&LiveThreadRegistry::mu);
  LiveThreadRegistry::Walk(visitor);
}

bool TryForEachLiveThread(absl::FunctionRef<void(const LiveThread&)> visitor) {
  if (!LiveThreadRegistry::mu.TryLock()) return false;
  base::TsanMutexAcquired(&LiveThreadRegistry::mu);
  LiveThreadRegistry::Walk(visitor);
  base::TsanMutexUnlockOf(&LiveThreadRegistry::mu);
  return true;
}

}  // namespace thread

namespace {

// The main thread's record, made by the static initialiser; its stack
// record has start 0 (the library did not make that stack) and reads the
// main thread's bounds.
const bool main_registered = [] {
  InitMainThreadStackBounds();
  live_thread_holder = new LiveThreadHolder;
  thread::current_thread_stack_record = &live_thread_holder->stack;
  thread::RegisterLiveThread(new LiveThread("main"));
  return true;
}();

}  // namespace
