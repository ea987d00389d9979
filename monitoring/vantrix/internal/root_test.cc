/*
 * Checks the root registry in process, and uses child runs of the test driver for what only
 * start-up can show. The in-process tests look roots up by name and enumerate them with
 * ForEachRoot. They also confirm that labels, the location label and the two empty containers are
 * computed or shared once. The child tests set, unset or corrupt VANTRIX_NUM_PRESET_ROOTS and read
 * the driver's stdout and stderr. Each child is a fresh process, so its static initialisation runs
 * under the chosen environment, and preset roots, malformed counts, metric id order and entity
 * counters can be observed there.
 */
#include "monitoring/vantrix/internal/root.h"

#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "monitoring/vantrix/internal/root_defaults.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/genericmetric.h"

namespace monitoring::vantrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// In this test binary only the default root, named by the empty string, and the metamonitoring
// root are registered, so the lookup of a preset name below is expected to fail.
TEST(RootTest, TheDefaultAndMetaMonitoringRootsAreRegistered) {
  Root* default_root = GetDefaultRoot();
  EXPECT_EQ(default_root->name(), "");
  EXPECT_EQ(default_root->kind(), 1);
  // Repeated calls return the same pointer, so the default root is one registered object and not
  // built per call.
  EXPECT_EQ(GetDefaultRoot(), default_root);
  Root* visited = nullptr;
  // VisitRootByName returns whether a root of that name was found, and it runs the action on that
  // root.
  EXPECT_TRUE(VisitRootByName("", [&visited](Root* root) { visited = root; }));
  EXPECT_EQ(visited, default_root);
  // The nested lookup inside the action shows that the registry can be entered again from within a
  // visit.
  EXPECT_TRUE(VisitRootByName("__VANTRIX_METAMONITORING__", [&visited](Root* root) {
    visited = root;
    // An action may look roots up itself.
    EXPECT_TRUE(VisitRootByName("", [](Root*) {}));
  }));
  EXPECT_EQ(visited->name(), "__VANTRIX_METAMONITORING__");
  bool called = false;
  // For an unknown name the result is false and the action is never run.
  EXPECT_FALSE(VisitRootByName("__PRESET_0000__", [&called](Root*) { called = true; }));
  EXPECT_FALSE(called);

  int calls = 0;
  std::set<Root*> seen;
  // ForEachRoot runs its action once with the whole set, not once per root.
  ForEachRoot([&](const std::set<Root*>& roots) {
    ++calls;
    seen = roots;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (std::set<Root*>{default_root, visited}));
  EXPECT_FALSE(default_root->UsesInternalProtocol());
}

TEST(RootTest, LabelsAndLocationAreComputedOnce) {
  // Roots live for the life of the process.
  static int label_calls = 0;
  // This root is static and never deleted, because deleting a process-permanent root aborts, as
  // the death test below shows.
  static internal::ProcessPermanentRoot* const root =
      new internal::ProcessPermanentRoot("__TEST_ROOT__", 1, [] {
        ++label_calls;
        return std::vector<VantrixRootLabel>{{"x", std::string("a")}, {"y", int64_t{7}}};
      });
  // The label callback is lazy: building the root does not run it, the first labels() call runs
  // it, and later calls reuse the stored list.
  EXPECT_EQ(label_calls, 0);
  EXPECT_THAT(root->labels(), ElementsAre(VantrixRootLabel("x", std::string("a")),
                                          VantrixRootLabel("y", int64_t{7})));
  EXPECT_THAT(root->labels(), ::testing::SizeIs(2));
  EXPECT_EQ(label_calls, 1);
  std::string name, value;
  // The root's location label must match the process-wide one; the address check two lines down
  // shows the name is a stored string, not a fresh copy per call.
  internal::GetRootLocationLabel(&name, &value);
  EXPECT_EQ(root->location_label_name(), name);
  EXPECT_EQ(root->location_label_value(), value);
  EXPECT_EQ(&root->location_label_name(), &root->location_label_name());
  // The default root's labels are computed once too: the same list, the
  // defaults first.
  const std::vector<VantrixRootLabel>& labels = GetDefaultRoot()->labels();
  EXPECT_EQ(&GetDefaultRoot()->labels(), &labels);
  ASSERT_FALSE(labels.empty());
  // global_pid leads the default root's labels, before any flag-given ones.
  EXPECT_EQ(labels.front().name, "global_pid");
}

// The hook slot does nothing; the two empty accessors answer two distinct
// empty containers that every root shares and that stay put.
TEST(RootTest, TheHookDoesNothingAndTheEmptyAccessorsShareTwoContainers) {
  Root* default_root = GetDefaultRoot();
  Root* meta = nullptr;
  ASSERT_TRUE(VisitRootByName("__VANTRIX_METAMONITORING__", [&meta](Root* root) { meta = root; }));
  const std::vector<VantrixRootLabel> labels_before = default_root->labels();
  // Through the base that declares it, and on another root.
  static_cast<RootIdentity*>(default_root)->Hook();
  meta->Hook();
  EXPECT_EQ(default_root->labels(), labels_before);
  EXPECT_EQ(default_root->name(), "");

  const std::vector<std::string>& first = default_root->first_empty_container();
  const std::vector<std::string>& second = default_root->second_empty_container();
  EXPECT_THAT(first, IsEmpty());
  EXPECT_THAT(second, IsEmpty());
  // Distinct addresses prove two separate vectors; the equal addresses below prove that every
  // call, on either root, returns those same two objects.
  EXPECT_NE(&first, &second);
  EXPECT_EQ(&meta->first_empty_container(), &first);
  EXPECT_EQ(&meta->second_empty_container(), &second);
  EXPECT_EQ(&default_root->first_empty_container(), &first);
}

// Deleting through a MetricSet pointer still reaches Root's destructor, which ends the process
// with the message matched below, the parentheses and dot escaped for the regex.
TEST(RootDeathTest, AProcessPermanentRootIsNeverDestroyed) {
  EXPECT_DEATH(
      {
        MetricSet* set = new internal::ProcessPermanentRoot("__DOOMED__", 1, [] {
          return std::vector<VantrixRootLabel>();
        });
        delete set;
      },
      "monitoring::vantrix::Root::~Root\\(\\) destructor called on a process-permanent root\\.");
}

// The driver's static counter creates the roots before main, with
// VANTRIX_NUM_PRESET_ROOTS as the environment gives it.
struct PresetCase {
  std::string env;  // "" leaves the variable unset
  // Number of preset roots the driver must report for env.
  int presets;
};

TEST(RootTest, PresetRootsFromTheEnvironment) {
  for (const PresetCase& c : {PresetCase{"", 0}, PresetCase{"0", 0}, PresetCase{"3", 3},
                              PresetCase{"7", 7}, PresetCase{"100", 100}, PresetCase{" 2", 2}}) {
    const base_testing::ChildResult r = base_testing::RunChild(
        {QUORIX_VANTRIX_DRIVER, "roots"},
        {c.env.empty() ? "-VANTRIX_NUM_PRESET_ROOTS" : "VANTRIX_NUM_PRESET_ROOTS=" + c.env});
    ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
    ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << c.env << r.stderr_text;
    std::vector<std::string> expected = {"main", "root ''", "root '__VANTRIX_METAMONITORING__'"};
    for (int i = 0; i < c.presets; ++i) {
      // %04d pads the index, so index 7 gives __PRESET_0007__.
      expected.push_back(absl::StrFormat("root '__PRESET_%04d__'", i));
    }
    // Only the root lines are sorted, with "main" kept first, so the driver must print roots in
    // name order. For "3" that gives '', then __PRESET_0000__ to __PRESET_0002__, then
    // __VANTRIX_METAMONITORING__, because P sorts before V.
    std::sort(expected.begin() + 1, expected.end());
    // The summary counts the two standard roots plus the presets, both as live and as created; for
    // "3" it reads roots 5 created 5 destroyed 0.
    expected.push_back(absl::StrFormat("roots %d created %d destroyed 0", 2 + c.presets,
                                       2 + c.presets));
    // SkipEmpty drops the empty piece after the final newline.
    std::vector<std::string> lines = absl::StrSplit(r.stdout_text, '\n', absl::SkipEmpty());
    EXPECT_EQ(lines, expected) << c.env;
  }
}

TEST(RootTest, AMalformedPresetCountEndsStaticInitialisation) {
  struct Case {
    std::string env;
    std::string check;
  };
  // The cases cover text, a set-but-empty value (unlike PresetCase's unset one), one past the
  // int32 maximum, a negative count, and one above the 10000 limit that the message shows.
  const Case cases[] = {
      {"abc", "Check failed: absl::SimpleAtoi(num_preset_env, &num_preset_roots) "},
      {"", "Check failed: absl::SimpleAtoi(num_preset_env, &num_preset_roots) "},
      {"2147483648", "Check failed: absl::SimpleAtoi(num_preset_env, &num_preset_roots) "},
      {"-1", "Check failed: num_preset_roots >= 0 (-1 vs. 0) "},
      {"10001", "Check failed: n <= internal::kMaxPresetRoots (10001 vs. 10000) "},
  };
  for (const Case& c : cases) {
    const base_testing::ChildResult r =
        base_testing::RunChild({QUORIX_VANTRIX_DRIVER, "roots"}, {"VANTRIX_NUM_PRESET_ROOTS=" + c.env});
    ASSERT_TRUE(WIFEXITED(r.wait_status)) << c.env << r.stderr_text;
    // The failure is a normal exit with status 1, not a signal; its log starts with the fatal
    // level letter F and prints no stack trace.
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 1) << c.env;
    EXPECT_THAT(r.stderr_text, HasSubstr(c.check)) << c.env;
    EXPECT_THAT(r.stderr_text, testing::StartsWith("F")) << c.env;
    EXPECT_THAT(r.stderr_text, Not(HasSubstr("Stack trace"))) << c.env;
    // Before main.
    EXPECT_EQ(r.stdout_text, "") << c.env;
  }
}

