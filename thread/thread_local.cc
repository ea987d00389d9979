#include "thread/thread_local.h"

#include <cstring>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "base/heap-checker.h"
#include "base/per_thread.h"
#include "base/scheduling/thread_state.h"
#include "base/signal-handler.h"
#include "base/tsan_mutex.h"

namespace thread::local::internal {

// A thread's instance array: one entry per slot index, null where the
// thread has no value. Made on the thread's first value, freed at its exit.
struct InstanceArray {
  std::atomic<Instance*>* entries = nullptr;
  size_t size = 0;
  PerThread::ExitNode exit_node;
};

constinit thread_local View per_thread_instances_{nullptr, 0};

namespace {

// Guards every array, every variable's list of values, the free list and
// the next index.
ABSL_CONST_INIT absl::Mutex global_mu(absl::kConstInit);
// Slot indices released by destroyed variables, reused last-in first-out.
std::vector<int64_t>* free_indices ABSL_GUARDED_BY(global_mu) = nullptr;
int64_t next_index ABSL_GUARDED_BY(global_mu) = 0;
// The calling thread's array; null until its first value.
constinit thread_local InstanceArray* t_array = nullptr;

void Unref(Instance* instance) {
  if (instance->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete instance;
}

void LinkAtTail(ListLink* sentinel, ListLink* link) {
  link->prev = sentinel->prev;
  link->next = sentinel;
  sentinel->prev->next = link;
  sentinel->prev = link;
}

void Unlink(ListLink* link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = nullptr;
  link->prev = nullptr;
}

// The thread-exit cleanup of an array: every value of the thread leaves its
// variable's list and is destroyed (outside the mutex).
void DestroyThreadValues(void* data) {
  auto* const array = static_cast<InstanceArray*>(data);
  std::vector<Instance*> values;
  {
    base::TsanMutexLock lock(&global_mu);
    per_thread_instances_ = View{nullptr, 0};
    t_array = nullptr;
    for (size_t i = 0; i < array->size; ++i) {
      Instance* const value = array->entries[i].load(std::memory_order_relaxed);
      if (value == nullptr) continue;
      Unlink(value);
      array->entries[i].store(nullptr, std::memory_order_relaxed);
      values.push_back(value);
    }
  }
  for (Instance* value : values) Unref(value);
  delete[] array->entries;
  delete array;
}

}  // namespace

void AllocateSlot(Var* var, Instance* creator) {
  var->creator = creator;
  var->values = nullptr;
  base::TsanMutexLock lock(&global_mu);
  if (free_indices != nullptr && !free_indices->empty()) {
    var->index = free_indices->back();
    free_indices->pop_back();
  } else {
    var->index = next_index++;
  }
}

void ReleaseSlot(Var* var) {
  std::vector<Instance*> values;
  {
    base::TsanMutexLock lock(&global_mu);
    if (IsProcessExiting()) {
      // Other threads may still use their values: keep everything.
      quorix::DoIgnoreLeak(var->values);
      quorix::DoIgnoreLeak(var->creator);
      return;
    }
    if (var->values != nullptr) {
      ListLink* const sentinel = var->values;
      for (ListLink* link = sentinel->next; link != sentinel;) {
        auto* const value = static_cast<Instance*>(link);
        link = link->next;
        value->owner->entries[var->index].store(nullptr, std::memory_order_relaxed);
        value->next = nullptr;
        value->prev = nullptr;
        values.push_back(value);
      }
      delete sentinel;
      var->values = nullptr;
    }
    if (free_indices == nullptr) free_indices = new std::vector<int64_t>;
    free_indices->push_back(var->index);
  }
  for (Instance* value : values) Unref(value);
  Unref(var->creator);
  var->creator = nullptr;
}

void* SetValue(Var* var) {
  InstanceArray* array = t_array;
  if (array == nullptr) {
    // The thread's exit cleanup may block on the global mutex: bind the
    // thread's scheduling record now, while the thread runs, so that its own
    // exit cleanup is in place by then.
    base::scheduling::GetOrCreateCurrentThreadState();
    array = new InstanceArray;
    array->exit_node.data = array;
    PerThread::AtExit(&array->exit_node, DestroyThreadValues);
    t_array = array;
  }
  Instance* const value = var->creator->New();
  value->owner = array;
  const size_t index = static_cast<size_t>(var->index);
  {
    base::TsanMutexLock lock(&global_mu);
    if (index >= array->size) {
      const size_t size = index + 1;
      auto* const entries = new std::atomic<Instance*>[size];
      for (size_t i = 0; i < size; ++i) {
        entries[i].store(i < array->size ? array->entries[i].load(std::memory_order_relaxed)
                                         : nullptr,
                         std::memory_order_relaxed);
      }
      delete[] array->entries;
      array->entries = entries;
      array->size = size;
      per_thread_instances_ = View{entries, size};
    }
    if (index >= array->size) __builtin_trap();  // the resize above makes room
    array->entries[index].store(value, std::memory_order_relaxed);
    if (var->values == nullptr) {
      var->values = new ListLink;
      var->values->next = var->values;
      var->values->prev = var->values;
    }
    LinkAtTail(var->values, value);
  }
  return value->value;
}

}  // namespace thread::local::internal
