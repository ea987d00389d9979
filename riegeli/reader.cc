/*
 * Reader keeps one private buffer that Pull refills in 64 KiB passes from the subclass's ReadSome.
 * Read, ReadAll, the line readers and VerifyEnd all consume bytes from that buffer through Pull. A
 * subclass supplies ReadSome, where a return of 0 marks the end and a failed status becomes the
 * reader's first and only failure, and may supply CloseSource and KnownSize. LimitingReader sits
 * in front of another reader and calls its public Read, so the bytes of a bounded read pass
 * through two buffers. OpenReader picks the subclass from the name.
 */
#include "riegeli/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "cloud_storage/client.h"
#include "file/localfile/localfile.h"
#include "tech/file/proto/types.pb.h"

namespace riegeli {
namespace {
constexpr size_t kChunkSize = 1 << 16;
}  // namespace

Reader::~Reader() = default;

bool Reader::Fail(absl::Status status) {
  // Only the first failure is kept; later ones are dropped, so status() tells the original cause.
  if (status_.ok()) status_ = std::move(status);
  return false;
}

bool Reader::Pull() {
  // Checked before the buffer, so a failed or closed reader yields nothing even while unread bytes
  // are still buffered.
  if (!status_.ok() || closed_) return false;
  if (position_ < buffer_.size()) return true;
  if (at_end_) return false;
  // Resizing first gives ReadSome a whole chunk of room; the resize after it trims the buffer to
  // what came, so buffer_.size() - position_ is always the unread count.
  buffer_.resize(kChunkSize);
  position_ = 0;
  absl::StatusOr<size_t> n = ReadSome(buffer_.data(), buffer_.size());
  if (!n.ok()) {
    buffer_.clear();
    return Fail(n.status());
  }
  buffer_.resize(*n);
  if (*n == 0) {
    // Stops Pull from calling ReadSome again once the source has reported its end.
    at_end_ = true;
    return false;
  }
  return true;
}

size_t Reader::Read(char* dest, size_t max_length) {
  if (max_length == 0 || !Pull()) return 0;
  const size_t n = std::min(max_length, buffer_.size() - position_);
  std::memcpy(dest, buffer_.data() + position_, n);
  position_ += n;
  return n;
}

bool Reader::ReadAll(std::string* dest, uint64_t max_size) {
  // The limiter reads this reader through its public Read; `bounded` is a Reader& so this member
  // function may reach the limiter's private buffer and take each pass whole.
  LimitingReader limited(*this, max_size);
  Reader& bounded = limited;
  while (bounded.Pull()) {
    dest->append(bounded.buffer_, bounded.position_, std::string::npos);
    // Marks the whole pass consumed, so the next Pull refills.
    bounded.position_ = bounded.buffer_.size();
  }
  // A failure of the limiter, whether the limit or this reader's own, is copied here so the caller
  // sees it in status().
  if (!bounded.ok()) return Fail(bounded.status());
  // A closed reader yields no bytes without failing; this turns that case into false.
  return ok() && !closed_;
}

bool Reader::ReadLine(std::string* line) {
  bool cut;
  return ReadLine(line, std::string::npos, &cut);
}

bool Reader::ReadLine(std::string* line, size_t max_length, bool* cut) {
  line->clear();
  uint64_t passed;
  return PassLine(line, max_length, cut, &passed);
}

bool Reader::SkipLine(uint64_t* length) {
  bool cut;
  uint64_t passed;
  const bool skipped = PassLine(nullptr, std::string::npos, &cut, &passed);
  if (length != nullptr) *length = passed;
  return skipped;
}

bool Reader::PassLine(std::string* line, size_t max_length, bool* cut, uint64_t* passed) {
  *cut = false;
  *passed = 0;
  size_t kept = 0;
  bool got_any = false;
  while (Pull()) {
    got_any = true;
    const char* start = buffer_.data() + position_;
    const size_t available = buffer_.size() - position_;
    const void* newline = std::memchr(start, '\n', available);
    const size_t length =
        newline != nullptr ? static_cast<const char*>(newline) - start : available;
    // With max_length npos the room stays near the maximum and no line is cut. Example: max_length
    // 5 and buffered "abcdefg\n": length 7 exceeds room 5, so "abcde" is kept, position_ stops at
    // "f" and cut is set.
    if (length > max_length - kept) {
      const size_t room = max_length - kept;
      if (line != nullptr) line->append(start, room);
      position_ += room;
      *passed += room;
      *cut = true;
      return true;
    }
    if (line != nullptr) line->append(start, length);
    // `kept` carries across passes, so a line split over two chunks is measured against max_length
    // as a whole.
    kept += length;
    *passed += length;
    position_ += length;
    if (newline != nullptr) {
      ++position_;
      return true;
    }
  }
  // Reaching the end after some bytes means a last line without "\n", which still counts; a
  // failure returns false even then.
  return ok() && got_any;
}

bool Reader::VerifyEnd() {
  // Pull is false both at the end and on failure; ok() tells which.
  if (Pull()) {
    return Fail(absl::FailedPreconditionError("End of data expected"));
  }
  return ok();
}

bool Reader::Close() {
  if (!closed_) {
    // Set before CloseSource so a second Close does not release the source again.
    closed_ = true;
    absl::Status close_status = CloseSource();
    if (!close_status.ok()) Fail(std::move(close_status));
  }
  return ok();
}

FileReader::FileReader() : refused_device_(file::localfile::InputDevice::kNone) {}

FileReader::FileReader(absl::string_view path, absl::string_view mode) : FileReader() {
  absl::Status opened = file::Open(path, mode, &file_, file::Defaults());
  if (!opened.ok()) Fail(std::move(opened));
}

std::unique_ptr<FileReader> FileReader::OpenLocalInput(absl::string_view path) {
  std::unique_ptr<FileReader> reader(new FileReader());
  absl::Status opened =
      file::localfile::OpenLocalInput(path, &reader->file_, &reader->refused_device_);
  if (!opened.ok()) reader->Fail(std::move(opened));
  return reader;
}

FileReader::~FileReader() {
  if (file_ != nullptr) file_->Close(file::Defaults()).IgnoreError();
}

absl::StatusOr<size_t> FileReader::ReadSome(char* dest, size_t size) {
  if (file_ == nullptr) return absl::FailedPreconditionError("File not open");
  // Passes may come back short; the reader asks again until a pass is empty.
  absl::Cord data;
  absl::Status read =
      file_->Read(&data, static_cast<int64_t>(size), file::AllowPartialReadsOptions());
  // A read at the end of the file reports OUT_OF_RANGE even with partial reads
  // allowed; with nothing delivered that is the end of the input, not a failure.
  if (absl::IsOutOfRange(read) && data.empty()) return 0;
  if (!read.ok()) return read;
  // Capped at `size` in case the layer delivers more; the loop walks the cord's chunks and stops
  // once n bytes are in `dest`.
  const size_t n = std::min(size, data.size());
  size_t copied = 0;
  for (absl::string_view chunk : data.Chunks()) {
    const size_t take = std::min(chunk.size(), n - copied);
    std::memcpy(dest + copied, chunk.data(), take);
    copied += take;
    if (copied == n) break;
  }
  return n;
}

absl::Status FileReader::CloseSource() {
  if (file_ == nullptr) return absl::OkStatus();
  File* f = file_;
  // Cleared before Close so the destructor and later reads find no open file.
  file_ = nullptr;
  return f->Close(file::Defaults());
}

absl::optional<uint64_t> FileReader::KnownSize() {
  if (file_ == nullptr) return absl::nullopt;
  tech::file::StatProto stat;
  if (!file_->Stat(&stat, file::Defaults()).ok() || !stat.has_length() || stat.length() < 0) {
    return absl::nullopt;
  }
  return static_cast<uint64_t>(stat.length());
}

absl::optional<uint64_t> FdReader::KnownSize() {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return absl::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

absl::StatusOr<size_t> FdReader::ReadSome(char* dest, size_t size) {
  ssize_t n;
  do {
    // A read interrupted by a signal is retried; errno is saved before the later calls run.
    n = ::read(fd_, dest, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int error = errno;
    return absl::Status(absl::ErrnoToStatusCode(error),
                        absl::StrCat(name_, ": ", std::strerror(error)));
  }
  return static_cast<size_t>(n);
}

absl::StatusOr<size_t> StringReader::ReadSome(char* dest, size_t size) {
  // At the end n is 0, which Pull takes as the end of the data.
  const size_t n = std::min(size, contents_.size() - position_);
  std::memcpy(dest, contents_.data() + position_, n);
  position_ += n;
  return n;
}

CloudObjectReader::CloudObjectReader(absl::string_view name) {
  absl::StatusOr<cloud_storage::ObjectName> parsed =
      cloud_storage::ParseObjectName(name);
  if (!parsed.ok()) {
    Fail(parsed.status());
    return;
  }
  // The whole object is fetched here; on failure contents_ stays empty and the recorded status
  // keeps Pull from calling ReadSome.
  cloud_storage::Client client;
  absl::StatusOr<std::string> contents = client.ReadObject(*parsed);
  if (!contents.ok()) {
    Fail(contents.status());
    return;
  }
  contents_ = *std::move(contents);
}

absl::StatusOr<size_t> CloudObjectReader::ReadSome(char* dest, size_t size) {
  const size_t n = std::min(size, contents_.size() - position_);
  std::memcpy(dest, contents_.data() + position_, n);
  position_ += n;
  return n;
}

absl::Status LimitingReader::Exceeded(absl::optional<uint64_t> known_size) {
  // Set on both paths so exceeded() separates the limit from the source's failures; KnownSize 10
  // with max_size_ 4 gives "Data of 10 bytes exceeds the limit of 4 bytes".
  exceeded_ = true;
  if (known_size.has_value()) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "Data of ", *known_size, " bytes exceeds the limit of ", max_size_, " bytes"));
  }
  return absl::ResourceExhaustedError(
      absl::StrCat("Data exceeds the limit of ", max_size_, " bytes"));
}

