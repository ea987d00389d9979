// The name of the machine this process runs on, from a process-wide cache
// that refreshes itself.
//
//   std::string host = machine_locality::Hostname();     // "abc12.rack3.example"
//   std::string shrt = machine_locality::ShortHostname(host);  // "abc12"
//
// Where the name comes from (ComputeHostname): the `fqdn` of the machine-
// identity file (kMachineIdentityPath); else the system host name, widened to
// the resolver's canonical name when it has no dot; else "" with an ERROR
// line. The first Hostname() call computes it; later calls copy the cached
// string without a lock or a system call, and the cache recomputes it only
// when its refresh policy says so:
//  - kind 4, the ordinary case: never (so a failure caches "" for the life
//    of the process);
//  - kind 6, when the task may migrate (ZALT_TASK_MIGRATION_ENABLED=true) and
//    its migration counter is readable: on the first read after each
//    migration;
//  - kind 5, migration enabled but no readable counter: on every read;
//  - kind 3, when a test has registered an override of the label
//    "machine_locality.hostname" (testing/production_stub/internal): when the
//    override's value changes; Hostname() then returns the override's value.
//
// The base runtime's own cached host name (base/hostname.h, for log-file
// names) is a different thing and is never refreshed.
//
// Thread-safety: every function may be called from any thread at any time
// after static initialisation, also while the process exits. A read is one
// atomic load and one string copy inside a read-copy-update section; a
// refresh runs in the reading thread, and replaced strings are freed by the
// read-copy-update callback thread once no reader can hold them. The cache,
// its policy and its read-copy-update domain are never freed.
#ifndef PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAME_H_
#define PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAME_H_

#include <netdb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/hostname.h"
#include "kalvorn/api/base/rcu.h"
#include "zalt/zaltletlib/migration_info.h"

namespace machine_locality {

// Where a production machine keeps its identity.
inline constexpr char kMachineIdentityPath[] =
    "/etc/quorixmachineidentity/live/machine_identity.pb";

// The label of the host name's test override; its values are std::string.
inline constexpr char kHostnameTestValueLabel[] = "machine_locality.hostname";

// The machine's host name (see the top of the file); may be "".
std::string Hostname();

// `name` up to, not including, its first '.', ':' or white-space byte (as
// isspace classifies it in the C locale); all of it when it holds none.
std::string ShortHostname(absl::string_view name);

// Computes the host name afresh: ReadMachineIdentityFqdn(kMachineIdentityPath),
// else GetSystemHostname(gethostname), with the VLOG(1) line "Using QMI
// hostname: \"<name>\"" or "Using system hostname: \"<name>\"", or the ERROR
// line "Unable determine the machine hostname!" and "".
std::string ComputeHostname();

// The most bytes of a machine-identity file read.
// Choice: 1 MiB, as for a flag file; the file is a few hundred bytes.
inline constexpr size_t kMaxIdentityFileBytes = size_t{1} << 20;

// The `fqdn` of the machine-identity file at `path`, possibly "" when the
// file holds it empty. "" when the file cannot be read (it is no regular
// file, judged as opened, or holds more than kMaxIdentityFileBytes), does
// not parse as a whole (an `owner` that misses a required field included;
// the protobuf library's error goes to the log) or has no `fqdn`; then,
// unless standard error is a terminal and VLOG(1) is off here, an INFO line
// "Note: we could not read a QMI proto at '<path>'. If this is a prod
// machine, it is probably broken. If it is a non-prod machine (corp, vernlow
// etc), this is ok.".
std::string ReadMachineIdentityFqdn(const std::string& path);

// gethostname's signature: fills `name` (of `length` bytes), 0 on success.
using HostnameFunction = hostname_internal::GethostnameFunction;

// The system host name through `gethostname_function`, or "": "" at once
// when the task has its own UTS namespace (ZaltletInfo::UtsNamespaceEnabled);
// "" when the call fails. The name is read from a 256-byte buffer up to its
// first NUL (all 256 bytes without one); a name with a '.' is returned as it
// is, one without is looked up with getaddrinfo (AI_CANONNAME, SOCK_STREAM)
// and replaced by the first result's canonical name when there is one.
std::string GetSystemHostname(HostnameFunction gethostname_function);

class RefreshingValue;

// When a RefreshingValue recomputes its value.
//
// Thread-safety: MaybeRefresh may run on any number of threads at once; so
// may TestValueChanged (under the policy's lock).
class RefreshPolicy {
 public:
  enum Kind : int32_t {
    kNever = 0,                     // never
    kAlways = 1,                    // on every read
    kOnMigration = 2,               // when the migration count grew
    kOnTestValueChange = 3,         // when the test override's value changed
    kNeverUnlessTesting = 4,        // 3 while test values are active, else 0
    kAlwaysUnlessTesting = 5,       // 3 while test values are active, else 1
    kOnMigrationUnlessTesting = 6,  // 3 while test values are active, else 2
  };
  // Any other value of Kind behaves as kOnTestValueChange.

