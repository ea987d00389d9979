#include "thread/thread.h"

#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/internal/errno_saver.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/debugging/stacktrace.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/examine_stack.h"
#include "base/heap-checker.h"
#include "base/logging.h"
#include "base/process_state.h"
#include "base/profile-handler.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "base/sleep.h"
#include "base/sysinfo.h"
#include "base/thread_stack.h"
#include "base/vlog_is_on.h"
#include "base/quorixinit.h"
#include "thread/cpu_subcontainer.h"
#include "thread/live_thread.h"
#include "thread/run_in_thread.h"
#include "thread/thread_dump.h"
#include "thread/watchdog.h"
#include "util/priority/io-priority.h"
#include "util/time/clock.h"

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#define PR_SET_VMA_ANON_NAME 0
#endif

DEFINE_V1_FLAG(int32, default_thread_stack_size, 0,
               "Default stack size in bytes of threads started by the thread library; 0 uses "
               "the built-in default.");
DEFINE_V1_FLAG(int32, default_thread_stack_guard, 0,
               "Default stack guard size in bytes of threads started by the thread library; 0 "
               "uses 1 MiB.");

namespace {

constexpr size_t kDefaultStackSize = 1998848;
constexpr size_t kLeastStackSize = 16384;
constexpr size_t kDefaultGuardSize = size_t{1} << 20;
constexpr int kEagainRetries = 20;

thread::internal::StartSeams& Seams() {
  static thread::internal::StartSeams seams;
  return seams;
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t RoundUpToPage(size_t bytes) {
  const size_t page = PageSize();
  return (bytes + page - 1) / page * page;
}

// The system library's private report of the static thread-local block
// (GLIBC_PRIVATE), looked up once at static initialisation.
using TlsStaticInfo = void (*)(size_t* size, size_t* align);
const TlsStaticInfo tls_static_info =
    reinterpret_cast<TlsStaticInfo>(dlsym(RTLD_DEFAULT, "_dl_get_tls_static_info"));

// The process-wide one-time steps of the first Start: the stack-dump
// signal, with the all-thread dump as the crash report's final hook when
// the signal could be installed; the exit-timeout watcher; the liveness
// watcher.
void SetUpStackDumpsOnce() {
  if (thread::SetUpStackDumpSignal()) SetFailureFinalHook(&thread::DumpAllThreadsToLog);
}
void StartExitTimeoutWatcherOnce() {
  if (FLAGS_watch_pthread_manager) thread::internal::StartExitTimeoutWatcher();
}
void StartLivenessWatcherOnce() {
  if (FLAGS_watch_thread_liveness) thread::internal::StartThreadLivenessWatcher();
}

// A failed move is logged once by the subcontainer; the thread runs on in
// its creator's group.
void MoveIntoSubcontainer(thread::internal::CpuSubcontainer* subcontainer) {
  (void)subcontainer->MoveThread();
}

// The exit handlers, in registration order.
ABSL_CONST_INIT absl::base_internal::SpinLock exit_handlers_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
std::vector<absl::AnyInvocable<void()>>* exit_handlers ABSL_GUARDED_BY(exit_handlers_lock) =
    nullptr;

// Runs when a started thread ends by cancellation or pthread_exit.
void OnAbnormalExit(void* /*unused*/) {
  DumpStackTrace(0, WriteToStderr, nullptr);
  DumpMemoryMap(WriteToStderr, nullptr);
  {
    std::ostringstream stack;
    DumpStackTrace(0, WriteToOstream, &stack);
    LOG(ERROR) << stack.str();
  }
  {
    std::ostringstream map;
    DumpMemoryMap(WriteToOstream, &map);
    LOG(ERROR) << map.str();
  }
  absl::base_internal::SpinLockHolder hold(&exit_handlers_lock);
  if (exit_handlers == nullptr) return;
  for (auto& handler : *exit_handlers) handler();
}

// Maps and installs the calling thread's alternate signal stack and records
// it in `live`, which frees it when the thread ends.
// Choice: a mapping refused (the address space or memory used up, as when a
// request used it up before this thread first ran) leaves the thread without
// an alternate stack rather than ending the process: the thread works as
// well without one; only a fault that overflows its stack then ends the
// process without a crash report. Said once per thread, raw (no allocation).
void InstallAltSignalStack(LiveThread* live, const char* name) {
  const size_t size = AlternateSignalStackSize();
  void* const address = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (address == MAP_FAILED) {
    ABSL_RAW_LOG(ERROR,
                 "Thread \"%s\": cannot map its alternate signal stack (%zu bytes): %s; it runs "
                 "without one (a stack overflow on it ends the process without a crash report)",
                 name, size, strerror(errno));
    return;
  }
  stack_t stack = {};
  stack.ss_sp = address;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    ABSL_RAW_LOG(FATAL, "sigaltstack: %s", strerror(errno));
  }
  live->SetAltSignalStack(address, size);
}

// Creates the thread with the retry policy: a real-time thread refused for
// want of privilege falls back to the normal policy when not root; with
// `retry_eagain`, EAGAIN is retried 20 times, sleeping 100 ms + i s before
// retry i. Returns 0 or the error of the last try.
int CreateWithRetry(pthread_t* handle, pthread_attr_t* attr, void* (*body)(void*), Thread* self,
                    int32_t scheduling_class, bool retry_eagain) {
  const thread::internal::StartSeams& seams = Seams();
  int eagain_retries = 0;
  bool fell_back = false;
  while (true) {
    const int result = seams.create(handle, attr, body, self);
    if (result == 0) return 0;
    if (result == EPERM && scheduling_class == 3 && !fell_back) {
      if (seams.effective_user() == 0) return result;
      ABSL_RAW_LOG(INFO, "###### Warning: not running as root -- can't use high-priority threads");
      pthread_attr_setschedpolicy(attr, SCHED_OTHER);
      sched_param param = {};
      pthread_attr_setschedparam(attr, &param);
      pthread_attr_setinheritsched(attr, PTHREAD_INHERIT_SCHED);
      fell_back = true;
      continue;
    }
    if (result == EAGAIN && retry_eagain && eagain_retries < kEagainRetries) {
      ABSL_RAW_LOG(INFO, "pthread_create returned EAGAIN, trying again.");
      const absl::Duration pause = absl::Milliseconds(100) + absl::Seconds(eagain_retries);
      if (seams.retry_clock != nullptr) {
        seams.retry_clock->Sleep(pause);
      } else {
        ::SleepFor(pause);
      }
      ++eagain_retries;
      continue;
    }
    return result;
  }
}

}  // namespace

