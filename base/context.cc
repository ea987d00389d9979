/*
 * Keeps one current Context per thread, along with the reference-counted state that each context
 * carries. The current context is the data of a thread_local exit node. Current() creates a
 * default context on first use, and the exit callback frees whatever context is current when the
 * thread ends. Copies add references to the stats root, the tracer and the shared extension
 * holder, and clone the sync context; moves transfer these instead. WithContext, SwapIn and
 * SwapOut replace the current context's state, calling its sync context before and after the
 * change, and with annotations on they emit system-call markers when the rpc_id changes.
 */
#include "base/context.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "base/auxiliary/synchronization_profiling.h"
#include "base/init_quorix_flags.h"
#include "base/logging.h"
#include "base/per_thread.h"

// When true, a WithContext that ends while some other context is current aborts the process; when
// false, the error is logged and the restore goes ahead.
DEFINE_V1_FLAG(bool, harden_with_context, true, "Harden WithContext against invalid use cases");

namespace base {
namespace {

using diduvezez::tracing::TraceSyncState;

// Marker codes of context changes.
constexpr long kMarkerMoveAssign = 5552;
constexpr long kMarkerEntering = 5554;
constexpr long kMarkerLeaving = 5557;

// Two system calls whose arguments the kernel ignores, so that a
// system-call tracer sees the change and the new rpc_id.
void EmitMarker(long code, uint64_t new_rpc_id) {
  syscall(SYS_getppid, code);
  // Only the low 16 bits are passed: rpc_id 0x2abcd is sent as 0xabcd.
  syscall(SYS_getpid, static_cast<long>(new_rpc_id & 0xffff));
}

// The thread's current context is the data of its exit node: the exit
// callback frees whatever context is current when the thread ends.
thread_local PerThread::ExitNode t_current_node;
// FreeCurrentAtExit resets this, so a context made current after the callback has run is
// registered again rather than leaked.
thread_local bool t_current_registered = false;

void FreeCurrentAtExit(void* data) {
  t_current_registered = false;
  delete static_cast<Context*>(data);
}

// Does not free the context it replaces; the caller stays responsible for it.
void SetCurrent(Context* context) {
  t_current_node.data = context;
  if (!t_current_registered) {
    t_current_registered = true;
    PerThread::AtExit(&t_current_node, FreeCurrentAtExit);
  }
}

// Makes `to` the thread's current context in place of `from`: `from`'s sync
// context is told before, `to`'s after; with annotations on and another
// rpc_id the change is marked as entering or leaving.
void SwitchCurrent(Context* from, Context* to, bool entering) {
  // Runs while `from` is still current, and receives the incoming sync context, which may be null.
  if (TraceSyncState* sync = from->sync_context()) {
    entering ? sync->BeforeSwapIn(to->sync_context()) : sync->BeforeSwapOut(to->sync_context());
  }
  if (RpcAddTrelvikAnnotations() && from->trace_context().rpc_id != to->trace_context().rpc_id) {
    EmitMarker(entering ? kMarkerEntering : kMarkerLeaving, to->trace_context().rpc_id);
  }
  SetCurrent(to);
  if (TraceSyncState* sync = to->sync_context()) {
    entering ? sync->AfterSwapIn() : sync->AfterSwapOut();
  }
}

}  // namespace

// Shared by every copy of a context; the count starts at one for the context that made it, and the
// last release deletes both the holder and the extension.
struct Context::ExtensionHolder {
  std::unique_ptr<ContextExtension> object;
  std::atomic<int64_t> references{1};
};

Context::Context(const Context& other) { CopyFrom(other, absl::string_view()); }

// Pointer members are exchanged, so the source's destructor releases nothing. Unlike
// move-assignment, this also takes the extension.
Context::Context(Context&& other) noexcept
    : trace_(other.trace_),
      stats_root_(std::exchange(other.stats_root_, nullptr)),
      tracer_(std::exchange(other.tracer_, nullptr)),
      sync_context_(std::move(other.sync_context_)),
      extension_(std::exchange(other.extension_, nullptr)),
      deadline_(other.deadline_),
      label_(other.label_) {}

Context& Context::operator=(Context&& other) noexcept {
  if (this == &other) return *this;
  // Saved before trace_ is overwritten, because the marker check compares the old and new rpc_id.
  const uint64_t old_rpc_id = trace_.rpc_id;
  // The held references are released before being overwritten; the extension is left alone because
  // the target keeps it.
  ReleaseTracer();
  sync_context_.reset();
  ReleaseStatsRoot();
  trace_ = other.trace_;
  // The stats root moves like the tracer: leaving the source's pointer would
  // release it twice.
  stats_root_ = std::exchange(other.stats_root_, nullptr);
  tracer_ = std::exchange(other.tracer_, nullptr);
  sync_context_ = std::move(other.sync_context_);
  // SwapOut goes through here with the thread's context, so a fiber leaving with a different
  // rpc_id produces marker 5557 and then 5552.
  if (this == CurrentOrNull() && RpcAddTrelvikAnnotations() && old_rpc_id != trace_.rpc_id) {
    EmitMarker(kMarkerMoveAssign, trace_.rpc_id);
  }
  return *this;
}

Context::~Context() {
  ReleaseExtension();
  ReleaseTracer();
  sync_context_.reset();
  ReleaseStatsRoot();
}

void Context::CopyFrom(const Context& other, absl::string_view name) {
  // Without this guard, the release below would drop references that are about to be copied.
  if (this == &other) return;
  ReleaseExtension();
  ReleaseTracer();
  sync_context_.reset();
  ReleaseStatsRoot();
  trace_ = other.trace_;
  stats_root_ = other.stats_root_;
  if (stats_root_ != nullptr) stats_root_->Ref();
  tracer_ = other.tracer_;
  diduvezez::tracing::TracerRef(tracer_);
  if (other.sync_context_ != nullptr) {
    // May return null, in which case the copy has no sync context. Plain copies pass an empty
    // view.
    sync_context_ = other.sync_context_->Clone(name.data(), name.size());
  }
  extension_ = other.extension_;
  // A relaxed increment is enough; the acq_rel decrement in ReleaseExtension orders the deletion
  // after the other holders' uses.
  if (extension_ != nullptr) extension_->references.fetch_add(1, std::memory_order_relaxed);
  deadline_ = other.deadline_;
  label_ = other.label_;
}

void Context::ReleaseExtension() {
  ExtensionHolder* holder = std::exchange(extension_, nullptr);
  // fetch_sub returns the previous value, so 1 means this was the last reference.
  if (holder != nullptr && holder->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete holder;
  }
}

void Context::ReleaseTracer() {
  // The tracer's saved word is written into trace_.word4 as the tracer is dropped.
  diduvezez::tracing::TracerUnref(std::exchange(tracer_, nullptr), &trace_.word4);
}

void Context::ReleaseStatsRoot() {
  StatsRoot* root = std::exchange(stats_root_, nullptr);
  if (root != nullptr) root->Unref();
}

// Takes over the caller's reference without adding one.
void Context::set_stats_root(StatsRoot* root) {
  ReleaseStatsRoot();
  stats_root_ = root;
}

void Context::set_tracer(diduvezez::tracing::Tracer* tracer) {
  ReleaseTracer();
  tracer_ = tracer;
}

void Context::set_sync_context(std::unique_ptr<TraceSyncState> sync_context) {
  sync_context_ = std::move(sync_context);
}

ContextExtension* Context::extension() const {
  return extension_ == nullptr ? nullptr : extension_->object.get();
}

void Context::set_extension(std::unique_ptr<ContextExtension> extension) {
  ReleaseExtension();
  // With a null argument, the old extension is released and no new one is attached.
  if (extension != nullptr) extension_ = new ExtensionHolder{std::move(extension)};
}

Context* Context::Current() {
  // The default context created here belongs to the thread's exit node.
  if (t_current_node.data == nullptr) SetCurrent(new Context);
  return static_cast<Context*>(t_current_node.data);
}

// Never allocates, so paths such as the profiling reader below cannot create a context.
Context* Context::CurrentOrNull() { return static_cast<Context*>(t_current_node.data); }

const char* Context::CurrentLabel() {
  const Context* current = CurrentOrNull();
  return current == nullptr ? nullptr : current->label_;
}

void Context::CaptureCurrent(Context* destination) {
  destination->CopyFrom(*Current(), absl::string_view());
}

void Context::CaptureCurrentForFiber(Context* destination, absl::string_view name) {
  destination->CopyFrom(*Current(), name);
}

// Swaps four fields, so `saved` holds the thread's state until SwapOut. For example, a thread with
// rpc_id X and a fiber with 55 end up as 55 and X.
void Context::SwapIn(Context* saved) {
  Context* current = Current();
  if (current->sync_context_ != nullptr) {
    current->sync_context_->BeforeSwapIn(saved->sync_context_.get());
  }
  if (RpcAddTrelvikAnnotations() && current->trace_.rpc_id != saved->trace_.rpc_id) {
    EmitMarker(kMarkerEntering, saved->trace_.rpc_id);
  }
  std::swap(current->trace_, saved->trace_);
  std::swap(current->stats_root_, saved->stats_root_);
  std::swap(current->tracer_, saved->tracer_);
  std::swap(current->sync_context_, saved->sync_context_);
  if (current->sync_context_ != nullptr) current->sync_context_->AfterSwapIn();
}

void Context::SwapOut(Context* saved) {
  Context* current = Current();
  if (current->sync_context_ != nullptr) {
    current->sync_context_->BeforeSwapOut(saved->sync_context_.get());
  }
  if (RpcAddTrelvikAnnotations() && current->trace_.rpc_id != saved->trace_.rpc_id) {
    EmitMarker(kMarkerLeaving, saved->trace_.rpc_id);
  }
  *current = std::move(*saved);
  if (current->sync_context_ != nullptr) current->sync_context_->AfterSwapOut();
}

void Context::ClearTrace() {
  // Passes 0 because the trace becomes empty; nothing is emitted if the rpc_id is already 0.
  if (this == CurrentOrNull() && trace_.rpc_id != 0 && RpcAddTrelvikAnnotations()) {
    EmitMarker(kMarkerEntering, 0);
  }
  // The release writes the tracer's saved word into word4, and the reset on the next line zeroes
  // it again.
  ReleaseTracer();
  trace_ = TraceContext();
  ReleaseStatsRoot();
  sync_context_.reset();
}

WithContext::WithContext(Context context) {
  previous_ = Context::Current();
  // Moved onto the heap. The previous context is not freed; the destructor makes it current again.
  installed_ = new Context(std::move(context));
  SwitchCurrent(previous_, installed_, /*entering=*/true);
}

WithContext::~WithContext() {
  Context* current = Context::Current();
  if (current != installed_) {
    if (FLAGS_harden_with_context) {
      LOG(FATAL) << "Illegally scoped `base::WithContext`. Use --noharden_with_context to "
                    "disable this hardening";
    }
    LOG_EVERY_N_SEC(ERROR, 60) << "Illegally scoped `base::WithContext`.";
  }
  // Normally `current` is installed_, so the scope's own context is the one deleted after the
  // restore.
  SwitchCurrent(current, previous_, /*entering=*/false);
  delete current;
}

namespace {

// Synchronization profiling splits its contention profile by stats root: it
// reads the current context's through this reader.
const bool g_stats_root_reader_registered = [] {
  // Returns null when there is no context or no stats root; uses CurrentOrNull so profiling never
  // creates a context.
  internal::SetStatsRootIdentifierReader([]() -> const void* {
    const Context* const context = Context::CurrentOrNull();
    if (context == nullptr || context->stats_root() == nullptr) return nullptr;
    return diduvezez::tracing::StatsRootIdentifier(context->stats_root());
  });
  return true;
}();

}  // namespace

}  // namespace base
