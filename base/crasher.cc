// A program that fails on purpose, for the tests of the crash report. It is
// linked like the evaluator, runs start-up (InitQuorix, so every flag of the
// failure handling applies) and then fails as its mode says:
//
//   crasher <mode> [flags]
//
//   segv         reads address 0x10
//   overflow     recurses without end in a thread of the thread library
//   fatal        LOG(FATAL)
//   throw        throws an exception nobody catches
//   wait         writes "ready" to standard output and waits for a signal
//   hang-hook    a final hook that never returns, then reads address 0x10
//   two-threads  reads address 0x10; while the report runs, a second thread
//                reads it as well
//   bad-sp       in a plain POSIX thread (no stack record) with an alternate
//                signal stack of its own, points the stack pointer 64 bytes
//                below the end of a readable page whose next page is not
//                mapped, and reads address 0x10
//   threads-segv four threads of the thread library ("worker-0" to
//                "worker-3"); when all run, worker-2 reads address 0x10 (the
//                report ends with the dump of every thread)
//   noop         returns 0 at once
//   check-fresh-thread
//                a thread that has never logged fails a CHECK
//   check-values fails a CHECK_EQ (whose text shows the values)
//   altstack     fills the main thread's alternate signal stack with a
//                pattern and reads address 0x10; the safe and the unsafe
//                failure callbacks write how many bytes of it were used so far
//                ("altstack used: safe <n> unsafe <n>" to descriptor 2)
//   write-core P writes its own core to the file P with WriteCoreDumpWith
//                (no fault) and prints "write-core: result=<r> errno=<e>
//                selected=<index of the compressor used, or -1>
//                thread_state=<threads the callback saw, or -1>"; before
//                that, two pages filled with a pattern (see CorePattern in
//                the tests) are mapped, and "pages: <a> <b>" gives their
//                addresses; "descriptors: <before> <after>" counts the open
//                descriptors around the call. Its flags:
//     --core_compressors=LIST  compressor entries separated by ',': the
//                        program and its arguments separated by spaces, then
//                        ":<suffix>"; an empty entry writes uncompressed
//     --core_limit_bytes=N     a length limit (not by priority)
//     --core_hooks             an extra note "QTST" of type 0x51 holding
//                        "extra note"; page a sanitized; page b dropped by
//                        the mapping filter; a thread state callback that
//                        leaves the user area out
//
// Every mode registers an unsafe failure callback that writes
// "unsafe callback ran\n" to descriptor 2.
//
// Before a mode runs, the core-dump flags prepare what a core should hold:
//   --threads=N          N threads wait in CrasherWaitingThread (blocked in
//                        read(2)); "tids: <main> <t1> ... <tN>" goes to
//                        standard output
//   --heap_mb=N          N MiB of heap, every byte written
//   --sparse_mb=N        an anonymous mapping of N MiB with every other page
//                        written (one mapping segment per page in the core)
//   --past_eof_file=F    F (created, one page long) mapped private and
//                        writable over four pages: the last three lie beyond
//                        its end
//   --burn_cpu_ms=N      N ms of CPU time spent in user mode
//   --contend            two threads contend on an absl::Mutex, a CondVar
//                        and a spin lock first (with --synch_trace_to_file
//                        and a trace period, the contention trace file is
//                        written)
//   --relro_lib=L        the shared library L loaded with dlopen (its
//                        relocated read-only table is in memory only)
//   --save_maps_to=F     copies of /proc/self/maps (F) and /proc/self/auxv
//                        (F.auxv), written last
//
// and then, right before the mode runs, the memory flags:
//   --reserve_mb=N       an out-of-memory reserve of N MiB
//                        (base/out_of_memory_reserve.h) is held
//   --exhaust_memory     the memory is used up: the address-space limit is
//                        lowered to what the process maps (the reserve
//                        included), and the heap's free blocks are taken
//                        until an allocation fails; nothing can be
//                        allocated any more but what the reserve gives back
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/coreutil.h"
#include "base/examine_stack.h"
#include "base/init_quorix.h"
#include "base/logging.h"
#include "base/out_of_memory_reserve.h"
#include "base/process_state.h"
#include "base/resource.h"
#include "base/synch_test_util.h"
#include "thread/thread.h"

