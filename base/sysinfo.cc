/*
 * Records and reports the process start time, returns process and thread ids, and reads /proc
 * files through paths built by FormatProcPath. OpenProcFile is where both readers,
 * ReadProcFileToString and ReadProcFileToBuffer, open their file; each then loops over
 * ReadRetrying until it reaches its size limit or the end of the file, and closes the descriptor
 * on every way out. ScanProcFile matches the lines of an open stdio file against a keyword
 * followed by an sscanf format, and keeps a mutex-guarded map that caps logged failures per
 * keyword. GetSeccompMode and IsBeingTraced open /proc/self/status themselves, and IsBeingTraced
 * parses it with TracerPidFromStatus.
 */
#include "base/sysinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>

#include "absl/base/const_init.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/proc_maps.h"
#include "base/regular_file.h"

namespace {
// Nanoseconds since the epoch; the lowest value means "not recorded".
std::atomic<int64_t> g_start_time_ns{std::numeric_limits<int64_t>::min()};

// Failed scans per keyword: each keyword logs its first three failures.
ABSL_CONST_INIT absl::Mutex g_scan_failures_mu(absl::kConstInit);
// Allocated on the first failure and never freed. Keys are copies of the keyword text, so a
// keyword passed at different addresses still shares one count.
std::map<std::string, int32_t>* g_scan_failures ABSL_GUARDED_BY(g_scan_failures_mu) = nullptr;

// Room for a formatted path; FormatProcPath aborts instead of truncating when a path does not fit.
constexpr int kPathSize = 4096;

// Repeats a read that a signal interrupted before any data arrived. Returns -1 with errno set for
// any other error, 0 at end of file, or a count that may be shorter than `size`.
ssize_t ReadRetrying(int fd, char* buffer, size_t size) {
  ssize_t got;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

void RecordProcessStartTime() {
  // Relaxed ordering is enough because only this one value is published, not other memory written
  // before it.
  g_start_time_ns.store(absl::ToUnixNanos(absl::Now()), std::memory_order_relaxed);
}

absl::Time GetProcessStartTime() {
  const int64_t ns = g_start_time_ns.load(std::memory_order_relaxed);
  // The sentinel means RecordProcessStartTime never ran, so no real time is ever reported for that
  // case.
  if (ns == std::numeric_limits<int64_t>::min()) return absl::InfinitePast();
  return absl::FromUnixNanos(ns);
}

pid_t GetPid() { return getpid(); }

// Calls the system call directly instead of a library wrapper.
pid_t GetTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string StrErrorWithCode(int error) {
  char buffer[256];
  // The GNU form returns the text, in `buffer` or a static string.
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  // For example, ENOENT gives "No such file or directory [2]".
  return absl::StrCat(text, " [", error, "]");
}

int OpenProcFile(const char* path_format, int pid) {
  char path[kPathSize];
  FormatProcPath(path_format, pid, path, sizeof(path));
  const int fd = OpenRegularFileForReading(path, KernelFiles::kRead);
  if (fd < 0 && VLOG_IS_ON(2)) {
    // Saved before the string formatting and logging below, which may overwrite errno.
    const int error = errno;
    ABSL_RAW_LOG(INFO, "%s: Error opening file %s for reading: %s", path_format, path,
                 StrErrorWithCode(error).c_str());
  }
  return fd;
}

int ReadProcFileToString(const char* path_format, int pid, size_t max_size,
                         std::string* output) {
  if (output == nullptr) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "output != nullptr", "output cannot be null");
  }
  // Grows the string first so the reads can write straight into its storage.
  output->resize(max_size);
  const int fd = OpenProcFile(path_format, pid);
  if (fd < 0) {
    // Swapping with an empty temporary also releases the storage grown above, so a failure leaves
    // no capacity behind.
    std::string().swap(*output);
    return -1;
  }
  size_t total = 0;
  while (total < max_size) {
    const ssize_t got = ReadRetrying(fd, output->data() + total, max_size - total);
    if (got < 0) {
      close(fd);
      std::string().swap(*output);
      return -1;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  close(fd);
  output->resize(total);
  // After a short file, this gives back the unused part of the `max_size` bytes reserved above.
  output->shrink_to_fit();
  return static_cast<int>(total);
}

int ReadProcFileToBuffer(const char* path_format, int pid, char* buffer, int max_size) {
  if (buffer == nullptr) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "buf != nullptr", "buf cannot be null");
  }
  if (max_size <= 0) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "max_size > 0", "max_size must be > 0");
  }
  const int fd = OpenProcFile(path_format, pid);
  if (fd < 0) {
    buffer[0] = '\0';
    return -1;
  }
  int total = 0;
  while (total < max_size) {
    const ssize_t got = ReadRetrying(fd, buffer + total, static_cast<size_t>(max_size - total));
    if (got < 0) {
      close(fd);
      buffer[0] = '\0';
      return -1;
    }
    if (got == 0) break;
    total += static_cast<int>(got);
  }
  close(fd);
  // When the file fills all `max_size` bytes, the last byte is overwritten by the NUL. With
  // `max_size` 1, one byte is read, total drops to 0, and an empty text is returned.
  if (total == max_size) --total;  // room for the NUL
  buffer[total] = '\0';
  return total;
}

