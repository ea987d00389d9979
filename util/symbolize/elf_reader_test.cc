/*
 * Tests the ELF reader on images built in memory by the test builder and written to temporary
 * files: header checks and their error texts, section lookup and caching, compressed sections,
 * rejected section tables, and the symbol walk into a SymbolMap. Most tests start from a valid
 * image, patch one field with PatchAt at an offset taken from the Elf64_Ehdr or Elf64_Shdr layout,
 * then compare what the reader returns with what a LogCapture recorded. Visit and RunTime tie the
 * symbol tests together: Visit runs VisitSymbols on a fresh reader and lists the map's entries,
 * and RunTime computes the address a .text symbol should get. Loops over whole_file or copy_names
 * repeat a check under both ways of mapping sections and of holding names.
 */
#include "util/symbolize/elf_reader.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/symbolize/elf_test_util.h"
#include "util/symbolize/symbolize.h"

namespace {

using elf_testing::ElfImage;
using elf_testing::ElfImageBuilder;
using elf_testing::PatchAt;
using elf_testing::Section;
using elf_testing::Symbol;
using elf_testing::WriteTempFile;
using Builder64 = ElfImageBuilder<ElfClass64>;
using Builder32 = ElfImageBuilder<ElfClass32>;

// Whether any captured line contains `text`.
bool Logged(const base_logging::LogCapture& capture, const std::string& text) {
  // A substring match, so a test can check the fixed start of a message that goes on with a path,
  // a size or a section index.
  for (const auto& entry : capture.entries()) {
    if (absl::StrContains(entry.message, text)) return true;
  }
  return false;
}

// Joins every captured message, one per line; an empty result means the reader logged nothing, and
// the tests also stream it into failure output to show the whole log.
std::string AllMessages(const base_logging::LogCapture& capture) {
  std::string all;
  for (const auto& entry : capture.entries()) all += entry.message + "\n";
  return all;
}

// The symbols a visit gives, by name, address and size, in the order the
// map received them.
struct Visited {
  std::string name;
  uint64_t address;
  uint64_t size;
  // Defaulted equality lets EXPECT_EQ and the gmock matchers compare whole vectors of visits field
  // by field.
  bool operator==(const Visited&) const = default;
};
// Lets gtest print a Visited in failure messages as name@address+size; std::hex stays set on the
// stream, so the size after the address prints in hex too.
std::ostream& operator<<(std::ostream& os, const Visited& v) {
  return os << v.name << "@" << std::hex << v.address << "+" << v.size;
}

// `offset` is where the image starts in the file; `start` and `file_offset` go to VisitSymbols as
// the run-time address and the file offset it is mapped from.
std::vector<Visited> Visit(const std::string& path, uint64_t offset, uint64_t start,
                           uint64_t file_offset, bool copy_names = true) {
  SymbolMap map(copy_names, 0);
  // leak_mmap is set exactly when names are not copied, so the map's entries can point into the
  // string table rather than own copies of the names.
  ElfReader reader(path, offset, /*leak_mmap=*/!copy_names, /*mmap_whole_file=*/false);
  reader.VisitSymbols(&map, start, file_offset);
  std::vector<Visited> out;
  // The names are copied into std::string while the reader is still alive, so both copy_names
  // modes give comparable results.
  for (const SymbolMap::Entry& e : SymbolMapTestPeer::entries(map)) {
    out.push_back({e.name, e.address, e.size});
  }
  return out;
}

constexpr uint64_t kTextAddr = 0x401000;

// An ELF64 image with .text at kTextAddr and the given static and dynamic
// symbols (placed in .text); `text` gets the .text index.
ElfImage TextImage(const std::vector<Symbol>& symtab, const std::vector<Symbol>& dynsym,
                   uint16_t type = ET_DYN) {
  // Section order is fixed: .text is index 1, and AddSymbolTable adds a string table and then its
  // symbol table, so with only a static table .strtab is 2 and .symtab 3, which
  // MalformedSymbolTables and HasSymtab patch by index.
  Builder64 b(type);
  const int text = b.AddSection({.name = ".text",
                                 .type = SHT_PROGBITS,
                                 .flags = SHF_ALLOC | SHF_EXECINSTR,
                                 .addr = kTextAddr,
                                 .data = std::string(0x400, '\xcc'),
                                 .addralign = 16});
  // Symbols with no section index of their own are placed in .text; an explicit shndx such as
  // SHN_UNDEF, SHN_ABS or a bogus index is kept as given.
  auto place = [text](std::vector<Symbol> symbols) {
    for (Symbol& s : symbols) {
      if (!s.shndx.has_value()) s.shndx = static_cast<uint16_t>(text);
    }
    return symbols;
  };
  // An empty list adds no table at all, so a test can build an image with only a static table,
  // only a dynamic one, or neither.
  if (!symtab.empty()) b.AddSymbolTable(SHT_SYMTAB, place(symtab));
  if (!dynsym.empty()) b.AddSymbolTable(SHT_DYNSYM, place(dynsym));
  return b.Build();
}

// The run-time address of link-time address `value` in .text (index 1) of
// `image` mapped with its file offset 0 at `start`.
uint64_t RunTime(const ElfImage& image, uint64_t value, uint64_t start) {
  // Assumes the symbol lies in .text at index 1. For example, if .text lay at file offset 0x1000
  // and start were 0x7f0000000000, value 0x401020 would give 0x20 + 0x1000 + 0x7f0000000000 =
  // 0x7f0000001020.
  return value - kTextAddr + image.section_offset[1] + start;
}

// ---------------------------------------------------------------------------
// Header validation.

TEST(ElfReaderTest, HeaderRulesInOrder) {
  // The good image carries a program header, so the phoff, phnum and phentsize checks have real
  // values to break.
  Builder64 b;
  b.set_program_header(true);
  b.AddSection({.name = ".text", .data = "abc"});
  const ElfImage good = b.Build();
  using Ehdr = Elf64_Ehdr;
  struct Case {
    const char* expected;
    std::function<void(std::string*)> mutate;
  };
  // Each case changes one header field of the good image and expects exactly that error string;
  // the first case changes nothing and expects an empty error and a valid file.
  const Case kCases[] = {
      {"", [](std::string*) {}},
      {"Could not read header", [](std::string* s) { s->resize(40); }},
      {"Missing ELF magic", [](std::string* s) { (*s)[1] = 'e'; }},
      {"Different word size", [](std::string* s) { (*s)[EI_CLASS] = ELFCLASS32; }},
      {"Different byte order", [](std::string* s) { (*s)[EI_DATA] = ELFDATA2MSB; }},
      {"Wrong version", [](std::string* s) { (*s)[EI_VERSION] = 2; }},
      {"Invalid phoff / phnum",
       [](std::string* s) { PatchAt<uint16_t>(s, offsetof(Ehdr, e_phnum), 0); }},
      {"Invalid phoff",
       [](std::string* s) { PatchAt<uint64_t>(s, offsetof(Ehdr, e_phoff), 40); }},
      {"Invalid phentsize",
       [](std::string* s) { PatchAt<uint16_t>(s, offsetof(Ehdr, e_phentsize), 32); }},
      {"Invalid phnum / phentsize",
       [](std::string* s) { PatchAt<uint16_t>(s, offsetof(Ehdr, e_phentsize), 0); }},
      {"Invalid shoff / shnum",
       [](std::string* s) { PatchAt<uint16_t>(s, offsetof(Ehdr, e_shnum), 0); }},
      {"Invalid shoff",
       [](std::string* s) { PatchAt<uint64_t>(s, offsetof(Ehdr, e_shoff), 63); }},
      {"Invalid shentsize",
       [](std::string* s) { PatchAt<uint16_t>(s, offsetof(Ehdr, e_shentsize), 40); }},
      {"Invalid shnum / shentsize",
       [](std::string* s) { PatchAt<uint16_t>(s, offsetof(Ehdr, e_shentsize), 0); }},
      {"File too small or invalid phoff / shoff",
       [](std::string* s) { PatchAt<uint64_t>(s, offsetof(Ehdr, e_shoff), 1 << 20); }},
      {"File too small or invalid phnum",
       [](std::string* s) { PatchAt<uint16_t>(s, offsetof(Ehdr, e_phnum), 500); }},
      {"File too small or invalid shnum",
       [](std::string* s) { PatchAt<uint16_t>(s, offsetof(Ehdr, e_shnum), 500); }},
      // Counts whose tables wrap past 2^64 are refused, not wrapped.
      {"File too small or invalid phoff / shoff",
       [](std::string* s) { PatchAt<uint64_t>(s, offsetof(Ehdr, e_phoff), ~uint64_t{0} - 8); }},
  };
  // Every case is checked twice: directly through IsArchElfFile on a descriptor, and through a
  // whole ElfReader, which must call the file neither ELF64 nor ELF32 once the header is refused.
  for (const Case& c : kCases) {
    std::string bytes = good.bytes;
    c.mutate(&bytes);
    const std::string path = WriteTempFile("header", bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    std::string error;
    // A header passes exactly when the expected error is empty.
    EXPECT_EQ(ElfReaderImpl<ElfClass64>::IsArchElfFile(fd, 0, &error), c.expected[0] == '\0')
        << c.expected;
    EXPECT_EQ(error, c.expected);
    close(fd);
    ElfReader reader(path, 0, false, false);
    EXPECT_EQ(reader.IsElf64File(), c.expected[0] == '\0') << c.expected;
    EXPECT_FALSE(reader.IsElf32File()) << c.expected;
  }
}

TEST(ElfReaderTest, Elf32HeaderSizes) {
  Builder32 b;
  b.set_program_header(true);
  b.AddSection({.name = ".text", .data = "abc"});
  std::string bytes = b.Build().bytes;
  const std::string good = WriteTempFile("elf32", bytes);
  ElfReader reader(good, 0, false, false);
  EXPECT_TRUE(reader.IsElf32File());
  EXPECT_FALSE(reader.IsElf64File());
  // Three sections: the null section, .text and the .shstrtab the builder adds.
  EXPECT_EQ(reader.GetNumSections(), 3);
  // 51 lies inside the 52-byte header.
  PatchAt<uint32_t>(&bytes, offsetof(Elf32_Ehdr, e_phoff), 51);
  // Same check on the ELF32 header, whose different field offsets and sizes the 64-bit cases do
  // not exercise.
  const int fd = open(WriteTempFile("elf32", bytes).c_str(), O_RDONLY);
  std::string error;
  EXPECT_FALSE(ElfReaderImpl<ElfClass32>::IsArchElfFile(fd, 0, &error));
  EXPECT_EQ(error, "Invalid phoff");
  close(fd);
}

TEST(ElfReaderTest, NoSectionHeaderTable) {
  Builder64 b;
  std::string bytes = b.Build().bytes;
  // Zeroes all three section table fields, so the image is still a valid ELF64 header with no
  // section header table at all.
  PatchAt<uint64_t>(&bytes, offsetof(Elf64_Ehdr, e_shoff), 0);
  PatchAt<uint16_t>(&bytes, offsetof(Elf64_Ehdr, e_shnum), 0);
  PatchAt<uint16_t>(&bytes, offsetof(Elf64_Ehdr, e_shentsize), 0);
  base_logging::LogCapture capture;
  ElfReader reader(WriteTempFile("noshdr", bytes), 0, false, false);
  EXPECT_TRUE(reader.IsElf64File());
  // The file is still recognized as ELF64, yet reports no sections, and both the missing table and
  // the failed parse are logged.
  EXPECT_EQ(reader.GetNumSections(), 0);
  EXPECT_TRUE(Logged(capture, "No section header: "));
  EXPECT_TRUE(Logged(capture, "Failed to parse headers for "));
}

TEST(ElfReaderTest, PathsThatAreNeverOpened) {
  // A name ending in " (deleted)" or a bracketed pseudo-file is neither opened nor reported: every
  // query returns its empty answer and the capture stays empty.
  for (const char* path : {"/tmp/x (deleted)", "[vdso]", "[vsyscall]"}) {
    base_logging::LogCapture capture;
    ElfReader reader(path, 0, false, false);
    EXPECT_FALSE(reader.IsElf32File());
    EXPECT_FALSE(reader.IsElf64File());
    EXPECT_EQ(reader.GetNumSections(), 0);
    EXPECT_EQ(reader.GetElfType(), -1);
    EXPECT_FALSE(reader.HasSymtab());
    EXPECT_EQ(AllMessages(capture), "") << path;
  }
  base_logging::LogCapture capture;
  // A real path that cannot be opened is logged with strerror's text and the errno in brackets.
  ElfReader missing("/nonexistent/file", 0, false, false);
  EXPECT_EQ(missing.GetElfType(), -1);
  EXPECT_TRUE(Logged(capture, "Could not open /nonexistent/file: No such file or directory [2]"));
}

// What is no regular file at an object's name (a named pipe nobody writes,
// a device, a directory) is opened without waiting, judged on its
// descriptor and read as nothing: no object, at once.
TEST(ElfReaderTest, WhatIsNoRegularFileIsNotAnObject) {
  // The pipe is named like a shared object, so only the kind of file, not the name, can keep the
  // reader from treating it as one.
  const std::string dir = base_testing::MakeTempDir("elf_reader_kinds");
  const std::string fifo = dir + "/libfifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir}) {
    base_logging::LogCapture capture;
    // whole_file is true here, so mapping the whole file must not be attempted on these either; a
    // blocking open of the unwritten pipe would hang the test.
    ElfReader reader(path, 0, false, true);
    EXPECT_FALSE(reader.IsElf32File()) << path;
    EXPECT_FALSE(reader.IsElf64File()) << path;
    EXPECT_EQ(reader.GetNumSections(), 0) << path;
    EXPECT_TRUE(Logged(capture, "Could not open " + path + ": not a regular file")) << path;
  }
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

// ---------------------------------------------------------------------------
// Sections.

TEST(ElfReaderTest, SectionsNamesAndCache) {
  // Five sections in all: null, .text, .bss, .empty and .shstrtab.
  Builder64 b(ET_EXEC);
  b.AddSection({.name = ".text", .data = "code bytes"});
  b.AddSection({.name = ".bss", .type = SHT_NOBITS, .size = 16});
  b.AddSection({.name = ".empty", .data = ""});
  const ElfImage image = b.Build();
  for (bool whole_file : {false, true}) {
    ElfReader reader(WriteTempFile("sections", image.bytes), 0, false, whole_file);
    EXPECT_EQ(reader.GetElfType(), ET_EXEC);
    ASSERT_EQ(reader.GetNumSections(), 5);
    auto* impl = reader.GetImpl64();
    ASSERT_NE(impl, nullptr);
    base_logging::LogCapture capture;
    // Index 0, an index equal to the count and a negative index all give null, without a log line.
    EXPECT_EQ(impl->GetSection(0), nullptr);
    EXPECT_EQ(impl->GetSection(5), nullptr);
    EXPECT_EQ(impl->GetSection(-1), nullptr);
    EXPECT_EQ(AllMessages(capture), "");
    const auto* text = impl->GetSection(1);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text->contents(), text->size()), "code bytes");
    // A second call returns the same pointer, so the section object is built once and kept by the
    // reader.
    EXPECT_EQ(impl->GetSection(1), text);  // cached
    const auto* bss = impl->GetSection(2);
    ASSERT_NE(bss, nullptr);
    // A NOBITS section has no bytes in the file: contents are null while size still reports
    // sh_size.
    EXPECT_EQ(bss->contents(), nullptr);
    EXPECT_EQ(bss->size(), 16u);
    EXPECT_EQ(impl->GetSection(3)->size(), 0u);
    EXPECT_STREQ(impl->GetSectionName(4), ".shstrtab");
    EXPECT_STREQ(impl->GetSectionName(2), ".bss");
    // The length argument is part of the match: ".bs" with length 3 does not find ".bss", and an
    // empty name finds the null section at index 0.
    EXPECT_EQ(impl->FindSectionByName(".bss", 4), 2);
    EXPECT_EQ(impl->FindSectionByName(".bs", 3), -1);
    EXPECT_EQ(impl->FindSectionByName("", 0), 0);
  }
}