// Points the stack pointer at its first argument and faults. The call-frame
// information ends the unwind in this frame: nothing above it is a frame.
extern "C" void CrasherSetStackPointerAndFault(void* stack_pointer);
asm(R"(
  .text
  .globl CrasherSetStackPointerAndFault
  .type CrasherSetStackPointerAndFault, @function
CrasherSetStackPointerAndFault:
  .cfi_startproc
  movq %rdi, %rsp
  .cfi_undefined rip
  movq 0x10, %rax
  ud2
  .cfi_endproc
  .size CrasherSetStackPointerAndFault, .-CrasherSetStackPointerAndFault
)");

ABSL_FLAG(int, threads, 0, "threads that wait while the process fails");
ABSL_FLAG(int, heap_mb, 0, "MiB of written heap");
ABSL_FLAG(int, sparse_mb, 0, "MiB of an anonymous mapping with every other page written");
ABSL_FLAG(std::string, past_eof_file, "", "a file mapped private beyond its end");
ABSL_FLAG(int, burn_cpu_ms, 0, "ms of user CPU time to spend");
ABSL_FLAG(bool, contend, false, "contend on every kind of lock before the mode runs");
ABSL_FLAG(std::string, relro_lib, "", "a shared library to load");
ABSL_FLAG(std::string, save_maps_to, "", "where to copy /proc/self/maps before the mode runs");
ABSL_FLAG(std::string, core_compressors, "", "write-core: the compressor entries");
ABSL_FLAG(int64_t, core_limit_bytes, -1, "write-core: a length limit of the core");
ABSL_FLAG(bool, core_hooks, false, "write-core: extra note, sanitized region, filter, callback");
ABSL_FLAG(int, reserve_mb, 0, "MiB of an out-of-memory reserve held while the mode fails");
ABSL_FLAG(bool, exhaust_memory, false, "use up the memory before the mode fails");

// A thread that stays blocked in read(2) on a pipe nobody writes to.
extern "C" ABSL_ATTRIBUTE_NOINLINE void* CrasherWaitingThread(void* argument) {
  auto* const tid = static_cast<std::atomic<long>*>(argument);
  int fds[2];
  if (pipe(fds) != 0) abort();
  tid->store(syscall(SYS_gettid));
  char byte;
  while (read(fds[0], &byte, 1) != 1) {
  }
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return nullptr;
}

namespace {

void Say(const char* text) { WriteToStderr(text, nullptr); }

// What the core-dump tests want the core to hold.
void PrepareCoreContents() {
  const int threads = absl::GetFlag(FLAGS_threads);
  if (threads > 0) {
    static std::atomic<long> tids[64];
    std::string line = absl::StrFormat("tids: %d", static_cast<int>(syscall(SYS_gettid)));
    for (int i = 0; i < threads && i < 64; ++i) {
      pthread_t thread;
      pthread_create(&thread, nullptr, &CrasherWaitingThread, &tids[i]);
      while (tids[i].load() == 0) usleep(1000);
      absl::StrAppendFormat(&line, " %d", tids[i].load());
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  if (const int mb = absl::GetFlag(FLAGS_heap_mb); mb > 0) {
    const size_t size = static_cast<size_t>(mb) << 20;
    char* heap = static_cast<char*>(malloc(size));
    if (heap == nullptr) abort();
    for (size_t i = 0; i < size; ++i) heap[i] = static_cast<char>(i * 7 + 1);
    // Still reachable when the process fails.
    static char* volatile kept_heap;
    kept_heap = heap;
    (void)kept_heap;
  }
  if (const int mb = absl::GetFlag(FLAGS_sparse_mb); mb > 0) {
    const size_t size = static_cast<size_t>(mb) << 20;
    const size_t page = static_cast<size_t>(getpagesize());
    char* pages = static_cast<char*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED) abort();
    for (size_t at = 0; at < size; at += 2 * page) pages[at] = 1;
  }
  if (const std::string file = absl::GetFlag(FLAGS_past_eof_file); !file.empty()) {
    const size_t page = static_cast<size_t>(getpagesize());
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<char> bytes(page, 'x');
    if (fd < 0 || write(fd, bytes.data(), page) != static_cast<ssize_t>(page)) abort();
    if (mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
      abort();
    }
    close(fd);
  }
  if (const std::string lib = absl::GetFlag(FLAGS_relro_lib); !lib.empty()) {
    if (dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      abort();
    }
  }
  if (const int ms = absl::GetFlag(FLAGS_burn_cpu_ms); ms > 0) {
    timespec used;
    volatile uint64_t spin = 0;
    do {
      for (int i = 0; i < 100000; ++i) spin = spin + 1;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    } while (used.tv_sec * 1000 + used.tv_nsec / 1000000 < ms);
  }
  if (const std::string file = absl::GetFlag(FLAGS_save_maps_to); !file.empty()) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"/proc/self/maps", file},
                                   {"/proc/self/auxv", file + ".auxv"}}) {
      FILE* in = std::fopen(from.c_str(), "r");
      FILE* out = std::fopen(to.c_str(), "w");
      if (in == nullptr || out == nullptr) abort();
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) std::fwrite(buffer, 1, n, out);
      std::fclose(in);
      std::fclose(out);
    }
  }
}

