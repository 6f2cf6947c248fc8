#include "engine/route/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "engine/adapter/forwarding.h"
#include "engine/adapter/socket_conn.h"
#include "engine/route/packet.h"
#include "engine/route/replay.h"
#include "engine/testing/fakes.h"
#include "engine/testing/logger.h"

namespace corvane::route {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

struct Runtime {
  Runtime() : guard(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; i++) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

// The end of a flow, observed from the test thread. The callback holds what
// it reports to, so a flow that outlives its test ends harmlessly.
struct Ended {
  struct State {
    std::promise<Error> promise;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  adapter::OnClose Callback() {
    return adapter::OnClose([state = state](Error err) {
      if (state->calls++ == 0) state->promise.set_value(err);
    });
  }
  int Calls() const { return state->calls.load(); }
  Error Wait() {
    auto f = state->promise.get_future();
    if (f.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the flow did not end";
      return Error::New("the flow did not end");
    }
    return f.get();
  }
};

// A connected pair: the test's blocking client socket and the engine's
// stream for the accepted side.
struct ClientPair {
  explicit ClientPair(asio::io_context& io) : client(plain) {
    tcp::acceptor acceptor(plain, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(asio::make_strand(io));
    acceptor.accept(accepted);
    conn = adapter::NewTcpStream(std::move(accepted));
  }
  asio::io_context plain;
  tcp::socket client;
  adapter::StreamPtr conn;
};

// Dials TCP on the calling coroutine's executor (the flow's strand); as an
// outbound it has a type and a tag.
class TcpDialer : public adapter::Outbound, public adapter::Dialer {
 public:
  TcpDialer(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr, std::string,
                                                          Socksaddr destination) override {
    dialed.push_back(destination);
    if (fail) co_return Error::New("connection refused");
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto ep = adapter::ToTcpEndpoint(target ? *target : destination);
    if (!ep) co_return ep.error();
    co_await s.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return adapter::FromErrorCode(ec);
    adapter::StreamPtr out = adapter::NewTcpStream(std::move(s));
    if (wrap) out = wrap(out);
    co_return out;
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    if (fail) co_return Error::New("permission denied");
    udp::socket s(asio::make_strand(co_await asio::this_coro::executor), udp::v4());
    adapter::DatagramSocketPtr out = adapter::NewUdpConn(std::move(s));
    co_return out;
  }

  bool fail = false;
  std::optional<Socksaddr> target;  // dialed instead of the destination
  std::function<adapter::StreamPtr(adapter::StreamPtr)> wrap;
  std::vector<Socksaddr> dialed;

 private:
  std::string type_, tag_;
};

// An outbound stream that holds its request back until the first write, and
// keeps every write it is given.
class HeldBack final : public adapter::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    {
      std::lock_guard lock(mu);
      if (writes.empty()) first_data = buf.data();
      writes.emplace_back(buf.begin(), buf.end());
    }
    sent_ = true;
    co_return co_await inner_->Write(buf);
  }
  bool NeedHandshake() const override { return !sent_; }
  bool WriterReplaceable() const override { return sent_; }

  std::mutex mu;
  std::vector<std::string> writes;
  const uint8_t* first_data = nullptr;  // where the first write's bytes were

 private:
  std::atomic<bool> sent_{false};
};

std::string ReadAll(tcp::socket& s) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

class ConnectionManagerTest : public ::testing::Test {
 protected:
  Runtime rt;
  std::shared_ptr<corvane::testing::CaptureLogger> logger =
      std::make_shared<corvane::testing::CaptureLogger>();
  ConnectionManager manager{logger};
  ContextPtr ctx = Context::Background();
};

// Both directions end cleanly: each side sees the other's bytes and its end
// of stream, and the flow ends once, without an error.
TEST_F(ConnectionManagerTest, StreamRelaysBothWaysAndEndsOnce) {
  asio::io_context plain;
  tcp::acceptor server(plain, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClientPair pair(rt.io);
  auto dialer = std::make_shared<TcpDialer>("direct", "out");
  adapter::InboundContext m;
  m.destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), server.local_endpoint().port());
  Ended ended;
  manager.NewConnection(ctx, dialer, pair.conn, m, ended.Callback());
  tcp::socket upstream(plain);
  server.accept(upstream);

