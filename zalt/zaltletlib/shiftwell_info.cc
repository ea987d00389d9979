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
  // descriptor (ReadRegularFile): a FIFO would hold the caller in open() or
  // read(), and the size of a directory or device says nothing about what
  // a read gives. Read to the end rather than trust the size: the file may
  // change while it is read, and a short read must not pass for the whole
  // identifier. The bytes read are bounded: a file longer than any
  // identifier (a sparse one of terabytes, say) is unreadable.
  RegularFileContents contents =
      ReadRegularFile(path.c_str(), kMaxSessionFileBytes, KernelFiles::kRefused);
  if (contents.outcome != RegularFileContents::Outcome::kRead) return unreadable;
  return std::move(contents.bytes);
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
