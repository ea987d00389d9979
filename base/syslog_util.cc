#include "base/syslog_util.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/flags/flag.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/build_info.h"
#include "base/commandlineflags.h"

namespace {

constexpr size_t kMaxAddressLength = sizeof(sockaddr_un::sun_path);  // 108

// `syslog_util_log_sockaddr` as the failure handler may read it: in a
// signal handler the flags library (locks, allocation) is out of reach. A
// flag change while a send is reading the copy is not guarded against; the
// flag is set on the command line.
char g_log_sockaddr[kMaxAddressLength + 2] = "/dev/log";

}  // namespace

ABSL_FLAG(std::string, syslog_util_log_sockaddr, "/dev/log",
          "The address for syslogging directly to /dev.")
    .OnUpdate([] {
      const std::string value = absl::GetFlag(FLAGS_syslog_util_log_sockaddr);
      // One byte more than an address may have keeps an over-long one
      // over-long.
      const size_t n = std::min(value.size(), kMaxAddressLength + 1);
      std::memcpy(g_log_sockaddr, value.data(), n);
      g_log_sockaddr[n] = '\0';
    });
// Nothing in this program reads it; its default names an abstract socket of
// our own on which nothing listens.
ABSL_FLAG(std::string, syslog_util_vesk_sockaddr, "@quorix-log-collector-unused",
          "The address for syslogging to vesk, which is then responsible for saving logs to "
          "/dev.");
ABSL_FLAG(bool, syslog_util_force_corp_for_testing, false,
          "Set to true to force corp logic in unit tests.");

namespace {

// A connected socket of `type`, or -1.
int ConnectedSocket(int type, const sockaddr_un& address, socklen_t length,
                    bool in_failure_handler) {
  const int fd = ::socket(AF_UNIX, type | (in_failure_handler ? 0 : SOCK_CLOEXEC), 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool SendToUnixSocket(const char* address_text, const char* text, bool in_failure_handler) {
  const size_t address_length = std::strlen(address_text);
  if (address_length > kMaxAddressLength) return false;
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_text, address_length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(address_length + 2);

  bool stream = false;
  int fd = ConnectedSocket(SOCK_DGRAM, address, length, in_failure_handler);
  if (fd < 0) {
    fd = ConnectedSocket(SOCK_STREAM, address, length, in_failure_handler);
    if (fd < 0) return false;
    stream = true;
  }
  // A stream has no message boundary: the NUL ends the text.
  const size_t total = std::strlen(text) + (stream ? 1 : 0);
  size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(fd, text + sent, total - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR && in_failure_handler) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  // The failure handling counts on true meaning that the whole record left.
  return sent == total;
}

bool SendUsageLogRecord(const char* text, bool in_failure_handler) {
  return SendToUnixSocket(g_log_sockaddr, text, in_failure_handler);
}

std::vector<std::string>& UsageRecord::ValuesOf(absl::string_view key) {
  for (auto& [name, values] : entries_) {
    if (name == key) return values;
  }
  return entries_.emplace_back(std::string(key), std::vector<std::string>()).second;
}

void UsageRecord::AddString(absl::string_view key, absl::string_view value) {
  const bool verbatim = key == "os" || (!value.empty() && (value[0] == '"' || value[0] == '{'));
  ValuesOf(key).push_back(verbatim ? std::string(value)
                                   : absl::StrCat("\"", absl::CEscape(value), "\""));
}

void UsageRecord::AddInt(absl::string_view key, int64_t value) {
  ValuesOf(key).push_back(absl::StrCat(value));
}

UsageRecord BuildStartupUsageRecord() {
  UsageRecord record;
  absl::string_view log_path;
  for (absl::string_view candidate : {BuildTarget(), BuildDepotPath(), BuildTargetBinaryPath(),
                                      absl::NullSafeStringView(GetProgramInvocationName())}) {
    if (!candidate.empty()) {
      log_path = candidate;
      break;
    }
  }
  record.AddString("log_path", log_path);
  record.AddInt("build_timestamp", BuildTimestamp());
  record.AddString("version", BuildLabel());
  for (const std::string& argument : GetProgramArguments()) record.AddString("argv", argument);
  if (const char* term = getenv("TERM_PROGRAM"); term != nullptr && term[0] != '\0') {
    record.AddString("term_program", term);
  }
  return record;
}

void SendStartupUsageRecord(const UsageRecord& /*record*/) {}
