// What the cluster manager says about the task this process runs as.
//
// The cluster manager describes a task in environment variables, most of
// them prefixed ZALT_. ZaltletInfo reads every one of them once, on the
// first query, parses the task and alloc handles into their identity parts,
// turns numeric variables into numbers and keeps the result for the life of
// the process: later changes of the environment are not seen. The only
// values that change afterwards are the migration session identifier, read
// again after each task migration, and the map of listening ports, built on
// first use. Outside a cluster task every variable is absent: the process is
// no task, texts are empty and numbers hold their fallbacks (-1 for uids).
//
//   std::string user, job;
//   int32_t index;
//   if (ZaltletInfo::GetTaskIdentity(&user, &job, &index)) { ... }
//   std::string cell = ZaltletInfo::GetCell();
//
//   ZaltletInfo::TaskInfo info;
//   {
//     absl::MutexLock lock(&ZaltletInfo::info_lock);
//     if (ZaltletInfo::GetTaskInfo(/*port=*/0, &info)) Use(info.qrns_path);
//   }
//
// Besides the process-wide record, a record can be built from any
// environment look-up and migration directory (the constructor); tests build
// many of them, one per case, and call the same operations on each.
//
// Thread-safety: the static queries may be called from any thread; they take
// `info_lock`, the process-wide lock that guards the record's creation and
// its changing members. Operations marked ABSL_EXCLUSIVE_LOCKS_REQUIRED need
// the caller to hold it (they are the ones that refresh the session
// identifier or build the port map, and they log and read a file while it is
// held). Members fixed at construction may be read without it. Each
// environment read takes a second lock, always after `info_lock`.
#ifndef ZALT_ZALTLETLIB_ZALTLETINFO_H_
#define ZALT_ZALTLETLIB_ZALTLETINFO_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "zalt/zaltletlib/migration_info.h"

// Whole compute units per CPU that replace ZALT_MILLIQCUS_PER_CPU; -1 (the
// default) leaves the variable in charge. Read when the record is built.
DECLARE_V1_FLAG(double, override_qcu_scaling_factor);

namespace zalt {

// A look-up of one environment variable: its value, or none when unset.
using EnvLookup = absl::FunctionRef<std::optional<std::string>(absl::string_view name)>;

// The process environment's value of `name`, copied under the environment
// lock (set but empty is an empty value, not none).
std::optional<std::string> GetEnvVar(absl::string_view name);

// `name` read through `env` as a signed 32-bit number (absl::SimpleAtoi):
// none when unset, empty or not a number. Logs nothing.
std::optional<int32_t> GetOptionalIntEnvVar(absl::string_view name, EnvLookup env = GetEnvVar);

// Splits a task handle into its identity. Two forms are known:
//  - [logs.]<index>.<job>.<user>.<number>[.<hex suffix>]: `core` is the part
//    without "logs." and the suffix; the job may hold dots (the job part is
//    greedy, so the user is the last label before the number). Both numbers
//    must fit their types, or the form does not count.
//  - I<job>.<user>.<digits>: `task_index` is -1 and `core` empty.
// Returns false, writing nothing, for any other handle. The out-parameters
// are written only together, on success (`last_number` only by the first
// form).
bool ParseTaskHandle(absl::string_view handle, std::string* core, std::string* user,
                     std::string* job, int32_t* task_index, int64_t* last_number);

// Adds the counts of "NAME:count NAME:count ..." to `counts` (a later name
// overwrites an earlier one). False when a piece has no ':' or no count, or
// a count is not a non-negative 32-bit number; the caller then discards every
// pair. An empty text is one empty piece, so false too.
bool ParseTaskStateCountMap(absl::string_view text, std::map<std::string, int32_t>* counts);

// A port number of ZALT_TASK_HOSTPORTS. Logs a WARNING and returns none for
// text that is not a number (": Zalt port is not a number: " + text) and for
// 65536 and above (": Zalt port exceeds uint16 max: " + text); 0 is a port.
std::optional<uint16_t> ParsePort(absl::string_view text);

// Adds one host:port pair to `ports` (port -> DNS name). A bad port is
// skipped. A port already named keeps its name unless `host` ends with that
// name (so is at least as long): the longest of nested names wins, in any
// order.
void AddHostPort(std::map<uint16_t, std::string>* ports, absl::string_view host,
                 absl::string_view port_text);

}  // namespace zalt

