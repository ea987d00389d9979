// Sending one text to the system log socket (or another Unix-domain socket).
//
//   SendUsageLogRecord("<11>evaluator: caught SIGSEGV ...", /*in_failure_handler=*/true);
//
// An address is a socket path of at most 108 bytes; a leading "@" names a
// socket in the abstract namespace by the rest of the text. A datagram
// socket is tried first, then a stream socket; on a stream socket the text's
// terminating NUL is sent with it.
//
// Thread-safety: any thread may send; each call has its own socket. With
// `in_failure_handler` a call is async-signal-safe (no lock, no allocation)
// and repeats a send that a signal interrupted. Nothing here ever logs.
#ifndef BASE_SYSLOG_UTIL_H_
#define BASE_SYSLOG_UTIL_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"

ABSL_DECLARE_FLAG(std::string, syslog_util_log_sockaddr);
ABSL_DECLARE_FLAG(std::string, syslog_util_vesk_sockaddr);
ABSL_DECLARE_FLAG(bool, syslog_util_force_corp_for_testing);

// Sends `text` (up to its NUL) to the socket at `address`. Returns true only
// when a socket connected and every byte was sent; false when the address is
// longer than 108 bytes (no socket is made), no socket connects, or the
// peer did not take the whole text.
bool SendToUnixSocket(const char* address, const char* text, bool in_failure_handler);

// SendToUnixSocket to the address in `--syslog_util_log_sockaddr`.
bool SendUsageLogRecord(const char* text, bool in_failure_handler);

// A usage record: keys in insertion order, each with its values in the form
// they take in a JSON object. A text that starts with '"' or '{', and any
// text under the key "os", is kept as it is; other texts are escaped
// (quotes, backslashes, non-printable bytes) and put in double quotes;
// integers are their decimal text.
class UsageRecord {
 public:
  void AddString(absl::string_view key, absl::string_view value);
  void AddInt(absl::string_view key, int64_t value);

  // The keys in the order they were first added, with their values.
  const std::vector<std::pair<std::string, std::vector<std::string>>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::string>& ValuesOf(absl::string_view key);

  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// The start-up usage record: "log_path" (the first non-empty of the build
// target, the depot path, the binary path and the program invocation name),
// "build_timestamp", "version" (the build label), "argv" once per recorded
// argument, and "term_program" when $TERM_PROGRAM is set and not empty.
UsageRecord BuildStartupUsageRecord();

// Where the start-up usage record would be sent; this program sends it
// nowhere.
void SendStartupUsageRecord(const UsageRecord& record);

#endif  // BASE_SYSLOG_UTIL_H_
