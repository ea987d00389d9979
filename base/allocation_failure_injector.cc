#include "base/allocation_failure_injector.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "absl/debugging/symbolize.h"

// The allocator underneath: the C library's own, under the names it exports
// for programs that replace malloc; under AddressSanitizer, which owns the
// heap, its interceptors (the checks on every block stay).
#if defined(__SANITIZE_ADDRESS__)
#define QUORIX_INJECTOR_OVER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIX_INJECTOR_OVER_ASAN 1
#endif
#endif

#ifdef QUORIX_INJECTOR_OVER_ASAN
#define QUORIX_REAL(name) __interceptor_##name
#else
#define QUORIX_REAL(name) __libc_##name
#endif

extern "C" {
void* QUORIX_REAL(malloc)(size_t size);
void* QUORIX_REAL(calloc)(size_t count, size_t size);
void* QUORIX_REAL(realloc)(void* block, size_t size);
void* QUORIX_REAL(memalign)(size_t alignment, size_t size);
void* QUORIX_REAL(valloc)(size_t size);
void* QUORIX_REAL(pvalloc)(size_t size);
}

namespace allocation_failure {
namespace {

// The state of one thread. Trivial, so that the thread-local needs no
// constructor call, and initial-exec, so that reaching it never allocates
// (a thread-local of a dynamic model may call malloc on first use).
struct ThreadState {
  bool armed;
  // Inside the injector's own work (recording a stack): nothing is counted.
  bool busy;
  bool failed;
  int64_t target;  // the allocation to fail, 1-based; 0: none
  int64_t count;
  FailureRecord* record;
  // Inside the site recorder's own work: nothing is recorded.
  bool recording;
};

__attribute__((tls_model("initial-exec"))) thread_local ThreadState t_state;

// ---------------------------------------------------------------------------
// Stacks, from the unwind tables. _Unwind_Backtrace walks the call frame
// information through every frame, the standard library's too (which keep
// no frame pointer), and allocates nothing: it finds each frame's entry in
// the loaded objects' sorted tables (dl_iterate_phdr) and keeps its state on
// the stack.

struct Unwinding {
  int skip;        // frames still to leave out, innermost first
  void** frames;   // kStackFileFrames of room
  int seen;        // frames met after the skipped ones
};

_Unwind_Reason_Code OnFrame(_Unwind_Context* context, void* argument) {
  Unwinding& u = *static_cast<Unwinding*>(argument);
  if (u.skip > 0) {
    --u.skip;
    return _URC_NO_REASON;
  }
  void* const pc = reinterpret_cast<void*>(_Unwind_GetIP(context));
  if (pc == nullptr) return _URC_END_OF_STACK;
  // The innermost frames in order; past them a ring of the outermost.
  constexpr int kInnermost = kStackFileFrames - kStackFileOutermostFrames;
  const int slot = u.seen < kInnermost
                       ? u.seen
                       : kInnermost + (u.seen - kInnermost) % kStackFileOutermostFrames;
  u.frames[slot] = pc;
  ++u.seen;
  return _URC_NO_REASON;
}

// A stack of at most kStackFileFrames frames.
struct Stack {
  void* frames[kStackFileFrames];
  int depth;     // frames held
  bool elided;   // frames left out between the innermost and the outermost
};

// The stack of the function calling CaptureStack, less its own frame: the
// innermost frame is the return address into that function's caller.
[[gnu::noinline]] void CaptureStack(Stack* stack) {
  // The first frame met is CaptureStack's own; the second, the return
  // address into the function calling it.
  Unwinding u = {2, stack->frames, 0};
  _Unwind_Backtrace(&OnFrame, &u);
  constexpr int kInnermost = kStackFileFrames - kStackFileOutermostFrames;
  stack->elided = u.seen > kStackFileFrames;
  if (!stack->elided) {
    // The ring has not wrapped: its frames are in order.
    stack->depth = u.seen;
    return;
  }
  // Puts the ring in order: its oldest entry follows the newest.
  void* ring[kStackFileOutermostFrames];
  const int oldest = (u.seen - kInnermost) % kStackFileOutermostFrames;
  for (int i = 0; i < kStackFileOutermostFrames; ++i) {
    ring[i] = stack->frames[kInnermost + (oldest + i) % kStackFileOutermostFrames];
  }
  std::memcpy(stack->frames + kInnermost, ring, sizeof(ring));
  stack->depth = kStackFileFrames;
}

// ---------------------------------------------------------------------------
// Lines of stack files (see the header), made in fixed buffers.

// Appends to a fixed buffer; what does not fit is cut.
class LineBuffer {
 public:
  LineBuffer(char* data, size_t capacity) : data_(data), capacity_(capacity) {}

