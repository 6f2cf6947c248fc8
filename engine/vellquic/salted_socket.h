#pragma once
// The frame of an obfuscating packet socket beneath QUIC: every datagram
// sent carries a fresh salt in front and a payload keyed by it, and what is
// received is revealed in place, a coalesced run piece by piece. What the
// salt and key are is the subclass's.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "quic/socket.h"

namespace corvane::vellquic {

class SaltedPacketSocket : public tarvo::quic::PacketSocket {
 public:
  using Endpoint = tarvo::quic::Endpoint;

  boost::asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) override;
  // Reveals in the wrapped socket's pooled buffer; a coalesced run stays one
  // run.
  boost::asio::awaitable<Result<tarvo::quic::Datagram>> Receive() override;
  std::optional<tarvo::quic::Datagram> TryReceive() override;
  boost::asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint& to) override;
  // A batch goes down as a batch, so the wrapped socket can still send it in
  // one segmented write.
  boost::asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                          const Endpoint& to) override;
  size_t TrySendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) override;
  Endpoint LocalEndpoint() const override { return inner_->LocalEndpoint(); }
  void Close() override { inner_->Close(); }

  const std::shared_ptr<tarvo::quic::PacketSocket>& Upstream() const { return inner_; }

 protected:
  // empty_short_runs: a coalesced run whose pieces are all too short to
  // carry a payload comes up empty; otherwise it comes up as it is.
  SaltedPacketSocket(std::shared_ptr<tarvo::quic::PacketSocket> inner, size_t salt_len, bool empty_short_runs);

  // Salt, then the keyed payload, into out (resized to fit).
  virtual void Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const = 0;
  // One datagram in place; the payload's new length.
  virtual size_t Open(std::span<uint8_t> datagram) const = 0;
  // One piece of a coalesced run, longer than a salt: its payload, revealed,
  // to out, which may be the piece itself or lie before it.
  virtual void OpenPiece(const uint8_t* piece, size_t len, uint8_t* out) const = 0;

 private:
  void Reveal(tarvo::quic::Datagram& d) const;

  std::shared_ptr<tarvo::quic::PacketSocket> inner_;
  const size_t salt_len_;
  const bool empty_short_runs_;
  // Buffers of batches sent by waiting, kept for the next such batch: a bulk
  // sender then allocates nothing per datagram. Several connections' strands
  // may send on one socket at once.
  std::mutex spare_mu_;
  std::vector<std::vector<std::vector<uint8_t>>> spare_;
};

// The transport above listens on the wrapper; moves happen beneath it, so
// the wrapped socket's local changes are passed up.
void ForwardLocalChange(const std::shared_ptr<SaltedPacketSocket>& conn);

}  // namespace corvane::vellquic
