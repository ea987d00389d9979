#include "base/context.h"

namespace base {

Context* Context::CurrentOrNull() { return nullptr; }

}  // namespace base
