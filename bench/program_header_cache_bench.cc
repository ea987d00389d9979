// quorix_find_phdr against dl_iterate_phdr for the same addresses. Built
// twice: as a static program (the only kind where the cache holds a
// snapshot with the standard dynamic linker) and as a dynamic program
// linked like the tree's programs (some fifty shared objects), where the
// bench fills the cache itself from the loader's record, as a loader with
// the hook would. Google Benchmark has no static library here, so the loop
// is timed by hand:
//
//   program_header_cache_bench [iterations]
//   program_header_cache_dynamic_bench [iterations]
//
// print nanoseconds per look-up for both and their ratio, once with this
// thread alone and once with a second thread alive (the C library's lock
// is then a real one). Each look-up finds the object holding one address
// (one per loaded object, in turn) and reads its program-header count, as
// an unwinder's callback would.
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/program_header_cache.h"

// Present in a dynamic program only.
#pragma weak _r_debug

namespace {

struct Query {
  uintptr_t address;
  int found = 0;
  int phnum = 0;
};

// The dl_iterate_phdr side: the callback checks each object's segments.
int FindByIteration(struct dl_phdr_info* info, size_t /*size*/, void* data) {
  Query* query = static_cast<Query*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD) continue;
    const uintptr_t begin = info->dlpi_addr + phdr.p_vaddr;
    if (query->address >= begin && query->address < begin + phdr.p_memsz) {
      query->found = 1;
      query->phnum = info->dlpi_phnum;
      return 1;
    }
  }
  return 0;
}

// The cache's side: the object is already chosen.
int Take(struct dl_phdr_info* info, size_t /*size*/, void* data) {
  Query* query = static_cast<Query*>(data);
  query->found = 1;
  query->phnum = info->dlpi_phnum;
  return 1;
}

double Seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// An address inside each loaded object: the middle of its first
// executable segment.
std::vector<uintptr_t> AddressesOfLoadedObjects() {
  std::vector<uintptr_t> addresses;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
          if (phdr.p_type == PT_LOAD && (phdr.p_flags & PF_X) != 0 && phdr.p_memsz > 0) {
            static_cast<std::vector<uintptr_t>*>(data)->push_back(info->dlpi_addr + phdr.p_vaddr +
                                                                  phdr.p_memsz / 2);
            break;
          }
        }
        return 0;
      },
      &addresses);
  return addresses;
}

void Measure(const std::vector<uintptr_t>& addresses, long iterations, const char* setting) {
  const size_t count = addresses.size();
  long found_cache = 0, found_iteration = 0;
  double start = Seconds();
  for (long i = 0; i < iterations; ++i) {
    Query query{addresses[static_cast<size_t>(i) % count]};
    quorix_find_phdr(query.address, &Take, &query);
    found_cache += query.found + query.phnum;
  }
  const double cache = (Seconds() - start) / static_cast<double>(iterations) * 1e9;
  start = Seconds();
  for (long i = 0; i < iterations; ++i) {
    Query query{addresses[static_cast<size_t>(i) % count]};
    dl_iterate_phdr(&FindByIteration, &query);
    found_iteration += query.found + query.phnum;
  }
  const double iteration = (Seconds() - start) / static_cast<double>(iterations) * 1e9;
  if (found_cache != found_iteration || found_cache == 0) {
    fprintf(stderr, "the two look-ups disagree: %ld against %ld\n", found_cache, found_iteration);
    exit(1);
  }
  printf("%zu objects, %s: quorix_find_phdr %.1f ns, dl_iterate_phdr %.1f ns per look-up; "
         "ratio (dl_iterate_phdr / quorix_find_phdr) %.2fx\n",
         count, setting, cache, iteration, iteration / cache);
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? atol(argv[1]) : 3000000;
  const std::vector<uintptr_t> addresses = AddressesOfLoadedObjects();
  Query probe{addresses[0]};
  if (quorix_find_phdr(probe.address, &Take, &probe) == 0) {
    // No snapshot: the standard dynamic linker. Fill it from its record.
    if (&_r_debug == nullptr) return 1;
    struct r_debug record = _r_debug;
    record.r_state = r_debug::RT_CONSISTENT;
    RefreshProgramHeaderSnapshot(&record);
  }
  // Only addresses both answer alike: a static program's one-object
  // snapshot does not hold the vDSO, which the C library lists.
  std::vector<uintptr_t> common;
  for (uintptr_t address : addresses) {
    Query cached{address}, iterated{address};
    quorix_find_phdr(address, &Take, &cached);
    dl_iterate_phdr(&FindByIteration, &iterated);
    if (cached.found && iterated.found && cached.phnum == iterated.phnum) common.push_back(address);
  }
  if (common.empty()) return 1;
  Measure(common, iterations, "one thread");
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    while (!stop.load()) {
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  });
  Measure(common, iterations, "two threads");
  stop = true;
  idle.join();
  return 0;
}
