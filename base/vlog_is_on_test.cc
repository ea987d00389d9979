/*
 * Tests how VLogLevel picks a verbosity level for a source file from the v and vmodule flags, and
 * how VLOG sites and VLOG_IS_ON follow those flags as they change, including during static
 * initialisation. Each test holds an absl::FlagSaver, so its SetFlag calls are undone when it
 * ends.
 */
#include "base/vlog_is_on.h"

#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each case sets v and vmodule, then expects VLogLevel of the file to be the level of the first
// vmodule entry that matches it, or v when no entry matches.
TEST(VLogLevelTest, VModuleMatching) {
  constexpr char kFile[] = "/build/quorix3/engine/routing_congestion.cc";
  struct Case {
    const char* vmodule;
    int v;
    const char* file;
    int level;
  } cases[] = {
      {"", 0, kFile, 0},
      {"", 2, kFile, 2},
      // Base-name patterns, with wildcards.
      {"routing_congestion=3", 0, kFile, 3},
      {"routing_congestion=3", 1, "/build/quorix3/engine/placement_cost.cc", 1},
      {"routing_*=1", 0, kFile, 1},
      {"routing_*=1", 0, "engine/xrouting_congestion.cc", 0},
      {"?outing_congestion=4", 0, kFile, 4},
      {"*=6", 0, kFile, 6},
      {"routing=2", 0, kFile, 0},
      {"routing_congestion_extra=2", 0, kFile, 0},
      // The module ends at the base name's first '.'.
      {"placement_cost=3", 0, "engine/protobuf/placement_cost.pb.cc", 3},
      {"routing_congestion=3", 0, "routing_congestion", 3},
      // Path patterns match whole trailing components.
      {"engine/routing_congestion=2", 0, kFile, 2},
      {"engine/routing_congestion=2", 0, "engine/routing_congestion.cc", 2},
      {"engine/routing_congestion=2", 0, "/build/other/routing_congestion.cc", 0},
      {"engine/routing_congestion=2", 0, "routing_congestion.cc", 0},
      {"ngine/routing_congestion=2", 0, kFile, 0},
      {"quorix3/*/routing*=5", 0, kFile, 5},
      {"engine/*=7", 0, kFile, 7},
      // The first entry that matches wins; blanks around entries are fine.
      {"routing*=1,routing_congestion=2", 0, kFile, 1},
      {"placement*=1, routing_congestion = 2", 0, kFile, 2},
      {"routing_congestion=-1", 3, kFile, -1},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each case starts from the flags as they were before the test
    // and never inherits the previous case's settings.
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_v, c.v);
    absl::SetFlag(&FLAGS_vmodule, c.vmodule);
    EXPECT_EQ(VLogLevel(c.file), c.level) << c.vmodule << " v=" << c.v << " " << c.file;
  }
}

TEST(VLogLevelTest, MalformedEntriesAreReportedAndSkipped) {
  absl::FlagSaver saver;
  LogCapture capture;
  // Three entries are malformed (no '=', an empty module, a level that is not a number), and each
  // yields one warning. The empty entry between the commas yields none, and the valid entry after
  // them still applies.
  absl::SetFlag(&FLAGS_vmodule, "nolevel,=3,x=abc,,routing_congestion=2");
  EXPECT_EQ(VLogLevel("engine/routing_congestion.cc"), 2);
  EXPECT_EQ(VLogLevel("x.cc"), 0);
  EXPECT_THAT(capture.messages(),
              ElementsAre(HasSubstr("\"nolevel\""), HasSubstr("\"=3\""), HasSubstr("\"x=abc\"")));
  for (const LogCapture::Entry& e : capture.entries()) EXPECT_EQ(e.severity, WARNING);
}

int evaluations = 0;
// Counted runs only when a VLOG site's message is streamed, so evaluations counts the enabled
// sites a probe reaches.
std::string Counted() {
  ++evaluations;
  return "counted";
}

TEST(VLogTest, SitesFollowTheFlags) {
  absl::FlagSaver saver;
  LogCapture capture;
  auto probe = [] {
    VLOG(1) << "level one " << Counted();
    VLOG(2) << "level two " << Counted();
    return VLOG_IS_ON(1);
  };
  evaluations = 0;
  EXPECT_FALSE(probe());  // the sites learn their level: 0
  EXPECT_EQ(evaluations, 0);
  absl::SetFlag(&FLAGS_v, 1);
  EXPECT_TRUE(probe());
  absl::SetFlag(&FLAGS_vmodule, "vlog_is_on_test=2");
  EXPECT_TRUE(probe());
  // This path pattern matches this file and sets its level to 0, overriding v=1. The next setting
  // matches nothing, so v=1 applies again; evaluations over the five probes are 0 + 1 + 2 + 0 + 1
  // = 4.
  absl::SetFlag(&FLAGS_vmodule, "base/vlog_is_on_test=0");
  EXPECT_FALSE(probe());
  absl::SetFlag(&FLAGS_vmodule, "other=0");
  EXPECT_TRUE(probe());
  EXPECT_EQ(evaluations, 4);
  EXPECT_THAT(capture.messages(), ElementsAre("level one counted", "level one counted",
                                              "level two counted", "level one counted"));
  for (const LogCapture::Entry& e : capture.entries()) {
    EXPECT_EQ(e.severity, INFO);
    // Each entry's verbosity is the level of the VLOG site that wrote it.
    EXPECT_EQ(e.verbosity, e.message.find("one") != std::string::npos ? 1 : 2);
  }
}

// Constant-initialised sites work from static initialisers, before main.
const bool kOnDuringStaticInit = VLOG_IS_ON(0);

TEST(VLogTest, UsableDuringStaticInitialisation) { EXPECT_TRUE(kOnDuringStaticInit); }

}  // namespace
}  // namespace base_logging