TEST(ElfReaderTest, ImageInsideALargerFile) {
  // The image follows a 12288-byte prefix, a whole number of 4096-byte pages, and is followed by
  // trailing bytes that must not matter.
  const ElfImage image = TextImage({{.name = "inner", .value = kTextAddr + 0x20, .size = 0x10}}, {});
  const std::string prefix(12288, 'P');
  const std::string path = WriteTempFile("embedded", prefix + image.bytes + "suffix");
  ElfReader reader(path, prefix.size(), false, false);
  EXPECT_TRUE(reader.IsElf64File());
  EXPECT_EQ(reader.GetNumSections(), 5);
  EXPECT_EQ(std::string(reader.GetImpl64()->GetSection(1)->contents(), 4), "\xcc\xcc\xcc\xcc");
  // The image's bytes at file offset 0x3000 + x lie at start + x.
  const uint64_t start = 0x7f0000000000;
  // Passing the prefix size as both the image offset and the mapping's file offset makes the
  // symbol's address the same as for a stand-alone image mapped at start.
  EXPECT_THAT(Visit(path, prefix.size(), start, prefix.size()),
              ::testing::ElementsAre(Visited{"inner", RunTime(image, kTextAddr + 0x20, start), 0x10}));
}

TEST(ElfReaderTest, DwpFilesSearchNamesFromTheEnd) {
  // Two sections share the name .opd, so which index a lookup returns shows which end of the table
  // it searched from.
  Builder64 b;
  b.AddSection({.name = ".opd", .data = "first"});
  b.AddSection({.name = ".opd", .data = "second"});
  const ElfImage image = b.Build();
  const std::string dir = base_testing::MakeTempDir("dwp");
  // ".dw" checks that only the full ".dwp" suffix turns on the search from the end: a .dwp file
  // finds index 2, anything else index 1.
  for (const char* name : {"/x.dwp", "/x.dw"}) {
    const std::string path = dir + name;
    std::ofstream(path, std::ios::binary) << image.bytes;
    ElfReader reader(path, 0, false, false);
    EXPECT_EQ(reader.GetImpl64()->FindSectionByName(".opd", 4),
              absl::EndsWith(name, ".dwp") ? 2 : 1)
        << name;
  }
}

