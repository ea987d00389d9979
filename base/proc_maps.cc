/*
 * Reads and formats process memory maps. FormatProcPath builds /proc paths and puts in front the
 * prefix from the procfs_prefix flag. Each flag update publishes that prefix as an immutable copy,
 * so readers take it without locking. ProcMapsIterator formats a task's maps path into its buffer
 * and opens it; each NextExt call then refills the buffer as needed and parses one line into the
 * caller's outputs. FormatLine writes such a line back, and ApplyFileMappingHint asks the
 * symbolizer for a file mapping hint.
 */
#include "base/proc_maps.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "absl/base/const_init.h"
#include "absl/debugging/internal/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "base/heap-checker.h"
#include "base/logging.h"
#include "base/regular_file.h"

namespace {

// The prefix as the readers see it: an immutable NUL-terminated copy behind
// an atomic pointer, null for none. A reader (a signal handler, a thread
// whose peers are stopped) loads the pointer and never waits; each update
// publishes a fresh copy and keeps the old ones, which a reader may still
// be using, for the life of the process.
std::atomic<const char*> g_procfs_prefix{nullptr};
ABSL_CONST_INIT absl::Mutex g_procfs_prefix_update_mu(absl::kConstInit);

void PublishProcfsPrefix(const std::string& prefix) {
  absl::MutexLock lock(&g_procfs_prefix_update_mu);
  if (prefix.empty()) {
    g_procfs_prefix.store(nullptr, std::memory_order_release);
    return;
  }
  // The copies are never freed, because a reader may still hold any of them; IgnoreLeak keeps the
  // leak checker from reporting them.
  char* copy = quorix::IgnoreLeak(new char[prefix.size() + 1]);
  std::memcpy(copy, prefix.c_str(), prefix.size() + 1);
  g_procfs_prefix.store(copy, std::memory_order_release);
}

[[noreturn]] void OutputTruncated() {
  ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "snprintf(buf, buf_size, spec, pid, pid) < buf_size",
               "Output truncated.");
  __builtin_unreachable();
}

}  // namespace

ABSL_FLAG(std::string, procfs_prefix, "",
          "string to prepend to /proc filenames opened via OpenProcFile")
    .OnUpdate([] { PublishProcfsPrefix(absl::GetFlag(FLAGS_procfs_prefix)); });

int FormatProcPath(const char* path_format, int pid, char* buffer, int size) {
  // A pid of 0 means this process; the pid fills both %d of a task path.
  if (pid == 0) pid = getpid();
  int copied = 0;
  // Only paths under /proc get the prefix. With prefix /chroot, pid 42 and /proc/%d/task/%d/maps,
  // the buffer gets /chroot/proc/42/task/42/maps and 21 is returned: the length of the formatted
  // part, without the prefix.
  if (std::strncmp(path_format, "/proc", 5) == 0) {
    if (const char* prefix = g_procfs_prefix.load(std::memory_order_acquire)) {
      const size_t length = std::strlen(prefix);
      // The formatted part needs at least its NUL after the prefix.
      if (length >= static_cast<size_t>(size)) OutputTruncated();
      std::memcpy(buffer, prefix, length);
      copied = static_cast<int>(length);
    }
  }
  const int room = size - copied;
  const int formatted = std::snprintf(buffer + copied, room, path_format, pid, pid);
  // A path that does not fit, with its NUL, ends the process.
  if (formatted < 0 || formatted >= room) OutputTruncated();
  return formatted;
}


