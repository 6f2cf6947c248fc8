/*
 * Drives the router over real loopback TCP connections. The test thread plays the client with a
 * blocking socket, while the server end is a stream on the Runtime's io_context, so one side can
 * wait for the other. A RecordingRouter as the inner router shows what was routed and with which
 * metadata; the echo test uses a DirectTestRouter instead, to see replies come back.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "engine/adapter/socket_conn.h"
#include "engine/common/uot/router.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"

namespace corvane::uot {
namespace {

using namespace corvane::testing;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// Records what reaches the wrapped router; packet flows are kept open.
class RecordingRouter : public adapter::ConnectionRouterEx {
 public:
  struct Call {
    std::string form;  // "tcp", "tcp-ex", "packet", "packet-ex"
    adapter::InboundContext metadata;
  };
  Error RouteConnection(ContextPtr, adapter::StreamPtr, adapter::InboundContext m) override {
    Record("tcp", m);
    return Error();
  }
  void RouteConnectionEx(ContextPtr, adapter::StreamPtr, adapter::InboundContext m,
                         adapter::OnClose) override {
    Record("tcp-ex", m);
  }
  Error RoutePacketConnection(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext m) override {
    Record("packet", m);
    keep_.push_back(conn);
    return Error();
  }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext m,
                               adapter::OnClose) override {
    Record("packet-ex", m);
    std::lock_guard lock(mu_);
    keep_.push_back(conn);
  }
  // The Ex form may route on another thread, so this polls for up to 300 * 5 ms = 1.5 s. It
  // returns only the first call, so tests that read several cases need a fresh recorder for each.
  // Expecting no call costs the full wait.
  std::optional<Call> Wait() {
    for (int i = 0; i < 300; i++) {
      {
        std::lock_guard lock(mu_);
        if (!calls_.empty()) return calls_.front();
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  void Record(const char* form, const adapter::InboundContext& m) {
    std::lock_guard lock(mu_);
    calls_.push_back({form, m});
  }
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<adapter::PacketConnPtr> keep_;
};

// A loopback TCP pair: a blocking client socket and the server side as a stream.
struct Pair {
  explicit Pair(Runtime& rt) : client(io) {
    // Port 0 lets the system choose a free port. The client can connect before accept is called
    // because the listening socket already queues connections, so one thread can do both.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acc.local_endpoint());
    timeval tv{3, 0};
    setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // On a strand of an any_io_executor, as the engine's sockets are.
    tcp::socket s(asio::make_strand(asio::any_io_executor(rt.io->get_executor())));
    acc.accept(s);
    server = adapter::NewTcpStream(std::move(s));
  }
  void Send(const Bytes& b) { asio::write(client, asio::buffer(b)); }
  // An error, including end of stream before n bytes, gives an empty vector, so callers check the
  // size of a length field before indexing into it.
  Bytes Read(size_t n) {
    Bytes out(n);
    boost::system::error_code ec;
    asio::read(client, asio::buffer(out), ec);
    if (ec) return {};
    return out;
  }
  // Must stay ahead of client, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::socket client;
  adapter::StreamPtr server;
};

adapter::InboundContext To(Socksaddr destination) {
  adapter::InboundContext m;
  m.source = Socksaddr(*IPAddr::Parse("127.0.0.1"), 40000);
  m.destination = std::move(destination);
  m.inbound = "in";
  return m;
}

class UoTRouterTest : public ::testing::Test {
 protected:
  // Order matters here: router_ is built from inner_ and logger_, so it comes after them, and rt_
  // comes first so that it is destroyed last.
  Runtime rt_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<RecordingRouter> inner_ = std::make_shared<RecordingRouter>();
  std::shared_ptr<adapter::ConnectionRouterEx> router_ = NewRouter(inner_, logger_);
};

TEST_F(UoTRouterTest, VersionTwoRequestsRouteAsUdpInBothForms) {
  struct Case {
    const char* name;
    Request request;
    Bytes raw;  // sent instead of the encoded request when not empty
    std::string want;
    bool connect;
  } cases[] = {
      {"connected ipv4", {true, Socksaddr(*IPAddr::Parse("192.0.2.1"), 53)}, {}, "192.0.2.1:53", true},
      {"free ipv6", {false, Socksaddr(*IPAddr::Parse("2001:db8::1"), 443)}, {}, "[2001:db8::1]:443", false},
      {"connected domain", {true, Socksaddr::FromFqdn("example.com", 8080)}, {}, "example.com:8080", true},
      {"domain that is an address",
       {},
       {1, 3, 7, '1', '.', '2', '.', '3', '.', '4', 0, 80},
       "1.2.3.4:80",
       true},
  };
  for (bool ex : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ex ? " (Ex)" : ""));
      inner_ = std::make_shared<RecordingRouter>();
      router_ = NewRouter(inner_, logger_);
      Pair p(rt_);
      // The request is sent before routing because the blocking form holds up this thread, which
      // is also the client; the bytes wait in the socket until they are read.
      p.Send(c.raw.empty() ? EncodeRequest(c.request) : c.raw);
      auto m = To(Socksaddr::FromFqdn(std::string(kMagicAddress), 1));
      if (ex) {
        router_->RouteConnectionEx(rt_.ctx, p.server, m, adapter::OnClose());
      } else {
        Error err = router_->RouteConnection(rt_.ctx, p.server, m);
        ASSERT_FALSE(err) << err.Text();
      }
      auto call = inner_->Wait();
      ASSERT_TRUE(call);
      EXPECT_EQ(call->form, ex ? "packet-ex" : "packet");
      EXPECT_EQ(call->metadata.destination.String(), c.want);
      EXPECT_EQ(call->metadata.domain, kMagicAddress);
      EXPECT_EQ(call->metadata.inbound, "in");
      std::string line =
          std::string(c.connect ? "inbound UoT connect connection to " : "inbound UoT connection to ") +
          c.want;
      EXPECT_TRUE(logger_->Has(line)) << logger_->All();
    }
  }
}

// The blocking form needs the stream's strand for its read, so called on
// that strand it must refuse at once rather than wait there for ever.
TEST_F(UoTRouterTest, BlockingFormOnTheStreamsOwnStrandRefuses) {
  Pair p(rt_);
  p.Send(EncodeRequest({true, Socksaddr(*IPAddr::Parse("192.0.2.1"), 53)}));
  // Shared with the posted task, so the promise still exists if the test gives up waiting before
  // the task ends.
  auto result = std::make_shared<std::promise<Error>>();
  auto done = result->get_future();
  auto m = To(Socksaddr::FromFqdn(std::string(kMagicAddress), 1));
  asio::post(p.server->GetExecutor(), [router = router_, ctx = rt_.ctx, server = p.server, m, result] {
    result->set_value(router->RouteConnection(ctx, server, m));
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "blocked on the stream's own strand";
  Error err = done.get();
  EXPECT_EQ(err.Text(), "read UoT request: blocking read on the connection's own executor");
  EXPECT_FALSE(inner_->Wait()) << "routed although the request was never read";
}

TEST_F(UoTRouterTest, LegacyNameAndOtherDestinations) {
  // The client sends nothing: the legacy name is routed as a packet flow before any datagram
  // arrives, with its port 443 replaced by 0. The other two keep their destination and stay TCP.
  struct Case {
    const char* name;
    Socksaddr destination;
    std::string form;
    std::string want_destination;
    std::string want_domain;
  } cases[] = {
      {"legacy name", Socksaddr::FromFqdn(std::string(kLegacyMagicAddress), 443), "packet-ex", "0.0.0.0:0",
       std::string(kLegacyMagicAddress)},
      {"other name", Socksaddr::FromFqdn("example.com", 443), "tcp-ex", "example.com:443", ""},
      {"address", Socksaddr(*IPAddr::Parse("192.0.2.1"), 443), "tcp-ex", "192.0.2.1:443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inner_ = std::make_shared<RecordingRouter>();
    router_ = NewRouter(inner_, logger_);
    Pair p(rt_);
    router_->RouteConnectionEx(rt_.ctx, p.server, To(c.destination), adapter::OnClose());
    auto call = inner_->Wait();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->form, c.form);
    EXPECT_EQ(call->metadata.destination.String(), c.want_destination);
    EXPECT_EQ(call->metadata.domain, c.want_domain);
  }
}

TEST_F(UoTRouterTest, BrokenRequestsFail) {
  // Each input stops at a different step. {1, 1, 192, 0} holds the mode, the IPv4 family and two
  // of four octets; {0, 1, 192, 0, 2, 1, 0} has the full address but one port byte. {1, 9} fails
  // on the family itself.
  struct Case {
    const char* name;
    Bytes sent;
    std::string want;
  } cases[] = {
      {"closed before the request", {}, "EOF"},
      {"short ipv4 address", {1, 1, 192, 0}, "read ipv4 address"},
      {"short port", {0, 1, 192, 0, 2, 1, 0}, "read port"},
      {"unknown address family", {1, 9}, "unknown address family: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = To(Socksaddr::FromFqdn(std::string(kMagicAddress), 1));
    {
      Pair p(rt_);
      if (!c.sent.empty()) p.Send(c.sent);
      // Ends only the sending side, so the reader meets end of stream after the bytes above while
      // the client can still receive.
      p.client.shutdown(tcp::socket::shutdown_send);
      Error err = router_->RouteConnection(rt_.ctx, p.server, m);
      EXPECT_TRUE(err.Text().starts_with("read UoT request: ")) << err.Text();
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    }
    {
      Pair p(rt_);
      if (!c.sent.empty()) p.Send(c.sent);
      p.client.shutdown(tcp::socket::shutdown_send);
      std::promise<Error> closed;
      std::atomic<int> calls{0};
      router_->RouteConnectionEx(rt_.ctx, p.server, m, adapter::OnClose([&](Error e) {
                                   // Only the first call sets the promise, as a second set_value
                                   // would throw; the counter, read after a short pause, catches
                                   // extra calls.
                                   if (calls++ == 0) closed.set_value(e);
                                 }));
      auto fut = closed.get_future();
      ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
      Error err = fut.get();
      EXPECT_TRUE(err.Text().starts_with("UoT read request: ")) << err.Text();
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
      EXPECT_TRUE(logger_->WaitFor("process connection from 127.0.0.1:40000: UoT read request: "));
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(calls, 1);
    }
  }
}

// Builds a frame by hand, independent of the code under test. Frame("c0") gives 0, 2, 'c', '0'; an
// address, if given, goes in front, as unconnected mode expects.
Bytes Frame(const std::string& payload, const Bytes& address = {}) {
  Bytes out = address;
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST_F(UoTRouterTest, DatagramsRoundTripThroughTheTestRouter) {
  EchoServers echo;
  auto direct = std::make_shared<DirectTestRouter>(rt_.io);
  router_ = NewRouter(direct, logger_);
  // Datagram form, where 0 means IPv4, unlike the 1 used in requests. A port of 5353 would be
  // written as 20, 233.
  Bytes echo_addr = {
      0, 127, 0, 0, 1, static_cast<uint8_t>(echo.UdpPort() >> 8), static_cast<uint8_t>(echo.UdpPort())};
  constexpr int kBurst = 20;

  // Connected mode: bare length-prefixed payloads. A burst makes the replies
  // contend for the stream.
  {
    Pair p(rt_);
    p.Send(EncodeRequest({true, Socksaddr(*IPAddr::Parse("127.0.0.1"), echo.UdpPort())}));
    router_->RouteConnectionEx(rt_.ctx, p.server, To(Socksaddr::FromFqdn(std::string(kMagicAddress), 1)),
                               adapter::OnClose());
    Bytes burst;
    for (int i = 0; i < kBurst; i++) {
      Bytes f = Frame("c" + std::to_string(i));
      burst.insert(burst.end(), f.begin(), f.end());
    }
    p.Send(burst);
    // Replies may come back in any order, so they are collected in a set; 20 distinct bodies from
    // 20 reads mean that none was repeated.
    std::set<std::string> got;
    for (int i = 0; i < kBurst; i++) {
      Bytes len = p.Read(2);
      ASSERT_EQ(len.size(), 2u) << "reply " << i;
      Bytes body = p.Read(len[0] << 8 | len[1]);
      got.insert(std::string(body.begin(), body.end()));
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kBurst));
  }
  // Free mode (version 1): every datagram names its peer.
  {
    Pair p(rt_);
    router_->RouteConnectionEx(
        rt_.ctx, p.server, To(Socksaddr::FromFqdn(std::string(kLegacyMagicAddress), 1)), adapter::OnClose());
    p.Send(Frame("free", echo_addr));
    // The reply names the echo server as its sender, in the same encoding as the datagram sent, so
    // the address bytes match exactly.
    EXPECT_EQ(p.Read(echo_addr.size()), echo_addr);
    Bytes len = p.Read(2);
    ASSERT_EQ(len.size(), 2u);
    Bytes body = p.Read(len[0] << 8 | len[1]);
    EXPECT_EQ(std::string(body.begin(), body.end()), "free");
  }
}

asio::awaitable<Error> WriteOne(adapter::PacketConnPtr conn, size_t size, Socksaddr to) {
  auto buf = adapter::PacketBuffer::New(size);
  std::memset(buf.Extend(size).data(), 'x', size);
  co_return co_await conn->WritePacket(std::move(buf), to);
}

TEST_F(UoTRouterTest, OversizedDatagramIsRefusedWithoutBreakingTheStream) {
  Pair p(rt_);
  auto conn = NewConn(p.server, true, Socksaddr(*IPAddr::Parse("192.0.2.1"), 53));
  auto to = Socksaddr(*IPAddr::Parse("192.0.2.1"), 53);
  // 70000 exceeds the 65535 that a two-byte length can hold. Waiting with get() works because the
  // coroutine runs on the connection's executor, not on this thread.
  Error big = asio::co_spawn(conn->GetExecutor(), WriteOne(conn, 70000, to), asio::use_future).get();
  EXPECT_TRUE(big);
  Error small = asio::co_spawn(conn->GetExecutor(), WriteOne(conn, 3, to), asio::use_future).get();
  EXPECT_FALSE(small) << small.Text();
  // These are the first bytes the client sees, which shows that the refused datagram left nothing
  // on the stream.
  EXPECT_EQ(p.Read(5), (Bytes{0, 3, 'x', 'x', 'x'}));
}

}  // namespace
}  // namespace corvane::uot
