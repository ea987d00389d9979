/*
 * Tracks, per thread, the sync id and tracer of the flow now running, and moves them between
 * TraceSyncState objects around context swaps. BeforeSwap ends the outgoing state's trace on a
 * swap-out, or suspends it otherwise, and clears the thread's active tracer; AfterSwap then
 * begins, resumes or adopts the incoming state's id and installs its tracer. A root and every
 * child made from it share one Shared record holding a reference count and an id generator. The
 * stats service's entry points are weak symbols: when it is not linked in, the wrappers return
 * null or zero.
 */
#include "diduvezez/tracing/internal/sync_context.h"

#include "absl/base/internal/endian.h"
#include "base/logging.h"

// The outside stats service's entry points, when it is linked in.
extern "C" {
// Each pointer is null when no definition is linked, which the wrappers at the end test before
// calling.
const void* StatsServiceRootIdentifier(const void* stats_root) __attribute__((weak));
int StatsServiceExportRootScopedData(void* buffer, size_t size) __attribute__((weak));
void StatsServiceMemoryStatsRoot(uint64_t* handle) __attribute__((weak));
}

namespace diduvezez::tracing {
namespace {

thread_local uint32_t t_active_sync_id = 0;
thread_local Tracer* t_active_tracer = nullptr;

}  // namespace

uint64_t ByteSwappedAddress(const void* object) {
  return absl::gbswap_64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)));
}

void TracerRef(Tracer* tracer) {
  if (tracer != nullptr) tracer->references.fetch_add(1, std::memory_order_relaxed);
}

// `fourth_word` receives the tracer's saved word on every call with a non-null tracer, even when
// other references remain.
void TracerUnref(Tracer* tracer, uint64_t* fourth_word) {
  if (tracer == nullptr) return;
  *fourth_word = tracer->saved_word;
  if (tracer->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (tracer->owner != nullptr) {
    tracer->owner->deleter(tracer);
    return;
  }
  // Release runs with the thread's active id and tracer cleared, so calls made during the release
  // see no active tracer; both are restored afterwards.
  const uint32_t saved_id = t_active_sync_id;
  Tracer* const saved_tracer = t_active_tracer;
  t_active_sync_id = 0;
  t_active_tracer = nullptr;
  tracer->Release();
  t_active_sync_id = saved_id;
  t_active_tracer = saved_tracer;
}

std::unique_ptr<TraceSyncState> TraceSyncState::NewRoot(uint32_t id, Tracer* tracer) {
  // The generator starts at the root's id: for root 1, Clone yields 2 and leaves 3, and a
  // following Fork yields 5.
  Shared* shared = new Shared{{1}, {id}};
  return std::unique_ptr<TraceSyncState>(new TraceSyncState(id, tracer, shared));
}

TraceSyncState::~TraceSyncState() {
  if (tracer_ != nullptr) tracer_->Release();
  if (shared_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
}

std::unique_ptr<TraceSyncState> TraceSyncState::MakeChild(uint32_t id) {
  Tracer* forked = tracer_ == nullptr ? nullptr : tracer_->Fork(id);
  // No tracer or a refused fork gives no child, and the shared count is left untouched.
  if (forked == nullptr) return nullptr;
  shared_->references.fetch_add(1, std::memory_order_relaxed);
  return std::unique_ptr<TraceSyncState>(new TraceSyncState(id, forked, shared_));
}

std::unique_ptr<TraceSyncState> TraceSyncState::Clone(const char* name, size_t length) {
  const uint32_t id = shared_->id_generator.fetch_add(2, std::memory_order_relaxed) + 1;
  if (t_active_tracer != nullptr) t_active_tracer->Annotate(id, name, length);
  return MakeChild(id);
}

std::unique_ptr<TraceSyncState> TraceSyncState::Fork() {
  return MakeChild(shared_->id_generator.fetch_add(2, std::memory_order_relaxed) + 2);
}

void TraceSyncState::BeforeSwap(TraceSyncState* incoming, bool swap_out) {
  const uint32_t active = active_sync_id_;
  if (active == 0) {
    LOG_EVERY_N_SEC(ERROR, 60) << "Context expected to be active";
    return;
  }
  const bool same_flow = incoming != nullptr && incoming->shared_ == shared_;
  // Same flow, and the incoming state is either not yet active or carries this id: nothing ends or
  // is suspended.
  if (same_flow && (incoming->active_sync_id_ == 0 || incoming->active_sync_id_ == active)) {
    return;  // the same flow goes on running
  }
  if (swap_out) {
    tracer_->End(active);
    active_sync_id_ = 0;
  } else {
    tracer_->Suspend(active);
  }
  // A suspend within the same flow keeps the thread's id, so the incoming AfterSwap adopts it
  // rather than beginning a new one.
  if (!same_flow || swap_out) t_active_sync_id = 0;
  t_active_tracer = nullptr;
}

void TraceSyncState::AfterSwap() {
  // No flow is active on this thread: begin this state's own id the first time, resume its saved
  // id later.
  if (t_active_sync_id == 0) {
    if (active_sync_id_ == 0) {
      active_sync_id_ = id_;
      tracer_->Begin(id_);
    } else {
      tracer_->Resume(active_sync_id_);
    }
    t_active_sync_id = active_sync_id_;
    t_active_tracer = tracer_;
  } else if (active_sync_id_ == 0) {
    active_sync_id_ = t_active_sync_id;
  } else if (active_sync_id_ != t_active_sync_id) {
    LOG_EVERY_N_SEC(ERROR, 60) << "Invalid active_sync_id in AfterSwap()";
  }
}

void TraceSyncState::BeforeSwapIn(TraceSyncState* incoming) { BeforeSwap(incoming, false); }
void TraceSyncState::BeforeSwapOut(TraceSyncState* incoming) { BeforeSwap(incoming, true); }
void TraceSyncState::AfterSwapIn() { AfterSwap(); }
void TraceSyncState::AfterSwapOut() { AfterSwap(); }

uint32_t ActiveSyncId() { return t_active_sync_id; }
Tracer* ActiveTracer() { return t_active_tracer; }

void NotifyObjectEvent(const void* object, int kind) {
  if (t_active_tracer != nullptr) t_active_tracer->ObjectEvent(ByteSwappedAddress(object), kind);
}

const void* StatsRootIdentifier(const void* stats_root) {
  return StatsServiceRootIdentifier != nullptr ? StatsServiceRootIdentifier(stats_root) : nullptr;
}

int ExportRootScopedDataSignalSafe(void* buffer, size_t size) {
  return StatsServiceExportRootScopedData != nullptr ? StatsServiceExportRootScopedData(buffer, size)
                                                     : 0;
}

void GetMemoryStatsRootHandle(uint64_t* handle) {
  if (StatsServiceMemoryStatsRoot != nullptr) {
    StatsServiceMemoryStatsRoot(handle);
  } else {
    *handle = 0;
  }
}

}  // namespace diduvezez::tracing
