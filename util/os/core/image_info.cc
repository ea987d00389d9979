/*
 * Walks the loader's list of ELF objects once at start-up and publishes, for the rest of the
 * process, a null-terminated array of records holding each object's name, GNU build id and the
 * range of its first loadable segment. RecordImage fills a Walk from dl_iterate_phdr callbacks,
 * BuildImageList copies the result into LoadedImage records and stores the array with release
 * order, and LoadedImages reads it back with acquire order. WriteTraceLink formats a link from raw
 * frame addresses plus the map entries of the objects holding them, passing small fixed-size
 * pieces to the caller's writer; TraceLinkHook and GetTraceLink wrap it for stack dumps and for a
 * string.
 */
#include "util/os/core/image_info.h"

#include <elf.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "absl/debugging/internal/examine_stack.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/build_info.h"
#include "base/commandlineflags.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/quorixinit.h"

// Default true: every object's name is resolved; when false, RecordImage resolves only the
// program's own name.
DEFINE_V1_FLAG(bool, util_os_core_image_info_use_realpath, true,
               "Call realpath on all images loaded into the process, not just the main "
               "executable.");

namespace util_os_core_image_info {
namespace {

// One object while the list is being built.
struct ImageInfo {
  std::string name;
  std::string build_id;
  uint64_t start_address = 0;
  uint64_t size = 0;
  uint64_t file_offset = 0;
  uint64_t extent_end = 0;
  // p_vaddr, p_memsz, p_offset, p_align.
  uint64_t first_segment[4] = {};
  uint64_t exec_segment[4] = {};
};

// Null until BuildImageList stores the finished array; the array and its records are never freed,
// so a pointer read from here stays valid for the rest of the process.
std::atomic<const LoadedImage* const*> g_images{nullptr};

// `value` rounded up to a multiple of `alignment`; 0 for an alignment of 0,
// so that a note segment without an alignment reads as corrupt.
uint64_t AlignUp(uint64_t value, uint32_t alignment) {
  if (alignment == 0) return 0;
  // Worked example: AlignUp(17, 4) = (17 + 3) / 4 * 4 = 20, while an aligned value such as 16
  // stays 16.
  return (value + alignment - 1) / alignment * alignment;
}

void SegmentValues(const ElfW(Phdr)& phdr, uint64_t out[4]) {
  out[0] = phdr.p_vaddr;
  out[1] = phdr.p_memsz;
  out[2] = phdr.p_offset;
  out[3] = phdr.p_align;
}

// The object's DT_SONAME; the loader guarantees one for every unnamed
// object but the program.
const char* SharedObjectName(const dl_phdr_info& info) {
  // Only the first PT_DYNAMIC header with non-zero flags is used.
  const ElfW(Phdr)* dynamic = nullptr;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type == PT_DYNAMIC && info.dlpi_phdr[i].p_flags != 0) {
      dynamic = &info.dlpi_phdr[i];
      break;
    }
  }
  const ElfW(Dyn)* dt_strtab = nullptr;
  const ElfW(Dyn)* dt_strsz = nullptr;
  const ElfW(Dyn)* dt_soname = nullptr;
  if (dynamic != nullptr) {
    // The dynamic section is read in the loaded image (load bias plus p_vaddr) up to its DT_NULL
    // entry; for a repeated tag the last entry wins.
    for (const auto* entry =
             reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + dynamic->p_vaddr);
         entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_STRTAB) dt_strtab = entry;
      if (entry->d_tag == DT_STRSZ) dt_strsz = entry;
      if (entry->d_tag == DT_SONAME) dt_soname = entry;
    }
  }
  // An object without DT_SONAME leaves name null and fails the first CHECK; the string table and
  // its size must be present too, and the soname offset must lie inside the table.
  const char* name = dt_soname == nullptr ? nullptr : "";
  CHECK(name != static_cast<const char*>(nullptr));
  CHECK(dt_strtab != static_cast<ElfW(Dyn)*>(nullptr));
  CHECK(dt_strsz != static_cast<ElfW(Dyn)*>(nullptr));
  CHECK(dt_soname->d_un.d_val < dt_strsz->d_un.d_val);
  // d_ptr is offset by the load bias before the soname's offset into the string table is added.
  name = info.dlpi_addr + dt_strtab->d_un.d_ptr == 0
             ? nullptr
             : reinterpret_cast<const char*>(info.dlpi_addr + dt_strtab->d_un.d_ptr);
  CHECK(name != static_cast<const char*>(nullptr));
  return name + dt_soname->d_un.d_val;
}

// `name` through realpath when that succeeds.
std::string RealPathOr(const std::string& name) {
  char resolved[PATH_MAX];
  // On any realpath failure the name is returned unchanged.
  if (realpath(name.c_str(), resolved) != nullptr) return resolved;
  return name;
}

