#include "util/task/status_builder.h"

#include "absl/strings/str_cat.h"
#include "base/logging.h"

namespace util {

namespace {

absl::Status WithMessage(const absl::Status& status, std::string message) {
  absl::Status result(status.code(), message);
  status.ForEachPayload([&](absl::string_view url, const absl::Cord& payload) {
    result.SetPayload(url, payload);
  });
  return result;
}

}  // namespace

StatusBuilder::StatusBuilder(absl::Status&& status, const char* file, int line)
    : file_(file), line_(line) {
  if (!status.ok()) record_ = std::make_unique<Record>(std::move(status));
}

StatusBuilder::StatusBuilder(const absl::Status& status, const char* file, int line)
    : file_(file), line_(line) {
  if (!status.ok()) record_ = std::make_unique<Record>(status);
}

StatusBuilder::~StatusBuilder() = default;

StatusBuilder& StatusBuilder::SetAppend() & {
  if (record_ != nullptr) record_->join = JoinStyle::kAppend;
  return *this;
}

StatusBuilder& StatusBuilder::SetPrepend() & {
  if (record_ != nullptr) record_->join = JoinStyle::kPrepend;
  return *this;
}

StatusBuilder& StatusBuilder::Log(int severity) & {
  if (record_ != nullptr) {
    record_->log = true;
    record_->severity = severity < 0 ? 0 : (severity > 3 ? 2 : severity);
  }
  return *this;
}

StatusBuilder::operator absl::Status() && {
  if (record_ == nullptr) return absl::OkStatus();
  std::unique_ptr<Record> record = std::move(record_);
  absl::Status status = std::move(record->status);
  const std::string extra = record->stream.str();
  if (!extra.empty()) {
    switch (record->join) {
      case JoinStyle::kAnnotate:
        status = AnnotateStatus(status, extra);
        break;
      case JoinStyle::kAppend:
        status = WithMessage(status, absl::StrCat(status.message(), extra));
        break;
      case JoinStyle::kPrepend:
        status = WithMessage(status, absl::StrCat(extra, status.message()));
        break;
    }
  }
  if (record->log) {
    ::base_logging::LogMessage(file_, line_, record->severity).stream()
        << status.ToString();
  }
  return status;
}

}  // namespace util
