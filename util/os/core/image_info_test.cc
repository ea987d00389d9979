/*
 * Checks the image list and trace links against the running test binary and against note segments
 * laid out by hand. ImageHolding and MapEntry restate the library's containment rule and map-entry
 * format so expected links can be built from the live list, and LocalFunction supplies an address
 * inside the program. FakeObject arranges note words in a vector and points a one-header
 * dl_phdr_info at them, so GetBuildId runs without a real object; a loaded shared object with two
 * build-id notes covers the real loader path.
 */
#include "util/os/core/image_info.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stdio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/debugging/internal/examine_stack.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace util_os_core_image_info {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every expected link starts with this.
const std::string kPrefix = absl::StrCat(kSymbolizationService, "/r/?trace=");

// The listed object that holds `address`.
const LoadedImage* ImageHolding(const void* address) {
  const auto value = reinterpret_cast<uint64_t>(address);
  // Same rule WriteTraceLink uses to put an object in the map: an address anywhere in [start,
  // extent_end).
  for (const LoadedImage* const* image = LoadedImages(); *image != nullptr; ++image) {
    if ((*image)->start <= value && value < (*image)->extent_end) return *image;
  }
  return nullptr;
}

// Reproduces WriteTraceLink's map entry: build id, first-segment range, and "@offset" only for a
// non-zero offset.
std::string MapEntry(const LoadedImage& image) {
  std::string entry = absl::StrFormat("%s:%x-%x", image.build_id, image.start,
                                      image.start + image.size);
  if (image.file_offset != 0) absl::StrAppendFormat(&entry, "@%x", image.file_offset);
  return entry;
}

void LocalFunction() {}

TEST(ImageInfoTest, StartUpListsTheProgramWithoutInstallingTheHookUnderTests) {
  // CTest sets TEST_TMPDIR: the list is built, the hook is not installed.
  ASSERT_NE(LoadedImages(), nullptr);
  // TEST_TMPDIR is set under the test runner, so the initialiser built the list but did not
  // register the hook.
  EXPECT_EQ(absl::debugging_internal::GetDebugStackTraceHook(), nullptr);
  const LoadedImage* program = ImageHolding(reinterpret_cast<void*>(&LocalFunction));
  ASSERT_NE(program, nullptr);
  char exe[4096];
  // The kernel's resolved path of the executable, which equals the listed name because the
  // program's name always goes through realpath.
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(length, 0);
  exe[length] = '\0';
  EXPECT_STREQ(program->name, exe);
  // The build id agrees with readelf's.
  FILE* readelf = popen(absl::StrCat("readelf -n ", exe, " 2>/dev/null").c_str(), "r");
  ASSERT_NE(readelf, nullptr);
  std::string notes;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), readelf) != nullptr) notes += buffer;
  pclose(readelf);
  ASSERT_THAT(notes, HasSubstr("Build ID: "));
  ASSERT_STRNE(program->build_id, "");
  EXPECT_THAT(notes, HasSubstr(absl::StrCat("Build ID: ", program->build_id, "\n")));
}

TEST(ImageInfoTest, TraceLinkEdges) {
  void* const inside = reinterpret_cast<void*>(&LocalFunction);
  // One byte further in: as a second address it is decremented back to inside, so the link shows
  // the same address twice.
  void* const also_inside = reinterpret_cast<char*>(inside) + 1;
  const LoadedImage* program = ImageHolding(inside);
  ASSERT_NE(program, nullptr);
  const uint64_t address = reinterpret_cast<uint64_t>(inside);
  void* const one[] = {inside};
  // A null second frame checks that 0 is not decremented.
  void* const with_zero[] = {inside, nullptr};
  void* const twice[] = {inside, also_inside};
  // Lies below any mapped object, so the map stays empty.
  void* const outside[] = {reinterpret_cast<void*>(0x10)};
  struct Case {
    const char* name;
    void* const* pcs;
    int count;
    std::string expected;
  } cases[] = {
      {"one address, no comma", one, 1,
       absl::StrFormat("%s%x&map=%s", kPrefix, address, MapEntry(*program))},
      {"a zero return address stays 0", with_zero, 2,
       absl::StrFormat("%s%x,0&map=%s", kPrefix, address, MapEntry(*program))},
      {"later addresses less one, the image once", twice, 2,
       absl::StrFormat("%s%x,%x&map=%s", kPrefix, address, address, MapEntry(*program))},
      {"an address in no image", outside, 1, absl::StrCat(kPrefix, "10&map=")},
      {"a negative count", one, -1, absl::StrCat(kPrefix, "&map=")},
      {"no addresses", one, 0, "empty stack trace requested"},
      {"no array", nullptr, 3, "empty stack trace requested"},
  };
  // A negative count passes GetTraceLink's check and reaches WriteTraceLink, while a count of 0 or
  // a null array gets the short message.
  for (const Case& c : cases) {
    EXPECT_EQ(GetTraceLink(c.pcs, c.count), c.expected) << c.name;
  }
}

