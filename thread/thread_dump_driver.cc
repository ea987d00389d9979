// One behaviour of the thread dumps, the watchers, threaded logging or the
// contention trace per process, for the tests that watch it from outside.
//
//   thread_dump_driver dump [flags]       starts three named threads, dumps
//       every thread to standard output and prints "failures <n>" and
//       "elapsed_ms <n>"
//   thread_dump_driver exit-hang [flags]  an exit handler that never returns
//       (registered before start-up, so that it runs after the thread
//       library's own); prints "exiting" and calls exit(0)
//   thread_dump_driver exit-hang-notrap   the same with SIGTRAP ignored
//   thread_dump_driver exit-hang-late [flags]  the same, the exit handler
//       registered after start-up and after a thread started (so that it
//       runs before the thread library's own)
//   thread_dump_driver log <n> [flags]    prints "logger thread <0|1>",
//       "wrapped INFO <0|1> WARNING <0|1> ERROR <0|1>" (whether threaded
//       logging wraps the severity's destination) and "same after enabling
//       again <0|1>", then logs n INFO lines "line <i>" and calls exit(0)
//   thread_dump_driver contend [flags]    twenty contended releases of one
//       mutex
//   thread_dump_driver fatal-stuck-logger [flags]  the INFO destination
//       wrapped for the "Logger" thread around one whose writes never
//       return, the end's wait shortened to one second; an INFO line (the
//       thread sticks in its write), then "fatal" on standard output and a
//       FATAL line
//   thread_dump_driver late-line [flags]  the end's wait shortened to one
//       second; an exit handler that runs after the log files' end logs
//       "a line after the exit's count"; an INFO line, "ready" on standard
//       output, and, once a line comes on standard input, exit(0)
//   thread_dump_driver throw [flags]      the end's wait shortened to one
//       second; an exception that nobody catches
//   thread_dump_driver raw-fatal [flags]  the end's wait shortened to one
//       second; a raw fatal message
//   thread_dump_driver fatal-on-input [flags]  the end's wait shortened to
//       one second; an ERROR line (which begins the INFO, WARNING and ERROR
//       files), the log files flushed, "ready" on standard output, then,
//       once a line comes on standard input, a FATAL line
#include <cxxabi.h>
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "base/init_quorix.h"
#include "base/logger.h"
#include "base/logging.h"
#include "thread/logger.h"
#include "thread/thread.h"
#include "thread/thread_dump.h"

namespace {

class StdoutWriter : public thread::ThreadStackWriter {
 public:
  void Write(const char* text, size_t length) override { fwrite(text, 1, length, stdout); }
  void WriteKernelStack(const char* text, size_t length, const char* path) override {
    printf("kernel stack of %s:\n", path);
    Write(text, length);
  }
};

int Dump() {
  absl::Notification release;
  std::vector<std::unique_ptr<ClosureThread>> threads;
  std::atomic<int> ready{0};
  for (const char* name : {"alpha", "beta", "gamma"}) {
    threads.push_back(std::make_unique<ClosureThread>(
        ThreadOptions().set_joinable(true), name, [&] {
          ready.fetch_add(1);
          release.WaitForNotification();
        }));
    threads.back()->Start();
  }
  while (ready.load() != 3) absl::SleepFor(absl::Milliseconds(1));
  StdoutWriter writer;
  thread::ThreadStackPrinter printer(&writer, /*raw_addresses=*/true, /*skip_waiting=*/false);
  thread::ThreadDumpOptions options;
  options.printer = &printer;
  options.timeout_ms = 5000;
  const absl::Time start = absl::Now();
  const int failures = thread::DumpAllThreads(options, nullptr);
  const int64_t elapsed_ms = absl::ToInt64Milliseconds(absl::Now() - start);
  printer.WriteSummary(failures);
  printf("failures %d\nelapsed_ms %lld\n", failures, static_cast<long long>(elapsed_ms));
  release.Notify();
  for (auto& thread : threads) thread->Join();
  return 0;
}

void HangForever() {
  while (true) pause();
}

// With `hang_late`, the exit handler that never returns is registered
// after the thread's start.
[[noreturn]] void ExitWithStartedThread(bool hang_late = false) {
  ClosureThread worker(ThreadOptions().set_joinable(true), "worker", [] {});
  worker.Start();
  worker.Join();
  if (hang_late) atexit(&HangForever);
  printf("exiting\n");
  fflush(stdout);
  exit(0);
}

bool HasThreadNamed(const std::string& wanted) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == wanted) found = true;
  }
  closedir(tasks);
  return found;
}

// Whether threaded logging wrapped the destination of `severity`.
bool Wrapped(int severity) {
  base_logging::Logger* const logger = base_logging::GetLoggerForSeverity(severity, false);
  if (logger == nullptr) return false;
  int status = 0;
  char* const name = abi::__cxa_demangle(typeid(*logger).name(), nullptr, nullptr, &status);
  const bool wrapped = name != nullptr && strstr(name, "ThreadLogWrapper") != nullptr;
  free(name);
  return wrapped;
}