bool ScanProcFile(FILE* file, const char* keyword, const char* format, va_list arguments,
                  bool quiet_if_missing) {
  constexpr int kScanFormatSize = 1024;
  char scan_format[kScanFormatSize];
  // With a format, "VmRSS:" and " %ld kB" become "VmRSS:  %ld kB\n". Without one, the spec becomes
  // "<keyword>%4095[^\n]", which captures the rest of the line, leading blanks included.
  const int format_length =
      format != nullptr
          ? std::snprintf(scan_format, kScanFormatSize, "%s %s\n", keyword, format)
          : std::snprintf(scan_format, kScanFormatSize, "%s%%%d[^\n]", keyword, 4095);
  if (format_length < 0 || format_length >= kScanFormatSize) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "snprintf(scanfspec, scanfspec_size, \"%s %s\\n\", keyword, format) < "
                 "scanfspec_size",
                 "spec was too long");
  }
  char line[4096];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    va_list copy;
    va_copy(copy, arguments);
    // The argument list is copied for each line because vsscanf consumes its va_list. Only a
    // result of exactly one conversion counts as a match.
    const int converted = std::vsscanf(line, scan_format, copy);
    va_end(copy);
    if (converted == 1) return true;
  }
  // Both are read right after fgets returns null: end of file and a read error both stop the loop,
  // and only ferror tells them apart.
  const int error = errno;
  const bool read_error = std::ferror(file) != 0;
  {
    absl::MutexLock lock(&g_scan_failures_mu);
    if (g_scan_failures == nullptr) g_scan_failures = new std::map<std::string, int32_t>;
    // Counts 0, 1 and 2 go on to be logged; from the fourth failure on, nothing is logged. Quiet
    // failures also advance the count.
    if ((*g_scan_failures)[keyword]++ > 2) return false;
  }
  if (read_error) {
    LOG(ERROR) << keyword << ": Error while reading: " << StrErrorWithCode(error);
  } else if (!quiet_if_missing) {
    LOG(ERROR) << keyword << ": not found";
  }
  return false;
}

bool ScanProcFile(FILE* file, bool quiet_if_missing, const char* keyword, const char* format,
                  ...) {
  va_list arguments;
  va_start(arguments, format);
  const bool found = ScanProcFile(file, keyword, format, arguments, quiet_if_missing);
  va_end(arguments);
  return found;
}

bool GetSeccompMode() {
  FILE* file = std::fopen("/proc/self/status", "re");
  // A status file that cannot be opened is reported as filtering on.
  if (file == nullptr) return true;
  int mode = 0;
  const bool found = ScanProcFile(file, /*quiet_if_missing=*/true, "Seccomp:", " %d", &mode);
  std::fclose(file);
  // A missing "Seccomp:" line counts as off.
  return found && mode != 0;
}

namespace sysinfo_internal {

long TracerPidFromStatus(absl::string_view status) {
  static constexpr absl::string_view kKey = "TracerPid:";
  size_t at = 0;
  for (;;) {
    at = status.find(kKey, at);
    if (at == absl::string_view::npos) return -1;
    // A match in the middle of a line, such as after "Name:\t", is skipped by continuing the
    // search past it.
    if (at == 0 || status[at - 1] == '\n') break;
    at += kKey.size();
  }
  size_t i = at + kKey.size();
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  // A key with no digits after the blanks, as in "TracerPid:\t\n", has no value.
  if (i == status.size() || !absl::ascii_isdigit(status[i])) return -1;
  long value = 0;
  for (; i < status.size() && absl::ascii_isdigit(status[i]); ++i) {
    // Stops before value * 10 + 9 could pass LONG_MAX, so a value of 23 digits yields -1 instead
    // of overflowing.
    if (value > (std::numeric_limits<long>::max() - 9) / 10) return -1;
    value = value * 10 + (status[i] - '0');
  }
  return value;
}

}  // namespace sysinfo_internal

// The whole status file, not a fixed first part of it: with a long process
// name the TracerPid line moves, and a line cut at the end of the part read
// would look like a tracer.
bool IsBeingTraced() {
  int fd;
  do {
    fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A status file that cannot be opened reads as not traced.
  if (fd < 0) return false;
  constexpr size_t kMaxStatus = 4096;
  char text[kMaxStatus];
  size_t total = 0;
  while (total < kMaxStatus) {
    const ssize_t got = ReadRetrying(fd, text + total, kMaxStatus - total);
    // A read error is handled like end of file, and whatever was read so far is parsed.
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  close(fd);
  return sysinfo_internal::TracerPidFromStatus(absl::string_view(text, total)) > 0;
}
