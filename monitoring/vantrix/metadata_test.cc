/*
 * Tests Metadata through its public methods. Construction is checked to record the description and
 * its source. Set is checked to keep annotations sorted and unique for every call order, and the
 * flag and kind keys are checked by key and by exact value. The CUMULATIVE/GAUGE conflict is
 * checked to warn, or under the strict flag to end a child process. Copies, equality and
 * fingerprints are checked against changes in contents.
 */
#include "monitoring/vantrix/metadata.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitoring/vantrix/internal/root.h"

namespace monitoring::vantrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Annotation = Metadata::Annotation;

TEST(MetadataTest, HoldsTheDescriptionAndItsSource) {
  const Metadata metadata("D", 27, "F");
  EXPECT_THAT(metadata.annotations(), ElementsAre(Annotation("DESCRIPTION", "D")));
  EXPECT_FALSE(metadata.for_eyes_only());
  EXPECT_FALSE(metadata.huge());
  EXPECT_EQ(metadata.line(), 27);
  EXPECT_EQ(metadata.file(), "F");
  // By default the caller's own file and line.
  const int line = __LINE__ + 1;
  const Metadata here("D");
  // line was taken one line above the construction, so the default argument must have captured the
  // constructing line itself.
  EXPECT_EQ(here.line(), line);
  // Only the end of the path is checked, since the path the compiler records can carry a leading
  // prefix.
  EXPECT_THAT(here.file(), testing::EndsWith("monitoring/vantrix/metadata_test.cc"));
}

TEST(MetadataTest, AnnotationsStaySortedAndKeysUnique) {
  std::vector<std::string> order = {"CUMULATIVE", "UNIT", "CONSTANT"};
  // Sorting first lets next_permutation visit all 3! = 6 orders of the three setters.
  std::sort(order.begin(), order.end());
  do {
    Metadata metadata("D", 1, "F");
    for (const std::string& key : order) {
      if (key == "CUMULATIVE") metadata.SetCumulative();
      if (key == "UNIT") metadata.SetUnit("seconds");
      if (key == "CONSTANT") metadata.SetConstant();
    }
    // The second UNIT replaces "seconds" in place, so each order ends with exactly four entries,
    // one per key.
    metadata.SetUnit("microseconds");
    EXPECT_THAT(metadata.annotations(),
                ElementsAre(Annotation("CONSTANT", "true"), Annotation("CUMULATIVE", "true"),
                            Annotation("DESCRIPTION", "D"), Annotation("UNIT", "microseconds")));
  } while (std::next_permutation(order.begin(), order.end()));
  // Bytewise, a prefix first.
  Metadata metadata("D", 1, "F");
  // Mixed case shows bytewise order: uppercase sorts before lowercase, and "a" comes before "ab"
  // because a prefix is smaller.
  metadata.Set("a", "1").Set("B", "2").Set("ab", "3").Set("A", "4");
  EXPECT_THAT(metadata.annotations(),
              ElementsAre(Annotation("A", "4"), Annotation("B", "2"), Annotation("DESCRIPTION", "D"),
                          Annotation("a", "1"), Annotation("ab", "3")));
}

TEST(MetadataTest, FlagsAndKindsByKeyAndValue) {
  Metadata metadata("D", 1, "F");
  // HUGE "false" and FOR_EYES_ONLY "no" still set their flags, because only the key is examined.
  metadata.Set("HUGE", "false");
  EXPECT_TRUE(metadata.huge());
  metadata.Set("FOR_EYES_ONLY", "no");
  EXPECT_TRUE(metadata.for_eyes_only());
  struct Case {
    const char* value;
    bool cumulative;
  };
  // Only exact "true" counts; a different case, a trailing space, another word or an empty value
  // each leaves the key present but not of that kind.
  for (const Case c : {Case{"true", true}, Case{"True", false}, Case{"true ", false},
                       Case{"yes", false}, Case{"", false}}) {
    Metadata m("D", 1, "F");
    m.Set("CUMULATIVE", c.value);
    EXPECT_EQ(m.IsCumulative(), c.cumulative) << c.value;
    Metadata g("D", 1, "F");
    g.Set("GAUGE", c.value);
    EXPECT_EQ(g.IsGauge(), c.cumulative) << c.value;
  }
  Metadata polnix("D", 1, "F");
  polnix.SetForEyesOnly().SetPolnixName("p");
  EXPECT_TRUE(polnix.for_eyes_only());
  std::string value = "untouched";
  EXPECT_TRUE(polnix.Get("POLNIX_NAME", &value));
  EXPECT_EQ(value, "p");
  // Without an output pointer, Get only reports whether the key is present.
  EXPECT_TRUE(polnix.Get("FOR_EYES_ONLY"));
  value = "untouched";
  // The sentinel shows that an absent key leaves the output string unchanged.
  EXPECT_FALSE(polnix.Get("UNIT", &value));
  EXPECT_EQ(value, "untouched");
}

