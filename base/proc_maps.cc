#include "base/proc_maps.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/logging.h"

ProcMapsIterator::ProcMapsIterator(pid_t pid, char* buffer)
    : buffer_(buffer != nullptr ? buffer : new char[kBufferSize]),
      owns_buffer_(buffer == nullptr) {
  if (pid == 0) pid = getpid();
  const int buf_size = static_cast<int>(kBufferSize);
  const int ret = snprintf(buffer_, kBufferSize, "/proc/%d/task/%d/maps", pid, pid);
  RAW_CHECK(ret < buf_size, "Output truncated.");
  do {
    fd_ = open(buffer_, O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  buffer_[0] = '\0';
}

ProcMapsIterator::~ProcMapsIterator() {
  if (fd_ >= 0) close(fd_);
  if (owns_buffer_) delete[] buffer_;
}

bool ProcMapsIterator::Refill() {
  if (at_eof_ || fd_ < 0) return false;
  memmove(buffer_, buffer_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  if (end_ == kBufferSize - 1) {
    // A line longer than the buffer: its bytes so far are dropped and the
    // rest, which does not parse, is skipped as a line of its own.
    end_ = 0;
  }
  ssize_t n;
  do {
    n = read(fd_, buffer_ + end_, kBufferSize - 1 - end_);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    end_ += static_cast<size_t>(n);
    return true;
  }
  // End of the file (or a read error): clear the rest and end the last line.
  at_eof_ = true;
  memset(buffer_ + end_, 0, kBufferSize - end_);
  if (end_ == 0) return false;
  buffer_[end_++] = '\n';
  return true;
}

bool ProcMapsIterator::Next(uint64_t* start, uint64_t* end, char** permissions, uint64_t* offset,
                            int64_t* inode, char** filename) {
  for (;;) {
    char* line = buffer_ + begin_;
    char* newline = static_cast<char*>(memchr(line, '\n', end_ - begin_));
    if (newline == nullptr) {
      if (!Refill()) return false;
      continue;
    }
    *newline = '\0';
    begin_ = static_cast<size_t>(newline - buffer_) + 1;

    unsigned long long s, e, off;
    long long ino;
    unsigned major, minor;
    int name_at = -1;
    if (sscanf(line, "%llx-%llx %4s %llx %x:%x %lld %n", &s, &e, permissions_, &off, &major,
               &minor, &ino, &name_at) != 7) {
      continue;
    }
    if (start != nullptr) *start = s;
    if (end != nullptr) *end = e;
    if (permissions != nullptr) *permissions = permissions_;
    if (offset != nullptr) *offset = off;
    if (inode != nullptr) *inode = ino;
    if (filename != nullptr) *filename = name_at >= 0 ? line + name_at : newline;
    return true;
  }
}