ABSL_ATTRIBUTE_NOINLINE int ReadBadAddress() {
  volatile int* const address = reinterpret_cast<volatile int*>(0x10);
  const int value = *address;
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return value;
}

ABSL_ATTRIBUTE_NOINLINE int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  const int result = Recurse(depth + 1) + frame[0];
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return result;
}

void HangForever(const ucontext_t* /*context*/) {
  while (true) pause();
}

// two-threads: the second thread waits for the report to start.
pthread_t g_second_thread;
volatile sig_atomic_t g_report_started = 0;

void* FaultWhenTheReportRuns(void*) {
  while (g_report_started == 0) usleep(1000);
  ReadBadAddress();
  return nullptr;
}

void LetTheSecondThreadFault(FailureCallbackArgs) {
  g_report_started = 1;
  // Time for the second thread to fault and report its signal.
  struct timespec wait = {1, 0};
  while (nanosleep(&wait, &wait) == -1) {
  }
}

// altstack: the stack, the pattern, and what the callbacks found.
constexpr unsigned char kPattern = 0xa5;
stack_t g_altstack;

size_t AltstackUsed() {
  const auto* bytes = static_cast<const unsigned char*>(g_altstack.ss_sp);
  size_t untouched = 0;
  while (untouched < g_altstack.ss_size && bytes[untouched] == kPattern) ++untouched;
  return g_altstack.ss_size - untouched;
}

size_t g_used_in_safe_phase = 0;

void MeasureSafePhase(FailureCallbackArgs) { g_used_in_safe_phase = AltstackUsed(); }

void ReportAltstackUse(FailureCallbackArgs) {
  char line[128];
  absl::SNPrintF(line, sizeof(line), "altstack used: safe %d unsafe %d\n", g_used_in_safe_phase,
                 AltstackUsed());
  Say(line);
}

void* FaultWithBadStackPointer(void*) {
  // Without a stack record the failure handler does not know this thread's
  // stack; an alternate stack of its own lets the signal be delivered at
  // all.
  stack_t altstack = {};
  altstack.ss_size = AlternateSignalStackSize();
  altstack.ss_sp = mmap(nullptr, altstack.ss_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (altstack.ss_sp == MAP_FAILED || sigaltstack(&altstack, nullptr) != 0) abort();
  const size_t page = static_cast<size_t>(getpagesize());
  char* const pages = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages == MAP_FAILED || munmap(pages + page, page) != 0) abort();
  CrasherSetStackPointerAndFault(pages + page - 64);
  return nullptr;
}

void UnsafeCallbackRan(FailureCallbackArgs) { Say("unsafe callback ran\n"); }

// threads-segv: the workers that are up, and the one that faults.
std::atomic<int> g_workers_up{0};

[[noreturn]] void FaultInOneOfFourThreads() {
  std::vector<std::unique_ptr<ClosureThread>> workers;
  for (int i = 0; i < 4; ++i) {
    workers.push_back(std::make_unique<ClosureThread>(
        ThreadOptions(), absl::StrFormat("worker-%d", i), [i] {
          g_workers_up.fetch_add(1);
          while (g_workers_up.load() < 4) usleep(1000);
          if (i == 2) ReadBadAddress();
          while (true) pause();
        }));
    workers.back()->Start();
  }
  while (true) pause();
}