TEST(MetadataTest, CumulativeWithGaugeWarnsAndKeepsBoth) {
  base_logging::LogCapture capture;
  Metadata metadata("D", 27, "F");
  metadata.Set("GAUGE", "true");
  // GAUGE alone conflicts with nothing, so no message is logged.
  EXPECT_THAT(capture.messages(), IsEmpty());
  metadata.SetCumulative();
  EXPECT_THAT(capture.messages(),
              ElementsAre("[vantrix] A metric should never be CUMULATIVE- and GAUGE-annotated.  "
                          "(F:27)"));
  EXPECT_EQ(capture.entries()[0].severity, base_logging::WARNING);
  // Both annotations survive the warning; the conflict removes neither of them.
  EXPECT_TRUE(metadata.Get("GAUGE"));
  EXPECT_TRUE(metadata.IsCumulative());

  // GAUGE with any value when CUMULATIVE is "true"; nothing when it is "yes".
  capture.Clear();
  Metadata cumulative("D", 27, "F");
  cumulative.SetCumulative().Set("GAUGE", "whatever");
  EXPECT_EQ(capture.messages().size(), 1u);
  capture.Clear();
  Metadata yes("D", 27, "F");
  // CUMULATIVE "yes" is not cumulative, so the later GAUGE finds no conflict and nothing is
  // logged.
  yes.Set("CUMULATIVE", "yes").Set("GAUGE", "true");
  EXPECT_THAT(capture.messages(), IsEmpty());
}

// Under the strict flag the conflict ends the process quietly.
TEST(MetadataTest, StrictConflictExitsWithStatusOneAndNoStackTrace) {
  // The strict case runs in a child because QFATAL ends the process; the exit status and stderr
  // are inspected from the parent.
  const base_testing::ChildResult r = base_testing::RunChild({QUORIX_VANTRIX_DRIVER, "strict-conflict"});
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 1);
  EXPECT_THAT(r.stderr_text,
              HasSubstr("[vantrix] A metric should never be CUMULATIVE- and GAUGE-annotated.  "
                        "(F:27)"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Conflicting CUMULATIVE and GAUGE annotations."));
  // Exit status 1 with both messages and no stack trace marks the quiet fatal exit rather than a
  // crash.
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("Stack trace")));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("survived")));
}

TEST(MetadataTest, CopiesAreIndependentAndFingerprintsFollowContents) {
  Metadata a("D", 27, "F");
  a.SetUnit("s");
  // The copy is deep: the later SetConstant on b leaves a without CONSTANT.
  Metadata b = a;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.Fingerprint(), b.Fingerprint());
  b.SetConstant();
  EXPECT_FALSE(a.Get("CONSTANT"));
  EXPECT_FALSE(a == b);
  EXPECT_NE(a.Fingerprint(), b.Fingerprint());
  // Line, file and the extended annotations' bytes enter the fingerprint.
  EXPECT_NE(Metadata("D", 28, "F").Fingerprint(), Metadata("D", 27, "F").Fingerprint());
  EXPECT_NE(Metadata("D", 27, "G").Fingerprint(), Metadata("D", 27, "F").Fingerprint());
  // huge is an annotation too; typed values stay outside the fingerprint but
  // not outside equality.
  Metadata typed = a;
  typed.mutable_typed_values()->emplace_back().set_type_url("type.test/x");
  // Typed values stay out of the fingerprint, so these fingerprints match even though the two
  // metadata are unequal.
  EXPECT_EQ(typed.Fingerprint(), a.Fingerprint());
  EXPECT_FALSE(typed == a);
  Metadata typed_copy = typed;
  EXPECT_TRUE(typed_copy == typed);
  // Equality compares the Any value bytes as well as the type URL.
  typed_copy.mutable_typed_values()->at(0).set_value("v");
  EXPECT_FALSE(typed_copy == typed);
}

}  // namespace
}  // namespace monitoring::vantrix
