// The symbolizer against binutils on real files: the process-wide map
// against nm, readelf and addr2line; the demangler against c++filt; the
// ELF reader against readelf; compressed sections against objcopy.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/child_process_test_util.h"
#include "gtest/gtest.h"
#include "util/symbolize/demangle.h"
#include "util/symbolize/elf_reader.h"

namespace {

using base_testing::ChildResult;
using base_testing::RunChild;

std::string RunTool(const std::vector<std::string>& argv) {
  const ChildResult r = RunChild(argv);
  EXPECT_EQ(r.wait_status, 0) << argv[0] << ": " << r.stderr_text;
  return r.stdout_text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// One function symbol of a file, from nm (names) and readelf (size, type).
struct FileSymbol {
  uint64_t address = 0;
  uint64_t size = 0;
  std::string mangled;
  std::string demangled;
};

// The defined symbols of `path` (its dynamic table with `dynamic`) of type
// FUNC, with nm's demangled names. nm -p lists the table in order, with and
// without -C alike.
std::vector<FileSymbol> FunctionSymbols(const std::string& path, bool dynamic) {
  std::vector<std::string> nm_args = {"nm", "--defined-only", "-p", "--without-symbol-versions"};
  if (dynamic) nm_args.push_back("-D");
  nm_args.push_back(path);
  std::vector<std::string> demangled_args = nm_args;
  demangled_args.insert(demangled_args.begin() + 1, "-C");
  const std::vector<std::string> raw = Lines(RunTool(nm_args));
  const std::vector<std::string> demangled = Lines(RunTool(demangled_args));
  EXPECT_EQ(raw.size(), demangled.size());

  // readelf: "   12: 0000000000001130    42 FUNC    GLOBAL DEFAULT   14 name"
  std::map<std::pair<uint64_t, std::string>, std::pair<uint64_t, std::string>> sizes;
  const std::string table = dynamic ? "'.dynsym'" : "'.symtab'";
  bool in_table = false;
  for (const std::string& line :
       Lines(RunTool({"readelf", "-sW", dynamic ? "--dyn-syms" : "--syms", path}))) {
    if (absl::StartsWith(line, "Symbol table ")) in_table = absl::StrContains(line, table);
    if (!in_table) continue;
    std::vector<std::string> f = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (f.size() < 8 || !absl::EndsWith(f[0], ":")) continue;
    uint64_t value, size;
    if (!absl::SimpleHexAtoi(f[1], &value)) continue;
    size = std::stoull(f[2], nullptr, 0);  // large sizes come in hex
    std::string name = f[7];
    if (const size_t at = name.find('@'); at != std::string::npos) name.resize(at);
    sizes[{value, name}] = {size, f[3]};
  }

  std::vector<FileSymbol> out;
  for (size_t i = 0; i < std::min(raw.size(), demangled.size()); ++i) {
    // "0000000000001130 T name"
    if (raw[i].size() < 20 || raw[i][16] != ' ') continue;
    const char type = raw[i][17];
    if (!strchr("TtWw", type)) continue;
    FileSymbol s;
    if (!absl::SimpleHexAtoi(raw[i].substr(0, 16), &s.address)) continue;
    s.mangled = raw[i].substr(19);
    s.demangled = demangled[i].substr(19);
    const auto it = sizes.find({s.address, s.mangled});
    if (it == sizes.end() || it->second.second != "FUNC") continue;  // IFUNCs are not named
    s.size = it->second.first;
    out.push_back(s);
  }
  return out;
}

// The demangled names of the symbols covering `address`: those starting
// there, and those it lies inside of.
std::set<std::string> Covering(const std::vector<FileSymbol>& symbols, uint64_t address) {
  std::set<std::string> names;
  for (const FileSymbol& s : symbols) {
    if (s.address == address || (s.address < address && address - s.address < s.size)) {
      names.insert(s.demangled);
    }
  }
  return names;
}

// A name without the compiler's clone suffixes: "f(int) [clone .cold]" and
// "main.cold" name f(int) and main.
std::string WithoutClone(std::string name) {
  while (absl::EndsWith(name, "]") && name.rfind(" [clone .") != std::string::npos) {
    name.resize(name.rfind(" [clone ."));
  }
  if (name.find('(') == std::string::npos) name = name.substr(0, name.find('.'));
  return name;
}

// "ns::(anonymous namespace)::f(int) const" -> "f".
std::string BareName(std::string name) {
  name = absl::StrReplaceAll(name, {{"(anonymous namespace)", "anonymous"}});
  std::string bare = name.substr(0, name.find('('));
  const size_t colons = bare.rfind("::");
  return colons == std::string::npos ? bare : bare.substr(colons + 2);
}

// Asks the tool for every address, its map built at compression `level`;
// returns its answers in order.
std::vector<std::string> LookUp(const std::vector<std::pair<std::string, uint64_t>>& requests,
                                int level = 0) {
  const std::string file = base_testing::MakeTempDir("lookup") + "/requests";
  std::ofstream out(file);
  for (const auto& [module, address] : requests) out << module << " " << std::hex << address << "\n";
  out.close();
  std::vector<std::string> answers = absl::StrSplit(
      RunTool({QUORIX_LOOKUP_TOOL, absl::StrCat("--symbol_map_compression_level=", level), "lookup",
               file}),
      '\n');
  answers.resize(requests.size());
  return answers;
}

// The compressed maps answer every request as the uncompressed one.
void ExpectSameAtEveryLevel(const std::vector<std::pair<std::string, uint64_t>>& requests,
                            const std::vector<std::string>& level0) {
  for (int level = 1; level <= 3; ++level) {
    const std::vector<std::string> answers = LookUp(requests, level);
    int differ = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      if (answers[i] != level0[i] && ++differ <= 5) {
        ADD_FAILURE() << "level " << level << " at " << requests[i].first << " 0x" << std::hex
                      << requests[i].second << ": " << answers[i] << " vs " << level0[i];
      }
    }
    EXPECT_EQ(differ, 0) << "level " << level;
  }
}

TEST(SymbolizeToolsTest, ProgramSymbolsMatchNmAndAddr2line) {
  const std::vector<FileSymbol> symbols = FunctionSymbols(QUORIX_LOOKUP_TOOL, false);
  ASSERT_GT(symbols.size(), 100u);
  std::vector<std::pair<std::string, uint64_t>> requests;
  std::vector<const FileSymbol*> checked;
  for (const FileSymbol& s : symbols) {
    if (s.size == 0) continue;
    checked.push_back(&s);
    requests.push_back({"self", s.address});
    requests.push_back({"self", s.address + s.size - 1});
    requests.push_back({"self", s.address + s.size});
  }
  const std::vector<std::string> answers = LookUp(requests);
  // addr2line with -i names every function inlined at the address, the
  // function the address belongs to last; -a opens each address's group.
  std::vector<std::string> addr2line_args = {"addr2line", "-a", "-f", "-C", "-i", "-e",
                                             QUORIX_LOOKUP_TOOL};
  for (const FileSymbol* s : checked) addr2line_args.push_back(absl::StrCat("0x", absl::Hex(s->address)));
  // Each group: the address, then a function and its place per level.
  std::vector<std::string> addr2line;
  int position = 0;
  for (const std::string& line : Lines(RunTool(addr2line_args))) {
    if (absl::StartsWith(line, "0x") && line.size() == 18) {
      addr2line.emplace_back();
      position = 0;
    } else if (!addr2line.empty() && position++ % 2 == 0) {
      addr2line.back() = line;  // the last one is the outermost
    }
  }
  ASSERT_EQ(addr2line.size(), checked.size());

  int agreed_with_addr2line = 0;
  for (size_t i = 0; i < checked.size(); ++i) {
    const FileSymbol& s = *checked[i];
    const std::set<std::string> at_start = Covering(symbols, s.address);
    const std::set<std::string> at_last = Covering(symbols, s.address + s.size - 1);
    const std::set<std::string> past_end = Covering(symbols, s.address + s.size);
    EXPECT_TRUE(at_start.count(answers[3 * i])) << s.demangled << " at start: " << answers[3 * i];
    EXPECT_TRUE(at_last.count(answers[3 * i + 1]))
        << s.demangled << " at its last byte: " << answers[3 * i + 1];
    if (!past_end.count(s.demangled)) {
      EXPECT_NE(answers[3 * i + 2], s.demangled) << "past the end of " << s.demangled;
    }
    // addr2line names the function from the debug information, which has
    // none for the C runtime's start files ("??") and names a compiler's
    // clone ("f [clone .cold]") by its original.
    const std::string& dwarf = addr2line[i];
    if (dwarf == "??") continue;
    const std::string ours = WithoutClone(answers[3 * i]);
    const std::string theirs = WithoutClone(dwarf);
    // Without a linkage name the debug information has the bare name.
    const bool agree = ours == theirs || (theirs.find_first_of(":(") == std::string::npos &&
                                          BareName(ours) == theirs);
    EXPECT_TRUE(agree) << "at 0x" << std::hex << s.address << ": " << ours << " vs " << theirs;
    agreed_with_addr2line += agree;
  }
  EXPECT_GT(agreed_with_addr2line, static_cast<int>(checked.size()) / 2);
  ExpectSameAtEveryLevel(requests, answers);
}

TEST(SymbolizeToolsTest, CLibraryDynamicSymbolsMatchNm) {
  const std::string libc = std::string(absl::StripSuffix(RunTool({QUORIX_LOOKUP_TOOL, "libc-path"}), "\n"));
  ASSERT_FALSE(libc.empty());
  // Stripped: the names come from the dynamic table.
  ASSERT_FALSE(absl::StrContains(RunTool({"readelf", "-SW", libc}), ".symtab"));
  const std::vector<FileSymbol> symbols = FunctionSymbols(libc, true);
  ASSERT_GT(symbols.size(), 500u);
  std::vector<std::pair<std::string, uint64_t>> requests;
  for (const FileSymbol& s : symbols) requests.push_back({"libc", s.address});
  const std::vector<std::string> answers = LookUp(requests);
  for (size_t i = 0; i < symbols.size(); ++i) {
    EXPECT_TRUE(Covering(symbols, symbols[i].address).count(answers[i]))
        << symbols[i].demangled << ": " << answers[i];
  }
  ExpectSameAtEveryLevel(requests, answers);
}

// The tool's own map, compressed at level 3 with --v=1, reports the sizes
// of its columns against the 24 bytes per entry they replace.
TEST(SymbolizeToolsTest, CompressionIsLogged) {
  const std::string file = base_testing::MakeTempDir("logged") + "/requests";
  std::ofstream(file) << "self 0\n";
  const ChildResult r = RunChild(
      {QUORIX_LOOKUP_TOOL, "--symbol_map_compression_level=3", "--v=1", "lookup", file});
  ASSERT_EQ(r.wait_status, 0) << r.stderr_text;
  std::vector<std::string> started, finished;
  for (const std::string& line : Lines(r.stderr_text)) {
    // "I1213 08:33:51.216763 23796 symbolize.cc:187] message"
    const size_t at = line.find("] ");
    if (at == std::string::npos || !absl::StrContains(line.substr(0, at), " symbolize.cc:")) continue;
    const std::string message = line.substr(at + 2);
    if (absl::StartsWith(message, "Symbol table compression started")) started.push_back(message);
    if (absl::StartsWith(message, "Symbol table compression finished")) finished.push_back(message);
  }
  ASSERT_EQ(started.size(), 1u) << r.stderr_text;
  ASSERT_EQ(finished.size(), 1u) << r.stderr_text;
  EXPECT_EQ(started[0], "Symbol table compression started");
  uint64_t a, b, c, total, d;
  ASSERT_EQ(sscanf(finished[0].c_str(),
                   "Symbol table compression finished. name_shrunk_array_ %lu, addr_shrunk_array_ "
                   "%lu, size_shrunk_array_ %lu, total size %lu versus %lu",
                   &a, &b, &c, &total, &d),
            5)
      << finished[0];
  EXPECT_EQ(total, a + b + c);
  EXPECT_EQ(d % 24, 0u);
  EXPECT_GT(d / 24, 1000u);  // this program's symbols, the C library's, ...
  EXPECT_LT(a + b + c, d);
  // Without --v=1 nothing is said.
  const ChildResult quiet =
      RunChild({QUORIX_LOOKUP_TOOL, "--symbol_map_compression_level=3", "lookup", file});
  EXPECT_FALSE(absl::StrContains(quiet.stderr_text, "Symbol table compression")) << quiet.stderr_text;
}

TEST(SymbolizeToolsTest, CompressionLevelDefaultOutsideTests) {
  const ChildResult r = RunChild({QUORIX_LOOKUP_TOOL, "compression-level"}, {"-TEST_SRCDIR"});
  EXPECT_EQ(r.stdout_text, "3\n");
  const ChildResult under_test = RunChild({QUORIX_LOOKUP_TOOL, "compression-level"});
  EXPECT_EQ(under_test.stdout_text, "0\n");
}

TEST(SymbolizeToolsTest, DemanglingMatchesCxxfilt) {
  const char* const kLibraries[] = {
      "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
      "/usr/lib/x86_64-linux-gnu/libprotobuf.so",
      "/usr/lib/x86_64-linux-gnu/libabsl_strings.so",
      "/usr/lib/x86_64-linux-gnu/libabsl_flags_internal.so",
  };
  std::set<std::string> names = {"main"};
  for (const char* library : kLibraries) {
    for (const std::string& line :
         Lines(RunTool({"nm", "-D", "--defined-only", "--without-symbol-versions", library}))) {
      if (line.size() > 19) names.insert(line.substr(19));
    }
  }
  ASSERT_GT(names.size(), 5000u);
  const std::string file = base_testing::MakeTempDir("cxxfilt") + "/names";
  std::ofstream out(file);
  for (const std::string& name : names) out << name << "\n";
  out.close();
  const std::vector<std::string> expected = Lines(RunTool({"sh", "-c", "c++filt < '" + file + "'"}));
  ASSERT_EQ(expected.size(), names.size());
  // c++filt spells out the standard abbreviations (its verbose mode, which
  // it cannot be asked to leave); the runtime's demangler keeps them short.
  // (A spelt-out form ends in '>', so a closing '>' after it is set apart
  // by a space.)
  auto abbreviated = [](const std::string& text) {
    return absl::StrReplaceAll(
        absl::StrReplaceAll(
            text, {{"std::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                    "std::string"},
                   {"std::basic_istream<char, std::char_traits<char> >", "std::istream"},
                   {"std::basic_ostream<char, std::char_traits<char> >", "std::ostream"},
                   {"std::basic_iostream<char, std::char_traits<char> >", "std::iostream"}}),
        {{"std::string >", "std::string>"},
         {"std::istream >", "std::istream>"},
         {"std::ostream >", "std::ostream>"},
         {"std::iostream >", "std::iostream>"}});
  };
  size_t i = 0;
  int spelled_out = 0;
  for (const std::string& name : names) {
    const std::string ours = DemangleSymbol(name.c_str());
    spelled_out += ours != expected[i];
    EXPECT_EQ(abbreviated(ours), abbreviated(expected[i])) << name;
    ++i;
  }
  EXPECT_LT(spelled_out, static_cast<int>(names.size()) / 10);
  // Type encodings, which c++filt demangles with -t.
  for (const char* type : {"l", "i", "PKc", "St6vectorIiSaIiEE"}) {
    EXPECT_EQ(DemangleSymbol(type) + "\n", RunTool({"c++filt", "-t", type})) << type;
  }
  EXPECT_EQ(DemangleSymbol("l"), "long");
}

// Installed executables and shared libraries, as many as the directories
// hold up to `limit`.
std::vector<std::string> InstalledElfFiles(const std::string& dir, size_t limit) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 64) continue;
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    if (memcmp(magic, "\x7f" "ELF", 4) == 0) files.push_back(path);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  if (files.size() > limit) files.resize(limit);
  return files;
}

