#include "thread/logger.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/examine_stack.h"
#include "base/init_quorix_flags.h"
#include "base/log_severity.h"
#include "base/log_sink.h"
#include "base/logger.h"
#include "base/logging.h"
#include "base/process_state.h"
#include "base/quorixinit.h"
#include "base/signal-handler.h"
#include "base/stderr_writer.h"
#include "thread/thread.h"
#include "thread/thread_marks.h"

DEFINE_V1_FLAG(bool, disable_threaded_logging, false,
               "If this flag is true, we will disable threaded logging feature regardless of the "
               "--threaded_logging flag value");

namespace threadlogger {
namespace {

using internal::kBlockBytes;
using internal::kMaxMessageBytes;
using internal::kQueueBytes;

// The end's clock and deadlines (base/logger.h): steady-clock nanoseconds.
using base_logging::kNoLogEndDeadline;
using base_logging::SteadyNowNanos;

// How long the exit's account waits for the queue's mutex at least, to
// close the queue (Queue::CloseForExit), even past the end's deadline: it
// is held only for moments. Choice: 100 ms.
constexpr absl::Duration kCloseWait = absl::Milliseconds(100);

// One queue block: `used` bytes of data written so far, its `capacity`,
// then the data. The capacity is kBlockBytes, or exactly the size of the
// one append that was larger (then it is full from the start); the queue
// counts it against its bound.
struct Block {
  int32_t used;
  int32_t capacity;
  char data[];
};

// A queued record's header; the message bytes follow it (possibly in the
// next block, since the two are appended separately).
struct RecordHeader {
  base_logging::Logger* logger;
  int64_t force_flush;  // a bool in an 8-byte field
  int64_t timestamp;
  int64_t length;
};
static_assert(sizeof(RecordHeader) == 32);

// True on the "Logger" thread.
thread_local bool t_on_logging_thread = false;
// True while this thread waits in Queue::Write for its flush to be done: a
// failure signal that interrupts that wait (an exit that hangs there, say)
// must not wait on the queue a second time from its handler.
thread_local bool t_waiting_for_flush = false;

// What a failure signal may interrupt, for the failure handler's own lines
// (see ThreadLogWrapper::HandOverQueueForFailure): whether this thread holds the
// queue's mutex (the mutex is not re-entrant, and a dying thread that waited
// for it would wait for itself), whether the queue is then between two
// records (the "Logger" thread, between records in its drain loop), and
// which destination the "Logger" thread is writing outside the mutex (that
// destination's own lock is held by the interrupted write).
thread_local bool t_holds_queue = false;
thread_local bool t_queue_at_record_boundary = false;
thread_local base_logging::Logger* t_writing_to = nullptr;

// Marks the queue's mutex as held by this thread for as long as it lives.
class QueueHold {
 public:
  QueueHold() { t_holds_queue = true; }
  ~QueueHold() { t_holds_queue = false; }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;
};

// A line as its record holds it: whole when it fits a record
// (kMaxMessageBytes), else cut as base_logging::CutLogLine cuts a line: its
// first bytes kept, as many as leave room for the note within the limit,
// then " [line cut: N bytes not logged]" and the line feed, N the bytes of
// its text not kept. A tool that reads the log line by line gets the line,
// sees that it was cut and by how much, and the next line begins a line of
// its own.
//
// The cut never splits a UTF-8 character (CutLogLine). Nothing is
// allocated: the note is made here, on the
// stack, and the record's message is copied from the two pieces into one
// place of one block (Queue::AppendRecord), as the reader takes it.
class RecordMessage {
 public:
  RecordMessage(const char* message, uint32_t length) : text_(message, length) {
    size_t kept = length;
    note_length_ = base_logging::CutLogLine(message, length, kMaxMessageBytes, note_, &kept);
    text_ = text_.substr(0, kept);
  }
  RecordMessage(const RecordMessage&) = delete;
  RecordMessage& operator=(const RecordMessage&) = delete;

  // The line's bytes kept, and the note after them (empty for a whole line).
  absl::string_view text() const { return text_; }
  absl::string_view note() const { return absl::string_view(note_, note_length_); }
  // The record's message length: at most kMaxMessageBytes.
  size_t size() const { return text_.size() + note_length_; }

