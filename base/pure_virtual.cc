// The process's handler of calls of pure virtual methods, which replaces the
// C++ runtime's. The compiled code calls it in place of the method, with the
// method's arguments, so the object the call was made on arrives as the
// first argument. This file must not see <cxxabi.h> (which declares the
// handler without arguments), so it includes next to nothing.
#include <typeinfo>

#include "base/pure_virtual.h"

extern "C" void __cxa_pure_virtual(void* object) {
  // The run-time type through the object's virtual table; a null object
  // raises std::bad_typeid, as typeid of a null object does.
  if (object == nullptr) throw std::bad_typeid();
  const void* const* vtable = *static_cast<const void* const* const*>(object);
  const auto* type = static_cast<const std::type_info*>(vtable[-1]);
  init_quorix_internal::ReportPureVirtualCall(type == nullptr ? nullptr : type->name());
}

void init_quorix_internal::LinkPureVirtualHandler() {}
