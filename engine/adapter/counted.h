#pragma once
// Byte counts of a stream wrapper that a relay may go past. A wrapper that
// counts what moves through it and still lets a relay read from (write to) the
// stream beneath it hands the relay its counters, so a flow is counted once
// whichever way its bytes are copied.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/adapter/conn.h"

namespace corvane::adapter {

// The counters one direction adds each moved byte count to.
struct ByteCounters {
  static constexpr size_t kMax = 8;
  std::array<std::atomic<int64_t>*, kMax> counters{};
  size_t size = 0;

  void Append(std::atomic<int64_t>* c) {
    if (size < kMax) counters[size++] = c;
  }
  void Add(size_t n) const {
    if (n == 0) return;
    for (size_t i = 0; i < size; ++i)
      counters[i]->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  bool empty() const { return size == 0; }
};

class ByteCounted {
 public:
  virtual ~ByteCounted() = default;
  // Appends the counters of reads (reading) or of writes.
  virtual void AppendCounters(bool reading, ByteCounters& out) const = 0;
};

// The counters of every counting wrapper from `s` down to, not including,
// `beneath`: what a relay that reads from (writes to) `beneath` instead of
// `s` must count.
inline ByteCounters CountersAbove(const StreamPtr& s, const StreamPtr& beneath, bool reading) {
  ByteCounters out;
  for (Stream* p = s.get(); p && p != beneath.get(); p = p->Upstream().get()) {
    if (auto* counted = dynamic_cast<const ByteCounted*>(p)) counted->AppendCounters(reading, out);
  }
  return out;
}

}  // namespace corvane::adapter
