/*
 * Moves the main program's non-executable data segments onto huge pages while the process still
 * has a single thread. RemapDataInHugePages collects the readable, non-executable PT_LOAD and
 * PT_GNU_RELRO segments of the main program and splits them into read-only and writable lists.
 * ReloadList cuts out the parts that /proc/self/maps shows with other permissions and, if asked,
 * pads each piece out to huge-page boundaries with anonymous mappings via PadGap. It then passes
 * the aligned part to RemapSegmentToHugePages. The thread count is checked before the work and
 * around each remap, and a second thread appearing during a remap is fatal.
 */
#include "program_image_remapper/hugepage_data.h"

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/strip.h"
#include "base/commandlineflags.h"
#include "base/heap-checker.h"
#include "base/logging.h"
#include "program_image_remapper/align.h"
#include "program_image_remapper/hugepage_data_flags.h"
#include "program_image_remapper/proc_maps.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000  // Linux 4.17
#endif

using image_remap_internal::RoundUp;
using image_remap_internal::RoundDown;

extern char** environ;

namespace {

// A segment of the program image: [start, end) and the file offset of start.
struct SegmentRange {
  uint64_t start;
  uint64_t end;
  // Moving start by n bytes moves this file offset by the same n.
  uint64_t offset;
};


// One thread: /proc/self/task holds ".", ".." and one thread directory.
bool IsSingleThreaded() {
  struct stat st;
  if (stat("/proc/self/task", &st) != 0) {
    RAW_LOG(ERROR, "Failed to read /proc/self/task (errno: %d)", errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    RAW_LOG(ERROR, "/proc/self/task is not a directory.");
    return false;
  }
  // A directory's link count is 2 plus its subdirectories, so 3 means exactly one thread entry;
  // any stat failure counts as not single-threaded.
  return st.st_nlink == 3;
}

// "r--p" or "rw-p" for `prot`.
void ExpectedPermissions(int prot, char out[5]) {
  // Same layout as the permission column of /proc/self/maps: never executable, always private.
  out[0] = (prot & PROT_READ) != 0 ? 'r' : '-';
  out[1] = (prot & PROT_WRITE) != 0 ? 'w' : '-';
  out[2] = '-';
  out[3] = 'p';
  out[4] = '\0';
}

// Fills the holes of [a, b) with anonymous private mappings of `prot`. Every
// mapping already in the gap must have the expected permissions.
bool PadGap(uint64_t a, uint64_t b, int prot) {
  // An empty or inverted gap needs nothing and counts as success.
  if (a >= b) return true;
  char expected[5];
  ExpectedPermissions(prot, expected);
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  // Maps are read in address order and cursor only moves forward; e.g. gap [0x1000, 0x5000) with
  // one mapping at [0x2000, 0x3000) gives holes [0x1000, 0x2000) and [0x3000, 0x5000). A
  // mismatched mapping fails before anything is mapped.
  uint64_t cursor = a;
  {
    ProcMapsIterator maps(0);
    uint64_t start, end;
    char* permissions;
    while (maps.Next(&start, &end, &permissions, nullptr, nullptr, nullptr)) {
      if (end <= a || start >= b) continue;
      if (strcmp(permissions, expected) != 0) return false;
      if (start > cursor) holes.push_back({cursor, start});
      cursor = std::max(cursor, end);
    }
  }
  if (cursor < b) holes.push_back({cursor, b});
  for (const auto& [start, end] : holes) {
    void* want = reinterpret_cast<void*>(start);
    // MAP_FIXED_NOREPLACE makes the call fail instead of replacing a mapping that appeared after
    // the scan.
    void* got = mmap(want, end - start, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                     -1, 0);
    if (got != want) {
      // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint.
      if (got != MAP_FAILED) munmap(got, end - start);
      RAW_LOG(ERROR, "Failed to create map at (0x%lx, 0x%zx).", static_cast<unsigned long>(start),
              static_cast<size_t>(end - start));
      return false;
    }
  }
  return true;
}

void ReloadList(std::vector<SegmentRange> list, int prot, const std::string& build_id,
                const HugepageDataOptions& options) {
  const uint64_t hugepage = HugePageSize();
  if (hugepage == 0) {
    RAW_LOG(FATAL, "Check %s failed: %s", "HugePageSize() != 0", "HugePageSize cannot be 0");
  }
  char expected[5];
  ExpectedPermissions(prot, expected);
  // End of every mapping whose permissions differ from `prot`, keyed and ordered by start; these
  // parts must not be remapped with `prot`.
  std::map<uint64_t, uint64_t> other;
  {
    ProcMapsIterator maps(0);
    uint64_t start, end;
    char* permissions;
    while (maps.Next(&start, &end, &permissions, nullptr, nullptr, nullptr)) {
      if (strcmp(permissions, expected) != 0) other[start] = end;
    }
  }
  // The parts of the list that the mappings of other permissions leave.
  std::vector<SegmentRange> pieces;
  // Each segment is cut around those mappings with its file offset kept in step, e.g. [0x1000,
  // 0x5000) at offset 0x800 with another mapping at [0x2000, 0x3000) gives [0x1000, 0x2000) at
  // 0x800 and [0x3000, 0x5000) at 0x2800.
  for (const SegmentRange& range : list) {
    uint64_t cursor = range.start;
    for (const auto& [start, end] : other) {
      if (end <= cursor) continue;
      if (start >= range.end) break;
      if (start > cursor) pieces.push_back({cursor, start, range.offset + (cursor - range.start)});
      cursor = std::max(cursor, end);
      if (cursor >= range.end) break;
    }
    if (cursor < range.end) {
      pieces.push_back({cursor, range.end, range.offset + (cursor - range.start)});
    }
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const SegmentRange& x, const SegmentRange& y) { return x.start < y.start; });

  for (SegmentRange piece : pieces) {
    if (options.pad_sections) {
      // Padding lowers the start to the huge page below, which needs that many file bytes before
      // the piece; the start and end move only when their PadGap succeeds.
      const uint64_t padded = RoundDown(piece.start, hugepage);
      // The padded start must still map to the file; checked before any pad
      // mapping is made for the piece.
      if (piece.start - padded > piece.offset) continue;
      if (padded < piece.start && PadGap(padded, piece.start, prot)) {
        piece.offset -= piece.start - padded;
        piece.start = padded;
      }
      const uint64_t padded_end = RoundUp(piece.end, hugepage);
      if (padded_end > piece.end && PadGap(piece.end, padded_end, prot)) piece.end = padded_end;
    }
    // Only the part from the first huge-page boundary to the end is remapped, with the file offset
    // moved by the same amount; e.g. [0x1ff000, 0x500000) at offset 0x1000 with 2 MiB pages remaps
    // 0x300000 bytes from 0x200000 at offset 0x2000.
    const uint64_t start = RoundUp(piece.start, hugepage);
    void* const start_p = reinterpret_cast<void*>(start);
    void* const end_p = reinterpret_cast<void*>(piece.end);
    if (start >= piece.end) {
      RAW_LOG(INFO,
              "Segment reload attempt at (%p, %p) will not be attempted; segment does not fit in "
              "a hugepage.",
              reinterpret_cast<void*>(piece.start), end_p);
      continue;
    }
    // Checked for each piece; a second thread seen here only skips the piece, while one appearing
    // during the remap is fatal below.
    if (!IsSingleThreaded()) {
      RAW_LOG(ERROR,
              "Segment reload attempt at (%p, %p) will not be attempted; binary is no longer "
              "single-threaded.",
              start_p, end_p);
      continue;
    }
    RAW_LOG(INFO, "Segment reload attempt at (%p, %p) starting.", start_p, end_p);
    const bool ok = RemapSegmentToHugePages(nullptr, start, prot, piece.end - start,
                                            piece.offset + (start - piece.start), build_id,
                                            options.remap);
    RAW_LOG(INFO, "Segment reload attempt at (%p, %p) %s.", start_p, end_p,
            ok ? "succeeded." : "failed; couldn't remap.");
    if (!IsSingleThreaded()) {
      RAW_LOG(FATAL, "Check %s failed: %s", "IsSingleThreaded()",
              "Process became multi-threaded during hugepage data reload; crashing to prevent "
              "further corruption.");
    }
  }
}

struct DataSegments {
  bool found = false;
  std::vector<SegmentRange> read_only;
  std::vector<SegmentRange> writable;
};

int CollectDataSegments(dl_phdr_info* info, size_t, void* data) {
  // Only the main program has a null or empty name; returning 0 continues past other objects, and
  // 1 stops once the program is found.
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  auto* segments = static_cast<DataSegments*>(data);
  segments->found = true;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD && phdr.p_type != PT_GNU_RELRO) continue;
    // Executable segments are left out, and the writable flag picks the list, so a RELRO header is
    // listed by its own flags.
    if ((phdr.p_flags & PF_R) == 0 || (phdr.p_flags & PF_X) != 0) continue;
    const uint64_t start = info->dlpi_addr + phdr.p_vaddr;
    SegmentRange range = {start, start + phdr.p_memsz, phdr.p_offset};
    ((phdr.p_flags & PF_W) != 0 ? segments->writable : segments->read_only).push_back(range);
  }
  return 1;
}

}  // namespace

