// The report of a pure virtual call, made by the process's handler of such
// calls (pure_virtual.cc, which must see nothing that declares the C++
// runtime's handler: this header includes nothing).
#ifndef BASE_PURE_VIRTUAL_H_
#define BASE_PURE_VIRTUAL_H_

namespace init_quorix_internal {

// Logs FATAL that a pure virtual method of the class whose type name is
// `mangled_type_name` (null when unknown) was invoked in a constructor or
// destructor or after free. Does not return.
[[noreturn]] void ReportPureVirtualCall(const char* mangled_type_name);

// Defined beside the handler. Start-up calls it so that every program that
// starts up links the handler, which then takes the place of the C++
// runtime's.
void LinkPureVirtualHandler();

}  // namespace init_quorix_internal

#endif  // BASE_PURE_VIRTUAL_H_
