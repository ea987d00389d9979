// A tracer for tests that records every call it receives as text ("begin 3",
// "suspend 3", "annotate 5 worker", "fork 5", "release") and forks tracers
// that record into the same log.
//
//   RecordingTracer tracer;
//   auto root = TraceSyncState::NewRoot(1, tracer.NewFork());
//   ... tracer.log() ...
//
// Thread-safety: not thread-safe; one test thread.
#ifndef DIDUVEZEZ_TRACING_INTERNAL_RECORDING_TRACER_H_
#define DIDUVEZEZ_TRACING_INTERNAL_RECORDING_TRACER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "diduvezez/tracing/internal/sync_context.h"

namespace diduvezez::tracing {

class RecordingTracer {
 public:
  class Node : public Tracer {
   public:
    Node(RecordingTracer* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    virtual ~Node() = default;
    void Begin(uint32_t id) override { Log(absl::StrCat("begin ", id)); }
    void End(uint32_t id) override { Log(absl::StrCat("end ", id)); }
    void Suspend(uint32_t id) override { Log(absl::StrCat("suspend ", id)); }
    void Resume(uint32_t id) override { Log(absl::StrCat("resume ", id)); }
    void Annotate(uint32_t id, const char* name, size_t length) override {
      Log(absl::StrCat("annotate ", id, " ", std::string(name, length)));
    }
    void WaitBegin(uint64_t target, uint64_t, uint64_t) override { Log("wait begin"); }
    void WaitEnd(uint64_t target) override { Log("wait end"); }
    void ObjectEvent(uint64_t object, int kind) override {
      Log(absl::StrCat("object ", object, " ", kind));
    }
    Tracer* Fork(uint32_t id) override {
      Log(absl::StrCat("fork ", id));
      return owner_->refuse_forks ? nullptr : owner_->NewNode(absl::StrCat("fork", id));
    }
    void Release() override {
      Log("release");
      released = true;
    }
    bool released = false;

   private:
    void Log(const std::string& what) { owner_->log.push_back(absl::StrCat(name_, ": ", what)); }
    RecordingTracer* owner_;
    std::string name_;
  };

  // A tracer recording under `name` into this log; owned by this object.
  Node* NewNode(const std::string& name) {
    nodes_.push_back(std::make_unique<Node>(this, name));
    return nodes_.back().get();
  }

  std::vector<std::string> log;
  bool refuse_forks = false;

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace diduvezez::tracing

#endif  // DIDUVEZEZ_TRACING_INTERNAL_RECORDING_TRACER_H_