TEST(ElfReaderTest, CompressedSections) {
  std::string payload;
  // About 5000 numbered lines make the payload tens of kilobytes, large enough that the
  // decompressed size is not trivially small.
  for (int i = 0; i < 5000; ++i) payload += "debug info " + std::to_string(i) + "\n";
  const std::string zlib = elf_testing::ZlibCompress(payload);
  const std::string zstd = elf_testing::ZstdCompress(payload);
  Builder64 b;
  // CompressedData writes the compression header (type, uncompressed size) in front of the
  // compressed bytes; type 2 is the zstd form these tests use.
  b.AddSection({.name = ".debug_zlib",
                .flags = SHF_COMPRESSED,
                .data = Builder64::CompressedData(ELFCOMPRESS_ZLIB, payload.size(), zlib)});
  b.AddSection({.name = ".debug_zstd",
                .flags = SHF_COMPRESSED,
                .data = Builder64::CompressedData(2, payload.size(), zstd)});
  const ElfImage image = b.Build();
  // Both mapping modes must give back the exact payload from each compressed section.
  for (bool whole_file : {false, true}) {
    ElfReader reader(WriteTempFile("compressed", image.bytes), 0, false, whole_file);
    for (int index : {1, 2}) {
      const auto* s = reader.GetImpl64()->GetSection(index);
      ASSERT_NE(s, nullptr);
      ASSERT_NE(s->contents(), nullptr);
      EXPECT_EQ(std::string(s->contents(), s->size()), payload) << index;
    }
  }
  // The ELF32 form: a 12-byte compression header.
  Builder32 b32;
  b32.AddSection({.name = ".debug_zlib",
                  .flags = SHF_COMPRESSED,
                  .data = Builder32::CompressedData(ELFCOMPRESS_ZLIB, payload.size(), zlib)});
  ElfReader reader32(WriteTempFile("compressed32", b32.Build().bytes), 0, false, false);
  const auto* s = reader32.GetImpl32()->GetSection(1);
  ASSERT_NE(s->contents(), nullptr);
  EXPECT_EQ(std::string(s->contents(), s->size()), payload);
}

