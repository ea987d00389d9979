/*
 * Locks process pages in memory. ApplyMlockStyle settles the `mlock_style` flag, taking the
 * environment hint when the flag is empty and clearing an invalid value, then either calls
 * mlockall or hands off to the executable lockers. MLockExecutable walks the memory map, keeps
 * file-backed ranges (in hot mode minus cold-section interiors), and locks them one at a time
 * through an MLockWrapper, stopping at the first failure. MLockBuildIdRanges first merges the
 * build-id sections into whole pages with WholePageRanges. Every failure goes through Report.
 */
#include "base/mlock.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/init_quorix_flags.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/mlock_flags.h"
#include "base/proc_maps.h"
#include "program_image_remapper/classified_sections.h"

namespace base {

int MLockWrapperImpl::Lock(const void* address, size_t length) { return mlock(address, length); }

}  // namespace base

namespace {

constexpr uint64_t kHugetlbfsMagic = 0x958458f6;
constexpr uint64_t kTmpfsMagic = 0x01021994;

// When `error` is given, the message replaces its contents and nothing is logged; otherwise the
// message is logged at ERROR.
void Report(std::string* error, const std::string& message) {
  if (error != nullptr) {
    *error = message;
  } else {
    LOG(ERROR) << message;
  }
}

std::string ErrnoText(int err) { return strerror(err); }

}  // namespace

bool IsValidMlockStyle(absl::string_view style) {
  return style.empty() || style == "none" || style == "startup" || style == "all" ||
         style == "executable" || style == "executable-hot" || style == "executable-all";
}

void ApplyMlockStyle() {
  std::string style = absl::GetFlag(FLAGS_mlock_style);
  // The hint is used only when the flag is empty and the hint is non-empty. It is written back to
  // the flag so that later readers of the flag see the same style.
  if (style.empty()) {
    const char* hint = getenv("QUORIX_MLOCK_HINT");
    if (hint != nullptr && hint[0] != '\0') {
      style = hint;
      absl::SetFlag(&FLAGS_mlock_style, style);
    }
  }
  if (!IsValidMlockStyle(style)) {
    LOG(ERROR) << "invalid mlock_style value: must be '', 'none', 'startup', "
               << "'all', 'executable', 'executable-all', or 'executable-hot', "
               << " not: '" << base_logging::LogEscaped(style) << "'";
    // Clearing the style means an invalid value locks nothing.
    style.clear();
    absl::SetFlag(&FLAGS_mlock_style, style);
  }
  if (style == "all") {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) LOG(ERROR) << "mlockall() failed";
  } else if (style == "startup") {
    if (mlockall(MCL_CURRENT) != 0) LOG(ERROR) << "mlockall() failed";
  } else if (style == "executable" || style == "executable-hot") {
    // Both spellings take the hot path. Passing a null error makes failures get logged.
    MLockExecutableHot(nullptr);
  } else if (style == "executable-all") {
    MLockExecutableAll(nullptr);
  }
}