ThreadOptions::ThreadOptions()
    : stack_size_(FLAGS_default_thread_stack_size),
      stack_guard_size_(FLAGS_default_thread_stack_guard) {}

Thread::Thread() : Thread(ThreadOptions(), "") {}

Thread::Thread(const ThreadOptions& options, absl::string_view name_prefix)
    : name_prefix_(name_prefix), options_(options) {
  if (!thread::IsValidThreadNamePrefix(name_prefix_)) {
    ABSL_RAW_LOG(ERROR,
                 "Thread name prefix \"%s\" contains a disallowed character: names may contain "
                 "only A-Z, a-z, 0-9, - and _ and may not start with a digit.",
                 name_prefix_.c_str());
  }
  if (sem_init(&tid_set_sem_, 0, 0) != 0) {
    LOG(FATAL) << "Check failed: 0 == thread::internal::OsSemaphoreInit(&tid_set_sem_) "
               << strerror(errno);
  }
  if (sem_init(&set_up_sem_, 0, 0) != 0) {
    LOG(FATAL) << "Check failed: 0 == thread::internal::OsSemaphoreInit(&set_up_sem_) "
               << strerror(errno);
  }
}

Thread::~Thread() {
  if (must_join_) {
    ABSL_RAW_LOG(ERROR,
                 "Joinable thread was not joined.  This will likely leak resources associated "
                 "with the thread.");
  }
  sem_destroy(&tid_set_sem_);
  sem_destroy(&set_up_sem_);
}

void Thread::SetJoinable(bool joinable) {
  if (created_) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "!created_",
                 "Only call SetJoinable() *before* Start!");
  }
  options_.set_joinable(joinable);
}

void Thread::SetNamePrefix(absl::string_view name_prefix) {
  CHECK(!created_) << "Only call SetNamePrefix() *before* Start!";
  CHECK(thread::IsValidThreadNamePrefix(name_prefix))
      << "Thread name prefix \"" << name_prefix << "\" contains a disallowed character.";
  name_prefix_ = std::string(name_prefix);
}

void Thread::SetStackSize(int64_t bytes) { options_.set_stack_size(bytes); }

void Thread::Start() {
  const int error = StartThread(/*retry_eagain=*/true);
  if (error == EAGAIN) {
    ABSL_RAW_LOG(FATAL,
                 "pthread_create failed due to being unable to allocate resources (e.g. "
                 "memory, tid) to construct the thread. This generally indicates that you "
                 "are trying to create too many threads; either by implementation error "
                 "(leaking threads, unbounded thread creation) or configuration error "
                 "(memory or address space limits).");
  }
  if (error != 0) ABSL_RAW_LOG(FATAL, "pthread_create: %s", strerror(error));
}

