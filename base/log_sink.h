// Log sinks: destinations that receive every log entry.
//
//   class CountingSink : public base_logging::LogSink {
//    public:
//     void Send(const base_logging::LogEntry& entry) override { ++count_; }
//    private:
//     std::atomic<int> count_{0};
//   };
//   CountingSink sink;
//   base_logging::AddLogSink(&sink);
//   ...
//   base_logging::RemoveLogSink(&sink);
//
// Every entry that passes the minimum level (the `minloglevel` flag) is sent
// to every registered sink, in the logging thread, whatever its severity; a
// sink filters for itself. Standard error is not a sink: the logging layer
// writes it itself according to `logtostderr`, `alsologtostderr` and
// `stderrthreshold` (base/logging.h).
//
// Thread-safety: the registry functions may be called from any thread. Send
// and Flush may run in several threads at once and must serialise
// themselves. A sink must not add or remove sinks from inside Send or Flush;
// whatever a sink logs from inside Send goes to standard error only.
#ifndef BASE_LOG_SINK_H_
#define BASE_LOG_SINK_H_

#include "base/log_entry.h"

namespace base_logging {

class LogSink {
 public:
  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  virtual ~LogSink() = default;

  // Receives one entry. The entry and its text are valid only during the
  // call. For a FATAL entry, Flush follows once every sink has had Send,
  // and then the process ends.
  virtual void Send(const LogEntry& entry) = 0;

  // Makes what was sent durable (or at least handed on). Default: nothing.
  virtual void Flush() {}
};

// Registers `sink` (not owned; it must stay alive until removed). Adding a
// sink that is registered already is a fatal error.
void AddLogSink(LogSink* sink);

// Unregisters `sink`. When this returns, no thread is inside its Send or
// Flush and none will enter them again. Removing a sink that is not
// registered is a fatal error.
void RemoveLogSink(LogSink* sink);

// Calls Flush on every registered sink.
void FlushLogSinks();

}  // namespace base_logging

#endif  // BASE_LOG_SINK_H_
