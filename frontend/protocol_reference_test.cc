// The command reference (docs/protocol.md) names every command of the
// dispatch table, and no other.
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "absl/strings/string_view.h"
#include "base/child_process_test_util.h"
#include "frontend/command_dispatch.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace frontend {
namespace {

std::string ReadReference() { return base_testing::ReadSourceFileOrEmpty("docs/protocol.md"); }

// The commands the reference's tables describe: the quoted name in the
// first column of a table row, `| "Name" | ...`, with how often each is
// described.
std::map<std::string, int> ReferencedCommands(const std::string& reference) {
  std::map<std::string, int> names;
  std::istringstream lines(reference);
  std::string line;
  while (std::getline(lines, line)) {
    const absl::string_view row(line);
    if (row.substr(0, 3) != "| \"") continue;
    const size_t end = row.find("\" |", 3);
    if (end == absl::string_view::npos) continue;
    ++names[std::string(row.substr(3, end - 3))];
  }
  return names;
}

TEST(ProtocolReferenceTest, DescribesEveryCommandOnce) {
  const std::string reference = ReadReference();
  ASSERT_FALSE(reference.empty()) << "docs/protocol.md not found under TEST_SRCDIR";
  const std::map<std::string, int> referenced = ReferencedCommands(reference);

  std::set<std::string> table;
  for (const absl::string_view name : CommandNames()) table.emplace(name);
  ASSERT_GT(table.size(), 50u);

  for (const std::string& name : table) {
    EXPECT_TRUE(referenced.count(name) > 0) << "not in docs/protocol.md: " << name;
  }
  for (const auto& [name, count] : referenced) {
    EXPECT_TRUE(table.count(name) > 0) << "docs/protocol.md names no command: " << name;
    EXPECT_EQ(count, 1) << "described more than once: " << name;
  }
}

TEST(ProtocolReferenceTest, ReadsTableRowsOnly) {
  const std::map<std::string, int> referenced = ReferencedCommands(
      "| \"GetCost\" | none | number |\n"
      "Text mentioning \"GetArea\" is no row.\n"
      "| `code` | x |\n"
      "| \"GetCost\" | again |\n");
  EXPECT_THAT(referenced, ::testing::ElementsAre(::testing::Pair("GetCost", 2)));
}

}  // namespace
}  // namespace frontend
