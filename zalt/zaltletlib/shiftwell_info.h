// The migration session of a task that the process supervisor's migration
// support runs: whether the process runs under it, and the session files
// that it keeps next to the task's working directory.
//
//   if (zalt::RunningUnderShiftwell()) { ... }
//   std::string session = zalt::GetShiftwellSessionUid();  // "" outside a session
//
// Session files live in the parent of the directory named by
// SHIFTWELL_KARROW_WORKING_DIR; "session.uid" holds the session identifier,
// the whole file byte for byte.
//
// Thread-safety: every function may be called from any thread; they read the
// environment with getenv and keep no state.
#ifndef ZALT_ZALTLETLIB_SHIFTWELL_INFO_H_
#define ZALT_ZALTLETLIB_SHIFTWELL_INFO_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace zalt {

// True when RUNNING_UNDER_SHIFTWELL is exactly "true".
bool RunningUnderShiftwell();

// The whole content of the session file `name`, that is of
// $SHIFTWELL_KARROW_WORKING_DIR + "/../" + name. An empty string, and no file
// read, when the variable is unset or empty. A file that cannot be opened,
// is not a regular file (checked on the opened file, without blocking, so a
// FIFO fails at once), holds more than kMaxSessionFileBytes or cannot be
// read to its end is INTERNAL "can't read '" + name + "' - started or
// restored by old Karrow code?".
absl::StatusOr<std::string> ReadShiftwellSessionFile(absl::string_view name);

// The most bytes of a session file read.
// Choice: 1 MiB, as for a flag file: an identifier is a few dozen bytes,
// and one of 100,000 bytes still reads whole.
inline constexpr size_t kMaxSessionFileBytes = size_t{1} << 20;

// The session identifier, ReadShiftwellSessionFile("session.uid"). When that
// fails, the status is logged at WARNING (at most once a minute) and the
// identifier is empty: the caller is a task-information request, which must
// not end the process.
std::string GetShiftwellSessionUid();

}  // namespace zalt

#endif  // ZALT_ZALTLETLIB_SHIFTWELL_INFO_H_
