#include "base/sysinfo.h"

#include <atomic>
#include <cstdint>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/numbers.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"

namespace {
// Nanoseconds since the epoch; the lowest value means "not recorded".
std::atomic<int64_t> g_start_time_ns{std::numeric_limits<int64_t>::min()};
}  // namespace

void RecordProcessStartTime() {
  g_start_time_ns.store(absl::ToUnixNanos(absl::Now()), std::memory_order_relaxed);
}

absl::Time GetProcessStartTime() {
  const int64_t ns = g_start_time_ns.load(std::memory_order_relaxed);
  if (ns == std::numeric_limits<int64_t>::min()) return absl::InfinitePast();
  return absl::FromUnixNanos(ns);
}

int ReadProcFileToString(const char* spec, int pid, size_t max_size, std::string* output) {
  output->clear();
  const std::string path =
      absl::StrReplaceAll(spec, {{"%d", std::to_string(pid == 0 ? getpid() : pid)}});
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  output->resize(max_size);
  size_t total = 0;
  while (total < max_size) {
    const ssize_t n = read(fd, output->data() + total, max_size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      output->clear();
      return -1;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  output->resize(total);
  return static_cast<int>(total);
}

bool IsBeingTraced() {
  std::string status;
  if (ReadProcFileToString("/proc/self/status", 0, 16384, &status) < 0) return false;
  const size_t at = status.find("TracerPid:");
  if (at == std::string::npos) return false;
  absl::string_view rest = absl::string_view(status).substr(at + 10);
  rest = rest.substr(0, rest.find('\n'));
  long tracer = 0;
  return absl::SimpleAtoi(rest, &tracer) && tracer != 0;
}
