/*
 * Signal-safe helpers that read the process environment and open, read and close files.
 * signal_safe_getenv scans the environ array in place and returns a pointer into it. The open,
 * read and close wrappers retry on EINTR. signal_safe_read also waits with poll after a short
 * read. It reports -1 only when nothing at all was read.
 */
#include "kalvorn/api/base/util_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/base/internal/raw_logging.h"

// The POSIX environment array of "name=value" strings, ending in a null entry; walked directly so
// that no lookup allocates or locks.
extern char** environ;

namespace kalvorn::util_internal {

const char* signal_safe_getenv(const char* name) {
  const size_t length = strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Both the prefix and the '=' right after it must match. Example: "QUORIX_SIGNAL_SAFE" does
    // not match "QUORIX_SIGNAL_SAFE_TEST=value", because the character at its length is '_'.
    if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      return *entry + length + 1;
    }
  }
  return nullptr;
}

int signal_safe_open(const char* path, int flags) {
  // Without O_CREAT, open needs no mode argument, which the call below never passes.
  ABSL_RAW_CHECK((flags & O_CREAT) == 0, "O_CREAT not supported");
  int fd;
  do {
    fd = open(path, flags);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

ssize_t signal_safe_read(int fd, char* buffer, size_t count, ssize_t* bytes_read) {
  size_t done = 0;
  bool failed_at_once = false;
  while (done < count) {
    const ssize_t n = read(fd, buffer + done, count - done);
    if (n == -1) {
      if (errno == EINTR) continue;
      // An error after some data keeps the partial count as the result, so the caller still sees
      // the bytes that are already in the buffer.
      failed_at_once = done == 0;
      break;
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
    if (done < count) {
      // A short read: wait until more can be read (or the descriptor ends).
      struct pollfd poll_fd = {fd, POLLIN, 0};
      // Blocks without a timeout and retries only on EINTR. Readiness or hang-up falls through to
      // the next read, which returns the data, 0 or an error.
      while (poll(&poll_fd, 1, -1) == -1 && errno == EINTR) {
      }
    }
  }
  if (bytes_read != nullptr) *bytes_read = static_cast<ssize_t>(done);
  // bytes_read gets done even on failure, which is 0 in the failing case.
  return failed_at_once ? -1 : static_cast<ssize_t>(done);
}

int signal_safe_close(int fd) {
  int result;
  do {
    result = close(fd);
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace kalvorn::util_internal
