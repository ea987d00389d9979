#include "base/per_thread.h"

#include <pthread.h>

#include <cstring>

#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "base/heap-checker.h"

namespace {

// Guards the destructor table and next_free_key. Kernel-only: allocating a
// key never reschedules the thread.
constinit absl::base_internal::SpinLock table_lock(absl::kConstInit,
                                                    absl::base_internal::SCHEDULE_KERNEL_ONLY);
PerThread::Destructor destructors[PerThread::kPerThreadSlots];
int next_free_key = 1;  // slot 0 is reserved

pthread_key_t per_thread_key;
absl::once_flag key_once;

// The calling thread's block; slot 0 points at it while the thread is bound.
thread_local void* t_block[PerThread::kPerThreadSlots];

// The key whose slot holds the head of the thread's exit list.
PerThread::Key exit_list_key{0};

int SlotOf(uint32_t key) { return static_cast<int>(key / 8); }

void RunExitList(void* head) {
  auto* node = static_cast<PerThread::ExitNode*>(head);
  while (node != nullptr) {
    PerThread::ExitNode* const next = node->next;
    void* const data = node->data;
    node->data = nullptr;
    node->callback(data);  // may free the node
    node = next;
  }
}

// Runs CreateKey() at static initialisation.
const bool key_created_at_start = [] {
  absl::call_once(key_once, PerThread::CreateKey);
  return true;
}();

}  // namespace

void PerThread::CreateKey() {
  ABSL_RAW_CHECK(pthread_key_create(&per_thread_key, [](void *v) { PerThread::KeyDest(reinterpret_cast<void **>(v)); }) == 0, "");
  if (per_thread_key == 0) {
    // 0 means "not created" to readers of the key: keep key 0 allocated
    // (so that it is never handed out again) and take another.
    ABSL_RAW_CHECK(pthread_key_create(&per_thread_key, [](void *v) { PerThread::KeyDest(reinterpret_cast<void **>(v)); }) == 0, "");
  }
}

void PerThread::NewKey(Key* key, Destructor destructor) {
  absl::base_internal::SpinLockHolder lock(&table_lock);
  if (key->load(std::memory_order_relaxed) != 0) return;
  ABSL_RAW_CHECK(next_free_key < kPerThreadSlots, "too many PerThread keys in use");
  destructors[next_free_key] = destructor;
  key->store(static_cast<uint32_t>(next_free_key * 8), std::memory_order_release);
  ++next_free_key;
}

void* PerThread::Get(const Key& key) {
  const int slot = SlotOf(key.load(std::memory_order_acquire));
  return slot == 0 ? nullptr : t_block[slot];
}

void PerThread::Set(const Key& key, void* value) {
  const int slot = SlotOf(key.load(std::memory_order_acquire));
  ABSL_RAW_CHECK(slot != 0, "PerThread::Set with a key that NewKey did not allocate");
  if (t_block[0] == nullptr) InitCurrentThread();
  t_block[slot] = value;
}

void PerThread::AtExit(ExitNode* node, void (*callback)(void* data)) {
  if (exit_list_key.load(std::memory_order_acquire) == 0) NewKey(&exit_list_key, RunExitList);
  if (t_block[0] == nullptr) InitCurrentThread();
  node->next = static_cast<ExitNode*>(Get(exit_list_key));
  node->callback = callback;
  Set(exit_list_key, node);
  quorix::DoIgnoreLeak(node->data);
}

void PerThread::InitCurrentThread() {
  absl::call_once(key_once, CreateKey);
  t_block[0] = t_block;
  pthread_setspecific(per_thread_key, t_block);
}

void PerThread::KeyDest(void** block) {
  Destructor table[kPerThreadSlots];
  {
    absl::base_internal::SpinLockHolder lock(&table_lock);
    memcpy(table, destructors, sizeof(table));
  }
  // pthread cleared the key before calling here; code in the destructors
  // must still find the thread's slots.
  pthread_setspecific(per_thread_key, block);
  for (int pass = 0; pass < 4; ++pass) {
    bool ran = false;
    for (int slot = 0; slot < kPerThreadSlots; ++slot) {
      void* const value = block[slot];
      if (value != nullptr && table[slot] != nullptr) {
        block[slot] = nullptr;
        table[slot](value);
        ran = true;
      }
    }
    if (!ran) break;
  }
  pthread_setspecific(per_thread_key, nullptr);
  block[0] = nullptr;
}
