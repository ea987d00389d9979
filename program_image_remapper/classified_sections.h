// Classified sections of the running program image.
//
// Memory locking (base/mlock.h) and the huge-page text remap
// (hugepage_text.h) treat parts of the loaded program differently: cold
// sections are left out, hot text gets its own treatment, and the pages
// needed to read the build identifier can be locked. This file gives every
// allocated section of the running program a class from its name, keeps the
// list of classified address ranges, and holds the range operations both
// users apply to it.
//
//   std::vector<ClassifiedRange> cold =
//       SortAndMergeRanges(GetClassifiedSections(kColdSection));
//   for (auto [start, length] : SubtractAlignedInteriors(seg, seg_len, cold))
//     ...;  // the segment without the huge pages that only cold code fills
//
// Thread-safety: every function may be called from any thread. The list is
// built once, on the first call of GetClassifiedSections, and never changes.
#ifndef PROGRAM_IMAGE_REMAPPER_CLASSIFIED_SECTIONS_H_
#define PROGRAM_IMAGE_REMAPPER_CLASSIFIED_SECTIONS_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"

// Whether the ELF header, the program header table and the build-id note are
// kBuildIdSection (true, the default) or kColdSection. Read once, when the
// list is built.
ABSL_DECLARE_FLAG(bool, lock_buildid);

enum SectionClass : int {
  kColdSection = 1,     // start-up, exit, unwinding, dynamic linking, *_cold
  kOtherSection = 2,    // every name not listed
  kHotSection = 3,      // ".text", ".text.hot", "quorix_malloc"
  kBuildIdSection = 4,  // what reading the build identifier needs
};

// An address range of the running image. `end` is exclusive. `alignment` is
// the section's alignment, 0 for computed and merged ranges.
struct ClassifiedRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t alignment = 0;
  SectionClass section_class = kOtherSection;

  friend bool operator==(const ClassifiedRange&, const ClassifiedRange&) = default;
};

// The class of a section name (reads `lock_buildid` for the build-id note).
SectionClass ClassifySection(absl::string_view name);

// The ranges of class `section_class`, in the order of the cached list: the
// ELF header, the program header table, then the allocated sections in
// section-header order. Empty when the executable cannot be read or its
// section headers cannot be walked.
std::vector<ClassifiedRange> GetClassifiedSections(SectionClass section_class);

// Sorted by start, then end. A range joins the last output range when its
// alignment is 0 and it starts exactly at the last end, or when its alignment
// is not 0 and it starts at or after the last end by less than its alignment
// (the gap alignment leaves between sections); the joined range carries
// alignment 0. Overlapping ranges are not joined.
std::vector<ClassifiedRange> SortAndMergeRanges(std::vector<ClassifiedRange> ranges);

// A piece of memory as (start, length).
using StartLength = std::pair<uint64_t, uint64_t>;
// A piece of memory as (start, end), end exclusive.
using StartEnd = std::pair<uint64_t, uint64_t>;

// The pieces of [start, start + length) that remain when the huge-page-
// aligned interiors of `sorted_ranges` (start rounded up, end rounded down to
// `hugepage_size`) are cut out, in address order. A range shorter than a
// huge page removes nothing. `hugepage_size` defaults to HugePageSize();
// when that is 0 nothing is removed.
std::vector<StartLength> SubtractAlignedInteriors(uint64_t start, uint64_t length,
                                                  const std::vector<ClassifiedRange>& sorted_ranges,
                                                  uint64_t hugepage_size);
std::vector<StartLength> SubtractAlignedInteriors(uint64_t start, uint64_t length,
                                                  const std::vector<ClassifiedRange>& sorted_ranges);

// The parts of `pieces` inside `sorted_ranges` (first) and outside them
// (second). Every address of a piece is emitted at most once, also when the
// ranges overlap.
std::pair<std::vector<StartEnd>, std::vector<StartEnd>> SplitByRanges(
    const std::vector<StartLength>& pieces, const std::vector<ClassifiedRange>& sorted_ranges);

namespace classified_sections_internal {

// Builds the list that GetClassifiedSections caches, reading the executable
// again (for benchmarks of that one-time cost).
std::vector<ClassifiedRange> BuildClassifiedList();

}  // namespace classified_sections_internal

#endif  // PROGRAM_IMAGE_REMAPPER_CLASSIFIED_SECTIONS_H_
