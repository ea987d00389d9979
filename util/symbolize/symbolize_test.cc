/*
 * Tests SymbolMap, which maps addresses to symbol names, at compression levels 0 to 3. Each test
 * builds a map from a copy-names switch and a level, adds symbols with AddSymbol, then queries it.
 * The first Lookup finalizes the map, and any AddSymbol after that dies. At levels 1 to 3 that
 * first Lookup also moves the entries into compressed columns. SymbolMapTestPeer exposes the
 * entries, arena and final entries, and At turns each Lookup into a comparable Found value. Later
 * tests build maps from this process's own memory map and from the process-wide cache.
 */
#include "util/symbolize/symbolize.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "absl/debugging/internal/symbolize.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "base/proc_maps.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/symbolize/elf_test_util.h"

namespace symbolize_test {
// Functions of this test whose names the process-wide map must know.
__attribute__((noinline)) int Marker(int x) { return x * 3 + 1; }
}  // namespace symbolize_test
// C linkage keeps this name unmangled, so the cached map must return it verbatim; noinline gives
// it its own address.
extern "C" __attribute__((noinline)) int SymbolizeTestCMarker(int x) { return x + 7; }

namespace {

// Passed as the end argument when a name is a literal with no enclosing string table.
const char* const kNoEnd = SymbolMap::kNoStringSectionEnd;

// True when any captured log message contains text as a substring.
bool Logged(const base_logging::LogCapture& capture, const std::string& text) {
  for (const auto& entry : capture.entries()) {
    if (absl::StrContains(entry.message, text)) return true;
  }
  return false;
}

// The defaulted == compares all four fields, so every miss must be the same value: false, empty
// name, zero start and size, as None builds it.
struct Found {
  bool found;
  std::string name;
  uint64_t start, size;
  bool operator==(const Found&) const = default;
};
// Lets gtest print a mismatch as name@start+size in hex, or as none.
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return f.found ? os << f.name << "@" << std::hex << f.start << "+" << f.size : os << "none";
}
// The name is copied into a std::string, so a Found stays valid after the map is gone; a miss
// returns exactly None().
Found At(SymbolMap* map, uint64_t address) {
  const char* name = nullptr;
  uint64_t start = 0, size = 0;
  if (!map->Lookup(address, &name, &start, &size)) return {false, "", 0, 0};
  return {true, name, start, size};
}
Found None() { return {false, "", 0, 0}; }

// Level 0 stores whole sizes, while levels 1 to 3 compress, so each level must miss at the lowest,
// a middle and the highest address.
TEST(SymbolMapTest, EmptyMapAtEveryLevel) {
  for (int level = 0; level <= 3; ++level) {
    SymbolMap map(false, level);
    for (uint64_t address : {uint64_t{0}, uint64_t{0x1000}, ~uint64_t{0}}) {
      EXPECT_EQ(At(&map, address), None()) << level;
    }
  }
}

TEST(SymbolMapTest, Coverage) {
  for (int level = 0; level <= 3; ++level) {
    SymbolMap map(false, level);
    // Added out of order; the map sorts them.
    ASSERT_TRUE(map.AddSymbol("sized", kNoEnd, 0x2000, 0x100));
    ASSERT_TRUE(map.AddSymbol("unsized", kNoEnd, 0x1000, 0));
    ASSERT_TRUE(map.AddSymbol("last_unsized", kNoEnd, 0x3000, 0));
    EXPECT_EQ(At(&map, 0xfff), None());
    EXPECT_EQ(At(&map, 0x1000), (Found{true, "unsized", 0x1000, 0}));
    // An unsized symbol reaches up to the next start: 0x1fff is one byte below sized at 0x2000.
    EXPECT_EQ(At(&map, 0x1fff), (Found{true, "unsized", 0x1000, 0}));
    EXPECT_EQ(At(&map, 0x2000), (Found{true, "sized", 0x2000, 0x100}));
    EXPECT_EQ(At(&map, 0x20ff), (Found{true, "sized", 0x2000, 0x100}));
    EXPECT_EQ(At(&map, 0x2100), None());  // start + size is outside
    EXPECT_EQ(At(&map, 0x3000), (Found{true, "last_unsized", 0x3000, 0}));
    // The last unsized symbol has no successor, so it covers every address through 2^64-1.
    EXPECT_EQ(At(&map, ~uint64_t{0}), (Found{true, "last_unsized", 0x3000, 0}));
    // Outputs are optional.
    EXPECT_TRUE(map.Lookup(0x2001, nullptr, nullptr, nullptr));
  }
}

