// The entries of every program's .preinit_array: what must run before any
// static initialiser, in the order of this table. The C library honours
// such entries only in executables, so every program links this file
// (QUORIX_PROGRAM_LIBRARIES, cmake/quorix.cmake), and it holds the whole
// table: one array keeps the order fixed whatever the link order. A check
// that must come first (the processor's instruction sets, before any code
// built for them runs) goes in front of the snapshot.
//
// A sanitizer runtime puts its own initialisation into the array ahead of
// these (its object comes first on the link line).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "base/preinit.h"
#include "base/program_header_cache.h"

// The heap leak checker's early start (base/heap-checker.h), referenced
// weakly: programs that do not link the runtime (the static drivers of the
// program-header cache) have no checker.
void HeapCheckerEarlyStart() __attribute__((weak));

namespace {

// Writes a short line (a page at most) to standard error, only when it takes
// bytes within 0.1 s: nothing runs before main that could write it for this
// thread within a bound, and a pipe that nobody reads would hold the start
// for good. A pipe with room for a page takes such a line whole.
void SayAtPreinit(const char* line, size_t length) {
  pollfd descriptor = {STDERR_FILENO, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&descriptor, 1, 100);
  } while (ready < 0 && errno == EINTR);
  if (ready == 1 && (descriptor.revents & POLLOUT) != 0) {
    (void)!write(STDERR_FILENO, line, length);
  }
}

// The standard descriptors found closed at start, one bit per descriptor
// (bit 0: standard input). Written only by the first entry of the table,
// before any thread exists; read by StandardDescriptorClosedAtStart. The
// one record of the start-up's own findings, not a setting: nothing changes
// it afterwards.
unsigned g_closed_at_start = 0;

// Opens /dev/null (read and write) on each of the standard descriptors 0, 1
// and 2 that is closed. A program started with them closed (by a daemon that
// closed its own) would hand them out to the first files and sockets it
// opens, since each open takes the lowest free descriptor: the evaluator's
// connection to its controller would become descriptor 2, and everything
// written to standard error (log lines, the allocator's failure lines, crash
// reports) would reach the controller as replies. So this is the first entry
// of the table: it runs before every static constructor and module
// initialiser, some of which open files and keep them. Only the dynamic
// loader and a sanitizer runtime's own initialisation run earlier, and they
// keep no descriptor open. Allocates nothing.
// Which descriptors it opened is recorded (g_closed_at_start) before the
// first is opened, for the programs that must tell a closed output from one
// the user pointed at /dev/null (base/preinit.h).
// Choice: when /dev/null cannot be opened (a chroot without it), the program
// cannot keep its output from whatever it opens next, so it ends at once
// with exit status 1, saying so on standard error when that is open.
void OpenClosedStandardStreamsAtPreinit(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    g_closed_at_start |= 1u << fd;
    // Every lower descriptor is open by now, so the lowest free one is `fd`.
    int opened;
    do {
      opened = open("/dev/null", O_RDWR);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
      if (fcntl(STDERR_FILENO, F_GETFD) != -1) {
        char line[] = "standard descriptor ? is closed and /dev/null cannot be opened in its place\n";
        line[sizeof("standard descriptor ") - 1] = static_cast<char>('0' + fd);
        SayAtPreinit(line, sizeof(line) - 1);
      }
      _exit(1);
    }
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// The least stack size limit (RLIMIT_STACK, `ulimit -s`) the main thread
// needs to start and serve: start-up and the failure handler use some tens
// of KiB at their deepest (more in a sanitized build). Below it the process
// would die by SIGSEGV in start-up, before any handler could report, so it
// says so and exits with status 1 at once. The other threads' stacks are
// sized by the thread library and do not depend on this limit.
constexpr rlim_t kLeastMainThreadStackBytes = rlim_t{512} << 10;

void CheckStackLimitAtPreinit(int /*argc*/, char** argv, char** /*envp*/) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= kLeastMainThreadStackBytes) {
    return;
  }
  char line[512];
  const int length = std::snprintf(
      line, sizeof(line),
      "%s: the stack size limit (ulimit -s) of %llu KiB is too small to start; at least %llu "
      "KiB is needed\n",
      argv != nullptr && argv[0] != nullptr ? argv[0] : "program",
      static_cast<unsigned long long>(limit.rlim_cur >> 10),
      static_cast<unsigned long long>(kLeastMainThreadStackBytes >> 10));
  if (length > 0) {
    SayAtPreinit(line, static_cast<size_t>(length) < sizeof(line) ? static_cast<size_t>(length)
                                                                  : sizeof(line) - 1);
  }
  _exit(1);
}

// The program headers' snapshot for the stack unwinder.
void TakeProgramHeaderSnapshotAtPreinit(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  TakeProgramHeaderSnapshot();
}

// The heap leak checker installs its hooks here when the command line asks
// for it, before any constructor allocates; earlier allocations are not
// recorded.
void HeapCheckerEarlyStartAtPreinit(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  if (&HeapCheckerEarlyStart != nullptr) HeapCheckerEarlyStart();
}

using PreinitEntry = void (*)(int argc, char** argv, char** envp);

// Aligned as one entry: the linker places the array right after the
// entries of objects linked before it (a sanitizer runtime's), and a larger
// alignment, which the compiler would give an array of this size, leaves a
// null entry in between.
[[gnu::used, gnu::section(".preinit_array"), gnu::aligned(sizeof(PreinitEntry))]]
PreinitEntry kPreinitEntries[] = {
    &OpenClosedStandardStreamsAtPreinit,
    &CheckStackLimitAtPreinit,
    &TakeProgramHeaderSnapshotAtPreinit,
    &HeapCheckerEarlyStartAtPreinit,
};

}  // namespace

namespace base {

bool StandardDescriptorClosedAtStart(int fd) {
  return fd >= 0 && fd <= 2 && (g_closed_at_start & (1u << fd)) != 0;
}

}  // namespace base