class ZaltletInfo {
 public:
  // The container runtime named by ZALT_CONTAINER_RUNTIME (exactly, case
  // sensitive); NONE for any other value.
  enum class ContainerRuntime : int32_t { NONE = 0, KESTRAN = 1, PLOVANE = 2, ORVELL = 3, TORMEL = 4 };

  // The variables kept as text, in the order construction reads them.
  enum Variable : int {
    kJobUid,                  // ZALT_JOB_UID
    kTaskHandle,              // ZALT_TASK_HANDLE
    kTaskUid,                 // ZALT_TASK_UID
    kTaskdirHandle,           // ZALT_TASKDIR_HANDLE
    kTaskPorts,               // ZALT_TASK_PORTS
    kTaskHostports,           // ZALT_TASK_HOSTPORTS
    kTaskUrl,                 // ZALTLET_TASK_URL
    kLogDir,                  // QUORIX_LOG_DIR
    kCell,                    // ZALT_CELL
    kPhysicalCell,            // ZALT_PHYSICAL_CELL
    kMachineCluster,          // ZALT_MACHINE_CLUSTER
    kBcPool,                  // ZALT_MACHINE_ATTRIBUTE_BC_POOL
    kLocality,                // KEYSTEAD_LOCALITY
    kLocusScaleSuperblock,    // ZALT_LOCUS_SCALE_SUPERBLOCK
    kHost,                    // ZALT_HOST
    kAllocHandle,             // ZALT_ALLOC_HANDLE
    kAllocDir,                // ZALT_ALLOC_DIR
    kHandle,                  // ZALT_HANDLE
    kTaskStateCountMap,       // ZALT_TASK_STATE_COUNT_MAP
    kLastRestartState,        // ZALT_LAST_TASK_RESTART_STATE
    kLastRestartTime,         // ZALT_LAST_TASK_RESTART_TIME
    kLastRestartText,         // ZALT_LAST_TASK_RESTART_TEXT
    kNumPersistentRestarts,   // ZALT_NUM_PERSISTENT_TASK_RESTARTS
    kLastFailureState,        // ZALT_LAST_TASK_FAILURE_STATE
    kLastFailureTime,         // ZALT_LAST_TASK_FAILURE_TIME
    kLastFailureText,         // ZALT_LAST_TASK_FAILURE_TEXT
    kPlatformFamily,          // PLATFORM_FAMILY
    kPlatformGenus,           // PLATFORM_GENUS
    kPlatformSpecies,         // PLATFORM_SPECIES
    kPlatformSubspecies,      // PLATFORM_SUBSPECIES
    kKuidRanges,              // ZALT_KUID_RANGES
    kInstanceGroupId,         // ZALT_INSTANCE_GROUP_ID
    kInstanceGroupLogicalIndex,  // ZALT_INSTANCE_GROUP_LOGICAL_INDEX
    kInstanceGroupSize,       // ZALT_INSTANCE_GROUP_SIZE
    kAccountingUser,          // ZALT_ACCOUNTING_USER
    kUserProdUid,             // ZALT_USER_PROD_UID
    kMntNsEnabled,            // ZALT_MNT_NS_ENABLED
    kNetNsEnabled,            // ZALT_NET_NS_ENABLED
    kPidNsEnabled,            // ZALT_PID_NS_ENABLED
    kUserNsEnabled,           // ZALT_USER_NS_ENABLED
    kUtsNsEnabled,            // ZALT_UTS_NS_ENABLED
    kNumTextVariables,
  };
  // The environment variable behind `variable`.
  static absl::string_view VariableName(Variable variable);
  // The variable the build system sets in the tests it runs ("1" there).
  static constexpr char kBuildSystemUnitTestVariable[] = "UNITTEST_ON_BUILD_SYSTEM";

