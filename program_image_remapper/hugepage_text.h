// Huge-page remapping of the program's executable text.
//
// Start-up asks HugepageTextHint whether the memory-locking style or the
// environment wants the text on huge pages, sets `hugepage_text`, and calls
// SetUpHugepageText. RemapSegmentToHugePages moves one range of the program
// image onto huge pages by the first of three approaches that works:
//   0: file-backed transparent huge pages (MADV_COLLAPSE / MADV_HUGEPAGE on
//      the file mapping itself; read-only ranges only);
//   1: a copy into an unlinked file on a huge-page file system
//      (--memfs_malloc_path with --hugepage_text_use_memfs_path), mapped
//      over the range;
//   2: a copy into anonymous transparent huge pages, mremap-ed over the
//      range and named "[anon:.buildid_<id>.address_<a>.offset_<o>]".
// A range is either wholly moved or left exactly as it was. Every report is
// a raw log line; nothing here ends the process except a signal mask that
// cannot be restored after a copy.
//
// Thread-safety: HugePageSize is safe from any thread. The remaps may run
// while other threads execute the text (it stays readable and executable
// throughout); remapping a writable range needs a single-threaded process
// (hugepage_data.h checks that).
#ifndef PROGRAM_IMAGE_REMAPPER_HUGEPAGE_TEXT_H_
#define PROGRAM_IMAGE_REMAPPER_HUGEPAGE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/strings/string_view.h"

struct HugepageTextOptions {
  bool enabled = false;
  bool mlock_all = false;
  std::string memfs_path;
  bool madvise_hugepage = true;
  bool madvise_collapse = true;
  bool mlock_after_reload = false;
  bool allow_file_backed_thp = true;
  std::optional<int> mbind_preferred_node;
  bool allow_remap_on_small_pages = false;
  bool allow_remap_on_tmpfs = false;
  bool file_backed_thp_for_hot_text = true;
  bool use_memfs_path = false;
};

// The options from the flags of hugepage_text_flags.h and `mlock_style`.
HugepageTextOptions HugepageTextOptionsFromFlags();

// The machine's huge page size in bytes from /proc/meminfo, read once per
// process; 0 when the machine shows none.
uint64_t HugePageSize();

// The lower-case hex build identifier of the main program (its GNU build-id
// note); empty when there is none or when one note segment holds several.
std::string ProgramBuildId();

// False when `hugepage_text` was given on the command line; else the value
// of QUORIX_HUGEPAGE_TEXT_HINT when set (false when it does not parse as a
// bool); else whether `mlock_style` is "all" or one of the executable styles.
bool HugepageTextHint();

// Remaps the main program's text segment onto huge pages when
// `hugepage_text` is set and the machine has huge pages.
void SetUpHugepageText();

// Moves [start, start + length) of the program image, mapped from `file` (or
// nullptr for a range that is not the text) at `file_offset` with protection
// `prot`, onto huge pages. The start is first moved up to a huge-page
// boundary and the length cut to whole huge pages. Returns true when the
// range now lies on huge pages (approach 0: when the kernel accepted the
// advice); false leaves the range as it was.
bool RemapSegmentToHugePages(const char* file, uint64_t start, int prot, size_t length,
                             uint64_t file_offset, const std::string& build_id,
                             const HugepageTextOptions& options);

namespace hugepage_internal {

// Reads lines from a descriptor into a caller's buffer without allocating.
// Each ReadLine returns the next line without its newline, NUL-terminated in
// the buffer (valid until the next call), or nullptr at the end. A line
// longer than the buffer comes back in pieces. The input ends for good at
// the end of the file, on a read error (see error()), or when, after some
// bytes were read, a zero-timeout poll finds nothing more ready; the last
// partial line is still returned.
class LineReader {
 public:
  // REQUIRES: size >= 2; `buffer` outlives the reader.
  LineReader(int fd, char* buffer, size_t size);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  const char* ReadLine();
  // The errno of a failed read, else 0.
  int error() const { return error_; }

 private:
  void Fill();

  const int fd_;
  char* const buffer_;
  const size_t capacity_;  // bytes of data the buffer holds; one more for NUL
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

// The huge page size that `meminfo_path` shows ("Hugepagesize:" line, in
// kB), or 0.
uint64_t ReadHugePageSize(const char* meminfo_path);

// Whether `directory` lies on a tmpfs mount with the option "huge=1",
// judged from the mount table `mounts_path`: the mount whose mount point is
// the longest path prefix of `directory` decides.
bool TmpfsDirectoryHasHugePages(const std::string& directory, const char* mounts_path);

}  // namespace hugepage_internal

#endif  // PROGRAM_IMAGE_REMAPPER_HUGEPAGE_TEXT_H_
