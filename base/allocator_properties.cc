#include "base/allocator_properties.h"

// The allocator's numeric properties, referenced weakly: they are there
// when the program runs on gperftools' minimal allocator
// (QUORIX_USE_TCMALLOC).
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value);
#pragma weak MallocExtension_GetNumericProperty

std::map<std::string, size_t> AllocatorProperties() {
  std::map<std::string, size_t> properties;
  // No dynamic analysis tool enlarges the stacks of this program: signal and
  // thread stacks keep their sizes.
  properties["dynamic_tool.stack_size_multiplier"] = 1;
  if (&MallocExtension_GetNumericProperty != nullptr) {
    for (const char* name : {"generic.current_allocated_bytes", "generic.heap_size",
                             "tcmalloc.pageheap_free_bytes", "tcmalloc.pageheap_unmapped_bytes"}) {
      size_t value = 0;
      if (MallocExtension_GetNumericProperty(name, &value)) properties[name] = value;
    }
  }
  return properties;
}
