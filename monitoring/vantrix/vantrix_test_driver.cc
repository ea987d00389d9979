// A program for the metrics library's tests that must run in a process of
// their own: what happens during static initialisation (the roots, created
// by this file's counter, and VANTRIX_NUM_PRESET_ROOTS), what start-up
// reports, and what ends the process quietly.
//
//   vantrix_test_driver roots                 # "main", then each root and the counts
//   vantrix_test_driver ids                   # the static counter's id, then a new one's
//   vantrix_test_driver strict-conflict       # CUMULATIVE after GAUGE, strict
//   vantrix_test_driver init [flags...]       # InitQuorix, then "initialised"
//
// With VANTRIX_TEST_STATIC_DUPLICATE set, static initialisation defines a
// second counter under the name of this file's counter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/heap-checker.h"
#include "base/init_quorix.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/internal/root.h"

namespace {

using monitoring::vantrix::Counter;
using monitoring::vantrix::Metadata;
using monitoring::vantrix::MetricOptions;

// Defined by name alone: the first metric of the process, so it creates
// the roots before main.
Counter<> driver_counter(MetricOptions("/vantrix/test/driver_counter"),
                         Metadata("The driver's counter."));

// A duplicate of driver_counter, also made during static initialisation,
// when asked for. Kept for the life of the process.
[[maybe_unused]] const Counter<>* const static_duplicate =
    getenv("VANTRIX_TEST_STATIC_DUPLICATE") != nullptr
        ? quorix::IgnoreLeak(new Counter<>(MetricOptions("/vantrix/test/driver_counter"),
                                           Metadata("A second definition of the name.")))
        : nullptr;

int Roots() {
  std::vector<std::string> names;
  monitoring::vantrix::ForEachRoot([&names](const std::set<monitoring::vantrix::Root*>& roots) {
    for (const monitoring::vantrix::Root* root : roots) names.push_back(root->name());
  });
  std::set<std::string> sorted(names.begin(), names.end());
  for (const std::string& name : sorted) printf("root '%s'\n", name.c_str());
  const monitoring::vantrix::internal::RootCounts counts =
      monitoring::vantrix::internal::GetRootCounts();
  printf("roots %zu created %lld destroyed %lld\n", names.size(),
         static_cast<long long>(counts.created), static_cast<long long>(counts.destroyed));
  return 0;
}

int Ids() {
  Counter<> later(MetricOptions("/vantrix/test/later"), Metadata("A counter made in main."));
  printf("ids %lld %lld\n", static_cast<long long>(driver_counter.id()),
         static_cast<long long>(later.id()));
  return 0;
}

int StrictConflict() {
  FLAGS_vantrix_strict_sanity_checks = true;
  Metadata metadata("Both kinds.", 27, "F");
  metadata.Set("GAUGE", "true");
  metadata.SetCumulative();
  printf("survived\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  printf("main\n");
  fflush(stdout);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "roots") return Roots();
  if (command == "ids") return Ids();
  if (command == "strict-conflict") return StrictConflict();
  if (command == "init") {
    InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
    printf("initialised\n");
    return 0;
  }
  fprintf(stderr, "unknown command '%s'\n", command.c_str());
  return 2;
}
