// The ELF objects loaded into the process, and links that let an offline
// symbolization service name the frames of a stack trace.
//
//   // Start-up (the module initialiser util_os_core_image_info_initializer)
//   // lists the loaded objects once and, in a stamped build outside tests,
//   // makes TraceLinkHook absl's debug stack-trace hook: every crash report
//   // and status-file stack then ends with a line like
//   //   https://<service>/r/?trace=55d0c1a2b3c4,55d0c1a2b0ff&map=<build id>:55d0c1a00000-55d0c1b00000
//   std::string link = util_os_core_image_info::GetTraceLink(pcs, depth);
//
// A link carries the raw frame addresses (every return address less one, so
// that it points into its call) and, for each listed object that holds one
// of them, its GNU build id and load range (and file offset when not 0):
// all the service needs to symbolize the trace from the build's own files.
// Objects loaded after start-up are not listed.
//
// Thread-safety: the list is built once, by the initialiser, before other
// work starts, and only read afterwards. WriteTraceLink and TraceLinkHook
// take no lock and allocate nothing (one 100-byte stack buffer), so they
// may run in a signal handler; GetTraceLink and GetBuildId allocate.
#ifndef UTIL_OS_CORE_IMAGE_INFO_H_
#define UTIL_OS_CORE_IMAGE_INFO_H_

#include <link.h>

#include <cstdint>
#include <string>

#include "base/commandlineflags.h"

// Whether every listed object's name goes through realpath (the program's
// own name does in any case).
DECLARE_V1_FLAG(bool, util_os_core_image_info_use_realpath);

namespace util_os_core_image_info {

// The https address of the symbolization service the links point to; the
// links append "/r/?trace=...".
inline constexpr char kSymbolizationService[] = "https://stacktraces.quorix.internal";

// One listed object, kept for the life of the process.
struct LoadedImage {
  const char* name;      // path (or soname) of the object
  const char* build_id;  // lower-case hex; "" when it has none or several
  uint64_t start;        // load bias + p_vaddr of its first loadable segment
  uint64_t size;         // p_memsz of that segment
  uint64_t file_offset;  // p_offset of that segment
  // The end of its highest loadable segment. The first segment alone holds
  // no code in an object linked with separate code segments (the default
  // here: it holds the headers), so a link names an object when one of the
  // addresses lies anywhere in [start, extent_end), and still shows the
  // first segment's range.
  uint64_t extent_end;
};

// The list, in the loader's order, ending with a null pointer; null before
// the initialiser has run.
const LoadedImage* const* LoadedImages();

// Receives one NUL-terminated piece of a link per call.
using LinkWriter = void (*)(const char* text, void* argument);

// Writes the link for the `count` addresses `pcs` (innermost first; the
// first is taken as it is, the others as return addresses) through
// `writer`, piece by piece, each at most 99 characters (longer ones are
// cut). A count of 0 or less gives the prefix and "&map=" alone.
void WriteTraceLink(void* const* pcs, int count, LinkWriter writer, void* writer_arg);

// WriteTraceLink, then " \n": the stack-trace hook that the stack dumps call
// after their frames.
void TraceLinkHook(void* const* pcs, int count, LinkWriter writer, void* writer_arg);

// The link as one string; "empty stack trace requested" when `count` is 0
// or `pcs` is null.
std::string GetTraceLink(void* const* pcs, int count);

// The GNU build id of the object `info` describes, from its PT_NOTE
// segments: lower-case hex, or "" when it has none, or several (logged at
// ERROR, as are corrupt notes).
std::string GetBuildId(const dl_phdr_info& info);

}  // namespace util_os_core_image_info

#endif  // UTIL_OS_CORE_IMAGE_INFO_H_
