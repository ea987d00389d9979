// One log message as the logging layer hands it to sinks and hooks.
//
// The text is the complete line: the prefix
//   "Lmmdd hh:mm:ss.uuuuuu threadid file:line] "
// (L one of I, W, E, F; the time in UTC until the logging library is
// initialised and in local time afterwards; the Linux thread id; the base
// name of the source file), the message, and one "\n". The views below all
// point into that one buffer.
//
// An entry lives only for the duration of the call it is passed to
// (LogSink::Send, the fatal-message hook): a sink that keeps anything copies
// it. Entries are made only by the logging layer.
#ifndef BASE_LOG_ENTRY_H_
#define BASE_LOG_ENTRY_H_

#include <sys/types.h>

#include <cstddef>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/log_severity.h"

namespace base_logging {

class LogMessage;
namespace internal {
struct LogMessageData;
}  // namespace internal

class LogEntry {
 public:
  // verbosity() of a line that was not written by VLOG.
  static constexpr int kNoVerbosityLevel = -1;

  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;

  // INFO, WARNING, ERROR or FATAL (a quiet fatal is FATAL too).
  LogSeverity severity() const { return severity_; }
  // When the log statement began.
  absl::Time timestamp() const { return timestamp_; }
  // Linux thread id of the logging thread.
  pid_t tid() const { return tid_; }

  // The location shown in the prefix: the statement's own, or the one set
  // with LogMessage::AtLocation. The file name is the full name as given
  // (normally __FILE__); the base name is the part after its last '/'.
  absl::string_view source_filename() const { return source_filename_; }
  absl::string_view source_basename() const { return source_basename_; }
  int source_line() const { return source_line_; }

  // The VLOG level of the line, or kNoVerbosityLevel.
  int verbosity() const { return verbosity_; }

  // The whole line: prefix, message and newline. The bytes are followed by a
  // NUL that the view does not include, so the _c_str form may be handed to
  // C interfaces.
  absl::string_view text_message_with_prefix_and_newline() const { return text_; }
  const char* text_message_with_prefix_and_newline_c_str() const { return text_.data(); }
  absl::string_view text_message_with_prefix() const {
    return text_.substr(0, text_.size() - 1);
  }
  absl::string_view text_message_with_newline() const { return text_.substr(prefix_length_); }
  absl::string_view text_message() const {
    return text_.substr(prefix_length_, text_.size() - prefix_length_ - 1);
  }
  // Bytes of the prefix, up to and including the blank after "]".
  size_t prefix_length() const { return prefix_length_; }

  // For a FATAL entry (not a quiet one): the stack of the failing thread as
  // text, "Stack trace:\n" and one line per frame. Empty otherwise.
  absl::string_view stacktrace() const { return stacktrace_; }

 private:
  friend class LogMessage;
  friend struct internal::LogMessageData;
  LogEntry() = default;

  LogSeverity severity_ = INFO;
  absl::Time timestamp_;
  pid_t tid_ = 0;
  absl::string_view source_filename_;
  absl::string_view source_basename_;
  int source_line_ = 0;
  int verbosity_ = kNoVerbosityLevel;
  absl::string_view text_;
  size_t prefix_length_ = 0;
  absl::string_view stacktrace_;
};

}  // namespace base_logging

#endif  // BASE_LOG_ENTRY_H_