// The program's invocation name, null before start-up saved it.
const char* ProgramName() {
  const char* argv0 = GetArgv0();
  if (argv0 == nullptr || strcmp(argv0, "UNKNOWN") == 0) return nullptr;
  return argv0;
}

// State shared by the callbacks of one walk; recorded counts the objects already taken, so only
// the first can be named after the program.
struct Walk {
  int recorded = 0;
  std::vector<ImageInfo> images;
};

int RecordImage(dl_phdr_info* info, size_t /*size*/, void* argument) {
  Walk& walk = *static_cast<Walk*>(argument);
  // An entry with no program headers at all is skipped and not counted.
  if (info->dlpi_phdr == nullptr && info->dlpi_phnum == 0) return 0;
  const ElfW(Phdr)* pt_load = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    // The first PT_LOAD with non-zero flags defines start, size and file offset; an object without
    // one ends the process.
    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_flags != 0) {
      pt_load = &info->dlpi_phdr[i];
      break;
    }
  }
  CHECK(pt_load != static_cast<ElfW(Phdr)*>(nullptr)) << "Missing PT_LOAD segment";
  ImageInfo image;
  image.build_id = GetBuildId(*info);
  image.start_address = info->dlpi_addr + pt_load->p_vaddr;
  image.size = pt_load->p_memsz;
  image.file_offset = pt_load->p_offset;
  SegmentValues(*pt_load, image.first_segment);
  const ElfW(Phdr)* exec = (pt_load->p_flags & PF_X) != 0 ? pt_load : nullptr;
  for (int i = 0; exec == nullptr && i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_X) != 0) {
      exec = &info->dlpi_phdr[i];
    }
  }
  if (exec != nullptr) SegmentValues(*exec, image.exec_segment);
  // extent_end is the highest end over all PT_LOAD headers, flags ignored; segments at bias+0x0
  // size 0x1000 and bias+0x1000 size 0x5000 give bias+0x6000.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD) continue;
    image.extent_end = std::max<uint64_t>(image.extent_end,
                                          info->dlpi_addr + phdr.p_vaddr + phdr.p_memsz);
  }

  const bool use_realpath = FLAGS_util_os_core_image_info_use_realpath;
  // Naming order: the loader's own name, then, for the first recorded object only, the invocation
  // name, then the soname from the dynamic section.
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    image.name = info->dlpi_name;
  } else if (const char* program = walk.recorded == 0 ? ProgramName() : nullptr) {
    image.name = program;
    // The program's name is resolved exactly once: here, or below.
    if (!use_realpath) image.name = RealPathOr(image.name);
  } else {
    image.name = SharedObjectName(*info);
  }
  if (use_realpath) image.name = RealPathOr(image.name);
  ++walk.recorded;
  walk.images.push_back(std::move(image));
  return 0;
}

void BuildImageList() {
  // The whole walk finishes before anything is published, so readers never see a partly filled
  // list.
  Walk walk;
  dl_iterate_phdr(&RecordImage, &walk);
  // Kept for the life of the process.
  auto** list = new const LoadedImage*[walk.images.size() + 1];
  for (size_t i = 0; i < walk.images.size(); ++i) {
    const ImageInfo& image = walk.images[i];
    list[i] = new LoadedImage{strdup(image.name.c_str()), strdup(image.build_id.c_str()),
                              image.start_address, image.size, image.file_offset,
                              image.extent_end};
  }
  list[walk.images.size()] = nullptr;
  // Release order pairs with the acquire load in LoadedImages, so a reader that sees the array
  // also sees every record and string it points to.
  g_images.store(list, std::memory_order_release);
}

// Formats one piece of a link into a 100-byte buffer (cut at 99
// characters) and hands it to the writer.
template <typename... Args>
void WritePiece(LinkWriter writer, void* writer_arg, const absl::FormatSpec<Args...>& format,
                const Args&... args) {
  char piece[100];
  absl::SNPrintF(piece, sizeof(piece), format, args...);
  writer(piece, writer_arg);
}

void AppendPiece(const char* text, void* argument) {
  static_cast<std::string*>(argument)->append(text);
}

}  // namespace

const LoadedImage* const* LoadedImages() { return g_images.load(std::memory_order_acquire); }