 private:
  absl::string_view text_;
  char note_[base_logging::kCutLogLineNoteBytes];
  size_t note_length_ = 0;
};

// The queue and its one reader.
class Queue {
 public:
  // Appends one record; for a forced record of an empty message (a flush),
  // waits until the thread has performed it. A line longer than
  // kMaxMessageBytes is cut to it, and says so (RecordMessage). A line that
  // finds the queue full (kQueueBytes) or no memory for a block is dropped
  // and counted (base_logging::CountDroppedLogLine): the caller is never
  // held for room. A flush's record is queued even in a full queue (it
  // holds no line, and its caller waits for it: one per waiting thread);
  // only when no memory is left for it does it throw std::bad_alloc. Once
  // the exit has closed the queue (CloseForExit), nothing is queued:
  // returns false, and the caller writes the line or flush itself.
  bool Write(base_logging::Logger* logger, bool force_flush, int64_t timestamp,
             const char* message, uint32_t length) {
    const RecordMessage record(message, length);
    // A dropped line is counted once the mutex is released: the first
    // drop's notice on standard error must hold no other thread that logs.
    struct CountDropAfterUnlock {
      bool dropped = false;
      ~CountDropAfterUnlock() {
        if (dropped) base_logging::CountDroppedLogLine();
      }
    } drop;
    absl::MutexLock lock(&mu_);
    QueueHold hold;
    if (closed_) return false;
    const RecordHeader header{logger, force_flush ? 1 : 0, timestamp,
                              static_cast<int64_t>(record.size())};
    if (record.size() > 0) {
      if (!TryAppendRecord(header, record)) {
        drop.dropped = true;
        return true;
      }
      lines_queued_.fetch_add(1, std::memory_order_relaxed);
    } else if (force_flush) {
      AppendRecord(header, record);
    } else {
      return true;  // neither a line nor a flush: nothing to queue
    }
    data_.Signal();
    if (!force_flush) return true;
    const int64_t request = ++flushes_requested_;
    flush_.Signal();
    if (length != 0) return true;
    t_waiting_for_flush = true;
    t_holds_queue = false;  // the wait releases the mutex
    // Once the end has begun (the exit, a fatal message), no flush waits
    // past its deadline: the thread may be stuck in a destination for good.
    while (flushes_done_ < request) {
      const int64_t deadline = base_logging::LogEndDeadline();
      if (deadline != kNoLogEndDeadline) {
        WaitForFlushBefore(request, deadline);
        break;
      }
      // Looked at again now and then: the end may begin meanwhile.
      done_.WaitWithTimeout(&mu_, absl::Milliseconds(100));
    }
    t_holds_queue = true;
    t_waiting_for_flush = false;
    return true;
  }

  // For the exit, after its flushes: its account of the lines the "Logger"
  // thread did not write (still queued), and of those it lost for want of
  // memory; and the queue's close, so that each line is in that account or
  // in a file, once. From the close on, nothing is queued (Write returns
  // false: the wrappers write straight to their destinations, which count
  // what they cannot write), and the thread writes none of the records
  // still queued: each is counted here as not written. A line in a write
  // that has not returned is its destination's to count (a log file counts
  // the lines it has not written). The close takes the queue's mutex, held
  // only for moments, waiting for it until `deadline` and at least
  // kCloseWait; when it cannot be had (a thread that holds it was
  // interrupted), the queue stays open, and the lines still queued are
  // counted when `late` (the exit's flushes did not end in time), as
  // before the close. Allocates nothing.
  base_logging::LogWriterAccount CloseForExit(bool late, int64_t deadline) noexcept
      ABSL_NO_THREAD_SAFETY_ANALYSIS {
    base_logging::LogWriterAccount account;
    account.present = true;
    const bool closing =
        !t_holds_queue && !t_waiting_for_flush &&
        TryLockBefore(std::max(deadline, SteadyNowNanos() + absl::ToInt64Nanoseconds(kCloseWait)));
    if (closing) {
      closed_ = true;
      // No flush is performed from now on: none is waited for.
      flushes_done_ = flushes_requested_;
      done_.SignalAll();
      data_.Signal();
    }
    account.lost = lines_lost_.load(std::memory_order_relaxed);
    if (closing || late) {
      // Read in this order, the lines done are never more than the lines
      // queued: a line is counted queued before it can be taken. Under the
      // mutex the difference is exactly the records not taken yet.
      const int64_t in_write = line_in_write_.load(std::memory_order_seq_cst) ? 1 : 0;
      const int64_t done = lines_done_.load(std::memory_order_seq_cst);
      const int64_t queued = lines_queued_.load(std::memory_order_seq_cst);
      account.not_written = std::max<int64_t>(0, queued - done - in_write);
    }
    if (closing) mu_.Unlock();
    return account;
  }

  // How FlushBefore ended.
  enum class BoundedFlush {
    kDone,
    // Not performed by the deadline (or the thread may not wait).
    kNotInTime,
    // No flush request could be queued: memory has run out (no queue
    // block for it), or the exit has closed the queue.
    kNoRoom,
  };

  // A flush that gives up at `deadline` (steady clock): for a dying or
  // exiting process, whose "Logger" thread may be stuck.
  BoundedFlush FlushBefore(base_logging::Logger* logger, int64_t deadline)
      ABSL_NO_THREAD_SAFETY_ANALYSIS {
    // A thread interrupted inside a wait of its own cannot wait again (the
    // mutex library refuses a second wait of one thread).
    if (t_waiting_for_flush || t_holds_queue) return BoundedFlush::kNotInTime;
    // Only tried: the dying thread may hold the mutex itself.
    if (!TryLockBefore(deadline)) return BoundedFlush::kNotInTime;
    if (closed_) {
      // Nothing is queued any more: the caller flushes the destination.
      mu_.Unlock();
      return BoundedFlush::kNoRoom;
    }
    const RecordHeader header{logger, 1, 0, 0};
    try {
      AppendRecord(header, RecordMessage(nullptr, 0));
    } catch (const std::bad_alloc&) {
      mu_.Unlock();
      return BoundedFlush::kNoRoom;
    }
    data_.Signal();
    const int64_t request = ++flushes_requested_;
    flush_.Signal();
    const bool done = WaitForFlushBefore(request, deadline);
    mu_.Unlock();
    return done ? BoundedFlush::kDone : BoundedFlush::kNotInTime;
  }