// Three names share 0x1000 and the lexically greatest, gamma, wins; zeta spans only 0xfff, so it
// never reaches the aliases.
TEST(SymbolMapTest, AliasesGiveTheGreatestName) {
  for (int level = 0; level <= 3; ++level) {
    SymbolMap map(false, level);
    ASSERT_TRUE(map.AddSymbol("beta", kNoEnd, 0x1000, 0x10));
    ASSERT_TRUE(map.AddSymbol("alpha", kNoEnd, 0x1000, 0x10));
    ASSERT_TRUE(map.AddSymbol("gamma", kNoEnd, 0x1000, 0x10));
    ASSERT_TRUE(map.AddSymbol("zeta", kNoEnd, 0x0fff, 1));
    EXPECT_EQ(At(&map, 0x1008).name, "gamma") << level;
    EXPECT_EQ(At(&map, 0xfff).name, "zeta") << level;
  }
}

// Compressed sizes keep their low 32 bits; names and addresses are whole.
TEST(SymbolMapTest, CompressedSizesKeepTheirLow32Bits) {
  // kBig is 2^32+16, which keeps 16 when cut to 32 bits; kHigh has its upper 32 bits set to show
  // that addresses keep them.
  const uint64_t kBig = (uint64_t{1} << 32) + 16;
  const uint64_t kHigh = uint64_t{0xffffffff00001000};
  for (int level = 0; level <= 3; ++level) {
    SymbolMap map(false, level);
    ASSERT_TRUE(map.AddSymbol("big", kNoEnd, 0x1000, kBig));
    ASSERT_TRUE(map.AddSymbol("high", kNoEnd, kHigh, 0x20));
    // Level 0 keeps kBig whole; levels 1 to 3 keep kBig mod 2^32 = 16.
    const uint64_t stored = level == 0 ? kBig : 16;
    EXPECT_EQ(At(&map, 0x1000), (Found{true, "big", 0x1000, stored})) << level;
    // At levels 1..3 the symbol now ends at 0x1010.
    EXPECT_EQ(At(&map, 0x1010).found, level == 0) << level;
    EXPECT_EQ(At(&map, kHigh + 0x1f), (Found{true, "high", kHigh, 0x20})) << level;
  }
}

TEST(SymbolMapTest, CopiedNamesAreCutAndInterned) {
  SymbolMap copied(true, 0);
  // The names start at offsets 0, 9, 13 and 21; copying cuts each at its first dot, so foo.cold
  // becomes foo, .hidden becomes empty and bar.part.0 becomes bar.
  const char kNames[] = "foo.cold\0foo\0.hidden\0bar.part.0\0";
  const char* const end = kNames + sizeof(kNames);
  ASSERT_TRUE(copied.AddSymbol(kNames, end, 0x1000, 0x10));
  ASSERT_TRUE(copied.AddSymbol(kNames + 9, end, 0x2000, 0x10));
  ASSERT_TRUE(copied.AddSymbol(kNames + 13, end, 0x3000, 0x10));
  ASSERT_TRUE(copied.AddSymbol(kNames + 21, end, 0x4000, 0x10));
  // Read before any Lookup, so the entries are still in their uncompressed form.
  const auto& entries = SymbolMapTestPeer::entries(copied);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_STREQ(entries[0].name, "foo");
  EXPECT_EQ(entries[0].name, entries[1].name);  // one interned copy
  EXPECT_STREQ(entries[2].name, "");
  EXPECT_STREQ(entries[3].name, "bar");
  // kNames+9 holds the caller's "foo", and the interned pointer must differ from it.
  EXPECT_NE(entries[0].name, kNames + 9);  // a copy, not the caller's bytes

  // Without copying, the stored pointer is kNames itself, uncut, and no arena is created.
  SymbolMap uncopied(false, 0);
  ASSERT_TRUE(uncopied.AddSymbol(kNames, end, 0x1000, 0x10));
  ASSERT_TRUE(uncopied.AddSymbol(kNames + 9, end, 0x2000, 0x10));
  EXPECT_EQ(SymbolMapTestPeer::entries(uncopied)[0].name, kNames);
  EXPECT_EQ(SymbolMapTestPeer::arena(uncopied), nullptr);

  // The compressed columns give back the same name pointers.
  for (int level = 1; level <= 3; ++level) {
    SymbolMap map(true, level);
    ASSERT_TRUE(map.AddSymbol(kNames, end, 0x1000, 0x10));
    ASSERT_TRUE(map.AddSymbol(kNames + 9, end, 0x2000, 0x10));
    ASSERT_TRUE(map.AddSymbol(kNames + 13, end, 0x3000, 0x10));
    // Taken before Lookup; the compressed columns must hand back this same interned pointer for
    // foo's alias at 0x2000.
    const char* interned = SymbolMapTestPeer::entries(map)[0].name;
    const char* name = nullptr;
    ASSERT_TRUE(map.Lookup(0x2004, &name, nullptr, nullptr));
    EXPECT_EQ(name, interned) << level;
    ASSERT_TRUE(map.Lookup(0x3004, &name, nullptr, nullptr));
    EXPECT_STREQ(name, "") << level;
    // After the first Lookup at levels 1 to 3 the columns replace the entry vector, which is left
    // empty.
    EXPECT_TRUE(SymbolMapTestPeer::entries(map).empty()) << level;  // released
  }
}

