#include <atomic>
#include <string>

#include <cstring>

#include "base/hostname.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "stats/io/internal/expvar.h"

namespace {

std::atomic<int> hostname_reads{0};
int CountingGethostname(char* name, size_t length) {
  hostname_reads.fetch_add(1);
  strncpy(name, "node7", length);
  return 0;
}

TEST(GlobalProcessIdTest, ComputedAtTheFirstReadAndStable) {
  // Installed after static initialisation: the host name (read once, for
  // the id) comes from it only if the id is computed at the first read.
  hostname_internal::SetGethostnameFunction(&CountingGethostname);
  std::string first, second;
  ASSERT_TRUE(PrintExportedVariable("global-process-id", &first));
  EXPECT_EQ(hostname_reads.load(), 1);
  EXPECT_STREQ(GetCachedHostname(), "node7");
  ASSERT_TRUE(PrintExportedVariable("global-process-id", &second));
  EXPECT_EQ(first, second);
  EXPECT_TRUE(RE2::FullMatch(first, "0x[0-9a-f]+")) << first;
  EXPECT_NE(first, "0x0");
  EXPECT_NE(first.substr(0, 3), "0x0");  // no leading zeros
}

TEST(GlobalProcessIdTest, DocumentedWithItsDefinition) {
  const ExportedVariableList* variable = FindExportedVariable("global-process-id");
  ASSERT_NE(variable, nullptr);
  ASSERT_NE(variable->docstring(), nullptr);
  EXPECT_TRUE(RE2::FullMatch(variable->docstring(),
                             ".*tracing/internal/global_process_id\\.cc:30: The process's global "
                             "pid\\."))
      << variable->docstring();
  EXPECT_EQ(variable->display_name(), "global-process-id");
}

}  // namespace
