/*
 * Tests Context's reference handling, thread ownership, WithContext nesting and the system-call
 * markers. LoggingStatsRoot and LoggingExtension record their end in g_ends and in a destroyed
 * count, so tests can check release order. Parts builds a context that holds the only reference to
 * each part. Marker tests install a seccomp filter that traps getpid and getppid into a SIGSYS
 * handler, which records each call and its first argument. Because a seccomp filter cannot be
 * removed, these tests run inside EXPECT_PASSES_IN_CHILD_PROCESS.
 */
#include "base/context.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/time/clock.h"
#include "base/fresh_process_test_util.h"
#include "base/init_quorix_flags.h"
#include "base/log_capture.h"
#include "diduvezez/tracing/internal/recording_tracer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using diduvezez::tracing::RecordingTracer;
using diduvezez::tracing::TraceSyncState;
using ::testing::ElementsAre;

// Where the parts of a context report their end, in order.
std::vector<std::string>* g_ends = nullptr;

class LoggingStatsRoot : public StatsRoot {
 protected:
  // Deletes itself because StatsRoot's destructor is protected and the last reference is the only
  // owner.
  void Release() override {
    if (g_ends != nullptr) g_ends->push_back("stats root");
    delete this;
  }
};

class LoggingExtension : public ContextExtension {
 public:
  ~LoggingExtension() override {
    if (g_ends != nullptr) g_ends->push_back("extension");
    destroyed.fetch_add(1);
  }
  // Cumulative across tests, so tests compare it with a value read earlier.
  static std::atomic<int> destroyed;
};
std::atomic<int> LoggingExtension::destroyed{0};

// A context with every field set: one reference of each held by it alone.
struct Parts {
  RecordingTracer tracers;
  // Starts with its creator's reference, which set_stats_root takes over, so the context holds the
  // only one.
  LoggingStatsRoot* root = new LoggingStatsRoot;
  RecordingTracer::Node* tracer = tracers.NewNode("tracer");
  Context context;

  explicit Parts(uint64_t rpc_id, const char* label = "work") {
    context.set_trace_context({rpc_id, 2, 3, 4});
    context.set_stats_root(root);
    context.set_tracer(tracer);
    context.set_sync_context(TraceSyncState::NewRoot(1, tracers.NewNode("sync")));
    context.set_extension(std::make_unique<LoggingExtension>());
    context.set_deadline(absl::UnixEpoch() + absl::Seconds(100));
    context.set_label(label);
  }
};

TEST(ContextTest, CopySharesReferencesAndClonesTheSyncContext) {
  Parts parts(7);
  {
    Context copy(parts.context);
    // One reference for parts plus one for the copy gives 2; it falls back to 1 once the copy is
    // gone.
    EXPECT_EQ(parts.root->references(), 2);
    EXPECT_EQ(parts.tracer->references.load(), 2);
    EXPECT_EQ(copy.stats_root(), parts.root);
    EXPECT_EQ(copy.tracer(), parts.tracer);
    EXPECT_EQ(copy.extension(), parts.context.extension());
    ASSERT_NE(copy.sync_context(), nullptr);
    EXPECT_NE(copy.sync_context(), parts.context.sync_context());
    EXPECT_EQ(copy.sync_context()->id(), 2u);  // the root's first clone
    EXPECT_EQ(copy.trace_context().rpc_id, 7u);
    EXPECT_EQ(copy.deadline(), parts.context.deadline());
    EXPECT_STREQ(copy.label(), "work");
  }
  EXPECT_EQ(parts.root->references(), 1);
  EXPECT_EQ(parts.tracer->references.load(), 1);
  EXPECT_EQ(LoggingExtension::destroyed.load(), 0);

  // A sync context whose tracer forks none leaves the copy without one.
  parts.tracers.refuse_forks = true;
  Context copy(parts.context);
  EXPECT_EQ(copy.sync_context(), nullptr);
}