std::string GetBuildId(const dl_phdr_info& info) {
  const char* const name = info.dlpi_name == nullptr ? "" : info.dlpi_name;
  std::vector<std::string> ids;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info.dlpi_phdr[i];
    // Only PT_NOTE headers with file bytes are read; each holds notes made of a 12-byte header
    // (namesz, descsz, type) followed by the padded name and descriptor.
    if (phdr.p_type != PT_NOTE || phdr.p_filesz == 0) continue;
    const uint32_t alignment = static_cast<uint32_t>(phdr.p_align);
    const char* const segment = reinterpret_cast<const char*>(info.dlpi_addr + phdr.p_vaddr);
    const uint64_t end = phdr.p_filesz;
    for (uint64_t offset = 0; offset < end;) {
      uint32_t header[3];
      // A header that would run past the segment end is reported as corrupt with zeros for its
      // fields.
      const bool header_fits = end - offset >= sizeof(header);
      if (header_fits) memcpy(header, segment + offset, sizeof(header));
      const uint32_t namesz = header_fits ? header[0] : 0;
      const uint32_t descsz = header_fits ? header[1] : 0;
      const uint32_t type = header_fits ? header[2] : 0;
      // Worked example, alignment 4, namesz 4, descsz 20: desc_offset = AlignUp(16, 4) = 16 and
      // length = AlignUp(36, 4) = 36. With alignment 0 both are 0, so length is below 12 and the
      // note is reported as corrupt.
      const uint64_t desc_offset = AlignUp(12 + uint64_t{namesz}, alignment);
      const uint64_t length = AlignUp(desc_offset + descsz, alignment);
      if (!header_fits || length < 12 || length > end - offset) {
        LOG(ERROR) << "Corrupt note in " << base_logging::LogEscaped(name) << " at offset "
                   << offset << " type: " << type << " namesz: " << namesz << " descsz: " << descsz;
        // A corrupt note ends the scan of this segment only; ids found earlier are kept and later
        // segments are still read.
        break;
      }
      const char* const note = segment + offset;
      // Counts only a four-byte "GNU" name with type NT_GNU_BUILD_ID; each descriptor byte becomes
      // two hex digits, so 0x0a, 0xbc gives "0abc".
      if (namesz == 4 && type == NT_GNU_BUILD_ID && memcmp(note + 12, "GNU", 4) == 0) {
        std::string id;
        for (uint32_t byte = 0; byte < descsz; ++byte) {
          absl::StrAppendFormat(&id, "%02x",
                                static_cast<unsigned char>(note[desc_offset + byte]));
        }
        ids.push_back(std::move(id));
      }
      offset += length;
    }
  }
  if (ids.empty()) return "";
  if (ids.size() == 1) return ids[0];
  LOG(ERROR) << "Ignoring multiple GNU_BUILD_ID notes in " << base_logging::LogEscaped(name) << ": "
             << absl::StrJoin(ids, ", ");
  return "";
}

void WriteTraceLink(void* const* pcs, int count, LinkWriter writer, void* writer_arg) {
  WritePiece(writer, writer_arg, "%s/r/?trace=", kSymbolizationService);
  for (int i = 0; i < count; ++i) {
    uint64_t address = reinterpret_cast<uint64_t>(pcs[i]);
    // A return address points after its call; 0 stays 0.
    if (i > 0 && address != 0) --address;
    WritePiece(writer, writer_arg, "%x%s", address, i + 1 < count ? "," : "");
  }
  WritePiece(writer, writer_arg, "&map=");
  const LoadedImage* const* images = LoadedImages();
  // No map entries while the list is not yet built, when it is empty, or for a count of 0 or less.
  if (images == nullptr || images[0] == nullptr || count <= 0) return;
  const char* separator = "";
  for (const LoadedImage* const* image = images; *image != nullptr; ++image) {
    const uint64_t start = (*image)->start;
    const uint64_t end = start + (*image)->size;
    bool holds = false;
    // Matching uses the raw addresses, not the decremented ones, against the whole extent; an
    // object is listed once however many addresses it holds.
    for (int i = 0; i < count && !holds; ++i) {
      const uint64_t address = reinterpret_cast<uint64_t>(pcs[i]);
      holds = start <= address && address < (*image)->extent_end;
    }
    if (!holds) continue;
    // The range shown is the first segment's, start to start + size, even when the matching
    // address lay beyond it.
    WritePiece(writer, writer_arg, "%s%s:%x-%x", separator, (*image)->build_id, start, end);
    if ((*image)->file_offset != 0) WritePiece(writer, writer_arg, "@%x", (*image)->file_offset);
    separator = ",";
  }
}

void TraceLinkHook(void* const* pcs, int count, LinkWriter writer, void* writer_arg) {
  WriteTraceLink(pcs, count, writer, writer_arg);
  writer(" \n", writer_arg);
}

std::string GetTraceLink(void* const* pcs, int count) {
  // Only exactly 0 stops here; a negative count reaches WriteTraceLink and yields the prefix and
  // "&map=" alone.
  if (count == 0 || pcs == nullptr) return "empty stack trace requested";
  std::string link;
  WriteTraceLink(pcs, count, AppendPiece, &link);
  return link;
}

}  // namespace util_os_core_image_info

REGISTER_MODULE_INITIALIZER(util_os_core_image_info_initializer, {
  // Tests and unstamped builds keep their traces free of links.
  if (getenv("TEST_TMPDIR") == nullptr && BuildTimestamp() != 0) {
    absl::debugging_internal::RegisterDebugStackTraceHook(
        &util_os_core_image_info::TraceLinkHook);
  }
  util_os_core_image_info::BuildImageList();
});