  asio::write(pair.client, asio::buffer(std::string("ping")));
  pair.client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadAll(upstream), "ping");
  asio::write(upstream, asio::buffer(std::string("pong")));
  upstream.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadAll(pair.client), "pong");
  EXPECT_FALSE(ended.Wait());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended.Calls(), 1);
}

// A failed dial names the addresses tried and the outbound, ends the flow
// with that error and resets a client that has no protocol to answer in.
TEST_F(ConnectionManagerTest, DialFailureTextAndReset) {
  ClientPair pair(rt.io);
  auto dialer = std::make_shared<TcpDialer>("hysteria2", "game-transport");
  dialer->fail = true;
  adapter::InboundContext m;
  m.destination = Socksaddr::FromFqdn("game.test", 443);
  m.destination_addresses = {*IPAddr::Parse("192.0.2.1"), *IPAddr::Parse("192.0.2.2")};
  Ended ended;
  manager.NewConnection(ctx, dialer, pair.conn, m, ended.Callback());
  Error err = ended.Wait();
  const std::string prefix =
      "open connection to [192.0.2.1,192.0.2.2] using outbound/hysteria2[game-transport]: ";
  EXPECT_EQ(err.Text().substr(0, prefix.size()), prefix) << err.Text();
  EXPECT_EQ(dialer->dialed.size(), 2u);
  char b;
  boost::system::error_code ec;
  pair.client.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::connection_reset);
  // The line is written just after the flow's end is reported.
  bool logged = false;
  for (int i = 0; i < 200 && !logged; i++) {
    for (const auto& line : logger->Texts()) logged |= line.rfind(prefix, 0) == 0;
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
}

