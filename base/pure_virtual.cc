// The process's handler of calls of pure virtual methods, which replaces the
// C++ runtime's. The compiled code calls it in place of the method, with the
// method's arguments, so the object the call was made on arrives as the
// first argument. This file must not see <cxxabi.h>, which declares the
// handler without arguments.
#include <cstring>
#include <string>
#include <typeinfo>

#include "absl/debugging/internal/demangle.h"
#include "base/logging.h"

extern "C" void __cxa_pure_virtual(void* object) {
  // The run-time type through the object's virtual table; a null object
  // raises std::bad_typeid, as typeid of a null object does.
  if (object == nullptr) throw std::bad_typeid();
  const void* const* vtable = *static_cast<const void* const* const*>(object);
  const auto* type = static_cast<const std::type_info*>(vtable[-1]);
  const char* mangled = type == nullptr ? nullptr : type->name();
  if (mangled == nullptr) {
    LOG(FATAL) << "Pure virtual method invoked in constructor/destructor or after free; ";
  }
  // A type's name is mangled as the name of an entity would be after "_Z".
  const std::string symbol = std::string("_Z") + mangled;
  char name[127];
  if (!absl::debugging_internal::Demangle(symbol.c_str(), name, sizeof(name))) {
    strncpy(name, mangled, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
  }
  LOG(FATAL) << "Pure virtual method of class " << name
             << " invoked in constructor/destructor or after free; ";
}
