#include "zalt/zaltletlib/zaltletinfo.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/substitute.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "re2/re2.h"
#include "strings/split.h"
#include "util/task/status_library.h"
#include "zalt/zaltletlib/shiftwell_info.h"

DEFINE_V1_FLAG(double, override_qcu_scaling_factor, -1,
               "Overrides use of ZALT_MILLIQCUS_PER_CPU when determining the QCU scaling factor. "
               "Give a value in whole QCUs, not milli-QCUs. Useful for testing & debugging.");

namespace zalt {
namespace {

// Taken for each environment read, after the info lock when both are held.
ABSL_CONST_INIT absl::Mutex env_lock ABSL_ACQUIRED_AFTER(ZaltletInfo::info_lock)(absl::kConstInit);

// The patterns over handles and DNS names, compiled together on first use
// and kept for the process life. RE2's default options: leftmost-first
// matching, as a backtracking matcher would choose.
struct Patterns {
  // Whole match: [logs.](<index>.<job>.<user>.<number>)[.<hex>].
  RE2 task_handle{R"re((?:logs\.)?((\d+)\.(.*)\.([^.]+)\.(\d+))(\.[\da-f]+)?)re"};
  // Whole match: I<job>.<user>.<digits>.
  RE2 task_handle_i{R"re((I.*)\.([^.]+)\.\d+)re"};
  // Search: the number after the last dot at the end.
  RE2 trailing_number{R"re(\.(\d+)$)re"};
  // Search: a number between a dot and a colon followed by something.
  RE2 number_before_colon{R"re(\.(\d+):.+$)re"};
  // Whole match: <name>.<user>.<index>.<digits>.
  RE2 alloc_handle{R"re((.*)\.([^.]+)\.(\d+)\.\d+)re"};
  // Whole match: [<port name>.]<index>.<job>.<user>.<cell>.zalt.<x>.<y>.
  RE2 task_dns_name{R"re((?:([^.]+)\.)?(\d+)\.(.*)\.([^.]+)\.([^.]+)\.zalt\.[^.]+\.[^.]+)re"};
};

const Patterns& GetPatterns() {
  static const Patterns* const patterns = new Patterns;
  return *patterns;
}

// The task DNS pattern with this task's identity filled in, as the mismatch
// report shows it.
constexpr char kTaskDnsNameFormat[] =
    R"re((?:([^.]+)\.)?%d\.%s\.%s\.([^.]+)\.zalt\.[^.]+\.[^.]+)re";

// RE2 works on its own string pieces.
re2::StringPiece Piece(absl::string_view text) { return re2::StringPiece(text.data(), text.size()); }
absl::string_view View(re2::StringPiece piece) { return absl::string_view(piece.data(), piece.size()); }

// The number of the first capture of a search of `text`; none without a
// match or when the number does not fit.
std::optional<int64_t> SearchNumber(absl::string_view text, const RE2& pattern) {
  re2::StringPiece digits;
  int64_t number = 0;
  if (!RE2::PartialMatch(Piece(text), pattern, &digits) || !absl::SimpleAtoi(View(digits), &number)) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::optional<std::string> GetEnvVar(absl::string_view name) {
  absl::MutexLock lock(&env_lock);
  const std::string terminated(name);
  const char* value = std::getenv(terminated.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<int32_t> GetOptionalIntEnvVar(absl::string_view name, EnvLookup env) {
  const std::optional<std::string> value = env(name);
  int32_t number = 0;
  if (!value.has_value() || value->empty() || !absl::SimpleAtoi(*value, &number)) {
    return std::nullopt;
  }
  return number;
}

bool ParseTaskHandle(absl::string_view handle, std::string* core, std::string* user,
                     std::string* job, int32_t* task_index, int64_t* last_number) {
  const Patterns& patterns = GetPatterns();
  // Captures are converted into locals and written out only when the whole
  // form holds: a number that does not fit fails the form and leaves every
  // out-parameter as it was.
  re2::StringPiece core_text, index_text, job_text, user_text, last_text;
  int32_t index = 0;
  int64_t last = 0;
  if (RE2::FullMatch(Piece(handle), patterns.task_handle, &core_text, &index_text, &job_text,
                     &user_text, &last_text) &&
      absl::SimpleAtoi(View(index_text), &index) && absl::SimpleAtoi(View(last_text), &last)) {
    core->assign(core_text.data(), core_text.size());
    user->assign(user_text.data(), user_text.size());
    job->assign(job_text.data(), job_text.size());
    *task_index = index;
    *last_number = last;
    return true;
  }
  if (RE2::FullMatch(Piece(handle), patterns.task_handle_i, &job_text, &user_text)) {
    core->clear();
    user->assign(user_text.data(), user_text.size());
    job->assign(job_text.data(), job_text.size());
    *task_index = -1;
    return true;
  }
  return false;
}

bool ParseTaskStateCountMap(absl::string_view text, std::map<std::string, int32_t>* counts) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!SplitStringIntoKeyValuePairs(text, ":", " ", &pairs)) return false;
  for (const auto& [name, count_text] : pairs) {
    int32_t count = 0;
    if (!absl::SimpleAtoi(count_text, &count) || count < 0) return false;
    (*counts)[name] = count;
  }
  return true;
}

std::optional<uint16_t> ParsePort(absl::string_view text) {
  uint32_t port = 0;
  if (!absl::SimpleAtoi(text, &port)) {
    LOG(WARNING) << ": Zalt port is not a number: " << base_logging::LogEscaped(text);
    return std::nullopt;
  }
  if (port > std::numeric_limits<uint16_t>::max()) {
    LOG(WARNING) << ": Zalt port exceeds uint16 max: " << base_logging::LogEscaped(text);
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

void AddHostPort(std::map<uint16_t, std::string>* ports, absl::string_view host,
                 absl::string_view port_text) {
  const std::optional<uint16_t> port = ParsePort(port_text);
  if (!port.has_value()) return;
  std::string& name = (*ports)[*port];
  if (name.empty() || absl::EndsWith(host, name)) name.assign(host.data(), host.size());
}

}  // namespace zalt

namespace {

// The environment names of ZaltletInfo::Variable, in its order.
constexpr absl::string_view kVariableNames[ZaltletInfo::kNumTextVariables] = {
    "ZALT_JOB_UID",
    "ZALT_TASK_HANDLE",
    "ZALT_TASK_UID",
    "ZALT_TASKDIR_HANDLE",
    "ZALT_TASK_PORTS",
    "ZALT_TASK_HOSTPORTS",
    "ZALTLET_TASK_URL",
    "QUORIX_LOG_DIR",
    "ZALT_CELL",
    "ZALT_PHYSICAL_CELL",
    "ZALT_MACHINE_CLUSTER",
    "ZALT_MACHINE_ATTRIBUTE_BC_POOL",
    "KEYSTEAD_LOCALITY",
    "ZALT_LOCUS_SCALE_SUPERBLOCK",
    "ZALT_HOST",
    "ZALT_ALLOC_HANDLE",
    "ZALT_ALLOC_DIR",
    "ZALT_HANDLE",
    "ZALT_TASK_STATE_COUNT_MAP",
    "ZALT_LAST_TASK_RESTART_STATE",
    "ZALT_LAST_TASK_RESTART_TIME",
    "ZALT_LAST_TASK_RESTART_TEXT",
    "ZALT_NUM_PERSISTENT_TASK_RESTARTS",
    "ZALT_LAST_TASK_FAILURE_STATE",
    "ZALT_LAST_TASK_FAILURE_TIME",
    "ZALT_LAST_TASK_FAILURE_TEXT",
    "PLATFORM_FAMILY",
    "PLATFORM_GENUS",
    "PLATFORM_SPECIES",
    "PLATFORM_SUBSPECIES",
    "ZALT_KUID_RANGES",
    "ZALT_INSTANCE_GROUP_ID",
    "ZALT_INSTANCE_GROUP_LOGICAL_INDEX",
    "ZALT_INSTANCE_GROUP_SIZE",
    "ZALT_ACCOUNTING_USER",
    "ZALT_USER_PROD_UID",
    "ZALT_MNT_NS_ENABLED",
    "ZALT_NET_NS_ENABLED",
    "ZALT_PID_NS_ENABLED",
    "ZALT_USER_NS_ENABLED",
    "ZALT_UTS_NS_ENABLED",
};

// A namespace flag: SimpleAtob's spellings in any case; false otherwise.
bool ParseFlag(const std::string& text) {
  bool value = false;
  return absl::SimpleAtob(text, &value) && value;
}

// strtoll in base 10: the leading number, 0 when there is none.
int64_t LeadingNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// SimpleAtoi's result whether or not it succeeds: the number read so far,
// the type's limit on overflow, 0 for an empty text.
int32_t NumberOrPartial(const std::string& text) {
  int32_t number = 0;
  (void)absl::SimpleAtoi(text, &number);
  return number;
}

// The process-wide record; never destroyed.
ZaltletInfo* process_record ABSL_GUARDED_BY(ZaltletInfo::info_lock) = nullptr;

}  // namespace

ABSL_CONST_INIT absl::Mutex ZaltletInfo::info_lock(absl::kConstInit);

absl::string_view ZaltletInfo::VariableName(Variable variable) { return kVariableNames[variable]; }

ZaltletInfo::ZaltletInfo(zalt::EnvLookup env, absl::string_view migration_dir) {
  // Every text first, in table order; each variable is read exactly once.
  for (int i = 0; i < kNumTextVariables; ++i) {
    texts_[i] = env(kVariableNames[i]).value_or("");
  }
  last_restart_time_ = LeadingNumber(text(kLastRestartTime));
  last_failure_time_ = LeadingNumber(text(kLastFailureTime));
  mnt_ns_enabled_ = ParseFlag(text(kMntNsEnabled));
  net_ns_enabled_ = ParseFlag(text(kNetNsEnabled));
  pid_ns_enabled_ = ParseFlag(text(kPidNsEnabled));
  user_ns_enabled_ = ParseFlag(text(kUserNsEnabled));
  uts_ns_enabled_ = ParseFlag(text(kUtsNsEnabled));
  is_zalt_task_ = !text(kTaskHandle).empty();

  unittest_on_build_system_ = env(kBuildSystemUnitTestVariable) == "1";
  unittest_on_zalt_ = env("UNITTEST_ON_ZALT") == "1";

  const std::string runtime = env("ZALT_CONTAINER_RUNTIME").value_or("");
  if (runtime == "KESTRAN") {
    container_runtime_ = ContainerRuntime::KESTRAN;
    runs_in_kestran_ = true;
  } else if (runtime == "PLOVANE") {
    container_runtime_ = ContainerRuntime::PLOVANE;
  } else if (runtime == "ORVELL") {
    container_runtime_ = ContainerRuntime::ORVELL;
    runs_in_orvell_ = true;
  } else if (runtime == "TORMEL") {
    container_runtime_ = ContainerRuntime::TORMEL;
    runs_in_tormel_ = true;
  }

  if (!absl::SimpleAtoi(text(kJobUid), &job_uid_)) job_uid_ = -1;
  user_prod_uid_ = NumberOrPartial(text(kUserProdUid));
  num_persistent_restarts_ = NumberOrPartial(text(kNumPersistentRestarts));

  int64_t last_number = 0;  // the handle's fifth part; not kept
  if (!zalt::ParseTaskHandle(text(kTaskHandle), &task_handle_core_, &user_, &job_, &task_index_,
                             &last_number)) {
    task_index_ = 0;
    job_.clear();
    user_.clear();
  }

  const zalt::Patterns& patterns = zalt::GetPatterns();
  if (!absl::SimpleAtoi(text(kTaskUid), &task_uid_)) {
    std::optional<int64_t> uid = zalt::SearchNumber(text(kTaskHandle), patterns.trailing_number);
    if (!uid.has_value()) uid = zalt::SearchNumber(text(kTaskHandle), patterns.number_before_colon);
    task_uid_ = uid.value_or(-1);
  }

  re2::StringPiece alloc_name, alloc_user, alloc_index_text;
  int32_t alloc_index = 0;
  if (RE2::FullMatch(text(kAllocHandle), patterns.alloc_handle, &alloc_name, &alloc_user,
                     &alloc_index_text) &&
      absl::SimpleAtoi(zalt::View(alloc_index_text), &alloc_index)) {
    alloc_name_.assign(alloc_name.data(), alloc_name.size());
    alloc_user_.assign(alloc_user.data(), alloc_user.size());
    alloc_index_ = alloc_index;
  }
  alloc_uid_ = zalt::SearchNumber(text(kAllocHandle), patterns.trailing_number).value_or(-1);

  if (!zalt::ParseTaskStateCountMap(text(kTaskStateCountMap), &task_state_counts_)) {
    task_state_counts_.clear();
  }

  ComputeLogLocations(env);
  ComputeQcuScalingFactor(env);
  ComputeInstanceGroup();

  absl::StatusOr<std::unique_ptr<zalt::MigrationCount>> count =
      zalt::MigrationCount::Create(migration_dir);
  if (count.ok()) {
    migration_count_ = *std::move(count);
    // One below the count, so that the first task-information request reads
    // the session identifier (a count of 0 wraps to 4294967295). No lock:
    // nothing else sees the record yet, and the process-wide record is built
    // with info_lock held.
    last_seen_migration_count_ = migration_count_->Get() - 1u;
  }

  job_priority_when_scheduled_ = zalt::GetOptionalIntEnvVar("ZALT_JOB_PRIORITY_WHEN_SCHEDULED", env);
  alloc_priority_when_scheduled_ =
      zalt::GetOptionalIntEnvVar("ZALT_ALLOC_PRIORITY_WHEN_SCHEDULED", env);
}

ZaltletInfo::~ZaltletInfo() = default;

void ZaltletInfo::ComputeLogLocations(zalt::EnvLookup env) {
  LogLocations& logs = log_locations_;
  // Position 8 lies past the "//" of a scheme of four or five letters: the
  // cut keeps scheme, host and port and drops the path.
  const std::string& url = text(kTaskUrl);
  const size_t path_start = url.find('/', 8);
  if (path_start != std::string::npos) logs.task_url_base = url.substr(0, path_start);

  const std::string& log_dir = text(kLogDir);
  if (log_dir.empty() || logs.task_url_base.empty()) return;
  // Set but empty counts as set: nothing then stands between ':' and the path.
  const std::string port = env("BRASTEL_PORT").value_or("4903");
  const absl::string_view server =
      absl::string_view(logs.task_url_base).substr(0, logs.task_url_base.find(':', 8));
  logs.log_page_url = absl::StrCat(server, ":", port, "/GetFile?ReturnRaw=t");
  const std::string& handle = text(kTaskHandle);
  logs.task_log_file_query = absl::StrCat("&FileName=/task/", handle, "/");
  logs.log_dir_with_slash = absl::StrCat(log_dir, "/");
  const std::string& taskdir = text(kTaskdirHandle);
  logs.alloc_log_file_query =
      absl::StrCat("&FileName=/alloc/", taskdir.empty() ? task_handle_core_ : taskdir, "/");
  // As many characters as the handle has, without comparing them with it.
  logs.log_root_dir =
      handle.size() > log_dir.size() ? log_dir : log_dir.substr(0, log_dir.size() - handle.size());
}

void ZaltletInfo::ComputeQcuScalingFactor(zalt::EnvLookup env) {
  const double override_factor = FLAGS_override_qcu_scaling_factor;
  if (!(override_factor == -1)) {  // any other value, NaN included
    LOG(INFO) << "Using the value of --override_qcu_scaling_factor=" << override_factor;
    qcu_scaling_factor_ = override_factor;
    return;
  }
  const std::optional<std::string> millis = env("ZALT_MILLIQCUS_PER_CPU");
  int32_t number = 0;
  if (!millis.has_value() || millis->empty()) {
    qcu_scaling_factor_ = util::status_library::MakeStatus(
        absl::StatusCode::kFailedPrecondition, "Value of ZALT_MILLIQCUS_PER_CPU is undefined",
        util::SourceLocation::current());
  } else if (absl::SimpleAtoi(*millis, &number)) {
    qcu_scaling_factor_ = number / 1000.0;
  } else {
    qcu_scaling_factor_ = util::status_library::MakeStatus(
        absl::StatusCode::kInvalidArgument, "Value of ZALT_MILLIQCUS_PER_CPU is not a valid integer",
        util::SourceLocation::current());
  }
}

void ZaltletInfo::ComputeInstanceGroup() {
  const std::string& id_text = text(kInstanceGroupId);
  const std::string& index_text = text(kInstanceGroupLogicalIndex);
  const std::string& size_text = text(kInstanceGroupSize);
  if (id_text.empty() || index_text.empty() || size_text.empty()) {
    instance_group_id_ = task_index_;
    instance_group_logical_index_ = 0;
    instance_group_size_ = 1;
    instance_group_scaled_id_ = task_index_;
    return;
  }
  int32_t id = 0, index = 0, size = 0;
  // The scaled id in 64 bits: a product beyond 32 bits is refused like a
  // negative number rather than wrapped.
  if (absl::SimpleAtoi(id_text, &id) && absl::SimpleAtoi(index_text, &index) &&
      absl::SimpleAtoi(size_text, &size) && id >= 0 && index >= 0 && size >= 0) {
    const int64_t scaled = int64_t{id} * int64_t{size};
    if (scaled <= std::numeric_limits<int32_t>::max()) {
      instance_group_id_ = id;
      instance_group_logical_index_ = index;
      instance_group_size_ = size;
      instance_group_scaled_id_ = static_cast<int32_t>(scaled);
      return;
    }
  }
  instance_group_id_ = -1;
  instance_group_logical_index_ = -1;
  instance_group_size_ = -1;
  instance_group_scaled_id_ = -1;
}

ZaltletInfo& ZaltletInfo::RecordLocked() {
  if (process_record == nullptr) {
    process_record = new ZaltletInfo(zalt::GetEnvVar, zalt::kDefaultMigrationDir);
  }
  return *process_record;
}

ZaltletInfo& ZaltletInfo::Record() {
  absl::MutexLock lock(&info_lock);
  return RecordLocked();
}

bool ZaltletInfo::IsZaltTask() {
  absl::MutexLock lock(&info_lock);
  return RecordLocked().is_zalt_task_;
}

bool ZaltletInfo::GetTaskIdentity(std::string* user, std::string* job, int32_t* task_index) {
  absl::MutexLock lock(&info_lock);
  return RecordLocked().task_identity(user, job, task_index);
}

bool ZaltletInfo::UtsNamespaceEnabled() {
  absl::MutexLock lock(&info_lock);
  return RecordLocked().uts_ns_enabled_;
}

std::string ZaltletInfo::GetCell() {
  absl::MutexLock lock(&info_lock);
  return GetCellLocked();
}

std::string ZaltletInfo::GetCellLocked() { return RecordLocked().CellLocked(); }

bool ZaltletInfo::GetTaskInfo(uint16_t port, TaskInfo* info) {
  return RecordLocked().TaskInfoLocked(port, info);
}

bool ZaltletInfo::task_identity(std::string* user, std::string* job, int32_t* task_index) const {
  if (user != nullptr) *user = user_;
  if (job != nullptr) *job = job_;
  if (task_index != nullptr) *task_index = task_index_;
  return !user_.empty();
}

std::string ZaltletInfo::Cell() {
  absl::MutexLock lock(&info_lock);
  return CellLocked();
}

bool ZaltletInfo::TaskInfoForPort(uint16_t port, TaskInfo* info) {
  absl::MutexLock lock(&info_lock);
  return TaskInfoLocked(port, info);
}

std::string ZaltletInfo::CellLocked() {
  if (!text(kCell).empty()) return text(kCell);
  TaskInfo info;
  (void)TaskInfoLocked(0, &info);
  return info.cell;
}

bool ZaltletInfo::FillTaskInfo(TaskInfo* info) {
  if (user_.empty()) return false;
  info->cell = text(kCell);
  info->physical_cell = text(kPhysicalCell);
  info->machine_cluster = text(kMachineCluster);
  info->host = text(kHost);
  info->user = user_;
  info->accounting_user = text(kAccountingUser);
  info->user_prod_uid = user_prod_uid_;
  info->job = job_;
  info->job_uid = job_uid_;
  info->task_index = task_index_;
  info->task_uid = task_uid_;
  info->locality = text(kLocality);
  info->locus_scale_superblock = text(kLocusScaleSuperblock);
  if (migration_count_ != nullptr) {
    // Again while the count moves, so that the identifier read belongs to
    // the count last seen.
    for (uint32_t count = migration_count_->Get(); count != last_seen_migration_count_;
         count = migration_count_->Get()) {
      last_seen_migration_count_ = count;
      session_uid_ = zalt::GetShiftwellSessionUid();
    }
  }
  info->session_uid = session_uid_;
  info->alloc_user = alloc_user_;
  info->alloc_name = alloc_name_;
  info->alloc_index = alloc_index_;
  info->alloc_uid = alloc_uid_;
  info->mnt_ns_enabled = mnt_ns_enabled_;
  info->net_ns_enabled = net_ns_enabled_;
  info->pid_ns_enabled = pid_ns_enabled_;
  info->user_ns_enabled = user_ns_enabled_;
  info->uts_ns_enabled = uts_ns_enabled_;
  info->task_state_counts = task_state_counts_;
  info->last_restart_state = text(kLastRestartState);
  info->last_restart_time = last_restart_time_;
  info->last_restart_text = text(kLastRestartText);
  info->last_failure_state = text(kLastFailureState);
  info->last_failure_time = last_failure_time_;
  info->last_failure_text = text(kLastFailureText);
  info->num_persistent_restarts = num_persistent_restarts_;
  info->instance_group_id = instance_group_id_;
  info->instance_group_logical_index = instance_group_logical_index_;
  info->instance_group_size = instance_group_size_;
  info->instance_group_scaled_id = instance_group_scaled_id_;
  return true;
}

bool ZaltletInfo::TaskInfoLocked(uint16_t port, TaskInfo* info) {
  if (!FillTaskInfo(info)) return false;
  const PortMap& ports = PortDnsNames();
  PortMap::const_iterator entry;
  if (port == 0) {
    if (ports.empty()) {
      info->port = 0;
      return false;
    }
    entry = ports.begin();
  } else {
    entry = ports.find(port);
    if (entry == ports.end()) {
      LOG(ERROR) << "ZaltletInfo::GetTaskInfo: Listening port " << port << " not found.";
      info->port = 0;
      return false;
    }
  }
  info->port = entry->first;
  const std::string& dns_name = entry->second;

  // A name of the task form sets the port name and cell even when it names
  // another task; an index that does not fit 32 bits names no task.
  re2::StringPiece port_name, index_text, job, user, cell;
  bool matches = false;
  if (RE2::FullMatch(dns_name, zalt::GetPatterns().task_dns_name, &port_name, &index_text, &job,
                     &user, &cell)) {
    info->port_name.assign(port_name.data(), port_name.size());
    info->cell.assign(cell.data(), cell.size());
    int32_t index = 0;
    matches = absl::SimpleAtoi(zalt::View(index_text), &index) && index == task_index_ &&
              zalt::View(job) == job_ && zalt::View(user) == user_;
  }
  if (!matches) {
    LOG(ERROR) << "ZaltletInfo::GetTaskInfo: Couldn't match DNS name \""
               << base_logging::LogEscaped(dns_name) << "\"";
    LOG(ERROR) << std::string(34, ' ') << "against pattern \""
               << absl::StrFormat(zalt::kTaskDnsNameFormat, task_index_,
                                  base_logging::LogEscapedText(job_),
                                  base_logging::LogEscapedText(user_))
               << "\"";  // the pattern's own backslashes are the program's text
    return false;
  }
  if (info->locality.empty()) info->locality = info->cell.substr(0, info->cell.find('-'));
  info->qrns_path = absl::Substitute("/qrns/$0/zalt/$1/qrns/$2/$3/$4", info->locality, info->cell,
                                     info->user, info->job, info->task_index);
  if (!info->port_name.empty()) absl::StrAppend(&info->qrns_path, ":", info->port_name);
  // The whole path, while the identity check above compared the texts as
  // they are.
  absl::AsciiStrToLower(&info->qrns_path);
  return true;
}

const ZaltletInfo::PortMap& ZaltletInfo::PortDnsNames() {
  if (port_dns_names_.has_value()) return *port_dns_names_;
  PortMap ports;
  const std::string& hostports = text(kTaskHostports);
  if (!hostports.empty()) {
    // A piece that is not one host:port pair ends the list; the pairs before
    // it stay.
    (void)SplitStringAndParse(hostports, &ports,
                              [](void* context, absl::string_view host, absl::string_view port) {
                                zalt::AddHostPort(static_cast<PortMap*>(context), host, port);
                                return true;
                              });
    if (ports.empty()) LOG(WARNING) << ": hostports with no valid host:ports";
  } else {
    LOG_EVERY_N_SEC(INFO, 60) << ": No Zalt task hostports found in the environment"
                              << (zalt::RunningUnderShiftwell()
                                      ? " (this is expected because of running under shiftwell)"
                                      : "");
  }
  port_dns_names_.emplace(std::move(ports));
  return *port_dns_names_;
}
