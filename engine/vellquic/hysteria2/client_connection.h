#pragma once
// What a client of Hysteria2, Hysteria (v1) or TUIC keeps of one live QUIC
// connection: the connection, the socket under it and the UDP sessions on
// it by ID. The protocols differ in how they give out IDs and what else
// travels on the connection, not in how the sessions are kept or ended.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/common/context.h"
#include "engine/vellquic/hysteria2/udp_session.h"
#include "engine/vellquic/quic.h"
#include "quic/socket.h"

namespace corvane::vellquic::hysteria2 {

class ClientConnectionBase : public std::enable_shared_from_this<ClientConnectionBase> {
 public:
  // close_sessions: the connection's end also closes its sessions (their
  // destroy actions run), not only ends them.
  ClientConnectionBase(QuicConnectionPtr quic, std::shared_ptr<tarvo::quic::PacketSocket> raw,
                       bool close_sessions);
  virtual ~ClientConnectionBase() = default;

  bool Active() const { return !conn_done->Done(); }
  // Once: ends every session with err, then the connection and its socket.
  void CloseWithError(Error err);

  std::shared_ptr<UDPPacketConn> Lookup(uint32_t id);
  // Enters session under the ID next_id gives (called with the table
  // locked; its error is the result); fails once the connection closed.
  Error Register(const std::shared_ptr<UDPPacketConn>& session,
                 const std::function<Result<uint32_t>()>& next_id);
  // Removes id while it is still session's.
  void Unregister(uint32_t id, const UDPPacketConn* session);

  // The connection's datagrams go to their sessions in the connection's
  // turn that read them; one that names no live session is dropped. check
  // (none: every datagram is a UDP message) fails a datagram or tells
  // whether it is a UDP message. An error ends the connection with "handle
  // message: " and the error: the peer speaks something else.
  void DispatchDatagrams(const UDPWire& wire,
                         std::function<Result<bool>(std::span<const uint8_t>)> check = nullptr);
  // Waits for the connection's end and closes with its reason, under
  // context when one is given.
  static asio::awaitable<void> Watch(std::shared_ptr<ClientConnectionBase> self, std::string context = {});

  const QuicConnectionPtr quic_conn;
  const std::shared_ptr<tarvo::quic::PacketSocket> raw_conn;
  ContextPtr conn_done;

  std::shared_mutex udp_access;
  Error conn_err;
  std::map<uint32_t, std::shared_ptr<UDPPacketConn>> udp_conn_map;

 protected:
  bool Closing() const { return close_once_.load(); }

 private:
  const bool close_sessions_;
  CancelFunc close_done_;
  std::atomic<bool> close_once_{false};
};

}  // namespace corvane::vellquic::hysteria2
