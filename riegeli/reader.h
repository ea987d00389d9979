// Byte readers: files through the file layer, objects of the object store,
// and in-memory strings.
//
// A reader fails at most once: after the first failure every operation
// returns false and status() tells why. Reading the end of the data is not a
// failure.
//
// Thread-safety: a reader is used by one thread at a time.
#ifndef RIEGELI_READER_H_
#define RIEGELI_READER_H_

#include <cstddef>
#include <memory>
#include <string>
#include "absl/strings/string_view.h"

#include "absl/status/status.h"
#include "file/base/file.h"

namespace riegeli {

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader();

  bool ok() const { return status_.ok(); }
  const absl::Status& status() const { return status_; }

  // Appends everything up to the end of the data to `*dest`. Returns false
  // on failure.
  bool ReadAll(std::string* dest);

  // Reads the next line into `*line`: the bytes up to the next "\n", which is
  // consumed and not stored; a "\r" before it stays in the line. The last
  // line need not end in "\n". Returns false at the end of the data (with
  // ok() true) or on failure.
  bool ReadLine(std::string* line);

  // Reads the next line as ReadLine does, but keeps at most `max_length`
  // bytes of it, so that a line without end (a stream that never sends a
  // "\n") cannot exhaust memory. Of a longer line, `*line` receives the
  // first `max_length` bytes, `*cut` is set and the rest of the line stays
  // unread (SkipLine passes over it); otherwise `*cut` is cleared.
  bool ReadLine(std::string* line, size_t max_length, bool* cut);

  // Passes over the bytes up to and including the next "\n" without keeping
  // them. Returns false when no byte was left, or on failure.
  bool SkipLine();

  // Returns true when no byte is left; otherwise fails the reader with
  // FAILED_PRECONDITION and returns false.
  bool VerifyEnd();

  // Releases the source. Returns false when the reader failed before or the
  // source's close failed. A second call returns the same result.
  bool Close();

 protected:
  // Reads up to `size` bytes into `dest`. Returns the count, 0 at the end of
  // the data, or a failed status.
  virtual absl::StatusOr<size_t> ReadSome(char* dest, size_t size) = 0;
  // Releases the source; called once by Close.
  virtual absl::Status CloseSource() { return absl::OkStatus(); }
  // Records the first failure; returns false.
  bool Fail(absl::Status status);

 private:
  // Makes sure the buffer holds unread bytes; false at the end or on failure.
  bool Pull();
  // Moves past the next line and its "\n", appending at most `max_length`
  // of its bytes to `*line` unless it is null; stops after those bytes and
  // sets `*cut` when the line is longer.
  bool PassLine(std::string* line, size_t max_length, bool* cut);

  absl::Status status_;
  std::string buffer_;
  size_t position_ = 0;
  bool at_end_ = false;
  bool closed_ = false;
};

// Reads a file through the file layer (file::Open with file::Defaults()); its
// reads pass file::AllowPartialReadsOptions(), so a pass returns what one
// read brings. Every failure of the file layer (the open, a read or the
// close) becomes the reader's status unchanged: the layer's code and text,
// such as NOT_FOUND "open failed for <name>: No such file or directory".
class FileReader final : public Reader {
 public:
  explicit FileReader(absl::string_view path, absl::string_view mode = "r");
  ~FileReader() override;

 protected:
  absl::StatusOr<size_t> ReadSome(char* dest, size_t size) override;
  absl::Status CloseSource() override;

 private:
  File* file_ = nullptr;  // owned; ended with File::Close
};

// Reads from a string held by the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string contents) : contents_(std::move(contents)) {}

 protected:
  absl::StatusOr<size_t> ReadSome(char* dest, size_t size) override;

 private:
  std::string contents_;
  size_t position_ = 0;
};

// Reads an object of the object store ("kl://bucket/object"). A bad name or
// a failed fetch becomes the reader's status.
class CloudObjectReader final : public Reader {
 public:
  explicit CloudObjectReader(absl::string_view name);

 protected:
  absl::StatusOr<size_t> ReadSome(char* dest, size_t size) override;

 private:
  std::string contents_;
  size_t position_ = 0;
};

// Opens a CloudObjectReader for "kl://" names and a FileReader (mode "r")
// for every other name. Never null; check ok() for the outcome of the open.
std::unique_ptr<Reader> OpenReader(absl::string_view name);

}  // namespace riegeli

#endif  // RIEGELI_READER_H_
