/*
 * Keeps the UDP sessions of one QUIC connection in a table by ID and ends them together with the
 * connection. Incoming datagrams pass from the connection's handler through Lookup to their
 * session. A bad datagram, or the end that Watch waits for, leads to CloseWithError, which runs
 * its work once. The table, the stored error and the done signal change under udp_access.
 */
#include "engine/vellquic/hysteria2/client_connection.h"

namespace corvane::vellquic::hysteria2 {

ClientConnectionBase::ClientConnectionBase(QuicConnectionPtr quic,
                                           std::shared_ptr<tarvo::quic::PacketSocket> raw,
                                           bool close_sessions)
    : quic_conn(std::move(quic)), raw_conn(std::move(raw)), close_sessions_(close_sessions) {
  auto [done, close] = WithCancel(Context::Background());
  conn_done = std::move(done);
  close_done_ = std::move(close);
}

void ClientConnectionBase::CloseWithError(Error err) {
  if (close_once_.exchange(true)) return;
  std::map<uint32_t, std::shared_ptr<UDPPacketConn>> sessions;
  {
    // Register checks conn_done under this same lock, so a session is either in the swapped map or
    // refused. The swap lets the loop below run unlocked: a session's destroy action may call
    // Unregister, which takes udp_access again.
    std::unique_lock lock(udp_access);
    conn_err = err;
    close_done_(err);
    sessions.swap(udp_conn_map);
  }
  for (auto& [id, session] : sessions) {
    session->Cancel(err);
    if (close_sessions_) session->Close();
  }
  quic_conn->Close(0);
  raw_conn->Close();
}

std::shared_ptr<UDPPacketConn> ClientConnectionBase::Lookup(uint32_t id) {
  std::shared_lock lock(udp_access);
  auto it = udp_conn_map.find(id);
  return it == udp_conn_map.end() ? nullptr : it->second;
}

Error ClientConnectionBase::Register(const std::shared_ptr<UDPPacketConn>& session,
                                     const std::function<Result<uint32_t>()>& next_id) {
  std::unique_lock lock(udp_access);
  if (conn_done->Done()) return Join({conn_err, adapter::ErrClosed()});
  auto id = next_id();
  if (!id) return id.error();
  session->SetSessionID(*id);
  udp_conn_map[*id] = session;
  return {};
}

void ClientConnectionBase::Unregister(uint32_t id, const UDPPacketConn* session) {
  std::unique_lock lock(udp_access);
  auto it = udp_conn_map.find(id);
  // The pointer check keeps a late call from removing another session since entered under the same
  // ID.
  if (it != udp_conn_map.end() && it->second.get() == session) udp_conn_map.erase(it);
}

void ClientConnectionBase::DispatchDatagrams(const UDPWire& wire,
                                             std::function<Result<bool>(std::span<const uint8_t>)> check) {
  std::weak_ptr<ClientConnectionBase> weak = weak_from_this();
  // The handler is held by the connection this object owns, so a strong pointer would form a
  // cycle. wire is captured by reference and must outlive the handler.
  quic_conn->SetDatagramHandler([weak, &wire, check = std::move(check)](std::vector<uint8_t> d) {
    auto self = weak.lock();
    if (!self || self->Closing()) return;
    Error err;
    Result<bool> message = check ? check(d) : Result<bool>(true);
    if (!message) {
      err = message.error();
    } else if (*message) {
      err = HandleUDPDatagram(
          std::move(d), [&self](uint32_t id) { return self->Lookup(id); }, wire);
    }
    if (err) self->CloseWithError(Wrap(err, "handle message"));
  });
}

asio::awaitable<void> ClientConnectionBase::Watch(std::shared_ptr<ClientConnectionBase> self,
                                                  std::string context) {
  Error reason = co_await self->quic_conn->Wait();
  if (!reason) reason = adapter::ErrClosed();
  self->CloseWithError(context.empty() ? reason : Wrap(reason, context));
}

}  // namespace corvane::vellquic::hysteria2
