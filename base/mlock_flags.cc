/*
 * Defines the string flag that picks how memory is locked. Its help lists the accepted texts, and
 * an empty value leaves the choice to a hint from the environment.
 */
#include "base/mlock_flags.h"

#include "absl/flags/flag.h"

ABSL_FLAG(std::string, mlock_style, "",
          "This flag determines how memory will be locked:\n"
          " 'none' means no memory will be locked.\n"
          " 'startup' means the memory in use at startup will be locked.\n"
          " 'all' means current and all future memory will be locked.\n"
          " 'executable-all' means all file-backed pages.\n"
          " 'executable-hot' means likely hot set of file-backed pages.\n"
          " 'executable' is equivalent to executable-hot.\n"
          "The empty default will take a hint regarding the mlock style from the environment var "
          "QUORIX_MLOCK_HINT set by the zaltlet for latency sensitive jobs at production "
          "priority.");
