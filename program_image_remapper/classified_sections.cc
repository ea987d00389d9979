/*
 * Builds, once per process, a list of address ranges of the running executable, each tagged with a
 * class, and provides the range arithmetic that callers apply to filtered copies of it.
 * BuildClassifiedList finds the main program's load address through dl_iterate_phdr. It then reads
 * the ELF header and section headers from /proc/self/exe and records the header, the program
 * header table and every allocated section, each classed by ClassifySection from its name.
 * CachedList keeps that list for the life of the process, and GetClassifiedSections filters it by
 * class. Callers sort and join ranges with SortAndMergeRanges before passing them to
 * SubtractAlignedInteriors or SplitByRanges, both of which depend on that order.
 */
#include "program_image_remapper/classified_sections.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "absl/debugging/internal/symbolize.h"
#include "absl/strings/match.h"
#include "absl/flags/flag.h"
#include "program_image_remapper/align.h"
#include "program_image_remapper/hugepage_text.h"

using image_remap_internal::RoundUp;
using image_remap_internal::RoundDown;

// ClassifySection reads this on every call, so changing it alters later classifications, but the
// cached list keeps the classes it was built with.
ABSL_FLAG(bool, lock_buildid, true, "mlock() parts of the binary needed to access its BuildID");

namespace {

constexpr absl::string_view kColdSuffix = "_cold";

// Names of sections needed only at start, at exit, for unwinding or for
// dynamic linking.
constexpr std::array<absl::string_view, 25> kColdNames = {
    ".fini",          ".init",           ".iplt",
    ".dynstr",        ".dynsym",         ".interp",
    ".eh_frame",      ".gnu.hash",       ".rela.dyn",
    ".rela.plt",      ".relr.dyn",       ".fini_array",
    "malloc_hook",    ".gnu.version",    ".eh_frame_hdr",
    ".note.ABI-tag",  ".text.startup",   ".text.unknown",
    "__libc_atexit",  ".gnu.version_r",  ".text.unlikely",
    ".gcc_except_table", "__libc_IO_vtables", "__libc_thread_subfreeres",
    "__libc_thread_freeres_fn",
};
constexpr std::array<absl::string_view, 3> kHotNames = {".text", ".text.hot", "quorix_malloc"};

// The load bias and lowest PT_LOAD address of the first object dl_iterate_phdr reports; their sum
// is where BuildClassifiedList places the ELF header.
struct FirstObject {
  bool found = false;
  uint64_t load_bias = 0;
  uint64_t lowest_vaddr = 0;
};

// Returning 1 stops dl_iterate_phdr after the first callback, so only the first listed object is
// examined; `any` lets the first PT_LOAD set lowest_vaddr even though 0 is already stored, and
// with no PT_LOAD it stays 0.
int FindFirstObject(dl_phdr_info* info, size_t, void* data) {
  auto* first = static_cast<FirstObject*>(data);
  first->found = true;
  first->load_bias = info->dlpi_addr;
  bool any = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD) continue;
    if (!any || phdr.p_vaddr < first->lowest_vaddr) first->lowest_vaddr = phdr.p_vaddr;
    any = true;
  }
  return 1;  // the first object only
}

}  // namespace

