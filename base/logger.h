// Per-severity log destinations.
//
// A Logger receives the complete, formatted lines (prefix and newline
// included) of one severity and of every higher one: a logger installed for
// WARNING sees WARNING, ERROR and FATAL lines. Each installed logger is
// reached through a log sink (base/log_sink.h), so it receives exactly what
// sinks receive; standard error is not a Logger and is not affected by what
// is installed here.
//
// This is the least form of the log-file destinations: until log files
// exist, a severity has no logger unless one is installed here, and the
// log-files switch is only recorded.
//
// Thread-safety: every function may be called from any thread. A Logger's
// Write may be called from several threads at once and must serialise
// itself.
#ifndef BASE_LOGGER_H_
#define BASE_LOGGER_H_

#include <cstdint>

#include "absl/strings/string_view.h"

namespace base_logging {

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger() = default;

  // Writes one formatted line (ending in "\n"). `force_flush` asks that the
  // line reach its destination before the call returns; it is set for lines
  // above the `logbuflevel` flag.
  virtual void Write(bool force_flush, absl::string_view line) = 0;
  virtual void Flush() = 0;
  // Bytes written so far.
  virtual uint64_t LogSize() = 0;
};

// Returns the logger installed for `severity` (0..3), or null when none is.
Logger* GetLoggerForSeverity(int severity);

// Installs `logger` (not owned; it must stay alive until it is replaced) for
// `severity` (0..3) and returns the previous one, or null. Null removes the
// severity's logger. A severity outside 0..3 installs nothing and returns
// null.
Logger* SetLoggerForSeverity(int severity, Logger* logger);

// The log-files switch: off while `--logtostderr` is on (its flag sets it).
void SetLogFilesEnabled(bool enabled);
bool LogFilesEnabled();

}  // namespace base_logging

#endif  // BASE_LOGGER_H_