// write-core: a page of the pattern the tests look for in the core, in a
// mapping of its own (between two inaccessible pages, read-only, so that
// no neighbour merges with it).
char* MapPatternPage(uint64_t seed) {
  const size_t page = static_cast<size_t>(getpagesize());
  char* const pages = static_cast<char*>(
      mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages == MAP_FAILED) abort();
  char* const middle = pages + page;
  if (mprotect(middle, page, PROT_READ | PROT_WRITE) != 0) abort();
  auto* const words = reinterpret_cast<uint64_t*>(middle);
  for (size_t k = 0; k < page / 8; ++k) words[k] = (k + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  if (mprotect(middle, page, PROT_READ) != 0) abort();
  return middle;
}

uintptr_t g_filtered_page = 0;
std::atomic<int> g_thread_state_count{-1};

int DropFilteredPage(uintptr_t start, uintptr_t end, uint64_t, int) {
  return start <= g_filtered_page && g_filtered_page < end ? 1 : 0;
}

void LeaveTheUserAreaOut(const CoreDumpThreadState* state, void* argument) {
  static_cast<std::atomic<int>*>(argument)->store(state->thread_count);
  *state->user_area = nullptr;
}

// The number of this process's open descriptors.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

int WriteOwnCore(const char* path) {
  char* const sanitized = MapPatternPage(0xA);
  char* const filtered = MapPatternPage(0xB);
  std::printf("pages: %p %p\n", static_cast<void*>(sanitized), static_cast<void*>(filtered));

  // The compressor list: every string lives until the core is written.
  std::vector<std::vector<std::string>> words;
  std::vector<std::string> suffixes;
  const std::string list = absl::GetFlag(FLAGS_core_compressors);
  if (!list.empty()) {
    for (absl::string_view entry : absl::StrSplit(list, ',')) {
      const size_t colon = entry.rfind(':');
      suffixes.emplace_back(colon == absl::string_view::npos ? "" : entry.substr(colon + 1));
      words.push_back(absl::StrSplit(entry.substr(0, colon), ' ', absl::SkipEmpty()));
    }
  }
  std::vector<std::vector<const char*>> argvs(words.size());
  std::vector<CoreDumpCompressor> compressors;
  for (size_t i = 0; i < words.size(); ++i) {
    for (const std::string& word : words[i]) argvs[i].push_back(word.c_str());
    argvs[i].push_back(nullptr);
    compressors.push_back({words[i].empty() ? "" : words[i][0].c_str(),
                           argvs[i].data(), suffixes[i].c_str()});
  }
  compressors.push_back({nullptr, nullptr, nullptr});

  CoreDumpParameters params;
  ClearCoreDumpParameters(&params, sizeof(params));
  const CoreDumpCompressor* selected = nullptr;
  if (!list.empty()) {
    params.compressors = compressors.data();
    params.selected_compressor = &selected;
  }
  if (const int64_t limit = absl::GetFlag(FLAGS_core_limit_bytes); limit >= 0) {
    params.flags = kCoreDumpLimited;
    params.max_length = static_cast<uint64_t>(limit);
  }
  static const char kNoteText[] = "extra note";
  const CoreDumpExtraNote note = {"QTST", 0x51, sizeof(kNoteText), kNoteText};
  const CoreDumpSanitizedRegion region = {reinterpret_cast<uintptr_t>(sanitized),
                                          reinterpret_cast<uintptr_t>(sanitized) + 4096};
  if (absl::GetFlag(FLAGS_core_hooks)) {
    params.extra_notes = &note;
    params.extra_note_count = 1;
    g_filtered_page = reinterpret_cast<uintptr_t>(filtered);
    params.mapping_filter = &DropFilteredPage;
    params.sanitized_regions = &region;
    params.sanitized_region_count = 1;
    params.thread_state_callback = &LeaveTheUserAreaOut;
    params.callback_argument = &g_thread_state_count;
  }
  const int descriptors_before = OpenDescriptors();
  errno = 0;
  const int result = WriteCoreDumpWith(&params, path);
  const int error = result == 0 ? 0 : errno;
  const int index = selected == nullptr ? -1 : static_cast<int>(selected - compressors.data());
  std::printf("write-core: result=%d errno=%d selected=%d thread_state=%d\n", result, error,
              index, g_thread_state_count.load());
  std::printf("descriptors: %d %d\n", descriptors_before, OpenDescriptors());
  std::fflush(stdout);
  return result == 0 ? 0 : 1;
}

// check-fresh-thread: the thread waits for the memory flags' set-up.
std::atomic<bool> g_check_now{false};

void* CheckWhenTold(void*) {
  while (!g_check_now.load()) usleep(1000);
  CHECK(!g_check_now.load()) << "crasher: a failed check";
  return nullptr;
}

// --exhaust_memory: see the top of the file. Logs a line first, as a
// process that serves has logged before, so the log files are there.
void ExhaustMemory() {
  LOG(INFO) << "crasher: using up the memory";
  const uint64_t mapped = MappedAddressSpace();
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(mapped);
  if (mapped == 0 || setrlimit(RLIMIT_AS, &limit) != 0) abort();
  // Kept where the compiler must assume they are used.
  [[maybe_unused]] static void* volatile taken;
  for (size_t size = size_t{1} << 20; size > 0; size /= 2) {
    void* block;
    while ((block = malloc(size)) != nullptr) taken = block;
  }
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  const std::string mode = argc > 1 ? argv[1] : "";
  RegisterFailureCallback(&UnsafeCallbackRan, nullptr, kUnsafeFailureCallback);
  PrepareCoreContents();
  if (absl::GetFlag(FLAGS_contend)) synch_testing::ContendEveryLock();
  if (mode == "noop") return 0;
  if (mode == "check-fresh-thread") {
    pthread_t thread;
    pthread_create(&thread, nullptr, &CheckWhenTold, nullptr);
  }
  std::optional<OutOfMemoryReserve> reserve;
  if (const int mb = absl::GetFlag(FLAGS_reserve_mb); mb > 0) {
    reserve.emplace(static_cast<size_t>(mb) << 20);
  }
  if (absl::GetFlag(FLAGS_exhaust_memory)) ExhaustMemory();
  if (mode == "check-fresh-thread") {
    g_check_now.store(true);
    while (true) pause();
  }
  if (mode == "segv") {
    return ReadBadAddress();
  }
  if (mode == "check-values") {
    CHECK_EQ(argc, -1) << "crasher: a failed check";
  }
  if (mode == "overflow") {
    ClosureThread thread(ThreadOptions().set_joinable(true), "overflow", [] { Recurse(0); });
    thread.Start();
    thread.Join();
    return 0;
  }
  if (mode == "fatal") {
    LOG(FATAL) << "crasher: a fatal message";
  }
  if (mode == "throw") {
    throw std::runtime_error("crasher: nobody catches this");
  }
  if (mode == "wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) pause();
  }
  if (mode == "hang-hook") {
    SetFailureFinalHook(&HangForever);
    return ReadBadAddress();
  }
  if (mode == "two-threads") {
    RegisterSafeFailureCallback(&LetTheSecondThreadFault, nullptr);
    pthread_create(&g_second_thread, nullptr, &FaultWhenTheReportRuns, nullptr);
    return ReadBadAddress();
  }
  if (mode == "bad-sp") {
    pthread_t thread;
    pthread_create(&thread, nullptr, &FaultWithBadStackPointer, nullptr);
    pthread_join(thread, nullptr);
    return 0;
  }
  if (mode == "threads-segv") FaultInOneOfFourThreads();
  if (mode == "write-core") {
    if (argc < 3) {
      std::fprintf(stderr, "usage: crasher write-core <path> [flags]\n");
      return 2;
    }
    return WriteOwnCore(argv[2]);
  }
  if (mode == "altstack") {
    if (sigaltstack(nullptr, &g_altstack) != 0 || g_altstack.ss_sp == nullptr) {
      std::fprintf(stderr, "no alternate signal stack\n");
      return 2;
    }
    memset(g_altstack.ss_sp, kPattern, g_altstack.ss_size);
    RegisterSafeFailureCallback(&MeasureSafePhase, nullptr);
    RegisterFailureCallback(&ReportAltstackUse, nullptr, kUnsafeFailureCallback);
    return ReadBadAddress();
  }
  std::fprintf(stderr, "usage: crasher segv|overflow|fatal|throw|wait|hang-hook|two-threads|"
                       "bad-sp|threads-segv|altstack|noop|write-core|check-fresh-thread|"
                       "check-values [flags]\n");
  return 2;
}
