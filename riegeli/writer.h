// Buffered byte writers: files through the file layer and objects of the
// object store.
//
// A writer fails at most once: after the first failure every operation
// returns false and status() tells why. Close() reports the first failure of
// the writer's whole life, including that of flushing and closing the file.
//
// Only a successful Close() puts what was written in place. A writer
// destroyed before Close() (an exception on the way, std::bad_alloc above
// all, or a caller that returns early) abandons its destination: a file
// keeps what it held and its new file is removed; an object is not written.
// Write() and Close() may throw what the memory allocator throws; after
// such an exception the writer has failed, its destination is abandoned,
// and it is only to be destroyed.
//
// Thread-safety: a writer is used by one thread at a time.
#ifndef RIEGELI_WRITER_H_
#define RIEGELI_WRITER_H_

#include <memory>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"

#include "absl/status/status.h"
#include "file/base/file.h"

namespace riegeli {

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Destroying a writer that was not closed abandons its destination.
  virtual ~Writer();

  bool ok() const { return status_.ok(); }
  const absl::Status& status() const { return status_; }

  // Appends `data`. Returns false on failure.
  bool Write(absl::string_view data);

  // Flushes buffered data and closes the destination. Returns true when
  // every write, the flush and the close succeeded. A second call returns
  // the same result.
  bool Close();

  // Fails the writer with `status` (unless it failed already) for a caller
  // that found its own content wrong: Close then drops what was written, as
  // after any failure (a file keeps what it held, an object is not written).
  void Cancel(absl::Status status) { Fail(std::move(status)); }

 protected:
  // Writes all of `data` to the destination.
  virtual absl::Status WriteToDestination(absl::string_view data) = 0;
  // Closes the destination, putting what was written in place; called once
  // by Close after the last flush.
  virtual absl::Status CloseDestination() = 0;
  // Drops the destination and what was written to it: after a failure, an
  // exception (also one out of CloseDestination), or from the destructor of
  // a writer that was not closed. Must not throw. Called at most once, and
  // never after CloseDestination has returned.
  virtual void AbandonDestination() = 0;
  bool Fail(absl::Status status);
  // Subclasses call this from their destructors: a writer not closed
  // abandons its destination.
  void AbandonInDestructor();

 private:
  bool Flush();

  // AbandonDestination, unless the destination has ended already.
  void EndDestination();
  // Fails the writer after an exception and abandons the destination,
  // without allocating (the exception may be std::bad_alloc).
  void AbandonAfterException();

  static constexpr size_t kBufferSize = 1 << 16;
  absl::Status status_;
  std::string buffer_;
  bool closed_ = false;             // Close ran, or an exception ended the writer
  bool destination_ended_ = false;  // CloseDestination or AbandonDestination ran
};

// Writes a whole new file through the file layer's replacement
// (file::OpenReplacement with file::Defaults()): the bytes go to a new file
// beside the name, and Close puts it in place once they have reached the
// device. A failure anywhere (the open, a write, the last flush, the close,
// the rename), or a writer destroyed without Close, leaves the file that
// had the name as it was and no new file; a pipe or a device at the name is
// written in place as a stream (file/localfile/local_replacement.h).
// Every failure of the file layer becomes the writer's status unchanged:
// the layer's code and text, such as NOT_FOUND "open failed for <name>: No
// such file or directory".
class FileWriter final : public Writer {
 public:
  explicit FileWriter(absl::string_view path);
  ~FileWriter() override;

 protected:
  absl::Status WriteToDestination(absl::string_view data) override;
  absl::Status CloseDestination() override;
  void AbandonDestination() override;

 private:
  std::unique_ptr<file::Replacement> replacement_;
};

// Writes an object of the object store ("kl://bucket/object"); the object
// is created when the writer closes, and only then: a writer destroyed
// without Close uploads nothing.
class CloudObjectWriter final : public Writer {
 public:
  explicit CloudObjectWriter(absl::string_view name);
  ~CloudObjectWriter() override;

 protected:
  absl::Status WriteToDestination(absl::string_view data) override;
  absl::Status CloseDestination() override;
  void AbandonDestination() override;

 private:
  std::string name_;
  std::string contents_;
};

// Opens a CloudObjectWriter for "kl://" names and a FileWriter for every
// other name. Never null; check ok() for the outcome of the open.
std::unique_ptr<Writer> OpenWriter(absl::string_view name);

}  // namespace riegeli

#endif  // RIEGELI_WRITER_H_
