// ThreadLocal<T>: a variable with one value of T per thread, made on the
// thread's first Get and destroyed when the thread ends or when the
// variable is destroyed, whichever comes first.
//
// Unlike a C++ thread_local, such variables are made and destroyed at run
// time in any number, and a variable reaches and destroys every thread's
// value.
//
//   static ThreadLocal<std::vector<int>>* const scratch = new ThreadLocal<std::vector<int>>;
//   std::vector<int>* mine = scratch->Get();  // default-constructed on first use
//
// Values are default-constructed. A Get that finds the calling thread's
// value is one bounds check, one load and one pointer test; the first Get of
// a thread (per variable) takes a process-wide mutex once.
//
// Destroying a variable while the process exits (the exit flag of
// base/signal-handler.h is set) frees nothing: other threads may still use
// their values; the values and the variable's bookkeeping are kept for the
// leak checker.
//
// Thread-safety: Get on any thread returns that thread's value, which only
// that thread should touch. A variable may be destroyed while other threads
// exit or make values of other variables; it must not be destroyed while a
// thread may still call its Get.
#ifndef THREAD_THREAD_LOCAL_H_
#define THREAD_THREAD_LOCAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace thread::local::internal {

struct InstanceArray;

// A link of a variable's list of values.
struct ListLink {
  ListLink* next = nullptr;
  ListLink* prev = nullptr;
};

// The base of a variable's creator and of the per-thread value objects.
class Instance : public ListLink {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // A fresh value object (reference count 1, value pointer at its own
  // value).
  virtual Instance* New() = 0;
  virtual ~Instance() = default;

  // The address of the value inside the object (null in a creator).
  void* value = nullptr;
  // The array of the thread that holds this value (set when installed).
  InstanceArray* owner = nullptr;
  std::atomic<int32_t> references{1};
};

// The untyped core of every ThreadLocal.
struct Var {
  int64_t index = -1;
  Instance* creator = nullptr;
  ListLink* values = nullptr;  // sentinel of the list of values; null until the first
};

// The calling thread's view of its instance array: entries (read without a
// lock by the owning thread; nulled under the global mutex by a variable's
// destruction) and their count. Equal to the array's data and size.
struct View {
  std::atomic<Instance*>* entries;
  size_t size;
};
extern constinit thread_local View per_thread_instances_;

// Makes `var` use `creator` (owned from now on) and gives it a slot index:
// the most recently freed one, else the next new one.
void AllocateSlot(Var* var, Instance* creator);
// Destroys every value of `var` and frees its index and creator (or, while
// the process exits, only forgets them).
void ReleaseSlot(Var* var);
// Makes and installs the calling thread's value of `var`; returns the
// address of the value.
void* SetValue(Var* var);

}  // namespace thread::local::internal

template <typename T>
class ThreadLocal {
 public:
  ThreadLocal() {
    thread::local::internal::AllocateSlot(&var_, new DefaultObjectCreator);
  }
  ~ThreadLocal() { thread::local::internal::ReleaseSlot(&var_); }
  ThreadLocal(const ThreadLocal&) = delete;
  ThreadLocal& operator=(const ThreadLocal&) = delete;

  // The calling thread's value, made on its first call.
  T* Get() {
    const thread::local::internal::View& view =
        thread::local::internal::per_thread_instances_;
    const size_t index = static_cast<size_t>(var_.index);
    if (index < view.size) {
      thread::local::internal::Instance* const instance =
          view.entries[index].load(std::memory_order_relaxed);
      if (instance != nullptr) return static_cast<T*>(instance->value);
    }
    return static_cast<T*>(thread::local::internal::SetValue(&var_));
  }

 private:
  // A thread's value.
  class DefaultObject final : public thread::local::internal::Instance {
   public:
    DefaultObject() { value = &object_; }
    Instance* New() override { return new DefaultObject; }

   private:
    T object_{};
  };

  // What the variable holds: makes the values.
  class DefaultObjectCreator final : public thread::local::internal::Instance {
   public:
    Instance* New() override { return new DefaultObject; }
  };

  thread::local::internal::Var var_;
};

#endif  // THREAD_THREAD_LOCAL_H_