TEST(ContextTest, MoveTakesEveryReference) {
  Parts parts(7);
  TraceSyncState* sync = parts.context.sync_context();
  ContextExtension* extension = parts.context.extension();
  // The move constructor takes the extension as well, unlike move-assignment below.
  Context moved(std::move(parts.context));
  EXPECT_EQ(moved.stats_root(), parts.root);
  EXPECT_EQ(moved.tracer(), parts.tracer);
  EXPECT_EQ(moved.sync_context(), sync);
  EXPECT_EQ(moved.extension(), extension);
  EXPECT_EQ(parts.root->references(), 1);
  EXPECT_EQ(parts.tracer->references.load(), 1);
  EXPECT_EQ(parts.context.stats_root(), nullptr);
  EXPECT_EQ(parts.context.tracer(), nullptr);
  EXPECT_EQ(parts.context.sync_context(), nullptr);
  EXPECT_EQ(parts.context.extension(), nullptr);
}

// Move-assignment takes the request state only; the target keeps its
// extension, deadline and label, and releases what it held first.
TEST(ContextTest, MoveAssignTakesTheRequestStateOnly) {
  Parts source(7, "source");
  Parts target(8, "target");
  ContextExtension* target_extension = target.context.extension();
  ContextExtension* source_extension = source.context.extension();
  target.context.set_deadline(absl::UnixEpoch() + absl::Seconds(200));
  std::vector<std::string> ends;
  g_ends = &ends;
  target.context = std::move(source.context);
  g_ends = nullptr;
  // Only the target's old stats root ends, going from 1 reference to 0. The target's extension is
  // kept, and the tracer's release is checked through its flag.
  EXPECT_THAT(ends, ElementsAre("stats root"));
  EXPECT_TRUE(target.tracer->released);
  EXPECT_EQ(target.context.trace_context().rpc_id, 7u);
  EXPECT_EQ(target.context.stats_root(), source.root);
  EXPECT_EQ(target.context.tracer(), source.tracer);
  EXPECT_NE(target.context.sync_context(), nullptr);
  EXPECT_EQ(target.context.extension(), target_extension);
  EXPECT_EQ(target.context.deadline(), absl::UnixEpoch() + absl::Seconds(200));
  EXPECT_STREQ(target.context.label(), "target");
  EXPECT_EQ(source.context.stats_root(), nullptr);
  EXPECT_EQ(source.context.tracer(), nullptr);
  EXPECT_EQ(source.context.sync_context(), nullptr);
  // Move-assignment leaves the extension in the source.
  EXPECT_EQ(source.context.extension(), source_extension);
  EXPECT_EQ(source.root->references(), 1);
}

TEST(ContextTest, DestructorReleasesInItsOrder) {
  std::vector<std::string> ends;
  {
    Parts parts(7);
    parts.tracer->saved_word = 9;
    g_ends = &ends;
  }
  g_ends = nullptr;
  // The destructor releases the extension, tracer, sync context and stats root in that order, but
  // only the first and last of these log.
  EXPECT_THAT(ends, ElementsAre("extension", "stats root"));
}

TEST(ContextTest, ClearTraceDropsTheRequestState) {
  Parts parts(7);
  parts.context.ClearTrace();
  EXPECT_EQ(parts.context.trace_context().rpc_id, 0u);
  // Zero even though the tracer's release wrote its saved word there, because the trace is reset
  // afterwards.
  EXPECT_EQ(parts.context.trace_context().word4, 0u);
  EXPECT_EQ(parts.context.stats_root(), nullptr);
  EXPECT_EQ(parts.context.tracer(), nullptr);
  EXPECT_EQ(parts.context.sync_context(), nullptr);
  EXPECT_TRUE(parts.tracer->released);
  EXPECT_NE(parts.context.extension(), nullptr);
  EXPECT_STREQ(parts.context.label(), "work");
}

TEST(ContextTest, ThreadsStartWithoutAContextAndFreeItAtExit) {
  const int destroyed = LoggingExtension::destroyed.load();
  // A fresh thread starts with no context; after join, its exit callback has freed the default
  // context made inside it.
  std::thread([] {
    EXPECT_EQ(Context::CurrentOrNull(), nullptr);
    EXPECT_EQ(Context::CurrentLabel(), nullptr);
    Context* current = Context::Current();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(Context::Current(), current);
    EXPECT_EQ(current->deadline(), absl::InfiniteFuture());
    EXPECT_EQ(current->stats_root(), nullptr);
    EXPECT_EQ(current->tracer(), nullptr);
    EXPECT_EQ(current->sync_context(), nullptr);
    EXPECT_EQ(current->label(), nullptr);
    current->set_extension(std::make_unique<LoggingExtension>());
  }).join();
  // The extra destruction shows that the exit callback deleted the thread's context along with its
  // extension.
  EXPECT_EQ(LoggingExtension::destroyed.load(), destroyed + 1);
}

