// A small program for the tests of the task information that must be seen
// from outside a process: what it reads from its real environment, what it
// logs, and what it sees of a migration made while it runs.
//
//   zaltletinfo_probe [--zaltletinfo_probe_migration_dir=<dir>] [flags...] <command>...
//
// With the directory flag the probe builds its own record over its real
// environment and that migration directory; without it, it asks the
// process-wide record (default migration directory). The record is made at
// the first command that needs it. Each command prints one line:
//
//   task               "task: <is task> <identity known> user=<u> job=<j> index=<i> uts=<b>"
//   cell               "cell: <cell>"
//   taskinfo:<port>    "taskinfo <port>: <result> port=<p> port_name=<n> cell=<c>
//                       locality=<l> qrns_path=<q> session_uid=<s>
//                       instance_group=<id>,<logical index>,<size>,<scaled id>"
//                       (one line)
//   logs               "logs: task_url_base=<> log_page_url=<> task_log_file_query=<>
//                       log_dir_with_slash=<> alloc_log_file_query=<> log_root_dir=<>"
//   factor             "factor: <value>" or "factor: <status>"
//   migration          "migration: count=<n> checkpoint=<time> restore=<time>
//                       cycle=<n> monotonic=<d> boot=<d>" (a status in place of a
//                       value that cannot be read), or "migration: <status>"
//                       (a status is "CODE: message")
//   count-loop:<n>     "loop start", n reads of the migration count with no
//                       other call between them, then "loop end <last count>";
//                       both lines are single write(2) calls, so a system-call
//                       trace shows what happened in between
//   setenv:<NAME>=<v>  changes the process environment; prints nothing
//   sh:<command>       runs <command> with /bin/sh (a migration, say); prints
//                      nothing
//
// Log lines go where the logging flags send them (--logtostderr in tests).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/init_quorix.h"
#include "zalt/zaltletlib/migration_info.h"
#include "zalt/zaltletlib/zaltletinfo.h"

ABSL_FLAG(std::string, zaltletinfo_probe_migration_dir, "",
          "Test only: build the probe's own record over this migration directory instead of "
          "asking the process-wide record.");

namespace {

std::string Bool(bool value) { return value ? "true" : "false"; }

// "CODE: message", without the payloads (source locations among them).
std::string StatusText(const absl::Status& status) {
  return absl::StrCat(absl::StatusCodeToString(status.code()), ": ", status.message());
}

template <typename T>
std::string ValueOrStatus(const absl::StatusOr<T>& value) {
  if (!value.ok()) return StatusText(value.status());
  if constexpr (std::is_same_v<T, absl::Time>) {
    return absl::FormatTime(absl::RFC3339_full, *value, absl::UTCTimeZone());
  } else if constexpr (std::is_same_v<T, absl::Duration>) {
    return absl::FormatDuration(*value);
  } else {
    return absl::StrCat(*value);
  }
}

void Print(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line, unbuffered: the lines interleave with a trace in
  // the order they happened.
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::exit(3);
}

class Probe {
 public:
  explicit Probe(std::string migration_dir) : migration_dir_(std::move(migration_dir)) {}

