#include "base/quorixinit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/init_quorix.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "base/test_limits.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bodies record their names here, in the order they run.
std::vector<std::string>& Ran() {
  static auto* ran = new std::vector<std::string>();
  return *ran;
}

// Type "order": "c" must run before "a"; the declaration comes before either
// object is constructed.
QuorixInitializer order_a("order", "a", [] { Ran().push_back("a"); });
[[maybe_unused]] const bool order_dep = RegisterInitializerDependency(
    &order_dep, "order", "a", &order_a, {"c", nullptr});
QuorixInitializer order_b("order", "b", [] { Ran().push_back("b"); });
QuorixInitializer order_ab("order", "ab", [] { Ran().push_back("ab"); });
QuorixInitializer order_c("order", "c", [] { Ran().push_back("c"); });

// The captured messages with the elapsed time of closing lines as "N ms"
// (a loaded machine may take a millisecond or two).
std::vector<std::string> Messages(const base_logging::LogCapture& capture) {
  std::vector<std::string> messages = capture.messages();
  for (std::string& m : messages) {
    const size_t in = m.rfind(" in ");
    if (m.rfind("Finished", 0) == 0 && in != std::string::npos) m = m.substr(0, in) + " in N ms";
  }
  return messages;
}

class QuorixInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Ran().clear();
    absl::SetFlag(&FLAGS_v, 4);
  }
  void TearDown() override { absl::SetFlag(&FLAGS_v, 0); }
};

TEST_F(QuorixInitTest, RunsInNameOrderAfterDependenciesOnce) {
  base_logging::LogCapture capture;
  RunInitializersOfType("order");
  EXPECT_THAT(Ran(), ElementsAre("c", "a", "ab", "b"));
  EXPECT_THAT(Messages(capture),
              ElementsAre("Initializing  order:a", "Dependency on order:c from order:a",
                          "Initializing  order:c", "Finished      order:c in N ms",
                          "Finished      order:a in N ms", "Initializing  order:ab",
                          "Finished      order:ab in N ms", "Initializing  order:b",
                          "Finished      order:b in N ms"));
  // A second run runs nothing and writes nothing; an unknown type is a no-op.
  capture.Clear();
  Ran().clear();
  RunInitializersOfType("order");
  RunInitializersOfType("no such type");
  EXPECT_THAT(Ran(), IsEmpty());
  EXPECT_THAT(Messages(capture), IsEmpty());
  // Require of a finished initialiser only says so.
  order_b.Require();
  EXPECT_THAT(Ran(), IsEmpty());
  EXPECT_THAT(Messages(capture), ElementsAre("Requiring     order:b"));
}

// Type "nest": x requires y from inside its body.
extern QuorixInitializer nest_y;
QuorixInitializer nest_x("nest", "x", [] {
  Ran().push_back("x begins");
  nest_y.Require();
  Ran().push_back("x ends");
});
QuorixInitializer nest_y("nest", "y", [] { Ran().push_back("y"); });

TEST_F(QuorixInitTest, RequireFromABodyRunsNestedOnTheSameThread) {
  base_logging::LogCapture capture;
  nest_x.Require();
  EXPECT_THAT(Ran(), ElementsAre("x begins", "y", "x ends"));
  EXPECT_THAT(Messages(capture),
              ElementsAre("Requiring     nest:x", "Initializing  nest:x", "Requiring     nest:y from nest:x",
                          "Initializing  nest:y", "Finished      nest:y in N ms",
                          "Finished      nest:x in N ms"));
  EXPECT_TRUE(nest_x.done());
  EXPECT_TRUE(nest_y.done());
}

// Module initialisers: the running set seen from the innermost body.
std::set<std::string>* seen_running = new std::set<std::string>();
DECLARE_MODULE_INITIALIZER(test_inner);
REGISTER_MODULE_INITIALIZER(test_outer, { REQUIRE_MODULE_INITIALIZED(test_inner); });
REGISTER_MODULE_INITIALIZER(test_inner, { GetRunningModuleInitializers(seen_running); });
REGISTER_MODULE_INITIALIZER(test_first, { Ran().push_back("test_first"); });
REGISTER_MODULE_INITIALIZER_SEQUENCE(test_first, test_outer);

TEST_F(QuorixInitTest, RunningModuleInitializers) {
  std::set<std::string> running = {"stale"};
  GetRunningModuleInitializers(&running);
  EXPECT_THAT(running, IsEmpty());
  REQUIRE_MODULE_INITIALIZED(test_outer);
  EXPECT_THAT(*seen_running, ElementsAre("test_inner", "test_outer"));
  EXPECT_THAT(Ran(), ElementsAre("test_first"));
}

QuorixInitializer late_a("late", "a", [] {});

