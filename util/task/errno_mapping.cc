/*
 * Builds the status through absl's errno mapping, then lets the status library capture a stack
 * trace and append a fixed source location.
 */
#include "util/task/errno_mapping.h"

#include "util/task/status_library.h"

namespace util {

absl::Status ErrnoToStatus(int errno_value, absl::string_view message) {
  absl::Status status = absl::ErrnoToStatus(errno_value, message);
  status_library::MaybeCaptureStackTrace(&status);
  status_library::AppendSourceLocation(&status, SourceLocation{"util/task/errno_mapping.cc", 14});
  return status;
}

}  // namespace util
