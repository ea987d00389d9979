// ElfReader: reads one ELF image that lies at a given offset in a file.
//
//   ElfReader reader("/usr/lib/x86_64-linux-gnu/libc.so.6", /*offset=*/0,
//                    /*leak_mmap=*/false, /*mmap_whole_file=*/false);
//   if (reader.IsElf64File()) {
//     int n = reader.GetNumSections();
//     reader.VisitSymbols(&map, start_address, file_offset);  // into a SymbolMap
//   }
//
// The reader validates the ELF header, reads the section header table and
// maps sections one at a time, on demand, each with a read-only private
// mapping of its own named "elf_reader" (where the kernel can name it);
// zlib- and zstd-compressed sections are decompressed into a buffer. Only
// little-endian images of ELF version 1 are read; the class (32 or 64 bits)
// is decided per call by validating the header for each class, ELF32 first.
// Header offsets are relative to the image; file-size checks use the whole
// file.
//
// Every offset, size and count read from the file is checked before it is
// used. A file that cannot be read, is not ELF, or is truncated or
// inconsistent makes the queries answer false, 0 or -1 and its sections
// empty; the reasons are logged and the reader stays usable. Only a few
// failures of the system are fatal: close or munmap failing, fstat failing
// while the headers are parsed, and mmap failing for a section that was
// validated against the file's size.
//
// With `leak_mmap`, string tables stay mapped for the life of the process,
// so that names pointing into them outlive the reader. With
// `mmap_whole_file`, the whole file is mapped once (and never unmapped) and
// sections point into that mapping.
//
// Thread-safety: none. A reader, its per-class readers and its sections are
// used by one thread at a time; separate readers are independent.
#ifndef UTIL_SYMBOLIZE_ELF_READER_H_
#define UTIL_SYMBOLIZE_ELF_READER_H_

#include <elf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/commandlineflags.h"

DECLARE_V1_FLAG(bool, elfreader_process_dynsyms);

class SymbolMap;

// The layouts of the two ELF classes.
struct ElfClass32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Phdr = Elf32_Phdr;
  using Sym = Elf32_Sym;
  using Chdr = Elf32_Chdr;
  static constexpr int kElfClass = ELFCLASS32;
  static constexpr const char* kName = "ELF32";
  // No limit on one section's size.
  static constexpr uint64_t kMaxSectionSize = ~uint64_t{0};
  static uint8_t SymbolType(const Sym& sym) { return ELF32_ST_TYPE(sym.st_info); }
};

struct ElfClass64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Phdr = Elf64_Phdr;
  using Sym = Elf64_Sym;
  using Chdr = Elf64_Chdr;
  static constexpr int kElfClass = ELFCLASS64;
  static constexpr const char* kName = "ELF64";
  // sh_size must be below 2^34.
  static constexpr uint64_t kMaxSectionSize = uint64_t{1} << 34;
  static uint8_t SymbolType(const Sym& sym) { return ELF64_ST_TYPE(sym.st_info); }
};

template <class ElfArch>
class ElfReaderImpl;

// One section of an image, as a per-class reader hands it out. Contents are
// null when the section has none (SHT_NOBITS, size 0) or could not be read,
// mapped or decompressed. Owned by its ElfReaderImpl.
template <class ElfArch>
class ElfSection {
 public:
  using Shdr = typename ElfArch::Shdr;

  ElfSection(const ElfSection&) = delete;
  ElfSection& operator=(const ElfSection&) = delete;
  // Unmaps the section's own mapping unless it was left to the process;
  // frees a decompression buffer.
  ~ElfSection();

  const Shdr& header() const { return header_; }
  // The section's bytes (decompressed when it was compressed), or null.
  const char* contents() const { return contents_; }
  // Bytes at contents(): sh_size, the decompressed size, or 0 after a
  // failure. A section without contents may still report its sh_size.
  uint64_t size() const { return size_; }

 private:
  friend class ElfReaderImpl<ElfArch>;

  explicit ElfSection(const Shdr& header) : header_(header) {}

  // When SHF_COMPRESSED is set, replaces the contents by their decompressed
  // bytes; on failure leaves the section empty. `leak`: the section's
  // mapping is to stay for the life of the process.
  void DecompressIfCompressed(const std::string& path, const char* name, bool leak);
  bool Decompress(const std::string& path);

  Shdr header_;
  const char* contents_ = nullptr;
  uint64_t size_ = 0;
  void* contents_aligned_ = nullptr;  // the section's own mapping, if any
  size_t size_aligned_ = 0;
  std::unique_ptr<char[]> owned_contents_;  // after decompression
};

// The reader of one ELF class; ElfReader creates it once the header passed
// validation for that class.
template <class ElfArch>
class ElfReaderImpl {
 public:
  using Ehdr = typename ElfArch::Ehdr;
  using Shdr = typename ElfArch::Shdr;
  using Phdr = typename ElfArch::Phdr;
  using Sym = typename ElfArch::Sym;

