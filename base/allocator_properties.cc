#include "base/allocator_properties.h"

#ifdef QUORIX_HAVE_TCMALLOC
#include <gperftools/malloc_extension_c.h>
#endif

std::map<std::string, size_t> AllocatorProperties() {
  std::map<std::string, size_t> properties;
  // No dynamic analysis tool enlarges the stacks of this program: signal and
  // thread stacks keep their sizes.
  properties["dynamic_tool.stack_size_multiplier"] = 1;
#ifdef QUORIX_HAVE_TCMALLOC
  for (const char* name : {"generic.current_allocated_bytes", "generic.heap_size",
                           "tcmalloc.pageheap_free_bytes", "tcmalloc.pageheap_unmapped_bytes"}) {
    size_t value = 0;
    if (MallocExtension_GetNumericProperty(name, &value)) properties[name] = value;
  }
#endif
  return properties;
}
