// Test helpers: ELF images built byte by byte, and a look inside a
// SymbolMap.
//
//   elf_testing::ElfImageBuilder<ElfClass64> b;
//   const int text = b.AddSection({.name = ".text", .type = SHT_PROGBITS,
//                                  .addr = 0x1000, .data = std::string(0x100, '\0')});
//   b.AddSymbolTable(SHT_SYMTAB, {{.name = "f", .value = 0x1000, .size = 0x10,
//                                  .shndx = text}});
//   elf_testing::ElfImage image = b.Build();   // image.bytes, image.section_offset[i]
//
// Images are little-endian, ELF version 1, without program headers unless
// asked; section 0 is the null section and the name table (.shstrtab) comes
// last. Every field a test may want to break can be set or patched after
// Build (PatchAt).
//
// For tests only.
#ifndef UTIL_SYMBOLIZE_ELF_TEST_UTIL_H_
#define UTIL_SYMBOLIZE_ELF_TEST_UTIL_H_

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "util/symbolize/elf_reader.h"
#include "util/symbolize/symbolize.h"

namespace elf_testing {

struct Section {
  std::string name;
  uint32_t type = SHT_PROGBITS;
  uint64_t flags = 0;
  uint64_t addr = 0;
  std::string data;  // the bytes in the file
  uint32_t link = 0;
  uint64_t entsize = 0;
  uint64_t addralign = 1;
  std::optional<uint64_t> size;         // sh_size when not data.size()
  std::optional<uint64_t> offset;       // sh_offset when not where data lands
  std::optional<uint32_t> name_offset;  // sh_name when not the name's place
};

struct Symbol {
  std::string name;
  uint8_t type = STT_FUNC;
  uint64_t value = 0;
  uint64_t size = 0;
  std::optional<uint16_t> shndx;  // 0 (SHN_UNDEF) when not set
};

struct ElfImage {
  std::string bytes;
  std::vector<uint64_t> section_offset;  // where each section's data landed
  uint64_t section_headers_offset = 0;
  uint64_t program_headers_offset = 0;
  int shstrndx = 0;
};

template <class ElfArch>
class ElfImageBuilder {
 public:
  using Ehdr = typename ElfArch::Ehdr;
  using Shdr = typename ElfArch::Shdr;
  using Phdr = typename ElfArch::Phdr;
  using Sym = typename ElfArch::Sym;
  using Chdr = typename ElfArch::Chdr;

  explicit ElfImageBuilder(uint16_t type = ET_DYN, uint16_t machine = EM_X86_64)
      : type_(type), machine_(machine) {}

  // Returns the new section's index.
  int AddSection(Section section) {
    sections_.push_back(std::move(section));
    return static_cast<int>(sections_.size());
  }

  // A string table and a symbol table (SHT_SYMTAB: .strtab/.symtab,
  // SHT_DYNSYM: .dynstr/.dynsym) holding `symbols` after the null symbol.
  // Returns the symbol table's index; `strings_index` gets the string
  // table's.
  int AddSymbolTable(uint32_t type, const std::vector<Symbol>& symbols,
                     int* strings_index = nullptr) {
    std::string strings(1, '\0');
    std::string table(sizeof(Sym), '\0');
    for (const Symbol& s : symbols) {
      Sym sym = {};
      sym.st_name = static_cast<uint32_t>(strings.size());
      strings += s.name + '\0';
      sym.st_info = static_cast<unsigned char>((STB_GLOBAL << 4) | s.type);
      sym.st_value = s.value;
      sym.st_size = s.size;
      sym.st_shndx = s.shndx.value_or(SHN_UNDEF);
      table.append(reinterpret_cast<const char*>(&sym), sizeof(sym));
    }
    const bool dynamic = type == SHT_DYNSYM;
    const int strtab = AddSection({.name = dynamic ? ".dynstr" : ".strtab",
                                   .type = SHT_STRTAB,
                                   .data = strings});
    if (strings_index != nullptr) *strings_index = strtab;
    return AddSection({.name = dynamic ? ".dynsym" : ".symtab",
                       .type = type,
                       .data = table,
                       .link = static_cast<uint32_t>(strtab),
                       .entsize = sizeof(Sym),
                       .addralign = 8});
  }

  // SHF_COMPRESSED section data: the compression header and `compressed`.
  static std::string CompressedData(uint32_t ch_type, uint64_t ch_size,
                                    const std::string& compressed) {
    Chdr chdr = {};
    chdr.ch_type = ch_type;
    chdr.ch_size = ch_size;
    chdr.ch_addralign = 1;
    return std::string(reinterpret_cast<const char*>(&chdr), sizeof(chdr)) + compressed;
  }

  void set_program_header(bool on) { program_header_ = on; }

