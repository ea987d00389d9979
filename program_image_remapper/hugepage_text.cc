/*
 * Moves ranges of the main program's image onto huge pages and supplies what that needs: the huge
 * page size from /proc/meminfo, the program's build id, options built from flags, and a hint from
 * the environment. SetUpHugepageText finds the main program's read-and-execute load segment and
 * registers it as a file mapping for symbolization. It then splits the segment into pieces, either
 * whole or with cold sections cut out, and passes each piece to RemapSegmentToHugePages. That
 * function trims the range to whole huge pages and tries three approaches in order: file-backed
 * THP advice, a copy into an unlinked huge-page file, then a copy into anonymous THP. It stops at
 * the first that succeeds and finishes with Epilogue. System files are read through LineReader
 * into fixed stack buffers.
 */
#include "program_image_remapper/hugepage_text.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <linux/magic.h>
#include <linux/mempolicy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "absl/debugging/internal/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/strip.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/commandlineflags.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/mlock_flags.h"
#include "program_image_remapper/align.h"
#include "program_image_remapper/classified_sections.h"
#include "program_image_remapper/hugepage_text_flags.h"

// Kernel facilities newer than the C library's headers.
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1
#endif
#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41  // Linux 5.17
#endif
#ifndef PR_SET_VMA_ANON_NAME
#define PR_SET_VMA_ANON_NAME 0
#endif
#ifndef HUGETLBFS_MAGIC
#define HUGETLBFS_MAGIC 0x958458f6
#endif
#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

using image_remap_internal::RoundUp;

namespace {

// Text from outside the program (the --memfs_malloc_path flag's path, the
// executable's path, a line of a system file) as a raw log line quotes it:
// escaped (base/log_escape.h), so that it stays on its line whatever bytes
// it holds, and cut with "..." where it would not fit. Allocates nothing.
//
//   RAW_LOG(ERROR, "map of %s failed", Shown(path).text);
struct Shown {
  explicit Shown(absl::string_view outside) {
    base_logging::LogEscapedInto(outside, text, sizeof(text));
  }
  // A fixed array, so a Shown lives on the stack and needs no heap even when the quoted text is
  // long.
  char text[1024];
};

}  // namespace