absl::StatusOr<size_t> LimitingReader::ReadSome(char* dest, size_t size) {
  // Runs once, at the first pass; kIgnored presets size_checked_ so the hint is never consulted.
  if (!size_checked_) {
    size_checked_ = true;
    const absl::optional<uint64_t> known = source_.KnownSize();
    if (known.has_value() && *known > max_size_) return Exceeded(known);
  }
  // With max_size_ 4: for "abcd" the passes deliver 4 bytes, then the probe reads nothing and 0
  // ends the data; for "abcde" the probe gets "e" and the read fails.
  if (delivered_ == max_size_) {
    // At the limit: the data may end here, or one byte more overflows it.
    char probe;
    if (source_.Read(&probe, 1) == 1) return Exceeded(absl::nullopt);
    if (!source_.ok()) return source_.status();
    return 0;
  }
  // Asks for no more than is left under the limit, so delivered_ never passes max_size_.
  const size_t n = source_.Read(dest, static_cast<size_t>(std::min<uint64_t>(
                                          size, max_size_ - delivered_)));
  // Zero bytes with the source still ok is its end, passed on as 0.
  if (n == 0 && !source_.ok()) return source_.status();
  delivered_ += n;
  return n;
}

std::unique_ptr<Reader> OpenReader(absl::string_view name) {
  if (cloud_storage::IsObjectName(name)) {
    return std::make_unique<CloudObjectReader>(name);
  }
  return std::make_unique<FileReader>(name, "r");
}

}  // namespace riegeli
