// Built with -fno-sanitize=all -U_FORTIFY_SOURCE in every tree (see
// base/CMakeLists.txt), like the thread lister it runs in: a sanitizer
// report or a fortify failure here would abort inside the lister, and an
// abort there kills every thread of the process.
//
// The writer reads the process's memory directly (the lister shares it) and
// hands mapping contents to write(2) by address: the kernel then reports an
// unreadable page as EFAULT instead of a fault.
#include "base/elfcore.h"

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "absl/debugging/internal/symbolize.h"
#include "base/coreutil.h"
#include "base/new_file.h"
#include "base/raw_syscall.h"
#include "base/thread_lister.h"

// <link.h> declares _DYNAMIC, the program's own dynamic section, which the
// linker defines.

namespace core_internal {
namespace {

using quorix_raw::Arg;
using quorix_raw::RawFailed;
using quorix_raw::RawSyscall;

constexpr size_t kGregsSize = sizeof(struct user_regs_struct);     // 216
constexpr size_t kFpregsSize = sizeof(struct user_fpregs_struct);  // 512
// The kernel's struct user (the C library's declaration lacks its tail).
constexpr size_t kUserAreaSize = 928;
static_assert(kGregsSize == 216 && kFpregsSize == 512);
static_assert(sizeof(elf_prpsinfo) == 136 && sizeof(elf_prstatus) == 336);

constexpr char kVersionText[] = "Quorix user-space core v2.0.0";
constexpr uint32_t kNoteVersion = 0x2001;
constexpr uint32_t kNoteVersionTruncated = 0x2002;
constexpr uint32_t kNoteFile = 0x46494C45;  // NT_FILE
constexpr uint32_t kNoteUserArea = 4;
constexpr int kMaxAuxvEntries = 63;
constexpr size_t kScratchSize = 4096;
constexpr size_t kMaxProbe = 4096;

// ---------------------------------------------------------------------------
// Raw helpers.

long RawRead(int fd, void* buffer, size_t length) {
  long got;
  do {
    got = RawSyscall(SYS_read, fd, Arg(buffer), Arg(length));
  } while (got == -EINTR);
  return got;
}

long RawWriteOnce(int fd, const void* buffer, size_t length) {
  long wrote;
  do {
    wrote = RawSyscall(SYS_write, fd, Arg(buffer), Arg(length));
  } while (wrote == -EINTR);
  return wrote;
}

void CloseFd(int* fd) {
  if (*fd >= 0) RawSyscall(SYS_close, *fd);
  *fd = -1;
}

size_t PageSize() {
  static size_t page = 0;
  if (page == 0) page = static_cast<size_t>(getpagesize());
  return page;
}

uint64_t RoundUp(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

bool StartsWith(const char* text, const char* prefix) {
  while (*prefix != '\0') {
    if (*text++ != *prefix++) return false;
  }
  return true;
}

bool Contains(const char* text, const char* needle) {
  for (; *text != '\0'; ++text) {
    if (StartsWith(text, needle)) return true;
  }
  return false;
}

void Copy(void* to, const void* from, size_t n) {
  char* d = static_cast<char*>(to);
  const char* s = static_cast<const char*>(from);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

void Clear(void* to, size_t n) {
  volatile char* d = static_cast<volatile char*>(to);
  for (size_t i = 0; i < n; ++i) d[i] = 0;
}

char* AppendDecimal(char* out, long value) {
  char digits[24];
  int n = 0;
  unsigned long v = value < 0 ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return out;
}

char* AppendText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  *out = '\0';
  return out;
}

// The text of an error number without the C library's translation, which
// may take a lock that a stopped thread holds.
const char* ErrorText(int error) {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

// One diagnostic line on standard error: the message in one write, then a
// newline. vsnprintf of a string target takes no lock.
__attribute__((format(printf, 1, 2))) void Report(const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  const int saved_errno = errno;
  int n = vsnprintf(line, sizeof(line), format, args);
  errno = saved_errno;
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof(line)) n = sizeof(line) - 1;
  RawWriteOnce(2, line, static_cast<size_t>(n));
  RawWriteOnce(2, "\n", 1);
}

#define CORE_REPORT(format, ...) Report("%s:%d " format, "base/elfcore.cc", __LINE__, ##__VA_ARGS__)

// An internal check: the lister process ends with SIGABRT, and the thread
// lister then kills every thread; no core is left.
#define CORE_EXPECT(condition)                                  \
  do {                                                          \
    if (!(condition)) {                                         \
      CORE_REPORT("Expected %s", #condition);                   \
      AbortLister();                                            \
    }                                                           \
  } while (0)

[[noreturn]] void AbortLister() {
  const long self = RawSyscall(SYS_gettid);
  RawSyscall(SYS_tgkill, RawSyscall(SYS_getpid), self, SIGABRT);
  for (;;) RawSyscall(SYS_exit, 134);
}

// ---------------------------------------------------------------------------
// Reading memory without faulting.

}  // namespace

bool ReadMemoryViaPipe(const void* address, void* buffer, size_t length, const int pipe_fds[2]) {
  if (length == 0) return true;
  const long wrote = RawWriteOnce(pipe_fds[1], address, length);
  if (wrote <= 0) return false;
  // Whatever went in comes out again, so that the pipe is empty for the
  // next probe.
  size_t got = 0;
  while (got < static_cast<size_t>(wrote)) {
    const long n = RawRead(pipe_fds[0], static_cast<char*>(buffer) + got,
                           static_cast<size_t>(wrote) - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return static_cast<size_t>(wrote) == length;
}

namespace {

bool IsElfHeaderAt(uintptr_t address, const int pipe_fds[2]) {
  unsigned char ident[16];
  if (!ReadMemoryViaPipe(reinterpret_cast<const void*>(address), ident, sizeof(ident), pipe_fds)) {
    return false;
  }
  return ident[0] == 0x7f && ident[1] == 'E' && ident[2] == 'L' && ident[3] == 'F' &&
         ident[EI_CLASS] == ELFCLASS64 && ident[EI_DATA] == ELFDATA2LSB;
}

// ---------------------------------------------------------------------------
// Line-wise reading of a /proc file through a fixed buffer.

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line (without its newline, NUL-terminated; a longer line is
  // cut at the buffer's size). False at the end of the file, or on a read
  // error (`error` then holds it).
  bool Next(char** line, size_t* length, int* error) {
    *error = 0;
    for (;;) {
      for (size_t i = start_; i < end_; ++i) {
        if (buffer_[i] != '\n') continue;
        buffer_[i] = '\0';
        *line = buffer_ + start_;
        *length = i - start_;
        start_ = i + 1;
        if (skipping_) {
          skipping_ = false;
          break;  // the rest of a cut line
        }
        return true;
      }
      if (start_ < end_ && skipping_) start_ = end_;
      if (start_ > 0) {
        for (size_t i = start_; i < end_; ++i) buffer_[i - start_] = buffer_[i];
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == sizeof(buffer_) - 1) {
        // A line longer than the buffer: hand out what there is and skip
        // the rest.
        buffer_[end_] = '\0';
        *line = buffer_;
        *length = end_;
        start_ = end_ = 0;
        skipping_ = true;
        return true;
      }
      if (eof_) {
        if (end_ == 0) return false;
        buffer_[end_] = '\0';
        *line = buffer_;
        *length = end_;
        start_ = end_ = 0;
        return true;
      }
      const long got = RawRead(fd_, buffer_ + end_, sizeof(buffer_) - 1 - end_);
      if (got < 0) {
        *error = static_cast<int>(-got);
        return false;
      }
      if (got == 0) eof_ = true;
      end_ += static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  char buffer_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool skipping_ = false;
};

// Reads up to size - 1 bytes of a small /proc file into `buffer`, NUL
// terminated. Returns the length, or -errno; `opened` (when given) says
// whether the open succeeded.
long ReadSmallFile(const char* path, char* buffer, size_t size, bool* opened = nullptr) {
  const long fd = quorix_raw::RawOpenRetrying(path, O_RDONLY | O_CLOEXEC);
  if (opened != nullptr) *opened = !RawFailed(fd);
  if (RawFailed(fd)) return fd;
  size_t got = 0;
  while (got + 1 < size) {
    const long n = RawRead(static_cast<int>(fd), buffer + got, size - 1 - got);
    if (n < 0) {
      RawSyscall(SYS_close, fd);
      return n;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buffer[got] = '\0';
  RawSyscall(SYS_close, fd);
  return static_cast<long>(got);
}

// ---------------------------------------------------------------------------
// Process-wide caches, filled at the first dump (one dump at a time).

int g_kernel_has_vm_flags = -1;  // unknown / 0 / 1
uint64_t g_auxv[kMaxAuxvEntries + 1][2];
int g_auxv_entries = -1;  // without the terminating zero entry

bool KernelSupportsVmFlags() {
  if (g_kernel_has_vm_flags >= 0) return g_kernel_has_vm_flags == 1;
  char text[512];
  const long n = ReadSmallFile("/proc/version", text, sizeof(text));
  if (n < 0) {
    // Treated as an older kernel: plain maps, no do-not-dump flags.
    CORE_REPORT("Failure to open /proc/version: %s(%d)", ErrorText(static_cast<int>(-n)),
                static_cast<int>(-n));
    g_kernel_has_vm_flags = 0;
    return false;
  }
  const char* p = text;
  for (int words = 0; words < 2 && *p != '\0'; ++p) {
    if (*p == ' ') ++words;
  }
  long major = 0, minor = 0;
  long* field = &major;
  for (; *p != '\0' && *p != ' ' && *p != '-'; ++p) {
    if (*p >= '0' && *p <= '9') {
      *field = *field * 10 + (*p - '0');
    } else if (*p == '.' && field == &major) {
      field = &minor;
    } else if (*p == '.') {
      break;
    } else {
      CORE_REPORT("Unexpected character '%c'(%d)", *p, *p);
    }
  }
  g_kernel_has_vm_flags = (major >= 4 || (major == 3 && minor >= 8)) ? 1 : 0;
  return g_kernel_has_vm_flags == 1;
}

void LoadAuxv() {
  if (g_auxv_entries >= 0) return;
  int entries = 0;
  const long fd = quorix_raw::RawOpenRetrying("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  if (!RawFailed(fd)) {
    while (entries < kMaxAuxvEntries) {
      uint64_t pair[2];
      size_t got = 0;
      while (got < sizeof(pair)) {
        const long n = RawRead(static_cast<int>(fd), reinterpret_cast<char*>(pair) + got,
                               sizeof(pair) - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < sizeof(pair) || pair[0] == AT_NULL) break;
      g_auxv[entries][0] = pair[0];
      g_auxv[entries][1] = pair[1];
      ++entries;
    }
    RawSyscall(SYS_close, fd);
  }
  g_auxv[entries][0] = AT_NULL;
  g_auxv[entries][1] = 0;
  g_auxv_entries = entries;
}

uint64_t AuxvValue(uint64_t type) {
  for (int i = 0; i < g_auxv_entries; ++i) {
    if (g_auxv[i][0] == type) return g_auxv[i][1];
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Tables in anonymous mappings with an inaccessible page on either side.

struct Table {
  char* data = nullptr;  // first byte after the lower guard page
  size_t capacity = 0;
  size_t used = 0;
};

bool TableReserve(Table* table, size_t more) {
  if (table->data != nullptr && table->used + more <= table->capacity) return true;
  const size_t page = PageSize();
  size_t capacity = table->capacity == 0 ? page : table->capacity * 2;
  if (capacity < table->used + more) capacity = RoundUp(table->used + more, page);
  const long mapped = RawSyscall(SYS_mmap, 0, Arg(capacity + 2 * page), PROT_NONE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (RawFailed(mapped)) return false;
  char* data = reinterpret_cast<char*>(mapped) + page;
  if (RawFailed(RawSyscall(SYS_mprotect, Arg(data), Arg(capacity), PROT_READ | PROT_WRITE))) {
    RawSyscall(SYS_munmap, mapped, Arg(capacity + 2 * page));
    return false;
  }
  if (table->data != nullptr) {
    Copy(data, table->data, table->used);
    RawSyscall(SYS_munmap, Arg(table->data - page), Arg(table->capacity + 2 * page));
  }
  table->data = data;
  table->capacity = capacity;
  return true;
}

void TableRelease(Table* table) {
  if (table->data != nullptr) {
    RawSyscall(SYS_munmap, Arg(table->data - PageSize()), Arg(table->capacity + 2 * PageSize()));
  }
  *table = Table();
}

// One stretch of a mapping that may be written.
struct MappingEntry {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  int32_t flags;  // PF_R | PF_W | PF_X
  int32_t shared;
  uint64_t bytes;  // to write, from start
};
static_assert(sizeof(MappingEntry) == 40);

struct FileEntry {
  uint64_t start;
  uint64_t end;
  uint64_t page_offset;
};

// The state of one dump's memory map scan.
struct MapScan {
  Table mappings;
  Table files;
  Table names;
  int probe[2] = {-1, -1};
  int pagemap_fd = -1;
  bool pagemap_failed = false;
  CoreDumpMappingFilter filter = nullptr;

  MappingEntry* entries() { return reinterpret_cast<MappingEntry*>(mappings.data); }
  size_t count() const { return mappings.used / sizeof(MappingEntry); }
  FileEntry* file_entries() { return reinterpret_cast<FileEntry*>(files.data); }
  size_t file_count() const { return files.used / sizeof(FileEntry); }
};

// Shortens `entry` to its leading run of pages that are all present (or
// swapped) or all absent; absent ones get nothing to write.
void AdjustMapping(MapScan* scan, MappingEntry* entry) {
  if (scan->pagemap_failed) return;
  const size_t page = PageSize();
  if (entry->end - entry->start < page) {
    entry->bytes = 0;
    return;
  }
  if (scan->pagemap_fd < 0) {
    const long fd = quorix_raw::RawOpenRetrying("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (RawFailed(fd)) {
      CORE_REPORT("Failed to open /proc/self/pagemap: %s(%d)", ErrorText(static_cast<int>(-fd)),
                  static_cast<int>(-fd));
      scan->pagemap_failed = true;
      return;
    }
    scan->pagemap_fd = static_cast<int>(fd);
  }
  const long position = static_cast<long>(entry->start / page * 8);
  const long seek = RawSyscall(SYS_lseek, scan->pagemap_fd, position, SEEK_SET);
  if (RawFailed(seek)) {
    CORE_REPORT("Failed to lseek to %ld: %s(%d)", position, ErrorText(static_cast<int>(-seek)),
                static_cast<int>(-seek));
    return;
  }
  const uint64_t pages = (entry->end - entry->start) / page;
  bool first_present = false;
  uint64_t run = 0;
  // Read the entries in blocks; stop at the first change of state.
  uint64_t block[64];
  while (run < pages) {
    const uint64_t want = pages - run < 64 ? pages - run : 64;
    const long got = RawRead(scan->pagemap_fd, block, want * 8);
    if (got < 8) {
      const int error = got < 0 ? static_cast<int>(-got) : EIO;
      CORE_REPORT("Failed to read entry: %s(%d)", ErrorText(error), error);
      return;
    }
    const uint64_t n = static_cast<uint64_t>(got) / 8;
    bool changed = false;
    for (uint64_t i = 0; i < n; ++i) {
      const bool present = block[i] > 0x3FFFFFFFFFFFFFFFull;
      if (run == 0 && i == 0) first_present = present;
      if (present != first_present) {
        changed = true;
        run += i;
        break;
      }
    }
    if (changed) break;
    run += n;
  }
  entry->end = entry->start + run * page;
  entry->bytes = first_present ? entry->end - entry->start : 0;
}

bool IsStackName(const char* name) {
  return StartsWith(name, "stack:") || StartsWith(name, "[stack:") ||
         StartsWith(name, "[anon:stack:");
}

// Moves the entry's start past its leading zero pages.
void TrimLeadingZeroPages(MapScan* scan, MappingEntry* entry) {
  const size_t page = PageSize();
  const size_t block = page < kMaxProbe ? page : kMaxProbe;
  const uint64_t whole = entry->bytes / page * page;
  uint64_t scanned = 0;
  alignas(8) char buffer[kMaxProbe];
  for (; scanned < whole; scanned += block) {
    if (!ReadMemoryViaPipe(reinterpret_cast<const void*>(entry->start + scanned), buffer, block,
                           scan->probe)) {
      continue;  // unreadable counts as zero
    }
    bool nonzero = false;
    for (size_t i = 0; i < block; i += 8) {
      uint64_t word;
      Copy(&word, buffer + i, 8);
      if (word != 0) {
        nonzero = true;
        break;
      }
    }
    if (nonzero) break;
  }
  const uint64_t skip = scanned / page * page;
  entry->start += skip;
  entry->offset += skip;
  entry->bytes -= skip;
}

bool ContainsAddress(const MappingEntry& entry, uintptr_t address) {
  return address >= entry.start && address < entry.end;
}

// Records one mapping of the memory map. False only when a table cannot be
// made or grown.
bool AddMapping(MapScan* scan, uint64_t start, uint64_t end, const char* permissions,
                uint64_t offset, const char* name, const char* flags_line,
                long anonymous_kb) {
  const size_t page = PageSize();
  if (start == reinterpret_cast<uint64_t>(scan->mappings.data) ||
      start == reinterpret_cast<uint64_t>(scan->files.data) ||
      start == reinterpret_cast<uint64_t>(scan->names.data)) {
    return true;
  }
  bool anonymous = name[0] == '\0' || StartsWith(name, "/anon_hugepage") ||
                   StartsWith(name, "[anon:");
  // The start-up's remapping of the program text onto huge pages leaves
  // anonymous mappings; the symbolizer's hints name their file again.
  if (anonymous || Contains(name, ".buildid_")) {
    const void* hint_start = reinterpret_cast<const void*>(start);
    const void* hint_end = reinterpret_cast<const void*>(end);
    uint64_t hint_offset = 0;
    const char* hint_name = nullptr;
    if (absl::debugging_internal::GetFileMappingHint(&hint_start, &hint_end, &hint_offset,
                                                     &hint_name) &&
        hint_name != nullptr) {
      if (anonymous) {
        offset = hint_offset + (start - reinterpret_cast<uint64_t>(hint_start));
        anonymous = false;
      }
      name = hint_name;
    }
  }

  if (name[0] != '\0' && !StartsWith(name, "[anon:tcmalloc_region_")) {
    const size_t name_size = Length(name) + 1;
    if (!TableReserve(&scan->files, sizeof(FileEntry))) {
      CORE_REPORT("Failed to resize NT_FILES table: %zd", scan->files.capacity);
      return false;
    }
    if (!TableReserve(&scan->names, name_size)) {
      CORE_REPORT("Failed to resize NT_FILES string table: %zd", scan->names.capacity);
      return false;
    }
    FileEntry* file = reinterpret_cast<FileEntry*>(scan->files.data + scan->files.used);
    file->start = start;
    file->end = end;
    file->page_offset = offset / page;
    scan->files.used += sizeof(FileEntry);
    Copy(scan->names.data + scan->names.used, name, name_size);
    scan->names.used += name_size;
  }

  // The kernel's do-not-dump flag, device memory, unreadable mappings.
  bool do_not_dump = false;
  for (const char* p = flags_line; p[0] != '\0' && p[1] != '\0'; ++p) {
    if (p[0] == 'd' && p[1] == 'd' && (p == flags_line || p[-1] == ' ') &&
        (p[2] == '\0' || p[2] == ' ' || p[2] == '\n')) {
      do_not_dump = true;
      break;
    }
  }
  if (do_not_dump || StartsWith(name, "/dev/") || permissions[0] != 'r' || start >= end) {
    return true;
  }

  const int32_t flags = (permissions[0] == 'r' ? PF_R : 0) | (permissions[1] == 'w' ? PF_W : 0) |
                        (permissions[2] == 'x' ? PF_X : 0);
  const bool rw_private = StartsWith(permissions, "rw-p");
  for (uint64_t segment_start = start; segment_start < end;) {
    if (!TableReserve(&scan->mappings, sizeof(MappingEntry))) {
      CORE_REPORT("Failed to resize mappings table: %zd", scan->mappings.capacity);
      return false;
    }
    MappingEntry* entry =
        reinterpret_cast<MappingEntry*>(scan->mappings.data + scan->mappings.used);
    entry->start = segment_start;
    entry->end = end;
    entry->offset = offset + (segment_start - start);
    entry->flags = flags;
    entry->shared = permissions[3] == 's' ? 1 : 0;
    entry->bytes = end - segment_start;
    if (scan->filter != nullptr &&
        scan->filter(entry->start, entry->end, entry->offset, entry->flags) != 0) {
      return true;
    }
    if (anonymous && rw_private) {
      const uint64_t before_end = entry->end;
      AdjustMapping(scan, entry);
      if (entry->end <= entry->start) {
        CORE_REPORT("Detected bug in AdjustMapping: mapping [0x%zx, 0x%zx), adj mapping "
                    "[0x%zx, 0x%zx)",
                    static_cast<size_t>(segment_start), static_cast<size_t>(before_end),
                    static_cast<size_t>(entry->start), static_cast<size_t>(entry->end));
        for (;;) RawSyscall(SYS_exit, 1);
      }
    }
    const bool trim_zeros =
        IsStackName(name) || (anonymous && StartsWith(permissions, "rw-"));
    if (trim_zeros) {
      if (entry->bytes > 0) TrimLeadingZeroPages(scan, entry);
    } else if (StartsWith(name, "[vvar") || StartsWith(name, "[vsyscall]")) {
      // Kernel pages whose reads may fault; the kernel's core leaves them
      // out as well. ("[vvar_vclock]" is their newer companion.)
      entry->bytes = 0;
    } else if (anonymous || (flags & PF_W) != 0 || name[0] == '[') {
      // kept whole
    } else if (offset == 0 && StartsWith(permissions, "r-x") && IsElfHeaderAt(start, scan->probe)) {
      // The first page names the file (its build id, its program headers).
      entry->bytes = page < entry->bytes ? page : entry->bytes;
    } else {
      const uintptr_t dynamic = reinterpret_cast<uintptr_t>(&_DYNAMIC[0]);
      // A read-only file mapping holds the file's bytes, which a debugger
      // reads from the file itself; it is kept when it holds the program's
      // dynamic section, or when it has pages of its own (copied on write:
      // relocated read-only tables of a shared library), which the file
      // does not show.
      const bool keep = ContainsAddress(*entry, dynamic) || anonymous_kb > 0;
      if (!keep) entry->bytes = 0;
    }
    const uint64_t next = entry->end;
    if (entry->bytes != 0) scan->mappings.used += sizeof(MappingEntry);
    if (next >= end) break;
    segment_start = next;
  }
  return true;
}

// Parses one line of the memory map into its fields. False (after a
// report) for a character out of place.
bool ParseMapLine(char* line, uint64_t* start, uint64_t* end, char permissions[5],
                  uint64_t* offset, const char** name) {
  char* p = line;
  auto hex = [&p](uint64_t* value) {
    *value = 0;
    const char* begin = p;
    for (;; ++p) {
      const char c = *p;
      if (c >= '0' && c <= '9') {
        *value = *value * 16 + static_cast<uint64_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        *value = *value * 16 + static_cast<uint64_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        *value = *value * 16 + static_cast<uint64_t>(c - 'A' + 10);
      } else {
        break;
      }
    }
    return p != begin;
  };
  auto expect = [&p](char c) {
    if (*p != c) {
      CORE_REPORT("Unexpected character '%c'(%d)", *p, *p);
      return false;
    }
    ++p;
    return true;
  };
  uint64_t ignored;
  if (!hex(start) || !expect('-') || !hex(end) || !expect(' ')) return false;
  for (int i = 0; i < 4; ++i) {
    if (*p == '\0') return expect(' ');
    permissions[i] = *p++;
  }
  permissions[4] = '\0';
  if (!expect(' ') || !hex(offset) || !expect(' ') || !hex(&ignored) || !expect(':') ||
      !hex(&ignored) || !expect(' ')) {
    return false;
  }
  while (*p >= '0' && *p <= '9') ++p;
  if (*p != '\0' && *p != ' ') return expect(' ');
  while (*p == ' ') ++p;
  *name = p;
  return true;
}

// Whether a line starts a mapping: a hexadecimal number followed by '-'.
bool IsMappingLine(const char* line) {
  const char* p = line;
  while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')) ++p;
  return p != line && *p == '-';
}

// Reads the memory map and builds the tables. False (after a report) when
// the map cannot be read.
bool ScanMemoryMap(MapScan* scan, int* error) {
  const bool smaps = KernelSupportsVmFlags();
  const char* path = smaps ? "/proc/self/smaps" : "/proc/self/maps";
  const long fd = quorix_raw::RawOpenRetrying(path, O_RDONLY | O_CLOEXEC);
  if (RawFailed(fd)) {
    *error = static_cast<int>(-fd);
    CORE_REPORT("Failure to open %s: %s(%d)", path, ErrorText(*error), *error);
    return false;
  }
  // The header line of a mapping is kept here while its smaps lines are
  // read (the reader's buffer moves on).
  char header[4096 + 32];
  char flags_line[1024];
  bool ok = true;
  {
    LineReader reader(static_cast<int>(fd));
    char* line;
    size_t length;
    int read_error = 0;
    bool have_line = reader.Next(&line, &length, &read_error);
    while (have_line) {
      if (!IsMappingLine(line)) {
        have_line = reader.Next(&line, &length, &read_error);
        continue;
      }
      Copy(header, line, length + 1);
      uint64_t start, end, offset;
      char permissions[5];
      const char* name = "";
      if (!ParseMapLine(header, &start, &end, permissions, &offset, &name)) {
        ok = false;
        *error = EINVAL;
        break;
      }
      long anonymous_kb = -1;
      const char* flags = "VmFlags: missing\n";
      have_line = reader.Next(&line, &length, &read_error);
      if (smaps) {
        bool found = false;
        while (have_line && !IsMappingLine(line)) {
          if (StartsWith(line, "Anonymous:")) {
            anonymous_kb = 0;
            for (const char* p = line + 10; *p != '\0'; ++p) {
              if (*p >= '0' && *p <= '9') anonymous_kb = anonymous_kb * 10 + (*p - '0');
            }
          }
          if (StartsWith(line, "VmFlags: ")) {
            const size_t n = length < sizeof(flags_line) - 1 ? length : sizeof(flags_line) - 1;
            Copy(flags_line, line, n);
            flags_line[n] = '\0';
            flags = flags_line;
            found = true;
            have_line = reader.Next(&line, &length, &read_error);
            break;
          }
          have_line = reader.Next(&line, &length, &read_error);
        }
        if (!found) {
          const int e = read_error;
          CORE_REPORT("Unexpected EOF: %s(%d)", ErrorText(e), e);
          ok = false;
          *error = e != 0 ? e : EIO;
          break;
        }
      }
      if (!AddMapping(scan, start, end, permissions, offset, name, flags, anonymous_kb)) {
        ok = false;
        *error = ENOMEM;
        break;
      }
    }
    if (ok && read_error != 0) {
      CORE_REPORT("Read failure: %s(%d)", ErrorText(read_error), read_error);
      ok = false;
      *error = read_error;
    }
  }
  RawSyscall(SYS_close, fd);
  if (!ok) CORE_REPORT("Failed to build memory map table: %d", *error);
  return ok;
}

// ---------------------------------------------------------------------------
// Order and limit.

void Swap(MappingEntry* a, MappingEntry* b) {
  const MappingEntry t = *a;
  *a = *b;
  *b = t;
}

// Moves every entry from `*front` on for which `wanted` holds to the front.
template <typename Predicate>
void MoveToFront(MappingEntry* entries, size_t count, size_t* front, Predicate wanted) {
  for (size_t i = *front; i < count; ++i) {
    if (wanted(entries[i])) Swap(&entries[i], &entries[(*front)++]);
  }
}

// The order in which the mappings are written, most useful first; returns
// the size of the priority group at the front.
size_t OrderByPriority(MappingEntry* entries, size_t count, const uint64_t* registers,
                       int num_threads, int snapshot_index, const void* signal_context) {
  size_t front = 0;
  const uint64_t own_sp = registers[snapshot_index * 27 + kRegRsp];
  uint64_t signal_sp = 0;
  if (signal_context != nullptr) {
    signal_sp = static_cast<uint64_t>(
        static_cast<const ucontext_t*>(signal_context)->uc_mcontext.gregs[REG_RSP]);
  }
  MoveToFront(entries, count, &front, [&](const MappingEntry& e) {
    return ContainsAddress(e, own_sp) || (signal_context != nullptr && ContainsAddress(e, signal_sp));
  });
  // What a debugger needs to find the loaded libraries.
  {
    const r_debug* debug = nullptr;
    for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_DEBUG) debug = reinterpret_cast<const r_debug*>(d->d_un.d_ptr);
    }
    if (debug != nullptr) {
      uintptr_t addresses[2 + 2 * 15];
      int n = 0;
      addresses[n++] = reinterpret_cast<uintptr_t>(&_DYNAMIC[0]);
      addresses[n++] = reinterpret_cast<uintptr_t>(debug);
      const link_map* map = debug->r_map;
      for (int i = 0; i < 15 && map != nullptr; ++i, map = map->l_next) {
        addresses[n++] = reinterpret_cast<uintptr_t>(map);
        if (map->l_name != nullptr) addresses[n++] = reinterpret_cast<uintptr_t>(map->l_name);
      }
      MoveToFront(entries, count, &front, [&](const MappingEntry& e) {
        for (int i = 0; i < n; ++i) {
          if (ContainsAddress(e, addresses[i])) return true;
        }
        return false;
      });
    }
  }
  const uint64_t vdso = AuxvValue(AT_SYSINFO_EHDR);
  for (size_t i = front; i < count && vdso != 0; ++i) {
    if (entries[i].start == vdso) {
      Swap(&entries[i], &entries[front++]);
      break;
    }
  }
  MoveToFront(entries, count, &front, [&](const MappingEntry& e) {
    for (int t = 0; t < num_threads; ++t) {
      if (ContainsAddress(e, registers[t * 27 + kRegRsp])) return true;
    }
    return false;
  });
  // No allocator heap tag in this build: the C library's allocator puts no
  // tag in its addresses, so no entry is moved behind the others.
  return front;
}

// Whether entry `a` goes before entry `b` when the largest are shortened
// first: more bytes, then the earlier one.
bool LargerFirst(const MappingEntry* entries, uint32_t a, uint32_t b) {
  if (entries[a].bytes != entries[b].bytes) return entries[a].bytes > entries[b].bytes;
  return a < b;
}

// Sorts `order` (indices into `entries`) with LargerFirst: a heap sort,
// without recursion or allocation.
void SortLargestFirst(const MappingEntry* entries, uint32_t* order, size_t n) {
  auto sift = [&](size_t root, size_t size) {
    for (;;) {
      size_t child = 2 * root + 1;
      if (child >= size) return;
      // A heap whose root goes last in LargerFirst order.
      if (child + 1 < size && LargerFirst(entries, order[child], order[child + 1])) ++child;
      if (!LargerFirst(entries, order[root], order[child])) return;
      const uint32_t t = order[root];
      order[root] = order[child];
      order[child] = t;
      root = child;
    }
  };
  for (size_t i = n / 2; i-- > 0;) sift(i, n);
  for (size_t end = n; end > 1; --end) {
    const uint32_t t = order[0];
    order[0] = order[end - 1];
    order[end - 1] = t;
    sift(0, end - 1);
  }
}

// Shortens the entries after the priority group until their bytes fit in
// `limit`: the largest shared ones first, then private ones (each largest
// one is zeroed, or shortened by what is still too much). Returns whether
// anything was shortened.
bool ApplyPriorityLimit(MappingEntry* entries, size_t count, size_t priority_group,
                        uint64_t limit) {
  uint64_t total = 0;
  for (size_t i = priority_group; i < count; ++i) total += entries[i].bytes;
  if (total <= limit) return false;
  Table order_table;
  if (!TableReserve(&order_table, (count - priority_group) * sizeof(uint32_t))) {
    // No room for the order: cut the entries from the end instead.
    for (size_t i = count; i-- > priority_group && total > limit;) {
      const uint64_t cut = total - limit < entries[i].bytes ? total - limit : entries[i].bytes;
      entries[i].bytes -= cut;
      total -= cut;
    }
    return true;
  }
  uint32_t* const order = reinterpret_cast<uint32_t*>(order_table.data);
  for (int shared = 1; shared >= 0 && total > limit; --shared) {
    size_t n = 0;
    for (size_t i = priority_group; i < count; ++i) {
      if (entries[i].shared == shared && entries[i].bytes != 0) order[n++] = static_cast<uint32_t>(i);
    }
    SortLargestFirst(entries, order, n);
    for (size_t k = 0; k < n && total > limit; ++k) {
      MappingEntry& largest = entries[order[k]];
      const uint64_t excess = total - limit;
      const uint64_t cut = largest.bytes >= excess ? excess : largest.bytes;
      largest.bytes -= cut;
      total -= cut;
    }
  }
  TableRelease(&order_table);
  return true;
}

// ---------------------------------------------------------------------------
// The byte sinks.

// Where the core's bytes go: straight to the target (the limited sink), or
// into a compressor's standard input while its output is copied to the
// target (the compressing sink, when compressor_in is open). The length
// limit counts the bytes that reach the target.
struct Sink {
  uint64_t remaining;  // under the length limit
  uint64_t written;    // bytes taken from the writer
  uint64_t sync_interval;
  uint64_t countdown;
  int compressor_in;   // write end of the compressor's input, or -1
  int compressor_out;  // read end of the compressor's output, or -1
  int target;
  bool limit_reached;  // the limit, not an error, cut a write short
  int compressor_error;  // once the compressor has failed, every write fails
};

bool SyncIfDue(Sink* sink, int* error) {
  if (sink->sync_interval == 0) return true;
  if (sink->countdown == 0) {
    long r;
    do {
      r = RawSyscall(SYS_fdatasync, sink->target);
    } while (r == -EINTR);
    // A socket or pipe cannot be synced; that is no write error.
    if (RawFailed(r) && r != -EINVAL && r != -EROFS) {
      *error = static_cast<int>(-r);
      return false;
    }
    sink->countdown = sink->sync_interval;
  }
  return true;
}

// Writes `length` bytes to the target, in chunks that keep the dirty-byte
// interval. Returns the bytes written (short when a write wrote nothing),
// or -1 with `error`.
long WriteToTarget(Sink* sink, const void* buffer, size_t length, int* error) {
  size_t done = 0;
  while (done < length) {
    if (!SyncIfDue(sink, error)) return -1;
    size_t chunk = length - done;
    if (sink->sync_interval != 0 && chunk > sink->countdown) chunk = sink->countdown;
    const long wrote = RawWriteOnce(sink->target, static_cast<const char*>(buffer) + done, chunk);
    if (wrote < 0) {
      *error = static_cast<int>(-wrote);
      return done > 0 ? static_cast<long>(done) : -1;
    }
    if (wrote == 0) break;
    done += static_cast<size_t>(wrote);
    if (sink->sync_interval != 0) sink->countdown -= static_cast<uint64_t>(wrote);
  }
  return static_cast<long>(done);
}

long LimitedSinkWrite(Sink* sink, const void* buffer, size_t length, int* error) {
  if (length > sink->remaining) {
    *error = ENOSPC;
    sink->limit_reached = true;
    length = sink->remaining;
  }
  const long wrote = WriteToTarget(sink, buffer, length, error);
  if (wrote < 0) return -1;
  sink->remaining -= static_cast<uint64_t>(wrote);
  sink->written += static_cast<uint64_t>(wrote);
  return wrote;
}

// Writes all `length` bytes to the target; false (with `error`) otherwise.
bool WriteAllToTarget(Sink* sink, const void* buffer, size_t length, int* error) {
  const long wrote = WriteToTarget(sink, buffer, length, error);
  if (wrote == static_cast<long>(length)) return true;
  if (*error == 0) *error = EIO;  // the target took nothing more
  return false;
}

// Copies what the compressor has written so far (at most one block, at
// most the remaining limit) to the target. Returns false (with `error`)
// when that fails or the compressor's output has ended: it ends only after
// its input has been closed, so an earlier end means the compressor failed
// and the core would be short.
bool CopyCompressorOutput(Sink* sink, int* error) {
  alignas(8) char block[kScratchSize];
  const size_t want = sink->remaining < sizeof(block) ? static_cast<size_t>(sink->remaining)
                                                      : sizeof(block);
  const long got = RawRead(sink->compressor_out, block, want);
  if (got == -EAGAIN) return true;
  if (got < 0) {
    *error = static_cast<int>(-got);
    CORE_REPORT("read(%d, %p, %zd) failed: %s(%d)", sink->compressor_out,
                static_cast<void*>(block), static_cast<ssize_t>(want), ErrorText(*error), *error);
    return false;
  }
  if (got == 0) {
    CORE_REPORT("The compressor ended its output before the core was complete");
    *error = EPIPE;
    return false;
  }
  if (!WriteAllToTarget(sink, block, static_cast<size_t>(got), error)) return false;
  sink->remaining -= static_cast<uint64_t>(got);
  return true;
}

// Passes up to `length` bytes to the compressor, copying its output to the
// target as it comes. Returns the bytes passed (short when the limit was
// reached: `error` is then ENOSPC), or -1 with `error`. An unreadable
// buffer gives EFAULT, as a write to a file would.
long CompressingSinkWrite(Sink* sink, const void* buffer, size_t length, int* error) {
  if (sink->compressor_error != 0) {
    *error = sink->compressor_error;
    return -1;
  }
  size_t passed = 0;
  int failure = 0;
  while (passed < length && sink->remaining != 0) {
    struct pollfd fds[2] = {{sink->compressor_out, POLLIN, 0}, {sink->compressor_in, POLLOUT, 0}};
    const long ready = RawSyscall(SYS_poll, Arg(fds), 2, -1);
    if (ready == -EINTR) continue;
    if (RawFailed(ready)) {
      failure = static_cast<int>(-ready);
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!CopyCompressorOutput(sink, &failure)) break;
      if (sink->remaining == 0) break;
    }
    if ((fds[1].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      const long wrote =
          RawWriteOnce(sink->compressor_in, static_cast<const char*>(buffer) + passed,
                       length - passed);
      if (wrote == -EAGAIN) continue;
      if (wrote < 0) {
        failure = static_cast<int>(-wrote);
        if (failure == EPIPE) {
          CORE_REPORT("The compressor stopped reading before the core was complete");
        }
        break;
      }
      passed += static_cast<size_t>(wrote);
    }
  }
  sink->written += passed;
  if (failure != 0) {
    // An unreadable buffer is the writer's to handle; anything else ends
    // the compressed stream.
    if (failure != EFAULT) sink->compressor_error = failure;
    *error = failure;
    return passed > 0 ? static_cast<long>(passed) : -1;
  }
  if (passed < length) {
    *error = ENOSPC;
    sink->limit_reached = true;
  }
  return static_cast<long>(passed);
}

long SinkWrite(Sink* sink, const void* buffer, size_t length, int* error) {
  return sink->compressor_in >= 0 ? CompressingSinkWrite(sink, buffer, length, error)
                                  : LimitedSinkWrite(sink, buffer, length, error);
}

// After the compressor's input has been closed: copies the rest of its
// output to the target, up to the limit. False (with `error`) when a read
// or a write fails.
bool DrainCompressor(Sink* sink, int* error) {
  const long flags = RawSyscall(SYS_fcntl, sink->compressor_out, F_GETFL);
  if (!RawFailed(flags)) {
    RawSyscall(SYS_fcntl, sink->compressor_out, F_SETFL, flags & ~O_NONBLOCK);
  }
  alignas(8) char block[kScratchSize];
  while (sink->remaining != 0) {
    const size_t want = sink->remaining < sizeof(block) ? static_cast<size_t>(sink->remaining)
                                                        : sizeof(block);
    const long got = RawRead(sink->compressor_out, block, want);
    if (got < 0) {
      *error = static_cast<int>(-got);
      CORE_REPORT("read(%d, %p, %zd) failed: %s(%d)", sink->compressor_out,
                  static_cast<void*>(block), static_cast<ssize_t>(want), ErrorText(*error),
                  *error);
      return false;
    }
    if (got == 0) return true;
    if (!WriteAllToTarget(sink, block, static_cast<size_t>(got), error)) return false;
    sink->remaining -= static_cast<uint64_t>(got);
  }
  sink->limit_reached = true;
  return true;
}

// Writes all of `length` bytes through the sink; false (with `error`) when
// the sink took fewer.
bool SinkWriteAll(Sink* sink, const void* buffer, size_t length, int* error) {
  const char* p = static_cast<const char*>(buffer);
  while (length > 0) {
    const long wrote = SinkWrite(sink, p, length, error);
    if (wrote <= 0) {
      if (wrote == 0 && *error == 0) *error = ENOSPC;
      return false;
    }
    if (static_cast<size_t>(wrote) < length && sink->limit_reached) {
      *error = ENOSPC;
      return false;
    }
    p += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

const char kZeros[128] = {};

bool SinkWriteZeros(Sink* sink, uint64_t length, int* error) {
  while (length > 0) {
    const size_t n = length < sizeof(kZeros) ? static_cast<size_t>(length) : sizeof(kZeros);
    if (!SinkWriteAll(sink, kZeros, n, error)) return false;
    length -= n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The file.

struct NoteBytes {
  const void* data;
  size_t length;
};

uint64_t NoteSize(size_t name_size, size_t description_size) {
  return 12 + RoundUp(name_size, 4) + RoundUp(description_size, 4);
}

bool WriteNote(Sink* sink, uint32_t type, const char* name, NoteBytes a, NoteBytes b,
               NoteBytes c, int* error) {
  const size_t name_size = Length(name) + 1;
  const size_t description_size = a.length + b.length + c.length;
  const uint32_t header[3] = {static_cast<uint32_t>(name_size),
                              static_cast<uint32_t>(description_size), type};
  return SinkWriteAll(sink, header, sizeof(header), error) &&
         SinkWriteAll(sink, name, name_size, error) &&
         SinkWriteZeros(sink, RoundUp(name_size, 4) - name_size, error) &&
         (a.length == 0 || SinkWriteAll(sink, a.data, a.length, error)) &&
         (b.length == 0 || SinkWriteAll(sink, b.data, b.length, error)) &&
         (c.length == 0 || SinkWriteAll(sink, c.data, c.length, error)) &&
         SinkWriteZeros(sink, RoundUp(description_size, 4) - description_size, error);
}

bool SanitizedRegionsValid(const CoreDumpSanitizedRegion* regions, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (regions[i].start > regions[i].end) return false;
    if (i > 0 && regions[i].start < regions[i - 1].end) return false;
  }
  return true;
}

// Writes [address, address + length) of memory through the sink. An
// unreadable stretch (EFAULT: a file mapping beyond the end of its file,
// say) is written as zeros, page by page, so that every later mapping
// still lands where its header says. Returns false (with `error`) when the
// sink fails.
bool WriteMemory(Sink* sink, uint64_t address, uint64_t length, const int probe[2],
                 bool* zero_filled, int* error) {
  const size_t page = PageSize();
  while (length > 0) {
    const size_t chunk = length < (1u << 30) ? static_cast<size_t>(length) : (1u << 30);
    int write_error = 0;
    const long wrote =
        SinkWrite(sink, reinterpret_cast<const void*>(address), chunk, &write_error);
    if (wrote > 0) {
      address += static_cast<uint64_t>(wrote);
      length -= static_cast<uint64_t>(wrote);
      if (sink->limit_reached && static_cast<size_t>(wrote) < chunk) {
        *error = ENOSPC;
        return false;
      }
      continue;
    }
    if (wrote < 0 && write_error == EFAULT) {
      // The page at `address` cannot be read: zeros up to the next page
      // boundary (or the rest), probing each page after it.
      *zero_filled = true;
      alignas(8) char buffer[kMaxProbe];
      const uint64_t in_page = page - address % page;
      const size_t n = static_cast<size_t>(length < in_page ? length : in_page);
      const size_t probe_length = n < kMaxProbe ? n : kMaxProbe;
      if (ReadMemoryViaPipe(reinterpret_cast<const void*>(address), buffer, probe_length, probe)) {
        if (!SinkWriteAll(sink, buffer, probe_length, error)) return false;
        address += probe_length;
        length -= probe_length;
      } else {
        if (!SinkWriteZeros(sink, n, error)) return false;
        address += n;
        length -= n;
      }
      continue;
    }
    *error = write_error != 0 ? write_error : ENOSPC;
    return false;
  }
  return true;
}

// Writes an entry's bytes, with the sanitized regions as zeros.
bool WriteEntryBytes(Sink* sink, const MappingEntry& entry,
                     const CoreDumpSanitizedRegion* regions, uint64_t region_count,
                     const int probe[2], bool* zero_filled, int* error) {
  uint64_t at = entry.start;
  const uint64_t stop = entry.start + entry.bytes;
  // The first region that ends after `at` (binary search on the sorted starts).
  uint64_t lo = 0, hi = region_count;
  while (lo < hi) {
    const uint64_t mid = (lo + hi) / 2;
    if (regions[mid].end <= at) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (uint64_t r = lo; at < stop; ++r) {
    const uint64_t region_start = r < region_count ? regions[r].start : stop;
    const uint64_t clear_from = region_start < at ? at : (region_start < stop ? region_start : stop);
    if (clear_from > at &&
        !WriteMemory(sink, at, clear_from - at, probe, zero_filled, error)) {
      return false;
    }
    at = clear_from;
    if (r >= region_count || at >= stop) break;
    const uint64_t clear_to = regions[r].end < stop ? regions[r].end : stop;
    if (clear_to > at && !SinkWriteZeros(sink, clear_to - at, error)) return false;
    if (clear_to > at) at = clear_to;
  }
  return true;
}

struct CapturedState {
  const elf_prpsinfo* process_info;
  const void* user_area;  // null: no user-area note
  const elf_prstatus* status_template;
  int num_threads;
  const pid_t* thread_ids;
  const uint64_t* registers;  // 27 per thread
  const char* fp_registers;   // 512 bytes per thread
  uint64_t priority_limit;
  pid_t snapshot_tid;
  const CoreDumpExtraNote* extra_notes;
  int extra_note_count;
  CoreDumpMappingFilter mapping_filter;
  const void* signal_context;
  const CoreDumpSanitizedRegion* sanitized_regions;
  uint64_t sanitized_region_count;
};

// Writes the whole core through the sink. Returns 0 when it is complete or
// was cut only by the sink's length limit, else the error that ended it.
int WriteElfCoreFile(Sink* sink, const CapturedState& state) {
  CORE_EXPECT(state.registers != nullptr);
  CORE_EXPECT(state.fp_registers != nullptr);
  const size_t page = PageSize();
  MapScan scan;
  scan.filter = state.mapping_filter;
  int error = 0;
  {
    long r = RawSyscall(SYS_pipe2, Arg(scan.probe), O_CLOEXEC);
    if (RawFailed(r)) {
      error = static_cast<int>(-r);
      CORE_REPORT("pipe(%p) failed: %s(%d)", static_cast<void*>(scan.probe), ErrorText(error),
                  error);
      return error;
    }
  }
  LoadAuxv();
  int result = 0;
  do {
    if (!ScanMemoryMap(&scan, &error)) {
      result = error;
      break;
    }
    MappingEntry* const entries = scan.entries();
    const size_t count = scan.count();
    int snapshot_index = 0;
    for (int t = 0; t < state.num_threads; ++t) {
      if (state.thread_ids[t] == state.snapshot_tid) snapshot_index = t;
    }
    const size_t priority_group = OrderByPriority(entries, count, state.registers,
                                                  state.num_threads, snapshot_index,
                                                  state.signal_context);

    // Sizes and offsets.
    const uint64_t phnum = count + 1;
    // More than the 16-bit count holds: ELF extended numbering, the real
    // count in the one section header's sh_info.
    const bool extended = phnum >= PN_XNUM;
    const uint64_t notes_offset = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr) +
                                  (extended ? sizeof(Elf64_Shdr) : 0);
    uint64_t notes_size = NoteSize(5, sizeof(elf_prpsinfo));
    if (state.user_area != nullptr) notes_size += NoteSize(5, kUserAreaSize);
    notes_size += NoteSize(5, 16 * (static_cast<size_t>(g_auxv_entries) + 1));
    notes_size += static_cast<uint64_t>(state.num_threads) *
                  (NoteSize(5, sizeof(elf_prstatus)) + NoteSize(5, kFpregsSize));
    const size_t file_count = scan.file_count();
    const uint64_t file_note_size = 16 + 24 * file_count + scan.names.used;
    notes_size += NoteSize(5, file_note_size);
    for (int i = 0; i < state.extra_note_count; ++i) {
      notes_size += NoteSize(Length(state.extra_notes[i].name) + 1,
                             state.extra_notes[i].description_size);
    }
    notes_size += NoteSize(5, sizeof(kVersionText));
    const uint64_t data_offset = RoundUp(notes_offset + notes_size, page);

    // The limit holds the headers, the notes and the priority group in
    // front of everything else: what is left of it is for the other
    // entries. (Given the whole limit, they would fill it, and the sink's
    // cut at the limit would drop whatever came last, the failing thread's
    // own stack among it.) One page of slack covers the padding after the
    // one entry that may end inside a page.
    bool truncated = false;
    if (state.priority_limit != 0) {
      uint64_t fixed = data_offset + page;
      for (size_t i = 0; i < priority_group; ++i) fixed += RoundUp(entries[i].bytes, page);
      const uint64_t rest = state.priority_limit > fixed ? state.priority_limit - fixed : 0;
      truncated = ApplyPriorityLimit(entries, count, priority_group, rest);
    }

    Elf64_Ehdr ehdr;
    Clear(&ehdr, sizeof(ehdr));
    ehdr.e_ident[EI_MAG0] = ELFMAG0;
    ehdr.e_ident[EI_MAG1] = ELFMAG1;
    ehdr.e_ident[EI_MAG2] = ELFMAG2;
    ehdr.e_ident[EI_MAG3] = ELFMAG3;
    ehdr.e_ident[EI_CLASS] = ELFCLASS64;
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_ident[EI_OSABI] = ELFOSABI_GNU;
    ehdr.e_type = ET_CORE;
    ehdr.e_machine = EM_X86_64;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_phoff = sizeof(Elf64_Ehdr);
    ehdr.e_ehsize = sizeof(Elf64_Ehdr);
    ehdr.e_phentsize = sizeof(Elf64_Phdr);
    ehdr.e_phnum = extended ? PN_XNUM : static_cast<Elf64_Half>(phnum);
    ehdr.e_shentsize = sizeof(Elf64_Shdr);
    if (extended) {
      ehdr.e_shoff = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
      ehdr.e_shnum = 1;
    }
    if (!SinkWriteAll(sink, &ehdr, sizeof(ehdr), &error)) {
      CORE_REPORT("Failed to write ELF header: %s(%d)", ErrorText(error), error);
      result = error;
      break;
    }
    Elf64_Phdr note_header;
    Clear(&note_header, sizeof(note_header));
    note_header.p_type = PT_NOTE;
    note_header.p_offset = notes_offset;
    note_header.p_filesz = notes_size;
    if (!SinkWriteAll(sink, &note_header, sizeof(note_header), &error)) {
      CORE_REPORT("Failed to write initial phdr: %s(%d)", ErrorText(error), error);
      result = error;
      break;
    }
    // The load headers, a buffer of them at a time.
    uint64_t offset = data_offset;
    Elf64_Phdr batch[64];
    size_t in_batch = 0;
    bool failed = false;
    for (size_t i = 0; i < count && !failed; ++i) {
      Elf64_Phdr& h = batch[in_batch++];
      Clear(&h, sizeof(h));
      h.p_type = PT_LOAD;
      h.p_flags = static_cast<Elf64_Word>(entries[i].flags);
      offset = RoundUp(offset, page);
      h.p_offset = offset;
      h.p_vaddr = entries[i].start;
      h.p_filesz = entries[i].bytes;
      h.p_memsz = entries[i].end - entries[i].start;
      h.p_align = page;
      offset += entries[i].bytes;
      if (in_batch == 64 || i + 1 == count) {
        if (!SinkWriteAll(sink, batch, in_batch * sizeof(Elf64_Phdr), &error)) {
          CORE_REPORT("Failed to write mapping phdr[%d]: %s(%d)", static_cast<int>(i),
                      ErrorText(error), error);
          failed = true;
        }
        in_batch = 0;
      }
    }
    if (failed) {
      result = error;
      break;
    }
    if (extended) {
      Elf64_Shdr section;
      Clear(&section, sizeof(section));
      section.sh_info = static_cast<Elf64_Word>(phnum);
      if (!SinkWriteAll(sink, &section, sizeof(section), &error)) {
        CORE_REPORT("Failed to write mapping phdr[%d]: %s(%d)", static_cast<int>(count),
                    ErrorText(error), error);
        result = error;
        break;
      }
    }

    // The notes.
    const NoteBytes none = {nullptr, 0};
    if (!WriteNote(sink, NT_PRPSINFO, "CORE", {state.process_info, sizeof(elf_prpsinfo)}, none,
                   none, &error)) {
      CORE_REPORT("Failed to write NT_PRPSINFO: %s(%d)", ErrorText(error), error);
      result = error;
      break;
    }
    if (state.user_area != nullptr &&
        !WriteNote(sink, kNoteUserArea, "CORE", {state.user_area, kUserAreaSize}, none, none,
                   &error)) {
      CORE_REPORT("Failed to write NT_PRXREG: %s(%d)", ErrorText(error), error);
      result = error;
      break;
    }
    if (!WriteNote(sink, NT_AUXV, "CORE",
                   {g_auxv, 16 * (static_cast<size_t>(g_auxv_entries) + 1)}, none, none,
                   &error)) {
      CORE_REPORT("Failed to write NT_AUXV: %s(%d)", ErrorText(error), error);
      result = error;
      break;
    }
    // The thread of the snapshot first, then the others in list order.
    for (int k = -1; k < state.num_threads && !failed; ++k) {
      const int t = k < 0 ? snapshot_index : k;
      if (k >= 0 && k == snapshot_index) continue;
      elf_prstatus status;
      Copy(&status, state.status_template, sizeof(status));
      status.pr_pid = state.thread_ids[t];
      Copy(&status.pr_reg, state.registers + t * 27, kGregsSize);
      if (!WriteNote(sink, NT_PRSTATUS, "CORE", {&status, sizeof(status)}, none, none, &error)) {
        CORE_REPORT("Failed to write NT_PRSTATUS: %s(%d)", ErrorText(error), error);
        failed = true;
      } else if (!WriteNote(sink, NT_FPREGSET, "CORE",
                            {state.fp_registers + t * kFpregsSize, kFpregsSize}, none, none,
                            &error)) {
        CORE_REPORT("Failed to write NT_FPREGSET: %s(%d)", ErrorText(error), error);
        failed = true;
      }
    }
    if (failed) {
      result = error;
      break;
    }
    const uint64_t file_header[2] = {file_count, page};
    if (!WriteNote(sink, kNoteFile, "CORE", {file_header, sizeof(file_header)},
                   {scan.files.data, 24 * file_count}, {scan.names.data, scan.names.used},
                   &error)) {
      CORE_REPORT("Failed to write NT_FILE: %s(%d)", ErrorText(error), error);
      result = error;
      break;
    }
    for (int i = 0; i < state.extra_note_count && !failed; ++i) {
      const CoreDumpExtraNote& note = state.extra_notes[i];
      if (!WriteNote(sink, static_cast<uint32_t>(note.type), note.name,
                     {note.description, note.description_size}, none, none, &error)) {
        CORE_REPORT("Failed to write extra note %d: %s(%d)", i, ErrorText(error), error);
        failed = true;
      }
    }
    if (failed) {
      result = error;
      break;
    }
    if (!WriteNote(sink, truncated ? kNoteVersionTruncated : kNoteVersion, "QUOR",
                   {kVersionText, sizeof(kVersionText)}, none, none, &error)) {
      CORE_REPORT("Failed to write version string %s: %s(%d)", kVersionText, ErrorText(error),
                  error);
      result = error;
      break;
    }
    if (!SinkWriteZeros(sink, data_offset - (notes_offset + notes_size), &error)) {
      result = error;
      break;
    }

    // The memory.
    if (state.sanitized_region_count >= 2) {
      CORE_EXPECT(SanitizedRegionsValid(state.sanitized_regions, state.sanitized_region_count));
    }
    uint64_t expected = 0, wrote = 0;
    offset = data_offset;
    for (size_t i = 0; i < count; ++i) {
      expected += entries[i].bytes;
      const uint64_t aligned = RoundUp(offset, page);
      if (!SinkWriteZeros(sink, aligned - offset, &error)) {
        failed = true;
        break;
      }
      offset = aligned;
      bool zero_filled = false;
      const uint64_t before = sink->written;
      if (!WriteEntryBytes(sink, entries[i], state.sanitized_regions,
                           state.sanitized_region_count, scan.probe, &zero_filled, &error)) {
        CORE_REPORT("Failed to write mapping %d at 0x%zx of size %zu: %s(%d)",
                    static_cast<int>(i), static_cast<size_t>(entries[i].start),
                    static_cast<size_t>(entries[i].bytes), ErrorText(error), error);
        wrote += sink->written - before;
        failed = true;
        break;
      }
      if (zero_filled) {
        CORE_REPORT("Mapping %d at 0x%zx of size %zu has unreadable pages, written as zeros",
                    static_cast<int>(i), static_cast<size_t>(entries[i].start),
                    static_cast<size_t>(entries[i].bytes));
      }
      wrote += entries[i].bytes;
      offset += entries[i].bytes;
    }
    if (wrote != expected || failed) {
      uint64_t all = 0;
      for (size_t i = 0; i < count; ++i) all += entries[i].bytes;
      CORE_REPORT("Wrote %zu bytes, expected %zu; num_mapings %d", static_cast<size_t>(wrote),
                  static_cast<size_t>(all), static_cast<int>(count));
    }
    if (failed) result = error;
  } while (false);
  CloseFd(&scan.probe[0]);
  CloseFd(&scan.probe[1]);
  CloseFd(&scan.pagemap_fd);
  TableRelease(&scan.mappings);
  TableRelease(&scan.files);
  TableRelease(&scan.names);
  // The length limit cut the core: that is the limit doing its work.
  if (result == ENOSPC && sink->limit_reached) result = 0;
  return result;
}

// ---------------------------------------------------------------------------
// The capture.

// The decimal number at `*p` (digits only); moves `*p` past it.
uint64_t ParseDecimal(const char** p) {
  uint64_t value = 0;
  while (**p >= '0' && **p <= '9') value = value * 10 + static_cast<uint64_t>(*(*p)++ - '0');
  return value;
}

// The parent pid from /proc/<pid>/status; -1 (cannot open, or not a
// number), -2 (no PPid line), -3 (read failed), -4 (no line end).
int ReadParentPid(int pid, char* scratch) {
  char path[64];
  AppendText(AppendDecimal(AppendText(path, "/proc/"), pid), "/status");
  bool opened = false;
  const long n = ReadSmallFile(path, scratch, kScratchSize, &opened);
  if (!opened) {
    CORE_REPORT("Failed to open %s", path);
    return -1;
  }
  if (n < 0) {
    CORE_REPORT("Failed to read %s", path);
    return -3;
  }
  const char* line = nullptr;
  for (const char* p = scratch; *p != '\0'; ++p) {
    if (StartsWith(p, "\nPPid:\t")) {
      line = p + 7;
      break;
    }
  }
  if (line == nullptr) return -2;
  int value = 0;
  for (; *line != '\n'; ++line) {
    if (*line == '\0') return -4;
    if (*line < '0' || *line > '9') return -1;
    value = value * 10 + (*line - '0');
  }
  return value;
}

// Times and signal sets of the dumped process from /proc/<pid>/stat into
// the status template. False (after a report) when it cannot be read.
bool ReadProcessStat(int pid, elf_prstatus* status, char* scratch) {
  char path[64];
  AppendText(AppendDecimal(AppendText(path, "/proc/"), pid), "/stat");
  bool opened = false;
  const long n = ReadSmallFile(path, scratch, kScratchSize, &opened);
  if (!opened) {
    CORE_REPORT("Failed to open %s", path);
    return false;
  }
  if (n <= 0) {
    CORE_REPORT("Failed to read %s", path);
    return false;
  }
  const char* close = nullptr;
  for (const char* p = scratch; *p != '\0'; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr) {
    CORE_REPORT("Failed to parse %s", path);
    return false;
  }
  // Field k (1-based, pid is 1) follows the (k-2)-th space after the ')'.
  uint64_t fields[33] = {};
  int spaces = 0;
  for (const char* p = close + 1; *p != '\0' && spaces < 31;) {
    if (*p == ' ') {
      ++spaces;
      ++p;
      const int field = spaces + 2;
      if (field < 33) fields[field] = ParseDecimal(&p);
    } else {
      ++p;
    }
  }
  // Clock ticks, converted with the kernel's tick rate.
  uint64_t hz = AuxvValue(AT_CLKTCK);
  if (hz == 0) hz = 100;
  struct timeval* const times[4] = {&status->pr_utime, &status->pr_stime, &status->pr_cutime,
                                    &status->pr_cstime};
  for (int i = 0; i < 4; ++i) {
    const uint64_t ticks = fields[14 + i];
    times[i]->tv_sec = static_cast<time_t>(ticks / hz);
    times[i]->tv_usec = static_cast<suseconds_t>((ticks % hz) * 1000000 / hz);
  }
  status->pr_sigpend = fields[31];
  status->pr_sighold = fields[32];
  return true;
}

// ---------------------------------------------------------------------------
// The compressor pipeline.
//
// A child started with clone shares this address space until its execve:
// it runs on a stack carved from the caller's frame, touches only its
// argument record and that stack, and uses raw system calls alone (it
// shares the thread-local storage, errno included, of the thread that
// asked for the core). It tries the entries in order; before each attempt
// it reports the entry's address (8 bytes) on the report pipe, whose write
// end closes with a successful execve. The last report read before the end
// of that pipe names the chosen entry.

struct CompressorChildArgs {
  int report_fd;     // write end of the report pipe
  int input_fd;      // read end of the compressor's input
  int output_fd;     // write end of the compressor's output
  long open_file_limit;
  const char* search_path;  // $PATH, or null
  const CoreDumpCompressor* entries;
  char* const* environment;
};

// The stack of the compressor child within the caller's frame: it holds one
// path buffer and a diagnostic line until execve (about 5 KiB at most).
constexpr size_t kCompressorChildStack = 12288;

// The kernel's struct sigaction.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// A diagnostic of the child, "<file>:<line> <what>(<fd>) failed: <errno>",
// to its copy of the process's standard error.
void ChildReport(int fd, int line, const char* what, long argument, long error) {
  if (fd < 0) return;
  char text[256];
  char* p = AppendText(text, "base/elfcore.cc:");
  p = AppendDecimal(p, line);
  p = AppendText(p, " ");
  p = AppendText(p, what);
  p = AppendText(p, "(");
  p = AppendDecimal(p, argument);
  p = AppendText(p, ") failed: ");
  p = AppendDecimal(p, error);
  p = AppendText(p, "\n");
  RawWriteOnce(fd, text, static_cast<size_t>(p - text));
}

// `fd` moved (duplicated) to a descriptor above 2, close-on-exec; -1 when
// that fails.
int ChildMoveAbove2(int fd, int error_fd, int line) {
  const long moved = RawSyscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
  if (RawFailed(moved)) {
    ChildReport(error_fd, line, "dup", fd, -moved);
    return -1;
  }
  return static_cast<int>(moved);
}

// Runs `entry` with execve: a path with a '/' as it is, otherwise through
// each component of the search path (an empty component is the name as
// given). Returns only when every attempt failed.
void ChildExec(const CoreDumpCompressor* entry, const char* search_path,
               char* const* environment) {
  const char* fallback_argv[2] = {entry->path, nullptr};
  const char* const* argv = entry->argv != nullptr ? entry->argv : fallback_argv;
  const char* const name = entry->path;
  if (Contains(name, "/")) {
    RawSyscall(SYS_execve, Arg(name), Arg(argv), Arg(environment));
    return;
  }
  // Without $PATH, the C library's default search path.
  const char* component = search_path != nullptr ? search_path : "/bin:/usr/bin";
  const size_t name_length = Length(name);
  char candidate[4096];
  for (;;) {
    const char* end = component;
    while (*end != '\0' && *end != ':') ++end;
    const size_t length = static_cast<size_t>(end - component);
    if (length == 0) {
      RawSyscall(SYS_execve, Arg(name), Arg(argv), Arg(environment));
    } else if (length + 1 + name_length <= sizeof(candidate) - 1) {
      Copy(candidate, component, length);
      candidate[length] = '/';
      Copy(candidate + length + 1, name, name_length + 1);
      RawSyscall(SYS_execve, Arg(candidate), Arg(argv), Arg(environment));
    }
    if (*end == '\0') return;
    component = end + 1;
  }
}

// Closes every descriptor from 3 up except `keep_a` and `keep_b`: with
// close_range where the kernel has it (every descriptor, so that none of
// the process's sockets or files stays open in the compressor), else one by
// one below the open-file limit.
void ChildCloseFrom3(int keep_a, int keep_b, long open_file_limit) {
  const unsigned low = static_cast<unsigned>(keep_a < keep_b ? keep_a : keep_b);
  const unsigned high = static_cast<unsigned>(keep_a < keep_b ? keep_b : keep_a);
  bool ranges = true;
  const unsigned from[3] = {3, low + 1, high + 1};
  const unsigned to[3] = {low - 1, high - 1, ~0u};
  for (int i = 0; i < 3 && ranges; ++i) {
    if (from[i] > to[i]) continue;
    if (RawSyscall(SYS_close_range, from[i], to[i], 0) == -ENOSYS) ranges = false;
  }
  if (ranges) return;
  for (long fd = 3; fd < open_file_limit; ++fd) {
    if (fd != keep_a && fd != keep_b) RawSyscall(SYS_close, fd);
  }
}

int CompressorChild(void* argument) {
  const CompressorChildArgs* const args = static_cast<const CompressorChildArgs*>(argument);
  // The lister's fault handlers (and any handler of the process) must not
  // run here, and the compressor starts with no signal blocked.
  for (int signal = 1; signal <= 64; ++signal) {
    KernelSigaction old = {};
    if (RawFailed(RawSyscall(SYS_rt_sigaction, signal, 0, Arg(&old), sizeof(uint64_t)))) continue;
    if (old.handler != reinterpret_cast<void*>(SIG_DFL) &&
        old.handler != reinterpret_cast<void*>(SIG_IGN)) {
      KernelSigaction reset = {};
      reset.handler = reinterpret_cast<void*>(SIG_DFL);
      RawSyscall(SYS_rt_sigaction, signal, Arg(&reset), 0, sizeof(uint64_t));
    }
  }
  const long error_copy = RawSyscall(SYS_fcntl, 2, F_DUPFD_CLOEXEC, 3);
  const int error_fd = RawFailed(error_copy) ? -1 : static_cast<int>(error_copy);
  const int report = ChildMoveAbove2(args->report_fd, error_fd, __LINE__);
  const int input = ChildMoveAbove2(args->input_fd, error_fd, __LINE__);
  const int output = ChildMoveAbove2(args->output_fd, error_fd, __LINE__);
  if (report < 0 || input < 0 || output < 0) return 1;
  const long null_fd = quorix_raw::RawOpenRetrying("/dev/null", O_WRONLY | O_CLOEXEC);
  if (RawFailed(null_fd)) {
    ChildReport(error_fd, __LINE__, "open(\"/dev/null\", O_WRONLY, 0)", 0, -null_fd);
    return 1;
  }
  const int targets[3][2] = {{input, 0}, {output, 1}, {static_cast<int>(null_fd), 2}};
  for (const auto& target : targets) {
    const long r = RawSyscall(SYS_dup2, target[0], target[1]);
    if (RawFailed(r)) {
      ChildReport(error_fd, __LINE__, "dup2", target[0], -r);
      return 1;
    }
  }
  ChildCloseFrom3(report, error_fd >= 0 ? error_fd : report, args->open_file_limit);
  const uint64_t no_signals = 0;
  RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, Arg(&no_signals), 0, sizeof(uint64_t));

  const CoreDumpCompressor* entry = args->entries;
  for (; entry->path != nullptr && entry->path[0] != '\0'; ++entry) {
    RawWriteOnce(report, &entry, sizeof(entry));
    ChildExec(entry, args->search_path, args->environment);
  }
  // No program could be started: the entry that ends the attempts, one
  // that asks for no compression or the end of the list. The report pipe
  // and the copy of standard error close with the exit, so that the end of
  // the report pipe means this stack is no longer in use.
  RawWriteOnce(report, &entry, sizeof(entry));
  return 0;
}

// A running compressor, or none (pid 0).
struct Pipeline {
  int pid = 0;
  int input = -1;   // write end of its standard input
  int output = -1;  // read end of its standard output
};

// Waits for the compressor to end. True when it exited with status 0, or
// when its status cannot be had (SIGCHLD ignored: the kernel reaped it).
bool ReapCompressor(Pipeline* pipeline, bool kill_it) {
  if (pipeline->pid <= 0) return true;
  if (kill_it) RawSyscall(SYS_kill, pipeline->pid, SIGKILL);
  int status = 0;
  long r;
  do {
    r = RawSyscall(SYS_wait4, pipeline->pid, Arg(&status), __WALL, 0);
  } while (r == -EINTR);
  pipeline->pid = 0;
  if (RawFailed(r)) return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (!kill_it) {
    if (WIFEXITED(status)) {
      CORE_REPORT("The compressor exited with status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      CORE_REPORT("The compressor was killed by signal %d", WTERMSIG(status));
    }
  }
  return false;
}

// Closes the pipes and ends a compressor that is still running.
void StopPipeline(Pipeline* pipeline) {
  CloseFd(&pipeline->input);
  CloseFd(&pipeline->output);
  ReapCompressor(pipeline, /*kill_it=*/true);
}

// Starts the first compressor of `entries` that can be run. On success,
// `*chosen` is the entry used: with a non-empty path the compressor runs
// and `pipeline` holds its pipes; with an empty path the core is written
// uncompressed. Returns 0 or an error (ENOENT when no entry could be run
// and none asks for no compression).
// Not inlined: the child's stack lives in this frame only while the child
// starts, not under the writer's deeper calls (the lister's stack is small).
__attribute__((noinline)) int EstablishPipeline(const CoreDumpCompressor* entries,
                                                long open_file_limit, const char* search_path,
                                                Pipeline* pipeline,
                                                const CoreDumpCompressor** chosen) {
  alignas(16) char stack[kCompressorChildStack];
  int report[2] = {-1, -1}, input[2] = {-1, -1}, output[2] = {-1, -1};
  int* const pipes[3] = {report, input, output};
  int error = 0;
  for (int* fds : pipes) {
    const long r = RawSyscall(SYS_pipe2, Arg(fds), O_CLOEXEC);
    if (RawFailed(r)) {
      error = static_cast<int>(-r);
      CORE_REPORT("pipe(%p) failed: %s(%d)", static_cast<void*>(fds), ErrorText(error), error);
      break;
    }
  }
  int child = -1;
  if (error == 0) {
    CompressorChildArgs args;
    args.report_fd = report[1];
    args.input_fd = input[0];
    args.output_fd = output[1];
    args.open_file_limit = open_file_limit;
    args.search_path = search_path;
    args.entries = entries;
    args.environment = environ;
    const int flags = CLONE_VM | CLONE_UNTRACED | SIGCHLD;
    child = clone(&CompressorChild, stack + sizeof(stack), flags, &args);
    if (child < 0) {
      error = errno;
      CORE_REPORT("clone(%p, %p, %d, %p, 0, 0, 0) failed: %s(%d)",
                  reinterpret_cast<void*>(&CompressorChild),
                  static_cast<void*>(stack + sizeof(stack)), flags, static_cast<void*>(&args),
                  ErrorText(error), error);
    } else {
      // Until the end of the report pipe, which comes with the child's
      // execve or exit, `args` and `stack` are in use.
      CloseFd(&report[1]);
      const CoreDumpCompressor* last = nullptr;
      char bytes[sizeof(last)];
      size_t have = 0;
      for (;;) {
        const long got = RawRead(report[0], bytes + have, sizeof(bytes) - have);
        if (got < 0) {
          error = static_cast<int>(-got);
          CORE_REPORT("read(%d, %p, %zd) failed: %s(%d)", report[0],
                      static_cast<void*>(bytes + have), static_cast<ssize_t>(sizeof(bytes) - have),
                      ErrorText(error), error);
          break;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
        if (have == sizeof(bytes)) {
          Copy(&last, bytes, sizeof(last));
          have = 0;
        }
      }
      if (error == 0) {
        // The report must name an entry of the list.
        const CoreDumpCompressor* entry = entries;
        while (entry != last && entry->path != nullptr) ++entry;
        if (last == nullptr || entry != last) {
          CORE_REPORT("The compressor child reported no entry of the list");
          error = ECHILD;
        } else if (last->path == nullptr) {
          error = ENOENT;
        } else {
          *chosen = last;
        }
      }
    }
  }
  CloseFd(&report[0]);
  CloseFd(&report[1]);
  CloseFd(&input[0]);
  CloseFd(&output[1]);
  pipeline->pid = child > 0 ? child : 0;
  pipeline->input = input[1];
  pipeline->output = output[0];
  if (error != 0 || (*chosen)->path[0] == '\0') {
    // Nothing runs: the child has ended (or never started).
    StopPipeline(pipeline);
  }
  return error;
}

struct Parameters {
  int32_t flags = 0;
  uint64_t max_length = ~uint64_t{0};
  const CoreDumpCompressor* compressors = nullptr;
  const CoreDumpCompressor** selected_compressor = nullptr;
  const CoreDumpExtraNote* extra_notes = nullptr;
  int32_t extra_note_count = 0;
  uint32_t file_mode = 0600;
  uint64_t max_dirty_bytes = 0;
  CoreDumpMappingFilter mapping_filter = nullptr;
  const void* signal_context = nullptr;
  const CoreDumpSanitizedRegion* sanitized_regions = nullptr;
  uint64_t sanitized_region_count = 0;
  CoreDumpThreadStateCallback thread_state_callback = nullptr;
  void* callback_argument = nullptr;
};

#define CORE_FIELD(record, field) \
  ((record)->size >= offsetof(CoreDumpParameters, field) + sizeof((record)->field))

Parameters ReadParameters(const CoreDumpParameters* record) {
  Parameters p;
  if (record == nullptr) return p;
  if (CORE_FIELD(record, flags)) p.flags = record->flags;
  if (CORE_FIELD(record, max_length)) p.max_length = record->max_length;
  if (CORE_FIELD(record, compressors)) p.compressors = record->compressors;
  if (CORE_FIELD(record, selected_compressor)) p.selected_compressor = record->selected_compressor;
  if (CORE_FIELD(record, extra_notes)) p.extra_notes = record->extra_notes;
  if (CORE_FIELD(record, extra_note_count)) p.extra_note_count = record->extra_note_count;
  if (CORE_FIELD(record, file_mode) && record->file_mode != 0) p.file_mode = record->file_mode;
  if (CORE_FIELD(record, max_dirty_bytes)) p.max_dirty_bytes = record->max_dirty_bytes;
  if (CORE_FIELD(record, mapping_filter)) p.mapping_filter = record->mapping_filter;
  if (CORE_FIELD(record, signal_context)) p.signal_context = record->signal_context;
  if (CORE_FIELD(record, sanitized_regions)) p.sanitized_regions = record->sanitized_regions;
  if (CORE_FIELD(record, sanitized_region_count)) {
    p.sanitized_region_count = record->sanitized_region_count;
  }
  if (CORE_FIELD(record, thread_state_callback)) {
    p.thread_state_callback = record->thread_state_callback;
  }
  if (CORE_FIELD(record, callback_argument)) p.callback_argument = record->callback_argument;
  if (p.extra_notes == nullptr) p.extra_note_count = 0;
  if (p.sanitized_regions == nullptr) p.sanitized_region_count = 0;
  return p;
}

// The capture buffers: one mapping, an inaccessible page on either side.
struct CaptureBuffers {
  char* mapping = nullptr;
  size_t size = 0;
  uint64_t* registers = nullptr;
  char* fp_registers = nullptr;
};

bool MapCaptureBuffers(int num_threads, CaptureBuffers* buffers) {
  const size_t page = PageSize();
  const size_t body = RoundUp(static_cast<uint64_t>(num_threads) * (kGregsSize + kFpregsSize), page);
  buffers->size = body + 2 * page;
  const long mapped = RawSyscall(SYS_mmap, 0, Arg(buffers->size), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (RawFailed(mapped)) {
    errno = static_cast<int>(-mapped);
    return false;
  }
  buffers->mapping = reinterpret_cast<char*>(mapped);
  RawSyscall(SYS_mprotect, mapped, Arg(page), PROT_NONE);
  RawSyscall(SYS_mprotect, Arg(buffers->mapping + page + body), Arg(page), PROT_NONE);
  buffers->registers = reinterpret_cast<uint64_t*>(buffers->mapping + page);
  buffers->fp_registers =
      buffers->mapping + page + static_cast<size_t>(num_threads) * kGregsSize;
  return true;
}

// The core goes to `fd`, through the compressor when `pipeline` runs one:
// the capture is complete. Returns 0 or an error; the pipeline is stopped.
int WriteCore(const Parameters& params, int fd, const CapturedState& state,
              Pipeline* pipeline) {
  Sink sink = {};
  sink.remaining = params.max_length;
  sink.sync_interval = params.max_dirty_bytes;
  sink.countdown = params.max_dirty_bytes;
  sink.compressor_in = -1;
  sink.compressor_out = -1;
  sink.target = fd;
  if (pipeline->pid > 0) {
    for (const int end : {pipeline->input, pipeline->output}) {
      const long flags = RawSyscall(SYS_fcntl, end, F_GETFL);
      if (!RawFailed(flags)) RawSyscall(SYS_fcntl, end, F_SETFL, flags | O_NONBLOCK);
    }
    sink.compressor_in = pipeline->input;
    sink.compressor_out = pipeline->output;
  }
  int error = WriteElfCoreFile(&sink, state);
  if (pipeline->pid <= 0) return error;
  // The end of the compressor's input lets it finish; its output up to the
  // limit follows. A cut by the limit leaves the compressor nothing to do.
  CloseFd(&pipeline->input);
  if (error == 0 && !sink.limit_reached) {
    if (!DrainCompressor(&sink, &error)) {
      CORE_REPORT("Failed to copy the compressor's output: %s(%d)", ErrorText(error), error);
    } else if (!sink.limit_reached && !ReapCompressor(pipeline, /*kill_it=*/false)) {
      error = EIO;
    }
  }
  StopPipeline(pipeline);
  return error;
}

int CaptureAndWrite(RegisterSnapshot* snapshot, int num_threads, const pid_t* thread_ids,
                    const CoreDumpParameters* record, const char* path, int fd,
                    const char* search_path) {
  CaptureBuffers buffers;
  if (!MapCaptureBuffers(num_threads, &buffers)) return errno;
  int error = 0;
  int target = -1;
  Pipeline pipeline;
  do {
    // Every thread's registers; the caller's are its snapshot.
    for (int t = 0; t < num_threads; ++t) {
      uint64_t* const gregs = buffers.registers + t * 27;
      for (int type = NT_PRSTATUS; type <= NT_PRFPREG; ++type) {
        struct iovec io;
        io.iov_base = type == NT_PRSTATUS ? static_cast<void*>(gregs)
                                          : static_cast<void*>(buffers.fp_registers + t * kFpregsSize);
        io.iov_len = type == NT_PRSTATUS ? kGregsSize : kFpregsSize;
        const size_t wanted = io.iov_len;
        const long r = RawSyscall(SYS_ptrace, PTRACE_GETREGSET, thread_ids[t], type, Arg(&io));
        if (RawFailed(r)) {
          error = static_cast<int>(-r);
          CORE_REPORT("ptrace(PTRACE_GETREGSET, %d, %ld, {%p, %zd}) failed: %s(%d)",
                      thread_ids[t], static_cast<long>(type), io.iov_base,
                      static_cast<ssize_t>(wanted), ErrorText(error), error);
          break;
        }
        if (io.iov_len != wanted) {
          CORE_REPORT("ptrace GETREGSET short read %lu expected %zd",
                      static_cast<unsigned long>(io.iov_len), static_cast<ssize_t>(wanted));
          error = EIO;
          break;
        }
      }
      if (error != 0) break;
      if (thread_ids[t] == snapshot->thread_id) {
        snapshot->registers[kRegFsBase] = gregs[kRegFsBase];
        snapshot->registers[kRegGsBase] = gregs[kRegGsBase];
        Copy(gregs, snapshot->registers, kGregsSize);
      }
    }
    if (error != 0) break;
    errno = snapshot->saved_errno;

    // The first thread's user area, with its registers.
    alignas(8) char user_area[kUserAreaSize];
    Clear(user_area, sizeof(user_area));
    for (size_t at = 0; at + 8 <= kUserAreaSize; at += 8) {
      long word = 0;
      if (!RawFailed(
              RawSyscall(SYS_ptrace, PTRACE_PEEKUSER, thread_ids[0], Arg(at), Arg(&word)))) {
        Copy(user_area + at, &word, 8);
      }
    }
    Copy(user_area, buffers.registers, kGregsSize);

    alignas(8) char scratch[kScratchSize];
    // The core file being written (a name of its own when the core's is
    // taken); its name stays in `scratch` until it is in place.
    quorix::NewFile core_file;
    const int pid = static_cast<int>(RawSyscall(SYS_getppid));
    elf_prpsinfo info;
    Clear(&info, sizeof(info));
    info.pr_sname = 'R';
    const long nice = RawSyscall(SYS_getpriority, PRIO_PROCESS, 0);
    info.pr_nice = static_cast<char>(RawFailed(nice) ? 255 : nice);
    const long euid = RawSyscall(SYS_geteuid);
    const long egid = RawSyscall(SYS_getegid);
    info.pr_uid = static_cast<unsigned int>(RawFailed(euid) ? -1 : euid);
    info.pr_gid = static_cast<unsigned int>(RawFailed(egid) ? -1 : egid);
    info.pr_pid = pid;
    info.pr_pgrp = static_cast<int>(RawSyscall(SYS_getpgid, 0));
    info.pr_sid = static_cast<int>(RawSyscall(SYS_getsid, 0));
    const int parent = ReadParentPid(pid, scratch);
    info.pr_ppid = parent;
    const long link = RawSyscall(SYS_readlink, Arg("/proc/self/exe"), Arg(scratch), kScratchSize);
    if (RawFailed(link)) {
      CORE_REPORT("Readlink /proc/self/exe failed");
      error = static_cast<int>(-link);
      break;
    }
    CORE_EXPECT(static_cast<size_t>(link) < kScratchSize);
    scratch[link] = '\0';
    const char* base = scratch;
    for (const char* p = scratch; *p != '\0'; ++p) {
      if (*p == '/') base = p + 1;
    }
    for (size_t i = 0; i < sizeof(info.pr_fname) && base[i] != '\0'; ++i) info.pr_fname[i] = base[i];
    const long cmdline = quorix_raw::RawOpenRetrying("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (RawFailed(cmdline)) {
      CORE_REPORT("Failed to open /proc/self/cmdline");
      error = static_cast<int>(-cmdline);
      break;
    }
    const long got = RawRead(static_cast<int>(cmdline), info.pr_psargs, sizeof(info.pr_psargs));
    RawSyscall(SYS_close, cmdline);
    for (long i = 0; i < got; ++i) {
      if (info.pr_psargs[i] == '\0') info.pr_psargs[i] = ' ';
    }
    if (got <= 0) Clear(info.pr_psargs, sizeof(info.pr_psargs));

    elf_prstatus status;
    Clear(&status, sizeof(status));
    status.pr_pid = pid;
    status.pr_ppid = parent;
    status.pr_pgrp = info.pr_pgrp;
    status.pr_sid = info.pr_sid;
    status.pr_fpvalid = 1;
    LoadAuxv();
    if (!ReadProcessStat(pid, &status, scratch)) {
      error = EIO;
      break;
    }

    // The descriptors a compressor child closes lie below the open-file
    // limit.
    struct rlimit files;
    const long open_file_limit =
        RawFailed(RawSyscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, Arg(&files)))
            ? 8192
            : static_cast<long>(files.rlim_cur < 0x7fffffff ? files.rlim_cur : 0x7fffffff);

    const Parameters params = ReadParameters(record);
    void* user_area_pointer = user_area;
    if (params.thread_state_callback != nullptr) {
      CoreDumpThreadState thread_state;
      thread_state.thread_count = num_threads;
      thread_state.thread_ids = thread_ids;
      thread_state.registers = buffers.registers;
      thread_state.registers_size = kGregsSize;
      thread_state.fp_registers = buffers.fp_registers;
      thread_state.fp_registers_size = kFpregsSize;
      thread_state.extra_area = buffers.fp_registers + num_threads * kFpregsSize;
      thread_state.extra_area_size = 0;
      thread_state.user_area = &user_area_pointer;
      thread_state.user_area_size = kUserAreaSize;
      params.thread_state_callback(&thread_state, params.callback_argument);
    }
    const uint64_t minimum = 616 + 808 * static_cast<uint64_t>(num_threads);
    if (params.max_length != 0 && params.max_length < minimum) {
      CORE_REPORT("max_length: %zu < %zu", static_cast<size_t>(params.max_length),
                  static_cast<size_t>(minimum));
      error = EINVAL;
      break;
    }
    const uint64_t priority_limit =
        (params.flags & kCoreDumpLimitedByPriority) != 0 ? params.max_length : 0;
    const CoreDumpCompressor* chosen = nullptr;
    if (params.compressors != nullptr && params.compressors[0].path != nullptr) {
      error = EstablishPipeline(params.compressors, open_file_limit, search_path, &pipeline,
                                &chosen);
      if (error != 0) {
        CORE_REPORT("Failed to establish compression pipeline: %s(%d)", ErrorText(error), error);
        break;
      }
      if (params.selected_compressor != nullptr) *params.selected_compressor = chosen;
    }
    if (params.max_length == 0) break;  // nothing to write: done

    if (fd < 0) {
      // The name with the suffix of the compressor in use.
      const char* const suffix = pipeline.pid > 0 && chosen->suffix != nullptr ? chosen->suffix : "";
      const size_t length = Length(path);
      const size_t suffix_length = Length(suffix);
      if (length + suffix_length > 4095) {
        CORE_REPORT("Core file name too long: %zu bytes", length + suffix_length);
        error = ENAMETOOLONG;
        break;
      }
      Copy(scratch, path, length);
      Copy(scratch + length, suffix, suffix_length + 1);
      // Process memory is private: the core goes only into a file created
      // here, never through a planted link, into another user's FIFO or
      // into a file that someone else made (and may hold open). The
      // process's own earlier core is replaced by a new file renamed over
      // it; a FIFO of this user is the user's own reader and gets the core;
      // anything else at the name stays, and the core is written under a
      // fresh name beside it ("<name>.<pid>").
      const long opened =
          quorix::OpenNewFile(scratch, static_cast<int>(params.file_mode & 07777),
                              quorix::TakenName::kFreshNameOrOwnFifo,
                              static_cast<unsigned long>(pid), &core_file);
      if (RawFailed(opened)) {
        error = static_cast<int>(-opened);
        if (error == EEXIST) {
          CORE_REPORT("%s is taken by a file this process did not create, and no fresh name "
                      "beside it was free: no core written",
                      scratch);
        }
        break;
      }
      if (core_file.fresh_name) {
        CORE_REPORT("%s is taken by a file this process did not create: the core goes to %s",
                    scratch, core_file.path);
      }
      target = static_cast<int>(opened);
      // Exactly the record's mode, whatever the umask (a file made here).
      if (!core_file.own_fifo) RawSyscall(SYS_fchmod, target, params.file_mode & 07777);
    }

    CapturedState state;
    state.process_info = &info;
    state.user_area = user_area_pointer;
    state.status_template = &status;
    state.num_threads = num_threads;
    state.thread_ids = thread_ids;
    state.registers = buffers.registers;
    state.fp_registers = buffers.fp_registers;
    state.priority_limit = priority_limit;
    state.snapshot_tid = snapshot->thread_id;
    state.extra_notes = params.extra_notes;
    state.extra_note_count = params.extra_note_count;
    state.mapping_filter = params.mapping_filter;
    state.signal_context = params.signal_context;
    state.sanitized_regions = params.sanitized_regions;
    state.sanitized_region_count = params.sanitized_region_count;
    error = WriteCore(params, fd >= 0 ? fd : target, state, &pipeline);
    if (target >= 0) {
      const long finished = quorix::FinishNewFile(&core_file);
      if (RawFailed(finished)) {
        CORE_REPORT("Could not put the core in place of %s: %s(%d); it stays in %s", scratch,
                    ErrorText(static_cast<int>(-finished)), static_cast<int>(-finished),
                    core_file.path);
      }
    }
  } while (false);
  StopPipeline(&pipeline);
  CloseFd(&target);
  RawSyscall(SYS_munmap, Arg(buffers.mapping), Arg(buffers.size));
  return error;
}

}  // namespace

int WriteCoreWhileStopped(void* parameter, int num_threads, const pid_t* thread_ids,
                          va_list arguments) {
  auto* const snapshot = static_cast<RegisterSnapshot*>(parameter);
  const auto* const record = va_arg(arguments, const CoreDumpParameters*);
  const char* const path = va_arg(arguments, const char*);
  const int fd = va_arg(arguments, int);
  const char* const search_path = va_arg(arguments, const char*);  // $PATH, for a compressor
  const int error =
      CaptureAndWrite(snapshot, num_threads, thread_ids, record, path, fd, search_path);
  ResumeAllThreads(num_threads, thread_ids);
  errno = error;
  return error == 0 ? 0 : -1;
}

}  // namespace core_internal
