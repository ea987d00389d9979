// A program that looks addresses of itself up in the program-header cache
// and prints what it finds, for the cache's tests. Built twice: statically
// (where the cache holds the program) and dynamically (where the standard
// dynamic linker offers no hook, so the cache stays empty).
//
// Output, one line per address ("code", "data", "below": an address under
// every object):
//   <label> found=<0|1> name="<name>" bias=<hex> phdr_is_auxv=<0|1> phnum=<n>
#include <link.h>
#include <stdio.h>
#include <sys/auxv.h>

#include <cstdint>

#include "base/program_header_cache.h"

namespace {

int data_word = 42;

struct Found {
  bool called = false;
  const char* name = nullptr;
  uintptr_t bias = 0;
  const void* phdr = nullptr;
  int phnum = 0;
};

int Record(struct dl_phdr_info* info, size_t /*size*/, void* data) {
  Found* found = static_cast<Found*>(data);
  found->called = true;
  found->name = info->dlpi_name;
  found->bias = info->dlpi_addr;
  found->phdr = info->dlpi_phdr;
  found->phnum = info->dlpi_phnum;
  return 1;
}

void Look(const char* label, uintptr_t address) {
  Found found;
  const int result = quorix_find_phdr(address, &Record, &found);
  printf("%s found=%d name=\"%s\" bias=%#lx phdr_is_auxv=%d phnum=%d\n", label, result,
         found.called ? found.name : "", static_cast<unsigned long>(found.bias),
         found.called && reinterpret_cast<uintptr_t>(found.phdr) == getauxval(AT_PHDR) ? 1 : 0,
         found.phnum);
}

}  // namespace

int main() {
  Look("code", reinterpret_cast<uintptr_t>(&Look));
  Look("data", reinterpret_cast<uintptr_t>(&data_word));
  Look("below", 0x1000);
  return 0;
}
