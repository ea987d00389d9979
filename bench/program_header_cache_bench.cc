// quorix_find_phdr against dl_iterate_phdr for the same addresses, in a
// static program (the only kind where the cache holds a snapshot with the
// standard dynamic linker). Google Benchmark has no static library here,
// so the loop is timed by hand:
//
//   program_header_cache_bench [iterations]
//
// prints nanoseconds per look-up for both and their ratio. Each look-up
// finds the object holding one of a few addresses of this program and
// reads its program-header count, as an unwinder's callback would.
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>

#include "base/program_header_cache.h"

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

int data_word;

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? atol(argv[1]) : 5000000;
  const uintptr_t addresses[] = {reinterpret_cast<uintptr_t>(&main),
                                 reinterpret_cast<uintptr_t>(&FindByIteration),
                                 reinterpret_cast<uintptr_t>(&data_word),
                                 reinterpret_cast<uintptr_t>(&printf)};
  constexpr int kAddresses = sizeof(addresses) / sizeof(addresses[0]);
  long found_cache = 0, found_iteration = 0;

  double start = Seconds();
  for (long i = 0; i < iterations; ++i) {
    Query query{addresses[i % kAddresses]};
    quorix_find_phdr(query.address, &Take, &query);
    found_cache += query.found + query.phnum;
  }
  const double cache = (Seconds() - start) / static_cast<double>(iterations) * 1e9;

  start = Seconds();
  for (long i = 0; i < iterations; ++i) {
    Query query{addresses[i % kAddresses]};
    dl_iterate_phdr(&FindByIteration, &query);
    found_iteration += query.found + query.phnum;
  }
  const double iteration = (Seconds() - start) / static_cast<double>(iterations) * 1e9;

  if (found_cache != found_iteration || found_cache == 0) {
    fprintf(stderr, "the two look-ups disagree: %ld against %ld\n", found_cache, found_iteration);
    return 1;
  }
  printf("quorix_find_phdr: %.1f ns per look-up\n", cache);
  printf("dl_iterate_phdr:  %.1f ns per look-up\n", iteration);
  printf("ratio (dl_iterate_phdr / quorix_find_phdr): %.1fx\n", iteration / cache);
  return 0;
}
