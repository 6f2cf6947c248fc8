/*
 * Supplies the storage behind PacketBuffer and moves the payload's edges inside it. New() rounds a
 * request up to a size class and takes a block from the pool, and Release() hands it back with the
 * same capacity. In between only two offsets change, with start_ <= end_ <= cap_. The free lists
 * are shared by all threads, one mutex per class; a buffer itself has no lock.
 */
#include "base/packet_buffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace tarvo {
namespace {

// Power-of-two size classes from 512 bytes to 128 KiB; larger requests are
// allocated and freed directly.
constexpr size_t kMinClassShift = 9;
constexpr size_t kClassCount = 9;
// Blocks kept per class; the rest are freed so a burst does not pin memory.
constexpr size_t kKeepPerClass = 512;

size_t ClassSize(size_t c) { return size_t{1} << (kMinClassShift + c); }

// The smallest class that holds n, or -1 above the largest. The default request of 65535 + 64 =
// 65599 bytes just misses class 7 (65536) and gets class 8 (131072).
int ClassFor(size_t n) {
  for (size_t c = 0; c < kClassCount; ++c) {
    if (n <= ClassSize(c)) return static_cast<int>(c);
  }
  return -1;
}

class Pool {
 public:
  uint8_t* Get(size_t cap) {
    int c = ClassFor(cap);
    if (c >= 0) {
      std::lock_guard lock(mu_[c]);
      auto& free = free_[c];
      if (!free.empty()) {
        uint8_t* b = free.back();
        free.pop_back();
        return b;
      }
    }
    // Allocates exactly cap, so a caller must round up first for the block to be reusable; the
    // lock is already released here.
    return new uint8_t[cap];
  }

  void Put(uint8_t* block, size_t cap) {
    int c = ClassFor(cap);
    // Only exact class sizes may enter a list: a 600-byte block maps to class 1 and would later be
    // handed out as 1024 bytes.
    if (c >= 0 && ClassSize(c) == cap) {
      std::lock_guard lock(mu_[c]);
      if (free_[c].size() < kKeepPerClass) {
        free_[c].push_back(block);
        return;
      }
    }
    delete[] block;
  }

  ~Pool() {
    for (auto& free : free_) {
      for (uint8_t* b : free) delete[] b;
    }
  }

 private:
  std::array<std::mutex, kClassCount> mu_;
  std::array<std::vector<uint8_t*>, kClassCount> free_;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: buffers may outlive static teardown
  return *pool;
}

}  // namespace

PacketBuffer PacketBuffer::New(size_t size, size_t headroom) {
  size_t want = size + headroom;
  int c = ClassFor(want);
  size_t cap = c >= 0 ? ClassSize(c) : want;
  return PacketBuffer(ThePool().Get(cap), cap, headroom);
}

PacketBuffer::PacketBuffer(uint8_t* block, size_t cap, size_t headroom)
    : block_(block), cap_(cap), start_(headroom), end_(headroom) {}

PacketBuffer::PacketBuffer(PacketBuffer&& o) noexcept
    : block_(o.block_), cap_(o.cap_), start_(o.start_), end_(o.end_) {
  // Leaves the source without a block, or both destructors would return the same one.
  o.block_ = nullptr;
  o.cap_ = o.start_ = o.end_ = 0;
}

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& o) noexcept {
  if (this != &o) {
    Release();
    block_ = o.block_;
    cap_ = o.cap_;
    start_ = o.start_;
    end_ = o.end_;
    o.block_ = nullptr;
    o.cap_ = o.start_ = o.end_ = 0;
  }
  return *this;
}

PacketBuffer::~PacketBuffer() { Release(); }

void PacketBuffer::Release() {
  if (block_ != nullptr) ThePool().Put(block_, cap_);
  block_ = nullptr;
  cap_ = start_ = end_ = 0;
}

std::span<uint8_t> PacketBuffer::ExtendHeader(size_t n) {
  if (n > start_) return {};
  start_ -= n;
  return {block_ + start_, n};
}

std::span<uint8_t> PacketBuffer::Extend(size_t n) {
  // Compares with the room left, since end_ + n could wrap around for a huge n.
  if (n > cap_ - end_) return {};
  uint8_t* p = block_ + end_;
  end_ += n;
  return {p, n};
}

bool PacketBuffer::Append(std::span<const uint8_t> bytes) {
  auto dst = Extend(bytes.size());
  // Comparing sizes tells a failed Extend from an empty input, which succeeds.
  if (dst.size() != bytes.size()) return false;
  if (!bytes.empty()) std::memcpy(dst.data(), bytes.data(), bytes.size());
  return true;
}

size_t PacketBuffer::AppendWhatFits(std::span<const uint8_t> bytes) {
  bytes = bytes.first(std::min(bytes.size(), Tailroom()));
  Append(bytes);
  return bytes.size();
}

void PacketBuffer::Advance(size_t n) { start_ += std::min(n, size()); }

void PacketBuffer::Truncate(size_t n) {
  if (n < size()) end_ = start_ + n;
}

void PacketBuffer::Reset(size_t headroom) { start_ = end_ = std::min(headroom, cap_); }

}  // namespace tarvo