// The second copy of an already interned name returns its bytes to the arena, so remaining() is
// unchanged; blocks are 65536 bytes.
TEST(SymbolMapTest, DuplicateCopyGivesItsBytesBack) {
  SymbolMap map(true, 0);
  const char kName[] = "some_function_name";
  ASSERT_TRUE(map.AddSymbol(kName, kName + sizeof(kName), 0x1000, 1));
  const uint64_t remaining = SymbolMapTestPeer::arena(map)->remaining();
  ASSERT_TRUE(map.AddSymbol(kName, kName + sizeof(kName), 0x2000, 1));
  EXPECT_EQ(SymbolMapTestPeer::arena(map)->remaining(), remaining);
  EXPECT_EQ(SymbolMapTestPeer::arena(map)->block_size(), 65536u);
}

TEST(SymbolMapTest, Rejections) {
  const char kNames[] = "good\0unterminated";
  // The end stops before the literal's own final NUL, so "unterminated" has no NUL inside the
  // table.
  const char* const end = kNames + sizeof(kNames) - 1;  // the last NUL outside
  const struct {
    const char* label;
    const char* name;
    const char* end;
    uint64_t address, size;
    std::string message;
  } kCases[] = {
      {"wraps past 2^64", kNames, end, ~uint64_t{0} - 4, 8,
       "Rejecting invalid symbol: good start=fffffffffffffffb size: 8"},
      {"null name", nullptr, end, 0x1000, 8, "Rejecting invalid symbol: (null) start=1000 size: 8"},
      {"name at the end of its table", end, end, 0x1000, 8, " is past string section end: "},
      {"name past the end of its table", end + 1, end, 0x1000, 8, " is past string section end: "},
      {"no NUL before the end", kNames + 5, end, 0x1000, 8,
       "Rejecting invalid symbol: name not NUL-terminated within ["},
  };
  // Each case runs with and without copying; each must return false, log its message and add no
  // entry.
  for (bool copy : {false, true}) {
    for (const auto& c : kCases) {
      SymbolMap map(copy, 0);
      base_logging::LogCapture capture;
      EXPECT_FALSE(map.AddSymbol(c.name, c.end, c.address, c.size)) << c.label;
      EXPECT_TRUE(Logged(capture, c.message)) << c.label;
      EXPECT_TRUE(SymbolMapTestPeer::entries(map).empty()) << c.label;
    }
  }
  SymbolMap map(false, 0);
  // The start 2^64-9 plus size 8 ends at 2^64-1 without wrapping, unlike the first case:
  // 0xfffffffffffffffb plus 8 passes 2^64.
  EXPECT_TRUE(map.AddSymbol(kNames, end, ~uint64_t{0} - 8, 8));  // ends exactly at 2^64 - 1
}

TEST(SymbolMapDeathTest, AddingToAFinalizedMap) {
  SymbolMap map(false, 0);
  ASSERT_TRUE(map.AddSymbol("f", kNoEnd, 0x1000, 1));
  // This first Lookup finalizes the map.
  map.Lookup(0x1000, nullptr, nullptr, nullptr);
  EXPECT_DEATH(map.AddSymbol("g", kNoEnd, 0x2000, 1), "!finalized_.* already finalized");
}