  void Text(const char* text) {
    while (*text != '\0' && size_ < capacity_) data_[size_++] = *text++;
  }
  // `text` with its spaces as '_', one word of the line.
  void Word(const char* text) {
    for (; *text != '\0' && size_ < capacity_; ++text) data_[size_++] = *text == ' ' ? '_' : *text;
  }
  void Decimal(uint64_t value) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0 && size_ < capacity_) data_[size_++] = digits[--n];
  }
  void Hex(uint64_t value) {
    Text("0x");
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value != 0);
    while (n > 0 && size_ < capacity_) data_[size_++] = digits[--n];
  }

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* const data_;
  const size_t capacity_;
  size_t size_ = 0;
};

// The executable: its path and load address, found once (readlink and
// dl_iterate_phdr allocate nothing; the static's guard neither).
struct Executable {
  char path[4096];
  size_t path_size;
  uintptr_t base;
};

int OnFirstObject(dl_phdr_info* info, size_t, void* argument) {
  // The first object is the executable.
  *static_cast<uintptr_t*>(argument) = info->dlpi_addr;
  return 1;
}

const Executable& TheExecutable() {
  static const Executable executable = [] {
    Executable e;
    const ssize_t n = readlink("/proc/self/exe", e.path, sizeof(e.path));
    e.path_size = n > 0 ? static_cast<size_t>(n) : 0;
    e.base = 0;
    dl_iterate_phdr(&OnFirstObject, &e.base);
    return e;
  }();
  return executable;
}

// Appends `pieces` to the file at `path` by one writev (the whole line at
// the end of the file, whoever else appends). A line that would take the
// file past the process's file-size limit is left out: the process would
// otherwise end by SIGXFSZ, which the code under watch may be testing for.
void AppendToFile(const char* path, const iovec* pieces, int count) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += pieces[i].iov_len;
  rlimit limit;
  struct stat file;
  const bool fits = getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
                    (fstat(fd, &file) == 0 &&
                     static_cast<rlim_t>(file.st_size) + bytes <= limit.rlim_cur);
  if (fits) (void)!writev(fd, pieces, count);
  close(fd);
}

