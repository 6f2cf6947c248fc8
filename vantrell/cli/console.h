#pragma once
// The library reports lines on its own threads, some of them on the packet
// path; a console that cannot keep up must never slow those down. Callbacks
// only format a line into a bounded ring and wake one writer thread, which
// moves the lines to the output in batches outside the lock; lines that find
// the ring full are counted and reported instead.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace vantrell::cli {

inline constexpr size_t kRingSlots = 2'048;
inline constexpr size_t kSlotBytes = 512;
inline constexpr size_t kWriterBatch = 64;

class OutputRing {
 public:
  explicit OutputRing(FILE* out);
  ~OutputRing();
  OutputRing(const OutputRing&) = delete;
  OutputRing& operator=(const OutputRing&) = delete;

  // Callbacks of the library; each drops its line when the verbosity does not
  // ask for it.
  void OnLogLine(const char* line);
  void OnConnection(const char* process, uint32_t pid, const char* destination, uint16_t port,
                    const char* route);
  void set_verbosity(int verbosity) { verbosity_ = verbosity; }
  // The program's own line, in order with the library's and without waiting
  // for the console either.
  void Print(const char* text);

  void StartWriter();
  // Lets the writer empty the ring and end; false when it did not end within
  // `wait_ms` (it is then left to run until the process ends).
  bool StopWriter(int wait_ms = 3'000);

  // Lines waiting in the ring (for tests).
  size_t Queued();

 private:
  void Queue(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Writer();

  FILE* out_;
  int verbosity_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  bool signaled_ = false;
  size_t head_ = 0, count_ = 0;
  long dropped_ = 0;
  // Lines ahead of the first loss since the last report: the report goes
  // where the lines went missing, behind the last line kept before them.
  size_t drop_mark_ = 0;
  std::unique_ptr<char[]> slots_;
  std::atomic<bool> stop_{false};

  std::thread writer_;
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  bool ended_ = false;
};

}  // namespace vantrell::cli