  // For the exit's flush when its record cannot be queued (memory has run
  // out): waits until the "Logger" thread has written every record queued
  // so far, or until `deadline` (steady clock). Returns whether it has.
  // Allocates nothing.
  bool WaitUntilWritten(int64_t deadline) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (t_waiting_for_flush || t_holds_queue) return false;
    if (!TryLockBefore(deadline)) return false;
    // The drain signals no one per record: this is looked at again every
    // millisecond.
    while (!AllWritten() && SteadyNowNanos() < deadline) {
      mu_.Unlock();
      absl::SleepFor(absl::Milliseconds(1));
      mu_.Lock();
    }
    const bool written = AllWritten();
    mu_.Unlock();
    return written;
  }

  uint32_t LogSize(base_logging::Logger* logger) {
    absl::MutexLock lock(&mu_);
    QueueHold hold;
    return logger != nullptr ? logger->LogSize() : 0;
  }

  // The drain loop of the "Logger" thread. Never returns.
  void Drain() {
    t_on_logging_thread = true;
    absl::MutexLock lock(&mu_);
    QueueHold hold;
    while (true) {
      t_queue_at_record_boundary = true;
      // Closed by the exit: what is left was counted there as not written.
      if (closed_) {
        while (!blocks_.empty()) FreeFrontBlock();
      }
      if (!blocks_.empty() && next_read_offset_ == blocks_.front()->used) FreeFrontBlock();
      if (blocks_.empty()) {
        thread::ScopedWaitingForWork waiting;
        // Lines written without a flush during this second are batched;
        // a flush request ends the wait at once. The waits release the
        // mutex.
        t_holds_queue = false;
        flush_.WaitWithTimeout(&mu_, absl::Seconds(1));
        while (blocks_.empty()) data_.Wait(&mu_);
        t_holds_queue = true;
        continue;
      }
      t_queue_at_record_boundary = false;
      RecordHeader header;
      memcpy(&header, Take(sizeof(header)), sizeof(header));
      const char* message = nullptr;
      if (header.length > 0) {
        if (next_read_offset_ == blocks_.front()->used) FreeFrontBlock();
        message = Take(static_cast<size_t>(header.length));
      }
      // Only this thread frees blocks: the message stays put while it is
      // written without the mutex.
      t_holds_queue = false;
      t_writing_to = header.logger;
      writing_ = true;
      if (header.length > 0) line_in_write_.store(true, std::memory_order_relaxed);
      mu_.Unlock();
      WriteRecordOrLoseIt(header, message);
      mu_.Lock();
      writing_ = false;
      t_writing_to = nullptr;
      t_holds_queue = true;
      if (header.length > 0) {
        lines_done_.fetch_add(1, std::memory_order_relaxed);
        line_in_write_.store(false, std::memory_order_relaxed);
      }
      if (header.force_flush != 0) {
        ++flushes_done_;
        done_.SignalAll();
      }
    }
  }

  // For a failure in the "Logger" thread itself, which can no longer drain
  // in its loop: writes what is queued from the failing thread, in order,
  // and marks every flush requested so far as done. Nothing is waited for
  // longer than until `deadline`, and nothing is written when the failure
  // interrupted a change of the queue (a record half read or half
  // appended). The lines for `skip`, whose lock the interrupted write holds
  // for good, reach no file: they are counted dropped
  // (base_logging::CountDroppedLogLine), and done, so that the exit's
  // account does not count them again as not written. Returns whether the
  // queue was written.
  bool DrainForFailure(base_logging::Logger* skip, int64_t deadline)
      ABSL_NO_THREAD_SAFETY_ANALYSIS {
    const bool held = t_holds_queue;
    if (held && !t_queue_at_record_boundary) return false;
    if (!held && !TryLockBefore(deadline)) return false;
    // Closed by the exit: what is left was counted there as not written.
    if (closed_) {
      while (!blocks_.empty()) FreeFrontBlock();
    }
    bool whole = true;
    while (!blocks_.empty()) {
      Block* const front = blocks_.front();
      if (next_read_offset_ == front->used) {
        FreeFrontBlock();
        continue;
      }
      RecordHeader header;
      const char* message = nullptr;
      if (!TakeChecked(&header, sizeof(header)) ||
          (header.length > 0 && !TakeMessageChecked(header.length, &message))) {
        // Not a whole record: what follows cannot be read either.
        whole = false;
        break;
      }
      if (header.logger != skip) {
        WriteRecordOrLoseIt(header, message);
      } else if (header.length > 0) {
        base_logging::CountDroppedLogLine();
      }
      if (header.length > 0) lines_done_.fetch_add(1, std::memory_order_relaxed);
    }
    flushes_done_ = flushes_requested_;
    done_.SignalAll();
    if (!held) mu_.Unlock();
    return whole;
  }
  size_t BlockCount() {
    absl::MutexLock lock(&mu_);
    return blocks_.size();
  }