// Hand-made files that break one rule each. Every one must leave the reader
// usable, read nothing out of bounds (the sanitizers and valgrind watch)
// and say why.
TEST(ElfReaderTest, BrokenSections) {
  const std::string payload(4096, 'x');
  const std::string zstd = elf_testing::ZstdCompress(payload);
  const std::string zlib = elf_testing::ZlibCompress(payload);
  struct Case {
    const char* label;
    Section section;
    bool whole_file;
    const char* message;  // logged, or "" for silence
  };
  // Every case has one section, .a, so the image has three sections and .a is index 1. Most cases
  // are about the compression header: ch_size 2^40 prints as 1099511627776, and ~0 - 60 is
  // 18446744073709551555.
  const Case kCases[] = {
      {"ch_size far beyond what the bytes can expand to (zlib)",
       {.name = ".a", .flags = SHF_COMPRESSED,
        .data = Builder64::CompressedData(ELFCOMPRESS_ZLIB, uint64_t{1} << 40, zlib)},
       false, "Unexpected decompressed size: 1099511627776 exceeds"},
      {"ch_size in the range of zstd error codes",
       {.name = ".a", .flags = SHF_COMPRESSED,
        .data = Builder64::CompressedData(2, ~uint64_t{0} - 60, zstd)},
       true, "Unexpected decompressed size: 18446744073709551555 exceeds"},
      {"zstd data shorter than ch_size",
       {.name = ".a", .flags = SHF_COMPRESSED,
        .data = Builder64::CompressedData(2, payload.size() + 1, zstd)},
       false, "Unexpected decompressed size: 4096 vs. 4097"},
      {"zstd data longer than ch_size",
       {.name = ".a", .flags = SHF_COMPRESSED,
        .data = Builder64::CompressedData(2, payload.size() - 1, zstd)},
       false, "Could not decompress section: Destination buffer is too small"},
      {"corrupt zstd data",
       {.name = ".a", .flags = SHF_COMPRESSED,
        .data = Builder64::CompressedData(2, 100, "not zstd at all")},
       true, "Could not decompress section: Unknown frame descriptor"},
      {"corrupt zlib data",
       {.name = ".a", .flags = SHF_COMPRESSED,
        .data = Builder64::CompressedData(ELFCOMPRESS_ZLIB, 100, "not zlib at all")},
       false, "Could not decompress section: -3"},
      {"unknown compression",
       {.name = ".a", .flags = SHF_COMPRESSED, .data = Builder64::CompressedData(7, 100, zlib)},
       false, "Unexpected chdr.ch_type: 7"},
      {"shorter than a compression header",
       {.name = ".a", .flags = SHF_COMPRESSED, .data = "tiny"},
       true, "Unexpected section size: 4 < sizeof(ElfW(Chdr)) == 24"},
      {"NOBITS past the end of the file, mapped",
       {.name = ".a", .type = SHT_NOBITS, .data = "", .size = 1 << 20}, false, ""},
      {"NOBITS past the end of the file, whole file",
       {.name = ".a", .type = SHT_NOBITS, .data = "", .size = 1 << 20}, true,
       "Bogus section offset+size "},
  };
  // SCOPED_TRACE tags every failure in the loop with the case's label.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Builder64 b;
    b.AddSection(c.section);
    base_logging::LogCapture capture;
    ElfReader reader(WriteTempFile("broken", b.Build().bytes), 0, false, c.whole_file);
    ASSERT_EQ(reader.GetNumSections(), 3);
    // A broken section is still returned, but with null contents, so callers see an empty section
    // instead of a failed lookup.
    const auto* s = reader.GetImpl64()->GetSection(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->contents(), nullptr);
    // A NOBITS section keeps its stated size even when it has no contents; any other broken
    // section reports size 0.
    if (c.section.type != SHT_NOBITS) {
      EXPECT_EQ(s->size(), 0u);
    }
    if (c.message[0] == '\0') {
      EXPECT_EQ(AllMessages(capture), "");
    } else {
      EXPECT_TRUE(Logged(capture, c.message)) << AllMessages(capture);
    }
    // Every failed decompression also logs the summary line naming the section, whatever the
    // specific reason.
    if (c.section.flags & SHF_COMPRESSED) {
      EXPECT_TRUE(Logged(capture, "Unable to decompress section .a")) << AllMessages(capture);
    }
  }
}

