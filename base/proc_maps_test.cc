#include "base/proc_maps.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace {

int CodeMarker() { return 1; }

// The iterator finds a mapping made here, with its permissions, and the
// file-backed mapping of this program with its path; with the caller's
// buffer as with its own.
TEST(ProcMapsIteratorTest, SeesOwnMappings) {
  void* mapping = mmap(nullptr, 3 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  const uint64_t code = reinterpret_cast<uint64_t>(&CodeMarker);
  char caller_buffer[ProcMapsIterator::kBufferSize];
  for (char* buffer : {static_cast<char*>(nullptr), caller_buffer}) {
    ProcMapsIterator it(0, buffer);
    ASSERT_TRUE(it.Valid());
    uint64_t start, end, offset;
    int64_t inode;
    char* permissions;
    char* file;
    int lines = 0;
    bool found_mapping = false, found_code = false;
    uint64_t last_start = 0;
    while (it.Next(&start, &end, &permissions, &offset, &inode, &file)) {
      ++lines;
      EXPECT_GE(start, last_start);
      last_start = start;
      if (start <= reinterpret_cast<uint64_t>(mapping) &&
          end >= reinterpret_cast<uint64_t>(mapping) + 3 * 4096) {
        found_mapping = strcmp(permissions, "r--p") == 0;
      }
      if (start <= code && code < end) {
        found_code = std::string(file) == exe && permissions[2] == 'x' && inode != 0;
      }
    }
    EXPECT_GT(lines, 5);
    EXPECT_TRUE(found_mapping);
    EXPECT_TRUE(found_code);
  }
  munmap(mapping, 3 * 4096);
  EXPECT_FALSE(ProcMapsIterator(999999999).Valid());
}

}  // namespace
