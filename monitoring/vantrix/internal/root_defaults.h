// What the roots take from where the process runs: the default root labels,
// the root location label and the root-defaults hook.
//
// The default labels, appended in this order, each only when its condition
// holds:
//   global_pid        int64   GlobalProcessId(), its 64 bits as a signed value
//   hostname          string  DefaultHostnameLabelValue(machine_locality::Hostname())
//   unix_user         string  GetCurrentUserName() ("" when the uid has no name)
//   binary_name       string  GetArgv0Basename() ("" when there is none)
//   zalt_cell         string  ZaltletInfo::GetCell()          } a cluster task whose
//   zalt_user         string  the task identity's user         } identity is known
//   zalt_job          string  the task identity's job          } (else a WARNING
//   zalt_task_num     int64   the task identity's index        }  when a task)
//   cluster           string  ProductionClusterCode of the host name, when it has one
//   tendrel_zone      string  TENDREL_ZONE        } ReadTendrelEnvironment is true
//   tendrel_service   string  TENDREL_SERVICE     }
//   tendrel_servertype string TENDREL_SERVERTYPE  }
//   tendrel_port      int64   TENDREL_PORT        }
//   tendrel_metro     string  TENDREL_METRO       } ... and it is not empty
//   tendrel_cluster   string  TENDREL_CLUSTER     } ... TENDREL_METRO unset, not empty
//   container_name    string  thread::GetCgroupJobName(), when the process has one
//
// Nothing is cached here: every call reads the environment, the task
// information and the host name afresh (those cache on their own). The
// roots keep what they computed (root.h).
//
//   std::vector<VantrixRootLabel> labels;
//   AppendDefaultRootLabels(&labels);
//   std::string name, value;
//   GetRootLocationLabel(&name, &value);  // "cluster", "ab" on abc12.prd.quorix.test
//
// Thread-safety: every function may be called from any thread.
#ifndef MONITORING_VANTRIX_INTERNAL_ROOT_DEFAULTS_H_
#define MONITORING_VANTRIX_INTERNAL_ROOT_DEFAULTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "monitoring/vantrix/internal/root.h"

namespace monitoring::vantrix::internal {

// Appends the default root labels (the table above) to `labels`.
void AppendDefaultRootLabels(std::vector<VantrixRootLabel>* labels);

// Fills the root location label: ("cluster", the cluster code) when the
// machine's host name is a production host name (ProductionClusterCode),
// else ("unknown-ip", machine_locality::ShortHostname of it) after the INFO
// line "[vantrix] Unparseable hostname: <name>".
void GetRootLocationLabel(std::string* name, std::string* value);

// True, with the lower-cased letter prefix of `hostname` in `*cluster`,
// when `hostname` is a production host name (ProdHostname) whose domain is
// exactly one of the two production domains: the default one (that of a
// bare production name, "prd.quorix.test") or the cluster manager's
// (kClusterManagerDomain). `*cluster` is left alone otherwise.
bool ProductionClusterCode(absl::string_view hostname, std::string* cluster);

// The value of the hostname label for `hostname`: unchanged unless
// ProductionClusterCode holds; then, lower-cased and without the domain,
// the machine name for the suffix "-v4" or "-v6" or none, and the name with
// its suffix for "switch" or any other suffix (any other: a WARNING
// "Unexpected hostname suffix for <name with suffix>: <suffix>", at most
// once every 300 seconds).
std::string DefaultHostnameLabelValue(absl::string_view hostname);

// The process supervisor's settings. True when TENDREL_ZONE, TENDREL_SERVICE,
// TENDREL_SERVERTYPE and TENDREL_PORT are set (empty counts as set), the
// port reads as a decimal int64 (absl::SimpleAtoi; else an INFO line
// "[vantrix] Invalid tendrel port in environment: '<text>'") and one of
// TENDREL_METRO and TENDREL_CLUSTER is set (else an INFO line "[vantrix]
// Tendrel environment did not have cluster or metro."): then the four are
// filled, and `*metro` when TENDREL_METRO is set, else `*cluster`. The
// outputs are not touched where this says nothing of them.
bool ReadTendrelEnvironment(std::string* zone, std::string* service, std::string* server_type,
                            int64_t* port, std::string* metro, std::string* cluster);

// Runs the installed root-defaults hook once per process. No hook is ever
// installed in this process: it does nothing.
void RunRootDefaultsHookOnce();

}  // namespace monitoring::vantrix::internal

#endif  // MONITORING_VANTRIX_INTERNAL_ROOT_DEFAULTS_H_
