/*
 * Builds the fixtures that let tests fake a cluster task on one machine: an environment table
 * turned into child environment changes, a scoped variable of this process, and migration, session
 * and machine directories under temporary directories. Every file goes through WriteFile's
 * temporary name and rename, and record files are first encoded by protoc against the migration
 * schema. FakeMachine::Run builds a shell script that mounts overlays over /var and /etc from its
 * upper and work directories, sets the host name and then execs the program, all under unshare.
 * Check runs such a machine once per process as a probe. Set-up failures are reported through
 * gtest macros, not crashes.
 */
#include "zalt/zaltletlib/fake_task_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "schemas/schema_test_util.h"
#include "zalt/zaltletlib/zaltletinfo.h"

// The process's own environment as NAME=value strings ending in a null pointer; ChildEnv walks it.
extern char** environ;

namespace zalt_testing {
namespace {

// Schema file handed to protoc for every record that Encode writes.
constexpr char kMigrationSchema[] = "zalt/zaltletlib/migration.proto";

// mkdir -p.
void MakeDirs(const std::string& path) {
  // The search starts at index 1, so the leading slash of an absolute path yields no empty prefix:
  // "/a/b" makes "/a", then "/a/b" (substr with npos is the whole path).
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // EEXIST is tolerated, so existing parents and an existing target pass.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << prefix << ": " << std::strerror(errno);
      return;
    }
    // npos means the last prefix made was the whole path.
    if (slash == std::string::npos) return;
  }
}

// Writes `content` to `path` through a temporary name and a rename, so that
// a reader sees the old or the new file, never a part.
void WriteFile(const std::string& path, absl::string_view content) {
  // The temporary name sits in the same directory, so the rename stays within one file system.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << temp;
  }
  // rename replaces `path` in one step: a reader that opens it gets a new file, not the one it
  // had.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ADD_FAILURE() << "rename to " << path << ": " << std::strerror(errno);
  }
}

// On an encoding failure the test fails and an empty string is returned, which the caller writes
// as it is.
std::string Encode(absl::string_view type, absl::string_view text) {
  absl::StatusOr<std::string> bytes = identity_schemas::ProtocEncode(type, kMigrationSchema, text);
  EXPECT_TRUE(bytes.ok()) << bytes.status();
  return bytes.value_or("");
}

