/*
 * Wraps another packet socket so that outgoing datagrams pass through Seal and incoming ones
 * through Open or OpenPiece, leaving callers with plain payloads. A received buffer may hold a run
 * of equal pieces, which Reveal strips in place while correcting the segment size. Sealed batches
 * are built in reused buffers, from a locked spare list when the send can suspend and from
 * thread-local storage when it cannot.
 */
#include "engine/vellquic/salted_socket.h"

#include <algorithm>

namespace corvane::vellquic {

SaltedPacketSocket::SaltedPacketSocket(std::shared_ptr<tarvo::quic::PacketSocket> inner, size_t salt_len,
                                       bool empty_short_runs)
    : inner_(std::move(inner)), salt_len_(salt_len), empty_short_runs_(empty_short_runs) {}

void SaltedPacketSocket::Reveal(tarvo::quic::Datagram& d) const {
  size_t total = d.bytes.size();
  size_t seg = d.segment;
  if (seg == 0 || total <= seg) {
    d.bytes.Truncate(Open(d.bytes.Bytes()));
    d.segment = 0;
    return;
  }
  if (seg <= salt_len_) {  // every piece is too short to carry a payload
    if (empty_short_runs_) {
      d.bytes.Truncate(0);
      d.segment = 0;
    }
    return;
  }
  // Each piece loses its salt and moves down behind the previous one, so
  // the run keeps equal pieces.
  uint8_t* base = d.bytes.data();
  size_t written = 0;
  // With an 8-byte salt, segment 1208 and 3000 bytes, the pieces of 1208, 1208 and 584 become
  // 1200, 1200 and 576: 2976 bytes, segment 1200. Writing never overtakes reading, but the ranges
  // may overlap.
  for (size_t off = 0; off < total; off += seg) {
    size_t len = std::min(seg, total - off);
    // A short last piece without a payload cannot keep the run's shape, and
    // cannot be a QUIC packet either.
    if (len <= salt_len_) break;
    OpenPiece(base + off, len, base + written);
    written += len - salt_len_;
  }
  d.bytes.Truncate(written);
  d.segment = seg - salt_len_;
}

boost::asio::awaitable<Result<size_t>> SaltedPacketSocket::ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) {
  auto n = co_await inner_->ReceiveFrom(buf, from);
  if (!n) co_return n;
  co_return Open(buf.first(*n));
}

boost::asio::awaitable<Result<tarvo::quic::Datagram>> SaltedPacketSocket::Receive() {
  auto d = co_await inner_->Receive();
  if (d) Reveal(*d);
  co_return d;
}

std::optional<tarvo::quic::Datagram> SaltedPacketSocket::TryReceive() {
  auto d = inner_->TryReceive();
  if (d) Reveal(*d);
  return d;
}

boost::asio::awaitable<Error> SaltedPacketSocket::SendTo(std::span<const uint8_t> data, const Endpoint& to) {
  std::vector<uint8_t> out;
  Seal(data, out);
  co_return co_await inner_->SendTo(out, to);
}

boost::asio::awaitable<Error> SaltedPacketSocket::SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                                           const Endpoint& to) {
  constexpr size_t kMaxSpare = 8;
  std::vector<std::vector<uint8_t>> out;
  {
    // Held only to take a buffer set, never across the send. Each send in flight owns its set, so
    // concurrent batches do not overwrite one another.
    std::lock_guard lock(spare_mu_);
    if (!spare_.empty()) {
      out = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // Only ever grows, keeping the inner buffers' capacity; the surplus is cut off by first().
  if (out.size() < datagrams.size()) out.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) Seal(datagrams[i], out[i]);
  Error err = co_await inner_->SendBatch(std::span(out).first(datagrams.size()), to);
  std::lock_guard lock(spare_mu_);
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(out));
  co_return err;
}

size_t SaltedPacketSocket::TrySendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) {
  // Kept per thread so a busy sender reuses its buffers.
  thread_local std::vector<std::vector<uint8_t>> out;
  // Per-thread storage works here because the function never suspends.
  if (out.size() < datagrams.size()) out.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) Seal(datagrams[i], out[i]);
  return inner_->TrySendBatch(std::span(out).first(datagrams.size()), to);
}

void ForwardLocalChange(const std::shared_ptr<SaltedPacketSocket>& conn) {
  // A strong pointer would form a cycle, as the upstream socket would own the wrapper that owns
  // it.
  std::weak_ptr<SaltedPacketSocket> weak = conn;
  conn->Upstream()->on_local_change = [weak] {
    if (auto self = weak.lock()) {
      if (self->on_local_change) self->on_local_change();
    }
  };
}

}  // namespace corvane::vellquic
