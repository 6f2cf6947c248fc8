/*
 * Formats output lines into fixed slots of a ring and prints them from a separate thread. Queue
 * copies a line in under mu_ and sets signaled_; Writer moves batches out under the same lock and
 * writes them after releasing it. StopWriter raises stop_ and waits for ended_, which the thread
 * sets once Writer has returned. The verbosity is read without a lock, so set it before callbacks
 * can arrive.
 */
#include "vantrell/cli/console.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace vantrell::cli {

OutputRing::OutputRing(FILE* out) : out_(out), slots_(new char[kRingSlots * kSlotBytes]) {}

// StopWriter has to come first for a started writer: the join does not raise stop_, and Writer
// returns only after seeing it.
OutputRing::~OutputRing() {
  if (writer_.joinable()) writer_.join();
}

void OutputRing::Queue(const char* fmt, ...) {
  char line[kSlotBytes];
  va_list args;
  va_start(args, fmt);
  // A line is cut to 511 characters, its newline included: after the 7 characters of the log
  // prefix, 600 characters of text leave 504.
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  {
    std::lock_guard lock(mu_);
    if (count_ == kRingSlots) {
      if (dropped_++ == 0) drop_mark_ = count_;
    } else {
      std::memcpy(&slots_[((head_ + count_) % kRingSlots) * kSlotBytes], line, std::strlen(line) + 1);
      ++count_;
    }
    signaled_ = true;
  }
  wake_.notify_one();
}

void OutputRing::OnLogLine(const char* line) {
  if (verbosity_ != 1 && verbosity_ != 3) return;
  Queue("[LOG]  %s\n", line != nullptr ? line : "");
}

void OutputRing::OnConnection(const char* process, uint32_t pid, const char* destination, uint16_t port,
                              const char* route) {
  if (verbosity_ != 2 && verbosity_ != 3) return;
  Queue("[CONN] %s (PID:%lu) -> %s:%u via %s\n", process != nullptr ? process : "",
        static_cast<unsigned long>(pid), destination != nullptr ? destination : "",
        static_cast<unsigned>(port), route != nullptr ? route : "");
}

void OutputRing::Print(const char* text) { Queue("%s", text); }

size_t OutputRing::Queued() {
  std::lock_guard lock(mu_);
  return count_;
}

void OutputRing::StartWriter() {
  writer_ = std::thread([this] {
    Writer();
    std::lock_guard lock(end_mu_);
    ended_ = true;
    end_cv_.notify_all();
  });
}

bool OutputRing::StopWriter(int wait_ms) {
  if (!writer_.joinable()) return true;
  stop_.store(true);
  {
    std::lock_guard lock(mu_);
    signaled_ = true;
  }
  wake_.notify_one();
  std::unique_lock lock(end_mu_);
  if (!end_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return ended_; })) {
    writer_.detach();
    return false;
  }
  lock.unlock();
  writer_.join();
  return true;
}

void OutputRing::Writer() {
  std::vector<char> batch(kWriterBatch * kSlotBytes);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return signaled_; });
      signaled_ = false;
    }
    for (;;) {
      size_t moved = 0;
      long dropped = 0;
      {
        std::lock_guard lock(mu_);
        // While a loss is unreported, a batch must not pass the mark. From a mark of 2048, 32
        // batches of 64 bring it to 0, and the report follows the last of them.
        size_t limit = dropped_ > 0 ? std::min(kWriterBatch, drop_mark_) : kWriterBatch;
        while (moved < limit && count_ > 0) {
          std::memcpy(&batch[moved * kSlotBytes], &slots_[head_ * kSlotBytes], kSlotBytes);
          head_ = (head_ + 1) % kRingSlots;
          --count_;
          ++moved;
        }
        if (dropped_ > 0) {
          drop_mark_ -= moved;
          if (drop_mark_ == 0) {
            dropped = dropped_;
            dropped_ = 0;
          }
        }
      }
      if (moved == 0 && dropped == 0) break;
      for (size_t i = 0; i < moved; ++i) {
        const char* line = &batch[i * kSlotBytes];
        std::fwrite(line, 1, strnlen(line, kSlotBytes), out_);
      }
      if (dropped > 0) std::fprintf(out_, "[%ld output line(s) dropped - console too slow]\n", dropped);
      std::fflush(out_);
    }
    // The stop is looked at only after the ring was found empty, so lines queued before it are
    // still printed.
    if (stop_.load()) return;
  }
}

}  // namespace vantrell::cli