TEST(ElfReaderTest, SectionTableRules) {
  struct Case {
    const char* label;
    Section section;
  };
  // Each case breaks one rule of a single section's header; any of them must make the reader
  // refuse the whole section table, log the bad index as "section [1]", and report zero sections.
  const Case kCases[] = {
      {"offset inside the ELF header", {.name = ".a", .data = "x", .offset = 10}},
      {"offset past the end", {.name = ".a", .data = "x", .offset = 1 << 20}},
      {"offset + size wraps", {.name = ".a", .data = "x", .size = ~uint64_t{0} - 100}},
      {"alignment not a power of two", {.name = ".a", .data = "x", .addralign = 12}},
      {"alignment too large", {.name = ".a", .data = "x", .addralign = uint64_t{1} << 28}},
      {"link out of range", {.name = ".a", .data = "x", .link = 9}},
      {"symbol table not 4-aligned", {.name = ".a", .type = SHT_SYMTAB, .data = "x", .offset = 66}},
      {"no name", {.name = ".a", .data = "x", .name_offset = 0}},
      {"name past the end", {.name = ".a", .data = "x", .name_offset = 1 << 20}},
  };
  for (const Case& c : kCases) {
    Builder64 b;
    b.AddSection(c.section);
    base_logging::LogCapture capture;
    ElfReader reader(WriteTempFile("rules", b.Build().bytes), 0, false, false);
    EXPECT_EQ(reader.GetNumSections(), 0) << c.label;
    EXPECT_TRUE(Logged(capture, "section [1]")) << c.label << AllMessages(capture);
    EXPECT_TRUE(Logged(capture, "Corrupt / invalid section headers in ")) << c.label;
  }
  // A non-zero section 0 is refused without a "Rejected" line.
  Builder64 b;
  ElfImage image = b.Build();
  // Offset 4 is sh_type in Elf64_Shdr; giving the null section a type makes it non-zero.
  PatchAt<uint32_t>(&image.bytes, Builder64::SectionHeaderAt(image, 0) + 4, SHT_PROGBITS);
  base_logging::LogCapture capture;
  ElfReader reader(WriteTempFile("rules", image.bytes), 0, false, false);
  EXPECT_EQ(reader.GetNumSections(), 0);
  // This refusal is reported only by the general line, not by a per-section "Rejected" line.
  EXPECT_FALSE(Logged(capture, "Rejected"));
  EXPECT_TRUE(Logged(capture, "Corrupt / invalid section headers in "));
}

// With the image at an offset, a section that fits the file relative to
// the image can still run past its end.
TEST(ElfReaderTest, SectionPastTheEndOfAnEmbeddedImage) {
  Builder64 b;
  b.AddSection({.name = ".late", .data = std::string(100, 'q')});
  // The section is 100 bytes, so after the move it ends 50 bytes past the end of the image.
  ElfImage image = b.Build();
  // Move the section's start near the end of the image.
  PatchAt<uint64_t>(&image.bytes, Builder64::SectionHeaderAt(image, 1) + offsetof(Elf64_Shdr, sh_offset),
                    image.bytes.size() - 50);
  // Measured from the start of the file, offset + size (image size + 50) is still inside the file,
  // since the 4096-byte prefix comes first; only measured from the image's start does it run 50
  // bytes past the end.
  const std::string path = WriteTempFile("late", std::string(4096, 'P') + image.bytes);
  base_logging::LogCapture capture;
  ElfReader reader(path, 4096, false, false);
  const auto* s = reader.GetImpl64()->GetSection(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->contents(), nullptr);
  EXPECT_TRUE(Logged(capture, "is beyond end of file")) << AllMessages(capture);
}

TEST(ElfReaderTest, CompressedStringTableThatMustStayMapped) {
  // The table holds an empty name at offset 0 and "f" at offset 1, which the one real symbol uses.
  const std::string strings = std::string(1, '\0') + "f" + '\0';
  Builder64 b;
  const int text = b.AddSection({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
                                 .addr = kTextAddr, .data = std::string(64, '\0')});
  const int strtab = b.AddSection(
      {.name = ".strtab", .type = SHT_STRTAB, .flags = SHF_COMPRESSED,
       .data = Builder64::CompressedData(ELFCOMPRESS_ZLIB, strings.size(),
                                         elf_testing::ZlibCompress(strings))});
  // Entry 0 stays zeroed as the null symbol; entry 1 is the function "f" at the start of .text.
  Elf64_Sym syms[2] = {};
  syms[1].st_name = 1;
  syms[1].st_info = STT_FUNC;
  syms[1].st_shndx = static_cast<uint16_t>(text);
  syms[1].st_value = kTextAddr;
  syms[1].st_size = 8;
  b.AddSection({.name = ".symtab", .type = SHT_SYMTAB,
                .data = std::string(reinterpret_cast<const char*>(syms), sizeof(syms)),
                .link = static_cast<uint32_t>(strtab), .entsize = sizeof(Elf64_Sym), .addralign = 8});
  const std::string path = WriteTempFile("leak", b.Build().bytes);
  {
    base_logging::LogCapture capture;
    // With leak_mmap a compressed string table is not decompressed: the section comes back without
    // contents and the refusal is logged with its name and path.
    ElfReader reader(path, 0, /*leak_mmap=*/true, false);
    const auto* s = reader.GetImpl64()->GetSection(strtab);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->contents(), nullptr);
    EXPECT_TRUE(Logged(capture, "Compressed string section .strtab in " + path))
        << AllMessages(capture);
    // Visit with copy_names false also sets leak_mmap, so the walk finds no usable names and
    // yields nothing.
    EXPECT_TRUE(Visit(path, 0, 0, 0, /*copy_names=*/false).empty());
  }
  // Without leak_mmap the table is decompressed and its names are used.
  EXPECT_THAT(Visit(path, 0, 0, 0, /*copy_names=*/true), ::testing::SizeIs(1));
}

// ---------------------------------------------------------------------------
// Symbols.

