// The exported variables of a program linked as the evaluator and started
// as it is: the process identifier of the base runtime and the data
// directory of the file layer, both found by name and printed.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stats/io/internal/expvar_test_reader.h"

namespace {

using ::testing::MatchesRegex;
using ::testing::Not;

TEST(EvaluatorExportedVariablesTest, ProcessIdAndDatadirAreExported) {
  const std::optional<std::string> id = ReadExportedVariable("global-process-id");
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(*id, MatchesRegex("0x[1-9a-f][0-9a-f]*"));
  EXPECT_EQ(ReadExportedVariable("global-process-id"), id);

  // Start-up has set the data directory to the test's scratch directory.
  const char* tmpdir = std::getenv("TEST_TMPDIR");
  ASSERT_NE(tmpdir, nullptr) << "TEST_TMPDIR is set by the test registration";
  EXPECT_EQ(ReadExportedVariable("datadir"), std::string(tmpdir));

  std::unique_ptr<ExportedVariableTestReader> held =
      ExportedVariableTestReader::Find("global-process-id");
  ASSERT_NE(held, nullptr);
  ASSERT_NE(held->variable().docstring(), nullptr);
  EXPECT_THAT(held->variable().docstring(),
              MatchesRegex(".*tracing/internal/global_process_id\\.cc:30: The process's global "
                           "pid\\."));
  EXPECT_EQ(ExportedVariableTestReader::Find("no-such-variable"), nullptr);
}

}  // namespace
