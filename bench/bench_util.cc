/*
 * Times one side of a comparison on the steady clock and runs an external program to completion,
 * aborting through CHECK on any failure.
 */
#include "bench/bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/logging.h"

// Passes this process's environment unchanged to the child.
extern char** environ;

namespace bench {

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Run(const std::vector<std::string>& argv) {
  CHECK(!argv.empty());
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers, and the strings of argv stay alive until the call
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  CHECK_EQ(spawned, 0) << argv[0];
  int status = 0;
  CHECK_EQ(waitpid(pid, &status, 0), pid);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed";
}

}  // namespace bench
