// Pieces of the local back end that its tests reach directly. Not for other
// callers: file::Open and the LocalFile operations are the interface.
#ifndef FILE_LOCALFILE_LOCALFILE_INTERNAL_H_
#define FILE_LOCALFILE_LOCALFILE_INTERNAL_H_

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/judged_open.h"
#include "base/scheduling/kernel_timeout.h"
#include "file/localfile/localfile.h"
#include "strings/memblock.h"

namespace file::localfile::internal {

// errno after a failed call, or EIO when the call left it 0: a failed call
// must never turn into an OK status.
inline int FailureErrno() { return errno != 0 ? errno : EIO; }

// OpenFlagsForMode's answer for a mode string the table does not parse.
inline constexpr int kUnparsedMode = -1;

// The open(2) flags of an fopen-style mode string: "r", "w" or "a", alone or
// followed by "b", "t", "+", "b+", "+b", "t+" or "+t" ("+" adds reading or
// writing, "b" and "t" change nothing). With `forward_binary_mode` only the
// letter alone and the letter followed by "+" are parsed, so strings with
// "b" or "t" go to fopen unchanged. Every other string gives kUnparsedMode.
// Pure; thread-safe.
int OpenFlagsForMode(absl::string_view mode, bool forward_binary_mode);

// OK when `pattern` is empty or compiles as the synchronous-name pattern
// (POSIX extended, REG_NOSUB); otherwise INVALID_ARGUMENT "Bad RE
// \"<pattern>\": <regerror text>". The start-up check of --osync_files_re
// (REGISTER_FLAG_VALUE_CHECK). Pure; thread-safe.
absl::Status CheckSyncPattern(absl::string_view pattern);

// Compiles --osync_files_re into the process's synchronous-name pattern
// unless a pattern was compiled already or the flag is empty. A pattern that
// does not compile ends the process: FATAL "Bad RE \"<pattern>\": <error>"
// (only a value set in code gets here: start-up refuses a bad one).
// Called by NewLocalFileFactory; the pattern is never freed or recompiled.
void CompileSyncPatternOnce();

// Whether a synchronous-name pattern exists and matches `name`. Thread-safe
// once CompileSyncPatternOnce has returned.
bool MatchesSyncPattern(const char* name);

// The status a local file records as its sticky error for `error` in
// `context`: ErrnoToStatus(error, context) in the "file" space, so its message
// starts "canonical: ". 0 gives OK.
absl::Status StickyStatusFromErrno(int error, absl::string_view context);

// The read-only shared mapping of [position, position + size) of `fd`, as a
// block that covers exactly that range and unmaps when destroyed; the mapping
// starts at the page below `position`. Null when the range is not wholly
// inside the file's current size (pages past the end raise SIGBUS when read)
// or cannot be described (a negative start or length, or an end past the
// int64 range: logged at ERROR). Null with *mmap_error set to mmap's error
// when the mapping fails (logged at INFO "Mmap error"); *mmap_error is 0 in
// every other case.
std::unique_ptr<strings::MemBlock> MapFileRange(int fd, int64_t position, int64_t size,
                                                int* mmap_error);

// Test seam: the pwrite(2) that positional writes call. Null restores the
// system's.
using PwriteFunction = ssize_t (*)(int fd, const void* buffer, size_t count, off_t offset);
void SetPwriteForTesting(PwriteFunction pwrite_function);

// Test seam: the readdir(3) of the callback match and of ListLocalDirectory
// (not of the legacy glob match). Null restores the system's.
using ReaddirFunction = struct dirent* (*)(DIR* dir);
void SetReaddirForTesting(ReaddirFunction readdir_function);

// Test seam: the glob(3) of the legacy match, called with the match's own
// flags, error callback and result record. Null restores the system's.
using GlobFunction = int (*)(const char* pattern, int flags,
                             int (*error_callback)(const char* path, int error),
                             glob_t* result);
void SetGlobForTesting(GlobFunction glob_function);

// Test seam: how long an in-place save waits for a lock that another
// process holds on its file before it fails (5 seconds in production). Zero
// or less restores that bound. Thread-safe; read when each save locks.
void SetInPlaceLockWaitForTesting(absl::Duration wait);

// Tries of one wait again after short pauses, the first 2 ms, each twice
// the last up to 50 ms, until `bound` (from the making, on the steady
// clock) runs out: a wait that ends at once costs little, and a long one
// looks about twenty times a second. Allocates nothing.
class GrowingPauses {
 public:
  explicit GrowingPauses(absl::Duration bound);
  // Sleeps the next pause (cut to what is left of the bound) in a
  // potentially blocking region; false, at once, when nothing is left.
  bool Pause();

