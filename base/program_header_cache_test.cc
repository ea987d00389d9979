// The program-header cache: symbol look-ups against the dynamic linker's,
// snapshots of the real link map across dlopen and dlclose compared with
// dladdr, the refresh rules, the life of a snapshot a reader holds, and
// the start routine's outcome in a static and a dynamic program.
#include "base/program_header_cache.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::program_header_cache_internal::SnapshotsBuilt;
using ::testing::HasSubstr;

struct Found {
  int calls = 0;
  std::string name;
  const char* name_pointer = nullptr;
  uintptr_t bias = 0;
  const ElfW(Phdr)* phdr = nullptr;
  int phnum = 0;
  size_t size = 0;
};

int Record(struct dl_phdr_info* info, size_t size, void* data) {
  Found* found = static_cast<Found*>(data);
  ++found->calls;
  found->name = info->dlpi_name;
  found->name_pointer = info->dlpi_name;
  found->bias = info->dlpi_addr;
  found->phdr = info->dlpi_phdr;
  found->phnum = info->dlpi_phnum;
  found->size = size;
  return 7;
}

Found Lookup(uintptr_t address) {
  Found found;
  const int result = quorix_find_phdr(address, &Record, &found);
  EXPECT_EQ(result, found.calls == 1 ? 7 : 0);
  return found;
}

// The loader reports a change and then a consistent map, as it does around
// dlopen and dlclose.
void RefreshAfterChange() {
  struct r_debug record = _r_debug;
  record.r_state = r_debug::RT_ADD;
  RefreshProgramHeaderSnapshot(&record);
  record.r_state = r_debug::RT_CONSISTENT;
  RefreshProgramHeaderSnapshot(&record);
}

bool Mapped(const void* address) {
  const uintptr_t page = static_cast<uintptr_t>(getpagesize());
  unsigned char vector;
  return mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1)),
                 page, &vector) == 0;
}

// An address inside each loaded object (the middle of each of its
// segments), with the object's name and bias as dl_iterate_phdr gives them.
struct Probe {
  uintptr_t address;
  std::string name;
  uintptr_t bias;
};

std::vector<Probe> ProbesOfLoadedObjects() {
  std::vector<Probe> probes;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::vector<Probe>*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
          if (phdr.p_type != PT_LOAD || phdr.p_memsz == 0) continue;
          out->push_back(Probe{info->dlpi_addr + phdr.p_vaddr + phdr.p_memsz / 2, info->dlpi_name,
                               info->dlpi_addr});
        }
        return 0;
      },
      &probes);
  return probes;
}

// Every probe's answer agrees with the dynamic linker's (dladdr).
void ExpectAnswersAgreeWithDladdr() {
  const std::vector<Probe> probes = ProbesOfLoadedObjects();
  ASSERT_GT(probes.size(), 4u);
  for (const Probe& probe : probes) {
    SCOPED_TRACE(absl::StrCat(probe.name, " at ", absl::Hex(probe.address)));
    const Found found = Lookup(probe.address);
    ASSERT_EQ(found.calls, 1);
    EXPECT_EQ(found.size, 64u);
    EXPECT_EQ(found.name, probe.name);
    EXPECT_EQ(found.bias, probe.bias);
    Dl_info info;
    struct link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(probe.address), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
        map != nullptr) {
      EXPECT_EQ(found.name, map->l_name);
      EXPECT_EQ(found.bias, map->l_addr);
    }
    // The headers handed out are the object's own.
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(
        reinterpret_cast<uintptr_t>(found.phdr) - sizeof(ElfW(Ehdr)));
    EXPECT_EQ(found.phnum, header->e_phnum);
  }
}

