#include <atomic>
#include <memory>
#include <string>

#include <cstring>

#include "base/hostname.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "stats/io/internal/expvar_test_reader.h"
#include "stats/io/internal/output_buffer.h"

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
  std::unique_ptr<ExportedVariableTestReader> held =
      ExportedVariableTestReader::Find("global-process-id");
  ASSERT_NE(held, nullptr);
  // Printed through the variable's own printer into an output buffer.
  OutputBuffer out;
  held->Print(&out);
  const std::string first = out.reader()->ReadAll();
  EXPECT_EQ(hostname_reads.load(), 1);
  EXPECT_STREQ(GetCachedHostname(), "node7");
  held->Print(&out);
  const std::string second = out.reader()->ReadAll();
  EXPECT_EQ(first, second);
  EXPECT_TRUE(RE2::FullMatch(first, "0x[0-9a-f]+")) << first;
  EXPECT_NE(first, "0x0");
  EXPECT_NE(first.substr(0, 3), "0x0");  // no leading zeros
}

TEST(GlobalProcessIdTest, DocumentedWithItsDefinition) {
  std::unique_ptr<ExportedVariableTestReader> held =
      ExportedVariableTestReader::Find("global-process-id");
  ASSERT_NE(held, nullptr);
  const ExportedVariableList* variable = &held->variable();
  ASSERT_NE(variable->docstring(), nullptr);
  EXPECT_TRUE(RE2::FullMatch(variable->docstring(),
                             ".*tracing/internal/global_process_id\\.cc:30: The process's global "
                             "pid\\."))
      << variable->docstring();
  EXPECT_EQ(variable->display_name(), "global-process-id");
}

}  // namespace