  // REQUIRES: fd is open and IsArchElfFile(fd, offset) holds (both checked).
  // `file_contents` / `file_size`: the whole-file mapping, or null / 0.
  ElfReaderImpl(const std::string& path, int fd, uint64_t offset, bool leak_mmap,
                const char* file_contents, uint64_t file_size);
  ElfReaderImpl(const ElfReaderImpl&) = delete;
  ElfReaderImpl& operator=(const ElfReaderImpl&) = delete;
  ~ElfReaderImpl();

  // Validates the ELF header of this class at `offset` of `fd`. On false,
  // `error` (when given) holds the reason.
  static bool IsArchElfFile(int fd, uint64_t offset, std::string* error);

  const Ehdr& header() const { return header_; }
  // The section count; 0 when the headers failed to parse.
  int GetNumSections() const { return static_cast<int>(section_headers_.size()); }
  // The header of section `index`. REQUIRES: 0 <= index < GetNumSections().
  const Shdr& GetSectionHeader(int index) const { return section_headers_[index]; }

  // Section `index`, read on its first request and cached; null for index
  // 0, an index out of range, or a section without a name.
  const ElfSection<ElfArch>* GetSection(int index);
  // The name of section `index` from the section-name table, or null when
  // it cannot be taken (no table, an offset outside it, no NUL before its
  // end).
  const char* GetSectionName(int index);
  // The first index (the last one in a .dwp file) whose name is exactly
  // `name` (`length` bytes), or -1.
  int FindSectionByName(const char* name, size_t length);
  // Whether the first SHT_SYMTAB section links to a SHT_STRTAB section.
  bool HasSymtab() const;

  // Feeds the symbols of the first section of `section_type` (SHT_SYMTAB or
  // SHT_DYNSYM) to `map` at their run-time addresses. True when at least
  // one symbol was offered and the map accepted every one.
  bool VisitSymbolsFromSection(SymbolMap* map, uint32_t section_type, uint64_t start_address,
                               uint64_t file_offset);
  // PPC64: the entry point of the function descriptor in .opd at `value`,
  // or `value` when it is not one.
  uint64_t AdjustOpdValue(uint64_t value) const;

 private:
  bool ParseHeaders();
  bool ValidateSectionHeaders(uint64_t file_size) const;
  // The file position of the section's first byte, when it lies within
  // `file_size` bytes; logs "Bogus section offset" otherwise.
  bool SectionStart(const Shdr& header, uint64_t file_size, uint64_t* start) const;
  // Whether sh_size is below the class's section size limit; logs otherwise.
  bool WithinSizeLimit(const Shdr& header, const char* name) const;
  std::unique_ptr<ElfSection<ElfArch>> MapSection(int index, const char* name, bool leak);
  std::unique_ptr<ElfSection<ElfArch>> InMemorySection(int index, const char* name);

  const std::string path_;
  const int fd_;
  const uint64_t offset_;
  const bool leak_mmap_;
  const char* const file_contents_;
  const uint64_t file_size_;
  const bool is_dwp_;

  Ehdr header_;
  std::vector<Shdr> section_headers_;
  std::vector<Phdr> program_headers_;
  std::vector<std::unique_ptr<ElfSection<ElfArch>>> sections_;

  // PPC64 only: the .opd section and the text bias of its descriptors.
  const ElfSection<ElfArch>* opd_ = nullptr;
  uint64_t text_bias_ = 0;
};

class ElfReader {
 public:
  // Opens `path` (see the class comment); never fails. A path ending in
  // " (deleted)", "[vdso]" and "[vsyscall]" are not opened. A file that
  // cannot be opened is logged at INFO; "/proc/self/exe" falls back on the
  // program's invocation name.
  ElfReader(const std::string& path, uint64_t offset, bool leak_mmap, bool mmap_whole_file);
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;
  // Closes the file. The whole-file mapping is never unmapped.
  ~ElfReader();

  bool IsElf32File() const;
  bool IsElf64File() const;
  // e_shnum (or section 0's sh_size), 0 when the headers did not parse or
  // the file is not ELF.
  int GetNumSections();
  // e_type, or -1 when the file is not ELF.
  int GetElfType();
  // See ElfReaderImpl::HasSymtab; false when the file is not ELF.
  bool HasSymtab();
  // Feeds the image's function symbols to `map`: the static table, and the
  // dynamic one when the static table offered nothing or `map` refused a
  // symbol (unless the image is relocatable or --elfreader_process_dynsyms
  // is false). The byte at `file_offset` of the file lies at
  // `start_address` in the process.
  void VisitSymbols(SymbolMap* map, uint64_t start_address, uint64_t file_offset);

  // The per-class reader, created on first use; null when the file is not
  // of that class.
  ElfReaderImpl<ElfClass32>* GetImpl32();
  ElfReaderImpl<ElfClass64>* GetImpl64();

 private:
  const std::string path_;
  int fd_ = -1;
  const bool leak_mmap_;
  const uint64_t offset_;
  const char* file_contents_ = nullptr;
  uint64_t file_size_ = 0;
  std::unique_ptr<ElfReaderImpl<ElfClass32>> reader32_;
  std::unique_ptr<ElfReaderImpl<ElfClass64>> reader64_;
};

#endif  // UTIL_SYMBOLIZE_ELF_READER_H_
