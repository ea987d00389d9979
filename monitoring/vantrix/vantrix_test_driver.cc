// A program for the metrics library's tests that must run in a process of
// their own: what happens during static initialisation (the roots, created
// by this file's counter, and VANTRIX_NUM_PRESET_ROOTS), what start-up
// reports, and what ends the process quietly.
//
//   vantrix_test_driver roots                 # "main", then each root and the counts
//   vantrix_test_driver ids                   # the entity metrics' ids, the static
//                                             # counter's, then a new one's
//   vantrix_test_driver entity                # InitQuorix, then the meta-monitoring
//                                             # root's cells
//   vantrix_test_driver strict-conflict       # CUMULATIVE after GAUGE, strict
//   vantrix_test_driver init [flags...]       # InitQuorix, then "initialised"
//   vantrix_test_driver labels [flags...]     # InitQuorix, then every root's labels
//                                             # and location label, then the
//                                             # preset-roots flag metric
//
// With VANTRIX_TEST_STATIC_DUPLICATE set, static initialisation defines a
// second counter under the name of this file's counter. With
// VANTRIX_TEST_SET_NUM_PRESET_ROOTS set, "labels" sets
// VANTRIX_NUM_PRESET_ROOTS to its value after start-up, before it asks the
// roots.
//
// "labels" prints, for the roots in name order, one line per label and then
// the location label:
//   '<root>' label <name> int <value>
//   '<root>' label <name> bool true|false
//   '<root>' label <name> string "<C-escaped value>"
//   '<root>' location <name> "<C-escaped value>"
// and last "preset_roots_flag <update time> <cell text>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "base/heap-checker.h"
#include "base/init_quorix.h"
#include "base/callback.h"
#include "monitoring/vantrix/callbackmetric.h"
#include "monitoring/vantrix/counter.h"
#include "monitoring/vantrix/genericcell.h"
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

// Runs `action` on each metric of the meta-monitoring root, in name order.
template <typename F>
void ForEachEntityMetric(F action) {
  monitoring::vantrix::VisitRootByName(
      "__VANTRIX_METAMONITORING__", [&action](monitoring::vantrix::Root* root) {
        root->ForEachMetric([&action](monitoring::vantrix::GenericMetric* metric) { action(metric); });
      });
}

int Ids() {
  Counter<> later(MetricOptions("/vantrix/test/later"), Metadata("A counter made in main."));
  printf("entity ids");
  ForEachEntityMetric([](monitoring::vantrix::GenericMetric* metric) {
    const auto* callback_metric =
        dynamic_cast<const monitoring::vantrix::GenericCallbackMetric<long>*>(metric);
    printf(" %lld/%lld", static_cast<long long>(metric->id()),
           static_cast<long long>(callback_metric != nullptr ? callback_metric->callback_id() : -1));
  });
  printf("\nids %lld %lld\n", static_cast<long long>(driver_counter.id()),
         static_cast<long long>(later.id()));
  return 0;
}

// One line per cell: the metric's name and the cell's text.
int Entity() {
  ForEachEntityMetric([](monitoring::vantrix::GenericMetric* metric) {
    FunctionCallback1<const monitoring::vantrix::GenericCell*,
                      std::function<void(const monitoring::vantrix::GenericCell*)>>
        visitor([metric](const monitoring::vantrix::GenericCell* cell) {
          printf("%s %s\n", metric->name().c_str(), cell->ToString().c_str());
        });
    metric->ForEachCell(&visitor);
  });
  return 0;
}

std::string LabelValueText(const monitoring::vantrix::VantrixRootLabel& label) {
  struct Printer {
    std::string operator()(std::monostate) const { return "none"; }
    std::string operator()(const std::string& value) const {
      return absl::StrFormat("string \"%s\"", absl::CEscape(value));
    }
    std::string operator()(int64_t value) const { return absl::StrFormat("int %d", value); }
    std::string operator()(bool value) const { return value ? "bool true" : "bool false"; }
  };
  return std::visit(Printer(), label.value);
}

int Labels() {
  if (const char* n = getenv("VANTRIX_TEST_SET_NUM_PRESET_ROOTS"); n != nullptr) {
    setenv("VANTRIX_NUM_PRESET_ROOTS", n, 1);
  }
  std::set<std::string> names;
  monitoring::vantrix::ForEachRoot([&names](const std::set<monitoring::vantrix::Root*>& roots) {
    for (const monitoring::vantrix::Root* root : roots) names.insert(root->name());
  });
  for (const std::string& name : names) {
    monitoring::vantrix::VisitRootByName(name, [&name](monitoring::vantrix::Root* root) {
      for (const monitoring::vantrix::VantrixRootLabel& label : root->labels()) {
        printf("'%s' label %s %s\n", name.c_str(), label.name.c_str(),
               LabelValueText(label).c_str());
        fflush(stdout);
      }
      printf("'%s' location %s \"%s\"\n", name.c_str(), root->location_label_name().c_str(),
             absl::CEscape(root->location_label_value()).c_str());
      fflush(stdout);
    });
  }
  std::string flag;
  int64_t update_time = -1;
  monitoring::vantrix::internal::PresetRootsFlagMetric()->cell()->GetValue(&flag, &update_time);
  printf("preset_roots_flag %lld %s\n", static_cast<long long>(update_time),
         monitoring::vantrix::internal::PresetRootsFlagMetric()->cell()->ToString().c_str());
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
  if (command == "entity") {
    InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
    return Entity();
  }
  if (command == "strict-conflict") return StrictConflict();
  if (command == "labels") {
    InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
    return Labels();
  }
  if (command == "init") {
    InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
    printf("initialised\n");
    return 0;
  }
  fprintf(stderr, "unknown command '%s'\n", command.c_str());
  return 2;
}
