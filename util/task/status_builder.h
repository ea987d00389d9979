// StatusBuilder: hands a failed status on from the point that received it.
//
//   absl::Status s = ReadSomething();
//   if (!s.ok()) return util::StatusBuilder(std::move(s), __FILE__, __LINE__);
//
// or, with the macros of util/task/status_macros.h, RETURN_IF_ERROR(expr).
// The status handed on keeps its code, message and payloads and records one
// more source location (the builder's file and line), so its trace reads
// from the failure outwards. Text streamed into the builder joins the message
// on conversion ("; " by default), and the finished status can be logged:
//
//   return util::StatusBuilder(std::move(s), __FILE__, __LINE__).LogEveryN(ERROR, 100)
//          << "while reading " << path;
//
// Cost: a builder made from OK allocates nothing and converts to OK; every
// option and the streamed text live in a record made only for a failure, and
// on a builder made from OK the setters and operator<< do nothing.
//
// Thread-safety: a builder belongs to one thread. The logging modes that keep
// state per source location (VLog, LogEveryN, LogEvery) share process-wide
// maps, each behind its own mutex.
#ifndef UTIL_TASK_STATUS_BUILDER_H_
#define UTIL_TASK_STATUS_BUILDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/log_sink.h"
#include "strings/ostringstream.h"
#include "util/task/status.h"

namespace util {

class StatusBuilder {
 public:
  // How streamed text joins the status message.
  enum class JoinStyle : int32_t { kAnnotate = 0, kAppend = 1, kPrepend = 2 };

  // An OK status makes no record, is not moved from and allocates nothing.
  // `file` must outlive the builder (normally __FILE__).
  // Inline: the OK path of a status check costs one comparison.
  StatusBuilder(absl::Status&& status, const char* file, int line)
      : line_(static_cast<uint32_t>(line)), file_(file) {
    if (ABSL_PREDICT_FALSE(!status.ok())) record_ = MakeRecord(std::move(status));
  }
  StatusBuilder(const absl::Status& status, const char* file, int line)
      : line_(static_cast<uint32_t>(line)), file_(file) {
    if (ABSL_PREDICT_FALSE(!status.ok())) record_ = MakeRecord(absl::Status(status));
  }
  StatusBuilder(absl::Status&& status, SourceLocation location = SourceLocation::current())
      : StatusBuilder(std::move(status), location.file, location.line) {}
  StatusBuilder(StatusBuilder&&) = default;
  StatusBuilder& operator=(StatusBuilder&&) = default;
  StatusBuilder(const StatusBuilder&) = delete;
  StatusBuilder& operator=(const StatusBuilder&) = delete;
  ~StatusBuilder() = default;

  bool ok() const { return record_ == nullptr; }

  // Appends the text form of `value` to the extra text.
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (record_ != nullptr) {
      if (!record_->stream.has_value()) record_->stream.emplace(&record_->stream_message);
      *record_->stream << value;
    }
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  // Join styles: "old; extra" (SetAnnotate, the default), "oldextra"
  // (SetAppend), "extraold" (SetPrepend). An empty extra text leaves the
  // message as it is in every style.
  StatusBuilder& SetAnnotate() &;
  StatusBuilder& SetAppend() &;
  StatusBuilder& SetPrepend() &;
  StatusBuilder&& SetAnnotate() && { return std::move(SetAnnotate()); }
  StatusBuilder&& SetAppend() && { return std::move(SetAppend()); }
  StatusBuilder&& SetPrepend() && { return std::move(SetPrepend()); }

  // Logging on conversion. Severities are 0 INFO, 1 WARNING, 2 ERROR,
  // 3 FATAL (ends the process after the line); below 0 logs as INFO, above 3
  // as ERROR. The line shows the builder's file and line.
  // Every conversion, at `severity`.
  StatusBuilder& Log(int severity) &;
  // At INFO, when verbose level `level` is on for the builder's file.
  StatusBuilder& VLog(int level) &;
  // The 1st, (n+1)th, (2n+1)th, ... conversion at the builder's source
  // location. An n below 1 is taken as 1 (every conversion).
  StatusBuilder& LogEveryN(int severity, int n) &;
  // The first conversion at the builder's source location, then at most one
  // per `period`.
  StatusBuilder& LogEvery(int severity, absl::Duration period) &;
  // Adds the current stack to the logged line.
  StatusBuilder& LogWithStackTrace() &;
  // The line goes to `sink` as well as its usual destinations, or only to
  // `sink`. `sink` must outlive the conversion.
  StatusBuilder& AlsoOutputToSink(base_logging::LogSink* sink) &;
  StatusBuilder& OnlyOutputToSink(base_logging::LogSink* sink) &;
  StatusBuilder&& Log(int severity) && { return std::move(Log(severity)); }
  StatusBuilder&& VLog(int level) && { return std::move(VLog(level)); }
  StatusBuilder&& LogEveryN(int severity, int n) && { return std::move(LogEveryN(severity, n)); }
  StatusBuilder&& LogEvery(int severity, absl::Duration period) && {
    return std::move(LogEvery(severity, period));
  }
  StatusBuilder&& LogWithStackTrace() && { return std::move(LogWithStackTrace()); }
  StatusBuilder&& AlsoOutputToSink(base_logging::LogSink* sink) && {
    return std::move(AlsoOutputToSink(sink));
  }
  StatusBuilder&& OnlyOutputToSink(base_logging::LogSink* sink) && {
    return std::move(OnlyOutputToSink(sink));
  }

  // The finished status: the extra text joined, logged as asked, the
  // builder's location recorded (only on a status that holds a message or
  // payloads, and only for a non-empty file name). The builder is left
  // empty: a second conversion yields OK.
  operator absl::Status() && {
    if (ABSL_PREDICT_TRUE(record_ == nullptr)) return absl::OkStatus();
    return std::move(*this).Finish();
  }
  template <typename T>
  operator absl::StatusOr<T>() && {
    return absl::StatusOr<T>(std::move(*this).operator absl::Status());
  }

  const char* file() const { return file_; }
  int line() const { return static_cast<int>(line_); }

 private:
  enum LoggingMode : int32_t { kNoLog = 0, kLog = 1, kVLog = 2, kLogEveryN = 3, kLogEveryPeriod = 4 };

  struct Record {
    explicit Record(absl::Status&& s) : status(std::move(s)) {}
    absl::Status status;
    int32_t logging_mode = kNoLog;
    int32_t severity = 0;
    int32_t verbose_level = 0;
    int32_t n = 0;
    absl::Duration period;
    std::string stream_message;
    std::optional<strings::OStringStream> stream;  // over stream_message
    base_logging::LogSink* sink = nullptr;
    JoinStyle join_style = JoinStyle::kAnnotate;
    bool log_stack_trace = false;
    bool sink_also = true;
  };

  static std::unique_ptr<Record> MakeRecord(absl::Status&& status);
  // The conversion of a builder that holds a record.
  absl::Status Finish() &&;
  // Whether the logging mode asks for a line at this conversion.
  bool ShouldLog(const Record& record) const;
  void LogStatus(const Record& record, const absl::Status& status) const;

  uint32_t line_;
  const char* file_;
  std::unique_ptr<Record> record_;
};

}  // namespace util

#endif  // UTIL_TASK_STATUS_BUILDER_H_