namespace quorix {

// With no buffer given, one of kBufferSize bytes is allocated and freed by the destructor.
ProcMapsIterator::ProcMapsIterator(pid_t pid, char* buffer)
    : buffer_(buffer != nullptr ? buffer : new char[kBufferSize]),
      owned_buffer_(buffer != nullptr ? nullptr : buffer_),
      line_start_(buffer_),
      text_end_(buffer_),
      next_line_(buffer_),
      buffer_end_(buffer_ + kBufferSize - 1),
      pid_(pid) {
  // The path is formatted into the buffer itself, and the buffer is then emptied. If the open
  // fails, fd_ is negative and every Next returns false. buffer_end_ lies one byte short of the
  // end so that the sentinel newline always fits.
  FormatProcPath("/proc/%d/task/%d/maps", pid, buffer_, static_cast<int>(kBufferSize));
  fd_ = OpenRegularFileForReading(buffer_, KernelFiles::kRead);
  buffer_[0] = '\0';
}

ProcMapsIterator::~ProcMapsIterator() {
  if (fd_ >= 0) close(fd_);
  delete[] owned_buffer_;
}

bool ProcMapsIterator::Next(uint64_t* start, uint64_t* end, char** permissions, uint64_t* offset,
                            int64_t* inode, char** filename) {
  return NextExt(start, end, permissions, offset, inode, filename, nullptr);
}

bool ProcMapsIterator::NextExt(uint64_t* start, uint64_t* end, char** permissions,
                               uint64_t* offset, int64_t* inode, char** filename,
                               uint64_t* device) {
  if (fd_ < 0) return false;
  for (;;) {
    line_start_ = next_line_;
    char* newline = static_cast<char*>(std::memchr(line_start_, '\n', text_end_ - line_start_));
    if (newline == nullptr) {
      // Move the partial line to the front and read behind it until the
      // buffer is full or the file ends; a read error ends the file.
      const size_t partial = static_cast<size_t>(text_end_ - line_start_);
      std::memmove(buffer_, line_start_, partial);
      line_start_ = buffer_;
      text_end_ = buffer_ + partial;
      ssize_t got = 0;
      // Reading stops when the buffer is full, the file ends or kMaxProcFileBytes have been read
      // in all.
      while (text_end_ < buffer_end_ && bytes_read_ < kMaxProcFileBytes) {
        const size_t room = static_cast<size_t>(
            std::min<uint64_t>(buffer_end_ - text_end_, kMaxProcFileBytes - bytes_read_));
        do {
          got = read(fd_, text_end_, room);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) break;
        text_end_ += got;
        bytes_read_ += static_cast<uint64_t>(got);
      }
      if (text_end_ < buffer_end_) std::memset(text_end_, 0, buffer_end_ - text_end_);
      // The sentinel ends the last line, or a line longer than the buffer.
      *text_end_ = '\n';
      newline = static_cast<char*>(std::memchr(line_start_, '\n', text_end_ + 1 - line_start_));
    }
    *newline = '\0';
    // A line ended by the sentinel leaves next_line_ on it, so the next call finds no newline and
    // refills. A line longer than the buffer is cut there, and its rest is read as a line of its
    // own.
    next_line_ = newline < text_end_ ? newline + 1 : newline;

    unsigned long long s = 0, e = 0, off = 0;
    long long ino = 0;
    unsigned major = 0, minor = 0;
    int name_at = -1;
    // %4s takes at most four permission characters, and %n, which is not counted among the seven
    // conversions, gives the offset where the name starts after the spaces.
    if (std::sscanf(line_start_, "%llx-%llx %4s %llx %x:%x %lld %n", &s, &e, permissions_, &off,
                    &major, &minor, &ino, &name_at) != 7) {
      if (text_end_ == buffer_) return false;  // nothing left: the end of the file
      continue;                                // a malformed line
    }
    if (start != nullptr) *start = s;
    if (end != nullptr) *end = e;
    if (permissions != nullptr) *permissions = permissions_;
    if (offset != nullptr) *offset = off;
    if (inode != nullptr) *inode = ino;
    // The name points into the buffer, so it holds only until the next call; a line with no name
    // gives the empty string at the line's end.
    if (filename != nullptr) {
      *filename = name_at >= 0 && line_start_ + name_at <= newline ? line_start_ + name_at : newline;
    }
    if (device != nullptr) *device = makedev(major, minor);
    return true;
  }
}

int ProcMapsIterator::FormatLine(char* buffer, int size, uint64_t start, uint64_t end,
                                 const char* permissions, uint64_t offset, int64_t inode,
                                 const char* filename, uint64_t device) {
  // Characters past a short text count as missing.
  const size_t given = permissions != nullptr ? std::strlen(permissions) : 0;
  // Missing characters become NUL, so a short text yields dashes, but a missing fourth character
  // counts as private: r-x gives r-xp, and rw-s gives rw--.
  const auto at = [&](size_t i) { return i < given ? permissions[i] : '\0'; };
  const char r = at(0) == 'r' ? 'r' : '-';
  const char w = at(1) == 'w' ? 'w' : '-';
  const char x = at(2) == 'x' ? 'x' : '-';
  const char p = given > 3 && at(3) != 'p' ? '-' : 'p';
  // The device is printed as device / 256 and device % 256.
  const int length =
      absl::SNPrintF(buffer, size, "%08x-%08x %c%c%c%c %08x %02x:%02x %-11d %s\n", start, end, r,
                     w, x, p, offset, device / 256, device % 256, inode,
                     filename != nullptr ? filename : "");
  // Returns 0 on error or when the line does not fit in `size`.
  return length >= 0 && length < size ? length : 0;
}

bool ProcMapsIterator::ApplyFileMappingHint(uint64_t* start, uint64_t* end, uint64_t* offset,
                                            const char** filename) {
  const void* hint_start = reinterpret_cast<const void*>(*start);
  const void* hint_end = reinterpret_cast<const void*>(*end);
  uint64_t hint_offset = 0;
  const char* hint_name = nullptr;
  // The hint may replace all four values; on failure they are left as given.
  if (!absl::debugging_internal::GetFileMappingHint(&hint_start, &hint_end, &hint_offset,
                                                    &hint_name)) {
    return false;
  }
  *start = reinterpret_cast<uintptr_t>(hint_start);
  *end = reinterpret_cast<uintptr_t>(hint_end);
  *offset = hint_offset;
  *filename = hint_name;
  return true;
}

}  // namespace quorix