  // fork(): the child has no "Logger" thread. What the parent had queued,
  // and its counts (a line in the write of the parent's thread, the lines
  // it lost), are the parent's to write and to count: the child's exit
  // counts only its own.
  void PrepareFork() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void ParentAfterFork() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }
  void ChildAfterFork() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    for (Block* block : blocks_) free(block);
    blocks_.clear();
    bytes_ = 0;
    next_read_offset_ = 0;
    writing_ = false;
    lines_queued_.store(0, std::memory_order_relaxed);
    lines_done_.store(0, std::memory_order_relaxed);
    lines_lost_.store(0, std::memory_order_relaxed);
    line_in_write_.store(false, std::memory_order_relaxed);
    mu_.Unlock();
  }

 private:
  // A line's record: appended whole, or not at all when the queue is full
  // or no memory is left for its block. Returns whether it was appended. A
  // full queue is found before anything is tried, without an exception:
  // under a hung disk every line meets it.
  bool TryAppendRecord(const RecordHeader& header, const RecordMessage& message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (bytes_ + NewBlockBytes(sizeof(header), message.size()) > kQueueBytes) return false;
    try {
      AppendRecord(header, message);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Appends a record: its header and its message (the bytes kept, then the
  // note of a cut line: side by side in one block, as Take reads them), or
  // nothing. A block that cannot be had for want of memory throws
  // std::bad_alloc with the queue as it was: a header without its message
  // would make the queue unreadable. The queue's bound is the caller's
  // (TryAppendRecord).
  void AppendRecord(const RecordHeader& header, const RecordMessage& message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const size_t blocks_before = blocks_.size();
    const int32_t used_before = blocks_.empty() ? 0 : blocks_.back()->used;
    try {
      memcpy(AppendRoom(sizeof(header)), &header, sizeof(header));
      if (message.size() > 0) {
        char* const at = AppendRoom(message.size());
        const absl::string_view text = message.text();
        const absl::string_view note = message.note();
        if (!text.empty()) memcpy(at, text.data(), text.size());
        if (!note.empty()) memcpy(at + text.size(), note.data(), note.size());
      }
    } catch (const std::bad_alloc&) {
      while (blocks_.size() > blocks_before) {
        bytes_ -= BlockBytes(blocks_.back());
        free(blocks_.back());
        blocks_.pop_back();
      }
      if (!blocks_.empty()) blocks_.back()->used = used_before;
      throw;
    }
  }

  // The bytes a block takes from the heap (its header, its capacity).
  static size_t BlockBytes(const Block* block) {
    return sizeof(Block) + static_cast<size_t>(block->capacity);
  }

  // The heap bytes of the blocks that appending `first` bytes and then
  // `second` bytes would make, as AppendRoom makes them: a new block for an
  // append that the last one has no room for.
  size_t NewBlockBytes(size_t first, size_t second) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    size_t made = 0;
    int64_t room = blocks_.empty() ? 0 : static_cast<int64_t>(kBlockBytes) - blocks_.back()->used;
    for (const size_t n : {first, second}) {
      if (n == 0) continue;
      if (room < static_cast<int64_t>(n)) {
        const size_t capacity = std::max<size_t>(kBlockBytes, n);
        made += sizeof(Block) + capacity;
        room = static_cast<int64_t>(capacity);
      }
      room -= static_cast<int64_t>(n);
    }
    return made;
  }

  // Appends room for `n` bytes, in a new block when the last one has no
  // room for them, and returns where they go: the caller fills them at
  // once, under the mutex. Throws std::bad_alloc when no memory is left for
  // the block (nothing is appended then). The count is kept only where a
  // block is made or freed: a line that fits the last block costs nothing
  // more.
  char* AppendRoom(size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (blocks_.empty() ||
        static_cast<int64_t>(kBlockBytes) - blocks_.back()->used < static_cast<int64_t>(n)) {
      const size_t size = sizeof(Block) + std::max<size_t>(kBlockBytes, n);
      auto* const block = static_cast<Block*>(malloc(size));
      if (block == nullptr) throw std::bad_alloc();
      block->used = 0;
      block->capacity = static_cast<int32_t>(std::max<size_t>(kBlockBytes, n));
      try {
        blocks_.push_back(block);
      } catch (const std::bad_alloc&) {
        free(block);
        throw;
      }
      bytes_ += size;
      // Past half the bound the thread writes at once rather than within
      // its second: a burst, or a wait of the thread's that a step of the
      // wall clock made longer, does not fill the queue.
      if (bytes_ > kQueueBytes / 2) flush_.Signal();
    }
    Block* const back = blocks_.back();
    char* const room = back->data + back->used;
    back->used += static_cast<int32_t>(n);
    return room;
  }

  // Every record queued has been taken and written (or, once the exit has
  // closed the queue, counted there).
  bool AllWritten() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return closed_ || (!writing_ && (blocks_.empty() || (blocks_.size() == 1 &&
                                                         next_read_offset_ ==
                                                             blocks_.front()->used)));
  }

  // Writes one record taken from the queue to its destination. A
  // destination that runs out of memory (a log file begun at this line:
  // its name, its header, its stream) loses the line, and the thread goes
  // on with the next one: the line is counted, the first loss is said on
  // standard error (without allocating), and the number at exit. The file
  // is begun by a later line. Never throws: an exception that left the
  // thread would end the process.
  void WriteRecordOrLoseIt(const RecordHeader& header, const char* message) noexcept {
    try {
      if (header.force_flush != 0 && header.length == 0) {
        header.logger->Flush();
      } else {
        header.logger->Write(header.force_flush != 0, header.timestamp, message,
                             static_cast<uint32_t>(header.length));
      }
    } catch (const std::bad_alloc&) {
      // Choice: a flush that runs out of memory is no line, and is not
      // counted (a log file's flush allocates nothing).
      if (header.length == 0) return;
      lines_lost_.fetch_add(1, std::memory_order_relaxed);
      // Only when standard error takes it at once: this thread is not held
      // (and at a later loss when it did not).
      lost_notice_.Say(
          "The \"Logger\" thread ran out of memory writing a log line: the line is lost, "
          "and so is every line that meets the same (their number is said at exit)\n");
    }
  }

  // The front block, read to its end, goes back to the heap.
  void FreeFrontBlock() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    bytes_ -= BlockBytes(blocks_.front());
    free(blocks_.front());
    blocks_.pop_front();
    next_read_offset_ = 0;
  }

  // Takes the mutex unless it stays held until `deadline` (steady clock):
  // tried every millisecond, the sleeps on the steady clock.
  bool TryLockBefore(int64_t deadline) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    while (!mu_.TryLock()) {
      if (SteadyNowNanos() >= deadline) return false;
      absl::SleepFor(absl::Milliseconds(1));
    }
    return true;
  }

  // With the mutex held: waits until flush `request` has been performed or
  // `deadline` (steady clock) has passed, and returns whether it has. It
  // looks every millisecond, with the mutex released and a sleep on the
  // steady clock in between: a timed wait of the mutex library ends at a
  // point of the wall clock, which a step of that clock moves.
  bool WaitForFlushBefore(int64_t request, int64_t deadline) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (flushes_done_ < request) {
      if (SteadyNowNanos() >= deadline) return false;
      mu_.Unlock();
      absl::SleepFor(absl::Milliseconds(1));
      mu_.Lock();
    }
    return true;
  }

  // Take without the fatal check, for DrainForFailure: copies the next
  // `n` bytes of the front block to `out`, or returns false when the block
  // does not hold them.
  bool TakeChecked(void* out, size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Block* const front = blocks_.front();
    if (next_read_offset_ < 0 || front->used - next_read_offset_ < static_cast<int64_t>(n)) {
      return false;
    }
    memcpy(out, front->data + next_read_offset_, n);
    next_read_offset_ += static_cast<int32_t>(n);
    return true;
  }

  // The message of `length` bytes that follows a header taken with
  // TakeChecked: it may begin the next block.
  bool TakeMessageChecked(int64_t length, const char** message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (next_read_offset_ == blocks_.front()->used) {
      FreeFrontBlock();
      if (blocks_.empty()) return false;
    }
    Block* const front = blocks_.front();
    if (length > static_cast<int64_t>(kMaxMessageBytes) ||
        front->used - next_read_offset_ < length) {
      return false;
    }
    *message = front->data + next_read_offset_;
    next_read_offset_ += static_cast<int32_t>(length);
    return true;
  }

  // The next `n` unread bytes of the front block.
  const char* Take(size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Block* const front = blocks_.front();
    const char* const bytes = front->data + next_read_offset_;
    next_read_offset_ += static_cast<int32_t>(n);
    CHECK(next_read_offset_ <= blocks_.front()->used);
    return bytes;
  }

  absl::Mutex mu_;
  absl::CondVar data_;   // after every append
  absl::CondVar flush_;  // on every forced write
  absl::CondVar done_;   // when flushes_done_ moves
  std::deque<Block*> blocks_ ABSL_GUARDED_BY(mu_);
  // The heap bytes of the blocks, held under kQueueBytes for lines.
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
  int32_t next_read_offset_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t flushes_requested_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t flushes_done_ ABSL_GUARDED_BY(mu_) = 0;
  // The "Logger" thread writes a record it took, without the mutex.
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  // Set by the exit's account (CloseForExit): nothing is queued or written
  // from the queue any more.
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // Lines (records with a message) queued, and those the "Logger" thread is
  // done with (written or lost), for the exit's account of what was not
  // written; and those lost for want of memory. Atomic, so that the exit
  // reads them without the mutex.
  std::atomic<int64_t> lines_queued_{0};
  std::atomic<int64_t> lines_done_{0};
  std::atomic<int64_t> lines_lost_{0};
  // The first loss's notice on standard error.
  OnceOnStderr lost_notice_;
  // A line taken is in its destination's write (which has not returned).
  std::atomic<bool> line_in_write_{false};
};