TEST(SymbolizeToolsTest, ReaderAgreesWithReadelf) {
  std::vector<std::string> files = InstalledElfFiles("/usr/bin", 150);
  const std::vector<std::string> libs = InstalledElfFiles("/usr/lib/x86_64-linux-gnu", 150);
  files.insert(files.end(), libs.begin(), libs.end());
  ASSERT_GT(files.size(), 100u);
  std::vector<std::string> args = {"readelf", "-hSW"};
  args.insert(args.end(), files.begin(), files.end());
  const ChildResult r = RunChild(args);

  // readelf's view, per file.
  struct View {
    std::string type;
    int count = -1;
    std::vector<std::string> names;
  };
  std::map<std::string, View> views;
  View* view = nullptr;
  if (files.size() == 1) view = &views[files[0]];
  for (const std::string& line : Lines(r.stdout_text)) {
    if (absl::StartsWith(line, "File: ")) {
      view = &views[line.substr(6)];
      continue;
    }
    if (view == nullptr) continue;
    absl::string_view rest = line;
    if (absl::ConsumePrefix(&rest, "  Type:")) {
      view->type = std::string(absl::StripLeadingAsciiWhitespace(rest)).substr(0, 4);
    } else if (absl::ConsumePrefix(&rest, "  Number of section headers:")) {
      view->count = std::stoi(std::string(absl::StripLeadingAsciiWhitespace(rest)));
    } else if (absl::StartsWith(line, "  [") && !absl::StartsWith(line, "  [Nr]")) {
      // "  [ 1] .interp  PROGBITS ..." ("  [ 0]                   NULL ...")
      const size_t close = line.find(']');
      std::string_view after = std::string_view(line).substr(close + 2);
      view->names.push_back(after.substr(0, 1) == " " ? "" : std::string(after.substr(0, after.find(' '))));
    }
  }
  const std::map<int, std::string> kTypes = {{ET_REL, "REL "}, {ET_EXEC, "EXEC"}, {ET_DYN, "DYN "}};
  int compared = 0;
  for (const std::string& file : files) {
    const View& v = views[file];
    if (v.count < 0) continue;  // readelf refused it too
    ElfReader reader(file, 0, false, false);
    auto* impl = reader.GetImpl64();
    ASSERT_NE(impl, nullptr) << file;
    EXPECT_EQ(kTypes.at(reader.GetElfType()), v.type) << file;
    ASSERT_EQ(reader.GetNumSections(), v.count) << file;
    std::vector<std::string> names;
    for (int i = 0; i < reader.GetNumSections(); ++i) {
      const char* name = impl->GetSectionName(i);
      names.push_back(name != nullptr ? name : "<none>");
    }
    EXPECT_EQ(names, v.names) << file;
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

TEST(SymbolizeToolsTest, CompressedCopiesGiveTheOriginalDebugInfo) {
  const std::string dir = base_testing::MakeTempDir("objcopy");
  const std::string original = dir + "/debug_info.bin";
  RunTool({"objcopy", "-O", "binary", "--only-section=.debug_info", "--set-section-flags",
       ".debug_info=alloc,load,contents", QUORIX_LOOKUP_TOOL, original});
  const std::string expected = base_testing::ReadFileOrEmpty(original);
  ASSERT_GT(expected.size(), 1000u);
  for (const char* kind : {"zlib-gabi", "zstd"}) {
    const std::string copy = dir + "/" + kind;
    RunTool({"objcopy", std::string("--compress-debug-sections=") + kind, QUORIX_LOOKUP_TOOL, copy});
    for (bool whole_file : {false, true}) {
      ElfReader reader(copy, 0, false, whole_file);
      auto* impl = reader.GetImpl64();
      ASSERT_NE(impl, nullptr);
      const int index = impl->FindSectionByName(".debug_info", 11);
      ASSERT_GT(index, 0);
      const auto* section = impl->GetSection(index);
      ASSERT_NE(section, nullptr);
      EXPECT_TRUE(section->header().sh_flags & SHF_COMPRESSED) << kind;
      ASSERT_NE(section->contents(), nullptr) << kind;
      EXPECT_TRUE(std::string(section->contents(), section->size()) == expected) << kind;
    }
  }
}

}  // namespace