adapter::PacketBuffer BufferOf(std::string_view text) {
  auto b = adapter::PacketBuffer::New(text.size(), 0);
  b.Append({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return b;
}

// The held-back request goes out before the copies start: with the bytes the
// client already sent (sent once, from the buffer they were peeked into), or
// empty where the server speaks first.
TEST_F(ConnectionManagerTest, HandshakeKick) {
  struct Case {
    uint16_t port;
    std::string first_write;
  } cases[] = {{8443, "hello"}, {587, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    asio::io_context plain;
    tcp::acceptor server(plain, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ClientPair pair(rt.io);
    auto dialer = std::make_shared<TcpDialer>("socks", "out");
    dialer->target = Socksaddr(*IPAddr::Parse("127.0.0.1"), server.local_endpoint().port());
    std::shared_ptr<HeldBack> held;
    std::mutex held_mu;
    dialer->wrap = [&](adapter::StreamPtr s) {
      std::lock_guard lock(held_mu);
      held = std::make_shared<HeldBack>(s);
      return held;
    };
    adapter::InboundContext m;
    m.destination = Socksaddr::FromFqdn("mail.test", c.port);
    auto conn = std::make_shared<ReplayStream>(pair.conn, BufferOf("hello"));
    const uint8_t* peeked = conn->CachedBytes().data();
    Ended ended;
    manager.NewConnection(ctx, dialer, conn, m, ended.Callback());
    tcp::socket upstream(plain);
    server.accept(upstream);
    asio::write(pair.client, asio::buffer(std::string(" world")));
    pair.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadAll(upstream), "hello world");
    upstream.shutdown(tcp::socket::shutdown_send);
    EXPECT_FALSE(ended.Wait());
    std::lock_guard lock(held_mu);
    ASSERT_TRUE(held);
    std::lock_guard writes_lock(held->mu);
    ASSERT_FALSE(held->writes.empty());
    EXPECT_EQ(held->writes.front(), c.first_write);
    if (!c.first_write.empty()) EXPECT_EQ(held->first_data, peeked) << "the peeked bytes were copied";
  }
}

// Bytes peeked in several reads come back in the order the client sent them,
// ahead of what is still on the connection.
TEST_F(ConnectionManagerTest, PeekedBuffersReplayInOrder) {
  asio::io_context plain;
  tcp::acceptor server(plain, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClientPair pair(rt.io);
  std::vector<adapter::PacketBuffer> peeked;
  peeked.push_back(BufferOf(std::string(100, 'a')));
  peeked.push_back(BufferOf(std::string(80, 'b')));
  auto conn = NewReplayStream(pair.conn, std::move(peeked));
  adapter::InboundContext m;
  m.destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), server.local_endpoint().port());
  Ended ended;
  manager.NewConnection(ctx, std::make_shared<TcpDialer>("direct", "out"), conn, m, ended.Callback());
  tcp::socket upstream(plain);
  server.accept(upstream);
  asio::write(pair.client, asio::buffer(std::string("cc")));
  pair.client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadAll(upstream), std::string(100, 'a') + std::string(80, 'b') + "cc");
  upstream.shutdown(tcp::socket::shutdown_send);
  EXPECT_FALSE(ended.Wait());
}

// A fake outbound stream whose closes are counted.
class CountingStream final : public adapter::Stream {
 public:
  asio::any_io_executor GetExecutor() override { return {}; }
  Error Close() override {
    closes++;
    return Error();
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return adapter::ErrEOF(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Error CloseWrite() override { return Error(); }
  std::atomic<int> closes{0};
};

TEST_F(ConnectionManagerTest, TrackingAndCloseAll) {
  manager.CloseAll();  // nothing tracked: nothing happens
  auto a = std::make_shared<CountingStream>();
  auto b = std::make_shared<CountingStream>();
  auto ta = manager.TrackConn(a);
  auto tb = manager.TrackConn(b);
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_EQ(ta->Upstream(), a);
  ta->Close();
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(manager.Count(), 1);
  manager.CloseAll();
  EXPECT_EQ(b->closes.load(), 1);
  EXPECT_EQ(manager.Count(), 0);
  tb->Close();  // closes again, touches no list
  EXPECT_EQ(b->closes.load(), 2);
  auto tc = manager.TrackConn(std::make_shared<CountingStream>());
  tc.reset();  // dropped without close: off the list
  EXPECT_EQ(manager.Count(), 0);
}

// A client side that keeps datagrams in memory, addressed as the client
// addressed them.
class MemoryPacketConn : public adapter::PacketConn {
 public:
  explicit MemoryPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() override { return ex_; }
  Error Close() override {
    closed = true;
    return Error();
  }
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (closed) co_return adapter::ErrClosed();
      {
        std::lock_guard lock(mu);
        if (!in.empty()) {
          buf.Append({reinterpret_cast<const uint8_t*>(in.front().first.data()), in.front().first.size()});
          auto to = in.front().second;
          in.pop_front();
          co_return to;
        }
      }
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr from) override {
    std::lock_guard lock(mu);
    out.emplace_back(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), from);
    co_return Error();
  }
  std::mutex mu;
  std::deque<std::pair<std::string, Socksaddr>> in, out;
  std::atomic<bool> closed{false};

 private:
  asio::any_io_executor ex_;
};

// A flow whose destination a route option rewrote: the client keeps seeing
// the peer it addressed, and the idle time-out ends the flow once.
TEST_F(ConnectionManagerTest, PacketFlowKeepsAddressedPeerAndTimesOut) {
  asio::io_context plain;
  udp::socket echo(plain, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread echo_thread([&] {
    char buf[2048];
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = echo.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) echo.send_to(asio::buffer(buf, n), from, 0, ec);
  });
  auto client = std::make_shared<MemoryPacketConn>(asio::make_strand(rt.io));
  auto addressed = Socksaddr(*IPAddr::Parse("127.0.0.1"), 9);
  client->in.emplace_back("dgram", addressed);
  adapter::InboundContext m;
  m.destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), echo.local_endpoint().port());
  m.route_original_destination = addressed;
  m.udp_timeout = 300ms;
  Ended ended;
  manager.NewPacketConnection(ctx, std::make_shared<TcpDialer>("direct", "out"), client, m, ended.Callback());
  for (int i = 0; i < 400; i++) {
    std::lock_guard lock(client->mu);
    if (!client->out.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lock(client->mu);
    ASSERT_EQ(client->out.size(), 1u);
    EXPECT_EQ(client->out.front().first, "dgram");
    EXPECT_EQ(client->out.front().second, addressed);
  }
  ended.Wait();
  EXPECT_TRUE(client->closed);
  echo_thread.join();
}

