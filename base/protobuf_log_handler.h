// Routes the protobuf library's own log messages (a failed required-field
// check of a parse, say) into the logging layer, so that they reach the log
// files and sinks with the usual line prefix instead of the library's own
// "[libprotobuf ...]" lines on standard error.
//
//   InstallProtobufLogHandler();
//   message.ParseFromString(bytes);  // "E0102 ... message_lite.cc:133] Can't parse ..."
//
// The library's INFO, WARNING, ERROR and FATAL become lines of the same
// severity, located at the library's source file and line; FATAL ends the
// process through the logging layer's fatal path.
//
// The module initialiser "protobuf_log_handler" installs it at start-up in
// every program that links this library; code that wants the library's
// messages in the log also before start-up calls InstallProtobufLogHandler.
//
// Thread-safety: any thread; the handler is installed once per process.
#ifndef BASE_PROTOBUF_LOG_HANDLER_H_
#define BASE_PROTOBUF_LOG_HANDLER_H_

// Installs the handler, the first time only: a handler that code installs
// later replaces it.
void InstallProtobufLogHandler();

#endif  // BASE_PROTOBUF_LOG_HANDLER_H_
