// The heap leak checker's costs, each against a baseline measured in the
// same run (link with the minimal allocator; build without sanitizers, see
// README). The program runs itself as child processes:
//  - a malloc/free pair of 64 bytes with checking on (--heap_check=true)
//    against the same loop with checking off;
//  - the whole-program check (CheckWholeProgram) over 100 MiB and 1 GiB of
//    live heap in 4 KiB objects, all reachable from a global array: its
//    duration and scan throughput, against one pass of reading the same
//    bytes word by word.
//
//   heap_checker_bench            runs every case and prints the figures
//   heap_checker_bench [--heap_check=true] pair
//   heap_checker_bench --heap_check=true scan <MiB>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/heap-checker.h"
#include "base/init_quorix.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void* volatile g_sink;

int Pair() {
  constexpr int kPairs = 2000000;
  // Warm up the allocator's caches.
  for (int i = 0; i < 10000; ++i) {
    g_sink = malloc(64);
    free(g_sink);
  }
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    g_sink = malloc(64);
    free(g_sink);
  }
  const double seconds = SecondsSince(start);
  printf("%.1f\n", seconds * 1e9 / kPairs);
  return 0;
}

std::vector<char*>* g_objects;

void IgnorePrint(void*, const char*) {}

int Scan(size_t mib) {
  constexpr size_t kObject = 4096;
  const size_t count = mib * 1024 * 1024 / kObject;
  g_objects = new std::vector<char*>(count);
  for (size_t i = 0; i < count; ++i) {
    (*g_objects)[i] = static_cast<char*>(malloc(kObject));
    memset((*g_objects)[i], static_cast<int>(i), kObject);
  }
  // Baseline: one pass over the same bytes, word by word.
  Clock::time_point start = Clock::now();
  uint64_t sum = 0;
  for (char* object : *g_objects) {
    const auto* words = reinterpret_cast<const uint64_t*>(object);
    for (size_t w = 0; w < kObject / 8; ++w) sum += words[w];
  }
  const double read_seconds = SecondsSince(start);
  g_sink = reinterpret_cast<void*>(sum);
  start = Clock::now();
  const bool clean = quorix::HeapLeakChecker::CheckWholeProgram({&IgnorePrint, nullptr});
  const double check_seconds = SecondsSince(start);
  const double bytes = static_cast<double>(count * kObject);
  printf("%s %.3f %.2f %.3f %.2f\n", clean ? "clean" : "leaks", check_seconds,
         bytes / check_seconds / 1e9, read_seconds, bytes / read_seconds / 1e9);
  return 0;
}

std::string RunSelf(const char* self, std::vector<std::string> args) {
  std::string command = self;
  for (const std::string& arg : args) command += " " + arg;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    const char* self = argv[0];
    const double on = atof(RunSelf(self, {"--heap_check=true", "pair"}).c_str());
    const double off = atof(RunSelf(self, {"pair"}).c_str());
    printf("malloc/free pair: checking on %.1f ns, off %.1f ns, ratio %.1f\n", on, off, on / off);
    for (const char* mib : {"100", "1024"}) {
      char status[16];
      double check = 0, check_gbs = 0, read = 0, read_gbs = 0;
      sscanf(RunSelf(self, {"--heap_check=true", "scan", mib}).c_str(), "%15s %lf %lf %lf %lf",
             status, &check, &check_gbs, &read, &read_gbs);
      printf("check over %s MiB live: %s, %.3f s, %.2f GB/s; one read pass %.3f s, %.2f GB/s; "
             "ratio %.1f\n",
             mib, status, check, check_gbs, read, read_gbs, check / read);
    }
    return 0;
  }
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pair") return Pair();
  if (mode == "scan" && argc > 2) return Scan(strtoul(argv[2], nullptr, 10));
  fprintf(stderr, "usage: %s [--heap_check=true] pair | scan <MiB>\n", argv[0]);
  return 2;
}