bool MLockExecutable(MLockMode mode, base::MLockWrapper* locker, std::string* error) {
  ProcMapsIterator maps(0);
  if (!maps.Valid()) {
    Report(error, "Invalid ProcMapsIterator; can't mlock anything");
    return false;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<ClassifiedRange> cold;
  // Cold ranges are fetched, sorted and merged only for hot mode. In all mode `cold` stays empty.
  if (mode == MLockMode::kHot) cold = SortAndMergeRanges(GetClassifiedSections(kColdSection));

  std::vector<StartLength> ranges;
  uint64_t start, end;
  char* permissions;
  char* file;
  while (maps.Next(&start, &end, &permissions, nullptr, nullptr, &file)) {
    // Skips mappings with no absolute file path, such as anonymous memory.
    if (file[0] != '/') continue;
    if (strcmp(permissions, "---p") == 0) continue;
    struct statfs fs;
    // When statfs fails, the mapping is kept. Only a successful match against either filesystem
    // type skips it.
    if (statfs(file, &fs) == 0 && (static_cast<uint64_t>(fs.f_type) == kHugetlbfsMagic ||
                                   static_cast<uint64_t>(fs.f_type) == kTmpfsMagic)) {
      continue;
    }
    if (mode == MLockMode::kAll) {
      ranges.push_back({start, end - start});
    } else {
      for (const StartLength& piece : SubtractAlignedInteriors(start, end - start, cold)) {
        ranges.push_back(piece);
      }
    }
  }

  uint64_t total = 0;
  int calls = 0;
  for (const auto& [range_start, range_length] : ranges) {
    // The start is rounded down to a page but the end is not. For example, with 4096-byte pages,
    // start 0x1234 and length 0x100 give aligned 0x1000 and length 0x334.
    const uint64_t aligned = range_start / page * page;
    const uint64_t length = range_start + range_length - aligned;
    ++calls;
    if (locker->Lock(reinterpret_cast<const void*>(aligned), length) != 0) {
      // errno is saved at once because formatting and logging the report could change it.
      const int err = errno;
      Report(error, absl::StrFormat("Could not lock page starting at %p: %s [%d]",
                                    reinterpret_cast<const void*>(aligned), ErrnoText(err), err));
      // Ranges already locked before the failure stay locked.
      return false;
    }
    total += length;
  }
  if (!absl::GetFlag(FLAGS_silent_init)) {
    LOG(INFO) << "mlock()-ed " << total << " bytes using " << calls << " syscalls.";
  }
  return true;
}

bool MLockExecutableHot(std::string* error) {
  base::MLockWrapperImpl locker;
  return MLockExecutable(MLockMode::kHot, &locker, error);
}

bool MLockExecutableAll(std::string* error) {
  base::MLockWrapperImpl locker;
  return MLockExecutable(MLockMode::kAll, &locker, error);
}

namespace mlock_internal {

std::vector<StartEnd> WholePageRanges(const std::vector<ClassifiedRange>& sorted_ranges,
                                      uint64_t page) {
  std::vector<StartEnd> kept;
  for (const ClassifiedRange& range : sorted_ranges) {
    // The start is widened down and the end up to whole pages. With 4096-byte pages, [0x1010,
    // 0x2001) becomes [0x1000, 0x3000). A following [0x2fff, 0x3100) widens to [0x2000, 0x4000);
    // since 0x2000 ≤ 0x3000, it is merged, giving [0x1000, 0x4000). The merge test only compares
    // against the last kept range, so the input must be sorted by start.
    const uint64_t start = range.start / page * page;
    const uint64_t end = (range.end + page - 1) / page * page;
    // A range that starts on or before the end of the last kept range is
    // merged into it, extending it when it reaches further; dropping it would
    // leave its further pages unlocked while success is reported.
    if (!kept.empty() && start <= kept.back().second) {
      kept.back().second = std::max(kept.back().second, end);
      continue;
    }
    kept.push_back({start, end});
  }
  return kept;
}

}  // namespace mlock_internal

bool MLockBuildIdRanges(base::MLockWrapper* locker, std::string* error) {
  const std::vector<ClassifiedRange> ranges =
      SortAndMergeRanges(GetClassifiedSections(kBuildIdSection));
  const std::vector<StartEnd> kept =
      mlock_internal::WholePageRanges(ranges, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  uint64_t total = 0;
  int calls = 0;
  // There is one lock call per merged range, and ranges are already page-aligned, so no page is
  // locked twice.
  for (const auto& [start, end] : kept) {
    const uint64_t length = end - start;
    ++calls;
    if (locker->Lock(reinterpret_cast<const void*>(start), length) != 0) {
      const int err = errno;
      Report(error, absl::StrFormat("Could not lock 0x%lx bytes starting at %p: %s [%d]",
                                    static_cast<unsigned long>(length),
                                    reinterpret_cast<const void*>(start), ErrnoText(err), err));
      return false;
    }
    total += length;
  }
  if (!absl::GetFlag(FLAGS_silent_init)) {
    LOG(INFO) << "mlock()-ed " << total << " bytes for BuildID, using " << calls << " syscalls.";
  }
  return true;
}

bool MLockBuildId() {
  // Passing a null error makes failures get logged at ERROR.
  base::MLockWrapperImpl locker;
  return MLockBuildIdRanges(&locker, nullptr);
}