// A client side whose protocol owes its client an answer: it notes what it
// was told; its success answer fails when the test says so.
class AnsweringPacketConn final : public MemoryPacketConn, public adapter::HandshakeConn {
 public:
  using MemoryPacketConn::MemoryPacketConn;
  asio::awaitable<Error> HandshakeSuccess(std::shared_ptr<adapter::Conn> upstream) override {
    std::lock_guard lock(mu);
    told.push_back(upstream ? "success with the remote socket" : "success without a socket");
    co_return success_error;
  }
  asio::awaitable<Error> HandshakeFailure(Error cause) override {
    std::lock_guard lock(mu);
    told.push_back("failure: " + cause.Text());
    co_return Error();
  }
  std::vector<std::string> Told() {
    std::lock_guard lock(mu);
    return told;
  }
  Error success_error;
  std::vector<std::string> told;
};

// The client side hears how its packet flow's set-up went, beneath the
// router's wrappers: a failed listen as its failure answer, the opened socket
// as its success; a failed success answer ends the flow with its error.
TEST_F(ConnectionManagerTest, PacketFlowAnswersTheClientSide) {
  const std::string refused = "listen packet connection using outbound/direct[out]: permission denied";
  struct Case {
    const char* name;
    bool listen_fails;
    const char* success_error;
    std::string told;
    std::string ended;  // empty: the flow goes on until the client closes
  } cases[] = {
      {"listen fails", true, "", "failure: " + refused, refused},
      {"answered", false, "", "success with the remote socket", ""},
      {"answer fails", false, "broken answer", "success with the remote socket", "broken answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<AnsweringPacketConn>(asio::make_strand(rt.io));
    if (*c.success_error) client->success_error = Error::New(c.success_error);
    auto wrapped = NewFakeIPPacketConn(client, *IPAddr::Parse("198.18.0.7"), "game.test");
    auto dialer = std::make_shared<TcpDialer>("direct", "out");
    dialer->fail = c.listen_fails;
    adapter::InboundContext m;
    m.destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), 5000);
    Ended ended;
    manager.NewPacketConnection(ctx, dialer, wrapped, m, ended.Callback());
    if (c.ended.empty()) {
      for (int i = 0; i < 400 && client->Told().empty(); i++) std::this_thread::sleep_for(5ms);
      client->Close();
      ended.Wait();
    } else {
      EXPECT_EQ(ended.Wait().Text(), c.ended);
      EXPECT_TRUE(client->closed);
    }
    EXPECT_EQ(client->Told(), std::vector<std::string>{c.told});
  }
  EXPECT_TRUE(logger->WaitFor("report handshake success: broken answer"));
}

// An outbound that resolves a domain destination itself, and tells which
// address its socket was opened for.
class ResolvingOutbound final : public adapter::Outbound, public dialer::PacketDialerWithDestination {
 public:
  std::string Tag() const override { return "wg"; }
  std::string Type() const override { return "wireguard"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"udp"}; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr, std::string, Socksaddr) override {
    co_return Error::New("not dialed here");
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return Error::New("a domain needs its resolved address");
  }
  dialer::Awaitable<Result<Listened>> ListenPacketWithDestination(ContextPtr, Socksaddr) override {
    udp::socket s(asio::make_strand(co_await asio::this_coro::executor), udp::v4());
    co_return Listened{adapter::NewUdpConn(std::move(s)), *IPAddr::Parse("127.0.0.1")};
  }
};

