// base::Context: the execution context of a thread, and base::WithContext,
// the scope that makes another context current.
//
// Every thread has a current context: the request-scoped state that travels
// with work from thread to thread and into fibers. New threads and fibers
// start with a copy of their creator's context; WithContext makes another
// context current for a scope; fibers swap their context in and out of the
// running thread (SwapIn, SwapOut).
//
//   base::Context context = *base::Context::Current();
//   context.set_deadline(absl::Now() + absl::Seconds(5));
//   {
//     base::WithContext scope(std::move(context));
//     ... base::Context::Current()->deadline() is the new deadline ...
//   }  // the previous context is current again
//
// The fields and how each travels:
//
//   field            copy                 move / move-assign
//   trace context    copied               taken / taken
//   stats root       reference added      taken / taken
//   tracer           reference added      taken / taken
//   sync context     cloned (may be none) taken / taken
//   extension        reference added      taken / kept by the target
//   deadline, label  copied               copied / kept by the target
//
// The destructor releases the extension, the tracer, the sync context and
// the stats root, in that order.
//
// When --rpc_add_trelvik_annotations is on, a change of the current context
// between different rpc_ids is made visible to a system-call tracer: getppid
// with a marker code as argument (5552 move-assign into the current context,
// 5554 entering, 5557 leaving), then getpid with the new rpc_id's low 16
// bits. The kernel ignores both arguments.
//
// Thread-safety: the current context belongs to its thread and takes no
// locks. Copies live on several threads: the reference counts are atomic.
#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "diduvezez/tracing/internal/sync_context.h"

// Whether a misnested WithContext is fatal (default true).
DECLARE_V1_FLAG(bool, harden_with_context);

namespace base {

// The trace context of a piece of work.
struct TraceContext {
  uint64_t rpc_id = 0;
  uint64_t word2 = 0;
  uint64_t global_id = 0;
  // Receives the tracer's saved word when the context drops its tracer.
  uint64_t word4 = 0;
};

// A stats root of the stats service: reference-counted; Release() runs when
// the last reference goes.
class StatsRoot {
 public:
  StatsRoot() = default;
  StatsRoot(const StatsRoot&) = delete;
  StatsRoot& operator=(const StatsRoot&) = delete;

  void Ref() { references_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) Release();
  }
  int64_t references() const { return references_.load(std::memory_order_relaxed); }

 protected:
  virtual ~StatsRoot() = default;
  // The last reference went.
  virtual void Release() = 0;

 private:
  std::atomic<int64_t> references_{1};  // the creator's
};

// Opaque per-request data that other subsystems attach to a context. Shared
// by copies; destroyed with the last context that holds it.
class ContextExtension {
 public:
  virtual ~ContextExtension() = default;
};

class Context {
 public:
  // Infinite deadline, everything else empty.
  Context() = default;
  // A copy: see the table above. The sync context is cloned without a name.
  Context(const Context& other);
  Context(Context&& other) noexcept;
  // Takes the trace context, stats root, tracer and sync context of `other`,
  // releasing the target's own first; the target keeps its extension,
  // deadline and label. When the target is the thread's current context,
  // annotations are on and the rpc_ids differ, emits marker 5552.
  Context& operator=(Context&& other) noexcept;
  Context& operator=(const Context&) = delete;
  ~Context();

  // The calling thread's current context; the first call of a thread makes
  // a default one, freed when the thread ends (whatever context is then
  // current is freed).
  static Context* Current();
  // The current context, or null when the thread has none yet; makes
  // nothing.
  static Context* CurrentOrNull();
  // The current context's label, or null when the thread has no context.
  static const char* CurrentLabel();
  // Makes `destination` a copy of the current context (made if needed);
  // what `destination` held is released first.
  static void CaptureCurrent(Context* destination);
  // The same, cloning the sync context with the fiber's `name`.
  static void CaptureCurrentForFiber(Context* destination, absl::string_view name);

  // A fiber starts or resumes on the thread: exchanges the trace context,
  // stats root, tracer and sync context of the current context with
  // `saved`'s (deadline, extension and label stay with the thread), telling
  // the sync contexts around it.
  static void SwapIn(Context* saved);
  // The fiber stops: moves `saved` back into the current context (the
  // move-assignment above), telling the sync contexts around it.
  static void SwapOut(Context* saved);

  // Drops the request state: releases the tracer (its saved word goes to the
  // fourth trace word first), zeroes the trace context, releases the stats
  // root and deletes the sync context; deadline, extension and label stay.
  // For the current context with a non-zero rpc_id and annotations on,
  // emits marker 5554 first.
  void ClearTrace();

  const TraceContext& trace_context() const { return trace_; }
  void set_trace_context(const TraceContext& trace) { trace_ = trace; }
  absl::Time deadline() const { return deadline_; }
  void set_deadline(absl::Time deadline) { deadline_ = deadline; }
  // A short description of the work, appended to thread dumps; not owned
  // (the text must outlive every context that points at it).
  const char* label() const { return label_; }
  void set_label(const char* label) { label_ = label; }

  StatsRoot* stats_root() const { return stats_root_; }
  // Takes over one reference of `root` (null: none); releases the old one.
  void set_stats_root(StatsRoot* root);
  diduvezez::tracing::Tracer* tracer() const { return tracer_; }
  // Takes over one reference of `tracer` (null: none); releases the old one.
  void set_tracer(diduvezez::tracing::Tracer* tracer);
  diduvezez::tracing::TraceSyncState* sync_context() const { return sync_context_.get(); }
  void set_sync_context(std::unique_ptr<diduvezez::tracing::TraceSyncState> sync_context);
  ContextExtension* extension() const;
  // Holds `extension` (shared with later copies); releases the old one.
  void set_extension(std::unique_ptr<ContextExtension> extension);

 private:
  friend class WithContext;
  struct ExtensionHolder;

  void CopyFrom(const Context& other, absl::string_view name);
  void ReleaseExtension();
  void ReleaseTracer();
  void ReleaseStatsRoot();

  TraceContext trace_;
  StatsRoot* stats_root_ = nullptr;
  diduvezez::tracing::Tracer* tracer_ = nullptr;
  std::unique_ptr<diduvezez::tracing::TraceSyncState> sync_context_;
  ExtensionHolder* extension_ = nullptr;
  absl::Time deadline_ = absl::InfiniteFuture();
  const char* label_ = nullptr;
};

// Makes `context` current for the life of the scope and restores the
// previous one when it ends. Scopes must nest: ending one while another
// begun after it is still open is fatal ("Illegally scoped
// `base::WithContext`. Use --noharden_with_context to disable this
// hardening"); with --noharden_with_context it is logged (at most once a
// minute) and the restore goes on, freeing the context that was current and
// leaving the scope's own to the thread's exit.
//
// Must end on the thread that made it.
class WithContext {
 public:
  explicit WithContext(Context context);
  ~WithContext();
  WithContext(const WithContext&) = delete;
  WithContext& operator=(const WithContext&) = delete;

 private:
  Context* previous_;
  Context* installed_;  // owned until the scope ends
};

}  // namespace base

#endif  // BASE_CONTEXT_H_