TEST(ImageInfoTest, HookWritesTheLinkInPiecesAndEndsTheLine) {
  void* const pcs[] = {reinterpret_cast<void*>(&LocalFunction)};
  std::vector<std::string> pieces;
  TraceLinkHook(
      pcs, 1,
      [](const char* text, void* argument) {
        static_cast<std::vector<std::string>*>(argument)->push_back(text);
      },
      &pieces);
  // At least the prefix, one address, "&map=" and the closing " \n"; the program's map entry makes
  // a fifth piece.
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_EQ(pieces.back(), " \n");
  std::string joined;
  // Every piece but the closing one must fit the 99-character cut, and joined they must equal the
  // string form.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].size(), 99u);
    joined += pieces[i];
  }
  EXPECT_EQ(joined, GetTraceLink(pcs, 1));
}

// A note segment in memory, as the loader would map it.
struct FakeObject {
  // Info points the header at words.data(), so notes must all be added before Info is called.
  std::vector<uint32_t> words;
  ElfW(Phdr) phdr = {};
  dl_phdr_info info = {};

  // Lays out one note with namesz 4 and a four-byte name, the descriptor zero-padded to whole
  // words as alignment 4 expects; a 3-byte id takes one word.
  void AddNote(uint32_t type, const char name[4], std::vector<uint8_t> desc) {
    words.push_back(4);
    words.push_back(static_cast<uint32_t>(desc.size()));
    words.push_back(type);
    uint32_t name_word;
    std::memcpy(&name_word, name, 4);
    words.push_back(name_word);
    desc.resize((desc.size() + 3) / 4 * 4);
    for (size_t i = 0; i < desc.size(); i += 4) {
      uint32_t word;
      std::memcpy(&word, &desc[i], 4);
      words.push_back(word);
    }
  }
  const dl_phdr_info& Info(uint64_t alignment) {
    phdr.p_type = PT_NOTE;
    phdr.p_vaddr = reinterpret_cast<uint64_t>(words.data());
    phdr.p_filesz = words.size() * 4;
    phdr.p_align = alignment;
    // With a load bias of 0, p_vaddr is the absolute address of the words.
    info.dlpi_addr = 0;
    info.dlpi_name = "fake.so";
    info.dlpi_phdr = &phdr;
    info.dlpi_phnum = 1;
    return info;
  }
};

TEST(ImageInfoTest, BuildIdNotes) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> ids;  // GNU build-id notes, in order
    bool other_note_first;
    uint64_t alignment;
    std::string expected;
    std::string error;  // a substring of the one ERROR line, "" for none
  } cases[] = {
      {"one id", {{0x0a, 0xbc, 0x01}}, false, 4, "0abc01", ""},
      {"an unrelated note before it", {{0xff, 0x00}}, true, 4, "ff00", ""},
      {"no id", {}, true, 4, "", ""},
      {"two ids", {{0x12, 0x34}, {0x56}}, false, 4, "",
       "Ignoring multiple GNU_BUILD_ID notes in fake.so: 1234, 56"},
      {"alignment 0", {{0x12}}, false, 0, "",
       "Corrupt note in fake.so at offset 0 type: 3 namesz: 4 descsz: 1"},
  };
  for (const Case& c : cases) {
    FakeObject object;
    // This note has another type, so GetBuildId steps over it by its length.
    if (c.other_note_first) object.AddNote(1, "ABI", {0, 0, 0, 0});
    for (const auto& id : c.ids) object.AddNote(NT_GNU_BUILD_ID, "GNU", id);
    base_logging::LogCapture capture;
    // With alignment 0 the first note's length computes as 0, so the scan stops at offset 0 and
    // logs type 3, namesz 4, descsz 1.
    EXPECT_EQ(GetBuildId(object.Info(c.alignment)), c.expected) << c.name;
    std::vector<std::string> errors;
    for (const auto& entry : capture.entries()) {
      if (entry.severity == base_logging::ERROR) errors.push_back(entry.message);
    }
    if (c.error.empty()) {
      EXPECT_THAT(errors, IsEmpty()) << c.name;
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_THAT(errors[0], HasSubstr(c.error)) << c.name;
    }
  }
}

TEST(ImageInfoTest, ObjectLinkedWithASecondBuildIdNoteHasNone) {
  // This object carries an extra build-id note besides the linker's, so GetBuildId sees two and
  // returns "".
  void* handle = dlopen(QUORIX_TWO_BUILD_IDS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  struct Found {
    // Starts as a marker so that not finding the object fails the equality below.
    std::string id = "(not found)";
    std::vector<std::string> errors;
  } found;
  base_logging::LogCapture capture;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* argument) {
        // Returning 1 stops the walk at the matching object.
        if (std::strstr(info->dlpi_name, "two_build_ids") == nullptr) return 0;
        static_cast<Found*>(argument)->id = GetBuildId(*info);
        return 1;
      },
      &found);
  for (const auto& entry : capture.entries()) {
    if (entry.severity == base_logging::ERROR) found.errors.push_back(entry.message);
  }
  EXPECT_EQ(found.id, "");
  ASSERT_EQ(found.errors.size(), 1u);
  EXPECT_THAT(found.errors[0], HasSubstr("Ignoring multiple GNU_BUILD_ID notes in "));
  // The logged list includes the extra note's descriptor as hex.
  EXPECT_THAT(found.errors[0], HasSubstr("deadbeef01020304"));
  dlclose(handle);
}

}  // namespace
}  // namespace util_os_core_image_info
