// Memory set aside while the process runs and given back when it runs out,
// so that what it does last (an out-of-memory message, a fatal message, the
// crash report) finds room.
//
//   OutOfMemoryReserve reserve(size_t{8} << 20);  // before the stretch
//   ...                                           // the stretch runs out:
//   reserve.Release();
//   LOG(FATAL) << "Out of memory in ...";
//
// A reserve is one private anonymous mapping, readable and writable, that
// nothing touches: it holds address space (the RLIMIT_AS limit, `ulimit -v`)
// and commit charge (strict overcommit) but no physical memory. Release
// unmaps it, so that the allocator and the mappings of the failure path
// (the symbolizer's arena, the core writer's) can take its room. Unmapping
// is a system call, so a reserve can be given back in a signal handler,
// which could not free() a heap block.
//
// Every reserve that holds its mapping is entered in a process-wide table of
// kMaxOutOfMemoryReserves entries. The failure handler (FailureSignalHandler,
// base/process_state.h) and a FATAL log message (base/logging.h) call
// ReleaseOutOfMemoryReserves at their very start, so the report has room
// even when the process ran out where no owner gave its reserve back. A
// reserve made while the table is full is not entered: its owner still
// releases it, the failure path does not.
//
// Thread-safety: a reserve belongs to one thread, its owner, which makes,
// releases and destroys it. ReleaseOutOfMemoryReserves may run at any time
// on any thread, at once with the owners, and in a signal handler: it is
// async-signal-safe (atomic exchanges and munmap). A reserve that it gave
// back is given back once; the owner's Release then does nothing.
#ifndef BASE_OUT_OF_MEMORY_RESERVE_H_
#define BASE_OUT_OF_MEMORY_RESERVE_H_

#include <cstddef>
#include <cstdint>

// The entries of the table of reserves that the failure path releases.
inline constexpr int kMaxOutOfMemoryReserves = 16;

class OutOfMemoryReserve {
 public:
  // Maps `bytes` (rounded up to whole pages) and enters them in the table.
  // When the mapping fails (the memory is not there to set aside), the
  // reserve holds nothing and the process goes on without it (held() is
  // false). Never throws.
  explicit OutOfMemoryReserve(size_t bytes);
  OutOfMemoryReserve(const OutOfMemoryReserve&) = delete;
  OutOfMemoryReserve& operator=(const OutOfMemoryReserve&) = delete;
  // Release().
  ~OutOfMemoryReserve();

  // Gives the memory back (unmaps it) unless that was done before, by the
  // owner or by ReleaseOutOfMemoryReserves, and leaves the table's entry.
  // Async-signal-safe.
  void Release();

  // Whether the reserve still holds its memory: neither its owner nor the
  // failure path has released it, and its mapping did not fail.
  bool held() const;

 private:
  // The mapping, as a table entry holds it (see the .cc); 0 when none.
  uint64_t mapping_ = 0;
  // Its entry in the table, -1 when not entered.
  int entry_ = -1;
};

// Gives back every reserve entered in the table. Called by the failure path
// at its start (and by tests). Async-signal-safe; never waits.
void ReleaseOutOfMemoryReserves();

// Whether a mapping of `bytes` can be made now: one is made as the
// allocators make theirs (private, anonymous, readable and writable) and
// unmapped at once. The failure path asks before it uses memory that comes
// from mappings (the symbolizer's arena, which ends the process when a
// mapping fails). Async-signal-safe.
bool CanMapMemory(size_t bytes);

#endif  // BASE_OUT_OF_MEMORY_RESERVE_H_
