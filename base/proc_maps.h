// ProcMapsIterator: the memory mappings of a process, one per call.
//
//   ProcMapsIterator it(0);  // this process
//   if (!it.Valid()) ...;
//   uint64_t start, end;
//   char* perms;
//   char* file;
//   while (it.Next(&start, &end, &perms, nullptr, nullptr, &file)) ...
//
// Reads /proc/<pid>/task/<pid>/maps in large chunks into one 5,120-byte
// buffer (its own, or the caller's) and parses the lines in place, so it
// allocates nothing per line. The texts handed out point into the buffer
// and stay valid until the next call of Next.
//
// This is the least form the memory locking and the huge-page data reload
// need; the failure handling's own users (crash-time map dumps, the heap
// profile's line formatter) extend it here.
//
// Thread-safety: one iterator belongs to one thread.
#ifndef BASE_PROC_MAPS_H_
#define BASE_PROC_MAPS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class ProcMapsIterator {
 public:
  static constexpr size_t kBufferSize = 5120;

  // `pid` 0 means the calling process. `buffer`, when given, must hold
  // kBufferSize bytes and outlive the iterator.
  explicit ProcMapsIterator(pid_t pid, char* buffer = nullptr);
  ProcMapsIterator(const ProcMapsIterator&) = delete;
  ProcMapsIterator& operator=(const ProcMapsIterator&) = delete;
  // Closes the file; frees the buffer when it is the iterator's own.
  ~ProcMapsIterator();

  // Whether the maps file could be opened.
  bool Valid() const { return fd_ >= 0; }

  // The next mapping that parses; false at the end. Every output may be
  // null. `permissions` is the four-letter text ("r-xp"); `filename` is the
  // rest of the line (empty for an anonymous mapping).
  bool Next(uint64_t* start, uint64_t* end, char** permissions, uint64_t* offset, int64_t* inode,
            char** filename);

 private:
  // Moves the partial line to the front and reads behind it; false when
  // nothing more can come.
  bool Refill();

  char* const buffer_;
  const bool owns_buffer_;
  int fd_ = -1;
  size_t begin_ = 0;  // the next unparsed byte
  size_t end_ = 0;    // the end of the data read
  bool at_eof_ = false;
  char permissions_[5] = {};
};

#endif  // BASE_PROC_MAPS_H_
