#pragma once
// XPlus, Hysteria's optional obfuscation: every datagram carries a random
// 16-byte salt, and its payload is XORed with SHA-256(key || salt), so the
// QUIC traffic beneath does not look like QUIC. Both ends wrap their packet
// socket with it when a key is configured.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "quic/socket.h"

namespace corvane::vellquic::hysteria {

inline constexpr size_t kXPlusSaltLen = 16;
inline constexpr size_t kXPlusPadLen = 32;

using XPlusPad = std::array<uint8_t, kXPlusPadLen>;

XPlusPad XPlusDerivePad(std::span<const uint8_t> key, std::span<const uint8_t> salt);
// XORs the pieces in place as one run: byte k of the whole run, counting
// across pieces, with pad[k mod 32].
void XPlusScramble(const XPlusPad& pad, std::span<const std::span<uint8_t>> pieces);

// A socket that scrambles what it sends and unscrambles what it receives;
// everything else is the wrapped socket's. A received datagram of up to 16
// bytes carries no payload and is handed up empty. Datagrams scrambled with
// another key come out as noise of the right length, which QUIC drops as it
// drops any undecryptable packet.
class XPlusPacketConn final : public tarvo::quic::PacketSocket {
 public:
  using Endpoint = tarvo::quic::Endpoint;

  XPlusPacketConn(std::shared_ptr<tarvo::quic::PacketSocket> inner, std::vector<uint8_t> key);

  boost::asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) override;
  // Unscrambles in the wrapped socket's pooled buffer; a coalesced run
  // stays one run.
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

  // Salt, then the scrambled payload, into out (resized to fit).
  void Scramble(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const;
  // In place; the payload's new length (0 for 16 bytes or fewer).
  size_t Unscramble(std::span<uint8_t> datagram) const;

 private:
  void Reveal(tarvo::quic::Datagram& d) const;

  std::shared_ptr<tarvo::quic::PacketSocket> inner_;
  const std::vector<uint8_t> key_;
  std::mutex spare_mu_;
  std::vector<std::vector<std::vector<uint8_t>>> spare_;
};

// key empty: inner itself.
std::shared_ptr<tarvo::quic::PacketSocket> NewXPlusPacketConn(
    std::shared_ptr<tarvo::quic::PacketSocket> inner, std::span<const uint8_t> key);

}  // namespace corvane::vellquic::hysteria