HugepageDataOptions HugepageDataOptionsFromFlags() {
  HugepageDataOptions options;
  options.enabled = absl::GetFlag(FLAGS_hugepage_data);
  options.remap = HugepageTextOptionsFromFlags();
  // Data uses the text remap options, except that file-backed transparent huge pages are not
  // allowed and the node preference comes from its own flag.
  options.remap.allow_file_backed_thp = false;
  options.remap.mbind_preferred_node = absl::GetFlag(FLAGS_hugepage_data_mbind_preferred_node);
  options.pad_sections = absl::GetFlag(FLAGS_hugepage_remap_pad_sections);
  return options;
}

bool HugepageDataHint() {
  // An explicit --hugepage_data decides on its own, so the hint applies only when the flag was not
  // given.
  if (WasPresentOnCommandLine("hugepage_data")) return false;
  // The heap leak checker scans the data where it lies: never a hint while
  // it is active.
  if (quorix::HeapLeakChecker::IsActive()) return false;
  constexpr absl::string_view kName = "QUORIX_HUGEPAGE_DATA_HINT=";
  // The first environment entry with this name decides; its value is trimmed and parsed like a
  // bool flag, and a value that does not parse gives false.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    absl::string_view text(*entry);
    if (!absl::ConsumePrefix(&text, kName)) continue;
    bool value = false;
    std::string error;
    return absl::ParseFlag(absl::StripAsciiWhitespace(text), &value, &error) && value;
  }
  return false;
}

void RemapDataInHugePages() { RemapDataInHugePages(HugepageDataOptionsFromFlags()); }

void RemapDataInHugePages(const HugepageDataOptions& options) {
  if (!options.enabled) return;
  if (HugePageSize() == 0) {
    RAW_LOG(INFO, "Not remapping .data; machine does not seem to have huge page support.");
    return;
  }
  if (!IsSingleThreaded()) {
    RAW_LOG(WARNING, "Not remapping .data into huge pages; there is more than one thread running.");
    return;
  }
  RAW_LOG(INFO, "Trying to reload program data into hugepages.");
  DataSegments segments;
  dl_iterate_phdr(CollectDataSegments, &segments);
  if (segments.found) {
    // The build identifier is read once for every remap; read-only segments are reloaded before
    // writable ones.
    const std::string build_id = ProgramBuildId();
    ReloadList(segments.read_only, PROT_READ, build_id, options);
    ReloadList(segments.writable, PROT_READ | PROT_WRITE, build_id, options);
  }
  RAW_LOG(INFO, "Done reloading program data into hugepages.");
}
