/*
 * Routes messages from the protobuf library into the project's logging, mapping each protobuf
 * level to a logging severity. The handler is installed once, by a module initializer.
 */
#include "base/protobuf_log_handler.h"

#include <string>

#include "base/logging.h"
#include "base/quorixinit.h"
#include "google/protobuf/stubs/logging.h"

namespace {

void RouteProtobufMessage(google::protobuf::LogLevel level, const char* filename, int line,
                          const std::string& message) {
  // A level outside the four cases below keeps ERROR.
  int severity = base_logging::ERROR;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      severity = base_logging::INFO;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      severity = base_logging::WARNING;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      severity = base_logging::ERROR;
      break;
    case google::protobuf::LOGLEVEL_FATAL:
      severity = base_logging::FATAL;
      break;
  }
  // The library passes its own __FILE__, which outlives the message.
  base_logging::LogMessage(filename, line, severity) << message;
}

}  // namespace

void InstallProtobufLogHandler() {
  // The static's initializer runs the install only on the first call, so later calls do nothing.
  [[maybe_unused]] static const bool installed =
      (google::protobuf::SetLogHandler(&RouteProtobufMessage), true);
}

REGISTER_MODULE_INITIALIZER(protobuf_log_handler, { InstallProtobufLogHandler(); });