  ElfImage Build() const {
    ElfImage image;
    std::string out(sizeof(Ehdr), '\0');
    auto align = [&out](size_t a) { out.resize((out.size() + a - 1) / a * a, '\0'); };
    if (program_header_) {
      align(8);
      image.program_headers_offset = out.size();
      Phdr phdr = {};
      phdr.p_type = PT_LOAD;
      phdr.p_flags = PF_R | PF_X;
      phdr.p_align = 0x1000;
      out.append(reinterpret_cast<const char*>(&phdr), sizeof(phdr));
    }
    // The name table, with every section's name.
    std::string names(1, '\0');
    std::vector<uint32_t> name_offsets;
    for (const Section& s : sections_) {
      name_offsets.push_back(static_cast<uint32_t>(names.size()));
      names += s.name + '\0';
    }
    const uint32_t shstrtab_name = static_cast<uint32_t>(names.size());
    names += std::string(".shstrtab") + '\0';

    image.section_offset.push_back(0);
    for (const Section& s : sections_) {
      align(8);
      image.section_offset.push_back(out.size());
      out += s.data;
    }
    align(8);
    const uint64_t names_offset = out.size();
    out += names;
    image.section_offset.push_back(names_offset);
    image.shstrndx = static_cast<int>(sections_.size()) + 1;

    align(8);
    image.section_headers_offset = out.size();
    Shdr null_section = {};
    out.append(reinterpret_cast<const char*>(&null_section), sizeof(Shdr));
    for (size_t i = 0; i < sections_.size(); ++i) {
      const Section& s = sections_[i];
      Shdr h = {};
      h.sh_name = s.name_offset.value_or(name_offsets[i]);
      h.sh_type = s.type;
      h.sh_flags = s.flags;
      h.sh_addr = s.addr;
      h.sh_offset = s.offset.value_or(image.section_offset[i + 1]);
      h.sh_size = s.size.value_or(s.data.size());
      h.sh_link = s.link;
      h.sh_addralign = s.addralign;
      h.sh_entsize = s.entsize;
      out.append(reinterpret_cast<const char*>(&h), sizeof(h));
    }
    Shdr names_header = {};
    names_header.sh_name = shstrtab_name;
    names_header.sh_type = SHT_STRTAB;
    names_header.sh_offset = names_offset;
    names_header.sh_size = names.size();
    names_header.sh_addralign = 1;
    out.append(reinterpret_cast<const char*>(&names_header), sizeof(names_header));

    Ehdr e = {};
    memcpy(e.e_ident, ELFMAG, SELFMAG);
    e.e_ident[EI_CLASS] = ElfArch::kElfClass;
    e.e_ident[EI_DATA] = ELFDATA2LSB;
    e.e_ident[EI_VERSION] = EV_CURRENT;
    e.e_type = type_;
    e.e_machine = machine_;
    e.e_version = EV_CURRENT;
    e.e_ehsize = sizeof(Ehdr);
    if (program_header_) {
      e.e_phoff = image.program_headers_offset;
      e.e_phentsize = sizeof(Phdr);
      e.e_phnum = 1;
    }
    e.e_shoff = image.section_headers_offset;
    e.e_shentsize = sizeof(Shdr);
    e.e_shnum = static_cast<uint16_t>(sections_.size() + 2);
    e.e_shstrndx = static_cast<uint16_t>(image.shstrndx);
    memcpy(out.data(), &e, sizeof(e));
    image.bytes = std::move(out);
    return image;
  }

  // Where section `index`'s header lies in an image this builder made.
  static uint64_t SectionHeaderAt(const ElfImage& image, int index) {
    return image.section_headers_offset + index * sizeof(Shdr);
  }

 private:
  uint16_t type_;
  uint16_t machine_;
  bool program_header_ = false;
  std::vector<Section> sections_;
};

// Overwrites sizeof(T) bytes of `bytes` at `offset` with `value`.
template <class T>
void PatchAt(std::string* bytes, uint64_t offset, T value) {
  memcpy(bytes->data() + offset, &value, sizeof(value));
}

// Writes `bytes` to a new file under the test's temporary directory and
// returns its path.
std::string WriteTempFile(const std::string& stem, const std::string& bytes);

// zlib (compress2) and zstd (ZSTD_compress) forms of `data`.
std::string ZlibCompress(const std::string& data);
std::string ZstdCompress(const std::string& data);

}  // namespace elf_testing

// Read access to a map's entries (in insertion order before finalisation).
class SymbolMapTestPeer {
 public:
  // The entries array: every entry until finalisation, then the sorted
  // entries at level 0 and none at levels 1..3.
  static const std::vector<SymbolMap::Entry>& entries(const SymbolMap& map) {
    return map.entries_;
  }
  // Every entry of a finalised map in address order, at any level (read
  // from the compressed columns at levels 1..3).
  static std::vector<SymbolMap::Entry> FinalEntries(const SymbolMap& map) {
    std::vector<SymbolMap::Entry> entries;
    for (uint64_t i = 0; i < map.size(); ++i) entries.push_back(map.EntryAt(i));
    return entries;
  }
  static void AddMappedImages(ProcMapsIterator* maps, SymbolMap* map) {
    SymbolMap::AddMappedImages(maps, map);
  }
  // The arena of copied names; null without copying.
  static const UnsafeArena* arena(const SymbolMap& map) { return map.arena_.get(); }
};

#endif  // UTIL_SYMBOLIZE_ELF_TEST_UTIL_H_