TEST(ElfReaderTest, SymbolSelectionAndNesting) {
  // Expected below are only the symbols kept: "nested" lies wholly inside "outer" and is dropped,
  // while "overlapping" starts inside "outer" (0x1f0) but ends at 0x210 past it and is kept. Of
  // the aliases at 0x300 only the first survives, an untyped symbol needs a non-zero size,
  // objects, undefined and absolute symbols give nothing, and a function of size 0 is kept.
  const std::vector<Symbol> symbols = {
      {.name = "outer", .value = kTextAddr + 0x100, .size = 0x100},
      {.name = "nested", .value = kTextAddr + 0x110, .size = 0x10},
      {.name = "overlapping", .value = kTextAddr + 0x1f0, .size = 0x20},
      {.name = "at_end_size0", .value = kTextAddr + 0x210, .size = 0},
      {.name = "alias_a", .value = kTextAddr + 0x300, .size = 8},
      {.name = "alias_b", .value = kTextAddr + 0x300, .size = 8},
      {.name = "notype0", .type = STT_NOTYPE, .value = kTextAddr + 0x320, .size = 0},
      {.name = "notype8", .type = STT_NOTYPE, .value = kTextAddr + 0x330, .size = 8},
      {.name = "object", .type = STT_OBJECT, .value = kTextAddr + 0x340, .size = 8},
      {.name = "undefined", .value = 0, .size = 8, .shndx = SHN_UNDEF},
      {.name = "absolute", .value = 0x10, .size = 8, .shndx = SHN_ABS},
      // A section index the image does not have: skipped, not read.
      {.name = "bad_shndx", .value = kTextAddr + 0x350, .size = 8, .shndx = 0x1234},
      {.name = "first", .value = kTextAddr, .size = 0x10},
  };
  const ElfImage image = TextImage(symbols, {});
  const uint64_t start = 0x555500000000;
  auto at = [&](uint64_t value) { return RunTime(image, kTextAddr + value, start); };
  // Listed by address; "first" is given last in the table but comes first here.
  const std::vector<Visited> expected = {
      {"first", at(0), 0x10},
      {"outer", at(0x100), 0x100},
      {"overlapping", at(0x1f0), 0x20},
      {"at_end_size0", at(0x210), 0},
      {"alias_a", at(0x300), 8},
      {"notype8", at(0x330), 8},
  };
  const std::string path = WriteTempFile("symbols", image.bytes);
  // Selection must not depend on whether names are copied.
  for (bool copy_names : {true, false}) {
    EXPECT_EQ(Visit(path, 0, start, 0, copy_names), expected) << copy_names;
  }
}

TEST(ElfReaderTest, StaticThenDynamicTable) {
  const Symbol stat = {.name = "static_fn", .value = kTextAddr, .size = 8};
  const Symbol dyn = {.name = "dynamic_fn", .value = kTextAddr + 0x40, .size = 8};
  const Symbol object = {.name = "data", .type = STT_OBJECT, .value = kTextAddr, .size = 8};
  struct Case {
    const char* label;
    std::vector<Symbol> symtab, dynsym;
    uint16_t type;
    bool dynsyms_flag;
    std::vector<std::string> expected;
  };
  // A static table with functions hides the dynamic one; the dynamic table is used only when the
  // static one gives no functions, never for a relocatable object, and only with the
  // elfreader_process_dynsyms flag on.
  const Case kCases[] = {
      {"both tables: the static one only", {stat}, {dyn}, ET_DYN, true, {"static_fn"}},
      {"no static table", {}, {dyn}, ET_DYN, true, {"dynamic_fn"}},
      {"a static table without functions", {object}, {dyn}, ET_DYN, true, {"dynamic_fn"}},
      {"relocatable object", {}, {dyn}, ET_REL, true, {}},
      {"flag off", {}, {dyn}, ET_DYN, false, {}},
  };
  for (const Case& c : kCases) {
    // Restores the flag when each iteration ends, so a case's setting does not leak into the next
    // case or other tests.
    absl::FlagSaver saver;
    FLAGS_elfreader_process_dynsyms = c.dynsyms_flag;
    const std::string path = WriteTempFile("tables", TextImage(c.symtab, c.dynsym, c.type).bytes);
    std::vector<std::string> names;
    for (const Visited& v : Visit(path, 0, 0, 0)) names.push_back(v.name);
    EXPECT_EQ(names, c.expected) << c.label;
  }
}

TEST(ElfReaderTest, RefusedSymbolStopsTheTableAndTriesTheDynamicOne) {
  // The first static name has no NUL before the end of its table.
  Builder64 b;
  const int text = b.AddSection({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
                                 .addr = kTextAddr, .data = std::string(64, '\0')});
  b.AddSymbolTable(SHT_DYNSYM, {{.name = "dyn", .value = kTextAddr + 8, .size = 4,
                                 .shndx = static_cast<uint16_t>(text)}});
  // The string table is "\0unterminated" and both static symbols name offset 1, so reading either
  // name runs to the end of the table without finding a NUL.
  const int strtab = b.AddSection({.name = ".strtab", .type = SHT_STRTAB,
                                   .data = std::string(1, '\0') + "unterminated"});
  Elf64_Sym syms[3] = {};
  for (int i : {1, 2}) {
    syms[i].st_name = 1;
    syms[i].st_info = STT_FUNC;
    syms[i].st_shndx = static_cast<uint16_t>(text);
    syms[i].st_value = kTextAddr + 16 * i;
    syms[i].st_size = 4;
  }
  b.AddSection({.name = ".symtab", .type = SHT_SYMTAB,
                .data = std::string(reinterpret_cast<const char*>(syms), sizeof(syms)),
                .link = static_cast<uint32_t>(strtab), .entsize = sizeof(Elf64_Sym), .addralign = 8});
  const std::string path = WriteTempFile("unterminated", b.Build().bytes);
  for (bool copy_names : {true, false}) {
    base_logging::LogCapture capture;
    const std::vector<Visited> got = Visit(path, 0, 0, 0, copy_names);
    // The first bad name stops the static table, so neither static symbol is kept, and the walk
    // goes on to the dynamic table, which gives "dyn".
    ASSERT_EQ(got.size(), 1u) << copy_names;
    EXPECT_EQ(got[0].name, "dyn");
    EXPECT_TRUE(Logged(capture, "name not NUL-terminated within [")) << AllMessages(capture);
  }
}

