// Opening a file that must be a regular file, for reading, without waiting.
//
// Readers of files named by flags, environment variables or a --procfs_prefix
// tree must not be held by what a user can plant at the name: opening a named
// pipe waits for its writer, a device such as /dev/zero never ends. This is
// the one opener they use: it judges what stands at the name before any open
// and opens only a regular file, without waiting.
//
// ReadRegularFile reads such a file whole within a bound on its bytes, for
// the readers of small files (flag files, session and task records, the
// machine's identity): a regular file can still be endless in practice (a
// sparse one of terabytes), so that its length is no bound.
//
// A regular file of the kernel's pseudo file systems (/proc/version,
// /sys/kernel/uevent_seqnum; quorix::KernelFileSystem, base/judged_open.h)
// is no stored file: the kernel makes its bytes at each read, and a read can
// act (/proc/kmsg takes the kernel's messages from the system's own
// readers). Each caller says whether it reads such files on purpose (the
// runtime's own /proc readers) or refuses them (a file a user names).
//
// Thread-safety: OpenRegularFileForReading makes system calls only and is
// async-signal-safe (the crash report's /proc readers call it from a signal
// handler); ReadRegularFile allocates, and may run on any thread.
#ifndef BASE_REGULAR_FILE_H_
#define BASE_REGULAR_FILE_H_

#include <cstddef>
#include <string>

// Whether an opener of regular files reads those of the kernel's pseudo
// file systems.
enum class KernelFiles {
  kRefused,  // refused as any file that is not regular: errno EINVAL
  kRead,     // read on purpose (/proc/self/maps, /proc/self/status)
};

// Opens `path` read-only and close-on-exec, retrying on EINTR, with
// O_NONBLOCK and O_NOCTTY, only once it is judged a regular file, on the
// file itself: the name (links followed) is opened first as a node that
// opens nothing (O_PATH: no driver's open runs, no named pipe holds the
// caller), anything but a regular file there (a named pipe, a device, a
// directory, a socket; with KernelFiles::kRefused, a file of the kernel's
// pseudo file systems, judged by its file system, fstatfs, on that node) is
// refused with errno EINVAL without being opened,
// and that very node is then opened through its descriptor
// (base/judged_open.h), whatever the name leads to by then. Returns the
// descriptor, or -1 with errno (ENOENT also where /proc is not mounted: the
// node judged is never reached through its name again).
int OpenRegularFileForReading(const char* path, KernelFiles kernel_files);

// What ReadRegularFile found.
struct RegularFileContents {
  enum class Outcome {
    kRead,        // `bytes` holds the whole file
    kNotOpened,   // OpenRegularFileForReading failed (`error`; EINVAL: not a regular file)
    kTooLarge,    // longer than the bound, by its length or by what it gave
    kReadFailed,  // a read failed (`error`)
  };
  Outcome outcome = Outcome::kNotOpened;
  int error = 0;
  std::string bytes;  // the whole file for kRead; else empty
};

// The whole regular file at `path`, opened with OpenRegularFileForReading
// (`kernel_files` as it takes it),
// when it holds at most `max_bytes` bytes: one whose length says more is
// refused before it is read, and one that gives more than its length said
// (it grew, or its length tells nothing) as soon as a read passes the
// bound. Read to its end rather than to its length, in reads of 16 KiB
// (some files, /proc/self/pagemap, refuse reads of other sizes).
RegularFileContents ReadRegularFile(const char* path, size_t max_bytes,
                                    KernelFiles kernel_files);

#endif  // BASE_REGULAR_FILE_H_