absl::Status Thread::TryStart(int* error_out) {
  const int error = StartThread(/*retry_eagain=*/false);
  if (error_out != nullptr) *error_out = error;
  if (error == 0) return absl::OkStatus();
  created_ = false;
  must_join_ = false;
  const std::string text =
      absl::StrCat("Cannot start the thread \"", name_prefix_, "\": ", strerror(error));
  if (error == EAGAIN) {
    return absl::ResourceExhaustedError(absl::StrCat(
        text, " (memory, the address space or the limit of processes and threads is used up)"));
  }
  return absl::InternalError(text);
}

void StartRuntimeWatchers() {
  static const bool once = [] {
    SetUpStackDumpsOnce();
    StartExitTimeoutWatcherOnce();
    StartLivenessWatcherOnce();
    return true;
  }();
  (void)once;
}

int Thread::StartThread(bool retry_eagain) {
  CHECK(!created_) << "Thread is not restartable! Do not call Start() more than once.";
  created_ = true;
  must_join_ = options_.joinable();

  StartRuntimeWatchers();

  pthread_attr_t attr;
  CHECK(pthread_attr_init(&attr) == 0);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  const int detach = options_.joinable() ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED;
  CHECK(pthread_attr_setdetachstate(&attr, detach) == 0);

  size_t requested = options_.stack_size() > 0 ? static_cast<size_t>(options_.stack_size())
                                               : kDefaultStackSize;
  requested *= StackSizeMultiplier();
  if (VLOG_IS_ON(2)) ABSL_RAW_LOG(INFO, "Thread stack size: %ld", static_cast<long>(requested));
  size_t total = requested + thread::internal::StaticTlsSize();
  if (total < kLeastStackSize + 1) total = kLeastStackSize;
  total = RoundUpToPage(total);
  if (const int error = pthread_attr_setstacksize(&attr, total); error != 0) {
    ABSL_RAW_LOG(FATAL, "pthread_attr_setstacksize: (%s) required_stack = %zu, PTHREAD_STACK_MIN= %zu",
                 strerror(error), requested, kLeastStackSize);
  }
  const size_t guard = options_.stack_guard_size() > 0
                           ? RoundUpToPage(static_cast<size_t>(options_.stack_guard_size()))
                           : kDefaultGuardSize;
  if (const int error = pthread_attr_setguardsize(&attr, guard); error != 0) {
    ABSL_RAW_LOG(FATAL, "pthread_attr_setguardsize: (%s)", strerror(error));
  }
  if (options_.scheduling_class() == 3) {
    CHECK(subcontainer_ == nullptr);
    sched_param param = {};
    pthread_attr_getschedparam(&attr, &param);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    if (options_.realtime_priority() >= 0) {
      param.sched_priority = options_.realtime_priority();
      pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    } else {
      param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    }
    pthread_attr_setschedparam(&attr, &param);
  }

  creator_depth_ = absl::GetStackTrace(creator_frames_, kMaxCreatorFrames, 0);
  const int error = CreateWithRetry(&handle_, &attr, &Thread::ThreadBody, this,
                                    options_.scheduling_class(), retry_eagain);
  if (pthread_attr_destroy(&attr) != 0) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "pthread_attr_destroy(&attr) == 0",
                 "pthread_attr_destroy failed");
  }
  if (error != 0) return error;
  // The new thread maps and allocates what it needs before this returns: a
  // thread that a busy machine runs late would otherwise take it from
  // whatever is left after the caller went on (a request may have used the
  // address space up by then). The thread waits on tid_set_sem_ after
  // posting, so it neither runs its body, nor (a thread that deletes
  // itself) frees the semaphores, before this side is done with them.
  // Choice: a thread that has not made its records within 10 s (a stopped
  // or starved process; or a thread whose set-up waits for a lock its
  // creator holds) is not waited for any longer; it is said, and the thread
  // goes on by itself.
  if (!thread::internal::WaitForPost(&set_up_sem_, thread::internal::kThreadSetUpWait)) {
    ABSL_RAW_LOG(ERROR, "Thread \"%s\" has not begun within %d s of its start; going on "
                 "without waiting for it", name_prefix_.c_str(),
                 static_cast<int>(absl::ToInt64Seconds(thread::internal::kThreadSetUpWait)));
  }
  // Nothing of the object is touched after this: the thread may delete it.
  sem_post(&tid_set_sem_);
  return 0;
}