  int Run(const std::string& command) {
    if (command == "task") {
      std::string user, job;
      int32_t index = 0;
      bool is_task, identity, uts;
      if (own()) {
        is_task = record().is_zalt_task();
        identity = record().task_identity(&user, &job, &index);
        uts = record().uts_ns_enabled();
      } else {
        is_task = ZaltletInfo::IsZaltTask();
        identity = ZaltletInfo::GetTaskIdentity(&user, &job, &index);
        uts = ZaltletInfo::UtsNamespaceEnabled();
      }
      Print(absl::StrCat("task: ", Bool(is_task), " ", Bool(identity), " user=", user,
                         " job=", job, " index=", index, " uts=", Bool(uts)));
    } else if (command == "cell") {
      Print(absl::StrCat("cell: ", own() ? record().Cell() : ZaltletInfo::GetCell()));
    } else if (absl::StartsWith(command, "taskinfo:")) {
      uint32_t port = 0;
      if (!absl::SimpleAtoi(command.substr(9), &port) || port > 65535) return Usage(command);
      ZaltletInfo::TaskInfo info;
      bool result;
      if (own()) {
        result = record().TaskInfoForPort(static_cast<uint16_t>(port), &info);
      } else {
        absl::MutexLock lock(&ZaltletInfo::info_lock);
        result = ZaltletInfo::GetTaskInfo(static_cast<uint16_t>(port), &info);
      }
      Print(absl::StrCat("taskinfo ", port, ": ", Bool(result), " port=", info.port,
                         " port_name=", info.port_name, " cell=", info.cell,
                         " locality=", info.locality, " qrns_path=", info.qrns_path,
                         " session_uid=", info.session_uid, " instance_group=",
                         info.instance_group_id, ",", info.instance_group_logical_index, ",",
                         info.instance_group_size, ",", info.instance_group_scaled_id));
    } else if (command == "logs") {
      const ZaltletInfo::LogLocations& logs = record().log_locations();
      Print(absl::StrCat("logs: task_url_base=", logs.task_url_base,
                         " log_page_url=", logs.log_page_url,
                         " task_log_file_query=", logs.task_log_file_query,
                         " log_dir_with_slash=", logs.log_dir_with_slash,
                         " alloc_log_file_query=", logs.alloc_log_file_query,
                         " log_root_dir=", logs.log_root_dir));
    } else if (command == "factor") {
      Print(absl::StrCat("factor: ", ValueOrStatus(record().qcu_scaling_factor())));
    } else if (command == "migration") {
      absl::StatusOr<std::unique_ptr<zalt::MigrationInfo>> info =
          own() ? zalt::MigrationInfo::Create(migration_dir_) : zalt::MigrationInfo::CreateDefault();
      if (!info.ok()) {
        Print(absl::StrCat("migration: ", StatusText(info.status())));
        return 0;
      }
      const zalt::MigrationInfo& m = **info;
      Print(absl::StrCat("migration: count=", m.GetMigrationCount(),
                         " checkpoint=", ValueOrStatus(m.GetLatestCheckpointTime()),
                         " restore=", ValueOrStatus(m.GetLatestRestoreTime()),
                         " cycle=", ValueOrStatus(m.GetVirtualCycleOffset()),
                         " monotonic=", ValueOrStatus(m.GetVirtualMonotonicOffset()),
                         " boot=", ValueOrStatus(m.GetVirtualBootTimeOffset())));
    } else if (absl::StartsWith(command, "count-loop:")) {
      int64_t reads = 0;
      if (!absl::SimpleAtoi(command.substr(11), &reads)) return Usage(command);
      absl::StatusOr<std::unique_ptr<zalt::MigrationCount>> count =
          own() ? zalt::MigrationCount::Create(migration_dir_)
                : zalt::MigrationCount::CreateDefault();
      if (!count.ok()) {
        Print(absl::StrCat("loop: ", StatusText(count.status())));
        return 0;
      }
      const zalt::MigrationCount& counter = **count;
      uint32_t last = 0;
      Print("loop start");
      for (int64_t i = 0; i < reads; ++i) last = counter.Get();
      Print(absl::StrCat("loop end ", last));
    } else if (absl::StartsWith(command, "setenv:")) {
      const std::string assignment = command.substr(7);
      const size_t equals = assignment.find('=');
      if (equals == std::string::npos) return Usage(command);
      ::setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
    } else if (absl::StartsWith(command, "sh:")) {
      const int status = std::system(command.substr(3).c_str());
      if (status != 0) {
        std::fprintf(stderr, "%s: status %d\n", command.c_str(), status);
        return 4;
      }
    } else {
      return Usage(command);
    }
    return 0;
  }

 private:
  bool own() const { return !migration_dir_.empty(); }

  ZaltletInfo& record() {
    if (!own()) return ZaltletInfo::Record();
    if (record_ == nullptr) record_ = std::make_unique<ZaltletInfo>(zalt::GetEnvVar, migration_dir_);
    return *record_;
  }

  static int Usage(const std::string& command) {
    std::fprintf(stderr, "bad command: %s\n", command.c_str());
    return 2;
  }

  const std::string migration_dir_;
  std::unique_ptr<ZaltletInfo> record_;
};

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  Probe probe(absl::GetFlag(FLAGS_zaltletinfo_probe_migration_dir));
  for (int i = 1; i < argc; ++i) {
    if (const int status = probe.Run(argv[i]); status != 0) return status;
  }
  return 0;
}