  // A self-contained copy of the task's description for one listening port,
  // owned by the caller. A default one has empty texts, zero numbers, false
  // flags, no counts and -1 in the four instance-group numbers.
  struct TaskInfo {
    std::string cell;
    std::string physical_cell;
    std::string machine_cluster;
    std::string host;
    std::string user;
    std::string accounting_user;
    int32_t user_prod_uid = 0;
    std::string job;
    int64_t job_uid = 0;
    int32_t task_index = 0;
    int64_t task_uid = 0;
    std::string session_uid;
    uint16_t port = 0;
    std::string port_name;
    std::string qrns_path;
    std::string locality;
    std::string locus_scale_superblock;
    std::string alloc_user;
    std::string alloc_name;
    int32_t alloc_index = 0;
    int64_t alloc_uid = 0;
    bool mnt_ns_enabled = false;
    bool net_ns_enabled = false;
    bool pid_ns_enabled = false;
    bool user_ns_enabled = false;
    bool uts_ns_enabled = false;
    std::map<std::string, int32_t> task_state_counts;
    std::string last_restart_state;
    int64_t last_restart_time = 0;
    std::string last_restart_text;
    std::string last_failure_state;
    int64_t last_failure_time = 0;
    std::string last_failure_text;
    int32_t num_persistent_restarts = 0;
    int32_t instance_group_id = -1;
    int32_t instance_group_logical_index = -1;
    int32_t instance_group_size = -1;
    int32_t instance_group_scaled_id = -1;
  };

  // Listening port -> its DNS name, lowest port first.
  using PortMap = std::map<uint16_t, std::string>;

  // Where the task's log files are on the cluster manager's log server: the
  // pieces of a file link, "<log_page_url><task_log_file_query><file>".
  struct LogLocations {
    std::string task_url_base;         // ZALTLET_TASK_URL without its path
    std::string log_page_url;          // scheme://host:<brastel port>/GetFile?ReturnRaw=t
    std::string task_log_file_query;   // "&FileName=/task/<task handle>/"
    std::string log_dir_with_slash;    // QUORIX_LOG_DIR + "/"
    std::string alloc_log_file_query;  // "&FileName=/alloc/<taskdir handle or core>/"
    std::string log_root_dir;          // QUORIX_LOG_DIR without the handle's length
  };

  // The process-wide lock: guards the creation of the process-wide record
  // and the members of every record that change after construction.
  static absl::Mutex info_lock;

  // ---- Queries of the process-wide record. Each takes `info_lock` and
  // creates the record on first use.

  // Whether ZALT_TASK_HANDLE is set (even when it does not parse).
  static bool IsZaltTask() ABSL_LOCKS_EXCLUDED(info_lock);
  // Copies the task's user, job and index into the non-null arguments;
  // true when the user is known (the handle parsed).
  static bool GetTaskIdentity(std::string* user, std::string* job, int32_t* task_index)
      ABSL_LOCKS_EXCLUDED(info_lock);
  // ZALT_UTS_NS_ENABLED as a boolean.
  static bool UtsNamespaceEnabled() ABSL_LOCKS_EXCLUDED(info_lock);
  // GetCellLocked under the lock.
  static std::string GetCell() ABSL_LOCKS_EXCLUDED(info_lock);
  // ZALT_CELL when set, else the cell label of the DNS name of the task's
  // lowest port when that name has the form of a task's name (even one of
  // another task), else "". The fallback is a task-information request for
  // port 0, with its refresh of the session identifier and its log lines.
  static std::string GetCellLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(info_lock);
  // Fills `info` for `port` (0: the lowest port of the task). False, `info`
  // untouched, when the task handle did not parse. Otherwise `info` is filled
  // from the record (refreshing the session identifier after a migration),
  // and then false, with `port` 0, when the task has no ports or not this
  // one (an ERROR line for an explicit port). For the port found, its DNS
  // name must be this task's ("[name.]<index>.<job>.<user>.<cell>.zalt.x.y"):
  // then `port_name`, `cell`, `locality` (when not set) and the naming-service
  // path `qrns_path` ("/qrns/<locality>/zalt/<cell>/qrns/<user>/<job>/<index>
  // [:<port name>]", lower case) are set and the result is true; otherwise
  // two ERROR lines name the DNS name and the expected pattern and the
  // result is false (with `cell` and `port_name` taken from a name of
  // another task).
  static bool GetTaskInfo(uint16_t port, TaskInfo* info) ABSL_EXCLUSIVE_LOCKS_REQUIRED(info_lock);