TEST(ElfLookupSymbolTest, AgreesWithTheDynamicLinker) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  struct link_map* map = nullptr;
  ASSERT_EQ(dlinfo(libc, RTLD_DI_LINKMAP, &map), 0);
  const void* header = reinterpret_cast<const void*>(map->l_addr);
  // Plain functions, an IFUNC (strlen: the resolver's choice), symbols
  // with an older hidden version beside the default one (realpath,
  // pthread_cond_wait) and a data object.
  for (const char* name : {"getpid", "strlen", "memcpy", "realpath", "pthread_cond_wait",
                           "environ", "dl_iterate_phdr"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ElfLookupSymbol(header, name, false), dlsym(libc, name));
  }
  EXPECT_EQ(ElfLookupSymbol(header, "no_such_symbol_anywhere", false), nullptr);
  // Undefined in libc (it only refers to it).
  EXPECT_EQ(ElfLookupSymbol(header, "_dl_argv", false), nullptr);
  dlclose(libc);

  // Not an ELF image, or no dynamic section.
  static const char kGarbage[64] = "not an ELF header";
  EXPECT_EQ(ElfLookupSymbol(kGarbage, "getpid", false), nullptr);
  EXPECT_EQ(ElfLookupSymbol(nullptr, "getpid", false), nullptr);

  // The vDSO's tables are offsets, not addresses: found all the same, but
  // not when relocated tables are required.
  const void* vdso = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  if (vdso != nullptr) {
    void* handle = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
      EXPECT_EQ(ElfLookupSymbol(vdso, "__vdso_clock_gettime", false),
                dlsym(handle, "__vdso_clock_gettime"));
      dlclose(handle);
    }
    EXPECT_NE(ElfLookupSymbol(vdso, "__vdso_clock_gettime", false), nullptr);
    EXPECT_EQ(ElfLookupSymbol(vdso, "__vdso_clock_gettime", true), nullptr);
  }
}

TEST(ObjectProgramHeadersTest, MainProgramVdsoAndLibraries) {
  for (const struct link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next) {
    SCOPED_TRACE(map->l_name);
    const ElfW(Phdr)* headers = nullptr;
    int count = 0;
    ObjectProgramHeaders(map, &headers, &count);
    ASSERT_NE(headers, nullptr);
    EXPECT_GT(count, 0);
    bool has_load = false;
    for (int i = 0; i < count; ++i) has_load = has_load || headers[i].p_type == PT_LOAD;
    EXPECT_TRUE(has_load);
    if (map->l_name[0] == '\0') {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(headers), getauxval(AT_PHDR));
      EXPECT_EQ(static_cast<unsigned long>(count), getauxval(AT_PHNUM));
    }
  }
}

// The cases below drive the refresh by hand with the loader's real record:
// the standard dynamic linker has no hook to call it.
class ProgramHeaderSnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RefreshAfterChange(); }
};