  // The sentinel that the test-value comparison starts from: no override
  // yields it, and it is no host name (it holds blanks). 35 characters.
  static constexpr char kTestValueSentinel[] = "!invalid default hostname sentinel!";

  // `migration_info` is owned; kinds 2 and 6 read their count from it and
  // fail a check without it. Starts from the migration count now (kinds 2
  // and 6) and, while test values are active, from the override's value.
  explicit RefreshPolicy(Kind kind, std::unique_ptr<zalt::MigrationInfo> migration_info = nullptr);
  RefreshPolicy(const RefreshPolicy&) = delete;
  RefreshPolicy& operator=(const RefreshPolicy&) = delete;
  ~RefreshPolicy();

  // Recomputes and republishes `value` when the kind asks for it: kind 2
  // (and 6) until no migration happened during the computation, kind 3 until
  // the override's value stayed the same during it.
  void MaybeRefresh(RefreshingValue& value);

  // Raises `counter` by one when the override's value of the host-name
  // label differs from the last one seen (the first value seen counts as a
  // change).
  void TestValueChanged(uint32_t& counter);

  Kind kind() const { return kind_; }

 private:
  void RefreshOnMigration(RefreshingValue& value);
  void RefreshOnTestValueChange(RefreshingValue& value);

  const Kind kind_;
  const std::unique_ptr<zalt::MigrationInfo> migration_info_;
  // The migration count or test-value change count last seen. Written by
  // every reading thread without a lock: relaxed, as a lost update costs
  // only one more recomputation; atomic, so that the threads' accesses are
  // no data race and every read loads it afresh.
  std::atomic<uint32_t> last_count_{0};
  absl::Mutex mu_;
  std::string test_value_ ABSL_GUARDED_BY(mu_);
  bool test_value_seen_ ABSL_GUARDED_BY(mu_) = false;
};

// A value computed by a function and published as an immutable string;
// readers copy the current string, and the policy decides, on each read, in
// the reading thread, whether to compute and publish a new one.
class RefreshingValue {
 public:
  using Computation = std::function<std::string()>;

  // Enables deferred read-copy-update clean-up when it is not yet enabled,
  // then computes and publishes the first value.
  RefreshingValue(Computation compute, std::unique_ptr<RefreshPolicy> policy);
  RefreshingValue(const RefreshingValue&) = delete;
  RefreshingValue& operator=(const RefreshingValue&) = delete;
  // REQUIRES: no Get runs. Strings replaced earlier are freed by the
  // read-copy-update callback thread as usual.
  ~RefreshingValue();

  // Applies the policy, then copies the current string.
  std::string Get();

  // Computes a value (outside any lock) and publishes it; the string it
  // replaces is freed after a grace period. Two threads may publish at once:
  // the later exchange wins.
  void Publish();

  RefreshPolicy& policy() { return *policy_; }

 private:
  const std::unique_ptr<RefreshPolicy> policy_;
  const Computation compute_;
  std::atomic<std::string*> current_{nullptr};
};

// The refresh policy of the host-name cache: kind 3 while test values are
// active; else, with task migration enabled, kind 6 over the default
// migration directory, or kind 5 when its counter cannot be read (silently);
// else kind 4.
std::unique_ptr<RefreshPolicy> MakeHostnameRefreshPolicy();

namespace hostname_internal {

// The resolver behind GetSystemHostname: getaddrinfo and the freeaddrinfo
// that frees its results.
struct Resolver {
  int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** result);
  void (*freeaddrinfo)(struct addrinfo* result);
};

// The system's getaddrinfo and freeaddrinfo.
Resolver SystemResolver();

// GetSystemHostname with its resolver given.
std::string GetSystemHostname(HostnameFunction gethostname_function, const Resolver& resolver);

// ComputeHostname with its sources given.
std::string ComputeHostname(const std::string& identity_path,
                            HostnameFunction gethostname_function, const Resolver& resolver);

// The host-name cache, made (with its policy and first value) on the first
// call. Hostname() reads it.
RefreshingValue& HostnameCache();

// The read-copy-update domain of every RefreshingValue: it belongs to the
// host-name component alone. Never destroyed.
rcu::Domain& HostnameRcuDomain();

}  // namespace hostname_internal
}  // namespace machine_locality

#endif  // PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAME_H_
