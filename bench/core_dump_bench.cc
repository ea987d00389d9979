// The process's own core writer, measured in the same run against
// baselines:
//  - throughput (counter "MiB_per_s") of a core of a process with 1 GiB
//    resident, to a file and to a socket, against writing the same number
//    of bytes from memory with plain write(2) calls of 1 MiB
//    (BM_PlainWrite*);
//  - listing plus dump time of a small process with 1, 64 and 512 threads
//    (the core goes to /dev/null);
//  - size and time against the kernel's core of the same 1 GiB process
//    (needs /proc/sys/kernel/core_pattern to be a file name; skipped when it
//    names a program).
// Every measurement runs in a forked child, which fills its memory first.
//
//   build-rel/bench/core_dump_bench --benchmark_counters_tabular=true
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "base/coreutil.h"
#include "benchmark/benchmark.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kResident = size_t{1} << 30;
constexpr size_t kChunk = size_t{1} << 20;

// What a child reports back.
struct Shared {
  double seconds;
  uint64_t bytes;
  int result;
};
Shared* g_shared = static_cast<Shared*>(
    mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));

std::string ScratchDir() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

char* FillResident() {
  char* memory = static_cast<char*>(
      mmap(nullptr, kResident, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (memory == MAP_FAILED) _exit(2);
  for (size_t i = 0; i < kResident; i += 64) memory[i] = static_cast<char>(i / 64 + 1);
  return memory;
}

// Runs `body` in a child and waits for it; the child's Shared report.
template <typename Body>
Shared InChild(Body body) {
  *g_shared = Shared{0, 0, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return *g_shared;
}

enum class Target { kFile, kSocket };

// Drains a socket until it closes; the bytes read.
uint64_t Drain(int fd) {
  static char buffer[1 << 20];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return total;
    total += static_cast<uint64_t>(n);
  }
}

void Report(benchmark::State& state, const Shared& shared) {
  state.SetIterationTime(shared.seconds);
  state.counters["MiB"] = static_cast<double>(shared.bytes) / (1 << 20);
  state.counters["MiB_per_s"] =
      shared.seconds > 0 ? static_cast<double>(shared.bytes) / (1 << 20) / shared.seconds : 0;
  if (shared.result != 0) state.SkipWithError("the child failed");
}

// The core of a process with 1 GiB resident.
void BM_CoreWrite(benchmark::State& state, Target target) {
  const std::string path = ScratchDir() + "/core_dump_bench.core";
  for (auto _ : state) {
    int sockets[2] = {-1, -1};
    if (target == Target::kSocket) socketpair(AF_UNIX, SOCK_STREAM, 0, sockets);
    std::thread reader;
    uint64_t drained = 0;
    if (target == Target::kSocket) reader = std::thread([&] { drained = Drain(sockets[0]); });
    const Shared shared = InChild([&] {
      FillResident();
      CoreDumpParameters params;
      ClearCoreDumpParameters(&params, sizeof(params));
      const auto start = Clock::now();
      const int r = target == Target::kFile ? WriteCoreDumpWith(&params, path.c_str())
                                            : WriteCoreDumpToFD(&params, sockets[1]);
      g_shared->seconds = std::chrono::duration<double>(Clock::now() - start).count();
      g_shared->result = r;
      struct stat st;
      if (target == Target::kFile && stat(path.c_str(), &st) == 0) g_shared->bytes = st.st_size;
    });
    if (target == Target::kSocket) {
      close(sockets[1]);
      reader.join();
      close(sockets[0]);
    }
    Shared result = shared;
    if (target == Target::kSocket) result.bytes = drained;
    unlink(path.c_str());
    Report(state, result);
  }
}
BENCHMARK_CAPTURE(BM_CoreWrite, file, Target::kFile)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CoreWrite, socket, Target::kSocket)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The baseline: the same 1 GiB written from memory with plain write calls.
void BM_PlainWrite(benchmark::State& state, Target target) {
  const std::string path = ScratchDir() + "/core_dump_bench.plain";
  for (auto _ : state) {
    int sockets[2] = {-1, -1};
    if (target == Target::kSocket) socketpair(AF_UNIX, SOCK_STREAM, 0, sockets);
    std::thread reader;
    uint64_t drained = 0;
    if (target == Target::kSocket) reader = std::thread([&] { drained = Drain(sockets[0]); });
    Shared result = InChild([&] {
      const char* memory = FillResident();
      const auto start = Clock::now();
      const int fd = target == Target::kFile
                         ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                         : sockets[1];
      uint64_t written = 0;
      for (size_t at = 0; at < kResident; at += kChunk) {
        const ssize_t n = write(fd, memory + at, kChunk);
        if (n > 0) written += static_cast<uint64_t>(n);
      }
      if (target == Target::kFile) close(fd);
      g_shared->seconds = std::chrono::duration<double>(Clock::now() - start).count();
      g_shared->bytes = written;
      g_shared->result = written == kResident ? 0 : -1;
    });
    if (target == Target::kSocket) {
      close(sockets[1]);
      reader.join();
      close(sockets[0]);
    }
    unlink(path.c_str());
    Report(state, result);
  }
}
BENCHMARK_CAPTURE(BM_PlainWrite, file, Target::kFile)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainWrite, socket, Target::kSocket)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void* Wait(void* fd) {
  char byte;
  while (read(static_cast<int>(reinterpret_cast<intptr_t>(fd)), &byte, 1) != 1) {
  }
  return nullptr;
}

// Listing every thread and writing the core of a small process.
void BM_ListAndDump(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const Shared shared = InChild([&] {
      int fds[2];
      if (pipe(fds) != 0) _exit(2);
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 64 << 10);
      for (int i = 1; i < threads; ++i) {
        pthread_t thread;
        pthread_create(&thread, &attr, &Wait, reinterpret_cast<void*>(intptr_t{fds[0]}));
      }
      CoreDumpParameters params;
      ClearCoreDumpParameters(&params, sizeof(params));
      const auto start = Clock::now();
      g_shared->result = WriteCoreDumpWith(&params, "/dev/null");
      g_shared->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    Report(state, shared);
  }
}
BENCHMARK(BM_ListAndDump)->Arg(1)->Arg(64)->Arg(512)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The kernel's core of the same 1 GiB process: from the fault to the
// reaping, and the file's size.
void BM_KernelCore(benchmark::State& state) {
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern[0] == '|') {
    state.SkipWithError("core_pattern names a program");
    for (auto _ : state) {
    }
    return;
  }
  const std::string dir = ScratchDir() + "/core_dump_bench.kernel";
  for (auto _ : state) {
    mkdir(dir.c_str(), 0700);
    static Clock::time_point* fault = static_cast<Clock::time_point*>(
        mmap(nullptr, sizeof(Clock::time_point), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const pid_t pid = fork();
    if (pid == 0) {
      FillResident();
      rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &limit);
      if (chdir(dir.c_str()) != 0) _exit(2);
      signal(SIGSEGV, SIG_DFL);
      *fault = Clock::now();
      raise(SIGSEGV);
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - *fault).count();
    uint64_t bytes = 0;
    const std::string listing = dir + "/core";
    struct stat st;
    for (const std::string& name : {listing, listing + "." + std::to_string(pid)}) {
      if (stat(name.c_str(), &st) == 0) bytes = static_cast<uint64_t>(st.st_size);
      unlink(name.c_str());
    }
    rmdir(dir.c_str());
    Report(state, Shared{seconds, bytes, WCOREDUMP(status) ? 0 : -1});
  }
}
BENCHMARK(BM_KernelCore)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