// The flags of the symbolizer, as the flag registry shows them.
TEST(SymbolizeFlagsTest, Registered) {
  const struct {
    const char* name;
    const char* file;
    const char* default_value;
    const char* help;
  } kFlags[] = {
      {"symbol_map_copy_names", "util/symbolize/symbolize.cc", "false",
       "Copy symbol names into private arena."},
      {"symbol_map_compression_level", "util/symbolize/symbolize.cc", "0",  // under a test runner
       "Compression level of SymbolMap information; 0 = off, 1..3 inclusive are increasing "
       "levels of compression."},
      {"elfreader_process_dynsyms", "util/symbolize/elf_reader.cc", "true",
       "Activate PLT function processing"},
  };
  // Each flag must be registered, defined in the listed file, and have the listed default and help
  // text.
  for (const auto& f : kFlags) {
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(f.name);
    ASSERT_NE(flag, nullptr) << f.name;
    EXPECT_TRUE(absl::EndsWith(flag->Filename(), f.file)) << flag->Filename();
    EXPECT_EQ(flag->DefaultValue(), f.default_value) << f.name;
    EXPECT_EQ(flag->Help(), f.help) << f.name;
  }
}

TEST(SymbolMapTest, CompressionLevelIsClamped) {
  // Levels below 0 are raised to 0 and levels above 3 are lowered to 3.
  const std::pair<int, int> kCases[] = {{-1, 0}, {0, 0}, {1, 1}, {3, 3}, {7, 3}};
  for (const auto& [given, kept] : kCases) {
    EXPECT_EQ(SymbolMap(false, given).compression_level(), kept) << given;
  }
  // Under the test runner (TEST_SRCDIR is set) the flag's default is 0.
  ASSERT_NE(getenv("TEST_SRCDIR"), nullptr);
  // Under a test runner the flag's default is 0.
  EXPECT_EQ(FLAGS_symbol_map_compression_level, 0);
}

