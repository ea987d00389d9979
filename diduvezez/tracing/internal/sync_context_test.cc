#include "diduvezez/tracing/internal/sync_context.h"

#include <string>
#include <vector>

#include "absl/base/internal/endian.h"
#include "base/log_capture.h"
#include "diduvezez/tracing/internal/recording_tracer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace diduvezez::tracing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SyncContextTest : public testing::Test {
 protected:
  void TearDown() override {
    // Leave the thread without an active flow for the next test.
    EXPECT_EQ(ActiveSyncId(), 0u);
  }
  RecordingTracer tracer_;
};

// Clones take ids from the root's generator, which advances by 2 each time:
// old value + 1 for a clone, + 2 for a fork.
TEST_F(SyncContextTest, ClonesAndForksGetDistinctIds) {
  auto root = TraceSyncState::NewRoot(10, tracer_.NewNode("root"));
  auto a = root->Clone("a", 1);
  auto b = root->Clone("b", 1);
  auto c = a->Fork();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(a->id(), 11u);
  EXPECT_EQ(b->id(), 13u);
  EXPECT_EQ(c->id(), 16u);  // generator 14, + 2
  EXPECT_EQ(a->active_sync_id(), 0u);
  // No flow is active on the thread: nobody is told the names.
  EXPECT_THAT(tracer_.log, ElementsAre("root: fork 11", "root: fork 13", "fork11: fork 16"));

  tracer_.refuse_forks = true;
  EXPECT_EQ(root->Clone("d", 1), nullptr);
}

// The first activation begins the flow with its own id; later ones resume.
TEST_F(SyncContextTest, FirstActivationBeginsThenResumes) {
  auto root = TraceSyncState::NewRoot(1, tracer_.NewNode("root"));
  auto other = TraceSyncState::NewRoot(100, tracer_.NewNode("other"));
  root->AfterSwapIn();
  EXPECT_EQ(root->active_sync_id(), 1u);
  EXPECT_EQ(ActiveSyncId(), 1u);
  // Another flow comes in: this one is suspended, the other begins.
  root->BeforeSwapIn(other.get());
  other->AfterSwapIn();
  // It leaves again: it ends, the first one resumes.
  other->BeforeSwapOut(root.get());
  root->AfterSwapOut();
  EXPECT_EQ(other->active_sync_id(), 0u);
  EXPECT_THAT(tracer_.log, ElementsAre("root: begin 1", "root: suspend 1", "other: begin 100",
                                       "other: end 100", "root: resume 1"));
  EXPECT_EQ(ActiveSyncId(), 1u);
  EXPECT_NE(ActiveTracer(), nullptr);
  root->BeforeSwapOut(nullptr);
  EXPECT_EQ(ActiveSyncId(), 0u);
  EXPECT_EQ(ActiveTracer(), nullptr);
}

// Within one flow (same shared record, same or no active id) a swap tells
// the tracer nothing; a clone that has not run yet adopts the running id.
TEST_F(SyncContextTest, SwapsWithinOneFlowAreSilent) {
  auto root = TraceSyncState::NewRoot(1, tracer_.NewNode("root"));
  auto child = root->Clone("child", 5);
  root->AfterSwapIn();
  tracer_.log.clear();
  root->BeforeSwapIn(child.get());
  child->AfterSwapIn();
  EXPECT_EQ(child->active_sync_id(), 1u);
  child->BeforeSwapOut(root.get());
  root->AfterSwapOut();
  EXPECT_THAT(tracer_.log, IsEmpty());
  root->BeforeSwapOut(nullptr);
}

// With a flow active on the thread, a clone's name goes to its tracer.
TEST_F(SyncContextTest, CloneAnnotatesTheActiveTracer) {
  auto root = TraceSyncState::NewRoot(1, tracer_.NewNode("root"));
  root->AfterSwapIn();
  auto child = root->Clone("worker-7", 8);
  EXPECT_THAT(tracer_.log, ElementsAre("root: begin 1", "root: annotate 2 worker-7",
                                       "root: fork 2"));
  root->BeforeSwapOut(nullptr);
}

