// Names addresses of this program and of the C library with the process's
// symbol map, for tests that compare it with binutils.
//
//   symbolize_lookup_tool lookup <file>   # lines "self <hex>" or "libc <hex>":
//                                         # link-time addresses of this program
//                                         # or of the C library; prints one
//                                         # LookupSymbolName per line ("" when none)
//   symbolize_lookup_tool libc-path       # the C library's file
//   symbolize_lookup_tool compression-level  # --symbol_map_compression_level's value
//
// Flags come before the mode, e.g. --symbol_map_compression_level=3 --v=1
// (logging is not initialised: its lines go to standard error).
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "util/symbolize/symbolize.h"

namespace {

struct Module {
  const char* needle;  // a part of the module's file name; "" for the program
  uint64_t bias = 0;
  std::string path;
  bool found = false;
};

int FindModule(dl_phdr_info* info, size_t, void* data) {
  auto* module = static_cast<Module*>(data);
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const bool match = module->needle[0] == '\0' ? name[0] == '\0' : strstr(name, module->needle) != nullptr;
  if (!match) return 0;
  module->bias = info->dlpi_addr;
  module->path = name;
  module->found = true;
  return 1;
}

Module Find(const char* needle) {
  Module module{needle};
  dl_iterate_phdr(FindModule, &module);
  return module;
}

}  // namespace

int main(int argc, char** argv) {
  ParseCommandLineFlagsV1(&argc, &argv, /*remove_flags=*/true);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "libc-path") {
    std::cout << Find("/libc.so").path << "\n";
    return 0;
  }
  if (mode == "compression-level") {
    std::cout << FLAGS_symbol_map_compression_level << "\n";
    return 0;
  }
  if (mode != "lookup" || argc != 3) {
    std::cerr << "usage: symbolize_lookup_tool lookup <file> | libc-path | compression-level\n";
    return 2;
  }
  const Module self = Find("");
  const Module libc = Find("/libc.so");
  if (!self.found || !libc.found) return 1;
  SymbolMap* map = GetCachedSymbolMap();
  std::ifstream in(argv[2]);
  std::string module;
  std::string address;
  std::ostringstream out;
  while (in >> module >> address) {
    const uint64_t bias = module == "self" ? self.bias : libc.bias;
    out << LookupSymbolName(map, bias + std::stoull(address, nullptr, 16)) << "\n";
  }
  std::cout << out.str();
  return 0;
}
