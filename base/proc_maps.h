// /proc paths with their optional prefix, and ProcMapsIterator: the memory
// mappings of a process, one per call.
//
//   char path[4096];
//   FormatProcPath("/proc/%d/status", 0, path, sizeof(path));
//
//   ProcMapsIterator it(0);  // this process
//   if (!it.Valid()) ...;
//   uint64_t start, end, offset, device;
//   int64_t inode;
//   char* perms;
//   char* file;
//   while (it.NextExt(&start, &end, &perms, &offset, &inode, &file, &device)) ...
//
// `--procfs_prefix` is put in front of every path that starts with "/proc",
// so that tests (and tools looking at a copy of another machine's /proc)
// can point the readers at files of their own.
//
// The iterator reads /proc/<pid>/task/<pid>/maps in large chunks into one
// 5,120-byte buffer (its own, or the caller's) and parses the lines in
// place, so it allocates nothing per line; with a caller's buffer it
// allocates nothing at all and takes no lock, and may run in a signal
// handler (the crash report's map dump does). The texts handed out point
// into the buffer and stay valid until the next call of Next or NextExt.
//
// Thread-safety: FormatProcPath may be called from any thread and from a
// signal handler: the prefix is read through one atomic pointer. One
// iterator belongs to one thread.
#ifndef BASE_PROC_MAPS_H_
#define BASE_PROC_MAPS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, procfs_prefix);

// Formats `path_format`, a printf format that takes the process id twice
// ("/proc/%d/task/%d/maps", "/proc/%d/status"), with `pid` (0: this
// process) into `buffer` of `size` bytes, after the `--procfs_prefix` when
// `path_format` starts with "/proc". Returns the length of the part after the
// prefix. A result that does not fit, prefix included, ends the process
// with the raw fatal check "... Output truncated.".
int FormatProcPath(const char* path_format, int pid, char* buffer, int size);

// The most a reader takes from one /proc file it streams (the maps
// iterator): far above the maps file of any real process, and an end for a
// file that keeps growing.
inline constexpr uint64_t kMaxProcFileBytes = uint64_t{64} << 20;

// In namespace quorix: the allocator's minimal library exports a class of
// this name, and the program's global definitions would take the place of
// its own (the allocator's calls would run this class's code on its
// objects). The global name stays usable.
namespace quorix {

class ProcMapsIterator {
 public:
  static constexpr size_t kBufferSize = 5120;

  // `pid` 0 means the calling process. `buffer`, when not null, must hold
  // kBufferSize bytes and outlive the iterator; null makes the iterator
  // allocate its own. Opens /proc/<pid>/task/<pid>/maps (prefixed).
  explicit ProcMapsIterator(pid_t pid, char* buffer = nullptr);
  ProcMapsIterator(const ProcMapsIterator&) = delete;
  ProcMapsIterator& operator=(const ProcMapsIterator&) = delete;
  // Closes the file; frees the buffer when it is the iterator's own.
  ~ProcMapsIterator();

  // Whether the maps file could be opened (false, say, for a process that
  // has exited, or for a maps file that is not a regular file: see
  // OpenRegularFileForReading, base/regular_file.h). The lines end after kMaxProcFileBytes.
  bool Valid() const { return fd_ >= 0; }

  // The next mapping whose line parses; false at the end. Lines that do not
  // parse are skipped; a line longer than the buffer is parsed as far as it
  // fits. Every output may be null. `permissions` is the permission field
  // ("r-xp", at most four characters); `filename` is the rest of the line
  // (empty for an anonymous mapping); `device` is makedev(major, minor).
  bool Next(uint64_t* start, uint64_t* end, char** permissions, uint64_t* offset, int64_t* inode,
            char** filename);
  bool NextExt(uint64_t* start, uint64_t* end, char** permissions, uint64_t* offset,
               int64_t* inode, char** filename, uint64_t* device);

  // Formats one mapping as a maps line (with its newline) into `buffer` of
  // `size` bytes. Returns its length, or 0 when it does not fit. The
  // permission characters are r/w/x where given and "-" otherwise; the
  // fourth is "p" unless the text has a fourth character other than "p".
  // Allocates nothing.
  static int FormatLine(char* buffer, int size, uint64_t start, uint64_t end,
                        const char* permissions, uint64_t offset, int64_t inode,
                        const char* filename, uint64_t device);

  // When a file-mapping hint covers the mapping [*start, *end) (text copied
  // to anonymous memory registers one, so that its addresses still name the
  // file), replaces the range, offset and name by the hint's and returns
  // true; otherwise leaves them alone. Allocates nothing and takes no lock.
  static bool ApplyFileMappingHint(uint64_t* start, uint64_t* end, uint64_t* offset,
                                   const char** filename);

 private:
  char* const buffer_;          // kBufferSize bytes
  char* const owned_buffer_;    // buffer_ when the iterator allocated it, else null
  char* line_start_;            // the current line
  char* text_end_;              // end of the text read
  char* next_line_;             // where the next line starts
  char* const buffer_end_;      // buffer_ + kBufferSize - 1: room for the sentinel
  int fd_ = -1;
  uint64_t bytes_read_ = 0;     // stops at kMaxProcFileBytes
  pid_t pid_;
  char permissions_[5] = {};
};

}  // namespace quorix

using quorix::ProcMapsIterator;

#endif  // BASE_PROC_MAPS_H_