TEST(ContextTest, CapturedCopiesTravelToOtherThreads) {
  Context context;
  context.set_label("request 12");
  context.set_deadline(absl::UnixEpoch() + absl::Seconds(5));
  WithContext scope(std::move(context));
  Context captured;
  Context::CaptureCurrent(&captured);
  // Captured by reference; join keeps `captured` alive while the thread moves it into its own
  // scope.
  std::thread([&captured] {
    WithContext inherited(std::move(captured));
    EXPECT_STREQ(Context::CurrentLabel(), "request 12");
    EXPECT_EQ(Context::Current()->deadline(), absl::UnixEpoch() + absl::Seconds(5));
  }).join();
}

TEST(ContextTest, NestedScopesRestoreInReverseOrder) {
  // Comparing pointers afterwards shows the same object is restored, not a copy of it.
  Context* outside = Context::Current();
  std::vector<std::string> labels;
  {
    Context first;
    first.set_label("first");
    WithContext outer(std::move(first));
    labels.push_back(Context::CurrentLabel());
    {
      Context second;
      second.set_label("second");
      WithContext inner(std::move(second));
      labels.push_back(Context::CurrentLabel());
    }
    labels.push_back(Context::CurrentLabel());
  }
  EXPECT_EQ(Context::Current(), outside);
  EXPECT_THAT(labels, ElementsAre("first", "second", "first"));
}

// A scope entered and left tells the sync contexts around it; contexts
// without one swap silently.
TEST(ContextTest, ScopesTellTheSyncContexts) {
  RecordingTracer tracers;
  Context traced;
  traced.set_sync_context(TraceSyncState::NewRoot(40, tracers.NewNode("scope")));
  { WithContext scope(std::move(traced)); }
  // One scope with a sync context produces three entries in order, and the second scope, which has
  // none, produces no entries.
  EXPECT_THAT(tracers.log, ElementsAre("scope: begin 40", "scope: end 40", "scope: release"));
  tracers.log.clear();
  { WithContext scope{Context()}; }
  EXPECT_TRUE(tracers.log.empty());
}

TEST(ContextTest, FibersSwapTheRequestStateIn) {
  Context fiber;
  Context::CaptureCurrentForFiber(&fiber, "fiber");
  // Set after capture so the fiber's rpc_id differs from the thread's.
  fiber.set_trace_context({55, 0, 0, 0});
  fiber.set_label("fiber label");
  Context* current = Context::Current();
  current->set_label("thread label");
  const uint64_t thread_rpc_id = current->trace_context().rpc_id;
  Context::SwapIn(&fiber);
  EXPECT_EQ(current->trace_context().rpc_id, 55u);
  // SwapIn exchanges only the trace, stats root, tracer and sync context, so the label stays with
  // the thread.
  EXPECT_STREQ(current->label(), "thread label");  // stays with the thread
  EXPECT_EQ(fiber.trace_context().rpc_id, thread_rpc_id);
  Context::SwapOut(&fiber);
  EXPECT_EQ(current->trace_context().rpc_id, thread_rpc_id);
  // Cleared so later tests on this thread do not see the label.
  current->set_label(nullptr);
}

TEST(ContextDeathTest, MisnestedScopesAreFatal) {
  // Deleting the outer scope first leaves the inner scope's context current, not the outer's
  // installed_, so LOG(FATAL) fires.
  EXPECT_DEATH(
      {
        auto* outer = new WithContext(Context());
        auto* inner = new WithContext(Context());
        delete outer;  // ended before the inner one
        delete inner;
      },
      "Illegally scoped `base::WithContext`. Use --noharden_with_context to disable this "
      "hardening");
}

TEST(ContextTest, MisnestingWithoutHardeningIsLoggedAndRestores) {
  // Runs on a separate thread so the context left current goes with that thread's exit. The flag
  // is restored after join.
  FLAGS_harden_with_context = false;
  base_logging::LogCapture capture;
  std::thread([] {
    Context* original = Context::Current();
    auto* outer = new WithContext(Context());
    auto* inner = new WithContext(Context());
    delete outer;
    // The outer scope restores its previous_ and deletes the inner scope's context, which was
    // current.
    EXPECT_EQ(Context::Current(), original);
    // This also misnests, but the 60-second limit on LOG_EVERY_N_SEC lets only the first message
    // through, so one error is expected.
    delete inner;
    // The outer scope's context is current now; the thread's exit frees it.
    EXPECT_NE(Context::Current(), nullptr);
  }).join();
  FLAGS_harden_with_context = true;
  std::vector<std::string> errors;
  for (const auto& entry : capture.entries()) errors.push_back(entry.message);
  EXPECT_THAT(errors, ElementsAre("Illegally scoped `base::WithContext`."));
}

