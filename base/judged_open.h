// Opening a file only once what it is has been judged, on the file itself.
//
// A name may lead elsewhere between a look at it and an open of it: another
// user who may write a directory on the way can swap (renameat2
// RENAME_EXCHANGE) the file at the name for a link to a device. And an open
// is no neutral look: opening a device runs its driver's open (a
// pseudo-terminal master makes a terminal, a watchdog arms), opening a named
// pipe can wait for its other end. OpenJudged opens the name as a node
// (O_PATH: no driver's open runs, no pipe waits, no lease is broken), judges
// that node on its descriptor (fstat), and only then opens that very node
// for I/O through its descriptor ("/proc/thread-self/fd/<n>"), whatever the name
// leads to by then. Nothing is ever opened by the name itself.
//
//   const long fd = quorix::OpenJudged(
//       path, /*node_flags=*/0,
//       [](const struct stat& st) -> long { return S_ISREG(st.st_mode) ? 0 : -EINVAL; },
//       [](const char* same_file) {
//         return quorix_raw::RawOpenRetrying(same_file, O_RDONLY | O_CLOEXEC);
//       });
//   if (quorix_raw::RawFailed(fd)) ... -fd is the error number
//
// Choice: where /proc is not mounted the node cannot be reached through its
// descriptor; the open through it then fails (ENOENT, from the `open` step)
// rather than fall back to the name, which would open whatever the name
// leads to by then. The callers that word failures say so (localfile.cc).
//
// Raw system calls only (base/raw_syscall.h), no errno, no locks, no heap:
// safe in a signal handler and in the core writer, whose process shares the
// memory of one whose threads are stopped.
#ifndef BASE_JUDGED_OPEN_H_
#define BASE_JUDGED_OPEN_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "base/raw_syscall.h"

namespace quorix {

// The name through which the file of an open descriptor is opened again:
// "/proc/thread-self/fd/<fd>", made in place (no heap).
//
// Choice: the calling thread's view of the descriptors rather than
// /proc/self's, which is the view of the thread group's leader: once the
// main thread has ended (a process ended by exit() from another thread),
// /proc/self/fd/ leads nowhere, while every live thread shares the table.
// /proc/thread-self needs Linux 3.17 or later.
class SameFileName {
 public:
  explicit SameFileName(long fd) {
    static constexpr char kPrefix[] = "/proc/thread-self/fd/";
    char* out = text_;
    for (const char* in = kPrefix; *in != '\0'; ++in) *out++ = *in;
    char digits[24];
    int n = 0;
    unsigned long value = fd < 0 ? 0 : static_cast<unsigned long>(fd);
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
  }
  const char* c_str() const { return text_; }

 private:
  char text_[40];
};

// Opens `path` as a node, O_PATH | O_CLOEXEC | `node_flags` (O_NOFOLLOW to
// judge a link at the name itself rather than what it leads to), retrying
// while a signal interrupts it; fstat(2)s the node; calls `judge(st)`,
// which returns 0 to go on or a negative error number that refuses the file;
// then calls `open(same_file)` with the name that opens that very node
// (SameFileName), which returns a descriptor or a negative error number.
// The node's descriptor is closed before the return; neither `judge` nor
// `open` may throw (the node's descriptor would be lost). Returns what `open`
// returned; or, from an earlier step, the node's open's or fstat's -errno,
// or the judge's refusal, `open` never called then.
template <typename Judge, typename Open>
long OpenJudged(const char* path, int node_flags, Judge&& judge, Open&& open) {
  const long node = quorix_raw::RawOpenRetrying(path, O_PATH | O_CLOEXEC | node_flags);
  if (quorix_raw::RawFailed(node)) return node;
  struct stat st;
  long result = quorix_raw::RawSyscall(SYS_fstat, node, quorix_raw::Arg(&st));
  if (!quorix_raw::RawFailed(result)) result = judge(static_cast<const struct stat&>(st));
  if (!quorix_raw::RawFailed(result)) {
    const SameFileName same_file(node);
    result = open(same_file.c_str());
  }
  quorix_raw::RawSyscall(SYS_close, node);
  return result;
}

}  // namespace quorix

#endif  // BASE_JUDGED_OPEN_H_
