/*
 * Finds a controller's path and the job name in the text of /proc/self/cgroup, and writes values
 * into control-group files, reporting failures in CgroupError. The parsers take text so that they
 * can run without the file; the readers fetch the file, with its size capped, and hand the text
 * over. MoveThreadToCgroup is WriteCgroupFile on the directory's tasks file.
 */
#include "thread/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/sysinfo.h"

namespace thread {
namespace {

// Read cap for /proc/self/cgroup.
constexpr size_t kMaxCgroupFileBytes = 10240;

// Puts ": " before the path only when the message already holds text.
void AppendPath(CgroupError* error, const std::string& path) {
  if (!error->message.empty()) error->message += ": ";
  error->message += path;
}

}  // namespace

namespace cgroup_internal {

bool FindCgroupPathInText(absl::string_view text, absl::string_view controller,
                          std::string* path) {
  // Each line is id:controllers:path with comma-separated controllers. For example,
  // "4:cpu,cpuacct:/a:b" with controller "cpuacct" gives "/a:b".
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    // Only the first two colons separate fields: a path may hold ":" itself.
    std::vector<absl::string_view> pieces = absl::StrSplit(line, absl::MaxSplits(':', 2));
    // A line with fewer than three fields ends the search with false, even if a later line would
    // match. The empty piece after a final newline ends only a search that had already found
    // nothing.
    if (pieces.size() < 3) return false;
    for (absl::string_view name : absl::StrSplit(pieces[1], ',')) {
      if (name == controller) {
        *path = std::string(pieces[2]);
        return true;
      }
    }
  }
  return false;
}

std::unique_ptr<std::string> JobNameFromText(absl::string_view text) {
  std::string path;
  if (!FindCgroupPathInText(text, "job", &path) && !FindCgroupPathInText(text, "name=job", &path)) {
    return nullptr;
  }
  if (!path.empty() && path.back() == '\n') path.pop_back();
  const size_t slash = path.rfind('/');
  // A path with no "/" gives null. Otherwise the name is what follows the last "/": "/jobs/web"
  // gives "web", and "/" gives "".
  if (slash == std::string::npos) return nullptr;
  return std::make_unique<std::string>(path.substr(slash + 1));
}

}  // namespace cgroup_internal

bool FindCgroupPath(absl::string_view controller, std::string* path) {
  std::string text;
  if (ReadProcFileToString("/proc/self/cgroup", 0, kMaxCgroupFileBytes, &text) < 0) return false;
  return cgroup_internal::FindCgroupPathInText(text, controller, path);
}

std::unique_ptr<std::string> GetCgroupJobName() {
  std::string text;
  if (ReadProcFileToString("/proc/self/cgroup", 0, kMaxCgroupFileBytes, &text) < 0) return nullptr;
  return cgroup_internal::JobNameFromText(text);
}

bool WriteCgroupFile(const std::string& path, absl::string_view value, CgroupError* error) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error->error = errno;
    AppendPath(error, path);
    return false;
  }
  const ssize_t written = write(fd, value.data(), value.size());
  // errno is saved before close, which may change it.
  const int write_errno = errno;
  close(fd);
  if (written < 0) {
    error->error = write_errno;
    AppendPath(error, path);
    return false;
  }
  // A short write counts as a failure, reported as EINVAL with the extra text after the path.
  if (static_cast<size_t>(written) != value.size()) {
    error->error = EINVAL;
    AppendPath(error, path);
    error->message += ": Could not write the full value";
    return false;
  }
  return true;
}

bool MoveThreadToCgroup(const std::string& directory, pid_t tid, CgroupError* error) {
  // For directory "/sys/fs/cgroup/cpu/pool/" and tid 1234, this writes "1234\n" to
  // "/sys/fs/cgroup/cpu/pool/tasks"; the directory must end in "/".
  return WriteCgroupFile(directory + "tasks", absl::StrCat(tid, "\n"), error);
}

}  // namespace thread
