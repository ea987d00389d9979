#include "zalt/zaltletlib/shiftwell_info.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "base/regular_file.h"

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
  // Opened without blocking and refused unless regular, as judged on the
  // descriptor (OpenRegularFileForReading): a FIFO would hold the caller in
  // open() or read(), and the size of a directory or device says nothing
  // about what a read gives.
  const int fd = OpenRegularFileForReading(path.c_str());
  if (fd < 0) return unreadable;
  // Read to the end rather than trust the size: the file may change while it
  // is read, and a short read must not pass for the whole identifier. The
  // bytes read are bounded: a file longer than any identifier (a sparse one
  // of terabytes, say) is unreadable, found by the read that passes the
  // bound.
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      if (content.size() + static_cast<size_t>(n) > kMaxSessionFileBytes) {
        ::close(fd);
        return unreadable;
      }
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