namespace hugepage_internal {

// One byte is kept back so ReadLine can always write a NUL after the data; with a 256-byte buffer,
// up to 255 bytes of text are held at once.
LineReader::LineReader(int fd, char* buffer, size_t size)
    : fd_(fd), buffer_(buffer), capacity_(size - 1) {}

// Appends at end_. After each successful read, a zero-timeout poll decides whether to keep
// reading, so the call never waits for input that is not yet ready; read and poll are retried on
// EINTR.
void LineReader::Fill() {
  // Read until the buffer is full, the file ends, or nothing more is ready.
  while (end_ < capacity_ && !ended_) {
    ssize_t n;
    do {
      n = read(fd_, buffer_ + end_, capacity_ - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // The error both ends the input and makes every later ReadLine return nullptr, even for
      // lines already buffered.
      error_ = errno;
      ended_ = true;
      return;
    }
    if (n == 0) {
      ended_ = true;
      return;
    }
    end_ += static_cast<size_t>(n);
    pollfd pfd = {.fd = fd_, .events = POLLIN, .revents = 0};
    int ready;
    do {
      ready = poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A poll that fails with anything but EINTR leaves ended_ unset, so the loop just reads again.
    if (ready == 0) ended_ = true;
  }
}

// Each pass first looks for a whole line in [begin_, end_), then compacts the leftover, then
// returns a forced piece or refills; the loop repeats until a line or the end comes out.
const char* LineReader::ReadLine() {
  for (;;) {
    if (error_ != 0) return nullptr;
    char* newline = static_cast<char*>(memchr(buffer_ + begin_, '\n', end_ - begin_));
    if (newline != nullptr) {
      *newline = '\0';
      const char* line = buffer_ + begin_;
      begin_ = static_cast<size_t>(newline - buffer_) + 1;
      return line;
    }
    // No whole line left: move the partial line to the front.
    if (begin_ > 0) {
      // Compaction frees room at the back for Fill; e.g. with capacity 255, begin_ 200 and end_
      // 255, the 55 leftover bytes move to the front and end_ becomes 55.
      memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_ || (ended_ && end_ > 0)) {
      // A line longer than the buffer, or the last line without a newline.
      buffer_[end_] = '\0';
      // Marking everything consumed makes the next call compact to an empty buffer and read on, so
      // a 300-byte line in a 255-byte buffer comes back as 255 bytes and then 45.
      begin_ = end_;
      return buffer_;
    }
    if (ended_) return nullptr;
    Fill();
  }
}

// Returns the first "Hugepagesize:" line that parses: "Hugepagesize:    2048 kB" is stripped to
// "2048" and gives 2097152. A matching line that does not parse is logged, and the scan goes on.
uint64_t ReadHugePageSize(const char* meminfo_path) {
  int fd;
  do {
    fd = open(meminfo_path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RAW_LOG(INFO, "Unable to open %s", meminfo_path);
    // 0 means no huge pages to every caller, so a missing file turns the remapping off.
    return 0;
  }
  char buffer[256];
  LineReader reader(fd, buffer, sizeof(buffer));
  uint64_t size = 0;
  constexpr absl::string_view kKey = "Hugepagesize:";
  while (const char* line = reader.ReadLine()) {
    absl::string_view rest(line);
    if (!absl::ConsumePrefix(&rest, kKey)) continue;
    rest = absl::StripAsciiWhitespace(rest);
    absl::ConsumeSuffix(&rest, "kB");
    rest = absl::StripTrailingAsciiWhitespace(rest);
    uint64_t kib;
    if (absl::SimpleAtoi(rest, &kib)) {
      size = kib * 1024;
      break;
    }
    RAW_LOG(ERROR, "Failed to parse '%s'", Shown(line).text);
  }
  close(fd);
  return size;
}

namespace {

// Undoes the octal escapes (\040 for a space) of a /proc/mounts field.
std::string UnescapeMountField(absl::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits, the first of them 0 to 3, is decoded, so
    // the value fits one byte; "a\040b" becomes "a b", and any other backslash is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() + 0 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Whether `path` is `mount_point` or lies below it.
bool UnderMountPoint(absl::string_view path, absl::string_view mount_point) {
  // The root mount covers every absolute path.
  if (mount_point == "/") return absl::StartsWith(path, "/");
  if (!absl::StartsWith(path, mount_point)) return false;
  // A path boundary must follow the prefix: "/tmp" and "/tmp/x" are under "/tmp", "/tmpx" is not.
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

// The mount table is parsed field by field: the mount point that is the
// longest prefix of the directory decides, and "huge=1" must be one of its
// options. (Matching the directory text and "huge=1" anywhere in one line
// would let another mount's line pass.)
bool TmpfsDirectoryHasHugePages(const std::string& directory, const char* mounts_path) {
  int fd;
  do {
    fd = open(mounts_path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RAW_LOG(INFO, "Unable to open /proc/mounts");
    return false;
  }
  char buffer[4096];
  LineReader reader(fd, buffer, sizeof(buffer));
  size_t best_length = 0;
  bool found = false;
  bool best_ok = false;
  while (const char* line = reader.ReadLine()) {
    // The fields of a mount line are device, mount point, type and options; a line with fewer than
    // four fields is skipped.
    std::vector<absl::string_view> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (fields.size() < 4) continue;
    // Mount points are decoded before comparing, since the table writes a space as \040.
    const std::string mount_point = UnescapeMountField(fields[1]);
    if (!UnderMountPoint(directory, mount_point)) continue;
    // A later line for the same mount point hides the earlier one.
    if (found && mount_point.size() < best_length) continue;
    // Each accepted line replaces the decision. For "/dev/shm/x", a root line and then a
    // "/dev/shm" line both match, and the longer "/dev/shm" line decides.
    found = true;
    best_length = mount_point.size();
    bool huge = false;
    for (absl::string_view option : absl::StrSplit(fields[3], ',')) {
      // An option must equal "huge=1" as a whole, so "huge=always" or "nohuge=1" does not count.
      if (option == "huge=1") huge = true;
    }
    best_ok = fields[2] == "tmpfs" && huge;
  }
  if (reader.error() != 0) {
    RAW_LOG(ERROR, "Error reading /proc/mounts, errno=%d", reader.error());
    // A read error makes the answer false, since the deciding line may not have been seen.
    best_ok = false;
  }
  close(fd);
  return found && best_ok;
}

}  // namespace hugepage_internal

using hugepage_internal::LineReader;

uint64_t HugePageSize() {
  // A function-local static is initialised once even with concurrent first callers; a 0 result is
  // cached like any other.
  static const uint64_t size = hugepage_internal::ReadHugePageSize("/proc/meminfo");
  return size;
}

HugepageTextOptions HugepageTextOptionsFromFlags() {
  const std::string style = absl::GetFlag(FLAGS_mlock_style);
  const bool executable_style = style == "all" || style == "executable-all" ||
                                style == "executable-hot" || style == "executable";
  HugepageTextOptions options;
  options.enabled = absl::GetFlag(FLAGS_hugepage_text);
  // With mlock_all, SetUpHugepageText remaps the whole text as one piece instead of cutting out
  // cold sections.
  options.mlock_all = style == "all" || style == "executable-all";
  options.memfs_path = absl::GetFlag(FLAGS_memfs_malloc_path);
  options.madvise_hugepage = absl::GetFlag(FLAGS_hugepage_text_madvise_hugepage);
  options.madvise_collapse = absl::GetFlag(FLAGS_hugepage_text_madvise_collapse);
  options.mlock_after_reload =
      absl::GetFlag(FLAGS_hugepage_text_mlock_after_reload) && executable_style;
  options.allow_file_backed_thp = absl::GetFlag(FLAGS_hugepage_text_allow_file_backed_thp);
  options.mbind_preferred_node = absl::GetFlag(FLAGS_hugepage_text_mbind_preferred_node);
  options.allow_remap_on_small_pages =
      absl::GetFlag(FLAGS_hugepage_text_allow_remap_on_small_pages);
  options.allow_remap_on_tmpfs = absl::GetFlag(FLAGS_hugepage_text_allow_remap_on_tmpfs);
  options.file_backed_thp_for_hot_text =
      absl::GetFlag(FLAGS_hugepage_text_allow_file_backed_thp_for_hot_text);
  options.use_memfs_path = absl::GetFlag(FLAGS_hugepage_text_use_memfs_path);
  return options;
}

namespace {

// Result slot for FindBuildId: the name of the object visited and the hex ids found in its note
// segment.
struct BuildIdSearch {
  std::string name;
  std::vector<std::string> ids;
};

// Two lower-case digits per byte, high nibble first; bytes {0x1f, 0xa0} give "1fa0".
std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// The GNU build-id notes of one note segment.
std::vector<std::string> BuildIdNotes(const unsigned char* p, size_t size) {
  std::vector<std::string> ids;
  // Note name and descriptor are each padded to 4 bytes: a name of size 4 takes 4 bytes, a size of
  // 5 takes 8.
  auto align4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
  size_t pos = 0;
  while (pos + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) nhdr;
    // Copied out because the note bytes need not be aligned for an Nhdr.
    memcpy(&nhdr, p + pos, sizeof(nhdr));
    const size_t name_at = pos + sizeof(nhdr);
    const size_t desc_at = name_at + align4(nhdr.n_namesz);
    const size_t next = desc_at + align4(nhdr.n_descsz);
    // Stops at a descriptor that would run past the segment, or when the sums wrap so that next
    // does not advance.
    if (desc_at + nhdr.n_descsz > size || next <= pos) break;
    // The 4 compared bytes include the name's terminating NUL.
    if (nhdr.n_type == NT_GNU_BUILD_ID && nhdr.n_namesz == 4 &&
        memcmp(p + name_at, "GNU", 4) == 0) {
      ids.push_back(Hex(p + desc_at, nhdr.n_descsz));
    }
    pos = next;
  }
  return ids;
}

// dl_iterate_phdr callback; each note segment's address in memory is the object's load bias plus
// p_vaddr.
int FindBuildId(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<BuildIdSearch*>(data);
  search->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The identifier is read from the first note segment that holds a GNU
  // build-id note. (Linkers put .note.gnu.property into a note segment of
  // its own ahead of the build id, so the very first note segment often has
  // none.)
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_NOTE) continue;
    search->ids = BuildIdNotes(
        reinterpret_cast<const unsigned char*>(info->dlpi_addr + phdr.p_vaddr), phdr.p_memsz);
    if (!search->ids.empty()) break;
  }
  return 1;  // the main program only
}

}  // namespace

std::string ProgramBuildId() {
  BuildIdSearch search;
  dl_iterate_phdr(FindBuildId, &search);
  // Several notes in the chosen segment give an empty id, which MemfsFile and Epilogue then use in
  // their names.
  if (search.ids.size() > 1) {
    const std::string joined = absl::StrJoin(search.ids, ", ");
    RAW_LOG(ERROR, "Ignoring multiple GNU_BUILD_ID notes in %s: %s", Shown(search.name).text,
            joined.c_str());
    return "";
  }
  return search.ids.empty() ? "" : search.ids[0];
}

bool HugepageTextHint() {
  if (WasPresentOnCommandLine("hugepage_text")) return false;
  // A set environment value overrides mlock_style even when it does not parse; whitespace is
  // stripped first, so " true " gives true.
  if (const char* hint = getenv("QUORIX_HUGEPAGE_TEXT_HINT")) {
    bool value = false;
    std::string error;
    if (!absl::ParseFlag(absl::StripAsciiWhitespace(hint), &value, &error)) return false;
    return value;
  }
  const std::string style = absl::GetFlag(FLAGS_mlock_style);
  return style == "executable-all" || style == "executable" || style == "executable-hot" ||
         style == "all";
}

namespace {

// Blocks every signal of the calling thread while a writable range is
// copied, so that no handler writes into it half-way.
class ScopedSignalBlock {
 public:
  // When inactive, the constructor and destructor leave the mask alone, so read-only copies run
  // unblocked.
  explicit ScopedSignalBlock(bool active) : active_(active) {
    if (!active_) return;
    sigset_t all;
    sigfillset(&all);
    const int err = pthread_sigmask(SIG_BLOCK, &all, &old_);
    if (err != 0) {
      RAW_LOG(ERROR, "Unable to set sigmask (errno %d)", err);
      ok_ = false;
      // Clearing active_ keeps the destructor from restoring a mask that was never changed.
      active_ = false;
    }
  }
  ~ScopedSignalBlock() {
    if (!active_) return;
    const int err = pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    // The process ends rather than run on with every signal blocked.
    if (err != 0) RAW_LOG(FATAL, "Unable to restore sigmask (errno %d)", err);
  }
  bool ok() const { return ok_; }

 private:
  bool active_;
  bool ok_ = true;
  sigset_t old_;
};

// Approach 0 advises the existing file mapping in place. It needs start and length on huge-page
// boundaries and a file offset that agrees with start below the page size; with 2 MiB pages, start
// 0x400000 and offset 0x200000 both give 0 and pass.
bool FileBackedThp(uint64_t start, size_t length, uint64_t offset, uint64_t hugepage,
                   const HugepageTextOptions& options) {
  const uint64_t mask = hugepage - 1;
  if ((start & mask) != 0 || (length & mask) != 0) {
    RAW_LOG(INFO, "Unaligned addr or size, fall back to non-file backed");
    return false;
  }
  if ((offset & mask) != (start & mask)) {
    RAW_LOG(ERROR,
            "File offset incorrectly aligned for file-backed THP: (%lx & ~%lx) = %lx != %lx = "
            "(%lx & ~%lx)",
            static_cast<unsigned long>(offset), static_cast<unsigned long>(~mask),
            static_cast<unsigned long>(offset & mask), static_cast<unsigned long>(start & mask),
            static_cast<unsigned long>(start), static_cast<unsigned long>(~mask));
    return false;
  }
  void* addr = reinterpret_cast<void*>(start);
  if (!options.mlock_after_reload && munlock(addr, length) != 0) {
    RAW_LOG(ERROR, "munlock() for !options.mlock_after_reload failed");
  }
  if (options.madvise_collapse) {
    int rc = -1;
    int err = 0;
    // MADV_COLLAPSE is retried up to three times while it reports EAGAIN; any other error stops
    // the retries at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
      rc = madvise(addr, length, MADV_COLLAPSE);
      err = errno;
      if (rc == 0 || err != EAGAIN) break;
    }
    if (rc != 0) {
      RAW_LOG(WARNING, "unable to madvise collapse (errno %d)", err);
      // After a failed collapse, approach 0 goes on with MADV_HUGEPAGE only on ENOMEM or when
      // allow_file_backed_thp is set; otherwise the caller moves on to approach 1.
      if (err != ENOMEM && !options.allow_file_backed_thp) return false;
      RAW_LOG(INFO, "falling back to MADV_HUGEPAGE");
    }
  }
  if (madvise(addr, length, MADV_HUGEPAGE) != 0) {
    RAW_LOG(ERROR, "unable to madvise hugepages (errno %d)", errno);
    return false;
  }
  return true;
}

// hugetlbfs always counts; tmpfs counts only when the mount holding the file's directory has
// huge=1; any other file system, or a failed statfs or realpath, gives false.
bool OnHugePageFileSystem(const char* path) {
  struct statfs fs;
  int rc;
  do {
    rc = statfs(path, &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    RAW_LOG(INFO, "unable to statfs %s (errno %d)", Shown(path).text, errno);
    return false;
  }
  if (static_cast<uint64_t>(fs.f_type) == HUGETLBFS_MAGIC) return true;
  if (static_cast<uint64_t>(fs.f_type) != TMPFS_MAGIC) return false;
  char real[PATH_MAX];
  // realpath resolves links, so the mount table is matched against the file's real location.
  if (realpath(path, real) == nullptr) return false;
  std::string directory(real);
  const size_t slash = directory.rfind('/');
  // Drops the file name; a file right under the root, "/f", keeps "/" instead of becoming empty.
  directory.resize(slash == 0 ? 1 : slash);
  return hugepage_internal::TmpfsDirectoryHasHugePages(directory, "/proc/mounts");
}

// Approach 1: copies the range into a new file under memfs_path and maps that file over the range
// at the same offset.
bool MemfsFile(uint64_t start, int prot, size_t length, uint64_t offset,
               const std::string& build_id, const HugepageTextOptions& options) {
  const std::string& memfs = options.memfs_path;
  // mkostemp replaces the six X's; memfs "/mnt/huge" with id "ab12" gives
  // "/mnt/huge.buildid_ab12.XXXXXX".
  std::string path = build_id.empty() ? memfs + ".XXXXXX"
                                      : memfs + ".buildid_" + build_id + ".XXXXXX";
  if (path.size() >= 4096) {
    if (build_id.empty()) {
      RAW_LOG(ERROR, "memfs_malloc_path (%s) too long, fall back to small page",
              Shown(memfs).text);
    } else {
      RAW_LOG(ERROR, "memfs_malloc_path (%s) with buildid (%s) too long, fall back to small page",
              Shown(memfs).text, build_id.c_str());
    }
    return false;
  }
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    RAW_LOG(ERROR, "unable to create hugetlbfs file, %s fall back to small page (errno %d)",
            Shown(path).text, errno);
    return false;
  }
  // The check runs before the unlink because statfs and realpath need the file to still have a
  // path.
  if (!options.allow_remap_on_small_pages && !OnHugePageFileSystem(path.c_str())) {
    unlink(path.c_str());
    close(fd);
    RAW_LOG(ERROR, "%s doesn't seem to be on a hugepage file system falling back to small pages",
            Shown(path).text);
    return false;
  }
  // Once unlinked, the file lives only as long as its descriptor and mappings.
  if (unlink(path.c_str()) != 0) {
    RAW_LOG(ERROR, "error unlink hugetlbfs file, fall back to small page (errno %d)", errno);
    close(fd);
    return false;
  }
  // The file must reach offset + length for the mapping at offset to be backed; offset 0x200000
  // and length 0x400000 need 0x600000 bytes. EINVAL is let through, and the mmap then decides.
  if (ftruncate(fd, static_cast<off_t>(offset + length)) != 0 && errno != EINVAL) {
    RAW_LOG(ERROR, "ftruncate of %s failed (errno %d).", Shown(path).text, errno);
    close(fd);
    return false;
  }
  // PROT_WRITE is added so the copy can be written, whatever the range's own protection.
  void* temp = mmap(nullptr, length, prot | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (temp == MAP_FAILED) {
    RAW_LOG(ERROR, "map of %s failed (errno %d).", Shown(path).text, errno);
    close(fd);
    return false;
  }
  void* addr = reinterpret_cast<void*>(start);
  void* placed;
  {
    // The block spans both the copy and the fixed mapping that replaces the original pages, and
    // ends before the cleanup.
    ScopedSignalBlock block((prot & PROT_WRITE) != 0);
    if (!block.ok()) {
      munmap(temp, length);
      close(fd);
      return false;
    }
    memcpy(temp, addr, length);
    // MAP_FIXED puts the shared file pages holding the copy in place of the original range at the
    // same address.
    placed = mmap(addr, length, prot, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
  }
  // errno is saved before munmap and close can change it.
  const int map_errno = errno;
  // The temporary view and the descriptor go in both outcomes; the fixed mapping alone keeps the
  // file's pages.
  munmap(temp, length);
  close(fd);
  if (placed == MAP_FAILED) {
    RAW_LOG(ERROR, "mmap of %p failed (errno %d).", addr, map_errno);
    return false;
  }
  RAW_LOG(INFO, "remapped segment via memfs on %s starting at: %p size %zu to hugepages",
          Shown(memfs).text, addr, length);
  return true;
}

// Approach 2: copies the range into a freshly made anonymous mapping aligned to huge pages and
// moves that mapping over the range.
bool AnonymousThp(uint64_t start, int prot, size_t length, uint64_t hugepage,
                  const HugepageTextOptions& options) {
  static constexpr char kThpEnabled[] = "/sys/kernel/mm/transparent_hugepage/enabled";
  int fd;
  do {
    fd = open(kThpEnabled, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RAW_LOG(ERROR, "%s not readable, fall back to small page (errno %d).", kThpEnabled, errno);
    return false;
  }
  // Reading at most 128 bytes into a zeroed 129-byte buffer keeps the text NUL-terminated for
  // strstr.
  char enabled[129] = {};
  ssize_t n;
  do {
    n = read(fd, enabled, 128);
  } while (n < 0 && errno == EINTR);
  close(fd);
  // The active mode is shown in brackets; only "[never]" rules this approach out, and a failed
  // read leaves the buffer empty and passes.
  if (strstr(enabled, "[never]") != nullptr) {
    RAW_LOG(ERROR, "no transparent hugepage support, fall back to small page (errno %d).", errno);
    return false;
  }
  // One spare huge page lets an aligned block fit: with 2 MiB pages, raw 0x7f0000100000 and length
  // 4 MiB give aligned 0x7f0000200000, and the 1 MiB before it and the 1 MiB after 0x7f0000600000
  // are unmapped.
  const size_t reserve = length + hugepage;
  void* raw = mmap(nullptr, reserve, prot | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    RAW_LOG(ERROR, "unable to mmap anon pages, fall back to small page (errno %d).", errno);
    return false;
  }
  const uint64_t raw_start = reinterpret_cast<uint64_t>(raw);
  const uint64_t aligned = RoundUp(raw_start, hugepage);
  if (aligned > raw_start) munmap(raw, aligned - raw_start);
  const uint64_t tail = aligned + length;
  if (raw_start + reserve > tail) munmap(reinterpret_cast<void*>(tail), raw_start + reserve - tail);
  void* region = reinterpret_cast<void*>(aligned);
  // A failed madvise is only logged; the copy still goes ahead.
  if (options.madvise_hugepage && madvise(region, length, MADV_HUGEPAGE) != 0) {
    RAW_LOG(ERROR, "madvise(MADV_HUGEPAGE) failed (errno %d)", errno);
  }
  void* addr = reinterpret_cast<void*>(start);
  // The block lasts until return, so it covers the copy, mprotect and mremap.
  ScopedSignalBlock block((prot & PROT_WRITE) != 0);
  if (!block.ok()) {
    munmap(region, length);
    return false;
  }
  memcpy(region, addr, length);
  // A read-only range loses the write access added for the copy; a writable one already has the
  // right protection.
  if ((prot & PROT_WRITE) == 0 && mprotect(region, length, prot) != 0) {
    RAW_LOG(ERROR, "can not change protection, fall back to small page (errno %d)", errno);
    munmap(region, length);
    return false;
  }
  // MREMAP_FIXED moves the filled pages to the range's address and replaces what was mapped there;
  // on success the region address is no longer mapped.
  if (mremap(region, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, addr) == MAP_FAILED) {
    RAW_LOG(ERROR, "unable to mremap hugepage mapping, fall back to small page (errno %d)", errno);
    munmap(region, length);
    return false;
  }
  return true;
}

void Epilogue(int approach, uint64_t start, size_t length, uint64_t offset,
              const std::string& build_id, const HugepageTextOptions& options) {
  void* addr = reinterpret_cast<void*>(start);
  if (options.mbind_preferred_node.has_value()) {
    // The node picks one bit of a single-word mask passed with a maxnode of 64; node 3 gives mask
    // 0b1000, and MPOL_MF_MOVE asks for pages already placed elsewhere to move.
    unsigned long node_mask = 1UL << (static_cast<unsigned>(*options.mbind_preferred_node) % 64);
    if (syscall(SYS_mbind, addr, length, MPOL_PREFERRED | MPOL_F_STATIC_NODES, &node_mask, 64UL,
                MPOL_MF_MOVE) != 0) {
      RAW_LOG(ERROR, "failed to mbind remapped text, errno=%d", errno);
    }
  }
  // Only approach 2's anonymous mapping gets a name, since the other two are backed by files.
  if (approach == 2) {
    char name[256];
    // Build id "ab12", start 0x400000 and offset 0x200000 give
    // ".buildid_ab12.address_400000.offset_200000"; snprintf cuts names past 255 bytes.
    snprintf(name, sizeof(name), ".buildid_%s.address_%lx.offset_%lx", build_id.c_str(),
             static_cast<unsigned long>(start), static_cast<unsigned long>(offset));
    // Naming needs Linux 5.17; an older kernel leaves the mapping unnamed.
    prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, start, length, name);
  }
  // A failed mlock is only logged; the remap still counts as done.
  if (options.mlock_after_reload && mlock(addr, length) != 0) {
    RAW_LOG(INFO, "mlock() for --mlock_style=executable failed");
  }
  RAW_LOG(INFO, "remapped segment %p size %zu to hugepages via approach %d", addr, length,
          approach);
}

}  // namespace

bool RemapSegmentToHugePages(const char* file, uint64_t start, int prot, size_t length,
                             uint64_t file_offset, const std::string& build_id,
                             const HugepageTextOptions& options) {
  const uint64_t hugepage = HugePageSize();
  if (hugepage == 0) return false;
  // With 2 MiB pages, start 0x401000 and length 0x500000 give aligned 0x600000 and shift 0x1ff000;
  // 0x301000 remains and is cut to 0x200000, and the file offset moves by the same shift.
  const uint64_t aligned = RoundUp(start, hugepage);
  const uint64_t shift = aligned - start;
  // A range that ends before the first boundary holds no whole huge page.
  if (length < shift) return false;
  length = (length - shift) / hugepage * hugepage;
  file_offset += shift;
  start = aligned;
  if (length == 0) return false;

  // Unless allowed, a program file on tmpfs or hugetlbfs is left as it is; a failed statfs does
  // not stop the remap.
  if (file != nullptr && !options.allow_remap_on_tmpfs) {
    struct statfs fs;
    if (statfs(file, &fs) == 0 && (static_cast<uint64_t>(fs.f_type) == TMPFS_MAGIC ||
                                   static_cast<uint64_t>(fs.f_type) == HUGETLBFS_MAGIC)) {
      return false;
    }
  }

  // Approach 0 only for read-only ranges, and only when collapse or file-backed THP is enabled.
  if ((prot & PROT_WRITE) == 0 && (options.madvise_collapse || options.allow_file_backed_thp) &&
      FileBackedThp(start, length, file_offset, hugepage, options)) {
    Epilogue(0, start, length, file_offset, build_id, options);
    return true;
  }
  if (!options.memfs_path.empty() && options.use_memfs_path &&
      MemfsFile(start, prot, length, file_offset, build_id, options)) {
    Epilogue(1, start, length, file_offset, build_id, options);
    return true;
  }
  // With file-backed THP also meant for hot text, failing both earlier approaches is final and the
  // anonymous copy is not tried.
  if (options.allow_file_backed_thp && options.file_backed_thp_for_hot_text) {
    RAW_LOG(INFO, "Both File-backed THP and MemFs failed; not trying other approaches.");
    return false;
  }
  if (AnonymousThp(start, prot, length, hugepage, options)) {
    Epilogue(2, start, length, file_offset, build_id, options);
    return true;
  }
  return false;
}

namespace {

struct TextSegment {
  std::string name;
  // An empty dlpi_name is taken to mean the main program.
  bool first_is_main = false;
  bool found = false;
  uint64_t start = 0;
  uint64_t memsz = 0;
  uint64_t offset = 0;
};

int FindTextSegment(dl_phdr_info* info, size_t, void* data) {
  auto* text = static_cast<TextSegment*>(data);
  text->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  text->first_is_main = text->name.empty();
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    // Only the first load segment whose flags are exactly read and execute is taken; one that is
    // also writable does not match.
    if (phdr.p_type == PT_LOAD && phdr.p_flags == (PF_R | PF_X)) {
      text->found = true;
      text->start = info->dlpi_addr + phdr.p_vaddr;
      text->memsz = phdr.p_memsz;
      text->offset = phdr.p_offset;
      break;
    }
  }
  // Stops dl_iterate_phdr after the first object.
  return 1;
}

}  // namespace

void SetUpHugepageText() {
  HugepageTextOptions options = HugepageTextOptionsFromFlags();
  const uint64_t hugepage = HugePageSize();
  // Without huge pages or the flag, nothing is logged or changed.
  if (!options.enabled || hugepage == 0) return;

  TextSegment text;
  dl_iterate_phdr(FindTextSegment, &text);
  if (!text.first_is_main) {
    RAW_LOG(ERROR, "Expected main executable first from dl_iterate_phdr: %s",
            Shown(text.name).text);
    return;
  }
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
  // readlink adds no NUL; a result that fills the whole buffer may be cut short, so
  // "/proc/self/exe" is used instead.
  const std::string file = n > 0 && n < static_cast<ssize_t>(sizeof(exe))
                               ? std::string(exe, static_cast<size_t>(n))
                               : std::string("/proc/self/exe");
  if (!text.found) {
    RAW_LOG(ERROR, "No executable segment found in %s", Shown(file).text);
    return;
  }
  // A segment smaller than one huge page can hold no whole huge page after alignment.
  if (text.memsz < hugepage) {
    RAW_LOG(ERROR, "Executable segment of %s too small for huge page reloading",
            Shown(file).text);
    return;
  }
  // Before the text becomes anonymous memory, so that its addresses still
  // resolve to the file.
  absl::debugging_internal::RegisterFileMappingHint(
      reinterpret_cast<const void*>(text.start),
      reinterpret_cast<const void*>(text.start + text.memsz), text.offset, file.c_str());

  std::vector<StartLength> pieces;
  if (options.mlock_all) {
    pieces.push_back({text.start, text.memsz});
  } else {
    // Otherwise the cold sections, sorted and merged, are cut out using the huge page size, and
    // the remaining pieces are remapped.
    pieces = SubtractAlignedInteriors(text.start, text.memsz,
                                      SortAndMergeRanges(GetClassifiedSections(kColdSection)),
                                      hugepage);
  }
  const std::string build_id = ProgramBuildId();
  // Each piece's file offset follows its distance from the segment start: a piece at text.start +
  // 0x200000 with text.offset 0x1000 gets 0x201000. A piece that fails stays on small pages.
  auto remap = [&](uint64_t start, uint64_t end, const HugepageTextOptions& with) {
    RemapSegmentToHugePages(file.c_str(), start, PROT_READ | PROT_EXEC, end - start,
                            text.offset + (start - text.start), build_id, with);
  };
  if (options.allow_file_backed_thp && !options.file_backed_thp_for_hot_text) {
    std::vector<ClassifiedRange> hot = GetClassifiedSections(kHotSection);
    for (ClassifiedRange& range : hot) {
      // Hot ranges are widened outward to whole huge pages: [0x401200, 0x5ff000) becomes
      // [0x400000, 0x600000).
      range.start = range.start / hugepage * hugepage;
      range.end = RoundUp(range.end, hugepage);
      range.alignment = 0;
    }
    auto [inside, outside] = SplitByRanges(pieces, SortAndMergeRanges(std::move(hot)));
    HugepageTextOptions anonymous = options;
    // Pieces inside hot ranges are remapped with allow_file_backed_thp cleared; the rest use the
    // options unchanged.
    anonymous.allow_file_backed_thp = false;
    for (const auto& [start, end] : inside) remap(start, end, anonymous);
    for (const auto& [start, end] : outside) remap(start, end, options);
  } else {
    for (const auto& [start, length] : pieces) remap(start, start + length, options);
  }
}
