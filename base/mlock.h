// Memory locking: keeps the pages of a latency-sensitive process resident.
//
// Start-up applies the style of `mlock_style` (base/mlock_flags.h) once with
// ApplyMlockStyle, and after the huge-page text remap locks the pages that
// hold the build identifier with MLockBuildId. Locking failures never end
// the process: they are logged (or stored in the caller's `error`) and the
// operation stops at the first failing range; ranges locked before it stay
// locked.
//
// Thread-safety: every function may be called from any thread; the
// executable styles read the memory map and the classified sections of the
// program image (program_image_remapper/classified_sections.h).
#ifndef BASE_MLOCK_H_
#define BASE_MLOCK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "program_image_remapper/classified_sections.h"

namespace base {

// The seam through which pages are locked, so that a test can replace the
// system call.
class MLockWrapper {
 public:
  virtual ~MLockWrapper() = default;
  // 0 on success; -1 with errno set on failure.
  virtual int Lock(const void* address, size_t length) = 0;
  // Called by nothing here; implementations do nothing.
  virtual void Reserved() {}
};

// Locks with the system's mlock().
class MLockWrapperImpl : public MLockWrapper {
 public:
  int Lock(const void* address, size_t length) override;
};

}  // namespace base

// Exactly "", "none", "startup", "all", "executable", "executable-hot" and
// "executable-all".
bool IsValidMlockStyle(absl::string_view style);

// Start-up's memory-locking step: takes QUORIX_MLOCK_HINT into `mlock_style`
// when the flag is empty, reports an invalid style at ERROR (and clears the
// flag), then locks nothing, the current pages ("startup"), all current and
// future pages ("all"), or the file-backed pages ("executable-hot",
// "executable", "executable-all").
void ApplyMlockStyle();

enum class MLockMode { kHot, kAll };

// Locks the file-backed mappings of the process in map order (not anonymous
// ones, not "---p" ones, not files on tmpfs or hugetlbfs). In hot mode the
// huge-page-aligned interiors of the cold sections of the program image are
// left out. One lock call per collected range. On success logs
// "mlock()-ed N bytes using K syscalls." at INFO unless `silent_init`. On
// failure stores the reason in *error, or logs it at ERROR when `error` is
// null, and returns false.
bool MLockExecutable(MLockMode mode, base::MLockWrapper* locker, std::string* error);
bool MLockExecutableHot(std::string* error);
bool MLockExecutableAll(std::string* error);

// Locks the pages holding the ELF header, the program header table and the
// build-id note (the sections of class kBuildIdSection), merged so that no
// page is locked twice; logs "mlock()-ed N bytes for BuildID, using K
// syscalls." unless `silent_init`. Failure reporting as above.
bool MLockBuildIdRanges(base::MLockWrapper* locker, std::string* error);
bool MLockBuildId();

namespace mlock_internal {

// `sorted_ranges` widened to whole pages (start down, end up), a range that
// starts on or before the end of the last kept one merged into it.
std::vector<StartEnd> WholePageRanges(const std::vector<ClassifiedRange>& sorted_ranges,
                                      uint64_t page);

}  // namespace mlock_internal

#endif  // BASE_MLOCK_H_
