// Log destinations, one per severity.
//
// A Logger receives complete, formatted log lines. The default logger of
// every severity writes to standard error. A line of severity s is handed to
// the loggers of s and of every lower severity that differs from it, so a
// logger installed for INFO sees every line.
//
// Thread-safety: GetLoggerForSeverity and SetLoggerForSeverity may be called
// from any thread; a Logger's Write may be called from several threads at
// once and must serialise itself.
#ifndef BASE_LOGGER_H_
#define BASE_LOGGER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include "absl/strings/string_view.h"

namespace base_logging {

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger() = default;

  // Writes one formatted line (ending in "\n"). `force_flush` asks that the
  // line reach its destination before the call returns.
  virtual void Write(bool force_flush, absl::string_view line) = 0;
  virtual void Flush() = 0;
  // Bytes written so far.
  virtual uint64_t LogSize() = 0;
};

// Returns the logger of `severity` (0..3). Never null.
Logger* GetLoggerForSeverity(int severity);

// Installs `logger` (not owned; must outlive its use) for `severity` and
// returns the previous one. Passing null restores the standard-error logger.
Logger* SetLoggerForSeverity(int severity, Logger* logger);

// Formats the prefix "Lmmdd hh:mm:ss.uuuuuu threadid file:line] " of a line.
std::string FormatLogPrefix(int severity, const char* file, int line);

}  // namespace base_logging

#endif  // BASE_LOGGER_H_
