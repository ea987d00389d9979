// The local file system back end of the file layer.
//
// The module initialiser "localfile" (after "file") registers the one
// LocalFileFactory under the name "local-file"; file::Open reaches it for
// relative paths and for every absolute path that no other file system
// claims. Callers use the File interface:
//
//   File* f;
//   RETURN_IF_ERROR(file::Open("/data/netlist.pb.txt", "r", &f, file::Defaults()));
//   absl::Cord contents;
//   absl::Status read = f->Read(&contents, 1 << 20, file::AllowPartialReadsOptions());
//   absl::Status closed = f->Close(file::Defaults());  // f is gone either way
//
// A LocalFile is a stdio stream over an open(2) descriptor: sequential reads
// and writes go through the stream's buffer, positional ones (PRead, PWrite)
// use pread/pwrite on the descriptor and leave the stream's position alone.
// Every blocking system call runs inside a potentially blocking region of the
// calling thread's scheduling domain.
//
// Failures come back as statuses. A file also keeps the last system error of
// its seeks, writes, positional reads, mappings and opening as a sticky
// status in the "file" error space (GetCurrentErrorMessage/Code, ClearError).
//
// Thread-safety: a LocalFile is used by one caller at a time; only its sticky
// status is locked. A LocalProcFile (paths under /proc/) serialises its
// positional reads. The factory is shared by every thread.
#ifndef FILE_LOCALFILE_LOCALFILE_H_
#define FILE_LOCALFILE_LOCALFILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "absl/flags/declare.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "file/base/filestat.h"
#include "file/base/options.pb.h"

// Largest buffer of one read pass (values below 65536 act as 65536); it also
// bounds the fragments of the cords that reads produce.
ABSL_DECLARE_FLAG(int64_t, localfile_max_read_buffer_size);
// Pass "b"/"t" mode strings to fopen instead of parsing them (read at every
// open).
ABSL_DECLARE_FLAG(bool, localfile_forward_binary_mode_flag);

namespace file::localfile {

// The local back end's conversion of a system error number: ENAMETOOLONG is
// NOT_FOUND (context + ": " + the system's text), EBADF is INTERNAL
// (context + ": File descriptor unexpectedly closed"), any other number what
// util::ErrnoToStatus gives; an UNKNOWN result is logged ("Converted posix
// error N to UNKNOWN", at most once every 5 seconds in the process). 0 gives
// OK. Thread-safe.
absl::Status LocalErrnoToStatus(int error, absl::string_view context);

// Fills `*out` from the stat record `st` of `path`, as stat, lstat or fstat
// returned it (`result`, and `error` its errno when it failed). A failure is
// "Stat failed for " + path: NOT_FOUND for ENOTDIR, else LocalErrnoToStatus.
// On success with a null `out`: OK. Otherwise `*out` gets the length, mtime
// (seconds) and properties.mtime_nsecs (nanoseconds, held at the int64
// range), attributes 32 when the sticky bit is set (else 0), st_mode as the
// mode and the inode number as the version; with STAT_OWNER in
// options.stat().statmask (the default asks for everything) the owner's user
// name (the decimal uid when it has none), with STAT_GROUP the group name
// (the decimal gid when unknown), both through the cached user database.
absl::Status FillFileStat(int result, int error, absl::string_view path, const struct stat& st,
                          FileStat* out, const Options& options);

// Tells the kernel that the pages of `stream`'s file in [start, end), both
// rounded down to pages (a negative start counts as 0), are not needed.
// Nothing when the range is empty. A refused advice (a pipe, say) is ignored:
// dropping pages is only an economy.
void DropPageCache(FILE* stream, int64_t start, int64_t end);

}  // namespace file::localfile

#endif  // FILE_LOCALFILE_LOCALFILE_H_
