/*
 * Implements the child-process test helpers. SpawnChild builds a child's argv and environment from
 * the test's own, points its standard streams at files and starts it with a zero soft core limit.
 * RunChild wraps it: output goes to files in a fresh temporary directory, then the child is reaped
 * and the files are read and removed. SplitChildOutput and LogLinesFrom turn a finished child's
 * output into lines, keeping only log lines from chosen source files. The remaining helpers report
 * failure by an empty result or -1.
 */
#include "base/child_process_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

// Copied into each child's environment before extra_env edits it.
extern char** environ;

namespace base_testing {

std::string TestTmpDir() {
  const char* dir = std::getenv("TEST_TMPDIR");
  // Run by hand, without CTest: the system temporary directory.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string MakeTempDir(const std::string& stem) {
  // mkdtemp fills in the trailing XXXXXX in place, hence the mutable string.
  std::string dir = TestTmpDir() + "/" + stem + ".XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return "";
  return dir;
}

std::string CommandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t read;
    while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, read);
    ::pclose(pipe);
  }
  return output;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // An unopened file inserts nothing, so "" comes back.
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir gives no order; sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

int BindUnixSocketAt(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path, so a path exactly sizeof(sun_path) long
  // is refused too.
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // close may overwrite errno, so bind's error is saved and put back for the caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::vector<std::string> LogLinesFrom(const std::string& text,
                                      const std::vector<std::string>& basenames) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "Lmmdd hh:mm:ss.uuuuuu": 22 bytes, then the thread id, the location
    // and "] ".
    if (line.size() < 23 || std::string("IWEF").find(line[0]) == std::string::npos ||
        line[5] != ' ' || line[8] != ':' || line[11] != ':' || line[14] != '.') {
      continue;
    }
    // The search starts past the 22-byte timestamp. For example, "E0101 12:00:00.000000 42
    // hostname.cc:17] Unable" has its file start after the last space before "] ", its colon
    // before "17", basename "hostname.cc", and kept line "E Unable".
    const size_t end = line.find("] ", 22);
    if (end == std::string::npos) continue;
    const size_t file = line.rfind(' ', end) + 1;
    const size_t colon = line.rfind(':', end);
    // A location with no colon, or whose last colon lies before the file name, is not a log
    // prefix.
    if (colon == std::string::npos || colon < file) continue;
    const std::string basename = line.substr(file, colon - file);
    for (const std::string& wanted : basenames) {
      if (basename == wanted) {
        lines.push_back(line.substr(0, 1) + " " + line.substr(end + 2));
        break;
      }
    }
  }
  return lines;
}

ChildLines SplitChildOutput(const ChildResult& result, const std::vector<std::string>& basenames) {
  ChildLines lines;
  // exit_code stays -1 for a child ended by a signal.
  if (WIFEXITED(result.wait_status)) lines.exit_code = WEXITSTATUS(result.wait_status);
  lines.err = result.stderr_text;
  std::istringstream out(result.stdout_text);
  for (std::string line; std::getline(out, line);) {
    // Empty lines are dropped, including a trailing one.
    if (!line.empty()) lines.out.push_back(line);
  }
  lines.logged = LogLinesFrom(result.stderr_text, basenames);
  return lines;
}

std::string ReadSourceFileOrEmpty(const std::string& relative) {
  const char* root = std::getenv("TEST_SRCDIR");
  if (root == nullptr) return "";
  return ReadFileOrEmpty(std::string(root) + "/" + relative);
}

std::string ProgramPath(const char* name, const char* built_in) {
  const char* path = std::getenv(name);
  return path != nullptr && *path != '\0' ? path : built_in;
}

pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const ChildFiles& files) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& change : extra_env) {
    // "-NAME" removes NAME; any other entry replaces NAME by the text before '='. Entries apply in
    // order, so "A=1" then "-A" leaves no A.
    const bool remove = !change.empty() && change[0] == '-';
    const std::string name =
        remove ? change.substr(1) : change.substr(0, change.find('='));
    // Matching "NAME=" keeps removal of A from touching AB.
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (!remove) env.push_back(change);
  }
  std::vector<char*> argv_ptrs;
  for (const std::string& a : argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!files.stdin_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, files.stdin_path.c_str(), O_RDONLY,
                                     0);
  }
  if (!files.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, files.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!files.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, files.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The child's core-file limits (see the header). A spawned child cannot
  // set its own before exec, so the test process lowers its soft limit for
  // the moment of the spawn; the mutex keeps two spawns from saving each
  // other's lowered limit.
  static std::mutex limits_mutex;
  pid_t pid = -1;
  int error;
  {
    std::lock_guard<std::mutex> lock(limits_mutex);
    rlimit saved;
    const bool have_saved = ::getrlimit(RLIMIT_CORE, &saved) == 0;
    if (have_saved) {
      // Soft 0 with the hard limit kept, so the child may raise its soft limit back up to the hard
      // one.
      const rlimit no_core = {0, saved.rlim_max};
      ::setrlimit(RLIMIT_CORE, &no_core);
    }
    error =
        ::posix_spawnp(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
    // Put back while still under the mutex, so a concurrent spawn never saves the lowered value.
    if (have_saved) ::setrlimit(RLIMIT_CORE, &saved);
  }
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number rather than setting errno; any nonzero result gives -1.
  return error == 0 ? pid : -1;
}

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env) {
  ChildResult result;
  const std::string dir = MakeTempDir("child");
  ChildFiles files;
  files.stderr_path = dir + "/stderr";
  files.stdout_path = dir + "/stdout";
  const pid_t pid = SpawnChild(argv, extra_env, files);
  if (pid > 0) {
    int status = 0;
    // Retries while interrupted by a signal, so a signal to the test does not lose the child's
    // status.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.wait_status = status;
  }
  // Read after the child is reaped, so the files hold all it wrote; they and their directory are
  // then removed.
  result.stderr_text = ReadFileOrEmpty(files.stderr_path);
  result.stdout_text = ReadFileOrEmpty(files.stdout_path);
  ::unlink(files.stderr_path.c_str());
  ::unlink(files.stdout_path.c_str());
  ::rmdir(dir.c_str());
  return result;
}

bool CoreLimitCanBeRaised(std::string* why) {
  rlimit limit;
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) {
    *why = std::string("cannot read the core-file limit: ") + std::strerror(errno);
    return false;
  }
  // With an unlimited hard limit, the soft limit can always be raised to unlimited.
  if (limit.rlim_max == RLIM_INFINITY) return true;
  // A finite hard limit: only a process that may raise it (CAP_SYS_RESOURCE)
  // can give its child an unlimited one. Asked of a shell, as the tests do.
  if (CommandOutput("ulimit -c unlimited 2>/dev/null && echo raised") == "raised\n") return true;
  *why = "the hard core-file limit is " + std::to_string(limit.rlim_max) +
         " bytes (ulimit -H -c) and this process may not raise it: no child here may write a "
         "whole core";
  return false;
}

}  // namespace base_testing
