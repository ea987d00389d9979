// Test helper: records every log entry sent while it is alive.
//
//   base_logging::LogCapture capture;
//   LOG(WARNING) << "x";
//   ASSERT_EQ(capture.entries().size(), 1u);
//   EXPECT_EQ(capture.entries()[0].message, "x");
//
// For tests only. Several captures may be alive at once; each sees every
// entry (of every severity) sent while it is registered.
#ifndef BASE_LOG_CAPTURE_H_
#define BASE_LOG_CAPTURE_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/log_entry.h"
#include "base/log_severity.h"
#include "base/log_sink.h"

namespace base_logging {

class LogCapture : public LogSink {
 public:
  // A copy of what a sink sees of one entry.
  struct Entry {
    LogSeverity severity;
    absl::Time timestamp;
    pid_t tid;
    std::string file;      // source_filename()
    std::string basename;  // source_basename()
    int line;
    int verbosity;
    std::string text;     // text_message_with_prefix_and_newline()
    std::string message;  // text_message()
    size_t prefix_length;
    std::string stacktrace;
  };

  LogCapture() { AddLogSink(this); }
  ~LogCapture() override { RemoveLogSink(this); }

  void Send(const LogEntry& entry) override {
    absl::MutexLock lock(&mu_);
    entries_.push_back(Entry{entry.severity(), entry.timestamp(), entry.tid(),
                             std::string(entry.source_filename()),
                             std::string(entry.source_basename()), entry.source_line(),
                             entry.verbosity(),
                             std::string(entry.text_message_with_prefix_and_newline()),
                             std::string(entry.text_message()), entry.prefix_length(),
                             std::string(entry.stacktrace())});
  }

  std::vector<Entry> entries() const {
    absl::MutexLock lock(&mu_);
    return entries_;
  }

  // The messages (without prefix and newline) captured so far, in order.
  std::vector<std::string> messages() const {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> messages;
    for (const Entry& entry : entries_) messages.push_back(entry.message);
    return messages;
  }

  // The entries written from one of the source files `basenames`
  // ("root.cc"), as "<severity letter> <message>" ("W [vantrix] ..."), in
  // order: the form of base_testing::LogLinesFrom for a child's standard
  // error.
  std::vector<std::string> LinesFrom(const std::vector<std::string>& basenames) const {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> lines;
    for (const Entry& entry : entries_) {
      for (const std::string& basename : basenames) {
        if (entry.basename != basename) continue;
        lines.push_back(std::string(1, LogSeverityLetter(entry.severity)) + " " + entry.message);
        break;
      }
    }
    return lines;
  }

  void Clear() {
    absl::MutexLock lock(&mu_);
    entries_.clear();
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace base_logging

#endif  // BASE_LOG_CAPTURE_H_
