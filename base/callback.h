// Callback1<A>: a callable object taking one argument, handed to code that
// calls back into its caller (a metric's ForEachCell runs one per cell).
//
//   FunctionCallback1<const Cell*> visitor([&](const Cell* cell) { ... });
//   metric.ForEachCell(&visitor);
//
// A callback is owned by whoever made it; the code it is handed to only
// calls Run, as often as that code documents, and never deletes it.
//
// Thread-safety: as the callable it wraps.
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <utility>

template <typename A1>
class Callback1 {
 public:
  Callback1() = default;
  Callback1(const Callback1&) = delete;
  Callback1& operator=(const Callback1&) = delete;
  virtual ~Callback1() = default;

  // Whether the callback may be deleted by the code it is handed to after
  // one run. Every callback here is kept by its maker: false.
  virtual bool IsRepeatable() const { return false; }
  // A check for subclasses that may only run once; nothing here.
  virtual void CheckIsRepeatable() const {}

  virtual void Run(A1 arg) = 0;
};

// A Callback1 that runs a callable object (a lambda, say), which must
// outlive it.
template <typename A1, typename F>
class FunctionCallback1 final : public Callback1<A1> {
 public:
  explicit FunctionCallback1(F function) : function_(std::move(function)) {}
  void Run(A1 arg) override { function_(arg); }

 private:
  F function_;
};

template <typename A1, typename F>
FunctionCallback1<A1, F> MakeFunctionCallback1(F function) {
  return FunctionCallback1<A1, F>(std::move(function));
}

#endif  // BASE_CALLBACK_H_