TEST_F(SyncContextTest, InconsistenciesAreLoggedOnceAMinute) {
  base_logging::LogCapture capture;
  auto root = TraceSyncState::NewRoot(1, tracer_.NewNode("root"));
  auto other = TraceSyncState::NewRoot(50, tracer_.NewNode("other"));
  // Not active: the swap is refused, twice, logged once.
  root->BeforeSwapIn(other.get());
  root->BeforeSwapOut(other.get());
  // Active under another id than the thread's.
  other->AfterSwapIn();
  root->AfterSwapIn();  // adopts 50
  auto third = TraceSyncState::NewRoot(70, tracer_.NewNode("third"));
  third->AfterSwapIn();  // adopts 50
  EXPECT_EQ(third->active_sync_id(), 50u);
  auto fourth = TraceSyncState::NewRoot(90, tracer_.NewNode("fourth"));
  fourth->AfterSwapIn();
  fourth->BeforeSwapOut(nullptr);  // ends 50 on the thread
  fourth->AfterSwapIn();           // begins 90
  root->AfterSwapIn();             // 50 != 90
  root->AfterSwapIn();
  std::vector<std::string> errors;
  for (const auto& entry : capture.entries()) errors.push_back(entry.message);
  EXPECT_THAT(errors, ElementsAre("Context expected to be active",
                                  "Invalid active_sync_id in AfterSwap()"));
  fourth->BeforeSwapOut(nullptr);
}

TEST_F(SyncContextTest, DestructionReleasesTheTracer) {
  RecordingTracer::Node* node = tracer_.NewNode("root");
  { auto root = TraceSyncState::NewRoot(1, node); }
  EXPECT_TRUE(node->released);
}

// A context's reference: the saved word goes to the fourth trace word; the
// last reference destroys through the owner's deleter, else releases with
// the thread's active flow cleared meanwhile.
TEST_F(SyncContextTest, LastContextReferenceReleasesTheTracer) {
  RecordingTracer::Node* node = tracer_.NewNode("plain");
  node->saved_word = 0xfeed;
  TracerRef(node);
  uint64_t fourth = 0;
  TracerUnref(node, &fourth);
  EXPECT_EQ(fourth, 0xfeedu);
  EXPECT_FALSE(node->released);
  TracerUnref(node, &fourth);
  EXPECT_TRUE(node->released);

  static Tracer* deleted = nullptr;
  static Tracer::Owner owner = {[](Tracer* tracer) { deleted = tracer; }};
  RecordingTracer::Node* owned = tracer_.NewNode("owned");
  owned->owner = &owner;
  TracerUnref(owned, &fourth);
  EXPECT_EQ(deleted, owned);
  EXPECT_FALSE(owned->released);
  TracerUnref(nullptr, &fourth);  // nothing
}

TEST_F(SyncContextTest, ObjectEventsGoToTheActiveTracer) {
  int object = 0;
  NotifyObjectEvent(&object, 2);  // no active flow: nobody is told
  EXPECT_THAT(tracer_.log, IsEmpty());
  auto root = TraceSyncState::NewRoot(1, tracer_.NewNode("root"));
  root->AfterSwapIn();
  NotifyObjectEvent(&object, 2);
  EXPECT_EQ(tracer_.log.back(),
            absl::StrCat("root: object ",
                         absl::gbswap_64(reinterpret_cast<uintptr_t>(&object)), " 2"));
  root->BeforeSwapOut(nullptr);
}

TEST(StatsServiceTest, AbsentServiceGivesEmptyAnswers) {
  int root = 0;
  EXPECT_EQ(StatsRootIdentifier(&root), nullptr);
  char buffer[8];
  EXPECT_EQ(ExportRootScopedDataSignalSafe(buffer, sizeof(buffer)), 0);
  uint64_t handle = 99;
  GetMemoryStatsRootHandle(&handle);
  EXPECT_EQ(handle, 0u);
}

}  // namespace
}  // namespace diduvezez::tracing