// Appends the line of `stack` to the file at `path`. Keeps errno.
void AppendStackLine(const char* path, const char* kind, const char* entry_point, size_t size,
                     const Stack& stack) {
  const int saved_errno = errno;
  const Executable& executable = TheExecutable();
  // Room for the fields and every frame ("0x" and 16 digits and a comma).
  char head[256 + kStackFileFrames * 19 + 8];
  LineBuffer line(head, sizeof(head));
  line.Text(kind);
  line.Text(" pid=");
  line.Decimal(static_cast<uint64_t>(getpid()));
  line.Text(syscall(SYS_gettid) == getpid() ? " thread=main" : " thread=other");
  line.Text(" entry=");
  line.Word(entry_point);
  line.Text(" size=");
  line.Decimal(size);
  line.Text(" base=");
  line.Hex(executable.base);
  line.Text(" frames=");
  constexpr int kInnermost = kStackFileFrames - kStackFileOutermostFrames;
  for (int i = 0; i < stack.depth; ++i) {
    if (i != 0) line.Text(",");
    if (stack.elided && i == kInnermost) line.Text("...,");
    line.Hex(reinterpret_cast<uintptr_t>(stack.frames[i]));
  }
  line.Text(" exe=");
  char end[] = "\n";
  iovec pieces[3] = {{const_cast<char*>(line.data()), line.size()},
                     {const_cast<char*>(executable.path), executable.path_size},
                     {end, 1}};
  AppendToFile(path, pieces, 3);
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// The site recorder (StartRecordingSites). Process-wide, as the allocator
// it watches: set once at start, then only the table of the stacks seen
// changes, by atomic operations.

constexpr size_t kSiteSlots = size_t{1} << 18;  // 2 MiB
constexpr int kMaxProbes = 256;

struct SiteRecorder {
  // Read and written by __atomic builtins only (RecordingSites).
  bool on = false;
  std::atomic<bool> overflowed{false};
  char path[4096] = {};
  // Hashes of the stacks seen (0: a free slot), open addressing.
  std::atomic<uint64_t> seen[kSiteSlots] = {};
};

constinit SiteRecorder g_sites;

uint64_t StackHash(const Stack& stack) {
  uint64_t h = 0x9e3779b97f4a7c15u ^ static_cast<uint64_t>(stack.depth);
  for (int i = 0; i < stack.depth; ++i) {
    h ^= reinterpret_cast<uintptr_t>(stack.frames[i]);
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
  }
  return h | 1;  // never 0, the free slot
}

// True the first time `hash` is offered.
bool FirstSighting(uint64_t hash) {
  size_t slot = static_cast<size_t>(hash) & (kSiteSlots - 1);
  for (int probe = 0; probe < kMaxProbes; ++probe) {
    uint64_t held = g_sites.seen[slot].load(std::memory_order_acquire);
    if (held == hash) return false;
    if (held == 0) {
      if (g_sites.seen[slot].compare_exchange_strong(held, hash, std::memory_order_acq_rel)) {
        return true;
      }
      if (held == hash) return false;
    }
    slot = (slot + 1) & (kSiteSlots - 1);
  }
  if (!g_sites.overflowed.exchange(true)) {
    const int saved_errno = errno;
    char text[64];
    LineBuffer line(text, sizeof(text) - 1);
    line.Text("overflow pid=");
    line.Decimal(static_cast<uint64_t>(getpid()));
    line.Text("\n");
    const iovec piece = {const_cast<char*>(line.data()), line.size()};
    AppendToFile(g_sites.path, &piece, 1);
    errno = saved_errno;
  }
  return false;
}

[[gnu::noinline]] void RecordSite(const char* entry_point, size_t size) {
  ThreadState& s = t_state;
  if (s.recording) return;
  s.recording = true;
  Stack stack;
  // The innermost frame is the entry point (Fails is inlined there).
  CaptureStack(&stack);
  if (FirstSighting(StackHash(stack))) {
    AppendStackLine(g_sites.path, "site", entry_point, size, stack);
  }
  s.recording = false;
}

// Counts one allocation of the calling thread; true when it is the one to
// fail (then recorded).
[[gnu::noinline]] bool CountedAllocationFails(const char* entry_point, size_t size) {
  ThreadState& s = t_state;
  if (!s.armed || s.busy) return false;
  ++s.count;
  if (s.count != s.target) return false;
  s.busy = true;
  s.failed = true;
  FailureRecord* const record = s.record;
  record->entry_point = entry_point;
  record->size = size;
  // Skips this function: the entry point is the innermost frame.
  Stack stack;
  CaptureStack(&stack);
  record->depth = stack.depth < FailureRecord::kMaxFrames ? stack.depth : FailureRecord::kMaxFrames;
  std::memcpy(record->frames, stack.frames, sizeof(void*) * static_cast<size_t>(record->depth));
  if (const char* path = std::getenv("QUORIX_ALLOCATION_FAILURES_FILE");
      path != nullptr && *path != '\0') {
    AppendStackLine(path, "failed", entry_point, size, stack);
  }
  s.busy = false;
  return true;
}

// Whether sites are recorded. The C library allocates while
// AddressSanitizer starts, before its shadow memory is mapped: under it, the
// flag is read by a function it does not check (out of line, as it
// requires).
#ifdef QUORIX_INJECTOR_OVER_ASAN
[[gnu::noinline, gnu::no_sanitize_address]]
#else
inline
#endif
bool RecordingSites() {
  // (A builtin: std::atomic's members are functions the sanitizer checks.)
  return __atomic_load_n(&g_sites.on, __ATOMIC_RELAXED);
}

// One test for the common case, a thread that is not armed (and one more of
// a flag set once, whether sites are recorded).
inline bool Fails(const char* entry_point, size_t size) {
  if (__builtin_expect(RecordingSites(), 0)) {
    RecordSite(entry_point, size);
  }
  return __builtin_expect(t_state.armed, 0) && CountedAllocationFails(entry_point, size);
}

void* NewBlock(size_t size, const char* entry_point) {
  if (size == 0) size = 1;
  for (;;) {
    if (!Fails(entry_point, size)) {
      if (void* block = QUORIX_REAL(malloc)(size)) return block;
    }
    // As the standard operator new: the new-handler, when there is one, may
    // free memory and have the allocation tried again (a new allocation).
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AlignedNewBlock(size_t size, std::align_val_t alignment, const char* entry_point) {
  if (size == 0) size = 1;
  const size_t align = static_cast<size_t>(alignment);
  for (;;) {
    if (!Fails(entry_point, size)) {
      if (void* block = QUORIX_REAL(memalign)(align, size)) return block;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* NothrowNewBlock(size_t size, const char* entry_point) noexcept {
  try {
    return NewBlock(size, entry_point);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* NothrowAlignedNewBlock(size_t size, std::align_val_t alignment,
                             const char* entry_point) noexcept {
  try {
    return AlignedNewBlock(size, alignment, entry_point);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Out of line, so that the compiler does not pair this free with the
// operator new of a caller and warn about a mismatch.
[[gnu::noinline]] void Release(void* block) noexcept { std::free(block); }

}  // namespace

void Arm(int64_t n, FailureRecord* record) {
  ThreadState& s = t_state;
  s.armed = false;
  s.busy = false;
  s.failed = false;
  s.count = 0;
  s.target = n > 0 ? n : 0;
  s.record = record;
  s.armed = true;
}

Counts Disarm() {
  ThreadState& s = t_state;
  Counts counts;
  if (!s.armed) return counts;
  s.armed = false;
  counts.allocations = s.count;
  counts.failed = s.failed;
  s.record = nullptr;
  return counts;
}

bool IsArmed() { return t_state.armed; }

bool StartRecordingSites(const char* path) {
  const size_t length = std::strlen(path);
  if (length >= sizeof(g_sites.path)) return false;
  std::memcpy(g_sites.path, path, length + 1);
  TheExecutable();
  __atomic_store_n(&g_sites.on, true, __ATOMIC_RELEASE);
  return true;
}

std::string SymbolizedStack(const FailureRecord& record) {
  std::string text;
  for (int i = 0; i < record.depth && i < FailureRecord::kMaxFrames; ++i) {
    char line[64];
    std::snprintf(line, sizeof(line), "    @ %p ", record.frames[i]);
    text += line;
    char name[1024];
    // A return address lies just behind its call: the call's own line is
    // named by the byte before it (the innermost frame is the entry point's
    // caller, also a return address).
    const void* const pc = static_cast<const char*>(record.frames[i]) - 1;
    text += absl::Symbolize(pc, name, sizeof(name)) ? name : "(unknown)";
    text += '\n';
  }
  return text;
}

}  // namespace allocation_failure

using allocation_failure::Fails;

// The C allocation functions.
extern "C" {

void* malloc(size_t size) {
  if (Fails("malloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(malloc)(size);
}

void* calloc(size_t count, size_t size) {
  if (Fails("calloc", count * size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(calloc)(count, size);
}

void* realloc(void* block, size_t size) {
  // realloc(block, 0) frees; any other call may need a block.
  if ((size != 0 || block == nullptr) && Fails("realloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(realloc)(block, size);
}

void* reallocarray(void* block, size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}

void* memalign(size_t alignment, size_t size) {
  if (Fails("memalign", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(memalign)(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (Fails("aligned_alloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(memalign)(alignment, size);
}

int posix_memalign(void** block, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (Fails("posix_memalign", size)) return ENOMEM;
  void* const p = QUORIX_REAL(memalign)(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}

void* valloc(size_t size) {
  if (Fails("valloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(valloc)(size);
}

void* pvalloc(size_t size) {
  if (Fails("pvalloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return QUORIX_REAL(pvalloc)(size);
}

}  // extern "C"

// The global operator new and delete, every form.
using allocation_failure::AlignedNewBlock;
using allocation_failure::NewBlock;
using allocation_failure::NothrowAlignedNewBlock;
using allocation_failure::NothrowNewBlock;
using allocation_failure::Release;

void* operator new(size_t size) { return NewBlock(size, "operator new"); }
void* operator new[](size_t size) { return NewBlock(size, "operator new[]"); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return NothrowNewBlock(size, "operator new(nothrow)");
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return NothrowNewBlock(size, "operator new[](nothrow)");
}
void* operator new(size_t size, std::align_val_t alignment) {
  return AlignedNewBlock(size, alignment, "operator new(aligned)");
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return AlignedNewBlock(size, alignment, "operator new[](aligned)");
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NothrowAlignedNewBlock(size, alignment, "operator new(aligned, nothrow)");
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NothrowAlignedNewBlock(size, alignment, "operator new[](aligned, nothrow)");
}

void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(block);
}
