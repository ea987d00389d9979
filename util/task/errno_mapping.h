// Statuses from errno values.
#ifndef UTIL_TASK_ERRNO_MAPPING_H_
#define UTIL_TASK_ERRNO_MAPPING_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace util {

// The canonical status of `errno_value` (the status library's mapping):
// message + ": " + the system's text for the value; records the location
// util/task/errno_mapping.cc:14. errno 0 gives OK.
absl::Status ErrnoToStatus(int errno_value, absl::string_view message);

}  // namespace util

#endif  // UTIL_TASK_ERRNO_MAPPING_H_
