// Built with -fno-sanitize=all -U_FORTIFY_SOURCE in every tree (see
// base/CMakeLists.txt): the lister shares the memory of a process whose
// threads are all stopped, so a sanitizer report or a fortify failure there
// would abort, and an abort in the lister kills every thread.
//
// Everything below talks to the kernel through RawSyscall, never through
// the C library: the lister shares the caller's thread-local storage, and a
// library call could take a lock that a stopped thread holds, or be
// intercepted by a sanitizer's runtime.
#include "base/thread_lister.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "absl/base/attributes.h"
#include "absl/strings/numbers.h"
#include "base/logger.h"
#include "base/new_file.h"
#include "base/raw_syscall.h"

namespace {

using quorix_raw::Arg;
using quorix_raw::RawSyscall;

bool Failed(long result) { return quorix_raw::RawFailed(result); }

long RawOpen(const char* path, int flags, int mode = 0) {
  return quorix_raw::RawOpenRetrying(path, flags, mode);
}

long RawClose_(long fd) { return RawSyscall(SYS_close, fd); }

long RawPtrace(long request, pid_t pid, long address = 0, long data = 0) {
  return RawSyscall(SYS_ptrace, request, pid, address, data);
}

long RawWait(pid_t pid, int* status) {
  return RawSyscall(SYS_wait4, pid, Arg(status), __WALL, 0);
}

void RawExit(int status) {
  for (;;) RawSyscall(SYS_exit, status);
}

void RawSleepMicros(long micros) {
  struct timespec pause = {0, micros * 1000};
  RawSyscall(SYS_nanosleep, Arg(&pause), 0);
}

// The lister's signal handlers never return; the kernel still wants a
// return trampoline for each.
extern "C" void ListerSignalReturn();
__asm__(
    ".text\n"
    ".align 16\n"
    "ListerSignalReturn:\n"
    "  mov $15, %rax\n"  // rt_sigreturn
    "  syscall\n"
    "  hlt\n");

struct KernelSigaction {
  void (*handler)(int, siginfo_t*, void*);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr unsigned long kSaRestorer = 0x04000000;

// ---------------------------------------------------------------------------
// Small text helpers.

char* AppendText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  *out = '\0';
  return out;
}

// Pure computation in a library without sanitizers or locks.
char* AppendDecimal(char* out, long value) {
  return absl::numbers_internal::FastIntToBuffer(static_cast<int64_t>(value), out);
}

void Zero(void* memory, size_t size) {
  volatile char* p = static_cast<volatile char*>(memory);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

size_t RoundUpToPage(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// ---------------------------------------------------------------------------
// Shared state of one listing.

constexpr size_t kAltStackSize = 6144;
constexpr size_t kListerStackSize = 64 * 1024;
constexpr int kGetdentsBufferSize = 3920;
constexpr long kVerificationWord = 0x11E84A6;

// Built by the entry point on its stack; the lister reads and writes it
// through the shared address space.
struct ListerArgs {
  int result;
  int error;
  char* alt_stack;
  char* stack_base;  // lowest address of the lister's stack
  ListAllThreadsCallBack callback;
  void* parameter;
  int lister_pid;  // 0 until the caller allows the lister to trace it
  int caller_pid;  // the process the lister serves (its parent)
  // Seconds the whole listing may take, callback included; 0: no limit.
  unsigned time_limit_seconds;
  va_list arguments;
  // The thread set's mapping while the lister holds one, so that the caller
  // can release it after a fault.
  void* set_mapping;
  size_t set_mapping_size;
};

// The lister's fault handler state; one listing at a time.
int* volatile g_thread_set = nullptr;
volatile size_t g_thread_set_capacity = 0;
volatile int g_marker_fd = -1;
volatile int g_task_dir_fd = -1;

void CloseListerDescriptors() {
  if (g_marker_fd >= 0) RawClose_(g_marker_fd);
  if (g_task_dir_fd >= 0) RawClose_(g_task_dir_fd);
  g_marker_fd = -1;
  g_task_dir_fd = -1;
}

void DetachAll(const int* set, size_t capacity) {
  for (size_t i = 0; i < capacity; ++i) {
    if (set[i] > 0) RawPtrace(PTRACE_DETACH, set[i]);
  }
}

// A fault in the lister (or in the callback it runs): let the threads go,
// or, after an abort, kill them all; then end the lister.
void ListerFaultHandler(int signal, siginfo_t*, void*) {
  if (int* set = g_thread_set) {
    const size_t capacity = g_thread_set_capacity;
    for (size_t i = 0; i < capacity; ++i) {
      if (set[i] <= 0) continue;
      if (signal == SIGABRT) {
        RawSyscall(SYS_sched_yield);
        RawPtrace(PTRACE_KILL, set[i]);
      } else {
        RawPtrace(PTRACE_DETACH, set[i]);
      }
    }
  }
  g_thread_set = nullptr;
  CloseListerDescriptors();
  RawExit(signal == SIGABRT ? 1 : 2);
}

// ---------------------------------------------------------------------------
// The thread set: open addressing over int32 ids, 0 = empty.

size_t SlotOf(int id, size_t capacity) {
  uint64_t h = static_cast<uint64_t>(id) * 0xC6A4A7935BD1E995ull;
  h ^= h >> 47;
  h *= 0xC6A4A7935BD1E995ull;
  return static_cast<size_t>(h % capacity);
}

bool SetContains(const int* set, size_t capacity, int id) {
  size_t slot = SlotOf(id, capacity);
  for (size_t probes = 0; probes < capacity; ++probes) {
    if (set[slot] == id) return true;
    if (set[slot] == 0) return false;
    slot = slot + 1 == capacity ? 0 : slot + 1;
  }
  return false;
}

// False when the set has no free slot.
bool SetInsert(int* set, size_t capacity, int id) {
  size_t slot = SlotOf(id, capacity);
  for (size_t probes = 0; probes < capacity; ++probes) {
    if (set[slot] == 0 || set[slot] == id) {
      set[slot] = id;
      return true;
    }
    slot = slot + 1 == capacity ? 0 : slot + 1;
  }
  return false;
}

// Removes `id`, moving later members of its probe chain back so that
// every lookup still finds them.
void SetRemove(int* set, size_t capacity, int id) {
  size_t slot = SlotOf(id, capacity);
  size_t probes = 0;
  while (set[slot] != id) {
    if (set[slot] == 0 || ++probes == capacity) return;
    slot = slot + 1 == capacity ? 0 : slot + 1;
  }
  set[slot] = 0;
  size_t hole = slot;
  for (size_t next = hole + 1 == capacity ? 0 : hole + 1; set[next] != 0;
       next = next + 1 == capacity ? 0 : next + 1) {
    const size_t home = SlotOf(set[next], capacity);
    // Move it when its home does not lie cyclically in (hole, next].
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (!stays) {
      set[hole] = set[next];
      set[next] = 0;
      hole = next;
    }
    if (next == slot) break;
  }
}

// ---------------------------------------------------------------------------
// The lister.

// Attaches to `id` and checks that it shares this memory. False (and the
// thread let go) when it cannot be stopped or checked.
bool AttachAndVerify(int id) {
  if (Failed(RawPtrace(PTRACE_ATTACH, id))) return false;
  for (;;) {
    int status = 0;
    const long waited = RawWait(id, &status);
    if (waited == -EINTR) continue;
    if (Failed(waited) || !WIFSTOPPED(status)) {
      RawPtrace(PTRACE_DETACH, id);
      return false;
    }
    const int stop_signal = WSTOPSIG(status);
    if (stop_signal == SIGSTOP) break;
    // A signal that arrived first: hand it back and wait for the stop.
    RawPtrace(PTRACE_CONT, id, 0, stop_signal);
  }
  // The same address must read the same word in the thread, before and
  // after a change: it shares this address space.
  volatile long word = kVerificationWord;
  long seen = 0;
  if (Failed(RawPtrace(PTRACE_PEEKDATA, id, Arg(&word), Arg(&seen))) || seen != word) {
    RawPtrace(PTRACE_DETACH, id);
    return false;
  }
  word = word + 1;
  if (Failed(RawPtrace(PTRACE_PEEKDATA, id, Arg(&word), Arg(&seen))) || seen != word) {
    RawPtrace(PTRACE_DETACH, id);
    return false;
  }
  return true;
}

// Parses a task directory entry's name ("123", or ".123"); 0 for anything
// else.
int ThreadIdOf(const char* name) {
  if (*name == '.') ++name;
  if (*name < '0' || *name > '9') return 0;
  long id = 0;
  for (; *name >= '0' && *name <= '9'; ++name) {
    id = id * 10 + (*name - '0');
    if (id > 0x7fffffff) return 0;
  }
  return *name == '\0' ? static_cast<int>(id) : 0;
}

[[noreturn]] void ListerFail(ListerArgs* args) {
  args->result = -1;
  CloseListerDescriptors();
  RawExit(1);
  __builtin_unreachable();
}

void ReleaseSet(ListerArgs* args) {
  g_thread_set = nullptr;
  if (args->set_mapping != nullptr) {
    RawSyscall(SYS_munmap, Arg(args->set_mapping), Arg(args->set_mapping_size));
    args->set_mapping = nullptr;
  }
}

int ListerMain(void* raw_args) {
  ListerArgs* const args = static_cast<ListerArgs*>(raw_args);
  long self = RawSyscall(SYS_gettid);
  if (Failed(self)) self = RawSyscall(SYS_getpid);
  const int traced = static_cast<int>(RawSyscall(SYS_getppid));

  // Nothing of the lister may outlive the thread that started it: it holds
  // every thread of the process stopped and shares the process's
  // descriptors (a controller's socket among them), so a process killed
  // meanwhile would stay a zombie and its peers would never see the end.
  // The parent may have gone before the request took hold.
  RawSyscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (traced != args->caller_pid) RawExit(1);
  if (args->time_limit_seconds > 0) {
    // The caller's thread is one of those stopped below and cannot time
    // anything: the lister's own alarm ends it, and the kernel lets the
    // threads go (their stops were collected, so they go on unsignalled).
    // The handler copied from the caller must not run in here.
    KernelSigaction default_action = {};
    RawSyscall(SYS_rt_sigaction, SIGALRM, Arg(&default_action), 0, sizeof(default_action.mask));
    const uint64_t alarm_bit = uint64_t{1} << (SIGALRM - 1);
    RawSyscall(SYS_rt_sigprocmask, SIG_UNBLOCK, Arg(&alarm_bit), 0, sizeof(alarm_bit));
    RawSyscall(SYS_alarm, args->time_limit_seconds);
  }

  // The marker: a socket that only threads sharing this descriptor table
  // see under its number in their /proc/<tid>/fd.
  const long marker = RawSyscall(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Failed(marker)) ListerFail(args);
  g_marker_fd = static_cast<int>(marker);
  char task_path[64];
  AppendText(AppendDecimal(AppendText(task_path, "/proc/"), traced), "/task/");
  char marker_path[96];
  AppendDecimal(AppendText(AppendDecimal(AppendText(marker_path, "/proc/"), traced), "/fd/"),
                marker);
  struct stat marker_stat;
  if (Failed(RawSyscall(SYS_stat, Arg(marker_path), Arg(&marker_stat)))) ListerFail(args);

  stack_t alt_stack = {};
  alt_stack.ss_sp = args->alt_stack;
  alt_stack.ss_size = kAltStackSize;
  RawSyscall(SYS_sigaltstack, Arg(&alt_stack), 0);
  KernelSigaction action = {};
  action.handler = &ListerFaultHandler;
  action.flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | kSaRestorer;
  action.restorer = &ListerSignalReturn;
  action.mask = ~uint64_t{0};
  for (const int signal : {SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGXCPU, SIGXFSZ}) {
    RawSyscall(SYS_rt_sigaction, signal, Arg(&action), 0, sizeof(action.mask));
  }

  size_t capacity = 0;
  for (;;) {  // one round per size of the thread set
    const long dir = RawOpen(task_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Failed(dir)) ListerFail(args);
    g_task_dir_fd = static_cast<int>(dir);
    struct stat dir_stat;
    if (Failed(RawSyscall(SYS_fstat, dir, Arg(&dir_stat)))) ListerFail(args);
    if (capacity < dir_stat.st_nlink + 100) capacity = dir_stat.st_nlink + 100;

    const size_t set_bytes = capacity * sizeof(int);
    int* set;
    const long mapped = RawSyscall(SYS_mmap, 0, Arg(set_bytes), PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!Failed(mapped)) {
      set = reinterpret_cast<int*>(mapped);
      args->set_mapping = set;
      args->set_mapping_size = set_bytes;
    } else {
      // On this stack, when it leaves 4 KiB below the set.
      const char* here = static_cast<const char*>(__builtin_frame_address(0));
      if (args->stack_base == nullptr ||
          static_cast<size_t>(here - args->stack_base) < set_bytes + 4096) {
        ListerFail(args);
      }
      set = static_cast<int*>(__builtin_alloca(set_bytes));
      Zero(set, set_bytes);
    }
    g_thread_set_capacity = capacity;
    g_thread_set = set;

    int attached = 0;
    bool main_found = false;
    bool set_full = false;
    bool first_attach = true;
    for (bool added = true; added && !set_full;) {  // passes until one adds nothing
      added = false;
      RawSyscall(SYS_lseek, dir, 0, SEEK_SET);
      alignas(8) char entries[kGetdentsBufferSize];
      for (;;) {
        const long got = RawSyscall(SYS_getdents64, dir, Arg(entries), sizeof(entries));
        if (got == -EINTR) continue;
        if (Failed(got)) ListerFail(args);
        if (got == 0) break;
        for (long at = 0; at < got && !set_full;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
          at += entry->d_reclen;
          if (entry->d_ino == 0) continue;
          const int id = ThreadIdOf(entry->d_name);
          if (id == 0 || id == self || SetContains(set, capacity, id)) continue;
          char fd_path[96];
          AppendDecimal(AppendText(AppendDecimal(AppendText(fd_path, "/proc/"), id), "/fd/"),
                        marker);
          struct stat fd_stat;
          if (Failed(RawSyscall(SYS_stat, Arg(fd_path), Arg(&fd_stat))) ||
              fd_stat.st_ino != marker_stat.st_ino) {
            continue;
          }
          if (!SetInsert(set, capacity, id)) {
            set_full = true;
            break;
          }
          if (first_attach) {
            // The go signal: the caller has allowed this process to trace it.
            while (__atomic_load_n(&args->lister_pid, __ATOMIC_ACQUIRE) == 0) RawSleepMicros(10);
            first_attach = false;
          }
          if (!AttachAndVerify(id)) {
            SetRemove(set, capacity, id);
            continue;
          }
          if (id == traced) main_found = true;
          ++attached;
          added = true;
        }
        if (set_full) break;
      }
    }
    RawClose_(dir);
    g_task_dir_fd = -1;

    if (set_full) {
      DetachAll(set, capacity);
      ReleaseSet(args);
      capacity = capacity + (capacity + 100) / 10 + 100;
      continue;
    }

    // The ids, dense and in slot order, at the front of the set.
    int count = 0;
    for (size_t i = 0; i < capacity; ++i) {
      if (set[i] != 0) set[count++] = set[i];
    }
    for (size_t i = count; i < capacity; ++i) set[i] = 0;
    if (count != attached) {
      DetachAll(set, capacity);
      ReleaseSet(args);
      CloseListerDescriptors();
      RawExit(4);
    }
    RawClose_(g_marker_fd);
    g_marker_fd = -1;
    if (!main_found) {
      DetachAll(set, capacity);
      ReleaseSet(args);
      RawExit(3);
    }

    errno = 0;
    args->result = args->callback(args->parameter, count, set, args->arguments);
    args->error = errno;
    // Threads the callback did not let go.
    bool left_attached = false;
    for (int i = 0; i < count; ++i) {
      if (!Failed(RawPtrace(PTRACE_DETACH, set[i]))) left_attached = true;
    }
    if (left_attached) {
      args->result = -1;
      args->error = EINVAL;
    }
    ReleaseSet(args);
    RawExit(0);
  }
}

// ---------------------------------------------------------------------------
// The caller's side.

constexpr int kSignalsLeftOpen[] = {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGXCPU, SIGXFSZ};

struct ListerOutcome {
  bool started = false;
  int start_error = 0;
  int wait_status = 0;
};

// Clones the lister onto the stack below `stack_top`, lets it trace this
// process and waits for it to end.
ABSL_ATTRIBUTE_NOINLINE ListerOutcome StartAndWait(ListerArgs* args, char* stack_top,
                                                   const uint64_t* mask_to_restore) {
  ListerOutcome outcome;
  // No exit signal: only a wait with __WALL sees the lister end.
  const int pid = clone(&ListerMain, stack_top, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED,
                        args);
  if (pid < 0) {
    outcome.start_error = errno;
    return outcome;
  }
  outcome.started = true;
  // Under a ptrace restriction that lets only ancestors trace, the lister
  // (a child) needs this before it may attach; where there is no such
  // restriction the call fails harmlessly.
  RawSyscall(SYS_prctl, PR_SET_PTRACER, pid, 0, 0, 0);
  __atomic_store_n(&args->lister_pid, pid, __ATOMIC_RELEASE);
  if (mask_to_restore != nullptr) {
    RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, Arg(mask_to_restore), 0, sizeof(uint64_t));
  }
  for (;;) {
    const long waited = RawWait(pid, &outcome.wait_status);
    if (waited != -EINTR) break;
  }
  return outcome;
}

// The lister on 64 KiB of this frame. The pages are written first, so that
// they exist when the lister, which cannot grow the stack mapping from
// another process, runs there. Signals stay blocked until it has ended: a
// handler would run on the same stack.
ABSL_ATTRIBUTE_NOINLINE ListerOutcome StartOnThisStack(ListerArgs* args) {
  alignas(16) char stack[kListerStackSize];
  Zero(stack, sizeof(stack));
  args->stack_base = stack;
  return StartAndWait(args, stack + sizeof(stack), nullptr);
}

// What StartOnThisStack needs below the caller's frame: the lister's stack
// and room for the frames around it.
constexpr size_t kThisStackNeed = kListerStackSize + 8 * 1024;

// Whether this stack has room for StartOnThisStack. A signal handler on
// the thread's alternate signal stack (64 KiB, the failure handler's)
// has less than the lister needs; 64 KiB taken there would overwrite
// whatever is mapped below it (another thread's stack and its thread
// block). On the thread's own stack the room is taken to be there.
ABSL_ATTRIBUTE_NOINLINE bool RoomOnThisStack() {
  stack_t current = {};
  if (Failed(RawSyscall(SYS_sigaltstack, 0, Arg(&current)))) return true;
  if ((current.ss_flags & SS_ONSTACK) == 0) return true;
  const char* const here = static_cast<const char*>(__builtin_frame_address(0));
  const char* const low = static_cast<const char*>(current.ss_sp);
  return here > low && static_cast<size_t>(here - low) >= kThisStackNeed;
}

// ---------------------------------------------------------------------------
// The stack set aside at start-up (ReserveListerStack): an inaccessible
// page, the lister's stack, then its alternate signal stack.

constexpr size_t kReserveAltSize = 8 * 1024;  // kAltStackSize, whole pages
static_assert(kReserveAltSize >= kAltStackSize, "the reserve holds the alternate stack");

char* g_reserve = nullptr;       // the mapping; set once
size_t g_reserve_guard = 0;      // its inaccessible first page
bool g_reserve_in_use = false;   // taken by a listing (atomic access)

// The reserve when it exists and no other listing holds it; null otherwise.
char* ClaimReserve() {
  char* const reserve = __atomic_load_n(&g_reserve, __ATOMIC_ACQUIRE);
  if (reserve == nullptr) return nullptr;
  if (__atomic_exchange_n(&g_reserve_in_use, true, __ATOMIC_ACQ_REL)) return nullptr;
  return reserve;
}

void ReleaseReserve() { __atomic_store_n(&g_reserve_in_use, false, __ATOMIC_RELEASE); }

int ListAllThreadsImpl(bool mapped_stack, unsigned time_limit_seconds, void* parameter,
                       ListAllThreadsCallBack callback, va_list arguments) {
  ListerArgs args = {};
  args.result = -1;
  args.caller_pid = static_cast<int>(RawSyscall(SYS_getpid));
  args.time_limit_seconds = time_limit_seconds;
  args.callback = callback;
  args.parameter = parameter;
  va_copy(args.arguments, arguments);

  // A listing on a mapped stack takes the reserve first: it needs no fresh
  // mapping, which a used-up address space (ulimit -v) refuses when a
  // failure handler writes a core.
  char* const reserve = mapped_stack ? ClaimReserve() : nullptr;
  char alt_stack_fallback[kAltStackSize];
  const size_t alt_stack_mapped = RoundUpToPage(kAltStackSize);
  long alt = -ENOMEM;
  if (reserve != nullptr) {
    args.alt_stack = reserve + g_reserve_guard + kListerStackSize;
  } else {
    alt = RawSyscall(SYS_mmap, 0, Arg(alt_stack_mapped), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    args.alt_stack = Failed(alt) ? alt_stack_fallback : reinterpret_cast<char*>(alt);
  }
  Zero(args.alt_stack, kAltStackSize);

  uint64_t block = ~uint64_t{0};
  for (const int signal : kSignalsLeftOpen) block &= ~(uint64_t{1} << (signal - 1));
  uint64_t old_mask = 0;
  const long masked =
      RawSyscall(SYS_rt_sigprocmask, SIG_BLOCK, Arg(&block), Arg(&old_mask), sizeof(uint64_t));
  int result = -1;
  int error = 0;
  if (Failed(masked)) {
    error = static_cast<int>(-masked);
  } else {
    ListerOutcome outcome;
    bool ran = false;
    if (reserve != nullptr) {
      args.stack_base = reserve + g_reserve_guard;
      outcome = StartAndWait(&args, args.stack_base + kListerStackSize, &old_mask);
      ran = true;
    } else if (mapped_stack) {
      const size_t stack_size = RoundUpToPage(kListerStackSize);
      const long stack = RawSyscall(SYS_mmap, 0, Arg(stack_size), PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (!Failed(stack)) {
        args.stack_base = reinterpret_cast<char*>(stack);
        outcome = StartAndWait(&args, args.stack_base + stack_size, &old_mask);
        RawSyscall(SYS_munmap, stack, Arg(stack_size));
        ran = true;
      }
    }
    if (!ran && RoomOnThisStack()) {
      outcome = StartOnThisStack(&args);
    } else if (!ran) {
      outcome.start_error = ENOMEM;
    }

    if (!outcome.started) {
      error = outcome.start_error;
    } else {
      const int status = outcome.wait_status;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result = args.result;
        error = args.error;
      } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        // Its time ran out; what it had opened is still in the shared table.
        CloseListerDescriptors();
        error = ETIMEDOUT;
      } else if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 2)) {
        error = EFAULT;
      } else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        error = EPERM;
      } else {
        error = ECHILD;
      }
    }
    // A lister that faulted left its thread set mapped.
    if (args.set_mapping != nullptr) {
      RawSyscall(SYS_munmap, Arg(args.set_mapping), Arg(args.set_mapping_size));
    }
    RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, Arg(&old_mask), 0, sizeof(uint64_t));
  }
  if (!Failed(alt)) RawSyscall(SYS_munmap, alt, Arg(alt_stack_mapped));
  if (reserve != nullptr) ReleaseReserve();
  RawSyscall(SYS_prctl, PR_SET_PTRACER, 0, 0, 0, 0);
  va_end(args.arguments);
  errno = error;
  return result;
}

}  // namespace