Queue* g_queue = nullptr;  // made by the first enabling, never freed
// Set in a child made by fork(): the wrappers write straight through.
std::atomic<bool> g_direct{false};

// How the failing thread's lines reach the log files, decided at its first
// line (HandOverQueueForFailure). Only the failing thread reads or writes it.
enum class FailureWrites {
  kUndecided,
  // Straight to the destinations: the queue has been written up to the
  // failure, or cannot be (the "Logger" thread is the failing thread, or
  // the failing thread holds the queue's mutex).
  kDirect,
  // Through the queue as before: the "Logger" thread did not write what
  // was queued in time, so it may be stuck in a destination, and a direct
  // write could wait for it without bound.
  kQueued,
};
FailureWrites g_failure_writes = FailureWrites::kUndecided;

// How long the failing thread waits for the queue to be written before its
// own lines: the failure handler's other steps have bounds of seconds too.
constexpr absl::Duration kFailureHandOverWait = absl::Seconds(2);

class ThreadLogWrapper final : public base_logging::Logger {
 public:
  explicit ThreadLogWrapper(base_logging::Logger* wrapped) : wrapped_(wrapped) {}

  void Write(bool force_flush, int64_t timestamp, const char* message,
             uint32_t length) override {
    if (wrapped_ == nullptr) return;
    if (g_direct.load(std::memory_order_relaxed) ||
        (IsFailingThread() && HandOverQueueForFailure() == FailureWrites::kDirect)) {
      WriteDirect(force_flush, timestamp, message, length);
      return;
    }
    // A flush asked for by the "Logger" thread itself (a destination that
    // logs or flushes while it writes) cannot wait for that thread.
    if (t_on_logging_thread && force_flush && length == 0) {
      wrapped_->Flush();
      return;
    }
    // Closed by the exit: straight to the destination.
    if (!g_queue->Write(wrapped_, force_flush, timestamp, message, length)) {
      WriteDirect(force_flush, timestamp, message, length);
    }
  }

