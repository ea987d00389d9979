// Log severities: 0 INFO, 1 WARNING, 2 ERROR, 3 FATAL.
//
// A message goes to the destinations of its own severity and of every lower
// one, so whatever receives INFO sees every message. Severities reach the
// logging layer as plain ints too (a level chosen at run time, a flag value);
// NormalizeLogSeverity maps any int onto the four.
#ifndef BASE_LOG_SEVERITY_H_
#define BASE_LOG_SEVERITY_H_

namespace base_logging {

enum LogSeverity : int { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };
constexpr int kNumSeverities = 4;

// Below 0 is INFO; 4 and above is ERROR (not FATAL: an out-of-range level
// must never end the process).
constexpr LogSeverity NormalizeLogSeverity(int severity) {
  return severity < INFO ? INFO : severity > FATAL ? ERROR : static_cast<LogSeverity>(severity);
}

// "INFO", "WARNING", "ERROR", "FATAL"; "UNKNOWN" for any other value.
constexpr const char* LogSeverityName(int severity) {
  switch (severity) {
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case FATAL:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

// The first letter of a log line: 'I', 'W', 'E' or 'F'; a value outside 0..3
// is shown as the severity it normalises to.
constexpr char LogSeverityLetter(int severity) {
  return "IWEF"[NormalizeLogSeverity(severity)];
}

}  // namespace base_logging

#endif  // BASE_LOG_SEVERITY_H_