TEST(ElfReaderTest, MalformedSymbolTables) {
  struct Case {
    const char* label;
    std::function<void(ElfImage*)> mutate;  // on a TextImage with two static symbols
    const char* message;
    size_t symbols;
  };
  // Section 2 is .strtab, 3 .symtab.
  auto symtab_field = [](ElfImage* image, size_t field, uint64_t value) {
    PatchAt<uint64_t>(&image->bytes, Builder64::SectionHeaderAt(*image, 3) + field, value);
  };
  // Entries are 24 bytes. sh_size 48 covers only the null entry and f1, so one symbol remains; the
  // other cases leave none, and the NOBITS case expects no particular message.
  const Case kCases[] = {
      {"sh_size not a multiple of the entry size",
       [&](ElfImage* i) { symtab_field(i, offsetof(Elf64_Shdr, sh_size), 70); },
       "Unexpected sh_size 70 not divisible by: 24", 0},
      {"entry size", [&](ElfImage* i) { symtab_field(i, offsetof(Elf64_Shdr, sh_entsize), 16); },
       "Unexpected sh_entsize: 16 expected: 24", 0},
      {"sh_link 0",
       [&](ElfImage* i) {
         PatchAt<uint32_t>(&i->bytes, Builder64::SectionHeaderAt(*i, 3) + offsetof(Elf64_Shdr, sh_link), 0);
       },
       "Unexpected sh_link: 0", 0},
      {"string table is NOBITS",
       [&](ElfImage* i) {
         PatchAt<uint32_t>(&i->bytes, Builder64::SectionHeaderAt(*i, 2) + offsetof(Elf64_Shdr, sh_type),
                           SHT_NOBITS);
       },
       "", 0},
      {"sh_size shorter than the table",
       [&](ElfImage* i) { symtab_field(i, offsetof(Elf64_Shdr, sh_size), 48); }, "", 1},
  };
  const ElfImage base = TextImage({{.name = "f1", .value = kTextAddr, .size = 4},
                                   {.name = "f2", .value = kTextAddr + 8, .size = 4}},
                                  {});
  for (const Case& c : kCases) {
    for (bool whole_file : {false, true}) {
      ElfImage image = base;
      c.mutate(&image);
      base_logging::LogCapture capture;
      const std::string path = WriteTempFile("malformed", image.bytes);
      SymbolMap map(true, 0);
      ElfReader reader(path, 0, false, whole_file);
      reader.VisitSymbols(&map, 0, 0);
      EXPECT_EQ(SymbolMapTestPeer::entries(map).size(), c.symbols) << c.label;
      if (c.message[0] != '\0') {
        EXPECT_TRUE(Logged(capture, c.message)) << c.label << AllMessages(capture);
      }
    }
  }
}

// A compressed symbol table that decompresses to fewer bytes than a whole
// number of entries: only the whole entries are read.
TEST(ElfReaderTest, EntriesCrossingTheEndOfTheContents) {
  Builder64 b;
  const int text = b.AddSection({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
                                 .addr = kTextAddr, .data = std::string(256, '\0')});
  // Names are laid out as "f0\0f1\0..." after a leading NUL, each symbol's st_name being the
  // string table's size before its name is added.
  std::string strings(1, '\0');
  // The table starts with one zeroed 24-byte entry as the null symbol.
  std::string table(sizeof(Elf64_Sym), '\0');
  for (int i = 0; i < 4; ++i) {
    Elf64_Sym sym = {};
    sym.st_name = static_cast<uint32_t>(strings.size());
    strings += "f" + std::to_string(i) + '\0';
    sym.st_info = STT_FUNC;
    sym.st_shndx = static_cast<uint16_t>(text);
    sym.st_value = kTextAddr + 16 * i;
    sym.st_size = 4;
    table.append(reinterpret_cast<const char*>(&sym), sizeof(sym));
  }
  // Cut the last entry short: 4 whole entries (with the null one) remain.
  table.resize(table.size() - 10);
  const int strtab = b.AddSection({.name = ".strtab", .type = SHT_STRTAB, .data = strings});
  std::string compressed =
      Builder64::CompressedData(2, table.size(), elf_testing::ZstdCompress(table));
  // sh_size a whole number of entries: pad with a skippable zstd frame.
  size_t pad = (24 - compressed.size() % 24) % 24;
  if (pad < 8) pad += 24;
  std::string skippable(pad, '\0');
  // The frame header is two 32-bit words: the marker, then the length of the rest of the frame,
  // pad - 8.
  PatchAt<uint32_t>(&skippable, 0, 0x184D2A50);
  PatchAt<uint32_t>(&skippable, 4, static_cast<uint32_t>(pad - 8));
  compressed += skippable;
  b.AddSection({.name = ".symtab", .type = SHT_SYMTAB, .flags = SHF_COMPRESSED, .data = compressed,
                .link = static_cast<uint32_t>(strtab), .entsize = sizeof(Elf64_Sym), .addralign = 8});
  const std::string path = WriteTempFile("crossing", b.Build().bytes);
  std::vector<std::string> names;
  for (const Visited& v : Visit(path, 0, 0, 0)) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2"}));
}

// Nothing aligns a dynamic symbol table in the file; its entries are read
// wherever they lie.
TEST(ElfReaderTest, MisalignedSymbolTable) {
  ElfImage image = TextImage({}, {{.name = "f", .value = kTextAddr + 0x10, .size = 4},
                                  {.name = "g", .value = kTextAddr + 0x20, .size = 4}});
  // Sections: 1 .text, 2 .dynstr, 3 .dynsym. Move .dynsym's bytes to an odd
  // offset at the end of the file.
  const uint64_t header = Builder64::SectionHeaderAt(image, 3);
  // memcpy rather than a cast, since the header's offset in the string need not suit Elf64_Shdr's
  // alignment.
  Elf64_Shdr dynsym;
  memcpy(&dynsym, image.bytes.data() + header, sizeof(dynsym));
  const std::string table = image.bytes.substr(dynsym.sh_offset, dynsym.sh_size);
  // Three filler bytes push the table's new offset off any 8-byte boundary; sh_offset is set to
  // the file size before the copy is appended, so it points at the copy.
  image.bytes += "xyz";
  PatchAt<uint64_t>(&image.bytes, header + offsetof(Elf64_Shdr, sh_offset), image.bytes.size());
  image.bytes += table;
  const std::string path = WriteTempFile("misaligned", image.bytes);
  for (bool whole_file : {false, true}) {
    SymbolMap map(true, 0);
    ElfReader reader(path, 0, false, whole_file);
    reader.VisitSymbols(&map, 0, 0);
    ASSERT_EQ(SymbolMapTestPeer::entries(map).size(), 2u) << whole_file;
    // Entry 0 is f and entry 1 g; with start and file offset 0 the address is just g's file
    // offset.
    EXPECT_STREQ(SymbolMapTestPeer::entries(map)[1].name, "g");
    EXPECT_EQ(SymbolMapTestPeer::entries(map)[1].address, RunTime(image, kTextAddr + 0x20, 0));
  }
}

