// Signal-safe helpers of the kernel-interface library: an environment lookup
// that does not allocate, and open, read and close that retry when a signal
// interrupts them. The kernel-interface set-up runs them at any point of the
// process's life, possibly inside a signal handler, where getenv's locking
// and stdio are not allowed.
//
// Thread-safety: any thread, also signal handlers. None of them allocates.
#ifndef KALVORN_API_BASE_UTIL_INTERNAL_H_
#define KALVORN_API_BASE_UTIL_INTERNAL_H_

#include <sys/types.h>

#include <cstddef>

namespace kalvorn::util_internal {

// The value of the environment variable `name` (the text after "name="), or
// null when it is not set. Walks the environment without copying it.
const char* signal_safe_getenv(const char* name);

// open(path, flags), repeated while it fails with EINTR. Returns the
// descriptor, or -1 with errno. Flags holding O_CREAT are a fatal error
// (raw check "(flags & O_CREAT) == 0", "O_CREAT not supported"): no mode
// is passed.
int signal_safe_open(const char* path, int flags);

// Reads until `count` bytes are in `buffer`, end of file, or an error other
// than EINTR; after a short read it polls the descriptor before reading
// again. Returns the bytes read and stores them through `bytes_read` when
// it is not null; returns -1 (errno set, 0 stored) when the first read
// fails, since then nothing was read.
ssize_t signal_safe_read(int fd, char* buffer, size_t count, ssize_t* bytes_read);

// close(fd), repeated while it fails with EINTR. Returns close's result.
int signal_safe_close(int fd);

}  // namespace kalvorn::util_internal

#endif  // KALVORN_API_BASE_UTIL_INTERNAL_H_
