// The file layer: open files through the file system that serves a path.
//
// File systems (back ends) register a FileFactory under a path prefix from a
// static initialiser; file::Open finds the factory with the longest matching
// prefix. A path with no registered prefix and no "scheme://" goes to the
// local file system (registered under "/").
//
// Thread-safety: registration and look-up may run on any thread. A File is
// used by one thread at a time and belongs to its opener.
#ifndef FILE_BASE_FILE_H_
#define FILE_BASE_FILE_H_

#include <cstddef>
#include <memory>
#include <string>
#include "absl/strings/string_view.h"

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "file/base/fileops.h"
#include "file/base/options.pb.h"

// An open file. Destroying a File that was not closed closes it and drops
// the result; call Close to learn whether buffered data reached the disk.
class File {
 public:
  explicit File(std::string name) : name_(std::move(name)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() = default;

  // Reads up to `size` bytes at the current position into `buffer`. Returns
  // the number of bytes read, 0 at the end of the file, or a failed status.
  virtual absl::StatusOr<size_t> Read(void* buffer, size_t size) = 0;

  // Writes all of `data` at the current position. Returns OK or the first
  // failure.
  virtual absl::Status Write(absl::string_view data) = 0;

  // Flushes and closes the file. Returns OK, or the failure of the flush or
  // close. REQUIRES: called at most once; no other call follows it.
  virtual absl::Status Close(const file::Options& options) = 0;

  // The path the file was opened with.
  const std::string& filename() const { return name_; }

 private:
  std::string name_;
};

// A file system back end.
class FileFactory {
 public:
  FileFactory() = default;
  FileFactory(const FileFactory&) = delete;
  FileFactory& operator=(const FileFactory&) = delete;
  virtual ~FileFactory() = default;

  // Opens `path` with an fopen-style `mode` ("r", "w", "a"). Returns the open
  // file or a failed status (missing file, refused path, bad mode).
  virtual absl::StatusOr<std::unique_ptr<File>> Open(
      absl::string_view path, absl::string_view mode,
      const file::Options& options) = 0;

  // Removes the file at `path`. Returns NOT_FOUND when there is none.
  virtual absl::Status Delete(absl::string_view path,
                              const file::Options& options) = 0;

  // Registers `factory` (never destroyed) for paths beginning with `prefix`.
  // A second registration of a prefix replaces the first.
  static void Register(absl::string_view prefix, FileFactory* factory);

  // Returns the factory that serves `path`, or null when none does.
  static FileFactory* ForPath(absl::string_view path);
};

namespace file {

// Opens `path` through the file system that serves it. Returns the open file,
// or a failed status: UNIMPLEMENTED when no file system serves the path, or
// the back end's failure.
absl::StatusOr<std::unique_ptr<File>> Open(absl::string_view path,
                                           absl::string_view mode,
                                           const Options& options);

// Removes the file at `path`.
absl::Status Delete(absl::string_view path, const Options& options);

// Reads the whole file at `path` into `*contents`.
absl::Status GetContents(absl::string_view path, std::string* contents,
                         const Options& options);

// Creates or empties the file at `path` and writes `contents` to it; the
// status of the close is part of the result.
absl::Status SetContents(absl::string_view path, absl::string_view contents,
                         const Options& options);

}  // namespace file

#endif  // FILE_BASE_FILE_H_
