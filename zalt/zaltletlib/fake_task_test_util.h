// Test helpers: a fake cluster task on one machine.
//
// No cluster manager runs here. Tests of the code that reads its task
// environment (task information, host identity, root labels) set one up in
// three ways, from the cheapest:
//
// 1. Injected inputs. A FakeTaskEnv is a table of variables; its Lookup()
//    feeds a record built in the test process, together with a
//    FakeMigrationDir:
//
//      FakeMigrationDir migration(/*count=*/5);
//      FakeTaskEnv env = FakeTaskEnv::Typical();
//      env.Set("ZALT_CELL", "xx");
//      ZaltletInfo record(env.Lookup(), migration.path());
//
// 2. A child process with that environment. ChildEnv() gives the changes
//    for base_testing::RunChild: every variable of the cluster manager, the
//    process supervisor and the migration system that this process carries
//    is removed, and the table's variables are set:
//
//      FakeSession session("s-1");  // <dir>/work and <dir>/session.uid
//      env.Set("SHIFTWELL_KARROW_WORKING_DIR", session.work_dir());
//      base_testing::ChildResult r = base_testing::RunChild(
//          {probe, "--logtostderr", "taskinfo:8080"}, env.ChildEnv());
//      migration.SetCount(6);  // a migration: the mapped page sees it at once
//
// 3. A whole fake machine, for code that reads fixed paths under /var and
//    /etc or the host name (root only; Check() says why not otherwise). The
//    child runs in its own mount, UTS and network namespaces: /var and /etc
//    are overlays whose upper layers are test directories, so files added
//    here appear at their real paths inside, and nothing is visible outside.
//    The empty network namespace keeps resolver look-ups local (/etc/hosts).
//
//      FakeMachine machine;
//      if (absl::Status s = FakeMachine::Check(); !s.ok()) GTEST_SKIP() << s;
//      FakeMigrationDir migration(machine.UpperPath(zalt::kDefaultMigrationDir), 3);
//      machine.AddFile("/etc/hosts", "127.0.0.1 localhost\n10.0.0.7 m7.example m7\n");
//      machine.SetHostname("m7");
//      base_testing::ChildResult r = machine.Run({probe, "task"}, env.ChildEnv());
//
// Files are made under the test's temporary directory
// (base_testing::TestTmpDir()). Failures to set up are test failures
// (ADD_FAILURE), not crashes. Thread-compatible: tests use these from one
// thread.
#ifndef ZALT_ZALTLETLIB_FAKE_TASK_TEST_UTIL_H_
#define ZALT_ZALTLETLIB_FAKE_TASK_TEST_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "base/child_process_test_util.h"

namespace zalt_testing {

// A task environment: variable -> value ("" is set but empty). Lookup()
// also records the names asked for, in order (names_read()).
class FakeTaskEnv {
 public:
  FakeTaskEnv() = default;
  FakeTaskEnv(std::initializer_list<std::pair<const std::string, std::string>> variables)
      : variables_(variables) {}

  // The task of most tests: handle "3.myjob.someuser.17" with the ports
  // 8080 (named "api") and 9090, cell "xx" in the DNS names (test domain
  // labels "aa.bb"), and no cell variable.
  static FakeTaskEnv Typical();

  FakeTaskEnv& Set(const std::string& name, const std::string& value) {
    variables_[name] = value;
    return *this;
  }
  FakeTaskEnv& Unset(const std::string& name) {
    variables_.erase(name);
    return *this;
  }
  const std::map<std::string, std::string>& variables() const { return variables_; }

  // A look-up for a record's constructor; valid while this object lives.
  auto Lookup() {
    return [this](absl::string_view name) -> std::optional<std::string> {
      names_read_.emplace_back(name);
      auto it = variables_.find(std::string(name));
      if (it == variables_.end()) return std::nullopt;
      return it->second;
    };
  }
  const std::vector<std::string>& names_read() const { return names_read_; }

  // Changes for base_testing::RunChild: "-NAME" for every variable of this
  // process that belongs to a cluster task (IsTaskVariable), then
  // "NAME=value" for each variable of the table.
  std::vector<std::string> ChildEnv() const;

 private:
  std::map<std::string, std::string> variables_;
  std::vector<std::string> names_read_;
};

// Whether `name` is a variable that the cluster manager, the process
// supervisor or the migration system may set for a task (and so must not
// leak from the test's own environment into a fake task).
bool IsTaskVariable(absl::string_view name);

// Sets (or, with none, unsets) one variable of this process's environment
// for its lifetime, for code that reads the environment itself; restores the
// old value after. Not thread-safe: no other thread may read the environment
// meanwhile.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const std::string& name, std::optional<std::string> value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A migration directory with a "count" file and, on request, the two
// record files.
class FakeMigrationDir {
 public:
  // A new directory under the test's temporary directory.
  explicit FakeMigrationDir(uint32_t count = 0);
  // `dir` itself (made with its parents when missing), e.g. inside a
  // FakeMachine's upper layer.
  FakeMigrationDir(const std::string& dir, uint32_t count);

  const std::string& path() const { return path_; }

  // Rewrites the count in place (4 native-order bytes at offset 0, one
  // pwrite): a reader's mapped page sees the new value at once.
  void SetCount(uint32_t count);
  // Replaces "count" with exactly `bytes` (a short file, say).
  void WriteCountBytes(absl::string_view bytes);
  // Writes "checkpoints_info" / "restores_info" from the text form of
  // zalt.CheckpointsInfo / zalt.RestoresInfo, encoded by protoc.
  void WriteCheckpointsInfo(absl::string_view text);
  void WriteRestoresInfo(absl::string_view text);

 private:
  std::string path_;
};

// A session directory as the migration support lays it out: <dir>/work (the
// task's working directory, for SHIFTWELL_KARROW_WORKING_DIR) and
// <dir>/session.uid.
class FakeSession {
 public:
  // With "session.uid" holding `uid`, or without the file when none.
  explicit FakeSession(std::optional<std::string> uid);

  const std::string& dir() const { return dir_; }
  std::string work_dir() const { return dir_ + "/work"; }
  std::string uid_path() const { return dir_ + "/session.uid"; }
  // Replaces "session.uid" (atomically, by rename).
  void SetUid(absl::string_view uid);

 private:
  std::string dir_;
};

// A machine of its own for one child process at a time (see the top of the
// file). Root only.
class FakeMachine {
 public:
  FakeMachine();

  // OK when this machine lets a child have its own mount, UTS and network
  // namespaces with overlays over /var and /etc; otherwise the reason, for
  // GTEST_SKIP. Checked once per process.
  static absl::Status Check();

  // Where `path` (absolute, under /var or /etc) lives in the upper layer:
  // write there, also while a child runs, to change what it sees at `path`.
  std::string UpperPath(absl::string_view path) const;
  // Writes `content` to `path` inside the machine (parents made).
  void AddFile(absl::string_view path, absl::string_view content);
  // The host name inside the machine (unset: the real machine's).
  void SetHostname(absl::string_view name) { hostname_ = std::string(name); }

  // Runs `argv` inside the machine with the environment changes of
  // base_testing::RunChild. A set-up failure inside shows as exit status
  // 125 with the reason on standard error.
  base_testing::ChildResult Run(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extra_env = {}) const;

 private:
  std::string dir_;
  std::string hostname_;
};

}  // namespace zalt_testing

#endif  // ZALT_ZALTLETLIB_FAKE_TASK_TEST_UTIL_H_
