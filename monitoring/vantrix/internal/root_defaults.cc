/*
 * Derives a process's default monitoring root labels and its root location label from where it
 * runs: the host name, the process and user identity, the cluster task's identity, the
 * supervisor's TENDREL_* environment variables and the cgroup job name. ProductionClusterCode is
 * the one test for a production host name, and DefaultHostnameLabelValue, AppendDefaultRootLabels
 * and GetRootLocationLabel all use it, so the hostname, cluster and location labels agree for a
 * given name. ReadTendrelEnvironment checks every variable before it writes any output, so a
 * failed read leaves the caller's values as they were. Nothing is kept between calls: each call
 * queries its sources again.
 */
#include "monitoring/vantrix/internal/root_defaults.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "base/commandlineflags.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/nsscache.h"
#include "monitoring/vantrix/process_helpers.h"
#include "production/machine_locality/lib/hostname.h"
#include "production/machine_locality/lib/prodhostname.h"
#include "thread/cgroup.h"
#include "zalt/zaltletlib/zaltletinfo.h"

namespace monitoring::vantrix::internal {
namespace {

// The value of an environment variable; none when it is unset ("" is a
// value).
std::optional<std::string> GetEnv(const char* name) {
  // A null pointer means the variable is unset; an empty string is returned as a value, so callers
  // can tell the two cases apart.
  const char* value = getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

bool ProductionClusterCode(absl::string_view hostname, std::string* cluster) {
  const ProdHostname parsed(hostname);
  const absl::StatusOr<std::string> domain = parsed.DomainName();
  // Both the domain check and the letter-prefix check must pass before `*cluster` is written, so
  // any failure leaves the caller's string unchanged. A name with no domain counts as the default
  // domain ("abc12" gives "ab"). A trailing dot or an extra component such as "rack3" returns
  // false.
  if (!domain.ok() || (*domain != kDefaultProductionDomain && *domain != kClusterManagerDomain)) {
    return false;
  }
  // The letter prefix becomes the cluster code, lower-cased: "ABC12-V6.PRD..." gives "ab".
  absl::StatusOr<std::string> letters = parsed.LetterPrefix();
  if (!letters.ok()) return false;
  *cluster = *std::move(letters);
  return true;
}

std::string DefaultHostnameLabelValue(absl::string_view hostname) {
  std::string cluster;
  // Non-production names come back byte for byte, case included.
  if (!ProductionClusterCode(hostname, &cluster)) return std::string(hostname);
  // The name is parsed again here because ProductionClusterCode does not hand out its parse.
  const ProdHostname parsed(hostname);
  const std::optional<std::string> suffix = parsed.MaybeSuffix();
  absl::StatusOr<std::string> value;
  // The address-family suffixes are dropped, so "xyz0-v4.zlt.quorix.test" gives "xyz0".
  if (!suffix.has_value() || *suffix == "-v4" || *suffix == "-v6") {
    value = parsed.MachineName();
  } else {
    // Any other suffix stays on, so "abc12switch.prd.quorix.test" gives "abc12switch".
    value = parsed.NameWithSuffix();
    if (*suffix != "switch") {
      // This logs at most one line per 300 seconds. value_or("") gives the message text even when
      // NameWithSuffix failed.
      LOG_EVERY_N_SEC(WARNING, 300)
          << "Unexpected hostname suffix for " << base_logging::LogEscaped(value.value_or(""))
          << ": " << base_logging::LogEscaped(*suffix);
    }
  }
  // If extracting the name fails, the raw host name is returned rather than an empty label.
  if (!value.ok()) return std::string(hostname);
  return *std::move(value);
}

bool ReadTendrelEnvironment(std::string* zone, std::string* service, std::string* server_type,
                            int64_t* port, std::string* metro, std::string* cluster) {
  std::optional<std::string> zone_value = GetEnv("TENDREL_ZONE");
  std::optional<std::string> service_value = GetEnv("TENDREL_SERVICE");
  std::optional<std::string> server_type_value = GetEnv("TENDREL_SERVERTYPE");
  const std::optional<std::string> port_text = GetEnv("TENDREL_PORT");
  std::optional<std::string> metro_value = GetEnv("TENDREL_METRO");
  std::optional<std::string> cluster_value = GetEnv("TENDREL_CLUSTER");
  // All six variables are read first, and no output is written until every check below has passed.
  if (!zone_value || !service_value || !server_type_value || !port_text) return false;
  int64_t port_value;
  // SimpleAtoi accepts surrounding whitespace and a sign, so " -5 " gives -5. "80x" and "" fail.
  if (!absl::SimpleAtoi(*port_text, &port_value)) {
    LOG(INFO) << "[vantrix] Invalid tendrel port in environment: '"
              << base_logging::LogEscaped(*port_text) << "'";
    return false;
  }
  // TENDREL_METRO wins. When both variables are set, only `*metro` is filled and `*cluster` keeps
  // its earlier value.
  if (metro_value) {
    *metro = *std::move(metro_value);
  } else if (cluster_value) {
    *cluster = *std::move(cluster_value);
  } else {
    LOG(INFO) << "[vantrix] Tendrel environment did not have cluster or metro.";
    return false;
  }
  *zone = *std::move(zone_value);
  *service = *std::move(service_value);
  *server_type = *std::move(server_type_value);
  *port = port_value;
  return true;
}

void AppendDefaultRootLabels(std::vector<VantrixRootLabel>* labels) {
  // The order of these calls is the order of the labels in the root, and tests compare the labels
  // by position.
  labels->emplace_back("global_pid", static_cast<int64_t>(GlobalProcessId()));
  labels->emplace_back("hostname", DefaultHostnameLabelValue(machine_locality::Hostname()));
  labels->emplace_back("unix_user", GetCurrentUserName());
  const char* binary_name = GetArgv0Basename();
  // A null basename becomes an empty string instead of reaching the std::string constructor.
  labels->emplace_back("binary_name", std::string(binary_name != nullptr ? binary_name : ""));

  if (ZaltletInfo::IsZaltTask()) {
    std::string user, job;
    int32_t task_index = 0;
    // If the identity does not parse, none of the four zalt labels is added, so they are either
    // all present or all absent.
    if (ZaltletInfo::GetTaskIdentity(&user, &job, &task_index)) {
      labels->emplace_back("zalt_cell", ZaltletInfo::GetCell());
      labels->emplace_back("zalt_user", std::move(user));
      labels->emplace_back("zalt_job", std::move(job));
      labels->emplace_back("zalt_task_num", int64_t{task_index});
    } else {
      LOG(WARNING) << "[vantrix] Unable to get zalt task info for this zalt task.";
    }
  }

  // The host name is read again: the cache may have refreshed it.
  if (std::string cluster; ProductionClusterCode(machine_locality::Hostname(), &cluster)) {
    labels->emplace_back("cluster", std::move(cluster));
  }

  std::string zone, service, server_type, metro, cluster;
  int64_t port = 0;
  // The locals start empty, so the emptiness checks below show which of metro and cluster was
  // filled. A TENDREL_METRO that is set but empty therefore gives neither label.
  if (ReadTendrelEnvironment(&zone, &service, &server_type, &port, &metro, &cluster)) {
    labels->emplace_back("tendrel_zone", std::move(zone));
    labels->emplace_back("tendrel_service", std::move(service));
    labels->emplace_back("tendrel_servertype", std::move(server_type));
    labels->emplace_back("tendrel_port", port);
    if (!metro.empty()) labels->emplace_back("tendrel_metro", std::move(metro));
    if (!cluster.empty()) labels->emplace_back("tendrel_cluster", std::move(cluster));
  }

  // Only a non-null job name adds container_name.
  if (std::unique_ptr<std::string> job = thread::GetCgroupJobName(); job != nullptr) {
    labels->emplace_back("container_name", std::move(*job));
  }
}

void GetRootLocationLabel(std::string* name, std::string* value) {
  // No location-label provider exists in this process: the label always
  // comes from the host name.
  const std::string hostname = machine_locality::Hostname();
  // This is the same production test the cluster label uses, so on a production machine the
  // location label and the cluster label agree.
  if (std::string cluster; ProductionClusterCode(hostname, &cluster)) {
    *name = "cluster";
    *value = std::move(cluster);
    return;
  }
  LOG(INFO) << "[vantrix] Unparseable hostname: " << base_logging::LogEscaped(hostname);
  *name = "unknown-ip";
  *value = machine_locality::ShortHostname(hostname);
}

// The body is empty, so calling this has no effect.
void RunRootDefaultsHookOnce() {}

}  // namespace monitoring::vantrix::internal
