// Log files: one per severity, and the per-severity log destinations.
//
// Once logging is set up (base_logging::Initialize, base/logging.h), every
// severity has a log file, created at its first line in the first usable
// log directory (base/log_file_flags.h) as
//   <dir>/<program>.<host>.<user>.log.<SEVERITY>.<yyyymmdd-hhmmss>.<pid>
// with a six-line header, and a relative symbolic link <dir>/<program>.<SEVERITY>
// to it (also an absolute one under `--log_link`). A line goes to the file
// of its own severity and of every lower one, so the INFO file holds every
// line. Lines are buffered and flushed after `--logbufsecs` seconds or
// 1,000,000 bytes, and at once above `--logbuflevel`. A file of
// `--max_log_size` MiB or more is closed and a new one begun (not within a
// second of its creation). With `--stop_logging_if_full_disk`, lines are
// dropped from a full disk until the next flush time. `--logtostderr`
// switches the files off (and on again when it is cleared).
//
// A severity's destination is a Logger; another one may be installed in
// place of the file (to move the writing to another thread, or to capture
// lines in a test):
//
//   Logger* file = GetLoggerForSeverity(INFO, /*create=*/true);
//   SetLoggerForSeverity(INFO, new QueueingLogger(file));  // owned from now on
//
// Ownership: a Logger installed with SetLoggerForSeverity is owned by the
// logging layer and deleted when it is replaced, unless it was handed out
// by GetLoggerForSeverity (which file destinations always are). A caller
// that keeps ownership of its own Logger calls GetLoggerForSeverity right
// after installing it.
//
// Thread-safety: every function may be called from any thread. A Logger's
// Write may be called from several threads at once and must serialise
// itself.
#ifndef BASE_LOGGER_H_
#define BASE_LOGGER_H_

#include <cstdint>

namespace base_logging {

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger() = default;

  // Appends one formatted line (`length` bytes, ending in "\n") of a message
  // made at `timestamp` (seconds since the epoch). `force_flush` asks that
  // the line reach its destination before the call returns; it is set for
  // lines above `--logbuflevel`.
  virtual void Write(bool force_flush, int64_t timestamp, const char* message,
                     uint32_t length) = 0;
  virtual void Flush() = 0;
  // Bytes written to the current destination (a log file: since it was
  // begun, header included).
  virtual uint32_t LogSize() = 0;
  // A further operation that wrappers inherit; it does nothing here.
  virtual void Reserved() {}
};

// The destination of `severity` (below 0 INFO, above 3 ERROR), or null.
// With `create`, the severity's log file destination is made when there is
// none and log files are on. The Logger returned is handed out: it stays
// valid until the process ends and is never deleted by this layer.
Logger* GetLoggerForSeverity(int severity, bool create);

// Installs `logger` as the destination of `severity` (null removes it). A
// Logger earlier returned by GetLoggerForSeverity goes back in as it was;
// any other is owned from now on (see the top of this file).
void SetLoggerForSeverity(int severity, Logger* logger);

// The log-files switch (on at first), which `--logtostderr` sets. Once
// logging is set up, turning it on registers the four destinations and
// turning it off unregisters them.
void SetLogFilesEnabled(bool enabled);
bool LogFilesEnabled();

// Makes and registers the four severities' destinations, unless log files
// are off. Called once, by base_logging::Initialize.
void RegisterLogFileSinks();

// Flushes the buffered lines of the four log files without taking their
// locks: for a dying process, in which another thread may hold one. Does
// nothing while log files are off.
void FlushAllLogFiles();

}  // namespace base_logging

#endif  // BASE_LOGGER_H_
