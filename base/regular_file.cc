/*
 * Opens a path for reading only after a judging callback accepts its stat as a regular file (and,
 * with KernelFiles::kRefused, as one outside the kernel's pseudo file systems), then reads it
 * whole within a byte bound. ReadRegularFile opens through OpenRegularFileForReading and records
 * its errno on failure; after a successful open, its end lambda closes the descriptor and sets the
 * outcome on every path.
 */
#include "base/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/judged_open.h"
#include "base/raw_syscall.h"

int OpenRegularFileForReading(const char* path, KernelFiles kernel_files) {
  const long fd = quorix::OpenJudged(
      path, /*node_flags=*/0,
      [kernel_files](const struct stat& st, long node) -> long {
        if (!S_ISREG(st.st_mode)) return -EINVAL;
        if (kernel_files == KernelFiles::kRead) return 0;
        quorix::KernelFileSystem file_system;
        const long asked = quorix::KernelFileSystemOf(node, &file_system);
        if (quorix_raw::RawFailed(asked)) return asked;
        // Any file system other than kNone is refused with -EINVAL, the same error as a file that
        // is not regular.
        return file_system == quorix::KernelFileSystem::kNone ? 0 : -EINVAL;
      },
      [](const char* same_file) {
        return quorix_raw::RawOpenRetrying(same_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      });
  if (quorix_raw::RawFailed(fd)) {
    // The raw calls return -errno rather than setting errno, so the error is moved into errno for
    // the caller's -1.
    errno = static_cast<int>(-fd);
    return -1;
  }
  return static_cast<int>(fd);
}

RegularFileContents ReadRegularFile(const char* path, size_t max_bytes,
                                    KernelFiles kernel_files) {
  using Outcome = RegularFileContents::Outcome;
  RegularFileContents contents;
  const int fd = OpenRegularFileForReading(path, kernel_files);
  if (fd < 0) {
    // The outcome keeps its default, kNotOpened.
    contents.error = errno;
    return contents;
  }
  const auto end = [&](Outcome outcome, int error) {
    close(fd);
    contents.outcome = outcome;
    contents.error = error;
    // Only kRead keeps the bytes: kTooLarge and kReadFailed return empty bytes even after chunks
    // were appended.
    if (outcome != Outcome::kRead) contents.bytes.clear();
    return std::move(contents);
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return end(Outcome::kReadFailed, errno);
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return end(Outcome::kTooLarge, 0);
  }
  contents.bytes.reserve(static_cast<size_t>(st.st_size));
  char chunk[1 << 14];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return end(Outcome::kReadFailed, errno);
    if (n == 0) return end(Outcome::kRead, 0);
    // Checked before appending, so the bytes never exceed max_bytes, even for a file whose stat
    // size was small or 0 but that keeps giving data.
    if (contents.bytes.size() + static_cast<size_t>(n) > max_bytes) {
      return end(Outcome::kTooLarge, 0);
    }
    contents.bytes.append(chunk, static_cast<size_t>(n));
  }
}
