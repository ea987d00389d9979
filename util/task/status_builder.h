// StatusBuilder: hands a failed status on from the point that received it.
//
//   absl::Status s = ReadSomething();
//   if (!s.ok()) return util::StatusBuilder(std::move(s), __FILE__, __LINE__);
//
// or, with the macros of util/task/status_macros.h, RETURN_IF_ERROR(expr).
// A status handed on keeps its code and message exactly; text streamed into
// the builder is joined to the message ("; " by default) when converted.
//
// Thread-safety: a builder belongs to one thread.
#ifndef UTIL_TASK_STATUS_BUILDER_H_
#define UTIL_TASK_STATUS_BUILDER_H_

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "util/task/status.h"

namespace util {

class StatusBuilder {
 public:
  enum class JoinStyle { kAnnotate, kAppend, kPrepend };

  // An OK status makes no record and allocates nothing.
  StatusBuilder(absl::Status&& status, const char* file, int line);
  StatusBuilder(const absl::Status& status, const char* file, int line);
  StatusBuilder(StatusBuilder&&) = default;
  StatusBuilder& operator=(StatusBuilder&&) = default;
  StatusBuilder(const StatusBuilder&) = delete;
  StatusBuilder& operator=(const StatusBuilder&) = delete;
  ~StatusBuilder();

  bool ok() const { return record_ == nullptr; }

  // Appends the text form of `value` to the extra text. Does nothing on a
  // builder made from OK.
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (record_ != nullptr) record_->stream << value;
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  // How the extra text joins the message: "old; extra" (default), "oldextra"
  // or "extraold".
  StatusBuilder& SetAppend() &;
  StatusBuilder& SetPrepend() &;
  StatusBuilder&& SetAppend() && { return std::move(SetAppend()); }
  StatusBuilder&& SetPrepend() && { return std::move(SetPrepend()); }

  // Logs the finished status at `severity` (0 INFO .. 3 FATAL) on conversion.
  StatusBuilder& Log(int severity) &;
  StatusBuilder&& Log(int severity) && { return std::move(Log(severity)); }

  // The finished status; the builder is left empty (a second conversion
  // yields OK).
  operator absl::Status() &&;
  template <typename T>
  operator absl::StatusOr<T>() && {
    return absl::StatusOr<T>(std::move(*this).operator absl::Status());
  }

  const char* file() const { return file_; }
  int line() const { return line_; }

 private:
  struct Record {
    explicit Record(absl::Status s) : status(std::move(s)) {}
    absl::Status status;
    std::ostringstream stream;
    JoinStyle join = JoinStyle::kAnnotate;
    bool log = false;
    int severity = 0;
  };

  const char* file_;
  int line_;
  std::unique_ptr<Record> record_;
};

}  // namespace util

#endif  // UTIL_TASK_STATUS_BUILDER_H_