  void Flush() override { Write(true, 0, "", 0); }

  // The failure handler's flush: bounded by `deadline` (steady clock), and
  // nothing on the "Logger" thread itself (which cannot drain while it
  // handles the failure).
  void FlushForFailure(int64_t deadline) noexcept {
    if (wrapped_ == nullptr || t_on_logging_thread) return;
    if (g_direct.load(std::memory_order_relaxed)) {
      // A flush that runs out of memory is no line: nothing is lost.
      try {
        wrapped_->Flush();
      } catch (const std::bad_alloc&) {
      }
      return;
    }
    g_queue->FlushBefore(wrapped_, deadline);
  }

  // The exit handler's flush: what was queued before is written and the
  // destination flushed, waiting for the "Logger" thread until `deadline`.
  // Throws nothing and needs no memory: when the flush's record cannot be
  // queued (memory has run out), it waits until the thread has written
  // what is queued and flushes the destination itself (a destination is
  // thread-safe); a destination's flush that runs out of memory is dropped.
  // Returns false when the "Logger" thread did not write in time. The
  // deadline is on the steady clock.
  bool FlushAtExit(int64_t deadline) noexcept {
    if (wrapped_ == nullptr) return true;
    if (!g_direct.load(std::memory_order_relaxed) && !t_on_logging_thread) {
      const Queue::BoundedFlush flush = g_queue->FlushBefore(wrapped_, deadline);
      if (flush != Queue::BoundedFlush::kNoRoom) return flush == Queue::BoundedFlush::kDone;
      if (!g_queue->WaitUntilWritten(deadline)) return false;
    }
    try {
      wrapped_->Flush();
    } catch (const std::bad_alloc&) {
    }
    return true;
  }

  uint32_t LogSize() override {
    if (g_direct.load(std::memory_order_relaxed) || (IsFailingThread() && t_holds_queue)) {
      return wrapped_ != nullptr && wrapped_ != t_writing_to ? wrapped_->LogSize() : 0;
    }
    return g_queue->LogSize(wrapped_);
  }

 private:
  // A line written by this thread straight to the destination (in a child
  // made by fork(), or by the failing thread). A line that reaches no file
  // here is counted dropped (base_logging::CountDroppedLogLine), once: the
  // destination that the failure interrupted the "Logger" thread writing
  // holds its own lock for good, so its lines are not tried; a destination
  // that runs out of memory (a log file begun at this line: its name, its
  // header) loses the line, and the thread goes on (the failing thread is
  // writing its crash report: it must not die of it). A flush is no line:
  // one that runs out of memory is not counted. Throws nothing for want of
  // memory.
  void WriteDirect(bool force_flush, int64_t timestamp, const char* message, uint32_t length) {
    const bool line = length > 0;
    if (wrapped_ == t_writing_to) {
      if (line) base_logging::CountDroppedLogLine();
      return;
    }
    try {
      if (force_flush && length == 0) {
        wrapped_->Flush();
      } else {
        wrapped_->Write(force_flush, timestamp, message, length);
      }
    } catch (const std::bad_alloc&) {
      if (line) base_logging::CountDroppedLogLine();
    }
  }

