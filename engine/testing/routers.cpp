/*
 * Records the metadata of routed flows and then carries them straight to their destination. A
 * stream goes through Connect, which tries the addresses in turn, reports the outcome to the
 * inbound side and relays until the relay ends. A packet flow gets a UDP socket and two
 * coroutines, Uplink and Downlink, where the end of Uplink also ends Downlink. on_close is called
 * when a flow is over, with an error if no connection could be made. The plain Route calls carry
 * nothing and return an error.
 */
#include "engine/testing/routers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/copy.h"
#include "engine/common/bufio/handshake.h"

namespace corvane::testing {

Error FlowRecorder::RouteConnection(ContextPtr, adapter::StreamPtr, adapter::InboundContext) {
  return Error::New("unused");
}

Error FlowRecorder::RoutePacketConnection(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext) {
  return Error::New("unused");
}

std::vector<adapter::InboundContext> FlowRecorder::Flows() const {
  std::lock_guard lock(mu_);
  return flows_;
}

bool FlowRecorder::WaitFlows(size_t n) const {
  // At most 400 sleeps of 5 ms, so about two seconds. Flows() copies the list under the lock and
  // releases it before the sleep, which lets Record add to it.
  for (int i = 0; i < 400 && Flows().size() < n; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Flows().size() >= n;
}

void FlowRecorder::Record(const adapter::InboundContext& m) {
  std::lock_guard lock(mu_);
  flows_.push_back(m);
}

void DirectTestRouter::RouteConnectionEx(ContextPtr, adapter::StreamPtr conn,
                                         adapter::InboundContext metadata, adapter::OnClose on_close) {
  Record(metadata);
  // Read into a variable first: function arguments are evaluated in no fixed order, so within the
  // call below conn might already have been moved from.
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, Connect(std::move(conn), std::move(metadata), std::move(on_close), bind_interface),
                 asio::detached);
}

namespace {

// SO_BINDTODEVICE; needs CAP_NET_RAW, which the namespace tests have.
template <typename Socket>
boost::system::error_code BindToDevice(Socket& s, const std::string& name) {
  // Without a name the socket stays unbound, which counts as success.
  if (name.empty()) return {};
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return {};
}

}  // namespace

asio::awaitable<void> DirectTestRouter::Connect(adapter::StreamPtr conn, adapter::InboundContext metadata,
                                                adapter::OnClose on_close, std::string bind_interface) {
  auto strand = conn->GetExecutor();
  asio::ip::tcp::socket sock(strand);
  boost::system::error_code ec;
  std::vector<asio::ip::tcp::endpoint> eps;
  if (metadata.destination.IsIP()) {
    eps.push_back(*adapter::ToTcpEndpoint(metadata.destination));
  } else {
    asio::ip::tcp::resolver resolver(strand);
    auto rs =
        co_await resolver.async_resolve(metadata.destination.fqdn, std::to_string(metadata.destination.port),
                                        asio::redirect_error(asio::use_awaitable, ec));
    // If resolving failed, rs is empty and ec is set, so the connect loop is skipped and the
    // resolver's error is the one reported.
    for (auto& r : rs) eps.push_back(r.endpoint());
  }
  if (!ec) {
    // Remains the result if there are no addresses to try. Otherwise each attempt overwrites it:
    // when two addresses both fail, the error of the second is reported.
    ec = asio::error::host_not_found;
    for (auto& ep : eps) {
      boost::system::error_code e2;
      // A new socket for each address, as the assignment closes the one left from a failed
      // attempt. The steps below run only while e2 is clear, and the device is bound before
      // connecting so that the connection itself uses it.
      sock = asio::ip::tcp::socket(strand);
      sock.open(ep.protocol(), e2);
      if (!e2) e2 = BindToDevice(sock, bind_interface);
      if (!e2) co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, e2));
      ec = e2;
      if (!ec) break;
    }
  }
  if (ec) {
    Error err = adapter::FromErrorCode(ec);
    // The failure is reported while conn is still open; closing it and calling on_close come
    // after.
    co_await bufio::ReportHandshakeFailure(conn, err);
    conn->Close();
    on_close(err);
    co_return;
  }
  auto out = adapter::NewTcpStream(std::move(sock));
  co_await bufio::ReportHandshakeSuccess(conn, out);
  co_await bufio::Relay(conn, out);
  conn->Close();
  out->Close();
  on_close(Error());
}

void DirectTestRouter::RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn,
                                               adapter::InboundContext metadata, adapter::OnClose on_close) {
  Record(metadata);
  // A conn that does not implement IdleTimeoutConn is left as it is, and so is any conn when
  // udp_timeout is zero.
  if (auto t = std::dynamic_pointer_cast<adapter::IdleTimeoutConn>(conn); t && udp_timeout.count() > 0)
    t->SetTimeout(udp_timeout);
  // An IPv4-mapped IPv6 address counts as IPv4 here, and a domain name also gets an IPv4 socket.
  const bool v6 = metadata.destination.IsIP() && !metadata.destination.addr.Unmap().Is4();
  auto sock = std::make_shared<asio::ip::udp::socket>(asio::make_strand(*io_),
                                                      v6 ? asio::ip::udp::v6() : asio::ip::udp::v4());
  BindToDevice(*sock, bind_interface);
  // Uplink on the flow's executor, downlink on the socket's.
  asio::co_spawn(conn->GetExecutor(), Uplink(conn, sock, on_close), asio::detached);
  asio::co_spawn(sock->get_executor(), Downlink(conn, sock), asio::detached);
}

asio::awaitable<void> DirectTestRouter::Uplink(adapter::PacketConnPtr conn,
                                               std::shared_ptr<asio::ip::udp::socket> sock,
                                               adapter::OnClose on_close) {
  for (;;) {
    auto buf = adapter::PacketBuffer::New();
    auto r = co_await conn->ReadPacket(buf);
    if (!r) break;
    auto ep = adapter::ToUdpEndpoint(*r);
    // A destination that gives no endpoint costs that one datagram, not the flow; a send error is
    // likewise ignored.
    if (!ep) continue;
    boost::system::error_code ec;
    sock->send_to(asio::buffer(buf.data(), buf.size()), *ep, 0, ec);
  }
  // Closed on the socket's own strand, where Downlink waits in a receive. Closing cancels that
  // receive, and its error ends the loop there. The captured pointer keeps the socket alive until
  // this has run.
  asio::post(sock->get_executor(), [sock] {
    boost::system::error_code ec;
    sock->close(ec);
  });
  conn->Close();
  on_close(Error());
}

// Takes its arguments by value, so they live in the coroutine's frame while Downlink has already
// gone on to the next datagram.
asio::awaitable<void> DirectTestRouter::WriteBack(adapter::PacketConnPtr conn, adapter::PacketBuffer buf,
                                                  Socksaddr from) {
  co_await conn->WritePacket(std::move(buf), from);
}

asio::awaitable<void> DirectTestRouter::Downlink(adapter::PacketConnPtr conn,
                                                 std::shared_ptr<asio::ip::udp::socket> sock) {
  std::vector<uint8_t> data(65535);
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    size_t n = co_await sock->async_receive_from(asio::buffer(data), from,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto buf = adapter::PacketBuffer::New(n, conn->FrontHeadroom() + 64);
    buf.Append({data.data(), n});
    // Spawned on the executor where Uplink reads conn, since this loop runs on the socket's
    // strand. The loop does not wait for the write to finish.
    asio::co_spawn(conn->GetExecutor(), WriteBack(conn, std::move(buf), adapter::FromEndpoint(from)),
                   asio::detached);
  }
}

}  // namespace corvane::testing
