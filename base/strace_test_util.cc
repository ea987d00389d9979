#include "base/strace_test_util.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/child_process_test_util.h"

namespace base_testing {
namespace {

using Clock = std::chrono::steady_clock;

// `text` without the white space at its ends.
std::string Stripped(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

}  // namespace

pid_t TracerOf(pid_t pid, pid_t tid) {
  std::istringstream status(ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/task/" +
                                            std::to_string(tid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10);
  }
  return 0;
}

pid_t ThreadNamed(pid_t pid, const std::string& name, std::chrono::milliseconds bound) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const Clock::time_point end = Clock::now() + bound;
  while (Clock::now() < end) {
    for (const std::string& task : DirectoryNames(tasks)) {
      if (Stripped(ReadFileOrEmpty(tasks + "/" + task + "/comm")) == name) {
        return std::atoi(task.c_str());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

HeldWrites HoldWrites(pid_t pid, const std::vector<std::string>& args,
                      const std::vector<pid_t>& tids, std::chrono::milliseconds bound) {
  HeldWrites result;
  const std::string err = MakeTempDir("strace") + "/stderr";
  // Not quiet: its "Process N attached" says that it has taken hold.
  std::vector<std::string> argv = {"strace"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* arg : {"-e", "trace=write", "-e", "inject=write:delay_enter=100000000"}) {
    argv.push_back(arg);
  }
  result.output = err;
  result.pid = SpawnChild(argv, {}, {"", "/dev/null", err});
  if (result.pid <= 0) {
    result.skip = "strace cannot be started";
    return result;
  }
  const Clock::time_point end = Clock::now() + bound;
  // A thread's TracerPid is strace from the moment strace seizes it, but
  // its system calls are traced only once strace has also interrupted it;
  // strace says "Process N attached" (with "-f", "Process PID attached with
  // N threads") only after both. A write in between would run untraced.
  auto all_traced = [&] {
    const std::string said = ReadFileOrEmpty(err);
    for (pid_t tid : tids) {
      if (TracerOf(pid, tid) != result.pid) return false;
      if (said.find("Process " + std::to_string(tid) + " attached") == std::string::npos &&
          said.find("Process " + std::to_string(pid) + " attached with ") == std::string::npos) {
        return false;
      }
    }
    return true;
  };
  while (!all_traced() && Clock::now() < end) {
    int status;
    if (waitpid(result.pid, &status, WNOHANG) == result.pid) {
      result.skip = "strace cannot trace the process: " + ReadFileOrEmpty(err);
      result.pid = -1;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!all_traced()) {
    kill(result.pid, SIGKILL);
    waitpid(result.pid, nullptr, 0);
    result.pid = -1;
    result.error = "strace did not attach in time: " + ReadFileOrEmpty(err);
  }
  return result;
}

bool HoldsAWrite(const HeldWrites& held, std::chrono::milliseconds bound) {
  const Clock::time_point end = Clock::now() + bound;
  while (true) {
    if (ReadFileOrEmpty(held.output).find("write(") != std::string::npos) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace base_testing
