// The allocator's property list, as start-up reads it for the experiments
// it reports.
//
// The least form of the list: gperftools' allocator has no list of its own
// and no experiments, so this returns a few of its numeric properties when
// the program runs on it (QUORIX_USE_TCMALLOC), and always
// "dynamic_tool.stack_size_multiplier" = 1, the factor by which signal and
// thread stacks grow under a dynamic analysis tool (none here).
//
// Thread-safety: any thread.
#ifndef BASE_ALLOCATOR_PROPERTIES_H_
#define BASE_ALLOCATOR_PROPERTIES_H_

#include <cstddef>
#include <map>
#include <string>

// Property name -> value, ordered by name.
std::map<std::string, size_t> AllocatorProperties();

#endif  // BASE_ALLOCATOR_PROPERTIES_H_
