#include "base/test_sources.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace base_testing {
namespace {

constexpr std::string_view kFlag = "--quorix_test_sources=";

// Whether `name` matches the glob `pattern` ('*' any run, '?' any one
// character), as the framework matches one pattern of a filter.
bool GlobMatches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether `name` matches one of the ':'-separated patterns.
bool AnyMatches(std::string_view patterns, std::string_view name) {
  while (true) {
    size_t colon = patterns.find(':');
    if (GlobMatches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// Whether `name` passes a filter "positive[-negative]" (an empty positive
// part is "*"), the framework's rule.
bool FilterPasses(std::string_view filter, std::string_view name) {
  size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!AnyMatches(positive, name)) return false;
  return dash == std::string_view::npos || !AnyMatches(filter.substr(dash + 1), name);
}

// Whether the file a case names (__FILE__ of its definition, under the
// source-name root) is `source` (relative to the source root).
bool IsSource(std::string_view file, std::string_view source) {
  if (file == source) return true;
  return file.size() > source.size() && file.ends_with(source) &&
         file[file.size() - source.size() - 1] == '/';
}

}  // namespace

void RestrictTestsToSources(int* argc, char** argv) {
  std::vector<std::string_view> sources;
  bool restricted = false;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      restricted = true;
      arg.remove_prefix(kFlag.size());
      while (!arg.empty()) {
        size_t comma = arg.find(',');
        if (comma != 0) sources.push_back(arg.substr(0, comma));
        if (comma == std::string_view::npos) break;
        arg.remove_prefix(comma + 1);
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  if (!restricted) return;

  const std::string filter = GTEST_FLAG_GET(filter);
  std::string narrowed;
  testing::UnitTest& unit_test = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit_test.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& info = *suite.GetTestInfo(j);
      bool ours = false;
      for (std::string_view source : sources) {
        if (IsSource(info.file(), source)) {
          ours = true;
          break;
        }
      }
      if (!ours) continue;
      std::string name = std::string(info.test_suite_name()) + "." + info.name();
      if (!FilterPasses(filter, name)) continue;
      if (!narrowed.empty()) narrowed += ':';
      narrowed += name;
    }
  }
  // No case of these sources passes the filter: run none ("-*" leaves the
  // positive "*" with every case taken out again).
  GTEST_FLAG_SET(filter, narrowed.empty() ? std::string("-*") : narrowed);
}

}  // namespace base_testing