  // Decides, at the failing thread's first line, how its lines are written
  // (FailureWrites): the report must neither wait on the queue's mutex,
  // which the failing thread may hold, nor on the "Logger" thread, which
  // may be the failing thread. What was queued before the failure is
  // written first, within kFailureHandOverWait: by the failing thread when
  // it is the "Logger" thread, else by a bounded flush.
  FailureWrites HandOverQueueForFailure() {
    if (g_failure_writes != FailureWrites::kUndecided) return g_failure_writes;
    const int64_t deadline =
        SteadyNowNanos() + absl::ToInt64Nanoseconds(kFailureHandOverWait);
    if (t_on_logging_thread) {
      g_queue->DrainForFailure(t_writing_to, deadline);
      g_failure_writes = FailureWrites::kDirect;
    } else if (t_holds_queue || t_waiting_for_flush) {
      g_failure_writes = FailureWrites::kDirect;
    } else {
      // Choice: when memory has run out, so that not even the flush can be
      // queued, the lines go straight to the destinations too, perhaps
      // ahead of lines still queued: through the queue, which cannot grow,
      // they would be lost, and the "Logger" thread is not known to be
      // stuck.
      const Queue::BoundedFlush flush = g_queue->FlushBefore(wrapped_, deadline);
      g_failure_writes = flush == Queue::BoundedFlush::kNotInTime ? FailureWrites::kQueued
                                                                  : FailureWrites::kDirect;
    }
    return g_failure_writes;
  }

  base_logging::Logger* const wrapped_;
};

}  // namespace
}  // namespace threadlogger

// Tests only: a program that defines it (the evaluator of the log writer's
// tests, thread/logger_test_hooks.cc) has it called on the "Logger" thread
// before the thread takes its first record; weak, so that other programs
// need none.
extern "C" void QuorixLoggerThreadStartedForTesting() __attribute__((weak));

namespace threadlogger {
namespace {

constexpr char kLoggingThreadName[] = "Logger";

class LoggingThread final : public Thread {
 public:
  LoggingThread() : Thread(ThreadOptions(), kLoggingThreadName) {}

 protected:
  void Run() override {
    if (QuorixLoggerThreadStartedForTesting != nullptr) QuorixLoggerThreadStartedForTesting();
    g_queue->Drain();
  }
};

ABSL_CONST_INIT absl::Mutex g_enable_mu(absl::kConstInit);
int g_threaded_up_to ABSL_GUARDED_BY(g_enable_mu) = 0;
int g_wrapped_up_to ABSL_GUARDED_BY(g_enable_mu) = 0;
bool g_module_initialised ABSL_GUARDED_BY(g_enable_mu) = false;
std::vector<ThreadLogWrapper*>* g_wrappers ABSL_GUARDED_BY(g_enable_mu) = nullptr;

// The exit handler. It waits for the "Logger" thread to write what is
// queued within one bound, the end's (base_logging::LogEndWait, 10 s), for
// the whole of it, on the steady clock: a slow disk delays the end, a stuck
// one does not hold it past the bound, and a step of the wall clock moves
// nothing. The wrappers' flushes come first; the log sinks' flush that
// follows goes through the wrappers once more, and its wait ends at the
// same deadline (the end's, which every flush of the end reads). Last, the
// log files' end (base_logging::EndLogFilesAtExit): their last flush from
// this thread, none once the deadline has passed (a hung log device would
// hang it); no log file is written again; and the exit's one line that
// counts the lines not written (still queued, or in a write that did not
// return, or dropped, or lost). The process may have used its memory up (a
// request ran out just before the end), and an exception that left an exit
// handler would end it by SIGABRT instead of its normal status: this
// allocates nothing and throws nothing. The wrappers are flushed where they
// are, under the lock (a copy of the list would be an allocation); the lock
// is taken nowhere on the "Logger" thread's way, so holding it while that
// thread writes cannot stall it. The sinks' flush drops what cannot be
// written for want of memory (base/logging.cc, FlushSink).
void FlushAtExit() noexcept {
  if (!absl::GetFlag(FLAGS_threaded_logging)) {
    base_logging::EndLogFilesAtExit(base_logging::LogWriterAccount{});
    return;
  }
  const int64_t deadline = base_logging::BeginLogEnd();
  bool in_time = true;
  {
    absl::MutexLock lock(&g_enable_mu);
    // What is still queued reaches the files first.
    if (g_wrappers != nullptr) {
      for (ThreadLogWrapper* wrapper : *g_wrappers) {
        in_time = wrapper->FlushAtExit(deadline) && in_time;
      }
    }
  }
  base_logging::FlushLogSinks();
  // The sinks' flush is late when it waited up to the deadline.
  const bool late = !in_time || SteadyNowNanos() >= deadline;
  const base_logging::LogWriterAccount account = g_queue->CloseForExit(late, deadline);
  // From here on (an exit handler that runs after this one, a static
  // destructor, a thread still at work) lines go straight to the files,
  // which write them or count them: queued, they could wait for a thread
  // that nothing waits for any more, and end with the process uncounted.
  g_direct.store(true, std::memory_order_relaxed);
  base_logging::EndLogFilesAtExit(account);
}
static_assert(noexcept(FlushAtExit()));

// An unsafe failure callback: what is queued when the process dies (the
// crash report's own log lines among it) reaches the log files before the
// failure handler flushes them, unless the "Logger" thread does not drain
// within two seconds.
void FlushOnFailure(FailureCallbackArgs /*args*/) noexcept {
  if (!g_enable_mu.TryLock()) return;
  // The wrappers are flushed in place, under the lock (as at exit): a copy
  // of their list could fail to allocate in a process that is dying of
  // running out of memory.
  const int64_t deadline = SteadyNowNanos() + absl::ToInt64Nanoseconds(absl::Seconds(2));
  if (g_wrappers != nullptr) {
    for (ThreadLogWrapper* wrapper : *g_wrappers) wrapper->FlushForFailure(deadline);
  }
  g_enable_mu.Unlock();
}

// Makes the queue and starts its thread, once.
void StartQueueLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_enable_mu) {
  if (g_queue != nullptr) return;
  g_queue = new Queue;
  atexit(&FlushAtExit);
  // The log files' end is this exit handler's last step.
  base_logging::LeaveLogFilesExitToWriter();
  RegisterFailureCallback(&FlushOnFailure, nullptr, kUnsafeFailureCallback);
  pthread_atfork([] { g_queue->PrepareFork(); }, [] { g_queue->ParentAfterFork(); },
                 [] {
                   g_queue->ChildAfterFork();
                   g_direct.store(true, std::memory_order_relaxed);
                 });
  // Choice: a "Logger" thread that cannot be made (a process limit, ulimit
  // -u) ends the start at once, with the runtime's refusal naming it, as
  // for its watcher threads: not Start's retries (192 s, then a raw fatal
  // line and an abort), nor a quiet fall-back to writing the files on the
  // logging thread, which a slow log device would then hold. The lock held
  // here is taken by no step of a quiet fatal end (its flush of the
  // failure callbacks only tries it; it runs no exit handler).
  auto* const logger = new LoggingThread;
  int error = 0;
  if (!logger->TryStart(&error).ok()) {
    delete logger;
    base_logging::RefuseToStartWithoutThread(kLoggingThreadName, error);
  }
  // With the thread that writes the files, the threads that keep the end
  // within its bound on a hung log device or standard error. A program that
  // promises those bounds refuses to start without them (the evaluator:
  // base_logging::StartEndWriters' result); others go on without, as
  // base/logger.h says.
  base_logging::StartEndWriters();
}

}  // namespace

