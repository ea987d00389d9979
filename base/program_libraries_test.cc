// A program of the project carries the process runtime whatever its own code
// names (QUORIX_PROGRAM_LIBRARIES in cmake/quorix.cmake): this test, linked
// as the programs are (RUNTIME), names none of the libraries below, yet
// finds their flags and exported variables registered by their static
// initialisers.
#include <optional>
#include <string>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "gtest/gtest.h"
#include "stats/io/internal/expvar_test_reader.h"

namespace {

TEST(ProgramLibrariesTest, RuntimeFlagsAreRegistered) {
  for (const char* name : {
           "use_io_priority",               // util/priority
           "url_new_is_parsed",             // webutil/url
           "known_2ld_table_version",       // webutil/url (host names)
           "datadir",                       // file/base
           "osync_files_re",                // file/localfile
           "copy_bwlimit",                  // file/bandwidthlimit
           "use_freelists",                 // util/freelist
           "util_status_save_stack_trace",  // util/task
       }) {
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
    ASSERT_NE(flag, nullptr) << name;
    EXPECT_FALSE(flag->IsRetired()) << name;
  }
  // Retired names are known as such.
  const absl::CommandLineFlag* retired =
      absl::FindCommandLineFlag("file_open_rejects_ambiguous_paths");
  ASSERT_NE(retired, nullptr);
  EXPECT_TRUE(retired->IsRetired());
}

TEST(ProgramLibrariesTest, GlobalProcessIdIsExported) {
  const std::optional<std::string> value = ReadExportedVariable("global-process-id");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->rfind("0x", 0), 0u) << *value;
  EXPECT_NE(*value, "0x0");
}

}  // namespace
