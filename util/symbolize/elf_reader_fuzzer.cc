// Fuzzer of the ELF reader: each input is written to an anonymous file and
// read as an ELF image by every query, both ways of mapping sections, and
// the symbol walk into maps with and without copied names.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "base/logging.h"
#include "base/proc_maps.h"
#include "util/symbolize/elf_reader.h"
#include "util/symbolize/symbolize.h"

namespace {

template <class ElfArch>
void ReadEverySection(ElfReaderImpl<ElfArch>* impl) {
  if (impl == nullptr) return;
  const int count = impl->GetNumSections();
  for (int i = -1; i <= count; ++i) {
    if (const ElfSection<ElfArch>* section = impl->GetSection(i)) {
      // Touch the contents' first and last bytes.
      if (section->contents() != nullptr && section->size() != 0) {
        volatile char first = section->contents()[0];
        volatile char last = section->contents()[section->size() - 1];
        (void)first;
        (void)last;
      }
    }
    impl->GetSectionName(i);
  }
  impl->FindSectionByName(".symtab", 7);
  impl->HasSymtab();
}

constexpr char kFileName[] = "elf_reader_fuzz";

// A reader never unmaps its whole-file mapping; left alone, a long run
// would reach the kernel's limit on mappings. Unmaps those of the inputs
// (the only mappings of the memfd once every reader is gone).
void UnmapWholeFileMappings() {
  ProcMapsIterator maps(0);
  uint64_t start, end;
  char* name;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  while (maps.Next(&start, &end, nullptr, nullptr, nullptr, &name)) {
    if (strncmp(name, "/memfd:", 7) == 0 && strncmp(name + 7, kFileName, sizeof(kFileName) - 1) == 0) {
      ranges.emplace_back(start, end);
    }
  }
  for (const auto& [s, e] : ranges) munmap(reinterpret_cast<void*>(s), e - s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers' complaints about broken inputs are expected: only fatal
  // messages are written.
  absl::SetFlag(&FLAGS_minloglevel, base_logging::FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create(kFileName, MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  for (bool whole_file : {false, true}) {
    ElfReader reader(path, 0, /*leak_mmap=*/false, whole_file);
    reader.IsElf32File();
    reader.IsElf64File();
    reader.GetNumSections();
    reader.GetElfType();
    reader.HasSymtab();
    ReadEverySection(reader.GetImpl32());
    ReadEverySection(reader.GetImpl64());
  }
  // Names are copied, or read only while the reader lives (no string table
  // is left mapped: a long run would run out of mappings).
  for (bool copy_names : {true, false}) {
    SymbolMap map(copy_names, 0);
    {
      ElfReader reader(path, 0, /*leak_mmap=*/false, /*mmap_whole_file=*/false);
      reader.VisitSymbols(&map, 0x7f0000000000, 0);
    }
    if (copy_names) {
      const char* name = nullptr;
      map.Lookup(0x7f0000001000, &name, nullptr, nullptr);
    }
  }
  close(fd);
  static int runs = 0;
  if (++runs % 1000 == 0) UnmapWholeFileMappings();
  return 0;
}