// Two executable lines of the memory map that a file-mapping hint turns
// into the same image are read once.
TEST(SymbolMapTest, HintedMappingsAreReadOnce) {
  // Three anonymous r-x pages; if the system refuses executable anonymous memory, the test is
  // skipped.
  const long page = sysconf(_SC_PAGESIZE);
  char* region = static_cast<char*>(
      mmap(nullptr, 3 * page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (region == MAP_FAILED) GTEST_SKIP() << "no executable anonymous mappings here";
  // Split it into two r-x lines.
  ASSERT_EQ(mprotect(region + page, page, PROT_READ), 0);

  // A one-section image: .text at 0x1000 with hinted_function at 0x1010, 8 bytes long.
  elf_testing::ElfImageBuilder<ElfClass64> b;
  const int text = b.AddSection({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
                                 .addr = 0x1000, .data = std::string(64, '\0')});
  b.AddSymbolTable(SHT_SYMTAB, {{.name = "hinted_function", .value = 0x1010, .size = 8,
                                 .shndx = static_cast<uint16_t>(text)}});
  const elf_testing::ElfImage image = b.Build();
  // The string is never freed, so the c_str() given to the hint stays valid for the rest of the
  // process.
  static const std::string* const path =
      new std::string(elf_testing::WriteTempFile("hinted", image.bytes));
  // The hint ties the whole three-page region, at file offset 0, to the temp file, so both r-x
  // lines name the same image.
  ASSERT_TRUE(absl::debugging_internal::RegisterFileMappingHint(region, region + 3 * page, 0,
                                                                path->c_str()));

  absl::FlagSaver saver;
  // Verbose logging for symbolize makes the duplicate-discard message visible; the FlagSaver
  // restores the flag afterwards.
  absl::SetFlag(&FLAGS_vmodule, "symbolize=5");
  for (int level = 0; level <= 3; ++level) {
    base_logging::LogCapture capture;
    SymbolMap map(true, level);
    {
      ProcMapsIterator maps(0);
      SymbolMapTestPeer::AddMappedImages(&maps, &map);
    }
    const std::vector<SymbolMap::Entry> entries = SymbolMapTestPeer::FinalEntries(map);
    int copies = 0;
    // strcmp returns 0 only for a match, which adds 1 to copies.
    for (const SymbolMap::Entry& e : entries) copies += strcmp(e.name, "hinted_function") == 0;
    EXPECT_EQ(copies, 1) << level;
    EXPECT_TRUE(Logged(capture, "Discarding duplicate entry for " + *path)) << level;
    // Worked: region base, plus .text's file offset, plus 0x10 (0x1010 minus the section address
    // 0x1000).
    const uint64_t expected = reinterpret_cast<uintptr_t>(region) + image.section_offset[1] + 0x10;
    EXPECT_EQ(At(&map, expected + 4), (Found{true, "hinted_function", expected, 8})) << level;
    // The vDSO's functions are there too.
    bool vdso = false;
    for (const SymbolMap::Entry& e : entries) vdso |= absl::StartsWith(e.name, "__vdso_");
    EXPECT_TRUE(vdso) << level;
  }
}

// This process's own map gives the same answers at every level: at each
// symbol's start, last byte and end, and at addresses between.
TEST(SymbolMapTest, OwnProcessAtEveryLevel) {
  // Filled at level 0 and reused unchanged as the reference for levels 1 to 3.
  std::vector<Found> expected;
  std::vector<uint64_t> addresses;
  for (int level = 0; level <= 3; ++level) {
    SymbolMap map(false, level);
    {
      ProcMapsIterator maps(0);
      SymbolMapTestPeer::AddMappedImages(&maps, &map);
    }
    if (level == 0) {
      const std::vector<SymbolMap::Entry> entries = SymbolMapTestPeer::FinalEntries(map);
      ASSERT_GT(entries.size(), 1000u);
      // For each entry, probe its start, the byte before it, its end, its last byte and the
      // midpoint to the next entry.
      for (size_t i = 0; i < entries.size(); ++i) {
        const SymbolMap::Entry& e = entries[i];
        addresses.push_back(e.address);
        addresses.push_back(e.address - 1);
        // Unsized entries have no end to probe, and for size 1 the last byte is the start, already
        // probed.
        if (e.size != 0) addresses.push_back(e.address + e.size);
        if (e.size > 1) addresses.push_back(e.address + e.size - 1);
        if (i + 1 < entries.size()) addresses.push_back(e.address + (entries[i + 1].address - e.address) / 2);
      }
      for (uint64_t a : addresses) expected.push_back(At(&map, a));
      continue;
    }
    int differ = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
      const Found found = At(&map, addresses[i]);
      // Every difference is counted, but only the first five are reported.
      if (!(found == expected[i]) && ++differ <= 5) {
        ADD_FAILURE() << "level " << level << " at 0x" << std::hex << addresses[i] << ": " << found
                      << " vs " << expected[i];
      }
    }
    EXPECT_EQ(differ, 0) << level;
  }
}

TEST(SymbolMapTest, ProcessWideCache) {
  // Asking twice shows that the query itself never builds the map.
  EXPECT_FALSE(IsCacheInitialized());
  EXPECT_FALSE(IsCacheInitialized());  // asking never builds it
  std::vector<SymbolMap*> maps(8);
  std::vector<std::thread> threads;
  // Eight threads race to build the map first, and all must receive one pointer.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&maps, i] { maps[i] = GetCachedSymbolMap(); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(IsCacheInitialized());
  for (SymbolMap* map : maps) EXPECT_EQ(map, maps[0]);
  SymbolMap* map = GetCachedSymbolMap();
  EXPECT_EQ(map, maps[0]);
  // The cached map is built with copying off and, under the test runner, level 0.
  EXPECT_FALSE(map->copy_names());
  EXPECT_EQ(map->compression_level(), 0);

  const uint64_t marker = reinterpret_cast<uintptr_t>(&symbolize_test::Marker);
  EXPECT_EQ(LookupSymbolName(map, marker), "symbolize_test::Marker(int)");
  EXPECT_EQ(LookupSymbolName(map, reinterpret_cast<uintptr_t>(&SymbolizeTestCMarker)),
            "SymbolizeTestCMarker");
  // A miss gives the empty string.
  EXPECT_EQ(LookupSymbolName(map, 16), "");
  // Concurrent lookups of a finalised map.
  threads.clear();
  for (int i = 0; i < 4; ++i) {
    // Four threads each run 1000 lookups on the map, which was finalized by the earlier lookups.
    threads.emplace_back([map, marker] {
      for (int j = 0; j < 1000; ++j) {
        const char* name = nullptr;
        EXPECT_TRUE(map->Lookup(marker, &name, nullptr, nullptr));
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
