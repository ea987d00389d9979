// The heap leak checker, and the project's leak-check interface.
//
// The checker finds heap objects that the program can no longer reach when
// it ends. It is off unless "--heap_check=true" is on the command line,
// early (within its first 8,191 bytes: it is read before any static
// constructor runs, not from flag files). Then it hooks every allocation
// and free of the process from before the static constructors (an entry of
// the program's .preinit_array runs HeapCheckerEarlyStart), records each
// live allocation with its call stack, and at exit stops every other
// thread, scans their stacks and registers, the global data and the
// registered roots, and reports the heap objects nobody can reach: a report
// in the log, a heap-profile file, a text report and an XML test result
// (with the test variables set), and exit code 66.
//
// It needs the allocator's hooks (base/malloc_hook.h). The programs of a
// build without sanitizers run on the allocator's minimal library
// (QUORIX_USE_TCMALLOC, on by default there). A program that does not (the
// sanitizer builds, or a build with the option off) cannot be checked:
// start-up with --heap_check=true logs the one WARNING line "Heap leak
// checker cannot hook this program's allocator; heap checking stays off"
// and the process goes on unchecked.
//
// The leak-check interface below is what code calls to say that memory is
// kept on purpose: an object that is never freed, a range whose words hold
// live pointers, a scope whose allocations are never leaks. Code calls these
// functions, never a leak checker directly, so that every checker the
// process may run hears of it:
//   - the heap leak checker, when it is active;
//   - the sanitizer's leak checker, in builds with AddressSanitizer;
//   - otherwise absl's leak-check interface (which does nothing in a build
//     of absl without a leak checker).
//
// Example:
//   static Registry* registry = quorix::IgnoreLeak(new Registry);
//   {
//     quorix::LeakCheckDisabler disabler;  // allocations here are never leaks
//     ...
//   }
//
// Thread-safety: any thread. The interface allocates nothing from the
// process allocator.
#ifndef BASE_HEAP_CHECKER_H_
#define BASE_HEAP_CHECKER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "absl/base/internal/spinlock.h"
#include "absl/debugging/leak_check.h"
#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::optional<bool>, heap_check);
ABSL_DECLARE_FLAG(bool, heap_check_before_constructors);
ABSL_DECLARE_FLAG(bool, heap_check_after_destructors);
ABSL_DECLARE_FLAG(bool, heap_check_ignore_global_live);
ABSL_DECLARE_FLAG(bool, heap_check_identify_leaks);
ABSL_DECLARE_FLAG(bool, heap_check_ignore_thread_live);
ABSL_DECLARE_FLAG(int64_t, heap_check_max_pointer_offset);
ABSL_DECLARE_FLAG(bool, heap_check_run_under_gdb);
ABSL_DECLARE_FLAG(int32_t, heap_check_delay_seconds);

namespace quorix {

// One named leak check. The process has one, "_main_", made by start-up
// when the checker is active and checked once at exit (DoMainHeapCheck).
//
// Thread-safety: every member may be called from any thread. Lock order: a
// checker's own lock, then the process-wide checker lock, then the memory
// region map's lock.
class HeapLeakChecker {
 public:
  // Whether checking is on (from the early start until it is turned off).
  static bool IsActive();

  // The main checker "_main_": started without a snapshot, so every
  // unreachable allocation counts at exit, unless
  // --heap_check_before_constructors=false.
  HeapLeakChecker();
  HeapLeakChecker(const HeapLeakChecker&) = delete;
  HeapLeakChecker& operator=(const HeapLeakChecker&) = delete;

  // Receives one NUL-terminated block of report text.
  using LeakPrinter = void (*)(void* context, const char* text);
  struct Printer {
    LeakPrinter print;
    void* context;
    void operator()(const char* text) const { print(context, text); }
  };
  // The raw log's ERROR line.
  static Printer GetDefaultPrinter();

  // Scans for live objects and reports the leaks through `printer`: false
  // when leaks were found, true when none were or no check could be made.
  bool CheckForLeaks(Printer printer);
  // CheckForLeaks of the main checker; true when there is none.
  static bool CheckWholeProgram(Printer printer);
  // The whole-program check at exit, at most once: false when it was not
  // due, true when nothing leaked. Leaks end the process with _exit(66).
  static bool DoMainHeapCheck();
  // Whether the whole-program check is still going to run.
  static bool WholeProgramCheckPending();