TEST(ElfReaderTest, Elf32PlacementWrapsAt32Bits) {
  Builder32 b;
  // sh_addr below sh_offset: the difference wraps in 32 bits.
  const int text = b.AddSection({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
                                 .addr = 0x10, .data = std::string(64, '\0')});
  b.AddSymbolTable(SHT_SYMTAB, {{.name = "f", .value = 0x18, .size = 4,
                                 .shndx = static_cast<uint16_t>(text)}});
  const ElfImage image = b.Build();
  const std::string path = WriteTempFile("elf32syms", image.bytes);
  // With .text at file offset 0x40, bias32 is 0xffffffd0 and the expected address is 0x18 -
  // 0xffffffd0 + 0x100000000 = 0x48 in 64-bit arithmetic, where a bias not cut to 32 bits would
  // give 0x100000048; start 2^32 makes the difference show.
  const uint64_t bias32 = static_cast<uint32_t>(0x10 - image.section_offset[1]);
  const uint64_t start = 0x100000000;
  EXPECT_THAT(Visit(path, 0, start, 0),
              ::testing::ElementsAre(Visited{"f", 0x18 - bias32 + start, 4}));
}

// PPC64 function descriptors: a symbol's value in .opd names the entry
// point stored there; a value whose 8 bytes do not fit in .opd is left
// alone.
TEST(ElfReaderTest, OpdDescriptors) {
  Builder64 b(ET_DYN, EM_PPC64);
  const uint64_t opd_addr = 0x20000;
  const uint64_t text_addr = 0x10000;
  // Two 24-byte descriptors, each beginning with the 64-bit entry point it names: .text + 0x40 and
  // .text + 0x80.
  std::string opd(24 * 2, '\0');
  PatchAt<uint64_t>(&opd, 0, text_addr + 0x40);
  PatchAt<uint64_t>(&opd, 24, text_addr + 0x80);
  const int text = b.AddSection({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
                                 .addr = text_addr, .data = std::string(256, '\0')});
  const int opd_index = b.AddSection(
      {.name = ".opd", .flags = SHF_ALLOC, .addr = opd_addr, .data = opd, .entsize = 24});
  b.AddSymbolTable(SHT_SYMTAB,
                   {{.name = "d0", .value = opd_addr, .size = 24, .shndx = static_cast<uint16_t>(opd_index)},
                    {.name = "d1", .value = opd_addr + 24, .size = 24, .shndx = static_cast<uint16_t>(opd_index)},
                    // In .opd, but 4 bytes before its end.
                    {.name = "tail", .value = opd_addr + 44, .size = 4, .shndx = static_cast<uint16_t>(opd_index)},
                    {.name = "plain", .value = text_addr + 0xc0, .size = 8, .shndx = static_cast<uint16_t>(text)}});
  const ElfImage image = b.Build();
  const std::string path = WriteTempFile("opd", image.bytes);
  ElfReader reader(path, 0, false, false);
  auto* impl = reader.GetImpl64();
  ASSERT_NE(impl, nullptr);
  // Only a value at a descriptor start inside .opd is replaced; one 8 bytes in, one whose 8 bytes
  // would cross .opd's end (+44), and one just past .opd (+48) come back unchanged.
  EXPECT_EQ(impl->AdjustOpdValue(opd_addr), text_addr + 0x40);
  EXPECT_EQ(impl->AdjustOpdValue(opd_addr + 24), text_addr + 0x80);
  EXPECT_EQ(impl->AdjustOpdValue(opd_addr + 44), opd_addr + 44);
  EXPECT_EQ(impl->AdjustOpdValue(opd_addr + 8), opd_addr + 8);  // not a descriptor start
  EXPECT_EQ(impl->AdjustOpdValue(opd_addr + 48), opd_addr + 48);
  // With start and file offset 0, each symbol's address is its value minus the bias of the section
  // it ends up in: descriptors resolve into .text, and "tail" stays in .opd.
  const uint64_t text_bias = text_addr - image.section_offset[1];
  const uint64_t opd_bias = opd_addr - image.section_offset[2];
  EXPECT_THAT(Visit(path, 0, 0, 0),
              ::testing::UnorderedElementsAre(
                  Visited{"d0", text_addr + 0x40 - text_bias, 24},
                  Visited{"d1", text_addr + 0x80 - text_bias, 24},
                  Visited{"tail", opd_addr + 44 - opd_bias, 4},
                  Visited{"plain", text_addr + 0xc0 - text_bias, 8}));
}

TEST(ElfReaderTest, HasSymtab) {
  // True for a static table; a dynamic table alone does not count.
  EXPECT_TRUE(ElfReader(WriteTempFile("has", TextImage({{.name = "f", .value = kTextAddr}}, {}).bytes),
                        0, false, false)
                  .HasSymtab());
  EXPECT_FALSE(ElfReader(WriteTempFile("has", TextImage({}, {{.name = "f", .value = kTextAddr}}).bytes),
                         0, false, false)
                   .HasSymtab());
  ElfImage image = TextImage({{.name = "f", .value = kTextAddr}}, {});
  // The symbol table linking to a section that is not a string table.
  PatchAt<uint32_t>(&image.bytes, Builder64::SectionHeaderAt(image, 3) + offsetof(Elf64_Shdr, sh_link), 1);
  EXPECT_FALSE(ElfReader(WriteTempFile("has", image.bytes), 0, false, false).HasSymtab());
}

}  // namespace