void* Thread::ThreadBody(void* arg) {
  Thread* const self = static_cast<Thread*>(arg);
  pthread_cleanup_push(OnAbnormalExit, nullptr);

  // The records. A thread whose records cannot be allocated runs without
  // them rather than end the process: absent from the registry and the
  // thread dumps, and without an alternate signal stack (its record is what
  // frees the stack when the thread ends).
  LiveThread* live = nullptr;
  try {
    thread::internal::RecordCurrentThreadStack();
    live = new LiveThread(self->name_prefix_);
  } catch (const std::bad_alloc&) {
    ABSL_RAW_LOG(ERROR,
                 "Thread \"%s\": no memory for its live-thread record; it runs without one and "
                 "without an alternate signal stack",
                 self->name_prefix_.c_str());
  }
  if (live != nullptr) {
    if (AlternateSignalStackEnabled()) InstallAltSignalStack(live, live->name_prefix());
    live->SetCreatorFrames(self->creator_frames_, self->creator_depth_);
  }

  // The kernel keeps 15 characters.
  const char* const name_prefix = live != nullptr            ? live->name_prefix()
                                  : self->name_prefix_.empty() ? "unnamed"
                                                               : self->name_prefix_.c_str();
  char kernel_name[16] = {};
  strncpy(kernel_name, name_prefix, sizeof(kernel_name) - 1);
  if (const int error = pthread_setname_np(pthread_self(), kernel_name); error != 0) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      LOG(INFO) << "Can't set pthread names: name: \"" << name_prefix << "\"; error: " << error;
    }
  }

  if (live != nullptr) thread::RegisterLiveThread(live);
  quorix::ProfileHandlerRegisterThread();
  // What the thread's log statements build their lines in, made now, while
  // the creator waits: a thread whose first line comes once a request has
  // used the memory up still logs without throwing.
  base_logging::PrepareThreadForLogging();

  // The creator goes on from here; this thread waits until the creator is
  // done with the object.
  sem_post(&self->set_up_sem_);
  while (sem_wait(&self->tid_set_sem_) != 0 && errno == EINTR) {
  }

  const ThreadOptions& options = self->options_;
  if (options.nice_increment() != 0) {
    errno = 0;
    if (nice(options.nice_increment()) == -1 && errno != 0) {
      LOG(ERROR) << "Error : " << strerror(errno) << "\n"
                 << "Could not change the nice priority level by " << options.nice_increment();
    } else {
      LOG(INFO) << "Changed the nice priority level by " << options.nice_increment();
    }
  }
  if (options.io_priority_class() >= 0 && options.io_priority_level() >= 0) {
    (void)SetIoPriority(static_cast<int32_t>(::syscall(SYS_gettid)), options.io_priority_class(),
                        options.io_priority_level(), 0);
  }
  if (self->subcontainer_ != nullptr) MoveIntoSubcontainer(self->subcontainer_);

  uint64_t low = 0;
  uint64_t high = 0;
  if (live != nullptr && GetCurrentThreadStackBounds(&low, &high)) {
    char name[32];
    snprintf(name, sizeof(name), "stack:%u", static_cast<unsigned>(live->thread_id()));
    (void)prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, low,
                static_cast<unsigned long>(GetCurrentThreadStackSize()), name);
  }

  // `self` may be gone once Run returns (a thread that deletes itself).
  self->Run();

  pthread_cleanup_pop(0);
  return nullptr;
}

void Thread::Join() {
  CHECK(options_.joinable());
  CHECK(created_) << "Thread was not started before attempting to join";
  std::atomic<int>* const blocked =
      absl::synchronization_internal::PerThreadSem::GetThreadBlockedCounter();
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);
  base::scheduling::BlockingRegionBegin();
  const int result = pthread_join(handle_, nullptr);
  {
    absl::base_internal::ErrnoSaver errno_saver;
    base::scheduling::BlockingRegionEnd();
  }
  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
  CHECK(0 == result) << ": Error code returned was " << result << ". "
                     << (result == EDEADLK ? "(Maybe thread tries to join itself?) " : "")
                     << "See the pthread_join man page for error codes.";
  must_join_ = false;
}

void ClosureThread::Run() { closure_(); }

void Thread::SetSubcontainer(thread::internal::CpuSubcontainer* subcontainer) {
  CHECK(!created_);
  subcontainer_ = subcontainer;
}

// The flags of the thread manager and the default executor. Their consumers
// (thread managers, executors) are not part of this program; the flags are
// registered so that command lines and flag files that set them are taken.
DEFINE_V1_FLAG(int32, default_executor_threads, 0,
               "If > 0, the number of threads to use for the default executor.  Otherwise, one "
               "thread per physical cpu (max 32), with at least two threads in debug mode to "
               "force multi-threaded behavior.");

