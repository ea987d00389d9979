// Byte readers: files through the file layer, objects of the object store,
// open file descriptors and in-memory strings, and a reader that bounds
// another.
//
// A reader fails at most once: after the first failure every operation
// returns false and status() tells why. Reading the end of the data is not a
// failure.
//
// Thread-safety: a reader is used by one thread at a time.
#ifndef RIEGELI_READER_H_
#define RIEGELI_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "absl/strings/string_view.h"

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/optional.h"
#include "file/base/file.h"

namespace file::localfile {
enum class InputDevice;  // file/localfile/localfile.h
}  // namespace file::localfile

namespace riegeli {

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader();

  bool ok() const { return status_.ok(); }
  const absl::Status& status() const { return status_; }

  // Copies up to `max_length` of the next bytes to `dest` and returns how
  // many it copied: at least 1 while data is left, 0 at the end of the data
  // or on failure (see ok()).
  size_t Read(char* dest, size_t max_length);

  // Appends everything up to the end of the data to `*dest` when the data
  // holds at most `max_size` bytes. Otherwise fails with RESOURCE_EXHAUSTED
  // (see LimitingReader) after reading no more than `max_size` bytes and
  // one buffer beyond, or none when KnownSize() is larger already; `*dest`
  // then holds a part of the data. Returns false on failure.
  bool ReadAll(std::string* dest, uint64_t max_size);

  // The length of the whole data as the source reports it before it is
  // read (a file's length from its stat, a string's size), or nullopt when
  // the source cannot tell. Only a hint: a file may grow while it is read,
  // and a /proc file reports 0 however much it yields.
  virtual absl::optional<uint64_t> KnownSize() { return absl::nullopt; }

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
  // them; `*length`, when given, receives how many bytes the line held (its
  // "\n" not counted). Returns false when no byte was left, or on failure.
  bool SkipLine(uint64_t* length = nullptr);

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
  // sets `*cut` when the line is longer. `*passed` gets the bytes passed.
  bool PassLine(std::string* line, size_t max_length, bool* cut, uint64_t* passed);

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

  // A reader of the local file `path` opened as an input
  // (file::localfile::OpenLocalInput): what the file is, is judged on a
  // descriptor whose open runs no driver's open, a device is refused there
  // without being opened, and what is read is the very file judged,
  // whatever the name leads to meanwhile. The open's failure is the
  // reader's status, in the file layer's words; refused_device() tells a
  // device refused. Never null.
  static std::unique_ptr<FileReader> OpenLocalInput(absl::string_view path);

  // The kind of device that OpenLocalInput refused; kNone otherwise.
  file::localfile::InputDevice refused_device() const { return refused_device_; }

  // The length the open file's stat reports, when it reports one.
  absl::optional<uint64_t> KnownSize() override;

 protected:
  absl::StatusOr<size_t> ReadSome(char* dest, size_t size) override;
  absl::Status CloseSource() override;

 private:
  FileReader();  // unopened, for OpenLocalInput

  File* file_ = nullptr;  // owned; ended with File::Close
  file::localfile::InputDevice refused_device_;
};

// Reads a file descriptor the caller opened (standard input, say), which
// stays the caller's: Close does not close it. A failed read(2) fails the
// reader with "<name>: <system text>".
class FdReader final : public Reader {
 public:
  FdReader(int fd, absl::string_view name) : fd_(fd), name_(name) {}

  // The length fstat(2) reports for a regular file; nullopt otherwise.
  absl::optional<uint64_t> KnownSize() override;

 protected:
  absl::StatusOr<size_t> ReadSome(char* dest, size_t size) override;

 private:
  const int fd_;
  const std::string name_;
};

// Reads from a string held by the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string contents) : contents_(std::move(contents)) {}

  absl::optional<uint64_t> KnownSize() override { return contents_.size(); }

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

  // The object is fetched whole when the reader opens.
  absl::optional<uint64_t> KnownSize() override { return contents_.size(); }

 protected:
  absl::StatusOr<size_t> ReadSome(char* dest, size_t size) override;

 private:
  std::string contents_;
  size_t position_ = 0;
};

// Reads another reader and fails, with RESOURCE_EXHAUSTED, as soon as that
// reader holds more than `max_size` bytes: the bounded form of every whole
// read through a reader, so that a source without end (a device, a /proc file, a pipe whose
// writer never stops, an endless object) costs at most `max_size` bytes.
//
//   LimitingReader limited(source, kMaxBytes);
//   std::string all;
//   while (size_t n = limited.Read(buffer, sizeof(buffer))) all.append(buffer, n);
//   if (limited.exceeded()) ...;    // more than kMaxBytes
//   else if (!limited.ok()) ...;    // the source's own failure
//
// Exactly `max_size` bytes followed by the end pass; the first byte beyond
// fails the reader (the source reads one buffer ahead to find out). When the
// source's KnownSize() is larger than `max_size`, the first read fails
// without reading anything (unless made with SizeHint::kIgnored). A
// failure of the source becomes this reader's status unchanged.
class LimitingReader final : public Reader {
 public:
  // What a source's KnownSize() above the limit does: fail the first read
  // (kRefused), or nothing (kIgnored): the source is read up to the limit
  // like any other, for a caller whose reading may stop before the limit
  // and must then have the outcome it would have without the limit.
  enum class SizeHint { kRefused, kIgnored };

  // `source` is not owned and must outlive this reader.
  LimitingReader(Reader& source, uint64_t max_size, SizeHint size_hint = SizeHint::kRefused)
      : source_(source), max_size_(max_size), size_checked_(size_hint == SizeHint::kIgnored) {}

  // True when the reader failed because the source holds more than
  // `max_size` bytes.
  bool exceeded() const { return exceeded_; }

  absl::optional<uint64_t> KnownSize() override { return source_.KnownSize(); }

 protected:
  absl::StatusOr<size_t> ReadSome(char* dest, size_t size) override;

 private:
  absl::Status Exceeded(absl::optional<uint64_t> known_size);

  Reader& source_;
  const uint64_t max_size_;
  uint64_t delivered_ = 0;
  bool size_checked_ = false;
  bool exceeded_ = false;
};

// Opens a CloudObjectReader for "kl://" names and a FileReader (mode "r")
// for every other name. Never null; check ok() for the outcome of the open.
std::unique_ptr<Reader> OpenReader(absl::string_view name);

}  // namespace riegeli

#endif  // RIEGELI_READER_H_
