// A small program for the tests of the host-name cache that must look from
// outside a process: what it computes from its real environment and fixed
// paths, what it logs, and how it ends.
//
//   hostname_probe [flags...] <command>...
//
// Each command prints one line on standard output:
//
//   hostname      "hostname: <Hostname()> short: <ShortHostname of it>"
//   kind          "kind: <the cache's refresh policy kind>"
//   system        "system: <GetSystemHostname(gethostname)>"
//   fqdn:<path>   "fqdn: <ReadMachineIdentityFqdn(path)>"
//   exit-race:<n>:<s>  up to n times, one after the other, and no longer
//                  than s seconds in all: forks a child that starts
//                  four threads reading the host name and a value of the
//                  host-name component that recomputes on every read, and
//                  one more publishing new values of it without pause, then
//                  calls exit(0) from its main thread; prints "exit-race: <k>
//                  clean" when every one of the k children it made exited
//                  with status 0, else
//                  "exit-race: run <i>: wait status <s>" for the first that
//                  did not. The probe must not have read a host name before.
//
// Log lines go where the logging flags send them (--logtostderr in tests).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "base/init_quorix.h"
#include "production/machine_locality/lib/hostname.h"

namespace {

void Print(const std::string& line) {
  // One write per line, flushed before anything else can end the process.
  std::string text = line + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

[[noreturn]] void ExitWhileReading() {
  using machine_locality::RefreshingValue;
  using machine_locality::RefreshPolicy;
  // A value of the component that recomputes on every read, besides the
  // host name itself: every read publishes and retires a string. Both live
  // until the process ends, as the cache does.
  static RefreshingValue* const value = new RefreshingValue(
      [] { return std::string(40, 'v'); },
      std::make_unique<RefreshPolicy>(RefreshPolicy::kAlways));
  machine_locality::Hostname();
  std::atomic<bool> started[5] = {};
  for (int t = 0; t < 5; ++t) {
    std::thread([t, &started] {
      started[t] = true;
      for (;;) {
        if (t == 4) {
          value->Publish();
        } else {
          if (value->Get().size() != 40) abort();
          machine_locality::Hostname();
        }
      }
    }).detach();
  }
  for (auto& s : started) {
    while (!s) std::this_thread::yield();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  exit(0);
}

// Forks up to `runs` children that each exit while reading, for at most
// `budget` (one fork is far cheaper than starting a sanitized program anew).
void ExitRaces(int runs, std::chrono::seconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  int i = 0;
  for (; i < runs && std::chrono::steady_clock::now() < deadline; ++i) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      Print("exit-race: fork failed");
      return;
    }
    if (pid == 0) ExitWhileReading();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Print("exit-race: run " + std::to_string(i) + ": wait status " + std::to_string(status));
      return;
    }
  }
  Print("exit-race: " + std::to_string(i) + " clean");
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "hostname") {
      const std::string name = machine_locality::Hostname();
      Print("hostname: " + name + " short: " + machine_locality::ShortHostname(name));
    } else if (command == "kind") {
      Print("kind: " +
            std::to_string(machine_locality::hostname_internal::HostnameCache().policy().kind()));
    } else if (command == "system") {
      Print("system: " + machine_locality::GetSystemHostname(&::gethostname));
    } else if (absl::StartsWith(command, "fqdn:")) {
      Print("fqdn: " + machine_locality::ReadMachineIdentityFqdn(command.substr(5)));
    } else if (absl::StartsWith(command, "exit-race:")) {
      const std::vector<std::string> parts = absl::StrSplit(command.substr(10), ':');
      int runs = 0, seconds = 0;
      if (parts.size() != 2 || !absl::SimpleAtoi(parts[0], &runs) ||
          !absl::SimpleAtoi(parts[1], &seconds)) {
        return 2;
      }
      ExitRaces(runs, std::chrono::seconds(seconds));
    } else {
      fprintf(stderr, "unknown command: %s\n", command.c_str());
      return 2;
    }
  }
  return 0;
}
