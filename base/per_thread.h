// PerThread: per-thread slots whose destructors run when a thread ends, and
// the per-thread list of exit callbacks.
//
// Up to 63 keys exist in the process (64 slots, slot 0 reserved). Each thread
// has a block of 64 pointer slots; a key names the same slot in every
// thread's block. When a thread ends, each set slot whose key has a
// destructor is cleared and its destructor called with the old value, in
// passes, as long as a pass ran a destructor and at most 4 passes: a
// destructor may set other slots (they are destroyed in the next pass), and
// a slot set again after the fourth pass is not destroyed.
//
//   static PerThread::Key key;
//   PerThread::NewKey(&key, [](void* value) { delete static_cast<Cache*>(value); });
//   PerThread::Set(key, new Cache);
//
// The exit list runs callbacks at thread exit, newest first:
//
//   thread_local PerThread::ExitNode node;  // owned by the registrant
//   node.data = record;
//   PerThread::AtExit(&node, [](void* data) { delete static_cast<Record*>(data); });
//
// A callback may free its node. The data a node holds when it is registered
// is marked for the leak checker as kept on purpose (a live thread's
// records are not leaks).
//
// The destructors run from the thread's pthread-key destructor, in no fixed
// order with other libraries' (absl's thread identity among them): code run
// there may still lock absl mutexes, which then work on a new identity.
//
// Thread-safety: slots, the block and the exit list belong to their thread.
// NewKey may be called from any thread; keys are allocated rarely, under a
// spin lock.
#ifndef BASE_PER_THREAD_H_
#define BASE_PER_THREAD_H_

#include <atomic>
#include <cstdint>

class PerThread {
 public:
  PerThread() = delete;

  // Slots per thread; slot 0 is reserved, so at most 63 keys exist.
  static constexpr int kPerThreadSlots = 64;

  // A key as its user stores it: 0 until NewKey allocates a slot, then the
  // slot number times 8 (the slot's byte offset in a thread's block).
  using Key = std::atomic<uint32_t>;
  using Destructor = void (*)(void* value);

  // One entry of a thread's exit list: three pointers owned by the
  // registrant, usually a thread-local record.
  struct ExitNode {
    ExitNode* next = nullptr;
    void (*callback)(void* data) = nullptr;
    void* data = nullptr;
  };

  // Allocates a slot for `key` when it is still 0 and records `destructor`
  // (may be null) for it; a key already set is left alone. A 64th key ends
  // the process with a raw fatal check ("next_free_key < kPerThreadSlots",
  // "too many PerThread keys in use").
  static void NewKey(Key* key, Destructor destructor);

  // The calling thread's value of `key`; null when it was never set on this
  // thread or the key is not allocated.
  static void* Get(const Key& key);

  // Sets the calling thread's value of `key`, binding the thread's block
  // first if needed. REQUIRES: `key` allocated.
  static void Set(const Key& key, void* value);

  // Pushes `node` onto the calling thread's exit list with `callback`, which
  // runs at thread exit as callback(node's data) after the node's data is
  // cleared. The node's data is marked for the leak checker as kept.
  static void AtExit(ExitNode* node, void (*callback)(void* data));

  // Binds the calling thread's block: slot 0 = the block's address, and the
  // thread's pthread key points at the block (so that its destructors run).
  static void InitCurrentThread();

  // Creates the process's pthread key; runs once, at static initialisation
  // or at the first use before it. A failure ends the process with a raw
  // fatal check.
  static void CreateKey();

  // The thread-exit destructor of a thread's block.
  static void KeyDest(void** block);
};

#endif  // BASE_PER_THREAD_H_
