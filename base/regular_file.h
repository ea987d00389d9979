// Opening a file that must be a regular file, for reading, without waiting.
//
// Readers of files named by flags, environment variables or a --procfs_prefix
// tree must not be held by what a user can plant at the name: opening a named
// pipe waits for its writer, a device such as /dev/zero never ends. This is
// the one opener they use: it opens without waiting and keeps the descriptor
// only for a regular file.
//
// Thread-safety: system calls only; async-signal-safe (the crash report's
// /proc readers call it from a signal handler).
#ifndef BASE_REGULAR_FILE_H_
#define BASE_REGULAR_FILE_H_

// Opens `path` read-only and close-on-exec, retrying on EINTR, with
// O_NONBLOCK (a named pipe at the path does not hold the caller in open)
// and O_NOCTTY (a terminal at the path never becomes the process's
// controlling terminal, whose hang-up would end it). What was opened is
// judged on the descriptor (fstat), never on the name: anything but a
// regular file (a named pipe, a device, a directory, a socket) is closed
// again and refused with errno EINVAL. Returns the descriptor, or -1 with
// errno.
int OpenRegularFileForReading(const char* path);

#endif  // BASE_REGULAR_FILE_H_
