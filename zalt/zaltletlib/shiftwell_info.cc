#include "zalt/zaltletlib/shiftwell_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "base/logging.h"

namespace zalt {

bool RunningUnderShiftwell() {
  const char* value = std::getenv("RUNNING_UNDER_SHIFTWELL");
  return value != nullptr && std::strcmp(value, "true") == 0;
}

absl::StatusOr<std::string> ReadShiftwellSessionFile(absl::string_view name) {
  const char* dir = std::getenv("SHIFTWELL_KARROW_WORKING_DIR");
  if (dir == nullptr || *dir == '\0') return std::string();
  const std::string path = absl::StrCat(dir, "/../", name);
  const absl::Status unreadable = absl::InternalError(
      absl::StrCat("can't read '", name, "' - started or restored by old Karrow code?"));
  // Opened without blocking and refused unless regular: a FIFO would hold
  // the caller in open() or read(), and the size of a directory or device
  // says nothing about what a read gives.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unreadable;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unreadable;
  }
  // Read to the end rather than trust the size: the file may change while it
  // is read, and a short read must not pass for the whole identifier.
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return unreadable;
    }
  }
  ::close(fd);
  return content;
}

std::string GetShiftwellSessionUid() {
  absl::StatusOr<std::string> uid = ReadShiftwellSessionFile("session.uid");
  if (!uid.ok()) {
    LOG_EVERY_N_SEC(WARNING, 60) << uid.status();
    return std::string();
  }
  return *std::move(uid);
}

}  // namespace zalt