// The driver's static counter creates the roots, whose entity metrics are
// the first metrics and the first callback metrics of the process; the
// counter comes next.
TEST(RootTest, MetricIdsStartAtZeroWithTheRootsEntityMetrics) {
  const base_testing::ChildResult r = base_testing::RunChild({QUORIX_VANTRIX_DRIVER, "ids"});
  ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
  // Three entity metrics take ids 0, 1 and 2 both as metrics and as callback metrics, so the
  // driver's counter, made after them, gets id 3.
  EXPECT_THAT(r.stdout_text, HasSubstr("entity ids 0/0 1/1 2/2\nids 3 "));
}

// The entity metrics count the roots, preset roots included.
TEST(RootTest, EntityMetricsCountTheRoots) {
  // created_count and num_total both equal 2 plus the presets (7 for "5"), and destroyed_count
  // stays 0 because roots are never destroyed.
  for (const PresetCase& c : {PresetCase{"", 0}, PresetCase{"3", 3}, PresetCase{"0", 0},
                              PresetCase{"5", 5}}) {
    const base_testing::ChildResult r = base_testing::RunChild(
        {QUORIX_VANTRIX_DRIVER, "entity"},
        {c.env.empty() ? "-VANTRIX_NUM_PRESET_ROOTS" : "VANTRIX_NUM_PRESET_ROOTS=" + c.env});
    ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, absl::StrFormat("main\n"
                                             "/vantrix/entity/created_count %d\n"
                                             "/vantrix/entity/destroyed_count 0\n"
                                             "/vantrix/entity/num_total %d\n",
                                             2 + c.presets, 2 + c.presets))
        << c.env;
  }
}

}  // namespace
}  // namespace monitoring::vantrix
