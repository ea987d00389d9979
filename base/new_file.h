// New files for the writers of the failure path and of diagnostics (cores,
// the task status file, the contention trace, heap profiles, leak reports):
// files that go to shared directories (/tmp, /var/tmp, the log directories)
// under names anybody can predict, so another user may have planted a file,
// a symbolic link or a FIFO there beforehand.
//
//   quorix::NewFile file;
//   const long fd = quorix::OpenNewFile(path, 0600, quorix::TakenName::kFreshName, pid, &file);
//   if (quorix_raw::RawFailed(fd)) ... -fd is the error number
//   ... write to file.fd ...
//   quorix::FinishNewFile(&file);  // file.path: where the bytes are now
//   quorix::RawClose(file.fd);
//
// The rule: a writer only ever writes into a file it created itself
// (O_CREAT|O_EXCL|O_NOFOLLOW). It never truncates, never writes through and
// never follows what was at the name: a link's target, another user's file
// and a FIFO stay as they were. When the name holds a regular file of this
// process's effective user (the process's own earlier output), the new
// bytes go to a new file beside it that is renamed over the name; anything
// else at the name is either left alone and the open refused, or left alone
// and the bytes written under a fresh name beside it, as the caller asks.
//
// "Own" is decided by the owner: in a sticky directory (/tmp, /var/tmp)
// nobody else can remove or rename a file of this user, so the name still
// holds it when the rename replaces it; in a directory others may write to
// without the sticky bit the rename may replace a name that someone
// swapped in meanwhile, which removes that name but never writes into the
// file behind it.
//
// Everything here is async-signal-safe and runs in the thread lister's
// process (base/thread_lister.h): raw system calls, no heap, no locks, no
// errno (results are -errno). It is built without sanitizers or fortify
// checks, like the lister.
#ifndef BASE_NEW_FILE_H_
#define BASE_NEW_FILE_H_

#include <sys/types.h>

#include <cstddef>

namespace quorix {

// The longest path handled, with its NUL (PATH_MAX).
inline constexpr size_t kNewFilePathSize = 4096;

// Creates `path` as a new file open for writing with permission bits
// `mode` (less the umask): O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC.
// Returns the descriptor, or -EEXIST when anything is at the name (a file,
// a directory, a FIFO, a symbolic link, even a dangling one), or another
// -errno.
long CreateNewFile(const char* path, int mode);

// What OpenNewFile does when the name holds something this process may not
// replace: another user's file, a symbolic link, a FIFO, a device, a
// directory, a socket.
enum class TakenName {
  kRefuse,     // fail with -EEXIST
  kFreshName,  // create the file under a fresh name beside it
  // As kFreshName, except that a FIFO of this process's effective user is
  // a reader the user put there (a core's pipe to a collector): it is
  // opened for writing, which waits for a reader to come. The FIFO opened
  // is the one judged at the name, reached through its descriptor
  // (/proc/thread-self/fd), whatever takes the name meanwhile.
  kFreshNameOrOwnFifo,
};

// A file being written by OpenNewFile's rule. Plain data: may live on a
// signal handler's stack.
struct NewFile {
  int fd = -1;
  // Where the bytes are being written; after FinishNewFile, where they are.
  char path[kNewFilePathSize];
  // Set by OpenNewFile:
  const char* final_path = nullptr;  // the name asked for (the caller's)
  bool replacing = false;  // `path` is a new file that FinishNewFile renames over final_path
  bool fresh_name = false;  // final_path was taken by what this process may not replace
  bool own_fifo = false;  // kFreshNameOrOwnFifo: `path` is the user's own FIFO
  dev_t replaced_device = 0;  // the own file being replaced, to see it is still there
  ino_t replaced_inode = 0;
};

// Opens a new file to be written as `path` (at most kNewFilePathSize - 1
// bytes), with permission bits `mode` (less the umask):
//  - a free name: created there;
//  - the name holds a regular file of this process's effective user: a new
//    file beside it, "<path>.new" (or a fresh name after that), which
//    FinishNewFile renames over `path`;
//  - anything else at the name: kRefuse gives -EEXIST; kFreshName creates
//    "<path>.<tag>", or when that is taken too "<path>.<tag>.<6 random
//    characters>" (a few tries), and sets fresh_name. `tag` is a number the
//    caller picks (the process id, by habit).
// Returns the descriptor (also in file->fd), or -errno (-ENAMETOOLONG for
// a path that does not fit, -EEXIST when no name could be had).
// `path` must stay valid until FinishNewFile.
long OpenNewFile(const char* path, int mode, TakenName taken, unsigned long tag, NewFile* file);

// Puts the bytes in place: when OpenNewFile is replacing an own file, the
// new file is renamed over the name, provided the name still holds that
// file or nothing at all. Does not close the descriptor. Returns 0, or
// -errno when the rename could not be done; file->path then still names
// the new file, which keeps the bytes.
long FinishNewFile(NewFile* file);

// OpenNewFile with kRefuse, and a replacement put in place at once, before
// the first byte: for a file that is read while it is written (a trace, a
// report), or written by a caller that keeps only the descriptor. Returns
// the descriptor, or -errno (-EEXIST when something this process may not
// replace is at the name).
long OpenNewFileInPlace(const char* path, int mode);

// Points the symbolic link `link_path` at `target` by the same rule: a
// free name gets the link; a link or regular file of this process's
// effective user there is replaced by a new link renamed over it; anything
// else at the name (another user's link or file, a directory) is left
// alone and -EEXIST returned. 0 on success, or -errno.
long PointOwnSymlink(const char* target, const char* link_path);

}  // namespace quorix

#endif  // BASE_NEW_FILE_H_