[[noreturn]] void Log(int lines) {
  // The thread names itself once it runs: give it time on a loaded machine.
  bool logger = HasThreadNamed("Logger");
  for (int i = 0; i < 10000 && !logger; ++i) {
    absl::SleepFor(absl::Milliseconds(1));
    logger = HasThreadNamed("Logger");
  }
  printf("logger thread %d\n", logger ? 1 : 0);
  printf("wrapped INFO %d WARNING %d ERROR %d\n", Wrapped(0), Wrapped(1), Wrapped(2));
  base_logging::Logger* const before = base_logging::GetLoggerForSeverity(0, false);
  threadlogger::EnableThreadedLogging(1);
  printf("same after enabling again %d\n",
         base_logging::GetLoggerForSeverity(0, false) == before ? 1 : 0);
  fflush(stdout);
  for (int i = 0; i < lines; ++i) LOG(INFO) << "line " << i;
  exit(0);
}

// A destination whose writes never return: a hung log disk.
class StuckLogger final : public base_logging::Logger {
 public:
  void Write(bool, int64_t, const char*, uint32_t) override {
    while (true) absl::SleepFor(absl::Seconds(1000));
  }
  void Flush() override {}
  uint32_t LogSize() override { return 0; }
};

// A fatal message while the "Logger" thread is stuck in a write: its flush
// of the log sinks ends at the end's bound, and the fatal end follows.
[[noreturn]] void FatalWithStuckLogger() {
  threadlogger::internal::SetExitFlushWaitForTesting(absl::Seconds(1));
  base_logging::Logger* const wrapper =
      threadlogger::internal::NewThreadLogWrapperForTesting(new StuckLogger);
  // The destination in place (start-up's wrapper, which the exit and the
  // failure handler still flush) is handed out first, so that it is kept.
  base_logging::GetLoggerForSeverity(base_logging::INFO, false);
  base_logging::SetLoggerForSeverity(base_logging::INFO, wrapper);
  LOG(INFO) << "a line the \"Logger\" thread sticks in";
  printf("fatal\n");
  fflush(stdout);
  LOG(FATAL) << "fatal with the \"Logger\" thread stuck";
}

// Registered before start-up, so that it runs after every exit handler of
// the logging layer: the log files have ended by then.
void LogAfterTheExitsCount() { LOG(INFO) << "a line after the exit's count"; }

// With the end's wait shortened to one second: `first` logged at
// `severity`, the log files flushed, "ready" on standard output; returns
// once a line comes on standard input (the caller, a test, may hold the
// log files' writes meanwhile). Exits with status 3 at its end instead.
void ReadyThenWaitForGo(int severity, const char* first) {
  threadlogger::internal::SetExitFlushWaitForTesting(absl::Seconds(1));
  LOG(LEVEL(severity)) << first;
  base_logging::FlushLogSinks();
  printf("ready\n");
  fflush(stdout);
  char line[64];
  if (fgets(line, sizeof(line), stdin) == nullptr) exit(3);
}

[[noreturn]] void LateLine() {
  ReadyThenWaitForGo(base_logging::INFO, "a line before the exit");
  LOG(INFO) << "a line the exit must write or count";
  exit(0);
}

[[noreturn]] void FatalOnInput() {
  ReadyThenWaitForGo(base_logging::ERROR, "a line before the fatal one");
  LOG(FATAL) << "fatal with the log files held";
}

// Whether the thread `tid` of this process waits in a futex call.
bool BlockedInFutex(pid_t tid) {
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(syscall_file >> number) && number == SYS_futex;
}

// Twenty contended releases: each time the other thread is seen waiting
// for the mutex before it is released.
void Contend() {
  absl::Mutex mu;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  ClosureThread other(ThreadOptions().set_joinable(true), "contender", [&] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    while (!stop.load()) absl::MutexLock lock(&mu);
  });
  other.Start();
  while (tid.load() == 0) absl::SleepFor(absl::Milliseconds(1));
  for (int i = 0; i < 20; ++i) {
    mu.Lock();
    for (int wait = 0; wait < 5000 && !BlockedInFutex(tid.load()); ++wait) {
      absl::SleepFor(absl::Milliseconds(1));
    }
    mu.Unlock();
  }
  stop.store(true);
  other.Join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Before start-up: exit handlers run in reverse order, and the thread
  // library registers its own at the first thread start.
  if (mode == "exit-hang" || mode == "exit-hang-notrap") atexit(&HangForever);
  if (mode == "late-line") atexit(&LogAfterTheExitsCount);
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (mode == "dump") return Dump();
  if (mode == "exit-hang") ExitWithStartedThread();
  if (mode == "exit-hang-late") ExitWithStartedThread(/*hang_late=*/true);
  if (mode == "exit-hang-notrap") {
    signal(SIGTRAP, SIG_IGN);
    ExitWithStartedThread();
  }
  if (mode == "log" && argc > 2) Log(atoi(argv[2]));
  if (mode == "fatal-stuck-logger") FatalWithStuckLogger();
  if (mode == "fatal-on-input") FatalOnInput();
  if (mode == "late-line") LateLine();
  if (mode == "throw" || mode == "raw-fatal") {
    threadlogger::internal::SetExitFlushWaitForTesting(absl::Seconds(1));
    if (mode == "throw") throw std::runtime_error("nobody catches this");
    ABSL_RAW_LOG(FATAL, "raw fatal %d", 7);
  }
  if (mode == "contend") {
    Contend();
    return 0;
  }
  fprintf(stderr,
          "usage: %s dump|exit-hang|exit-hang-notrap|exit-hang-late|log <n>|contend|throw|"
          "raw-fatal|fatal-stuck-logger|fatal-on-input|late-line [flags]\n",
          argv[0]);
  return 2;
}