// Single-quoted for sh.
std::string ShellQuote(absl::string_view text) {
  // Each quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

FakeTaskEnv FakeTaskEnv::Typical() {
  return FakeTaskEnv{
      {"ZALT_TASK_HANDLE", "3.myjob.someuser.17"},
      {"ZALT_TASK_HOSTPORTS",
       "api.3.myjob.someuser.xx.zalt.aa.bb:8080,3.myjob.someuser.xx.zalt.aa.bb:9090"},
  };
}

// Prefixes first, then exact names, then the build system's own unit-test variable.
bool IsTaskVariable(absl::string_view name) {
  for (absl::string_view prefix : {"ZALT_", "ZALTLET_", "SHIFTWELL_", "TENDREL_", "KEYSTEAD_",
                                   "PLATFORM_"}) {
    if (absl::StartsWith(name, prefix)) return true;
  }
  for (absl::string_view exact : {"QUORIX_LOG_DIR", "BRASTEL_PORT", "RUNNING_UNDER_SHIFTWELL",
                                  "UNITTEST_ON_ZALT"}) {
    if (name == exact) return true;
  }
  return name == ZaltletInfo::kBuildSystemUnitTestVariable;
}

std::vector<std::string> FakeTaskEnv::ChildEnv() const {
  std::vector<std::string> changes;
  // An entry without '=' gives npos, so the whole entry is taken as the name.
  for (char** e = environ; *e != nullptr; ++e) {
    const absl::string_view entry(*e);
    const absl::string_view name = entry.substr(0, entry.find('='));
    // The removals come before every table assignment, so a table variable that IsTaskVariable
    // matches shows as a removal and then a later assignment.
    if (IsTaskVariable(name)) changes.push_back(absl::StrCat("-", name));
  }
  // The table is a std::map, so its assignments come in name order.
  for (const auto& [name, value] : variables_) changes.push_back(absl::StrCat(name, "=", value));
  return changes;
}

ScopedEnvVar::ScopedEnvVar(const std::string& name, std::optional<std::string> value)
    : name_(name) {
  // The old value is captured before any change; an absent variable leaves old_ empty, so the
  // destructor unsets it.
  if (const char* old = std::getenv(name.c_str()); old != nullptr) old_ = old;
  if (value.has_value()) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnvVar::~ScopedEnvVar() {
  if (old_.has_value()) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FakeMigrationDir::FakeMigrationDir(uint32_t count)
    : FakeMigrationDir(base_testing::MakeTempDir("migration"), count) {}

FakeMigrationDir::FakeMigrationDir(const std::string& dir, uint32_t count) : path_(dir) {
  MakeDirs(path_);
  // The count's 4 bytes in this machine's byte order.
  WriteCountBytes(absl::string_view(reinterpret_cast<const char*>(&count), sizeof(count)));
}

// The existing file is opened without truncation and rewritten in place, so the inode stays the
// same and a page already mapped from it sees the new value; WriteCountBytes would put a new file
// behind the name instead.
void FakeMigrationDir::SetCount(uint32_t count) {
  const std::string path = path_ + "/count";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // ASSERT returns from this function, so nothing is written when the open fails.
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, &count, sizeof(count), 0), static_cast<ssize_t>(sizeof(count)))
      << std::strerror(errno);
  ::close(fd);
}

void FakeMigrationDir::WriteCountBytes(absl::string_view bytes) {
  WriteFile(path_ + "/count", bytes);
}

void FakeMigrationDir::WriteCheckpointsInfo(absl::string_view text) {
  WriteFile(path_ + "/checkpoints_info", Encode("zalt.CheckpointsInfo", text));
}

void FakeMigrationDir::WriteRestoresInfo(absl::string_view text) {
  WriteFile(path_ + "/restores_info", Encode("zalt.RestoresInfo", text));
}

FakeSession::FakeSession(std::optional<std::string> uid)
    : dir_(base_testing::MakeTempDir("session")) {
  MakeDirs(work_dir());
  if (uid.has_value()) SetUid(*uid);
}

void FakeSession::SetUid(absl::string_view uid) { WriteFile(uid_path(), uid); }

// Each overlay needs an upper directory and a work directory, and both live under the one test
// directory.
FakeMachine::FakeMachine() : dir_(base_testing::MakeTempDir("machine")) {
  for (const char* layer : {"/upper/var", "/upper/etc", "/work/var", "/work/etc"}) {
    MakeDirs(dir_ + layer);
  }
}

absl::Status FakeMachine::Check() {
  // Computed once by the lambda on the first call (static initialization); the heap status is
  // never freed, so nothing runs for it at exit.
  static const absl::Status* const status = [] {
    if (::geteuid() != 0) {
      return new absl::Status(absl::FailedPreconditionError(
          "a fake machine needs root (mount, UTS and network namespaces, overlays)"));
    }
    // The probe checks both the /etc overlay and the host name: cat prints "ok" with no newline,
    // then hostname prints "fake-machine-check\n", hence "okfake-machine-check\n".
    FakeMachine probe;
    probe.AddFile("/etc/fake_machine_check", "ok");
    probe.SetHostname("fake-machine-check");
    const base_testing::ChildResult r =
        probe.Run({"/bin/sh", "-c", "cat /etc/fake_machine_check && hostname"});
    if (r.wait_status != 0 || r.stdout_text != "okfake-machine-check\n") {
      return new absl::Status(absl::FailedPreconditionError(absl::StrCat(
          "this machine refuses namespaces or overlays for a fake machine (wait status ",
          r.wait_status, "): ", r.stderr_text)));
    }
    return new absl::Status();
  }();
  return *status;
}

// "/etc/hosts" maps to dir_ + "/upper/etc/hosts"; a path outside /var and /etc fails the
// expectation but is still mapped.
std::string FakeMachine::UpperPath(absl::string_view path) const {
  EXPECT_TRUE(absl::StartsWith(path, "/var/") || absl::StartsWith(path, "/etc/"))
      << path << " is outside the overlays";
  return absl::StrCat(dir_, "/upper", path);
}

void FakeMachine::AddFile(absl::string_view path, absl::string_view content) {
  const std::string upper = UpperPath(path);
  // rfind drops the file name, leaving its parent directory.
  MakeDirs(upper.substr(0, upper.rfind('/')));
  WriteFile(upper, content);
}

base_testing::ChildResult FakeMachine::Run(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& extra_env) const {
  // Inside the namespaces: the overlays, the host name, then the program.
  // Mount propagation is private (unshare's default for --mount, spelled
  // out), so nothing mounted here shows outside.
  std::string script = "fail() { echo \"fake machine: $*\" >&2; exit 125; }\n";
  // The option string is quoted because dir_ is spliced into shell text; a failed mount exits with
  // 125 through fail.
  for (const char* tree : {"var", "etc"}) {
    absl::StrAppend(&script, "mount -t overlay overlay -o ",
                    ShellQuote(absl::StrCat("lowerdir=/", tree, ",upperdir=", dir_, "/upper/", tree,
                                            ",workdir=", dir_, "/work/", tree)),
                    " /", tree, " || fail overlay over /", tree, "\n");
  }
  if (!hostname_.empty()) {
    absl::StrAppend(&script, "hostname ", ShellQuote(hostname_), " || fail hostname\n");
  }
  // "fake-machine" becomes the shell's $0, so argv arrives as "$@" and exec replaces the shell
  // with the program.
  absl::StrAppend(&script, "exec \"$@\"\n");
  std::vector<std::string> command = {"unshare", "--mount",  "--uts", "--net",
                                      "--propagation", "private", "--", "/bin/sh",
                                      "-c",     script,     "fake-machine"};
  command.insert(command.end(), argv.begin(), argv.end());
  return base_testing::RunChild(command, extra_env);
}

}  // namespace zalt_testing
