/*
 * Buffers output for a destination that subclasses supply, and keeps only the first failure.
 * FileWriter writes to a replacement file that takes the name only when Close commits it.
 * CloudObjectWriter holds everything in memory and uploads it at Close. An exception from the
 * destination marks the writer failed and abandons the destination before the exception passes on.
 */
#include "riegeli/writer.h"

#include "cloud_storage/client.h"

namespace riegeli {

Writer::~Writer() = default;

bool Writer::Fail(absl::Status status) {
  if (status_.ok()) status_ = std::move(status);
  return false;
}

bool Writer::Write(absl::string_view data) {
  if (!status_.ok()) return false;
  if (closed_) return Fail(absl::FailedPreconditionError("Writer is closed"));
  try {
    // Suppose 10 bytes are buffered and data does not fit. Those 10 bytes are flushed first. Data
    // of at least kBufferSize then goes straight to the destination, and smaller data starts the
    // emptied buffer.
    if (buffer_.size() + data.size() > kBufferSize) {
      if (!Flush()) return false;
      if (data.size() >= kBufferSize) {
        absl::Status status = WriteToDestination(data);
        return status.ok() || Fail(std::move(status));
      }
    }
    buffer_.append(data.data(), data.size());
  } catch (...) {
    AbandonAfterException();
    throw;
  }
  return true;
}

bool Writer::Flush() {
  if (buffer_.empty()) return status_.ok();
  absl::Status status = WriteToDestination(buffer_);
  buffer_.clear();
  return status.ok() || Fail(std::move(status));
}

bool Writer::Close() {
  if (closed_) return ok();
  // Set first, so a second Close returns the first result without flushing or closing again.
  closed_ = true;
  try {
    if (ok()) Flush();
    if (ok()) {
      absl::Status status = CloseDestination();
      // Ended either way: a failed close drops what was written itself.
      destination_ended_ = true;
      if (!status.ok()) Fail(std::move(status));
      return ok();
    }
  } catch (...) {
    AbandonAfterException();
    throw;
  }
  // This is reached after an earlier failure or a failed flush: the destination is abandoned,
  // never closed.
  std::string().swap(buffer_);
  EndDestination();
  return false;
}

void Writer::EndDestination() {
  // The flag, also set by a close, makes AbandonDestination run at most once, and never after
  // CloseDestination.
  if (destination_ended_) return;
  destination_ended_ = true;
  AbandonDestination();
}

void Writer::AbandonAfterException() {
  closed_ = true;
  // No message: making one could throw again.
  if (status_.ok()) status_ = absl::Status(absl::StatusCode::kResourceExhausted, "");
  std::string().swap(buffer_);
  EndDestination();
}

// Subclass destructors call this themselves, because by the time the base destructor runs, a
// subclass override of AbandonDestination is no longer dispatched to.
void Writer::AbandonInDestructor() { EndDestination(); }

FileWriter::FileWriter(absl::string_view path) {
  absl::Status opened = file::OpenReplacement(path, &replacement_, file::Defaults());
  if (!opened.ok()) Fail(std::move(opened));
}

FileWriter::~FileWriter() { AbandonInDestructor(); }

absl::Status FileWriter::WriteToDestination(absl::string_view data) {
  if (replacement_ == nullptr) return absl::FailedPreconditionError("File not open");
  return replacement_->file()->Write(absl::Cord(data), nullptr, file::Defaults());
}

absl::Status FileWriter::CloseDestination() {
  if (replacement_ == nullptr) return absl::FailedPreconditionError("File not open");
  // Commit syncs the new file to the device before it takes the name, so
  // that a closed file is a durable one.
  const absl::Status committed = replacement_->Commit(file::Defaults());
  replacement_.reset();
  return committed;
}

void FileWriter::AbandonDestination() { replacement_.reset(); }

CloudObjectWriter::CloudObjectWriter(absl::string_view name) : name_(name) {
  absl::StatusOr<cloud_storage::ObjectName> parsed =
      cloud_storage::ParseObjectName(name);
  // The name is checked here so that a malformed name fails before anything is buffered.
  if (!parsed.ok()) Fail(parsed.status());
}

CloudObjectWriter::~CloudObjectWriter() { AbandonInDestructor(); }

absl::Status CloudObjectWriter::WriteToDestination(absl::string_view data) {
  contents_.append(data.data(), data.size());
  return absl::OkStatus();
}

absl::Status CloudObjectWriter::CloseDestination() {
  absl::StatusOr<cloud_storage::ObjectName> parsed =
      cloud_storage::ParseObjectName(name_);
  if (!parsed.ok()) return parsed.status();
  cloud_storage::Client client;
  absl::Status status = client.WriteObject(*parsed, contents_);
  std::string().swap(contents_);
  return status;
}

void CloudObjectWriter::AbandonDestination() { std::string().swap(contents_); }

std::unique_ptr<Writer> OpenWriter(absl::string_view name) {
  if (cloud_storage::IsObjectName(name)) {
    return std::make_unique<CloudObjectWriter>(name);
  }
  return std::make_unique<FileWriter>(name);
}

}  // namespace riegeli