  // The process-wide record itself, created on first use: the constructor
  // over GetEnvVar and the default migration directory. Never destroyed.
  static ZaltletInfo& Record() ABSL_LOCKS_EXCLUDED(info_lock);

  // ---- One record.

  // Reads every variable through `env`, now, and maps the migration counter
  // of `migration_dir` when it can (silently without one: the session
  // identifier is then never read). Reads the flag
  // --override_qcu_scaling_factor. Takes no lock of its own (the process-wide
  // record is built under `info_lock`).
  ZaltletInfo(zalt::EnvLookup env, absl::string_view migration_dir);
  ZaltletInfo(const ZaltletInfo&) = delete;
  ZaltletInfo& operator=(const ZaltletInfo&) = delete;
  ~ZaltletInfo();

  // The forms of the queries above on this record.
  std::string CellLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(info_lock);
  bool TaskInfoLocked(uint16_t port, TaskInfo* info) ABSL_EXCLUSIVE_LOCKS_REQUIRED(info_lock);
  // The same, taking `info_lock` for the call.
  std::string Cell() ABSL_LOCKS_EXCLUDED(info_lock);
  bool TaskInfoForPort(uint16_t port, TaskInfo* info) ABSL_LOCKS_EXCLUDED(info_lock);

  // Copies the record into `info` (all but `port`, `port_name` and
  // `qrns_path`), reading the session identifier again when the migration
  // count has changed since it was last read (again, until the count holds
  // still). False, `info` untouched, when the task handle did not parse.
  bool FillTaskInfo(TaskInfo* info) ABSL_EXCLUSIVE_LOCKS_REQUIRED(info_lock);
  // The ports of ZALT_TASK_HOSTPORTS ("host:port,host:port"; empty pieces
  // skipped, a piece that is not one host:port pair ends the list), built on
  // first use with a WARNING when none is valid, or an INFO line (at most
  // once a minute) when the variable is empty; never rebuilt.
  const PortMap& PortDnsNames() ABSL_EXCLUSIVE_LOCKS_REQUIRED(info_lock);

  // ---- Members fixed at construction.