void EnableThreadedLogging(int severity) {
  absl::MutexLock lock(&g_enable_mu);
  absl::SetFlag(&FLAGS_threaded_logging, true);
  const int buffered = absl::GetFlag(FLAGS_logbuflevel);
  const int highest = buffered < severity ? severity : std::min(buffered, 3);
  g_threaded_up_to = std::max(g_threaded_up_to, highest + 1);
  StartQueueLocked();
  if (FLAGS_disable_threaded_logging || !g_module_initialised ||
      g_wrapped_up_to >= g_threaded_up_to) {
    return;
  }
  if (!absl::GetFlag(FLAGS_silent_init)) {
    LOG(INFO) << "Enabling threaded logging for severity "
              << base_logging::LogSeverityName(g_threaded_up_to - 1);
  }
  if (g_wrappers == nullptr) g_wrappers = new std::vector<ThreadLogWrapper*>;
  for (int s = g_wrapped_up_to; s < g_threaded_up_to; ++s) {
    // Without log files there is nothing to wrap; a wrapper around nothing
    // would swallow the lines once log files are switched on again.
    base_logging::Logger* const current = base_logging::GetLoggerForSeverity(s, true);
    if (current == nullptr) continue;
    auto* const wrapper = new ThreadLogWrapper(current);
    g_wrappers->push_back(wrapper);
    base_logging::SetLoggerForSeverity(s, wrapper);
  }
  g_wrapped_up_to = g_threaded_up_to;
}

namespace internal {

base_logging::Logger* NewThreadLogWrapperForTesting(base_logging::Logger* logger) {
  absl::MutexLock lock(&g_enable_mu);
  StartQueueLocked();
  return new ThreadLogWrapper(logger);
}

void FlushAtExitForTesting(base_logging::Logger* wrapper) {
  static_cast<ThreadLogWrapper*>(wrapper)->FlushAtExit(
      SteadyNowNanos() + absl::ToInt64Nanoseconds(base_logging::LogEndWait()));
}

void SetExitFlushWaitForTesting(absl::Duration wait) {
  {
    absl::MutexLock lock(&g_enable_mu);
    StartQueueLocked();
  }
  base_logging::SetLogEndWait(wait);
}

size_t QueueBlockCountForTesting() {
  {
    absl::MutexLock lock(&g_enable_mu);
    if (g_queue == nullptr) return 0;
  }
  return g_queue->BlockCount();
}

}  // namespace internal
}  // namespace threadlogger

REGISTER_MODULE_INITIALIZER(threadlogger, {
  {
    absl::MutexLock lock(&threadlogger::g_enable_mu);
    threadlogger::g_module_initialised = true;
  }
  if (absl::GetFlag(FLAGS_threaded_logging)) threadlogger::EnableThreadedLogging(1);
});