int ListAllThreads(void* parameter, ListAllThreadsCallBack callback, ...) {
  va_list arguments;
  va_start(arguments, callback);
  const int result = ListAllThreadsImpl(false, 0, parameter, callback, arguments);
  const int error = errno;
  va_end(arguments);
  errno = error;
  return result;
}

int ListAllThreadsOnMappedStack(void* parameter, ListAllThreadsCallBack callback, ...) {
  va_list arguments;
  va_start(arguments, callback);
  const int result = ListAllThreadsImpl(true, 0, parameter, callback, arguments);
  const int error = errno;
  va_end(arguments);
  errno = error;
  return result;
}

int ListAllThreadsOnMappedStackWithin(unsigned time_limit_seconds, void* parameter,
                                      ListAllThreadsCallBack callback, ...) {
  va_list arguments;
  va_start(arguments, callback);
  const int result =
      ListAllThreadsImpl(true, time_limit_seconds, parameter, callback, arguments);
  const int error = errno;
  va_end(arguments);
  errno = error;
  return result;
}

bool ReserveListerStack() {
  if (__atomic_load_n(&g_reserve, __ATOMIC_ACQUIRE) != nullptr) return true;
  const size_t guard = RoundUpToPage(1);
  const size_t size = guard + kListerStackSize + kReserveAltSize;
  const long mapped = RawSyscall(SYS_mmap, 0, Arg(size), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (Failed(mapped)) {
    errno = static_cast<int>(-mapped);
    return false;
  }
  RawSyscall(SYS_mprotect, mapped, Arg(guard), PROT_NONE);
  g_reserve_guard = guard;
  char* expected = nullptr;
  if (!__atomic_compare_exchange_n(&g_reserve, &expected, reinterpret_cast<char*>(mapped), false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    RawSyscall(SYS_munmap, mapped, Arg(size));  // another caller's reserve came first
  }
  return true;
}

bool ResumeAllThreads(int num_threads, const pid_t* thread_ids) {
  bool any = false;
  for (int i = num_threads - 1; i >= 0; --i) {
    if (!Failed(RawPtrace(PTRACE_DETACH, thread_ids[i]))) any = true;
  }
  return any;
}

namespace {

// The calls below as jobs of the end's worker for other files
// (base_logging::RunForTheEnd): `words[0]` says which, `words[1]` the
// descriptor, the bytes the path (with its NUL) or the data. Each returns
// what the call gives (a descriptor, 0), or minus the error number.
enum RawFileCall : int64_t { kRawOpen, kRawWrite, kRawClose };

// A descriptor, or minus the error number.
int OpenForWriteHere(const char* path) {
  return static_cast<int>(quorix::OpenNewFileInPlace(path, 0664));
}

int WriteAllHere(int fd, const char* next, size_t length) {
  while (length > 0) {
    const long written = RawSyscall(SYS_write, fd, Arg(next), Arg(length));
    if (written == -EINTR) continue;
    if (Failed(written)) return static_cast<int>(written);
    if (written == 0) return -ENOSPC;
    next += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

int RawFileJob(const base_logging::DeadlineWorker::Arguments& arguments, const char* bytes,
               size_t length) {
  const int fd = static_cast<int>(arguments.words[1]);
  switch (arguments.words[0]) {
    case kRawOpen:
      return OpenForWriteHere(bytes);
    case kRawWrite:
      return WriteAllHere(fd, bytes, length);
    case kRawClose:
      RawClose_(fd);
      return 0;
  }
  return -EINVAL;
}

// Runs `call` by the end's worker once the end has begun: true with its
// result in *result; false when the caller is to make the call itself (no
// end, no worker). A call not made in time gives -ETIMEDOUT.
bool RawFileCallForTheEnd(RawFileCall call, int fd, const char* bytes, size_t length,
                          int* result) {
  base_logging::DeadlineWorker::Arguments arguments;
  arguments.words[0] = call;
  arguments.words[1] = fd;
  switch (base_logging::RunForTheEnd(&RawFileJob, arguments, bytes, length, result)) {
    case base_logging::DeadlineWorker::Outcome::kDone:
      return true;
    case base_logging::DeadlineWorker::Outcome::kNotRun:
    case base_logging::DeadlineWorker::Outcome::kOverran:
      *result = -ETIMEDOUT;
      return true;
    case base_logging::DeadlineWorker::Outcome::kNoWorker:
      return false;
  }
  return false;
}

}  // namespace

namespace quorix {

int RawOpenForWrite(const char* path) {
  int fd = 0;
  const size_t length = std::strlen(path) + 1;
  if (!RawFileCallForTheEnd(kRawOpen, -1, path, length, &fd)) fd = OpenForWriteHere(path);
  if (fd < 0) {
    errno = -fd;
    return -1;
  }
  return fd;
}

bool RawWriteAll(int fd, const void* data, size_t length) {
  const char* next = static_cast<const char*>(data);
  // In pieces the end's worker takes.
  while (length > 0) {
    const size_t piece = std::min(length, base_logging::kBytesForTheEnd);
    int error = 0;
    if (!RawFileCallForTheEnd(kRawWrite, fd, next, piece, &error)) {
      error = WriteAllHere(fd, next, piece);
    }
    if (error != 0) {
      errno = -error;
      return false;
    }
    next += piece;
    length -= piece;
  }
  return true;
}

void RawClose(int fd) {
  int ignored = 0;
  if (!RawFileCallForTheEnd(kRawClose, fd, nullptr, 0, &ignored)) RawClose_(fd);
}

}  // namespace quorix
