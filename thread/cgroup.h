// Control groups as the thread library uses them: the job name of the
// process (read from "/proc/self/cgroup") and moving a thread into a
// control-group directory by writing its id into that group's "tasks" file.
//
//   std::unique_ptr<std::string> job = thread::GetCgroupJobName();
//   thread::CgroupError error;
//   if (!thread::MoveThreadToCgroup("/sys/fs/cgroup/cpu/pool/", tid, &error)) {
//     LOG(WARNING) << strerror(error.error) << ": " << error.message;
//   }
//
// Thread-safety: every function touches only files and the caller's own
// records; any thread.
#ifndef THREAD_CGROUP_H_
#define THREAD_CGROUP_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "absl/strings/string_view.h"

namespace thread {

// What a failed control-group write reports: the errno value and a message
// naming the path.
struct CgroupError {
  int error = 0;
  std::string message;
};

// The job name of the process: the last component of the path of the "job"
// controller, else of "name=job" (a trailing newline removed; a path ending
// in "/" gives an empty name). Null when the process has neither, the path
// has no "/", or the file cannot be read.
std::unique_ptr<std::string> GetCgroupJobName();

// The path of `controller` in "/proc/self/cgroup" (at most 10,240 bytes
// read). False when the file cannot be read or no line names it.
bool FindCgroupPath(absl::string_view controller, std::string* path);

// Writes `value` to `path` in one write. On failure fills `error` (errno,
// and the path appended to its message after ": " when the message is not
// empty; a short write is EINVAL with ": Could not write the full value"
// after the path) and returns false.
bool WriteCgroupFile(const std::string& path, absl::string_view value, CgroupError* error);

// WriteCgroupFile of `directory` + "tasks" with the decimal `tid` and "\n".
bool MoveThreadToCgroup(const std::string& directory, pid_t tid, CgroupError* error);

namespace cgroup_internal {
// FindCgroupPath and GetCgroupJobName on the text of a cgroup file.
bool FindCgroupPathInText(absl::string_view text, absl::string_view controller,
                          std::string* path);
std::unique_ptr<std::string> JobNameFromText(absl::string_view text);
}  // namespace cgroup_internal

}  // namespace thread

#endif  // THREAD_CGROUP_H_
