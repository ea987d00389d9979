// Writes the hand-made seeds of the ELF reader's fuzzer into a directory:
// ELF64 and ELF32 images with static and dynamic symbols, compressed and
// empty sections, a PPC64 image with function descriptors, and the vDSO of
// this process. (make_elf_fuzz_seeds.cmake adds installed binaries, object
// files and their compressed copies.)
//
//   elf_fuzz_seeds <directory>
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/proc_maps.h"
#include "util/symbolize/elf_test_util.h"

namespace {

using elf_testing::ElfImageBuilder;
using elf_testing::Symbol;

void Write(const std::string& path, const std::string& bytes) {
  // The temporary stream writes the bytes and closes the file at the end of this statement.
  std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
}

template <class ElfArch>
std::string SymbolImage(uint16_t machine) {
  // A shared-object image whose sections and symbols reach the reader's main paths: symbol tables
  // of both kinds, compressed sections, a NOBITS section and, for PPC64, a descriptor section.
  ElfImageBuilder<ElfArch> b(ET_DYN, machine);
  const uint64_t text_addr = 0x1000;
  // AddSection returns the new section's index; the symbols below place themselves in .text
  // through it.
  const uint16_t text = static_cast<uint16_t>(b.AddSection(
      {.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .addr = text_addr,
       .data = std::string(0x200, '\x90'), .addralign = 16}));
  // "nested" lies wholly inside the first symbol's 0x40 bytes, "bar.cold" has size 0, and the
  // NOTYPE and OBJECT entries exercise the reader's type filter.
  const std::vector<Symbol> symbols = {
      {.name = "_Z3fooi", .value = text_addr, .size = 0x40, .shndx = text},
      {.name = "nested", .value = text_addr + 0x10, .size = 8, .shndx = text},
      {.name = "bar.cold", .value = text_addr + 0x80, .size = 0, .shndx = text},
      {.name = "notype", .type = STT_NOTYPE, .value = text_addr + 0x100, .size = 8, .shndx = text},
      {.name = "object", .type = STT_OBJECT, .value = text_addr + 0x180, .size = 8, .shndx = text},
  };
  // Both tables get the same list, so the static and the dynamic symbol paths both have entries to
  // read.
  b.AddSymbolTable(SHT_DYNSYM, symbols);
  b.AddSymbolTable(SHT_SYMTAB, symbols);
  std::string debug;
  for (int i = 0; i < 200; ++i) debug += "debug line " + std::to_string(i) + "\n";
  // The stated decompressed size is the text's true size, so a correct decompression yields
  // exactly ch_size bytes.
  b.AddSection({.name = ".debug_zlib", .flags = SHF_COMPRESSED,
                .data = ElfImageBuilder<ElfArch>::CompressedData(ELFCOMPRESS_ZLIB, debug.size(),
                                                                  elf_testing::ZlibCompress(debug))});
  // Type 2 is the value the reader takes as zstd when the system's elf.h does not define
  // ELFCOMPRESS_ZSTD.
  b.AddSection({.name = ".debug_zstd", .flags = SHF_COMPRESSED,
                .data = ElfImageBuilder<ElfArch>::CompressedData(2, debug.size(),
                                                                  elf_testing::ZstdCompress(debug))});
  // No data: a NOBITS section has a size but no bytes in the file.
  b.AddSection({.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC, .size = 0x1000});
  if (machine == EM_PPC64) {
    // Two 24-byte descriptors whose first 8 bytes hold the entry addresses text_addr+0x20 and
    // text_addr+0x60, matching the entsize of 24 that the reader uses to find descriptor starts.
    std::string opd(48, '\0');
    elf_testing::PatchAt<uint64_t>(&opd, 0, text_addr + 0x20);
    elf_testing::PatchAt<uint64_t>(&opd, 24, text_addr + 0x60);
    b.AddSection({.name = ".opd", .flags = SHF_ALLOC, .addr = 0x8000, .data = opd, .entsize = 24});
  }
  b.set_program_header(true);
  return b.Build().bytes;
}

std::string Vdso() {
  ProcMapsIterator maps(0);
  uint64_t start, end;
  char* name;
  // Walks this process's mappings and copies the bytes of the one named [vdso], from its start
  // address to its end.
  while (maps.Next(&start, &end, nullptr, nullptr, nullptr, &name)) {
    if (strcmp(name, "[vdso]") == 0) {
      return std::string(reinterpret_cast<const char*>(start), end - start);
    }
  }
  // Empty when the process has no vDSO mapping; main then writes no vdso.so.
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 for a wrong number of arguments.
  if (argc != 2) {
    fprintf(stderr, "usage: elf_fuzz_seeds <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Three images: ELF64 for x86-64, ELF64 for PPC64 (the only one with .opd) and ELF32 for i386.
  Write(dir + "/elf64_symbols", SymbolImage<ElfClass64>(EM_X86_64));
  Write(dir + "/elf64_ppc64_opd", SymbolImage<ElfClass64>(EM_PPC64));
  Write(dir + "/elf32_symbols", SymbolImage<ElfClass32>(EM_386));
  const std::string vdso = Vdso();
  if (!vdso.empty()) Write(dir + "/vdso.so", vdso);
  return 0;
}
