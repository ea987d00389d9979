#include "production/machine_locality/lib/hostname.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/protobuf_log_handler.h"
#include "base/regular_file.h"
#include "kalvorn/api/base/futex.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "testing/production_stub/internal/testvalue.h"
#include "zalt/zaltletlib/migration_info.h"
#include "zalt/zaltletlib/zaltletinfo.h"

namespace machine_locality {

std::string Hostname() {
  std::string name = hostname_internal::HostnameCache().Get();
  if (production_stub::TestValuesActive()) {
    production_stub::AdjustTestValue(kHostnameTestValueLabel,
                                     production_stub::TestValueTypeId<std::string>(), &name);
  }
  return name;
}

std::string ShortHostname(absl::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    // As an unsigned byte: a byte of 0x80 or more (from a file or the
    // resolver) is a negative char, which isspace must not be given.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '.' || c == ':' || std::isspace(c)) return std::string(name.substr(0, i));
  }
  return std::string(name);
}

std::string ReadMachineIdentityFqdn(const std::string& path) {
  // A parse that fails for a missing required field is reported by the
  // protobuf library itself: into our log.
  InstallProtobufLogHandler();
  // Only a regular file, judged as opened (ReadRegularFile: no wait on a
  // FIFO, no terminal taken), and at most kMaxIdentityFileBytes of it:
  // anything else cannot be read.
  const RegularFileContents contents =
      ReadRegularFile(path.c_str(), kMaxIdentityFileBytes, KernelFiles::kRefused);
  security_prodid::QuorixMachineIdentityProto identity;
  if (contents.outcome == RegularFileContents::Outcome::kRead &&
      identity.ParseFromString(contents.bytes) && identity.has_fqdn()) {
    return identity.fqdn();
  }
  if (!isatty(STDERR_FILENO) || VLOG_IS_ON(1)) {
    LOG(INFO) << "Note: we could not read a QMI proto at '" << base_logging::LogEscaped(path)
              << "'. "
              << "If this is a prod machine, it is probably broken. "
              << "If it is a non-prod machine (corp, vernlow etc), "
              << "this is ok.";
  }
  return "";
}

std::string GetSystemHostname(HostnameFunction gethostname_function) {
  return hostname_internal::GetSystemHostname(gethostname_function,
                                              hostname_internal::SystemResolver());
}

std::string ComputeHostname() {
  return hostname_internal::ComputeHostname(kMachineIdentityPath, &::gethostname,
                                            hostname_internal::SystemResolver());
}

std::unique_ptr<RefreshPolicy> MakeHostnameRefreshPolicy() {
  if (production_stub::TestValuesActive()) {
    return std::make_unique<RefreshPolicy>(RefreshPolicy::kOnTestValueChange);
  }
  if (kalvorn::TaskMigrationEnabled()) {
    absl::StatusOr<std::unique_ptr<zalt::MigrationInfo>> info =
        zalt::MigrationInfo::CreateDefault();
    if (info.ok()) {
      return std::make_unique<RefreshPolicy>(RefreshPolicy::kOnMigrationUnlessTesting,
                                             *std::move(info));
    }
    // No counter to watch: recompute on every read, without a word.
    return std::make_unique<RefreshPolicy>(RefreshPolicy::kAlwaysUnlessTesting);
  }
  return std::make_unique<RefreshPolicy>(RefreshPolicy::kNeverUnlessTesting);
}

namespace hostname_internal {

Resolver SystemResolver() { return Resolver{&::getaddrinfo, &::freeaddrinfo}; }

std::string GetSystemHostname(HostnameFunction gethostname_function, const Resolver& resolver) {
  // In a UTS namespace of its own the system host name names the task.
  if (ZaltletInfo::UtsNamespaceEnabled()) return "";
  char buffer[256];
  if (gethostname_function(buffer, sizeof(buffer)) != 0) return "";
  // Up to the first NUL; all 256 bytes when the name fills the buffer.
  const size_t length = strnlen(buffer, sizeof(buffer));
  std::string name(buffer, length);
  if (name.find('.') != std::string::npos) return name;

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (resolver.getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return name;
  if (result == nullptr) return name;
  if (result->ai_canonname != nullptr) name = result->ai_canonname;
  resolver.freeaddrinfo(result);
  return name;
}

std::string ComputeHostname(const std::string& identity_path,
                            HostnameFunction gethostname_function, const Resolver& resolver) {
  std::string name = ReadMachineIdentityFqdn(identity_path);
  if (!name.empty()) {
    VLOG(1) << "Using QMI hostname: \"" << base_logging::LogEscaped(name) << "\"";
    return name;
  }
  name = GetSystemHostname(gethostname_function, resolver);
  if (name.empty()) {
    LOG(ERROR) << "Unable determine the machine hostname!";
    return "";
  }
  VLOG(1) << "Using system hostname: \"" << base_logging::LogEscaped(name) << "\"";
  return name;
}

RefreshingValue& HostnameCache() {
  // The policy first: a migration count it records is the one from before
  // the first value is computed. Never freed.
  static RefreshingValue* const cache = [] {
    std::unique_ptr<RefreshPolicy> policy = MakeHostnameRefreshPolicy();
    return new RefreshingValue(&machine_locality::ComputeHostname, std::move(policy));
  }();
  return *cache;
}

}  // namespace hostname_internal
}  // namespace machine_locality