TEST_F(ProgramHeaderSnapshotTest, AnswersAgreeWithDladdrAcrossDlopenAndDlclose) {
  ExpectAnswersAgreeWithDladdr();
  // Below every object: no answer, no call.
  Found below = Lookup(0x1000);
  EXPECT_EQ(below.calls, 0);

  void* module = dlopen(QUORIX_PROGRAM_HEADER_CACHE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  void* function = dlsym(module, "ProgramHeaderCacheTestModuleFunction");
  ASSERT_NE(function, nullptr);
  const uintptr_t address = reinterpret_cast<uintptr_t>(function);
  EXPECT_THAT(Lookup(address).name, ::testing::Not(HasSubstr("program_header_cache_test_module")));
  RefreshAfterChange();
  Found found = Lookup(address);
  ASSERT_EQ(found.calls, 1);
  EXPECT_THAT(found.name, HasSubstr("program_header_cache_test_module"));
  ExpectAnswersAgreeWithDladdr();

  ASSERT_EQ(dlclose(module), 0);
  RefreshAfterChange();
  ExpectAnswersAgreeWithDladdr();
  // Whatever holds the old address now, it is not the module.
  for (const Probe& probe : ProbesOfLoadedObjects()) {
    EXPECT_THAT(probe.name, ::testing::Not(HasSubstr("program_header_cache_test_module")));
  }
  EXPECT_THAT(Lookup(address).name, ::testing::Not(HasSubstr("program_header_cache_test_module")));
}

TEST_F(ProgramHeaderSnapshotTest, RebuildsOnceAfterAChangeAndKeepsAnUnchangedSnapshot) {
  const uintptr_t probe = reinterpret_cast<uintptr_t>(&Lookup);
  const char* const name_before = Lookup(probe).name_pointer;
  ASSERT_NE(name_before, nullptr);
  const int64_t built = SnapshotsBuilt();

  struct r_debug record = _r_debug;
  record.r_state = r_debug::RT_ADD;  // a change under way: nothing is built
  RefreshProgramHeaderSnapshot(&record);
  EXPECT_EQ(SnapshotsBuilt(), built);
  record.r_state = r_debug::RT_CONSISTENT;  // the change is over: one rebuild
  RefreshProgramHeaderSnapshot(&record);
  EXPECT_EQ(SnapshotsBuilt(), built + 1);
  record.r_state = r_debug::RT_CONSISTENT;  // no change in between: nothing
  RefreshProgramHeaderSnapshot(&record);
  EXPECT_EQ(SnapshotsBuilt(), built + 1);

  // The object list did not change: the rebuilt snapshot was dropped and
  // the current one is still the same mapping.
  EXPECT_EQ(Lookup(probe).name_pointer, name_before);
}

TEST_F(ProgramHeaderSnapshotTest, AHeldSnapshotStaysMappedUntilReleased) {
  struct Held {
    const char* name = nullptr;
    std::string copy;
    bool mapped_after_refreshes = false;
    std::string name_after_refreshes;
  } held;
  quorix_find_phdr(
      reinterpret_cast<uintptr_t>(&Lookup),
      [](struct dl_phdr_info* info, size_t, void* data) {
        Held* held = static_cast<Held*>(data);
        held->name = info->dlpi_name;
        held->copy = info->dlpi_name;
        // Two refreshes, each with a changed object list, while this
        // reader holds its snapshot.
        void* module = dlopen(QUORIX_PROGRAM_HEADER_CACHE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return 0;
        RefreshAfterChange();
        dlclose(module);
        RefreshAfterChange();
        held->mapped_after_refreshes = Mapped(info->dlpi_name);
        if (held->mapped_after_refreshes) held->name_after_refreshes = info->dlpi_name;
        return 1;
      },
      &held);
  ASSERT_NE(held.name, nullptr);
  EXPECT_TRUE(held.mapped_after_refreshes);
  EXPECT_EQ(held.name_after_refreshes, held.copy);
  // Released now: the next published snapshot unmaps it.
  EXPECT_NE(Lookup(reinterpret_cast<uintptr_t>(&Lookup)).name_pointer, held.name);
  void* module = dlopen(QUORIX_PROGRAM_HEADER_CACHE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr);
  RefreshAfterChange();
  EXPECT_FALSE(Mapped(held.name));
  dlclose(module);
  RefreshAfterChange();
  ExpectAnswersAgreeWithDladdr();
}

// The start routine as programs run it from .preinit_array.
std::vector<std::string> DriverLines(const char* driver) {
  const base_testing::ChildResult result = base_testing::RunChild({driver});
  EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0)
      << result.stderr_text;
  return base_testing::SplitChildOutput(result, {}).out;
}

TEST(ProgramHeaderSnapshotStartTest, AStaticProgramFindsItself) {
  const std::vector<std::string> lines = DriverLines(QUORIX_PROGRAM_HEADER_CACHE_STATIC_DRIVER);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "code found=1 name=\"\" bias=(0|0x[0-9a-f]+) phdr_is_auxv=1 phnum=[1-9].*"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                            "data found=1 name=\"\" bias=(0|0x[0-9a-f]+) phdr_is_auxv=1 phnum=[1-9].*"));
  EXPECT_THAT(lines[2], ::testing::StartsWith("below found=0 "));
}

TEST(ProgramHeaderSnapshotStartTest, TheStandardDynamicLinkerGivesNoSnapshot) {
  const std::vector<std::string> lines = DriverLines(QUORIX_PROGRAM_HEADER_CACHE_DYNAMIC_DRIVER);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr(" found=0 "));
}

TEST(ProgramHeaderSnapshotStartTest, EveryProgramCarriesThePreinitEntry) {
  // readelf shows the entry in this test program and both drivers.
  for (const char* program : {QUORIX_PROGRAM_HEADER_CACHE_STATIC_DRIVER,
                              QUORIX_PROGRAM_HEADER_CACHE_DYNAMIC_DRIVER}) {
    SCOPED_TRACE(program);
    const std::string sections =
        base_testing::CommandOutput(absl::StrCat("readelf -SW ", program, " 2>&1"));
    if (sections.empty()) GTEST_SKIP() << "readelf is not available";
    EXPECT_THAT(sections, HasSubstr(".preinit_array"));
  }
}

}  // namespace