  // Totals of the last check's leaks.
  int64_t BytesLeaked() const { return inuse_bytes_increase_; }
  int64_t ObjectsLeaked() const { return inuse_allocs_increase_; }

  // The heap object containing `ptr` (found back to the largest object
  // seen) and what it points to are never reported, until it is freed. An
  // address in no heap object is an ERROR line.
  static void IgnoreObject(const void* ptr);
  // The words of [ptr, ptr + size) are roots in every later check.
  static void AddRootRange(const void* ptr, size_t size);
  // Undoes AddRootRange for exactly that range: FATAL when it was not
  // registered.
  static void RemoveRootRange(const void* ptr, size_t size);

  // While one lives, the calling thread's allocations are never reported.
  // Scopes nest; destroy on the thread that made it. Counts even while
  // checking is off.
  class ThreadDisabler {
   public:
    ThreadDisabler();
    ~ThreadDisabler();
    ThreadDisabler(const ThreadDisabler&) = delete;
    ThreadDisabler& operator=(const ThreadDisabler&) = delete;

   private:
    int* counter_;
  };

  // How many allocations the checker's private arena holds (tests).
  static int InternalAllocationCountForTesting();

  // The file printer of the whole-program check: the text report under
  // $TEST_UNDECLARED_OUTPUTS_DIR and the XML test result $XML_OUTPUT_FILE,
  // each opened at its printer's first text, written with raw system calls.
  class FileLeakPrinter {
   public:
    FileLeakPrinter() = default;
    ~FileLeakPrinter();
    FileLeakPrinter(const FileLeakPrinter&) = delete;
    FileLeakPrinter& operator=(const FileLeakPrinter&) = delete;
    Printer GetProcessPrinter();
    Printer GetXmlPrinter();
    // Closes both files; the XML file gets its trailer first.
    void Close();

   private:
    friend class HeapLeakChecker;
    static void PrintToProcessFile(void* self, const char* text);
    static void PrintToXmlFile(void* self, const char* text);
    std::optional<int> process_fd_;
    std::optional<int> xml_fd_;
  };

 private:
  void StartCheck(const char* name, bool take_start_snapshot);

  absl::base_internal::SpinLock lock_;
  char* name_ = nullptr;
  void* start_snapshot_ = nullptr;  // HeapProfileTable::AllocationSnapshot
  bool has_checked_ = false;
  int64_t inuse_bytes_increase_ = 0;
  int64_t inuse_allocs_increase_ = 0;
  bool (*symbolizer_)(const void* pc, char* out, int out_size);
};

// Marks the heap object that starts at `ptr` as kept on purpose: it and
// what it points to are never reported. A null pointer is ignored.
void DoIgnoreLeak(const void* ptr);

// Returns `ptr` after marking it as kept on purpose (see DoIgnoreLeak).
template <typename T>
T* IgnoreLeak(T* ptr) {
  DoIgnoreLeak(ptr);
  return ptr;
}

// Registers [ptr, ptr + size) as a range whose words are roots: heap objects
// they point to are live. Undo with UnRegisterLivePointers(ptr, size).
void RegisterLivePointers(const void* ptr, size_t size);
void UnRegisterLivePointers(const void* ptr, size_t size);

// While an object of this class lives, the calling thread's allocations are
// never reported as leaks. Scopes nest. Must be destroyed on the thread that
// made it.
class LeakCheckDisabler {
 public:
  LeakCheckDisabler();
  ~LeakCheckDisabler();
  LeakCheckDisabler(const LeakCheckDisabler&) = delete;
  LeakCheckDisabler& operator=(const LeakCheckDisabler&) = delete;

 private:
  absl::LeakCheckDisabler absl_disabler_;
  HeapLeakChecker::ThreadDisabler heap_checker_disabler_;
};

// Which writable mappings the checker scans as global data: every one but
// the device mappings ("/dev/..." other than "/dev/zero" and files under
// "/dev/shm/"), whose memory may not be plain memory.
bool HeapCheckerScansMapping(const char* filename);

}  // namespace quorix

// The early start, at the first entry of the .preinit_array after the
// program-header snapshot (base/preinit.cc): reads the raw command line and
// installs the hooks when it holds "--heap_check=".
void HeapCheckerEarlyStart();

// The checker's start-up stage, run once by start-up: keeps the checker on
// (with --heap_check=true) or turns it off for good, and arms the check at
// exit.
void StartHeapLeakChecker();

#endif  // BASE_HEAP_CHECKER_H_
