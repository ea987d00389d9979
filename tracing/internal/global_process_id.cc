// Publishes the process's global identifier as the exported variable
// "global-process-id", so that monitoring can tell apart two incarnations of
// the same task (a task restarted on the same machine keeps its name and
// often its process id, but not this value).
//
// The value is "0x" and the lower-case hexadecimal digits of all 64 bits of
// GlobalProcessId() (monitoring/vantrix/process_helpers.h), never "0x0". It
// is computed at the first read of the variable, not when the variable is
// registered: static initialisation runs before the flags are parsed and
// before anything may have replaced the clocks the value is made from.
//
// Nothing names this file: it joins a program as the object library
// tracing_global_process_id, and its static initialiser constructs and
// registers the variable, which is destroyed at exit like every static
// object. The variable has no guarding mutex: its getter reads a value that
// is computed once, under its own one-time guard.
//
// The docstring records this file and the line of its EV_DOC; monitoring
// shows them as the variable's definition, and they stay fixed at line 30.

#include <string>

#include "monitoring/vantrix/process_helpers.h"
#include "stats/io/internal/expvar.h"

namespace {
// Read through the registry by name; the getter runs at every read.

ExportedVariable<std::string> global_process_id("global-process-id", /*mutex=*/nullptr,
                                                EV_DOC("The process's global pid."),
                                                &PrintGlobalProcessId);

}  // namespace