// A packet flow to a domain through an outbound that resolves it: the answers
// come back from the domain the client addressed, or from the resolved
// address when the flow asks not to have domains unmapped.
TEST_F(ConnectionManagerTest, PacketFlowToADomainTheOutboundResolves) {
  for (bool unmapping_off : {false, true}) {
    SCOPED_TRACE(unmapping_off ? "unmapping off" : "unmapping on");
    asio::io_context plain;
    udp::socket echo(plain, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = echo.local_endpoint().port();
    // A flow that never sends leaves the echo waiting no longer than this.
    timeval limit{5, 0};
    ASSERT_EQ(setsockopt(echo.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::thread echo_thread([&] {
      char buf[2048];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(echo.native_handle(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(echo.native_handle(), buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    auto client = std::make_shared<MemoryPacketConn>(asio::make_strand(rt.io));
    const auto domain = Socksaddr::FromFqdn("echo.test", port);
    client->in.emplace_back("dgram", domain);
    adapter::InboundContext m;
    m.destination = domain;
    m.udp_disable_domain_unmapping = unmapping_off;
    Ended ended;
    manager.NewPacketConnection(ctx, AsDialer(std::make_shared<ResolvingOutbound>()), client, m,
                                ended.Callback());
    for (int i = 0; i < 400; i++) {
      std::lock_guard lock(client->mu);
      if (!client->out.empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    std::optional<Socksaddr> from;
    {
      std::lock_guard lock(client->mu);
      if (!client->out.empty()) from = client->out.front().second;
    }
    EXPECT_EQ(from, unmapping_off ? Socksaddr(*IPAddr::Parse("127.0.0.1"), port) : domain);
    client->Close();
    ended.Wait();
    echo_thread.join();
  }
}

// A client side that ends itself once idle, as a UDP association does.
class SelfTimingPacketConn final : public MemoryPacketConn, public adapter::IdleTimeoutConn {
 public:
  SelfTimingPacketConn(asio::any_io_executor ex, std::chrono::nanoseconds timeout)
      : MemoryPacketConn(std::move(ex)), timeout_(timeout.count()) {}
  void SetTimeout(std::chrono::nanoseconds timeout) override {
    if (timeout.count() > 0 && timeout.count() < timeout_) timeout_ = timeout.count();
  }
  std::chrono::nanoseconds Timeout() const override { return std::chrono::nanoseconds(timeout_.load()); }

 private:
  std::atomic<int64_t> timeout_;
};

// The flow's idle time-out goes to the client side's own, found beneath the
// router's wrappers, and only ever shortens it.
TEST_F(ConnectionManagerTest, PacketFlowUsesTheClientSidesOwnIdleTimeout) {
  struct Case {
    std::chrono::milliseconds own, flow, after;
  } cases[] = {{60000ms, 300ms, 300ms}, {100ms, 300ms, 100ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own.count());
    auto client = std::make_shared<SelfTimingPacketConn>(asio::make_strand(rt.io), c.own);
    std::deque<PeekedPacket> peeked;
    peeked.push_back({BufferOf("first"), Socksaddr(*IPAddr::Parse("127.0.0.1"), 5000)});
    auto wrapped = NewFakeIPPacketConn(NewReplayPacketConn(client, std::move(peeked)),
                                       *IPAddr::Parse("198.18.0.7"), "game.test");
    adapter::InboundContext m;
    m.destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), 5000);
    m.udp_timeout = c.flow;
    Ended ended;
    manager.NewPacketConnection(ctx, std::make_shared<TcpDialer>("direct", "out"), wrapped, m,
                                ended.Callback());
    for (int i = 0; i < 400 && client->Timeout() != c.after; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(client->Timeout(), c.after);
    client->Close();
    ended.Wait();
  }
}

// The failed listen names the outbound and reaches the flow's end.
TEST_F(ConnectionManagerTest, PacketListenFailureText) {
  auto client = std::make_shared<MemoryPacketConn>(asio::make_strand(rt.io));
  auto dialer = std::make_shared<TcpDialer>("hysteria2", "game-transport");
  dialer->fail = true;
  adapter::InboundContext m;
  m.destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), 5000);
  Ended ended;
  manager.NewPacketConnection(ctx, dialer, client, m, ended.Callback());
  EXPECT_EQ(ended.Wait().Text(),
            "listen packet connection using outbound/hysteria2[game-transport]: permission denied");
  EXPECT_TRUE(client->closed);
}

}  // namespace
}  // namespace corvane::route