// The markers, seen by trapping getppid and getpid with seccomp.
struct Call {
  long number;
  long argument;
  bool operator==(const Call& other) const {
    return number == other.number && argument == other.argument;
  }
};
std::vector<Call>* g_calls = nullptr;
long g_pid = 0;
long g_ppid = 0;

void RecordCall(int, siginfo_t* info, void* context) {
  auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const long number = info->si_syscall;
  // On x86-64, RDI holds the first system-call argument. RAX is set to the real pid or ppid, so
  // callers still get correct results.
  g_calls->push_back({number, static_cast<long>(registers[REG_RDI])});
  registers[REG_RAX] = number == SYS_getpid ? g_pid : g_ppid;
}

// Traps every getppid and getpid of the process from now on.
void TrapMarkers(std::vector<Call>* calls) {
  g_calls = calls;
  // Read before the filter exists; the handler returns these values.
  g_pid = syscall(SYS_getpid);
  g_ppid = syscall(SYS_getppid);
  struct sigaction action = {};
  action.sa_sigaction = RecordCall;
  action.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGSYS, &action, nullptr), 0);
  // Loads the system-call number: getpid jumps two instructions to TRAP, getppid jumps one, and
  // anything else is allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getpid, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  // Required for an unprivileged process to install a seccomp filter.
  ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
}

std::vector<Call> MarkersOf(bool annotations, uint64_t thread_rpc_id, uint64_t scope_rpc_id) {
  absl::SetFlag(&FLAGS_rpc_add_trelvik_annotations, annotations);
  // Set before trapping, so this call records nothing.
  Context::Current()->set_trace_context({thread_rpc_id, 0, 0, 0});
  std::vector<Call> calls;
  // Reserved so the handler's push_back does not reallocate for the twelve expected calls.
  calls.reserve(64);
  TrapMarkers(&calls);
  {
    Context scope;
    scope.set_trace_context({scope_rpc_id, 0, 0, 0});
    WithContext with(std::move(scope));
  }
  Context fiber;
  fiber.set_trace_context({scope_rpc_id, 0, 0, 0});
  Context::SwapIn(&fiber);
  Context::SwapOut(&fiber);
  Context::Current()->ClearTrace();
  return calls;
}

TEST(ContextMarkerTest, MarkersOnlyWithTheFlagAndDifferentRpcIds) {
  constexpr long kP = SYS_getppid;
  constexpr long kI = SYS_getpid;
  // With thread rpc_id 0x10001 and scope rpc_id 0x2abcd, getpid receives 0xabcd or 0x0001. SwapOut
  // emits 5557 from SwapOut itself and then 5552 from the move-assignment into the current
  // context.
  EXPECT_PASSES_IN_CHILD_PROCESS({
    EXPECT_THAT(MarkersOf(true, 0x10001, 0x2abcd),
                ElementsAre(Call{kP, 5554}, Call{kI, 0xabcd},    // entering the scope
                            Call{kP, 5557}, Call{kI, 0x0001},    // leaving it
                            Call{kP, 5554}, Call{kI, 0xabcd},    // the fiber swaps in
                            Call{kP, 5557}, Call{kI, 0x0001},    // and out:
                            Call{kP, 5552}, Call{kI, 0x0001},    // moved into the current
                            Call{kP, 5554}, Call{kI, 0}));       // the trace cleared
  });
  // With the flag off, no marker is emitted even though the rpc_ids differ.
  EXPECT_PASSES_IN_CHILD_PROCESS({ EXPECT_TRUE(MarkersOf(false, 0x10001, 0x2abcd).empty()); });
  // All ids are equal, and ClearTrace emits nothing for an rpc_id of 0.
  EXPECT_PASSES_IN_CHILD_PROCESS({
    // The same rpc_id everywhere, and a zero one cleared: nothing to mark.
    EXPECT_TRUE(MarkersOf(true, 0, 0).empty());
  });
}

}  // namespace
}  // namespace base