 private:
  base::scheduling::KernelTimeout deadline_;
  absl::Duration pause_;
};

// How long the local back end waits on the other end of a pipe: for a
// reader to open a named pipe opened for writing (StreamOpenWait); once
// open, for the whole transfer, from the open to the last byte read or
// written (StreamTransferWait), and within it for each read or write to
// move a byte (StreamProgressWait). 60 seconds each in production; see
// localfile.cc.
absl::Duration StreamOpenWait();
absl::Duration StreamTransferWait();
absl::Duration StreamProgressWait();

// Whether the descriptor `fd`, whose fstat record is `st`, reads or writes
// at the pace of another party: a pipe (named or not), a socket, a
// character device whose reads or writes can wait (a terminal, a
// pseudo-terminal nobody reads, a serial line, a device of messages that
// waits for the next), and a file of the kernel's own file systems (proc,
// sysfs, debugfs, tracefs), which are made as they are read and some of
// which wait for events (/proc/kmsg, trace_pipe). The back end keeps such
// a descriptor non-blocking and bounds its reads and writes by
// StreamTransferWait from the open, and each by StreamProgressWait. Asks
// only the descriptor (fstatfs for a regular file), never a name.
//
// Choice: the memory devices (major 1: /dev/null, /dev/zero, /dev/full,
// /dev/random, /dev/urandom and the like) never wait, and are read and
// written through the stream's buffer as before, so that their failures
// keep their texts ("fflush: No space left on device" from /dev/full);
// /dev/kmsg (1:11), whose reads wait for the next message, is a peer
// stream. Every other character device is one: which of them can wait is
// not known from outside. A block device is not: poll says nothing of it
// (it is always ready) and its reads wait for the device only; nor is a
// regular file of any other file system, whose reads wait for its device
// only (a network or user-space file system that stops answering holds a
// read in the kernel, where no bound of ours reaches).
bool IsPeerStream(const struct stat& st, int fd);

// How a peer stream's failures name it: "pipe", "socket", "terminal" (a
// character device that isatty(fd) calls one), "device" or "file".
const char* PeerStreamNoun(const struct stat& st, int fd);

// What OpenWithinBound found.
struct BoundedOpen {
  int fd = -1;     // open, O_NONBLOCK set; -1 on failure
  int error = 0;   // on failure, the errno of the last try
  // On a failure after the bound ran out, what did not come in time, as the
  // failure's text says it ("no reader opened the named pipe"); else null.
  const char* awaited = nullptr;
};

// What OpenWithinBound waits for.
enum class OpenWaitsFor {
  // A reader of a named pipe opened for writing, and a lease.
  kReaderOrLease,
  // A lease only: a named pipe with no reader fails at once (ENXIO), for an
  // open of a name that must still be a regular file (a save in place).
  kLeaseOnly,
};

// openat(directory, name, flags | O_NONBLOCK, mode), which never waits for
// another process, tried again with GrowingPauses up to StreamOpenWait
// while it fails for want of one: a named pipe opened for writing with no
// reader (ENXIO while the name is a FIFO; not with kLeaseOnly), and a file
// on which another process holds a lease that the open has asked it to give
// up (EWOULDBLOCK). A named pipe opened for reading opens at once; its first
// read waits for the writer (StreamProgressWait), and the whole transfer
// ends within StreamTransferWait of the open. Allocates nothing.
//
// EWOULDBLOCK also comes from a device or a file system daemon that
// refuses an open as busy; it is waited for the same way. When the bound
// runs out on it, `awaited` says only what is known: a lease where
// /proc/locks lists one on the file, else that none is listed there (the
// open tried once more after that look, in case a lease had just gone),
// or neither where the list cannot be read.
BoundedOpen OpenWithinBound(int directory, const char* name, int flags, mode_t mode,
                            OpenWaitsFor waits_for = OpenWaitsFor::kReaderOrLease);

// OpenWithinBound of the very file that the O_PATH descriptor `node` stands
// for, through that descriptor ("/proc/thread-self/fd/<node>",
// base/judged_open.h)
// rather than by a name, which may lead elsewhere by now: for a node judged
// on its descriptor before it is opened. O_NOFOLLOW in `flags` is dropped
// (the node is no link, and the way to it is one the kernel must follow).
// Without /proc the open fails with ENOENT (JudgedNodeUnreachable). Allocates
// nothing.
BoundedOpen OpenNodeWithinBound(int node, int flags, mode_t mode,
                                OpenWaitsFor waits_for = OpenWaitsFor::kReaderOrLease);

// The failure of an open of a node that was judged but could not be
// reached through its descriptor (/proc/thread-self/fd is not there):
// FAILED_PRECONDITION "open failed for <name>: /proc is not mounted, and a
// file is opened only through the descriptor it was judged on".
//
// Choice: nothing is opened then, rather than the name opened again, which
// could lead to something else (a device) by then; the failure says why,
// not "No such file or directory" of a file that is there.
absl::Status JudgedNodeUnreachable(absl::string_view name);

// The refusal of a file of the kernel's pseudo file system `file_system`
// (as OpenLocalInput refuses an input, and a save refuses to write one in
// place); InputDevice::kNone for kNone.
InputDevice KernelFileRefusal(quorix::KernelFileSystem file_system);

// A bound as the failures tell it: whole seconds as "60s", else as
// absl::FormatDuration has it ("300ms").
std::string BoundText(absl::Duration bound);

// The failure of an open whose wait ran out: `failed`, the open's plain
// failure, as DEADLINE_EXCEEDED with ": <awaited> within <bound>" after its
// text.
absl::Status OpenWaitedTooLong(const absl::Status& failed, const char* awaited);

// Test seams: the bounds of waits on a pipe's other end (above). Zero or
// less restores the production bound. Thread-safe; the open and progress
// bounds are read at each wait, the transfer bound when a pipe is opened.
void SetStreamOpenWaitForTesting(absl::Duration wait);
void SetStreamTransferWaitForTesting(absl::Duration wait);
void SetStreamProgressWaitForTesting(absl::Duration wait);

}  // namespace file::localfile::internal

#endif  // FILE_LOCALFILE_LOCALFILE_INTERNAL_H_