std::vector<ClassifiedRange> classified_sections_internal::BuildClassifiedList() {
  std::vector<ClassifiedRange> list;
  FirstObject first;
  dl_iterate_phdr(FindFirstObject, &first);
  // The header ranges below are this address plus file offsets, e.g. e_phoff 64 puts the program
  // header table at image_start + 64.
  const uint64_t image_start = first.load_bias + first.lowest_vaddr;

  int fd;
  // Retried only on EINTR; any other open failure returns an empty list, so every class then has
  // no ranges.
  do {
    fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return list;

  const SectionClass header_class =
      absl::GetFlag(FLAGS_lock_buildid) ? kBuildIdSection : kColdSection;
  ElfW(Ehdr) ehdr;
  static_assert(sizeof(ehdr) <= 64);
  ssize_t n;
  do {
    n = pread(fd, &ehdr, sizeof(ehdr), 0);
  } while (n < 0 && errno == EINTR);
  // A short read or a file without the ELF magic skips both header ranges, but the section walk is
  // still tried; header ranges carry alignment 0, so merging joins them only to ranges that start
  // exactly at their end.
  if (n == static_cast<ssize_t>(sizeof(ehdr)) && memcmp(ehdr.e_ident, ELFMAG, SELFMAG) == 0) {
    list.push_back({image_start, image_start + ehdr.e_ehsize, 0, header_class});
    const uint64_t phdrs = image_start + ehdr.e_phoff;
    // The table size is entry size times entry count, widened to 64 bits first, e.g. 13 entries of
    // 56 bytes give 728 bytes.
    list.push_back({phdrs, phdrs + uint64_t{ehdr.e_phentsize} * ehdr.e_phnum, 0, header_class});
  }

  const bool walked = absl::debugging_internal::ForEachSection(
      fd, [&](absl::string_view name, const ElfW(Shdr) & shdr) {
        // Only SHF_ALLOC sections occupy memory at run time; sh_addr is shifted by the load bias,
        // and sh_addralign is kept for the gap rule of SortAndMergeRanges.
        if ((shdr.sh_flags & SHF_ALLOC) != 0) {
          const uint64_t start = first.load_bias + shdr.sh_addr;
          list.push_back({start, start + shdr.sh_size, shdr.sh_addralign, ClassifySection(name)});
        }
        return true;
      });
  // A failed walk drops the header ranges too, so the list is either complete or empty.
  if (!walked) list.clear();
  close(fd);
  return list;
}

namespace {

// Heap-allocated and never freed, so the list outlives static destructors; the function-local
// static makes the first caller build it and every later caller, on any thread, reuse it.
const std::vector<ClassifiedRange>& CachedList() {
  static const std::vector<ClassifiedRange>* const list =
      new std::vector<ClassifiedRange>(classified_sections_internal::BuildClassifiedList());
  return *list;
}


}  // namespace

SectionClass ClassifySection(absl::string_view name) {
  // The suffix rule runs before the length filter, so a name ending in "_cold" is cold at any
  // length.
  if (name.size() >= kColdSuffix.size() && absl::EndsWith(name, kColdSuffix)) return kColdSection;
  // Every listed name has 5 to 24 characters (".init" up to "__libc_thread_freeres_fn"), so other
  // lengths cannot match and skip the comparisons; ".bss" has 4 and is kOtherSection.
  if (name.size() < 5 || name.size() > 24) return kOtherSection;
  for (absl::string_view cold : kColdNames) {
    if (name == cold) return kColdSection;
  }
  for (absl::string_view hot : kHotNames) {
    if (name == hot) return kHotSection;
  }
  if (name == ".note.gnu.build-id") {
    return absl::GetFlag(FLAGS_lock_buildid) ? kBuildIdSection : kColdSection;
  }
  return kOtherSection;
}

std::vector<ClassifiedRange> GetClassifiedSections(SectionClass section_class) {
  std::vector<ClassifiedRange> out;
  for (const ClassifiedRange& range : CachedList()) {
    if (range.section_class == section_class) out.push_back(range);
  }
  return out;
}

// After sorting, each range is compared only with the last output range, using the incoming
// range's alignment; e.g. with alignment 16 and last end 0x30, a start of 0x3f (gap 15) joins,
// 0x40 (gap 16) does not. The start >= end test keeps the unsigned gap from wrapping and leaves
// overlaps apart.
std::vector<ClassifiedRange> SortAndMergeRanges(std::vector<ClassifiedRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ClassifiedRange& a, const ClassifiedRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<ClassifiedRange> out;
  for (const ClassifiedRange& range : ranges) {
    if (!out.empty()) {
      ClassifiedRange& last = out.back();
      const bool joins =
          range.alignment == 0
              ? range.start == last.end
              : range.start >= last.end && range.start - last.end < range.alignment;
      if (joins) {
        last.end = range.end;
        last.alignment = 0;
        continue;
      }
    }
    out.push_back(range);
  }
  return out;
}

std::vector<StartLength> SubtractAlignedInteriors(uint64_t start, uint64_t length,
                                                  const std::vector<ClassifiedRange>& sorted_ranges,
                                                  uint64_t hugepage_size) {
  std::vector<StartLength> pieces;
  uint64_t a = start;
  const uint64_t region_end = start + length;
  // Without huge pages there are no aligned interiors to cut out.
  if (hugepage_size != 0) {
    for (const ClassifiedRange& range : sorted_ranges) {
      // lo..hi are the whole huge pages inside the range: with 2 MiB pages, [0x1ffffb, 0x400005)
      // gives lo 0x200000 and hi 0x400000; lo >= hi means no whole page.
      const uint64_t lo = RoundUp(range.start, hugepage_size);
      const uint64_t hi = RoundDown(range.end, hugepage_size);
      if (lo >= hi) continue;
      // Ranges are sorted by start, so lo never decreases and no later interior can reach into the
      // region.
      if (lo >= region_end) break;
      // An interior ending at or before `a` lies behind what is already emitted; otherwise the
      // part before it is kept and `a` jumps past it, even when the interior began before the
      // region.
      if (a < hi) {
        if (lo > a) pieces.push_back({a, lo - a});
        a = hi;
        if (a >= region_end) break;
      }
    }
  }
  if (a < region_end) pieces.push_back({a, region_end - a});
  return pieces;
}

std::vector<StartLength> SubtractAlignedInteriors(uint64_t start, uint64_t length,
                                                  const std::vector<ClassifiedRange>& sorted_ranges) {
  return SubtractAlignedInteriors(start, length, sorted_ranges, HugePageSize());
}

std::pair<std::vector<StartEnd>, std::vector<StartEnd>> SplitByRanges(
    const std::vector<StartLength>& pieces, const std::vector<ClassifiedRange>& sorted_ranges) {
  std::vector<StartEnd> inside;
  std::vector<StartEnd> outside;
  // c is the first address of the piece not yet emitted, and each range is clipped to [c, d), so
  // overlapping ranges never emit an address twice; sorted starts let the scan stop at the first
  // range that starts at or after d.
  for (const auto& [piece_start, piece_length] : pieces) {
    uint64_t c = piece_start;
    const uint64_t d = piece_start + piece_length;
    for (const ClassifiedRange& range : sorted_ranges) {
      if (range.start >= d || c >= d) break;
      if (range.end <= c) continue;
      if (c < range.start) outside.push_back({c, range.start});
      inside.push_back({std::max(c, range.start), std::min(d, range.end)});
      // c may pass d here; the next iteration then breaks and no outside part is added.
      c = range.end;
    }
    if (c < d) outside.push_back({c, d});
  }
  return {std::move(inside), std::move(outside)};
}