ABSL_FLAG(std::string, default_executor, "eventmanager2",
          "Implementation to use for the process's default executor, as returned from "
          "thread::Executor::DefaultExecutor(). If the requested implementation is not known "
          "(e.g. a typo), the process will crash. Default: \"eventmanager2\". Supported values: "
          "\"threadpool\", \"eventmanager2\". Explicit calls to "
          "thread::Executor::SetDefaultExecutor() override this flag.");

// Under a debugger the overseer must not kill the process while it is
// stopped at a breakpoint.
DEFINE_V1_FLAG(int32, threadmanager_overseer_watchdog_s, IsBeingTraced() ? 100000000 : 120,
               "die if threadmanager overseer doesn't wake in this many secs");
DEFINE_V1_FLAG(int32, threadmanager_default_manager_pools, 0,
               "number of thread pools in the default threadmanager, 0 = auto");
DEFINE_V1_FLAG(bool, threadmanager_experimental_use_cpu_subcontainer, false,
               "put the threads of a thread manager into a CPU subcontainer of their own; takes "
               "effect only together with --use_thread_subcontainers");
DEFINE_V1_FLAG(bool, threadmanager_overseer_enable_watchdog, true,
               "watch the thread manager's overseer thread with a watchdog that ends the process "
               "when the overseer stops waking up");

// The allocator's background work (tcmalloc's release loop), when the
// program links an allocator that exports it. Debian's allocators do not.
extern "C" void MallocExtension_Internal_ProcessBackgroundActions() __attribute__((weak));

namespace {
// Whether the process runs the allocator's background work on a thread of
// its own; always in this program.
constexpr bool kMemoryReleaseThreadEnabled = true;
}  // namespace

REGISTER_MODULE_INITIALIZER(malloc_memory_release_thread, {
  if (kMemoryReleaseThreadEnabled && MallocExtension_Internal_ProcessBackgroundActions != nullptr) {
    auto* thread = new ClosureThread(ThreadOptions(), "MemoryReleaser",
                                     [] { MallocExtension_Internal_ProcessBackgroundActions(); });
    thread->Start();
  }
});

namespace {

// Runs a closure once inside its creator's context and deletes itself.
class DetachedThread final : public Thread {
 public:
  DetachedThread(absl::string_view name_prefix, absl::AnyInvocable<void()> closure)
      : Thread(ThreadOptions(), name_prefix), closure_(std::move(closure)) {
    base::Context::CaptureCurrent(&context_);
  }

 protected:
  void Run() override {
    {
      base::WithContext scope(std::move(context_));
      closure_();
    }
    delete this;
  }

 private:
  absl::AnyInvocable<void()> closure_;
  base::Context context_;
};

}  // namespace

void StartDetachedThread(absl::string_view name_prefix, absl::AnyInvocable<void()> closure) {
  auto* const thread = quorix::IgnoreLeak(new DetachedThread(name_prefix, std::move(closure)));
  thread->Start();
}

void RegisterThreadExitHandler(absl::AnyInvocable<void()> handler) {
  absl::base_internal::SpinLockHolder hold(&exit_handlers_lock);
  if (exit_handlers == nullptr) exit_handlers = new std::vector<absl::AnyInvocable<void()>>;
  exit_handlers->push_back(std::move(handler));
}

namespace thread {

// Here so that the dump's log lines name thread/thread.
void LogWarningThreadStackWriter::Write(const char* text, size_t length) {
  // The log line brings its own newline.
  if (length > 0 && text[length - 1] == '\n') --length;
  LOG(WARNING) << absl::string_view(text, length);
}

bool IsValidThreadNamePrefix(absl::string_view prefix) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = prefix[i];
    const bool ok = letter(c) || c == '_' || c == '-' || (i > 0 && digit(c));
    if (!ok) return false;
  }
  return true;
}

namespace internal {

ScopedStartSeamsForTesting::ScopedStartSeamsForTesting(const StartSeams& seams)
    : saved_(Seams()) {
  Seams() = seams;
}

ScopedStartSeamsForTesting::~ScopedStartSeamsForTesting() { Seams() = saved_; }

bool WaitForPost(sem_t* sem, absl::Duration wait) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec deadline = absl::ToTimespec(absl::DurationFromTimespec(now) + wait);
  while (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

size_t StaticTlsSize() {
  if (tls_static_info == nullptr) return 0;
  size_t size = 0;
  size_t align = 0;
  tls_static_info(&size, &align);
  return size;
}

}  // namespace internal
}  // namespace thread
