#include "riegeli/reader.h"

#include <algorithm>
#include <cstring>

#include "cloud_storage/client.h"

namespace riegeli {
namespace {
constexpr size_t kChunkSize = 1 << 16;
}  // namespace

Reader::~Reader() = default;

bool Reader::Fail(absl::Status status) {
  if (status_.ok()) status_ = std::move(status);
  return false;
}

bool Reader::Pull() {
  if (!status_.ok() || closed_) return false;
  if (position_ < buffer_.size()) return true;
  if (at_end_) return false;
  buffer_.resize(kChunkSize);
  position_ = 0;
  absl::StatusOr<size_t> n = ReadSome(buffer_.data(), buffer_.size());
  if (!n.ok()) {
    buffer_.clear();
    return Fail(n.status());
  }
  buffer_.resize(*n);
  if (*n == 0) {
    at_end_ = true;
    return false;
  }
  return true;
}

bool Reader::ReadAll(std::string* dest) {
  while (Pull()) {
    dest->append(buffer_, position_, std::string::npos);
    position_ = buffer_.size();
  }
  return ok() && !closed_;
}

bool Reader::ReadLine(std::string* line) {
  bool cut;
  return ReadLine(line, std::string::npos, &cut);
}

bool Reader::ReadLine(std::string* line, size_t max_length, bool* cut) {
  line->clear();
  return PassLine(line, max_length, cut);
}

bool Reader::SkipLine() {
  bool cut;
  return PassLine(nullptr, std::string::npos, &cut);
}

bool Reader::PassLine(std::string* line, size_t max_length, bool* cut) {
  *cut = false;
  size_t kept = 0;
  bool got_any = false;
  while (Pull()) {
    got_any = true;
    const char* start = buffer_.data() + position_;
    const size_t available = buffer_.size() - position_;
    const void* newline = std::memchr(start, '\n', available);
    const size_t length =
        newline != nullptr ? static_cast<const char*>(newline) - start : available;
    if (length > max_length - kept) {
      const size_t room = max_length - kept;
      if (line != nullptr) line->append(start, room);
      position_ += room;
      *cut = true;
      return true;
    }
    if (line != nullptr) line->append(start, length);
    kept += length;
    position_ += length;
    if (newline != nullptr) {
      ++position_;
      return true;
    }
  }
  return ok() && got_any;
}

bool Reader::VerifyEnd() {
  if (Pull()) {
    return Fail(absl::FailedPreconditionError("End of data expected"));
  }
  return ok();
}

bool Reader::Close() {
  if (!closed_) {
    closed_ = true;
    absl::Status close_status = CloseSource();
    if (!close_status.ok()) Fail(std::move(close_status));
  }
  return ok();
}

FileReader::FileReader(absl::string_view path, absl::string_view mode) {
  absl::Status opened = file::Open(path, mode, &file_, file::Defaults());
  if (!opened.ok()) Fail(std::move(opened));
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
  file_ = nullptr;
  return f->Close(file::Defaults());
}

absl::StatusOr<size_t> StringReader::ReadSome(char* dest, size_t size) {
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

std::unique_ptr<Reader> OpenReader(absl::string_view name) {
  if (cloud_storage::IsObjectName(name)) {
    return std::make_unique<CloudObjectReader>(name);
  }
  return std::make_unique<FileReader>(name, "r");
}

}  // namespace riegeli