TEST_F(QuorixInitTest, LateRegistrationAndRepeatedDependencyAreErrorsOnly) {
  RunInitializersOfType("late");
  base_logging::LogCapture capture;
  static QuorixInitializer late_b("late", "b", [] { Ran().push_back("late b"); });
  RegisterInitializerDependency(nullptr, "late", "b", &late_b, {"a", &late_a});
  RegisterInitializerDependency(nullptr, "late", "b", &late_b, {"a", &late_a});
  std::vector<std::string> errors;
  for (const auto& entry : capture.entries()) {
    if (entry.severity == base_logging::ERROR) errors.push_back(entry.message);
  }
  EXPECT_THAT(errors,
              ElementsAre("Registering initializer 'b' too late: some initializers of type 'late' have executed",
                          "Registering initializer 'b' too late: some initializers of type 'late' have executed",
                          "Registering initializer 'a' too late: some initializers of type 'late' have executed",
                          "Registering initializer 'b' too late: some initializers of type 'late' have executed",
                          "Repeated dependency declaration to run 'a' before 'b'",
                          "Registering initializer 'a' too late: some initializers of type 'late' have executed"));
  // Late registration still works.
  RunInitializersOfType("late");
  EXPECT_THAT(Ran(), ElementsAre("late b"));
}

// A body of at least 150 ms gets an ordinary INFO closing line once logging
// is set up; an empty one, far under 101 ms even on a loaded machine, only
// the verbose line. (A sleep has no upper bound there: the slow body's line
// may report any time from 150 ms on.)
QuorixInitializer slow("timing", "slow", [] { absl::SleepFor(absl::Milliseconds(150)); });
QuorixInitializer quick("timing", "quick", [] {});

TEST_F(QuorixInitTest, SlowInitializersFinishAsOrdinaryInfoLines) {
  absl::SetFlag(&FLAGS_v, 0);
  base_logging::InitializeLogLibrary();
  base_logging::LogCapture capture;
  RunInitializersOfType("timing");
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].message, ::testing::MatchesRegex("Finished      timing:slow in (1[5-9][0-9]|[2-9][0-9][0-9]|[1-9][0-9]{3,}) ms"));
  EXPECT_EQ(entries[0].severity, base_logging::INFO);
}

// Fatal checks.
using QuorixInitDeathTest = QuorixInitTest;

QuorixInitializer cycle_a("cycle", "a", [] {});
QuorixInitializer cycle_b("cycle", "b", [] {});
[[maybe_unused]] const bool cycle_ab =
    RegisterInitializerDependency(nullptr, "cycle", "a", &cycle_a, {"b", &cycle_b});
[[maybe_unused]] const bool cycle_ba =
    RegisterInitializerDependency(nullptr, "cycle", "b", &cycle_b, {"a", &cycle_a});
[[maybe_unused]] const bool ghost_dep =
    RegisterInitializerDependency(nullptr, "ghost", "ghost", nullptr, {"ghost_first", nullptr});

TEST_F(QuorixInitDeathTest, FatalChecks) {
  EXPECT_DEATH(RunInitializersOfType("cycle"),
               "Check failed: !init->is_active_ : Cycle involving initializer 'a'of type cycle");
  // A name known only from a dependency declaration has no object to run.
  EXPECT_DEATH(RunInitializersOfType("ghost"),
               "Check failed: it != initializer_by_name_.end\\(\\) && "
               "it->second.initializer_obj_constructed : Wow! We've managed to attempt to run "
               "initializer 'ghost' of type ghost before it has been registered via its global "
               "QuorixInitializer object constructor execution.");
  EXPECT_DEATH(
      {
        static QuorixInitializer one("dup", "n", [] {});
        static QuorixInitializer two("dup", "n", [] {});
      },
      "Check failed: idata->initializer_obj == init There is more than one initializer with "
      "name 'n'");
  EXPECT_DEATH(
      {
        alignas(QuorixInitializer) static unsigned char storage[sizeof(QuorixInitializer)];
        new (storage) QuorixInitializer("again", "n", [] {});
        new (storage) QuorixInitializer("again", "n", [] {});
      },
      "Check failed: !idata->initializer_obj_constructed : Multiple occurrences of initializer "
      "'n'");
}

// Start-up runs the module initialisers; -v=4 shows them.
// Starts the process with -v=4 and its log files in `log_dir`, then ends it.
void StartUpWithVerboseLevel4(const std::string& log_dir) {
  std::string arg0 = "quorixinit_test";
  std::string arg1 = "--v=4";
  std::string arg2 = "--log_dir=" + log_dir;
  char* args[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  char** argv = args;
  int argc = 3;
  InitQuorix(argv[0], &argc, &argv, true);
  std::exit(0);
}

// The text of the INFO log file in `dir` (there is exactly one).
std::string ReadInfoLog(const std::string& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".log.INFO.") == std::string::npos) continue;
    std::ifstream in(entry.path());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// Once logging is set up, start-up runs the module initialisers; at -v=4
// their lines reach the INFO log.
TEST(QuorixInitStartUpDeathTest, InitQuorixRunsModuleInitializers) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  const std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/quorixinit_startup_logs";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EXIT(StartUpWithVerboseLevel4(dir), ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(ReadInfoLog(dir),
              ::testing::ContainsRegex(
                  "Initializing  module:test_first(.|\n)*Finished      module:test_first in "
                  "[0-9]+ ms(.|\n)*Initializing  module:test_outer"));
}

}  // namespace

int main(int argc, char** argv) {
  base_testing::LowerSoftCoreLimit();
  ::testing::InitGoogleTest(&argc, argv);
  // Each death test starts a fresh process, so that the runs of earlier
  // tests do not show.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
