#pragma once
// Payloads, messages and a connection's datagram side for the tests of UDP
// sessions.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/vellquic/hysteria2/udp_message.h"
#include "engine/vellquic/hysteria2/udp_session.h"
#include "quic/connection.h"

namespace corvane::vellquic::hysteria2::testing {

// An IPv4 address with a five-digit port: a 21-byte destination text.
inline const std::string kDest21 = "203.113.100.101:54321";

// Bytes that differ from one offset (and one seed) to the next.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed);
  return v;
}

inline UDPMessage MakeMessage(uint32_t session, uint16_t packet, uint8_t id, uint8_t total, std::string dest,
                              std::vector<uint8_t> payload) {
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(payload));
  UDPMessage m;
  m.session_id = session;
  m.packet_id = packet;
  m.fragment_id = id;
  m.fragment_total = total;
  m.destination = std::move(dest);
  m.data = *owned;
  m.hold = owned;
  return m;
}

// A QUIC connection's datagram side that keeps what it is given and refuses
// what is over its limit, as the transport does when the path shrank.
class FakeDatagramConn final : public DatagramConn {
 public:
  explicit FakeDatagramConn(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)) {}
  asio::any_io_executor Strand() const override { return strand_; }
  Error SendDatagram(std::span<const uint8_t> payload) override {
    EXPECT_TRUE(strand_.running_in_this_thread()) << "a send outside the connection's strand";
    ++attempts;
    if (!reliable && payload.size() > limit)
      return Error(std::make_shared<tarvo::quic::DatagramTooLargeError>(limit));
    sent.emplace_back(payload.begin(), payload.end());
    return Error{};
  }
  Socksaddr LocalAddr() const override { return *Socksaddr::Parse("127.0.0.1:4433"); }
  bool Reliable() const override { return reliable; }

  size_t limit = 1200;
  bool reliable = false;  // as a stream per packet: no limit applies

  size_t attempts = 0;
  std::vector<std::vector<uint8_t>> sent;

 private:
  asio::strand<asio::any_io_executor> strand_;
};

}  // namespace corvane::vellquic::hysteria2::testing
