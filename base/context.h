// base::Context: the calling thread's execution context.
//
// The least form that the crash record needs: no thread has a context yet,
// so CurrentOrNull answers null. The execution context of the thread
// library replaces this in place.
//
// Thread-safety: CurrentOrNull reads the calling thread's own state only.
#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

#include <string>

namespace base {

// The tracing context a piece of work carries; the crash record keeps its
// description.
class TracingContext {
 public:
  virtual ~TracingContext() = default;
  virtual std::string Description() const = 0;
};

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The calling thread's context, or null when it has none; makes nothing.
  static Context* CurrentOrNull();

  // The tracing context of the work, or null.
  TracingContext* tracing_context() const { return nullptr; }

 private:
  Context() = default;
};

}  // namespace base

#endif  // BASE_CONTEXT_H_
