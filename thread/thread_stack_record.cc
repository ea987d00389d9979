#include "thread/thread_stack_record.h"

namespace {

// Initial-exec thread-local storage of the program: a plain load, no
// allocation on first use, usable in a signal handler.
constinit thread_local ThreadStackRecord* t_record = nullptr;

ThreadStackRecord g_main_thread_record;  // stack start 0

// Static initialisers run on the main thread.
const bool g_main_thread_registered = [] {
  t_record = &g_main_thread_record;
  return true;
}();

}  // namespace

ThreadStackRecord* CurrentThreadStackRecord() { return t_record; }

void SetCurrentThreadStackRecord(ThreadStackRecord* record) { t_record = record; }
