// The tracing sync context: how the request tracing library learns when a
// traced flow of work stops and starts running on a thread.
//
// An execution context (base/context.h) may carry a reference-counted
// Tracer and a TraceSyncState. Every time a context is swapped in or out (a
// base::WithContext scope, a fiber switch) the outgoing context's sync
// context is told before the swap and the incoming one after it, so that the
// tracer can account for the time the flow spent waiting. Per thread, the
// active sync id and active tracer record which flow runs on the thread.
//
// Nothing in this program makes the first tracer or sync context; they pass
// through copies and swaps only when a caller supplied one, so on the default
// path every operation here finds null and does nothing.
//
//   std::unique_ptr<TraceSyncState> root = TraceSyncState::NewRoot(1, tracer);
//   std::unique_ptr<TraceSyncState> child = root->Clone("worker", 6);
//
// Thread-safety: a sync context belongs to one execution context and is used
// by the thread running it; clones share a record whose count and id
// generator are atomic. The active sync id and tracer are per thread.
#ifndef DIDUVEZEZ_TRACING_INTERNAL_SYNC_CONTEXT_H_
#define DIDUVEZEZ_TRACING_INTERNAL_SYNC_CONTEXT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace diduvezez::tracing {

// A tracer of the request tracing library (not part of this program: tests
// and callers supply their own). The operations in the order of the
// library's interface; the entries this program never calls are left out.
class Tracer {
 public:
  Tracer() = default;
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // A flow with sync id `id` starts, stops for good, is suspended or
  // resumes running on the calling thread.
  virtual void Begin(uint32_t id) = 0;
  virtual void End(uint32_t id) = 0;
  virtual void Suspend(uint32_t id) = 0;
  virtual void Resume(uint32_t id) = 0;
  // Names the flow `id` (a clone made for a named fiber).
  virtual void Annotate(uint32_t id, const char* name, size_t length) = 0;
  // A select waits (the byte-swapped address of its only case's target, or
  // 0) and ends (that of the chosen case's target, or 0).
  virtual void WaitBegin(uint64_t target, uint64_t unused1, uint64_t unused2) = 0;
  virtual void WaitEnd(uint64_t target) = 0;
  // An event on a synchronization object (byte-swapped address; kind 2: a
  // notification was signalled).
  virtual void ObjectEvent(uint64_t object, int kind) = 0;
  // A tracer for the new flow `id`, or null (then no sync context is made).
  virtual Tracer* Fork(uint32_t id) = 0;
  // Gives the tracer back to its library: the last reference went, or the
  // sync context holding it ended.
  virtual void Release() = 0;

  // Who frees a tracer whose last context reference went: its owner's deleter
  // when it has an owner record, else Release().
  struct Owner {
    void (*deleter)(Tracer* tracer);
  };

  // References held by execution contexts (starts at 1 for the creator).
  std::atomic<int32_t> references{1};
  // Copied into the fourth trace-context word of a context that drops its
  // reference.
  uint64_t saved_word = 0;
  Owner* owner = nullptr;

 protected:
  ~Tracer() = default;
};

// Adds a context reference to `tracer` (null: nothing).
void TracerRef(Tracer* tracer);

// Drops a context's reference: first copies the tracer's saved word into
// *fourth_word; at the last reference destroys it through its owner's
// deleter, or else calls Release() with the thread's active sync id and
// tracer cleared meanwhile and restored afterwards. Null: nothing.
void TracerUnref(Tracer* tracer, uint64_t* fourth_word);

class TraceSyncState {
 public:
  // The first sync context of a traced flow: sync id `id`, notifying
  // `tracer` (not null), which it releases when it ends. Clones take ids from a
  // generator that starts at `id`.
  static std::unique_ptr<TraceSyncState> NewRoot(uint32_t id, Tracer* tracer);

  TraceSyncState(const TraceSyncState&) = delete;
  TraceSyncState& operator=(const TraceSyncState&) = delete;
  // Releases the tracer and the shared record.
  ~TraceSyncState();

  // A sync context for a copy of the execution context (a new fiber named
  // `name`): id = the generator's old value + 1 (the generator advances by
  // 2); the thread's active tracer, if any, is told the name; null when this
  // context's tracer forks none.
  std::unique_ptr<TraceSyncState> Clone(const char* name, size_t length);
  // The same without the name: id = the generator's old value + 2.
  std::unique_ptr<TraceSyncState> Fork();

  // Called on the current context's sync context before a swap, with the
  // sync context of the context coming in (may be null).
  void BeforeSwapIn(TraceSyncState* incoming);
  void BeforeSwapOut(TraceSyncState* incoming);
  // Called on the new current context's sync context after a swap.
  void AfterSwapIn();
  void AfterSwapOut();

  uint32_t id() const { return id_; }
  // The sync id this context runs under; 0 until first activated.
  uint32_t active_sync_id() const { return active_sync_id_; }

 private:
  struct Shared {
    std::atomic<int32_t> references;
    std::atomic<uint32_t> id_generator;
  };

  TraceSyncState(uint32_t id, Tracer* tracer, Shared* shared)
      : id_(id), tracer_(tracer), shared_(shared) {}
  std::unique_ptr<TraceSyncState> MakeChild(uint32_t id);
  void BeforeSwap(TraceSyncState* incoming, bool swap_out);
  void AfterSwap();

  const uint32_t id_;
  uint32_t active_sync_id_ = 0;
  Tracer* const tracer_;
  Shared* const shared_;
};

// The calling thread's active sync id (0: none) and active tracer (null:
// none).
uint32_t ActiveSyncId();
Tracer* ActiveTracer();

// How an object's address is shown to a tracer: its bytes swapped (0 for
// none).
uint64_t ByteSwappedAddress(const void* object);

// Called when a notification is signalled (kind 2): tells the thread's
// active tracer, if it has one, with the object's byte-swapped address.
void NotifyObjectEvent(const void* object, int kind);

// The hooks into an outside stats service, present only when that service is
// linked in (it is not in this program).
// The identifier of a stats root; null when the service is absent.
const void* StatsRootIdentifier(const void* stats_root);
// Exports the root-scoped data in a signal-safe way; 0 when absent.
int ExportRootScopedDataSignalSafe(void* buffer, size_t size);
// The handle of the memory-statistics root; sets *handle to 0 when absent.
void GetMemoryStatsRootHandle(uint64_t* handle);

}  // namespace diduvezez::tracing

#endif  // DIDUVEZEZ_TRACING_INTERNAL_SYNC_CONTEXT_H_