  // The variable's value as read; "" when unset.
  const std::string& text(Variable variable) const { return texts_[variable]; }
  bool is_zalt_task() const { return is_zalt_task_; }
  // Copies user, job and index into the non-null arguments; true when the
  // user is non-empty.
  bool task_identity(std::string* user, std::string* job, int32_t* task_index) const;
  const std::string& user() const { return user_; }
  const std::string& job() const { return job_; }
  int32_t task_index() const { return task_index_; }
  // The handle without "logs." and the hex suffix; "" unless the handle has
  // the first form of zalt::ParseTaskHandle.
  const std::string& task_handle_core() const { return task_handle_core_; }
  int64_t job_uid() const { return job_uid_; }
  int64_t task_uid() const { return task_uid_; }
  int32_t user_prod_uid() const { return user_prod_uid_; }
  int32_t num_persistent_restarts() const { return num_persistent_restarts_; }
  const std::string& alloc_name() const { return alloc_name_; }
  const std::string& alloc_user() const { return alloc_user_; }
  int32_t alloc_index() const { return alloc_index_; }
  int64_t alloc_uid() const { return alloc_uid_; }
  const std::map<std::string, int32_t>& task_state_counts() const { return task_state_counts_; }
  int64_t last_restart_time() const { return last_restart_time_; }
  int64_t last_failure_time() const { return last_failure_time_; }
  bool mnt_ns_enabled() const { return mnt_ns_enabled_; }
  bool net_ns_enabled() const { return net_ns_enabled_; }
  bool pid_ns_enabled() const { return pid_ns_enabled_; }
  bool user_ns_enabled() const { return user_ns_enabled_; }
  bool uts_ns_enabled() const { return uts_ns_enabled_; }
  bool unittest_on_build_system() const { return unittest_on_build_system_; }
  bool unittest_on_zalt() const { return unittest_on_zalt_; }
  ContainerRuntime container_runtime() const { return container_runtime_; }
  bool runs_in_kestran() const { return runs_in_kestran_; }
  bool runs_in_orvell() const { return runs_in_orvell_; }
  bool runs_in_tormel() const { return runs_in_tormel_; }
  int32_t instance_group_id() const { return instance_group_id_; }
  int32_t instance_group_logical_index() const { return instance_group_logical_index_; }
  int32_t instance_group_size() const { return instance_group_size_; }
  int32_t instance_group_scaled_id() const { return instance_group_scaled_id_; }
  const std::optional<int32_t>& job_priority_when_scheduled() const {
    return job_priority_when_scheduled_;
  }
  const std::optional<int32_t>& alloc_priority_when_scheduled() const {
    return alloc_priority_when_scheduled_;
  }
  const LogLocations& log_locations() const { return log_locations_; }
  // QCUs per CPU: the flag when set; else ZALT_MILLIQCUS_PER_CPU / 1000;
  // FAILED_PRECONDITION when that is unset or empty, INVALID_ARGUMENT when it
  // is not an integer.
  const absl::StatusOr<double>& qcu_scaling_factor() const { return qcu_scaling_factor_; }
  // Whether the migration counter was found.
  bool has_migration_count() const { return migration_count_ != nullptr; }

 private:
  // The process-wide record, made when missing.
  static ZaltletInfo& RecordLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(info_lock);

  void ComputeLogLocations(zalt::EnvLookup env);
  void ComputeQcuScalingFactor(zalt::EnvLookup env);
  void ComputeInstanceGroup();

  std::array<std::string, kNumTextVariables> texts_;
  bool is_zalt_task_ = false;
  bool unittest_on_build_system_ = false;
  bool unittest_on_zalt_ = false;
  ContainerRuntime container_runtime_ = ContainerRuntime::NONE;
  bool runs_in_kestran_ = false;
  bool runs_in_orvell_ = false;
  bool runs_in_tormel_ = false;
  bool mnt_ns_enabled_ = false;
  bool net_ns_enabled_ = false;
  bool pid_ns_enabled_ = false;
  bool user_ns_enabled_ = false;
  bool uts_ns_enabled_ = false;
  int64_t job_uid_ = 0;
  int32_t user_prod_uid_ = 0;
  int32_t num_persistent_restarts_ = 0;
  std::string user_;
  std::string job_;
  int32_t task_index_ = 0;
  std::string task_handle_core_;
  int64_t task_uid_ = 0;
  std::string alloc_name_;
  std::string alloc_user_;
  int32_t alloc_index_ = 0;
  int64_t alloc_uid_ = 0;
  std::map<std::string, int32_t> task_state_counts_;
  int64_t last_restart_time_ = 0;
  int64_t last_failure_time_ = 0;
  LogLocations log_locations_;
  absl::StatusOr<double> qcu_scaling_factor_;
  int32_t instance_group_id_ = 0;
  int32_t instance_group_logical_index_ = 0;
  int32_t instance_group_size_ = 0;
  int32_t instance_group_scaled_id_ = 0;
  std::unique_ptr<zalt::MigrationCount> migration_count_;
  std::optional<int32_t> job_priority_when_scheduled_;
  std::optional<int32_t> alloc_priority_when_scheduled_;

  uint32_t last_seen_migration_count_ ABSL_GUARDED_BY(info_lock) = 0;
  std::string session_uid_ ABSL_GUARDED_BY(info_lock);
  std::optional<PortMap> port_dns_names_ ABSL_GUARDED_BY(info_lock);
};

#endif  // ZALT_ZALTLETLIB_ZALTLETINFO_H_
