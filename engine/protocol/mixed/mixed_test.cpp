#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <thread>

#include "base/event_loops.h"
#include "base/strand.h"
#include "engine/common/listener/listener.h"
#include "engine/protocol/mixed/inbound.h"
#include "engine/testing/base.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"
#include "engine/testing/socks5_association.h"
#include "engine/testing/streams.h"

namespace corvane::mixed {
namespace {

using namespace corvane::testing;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Bytes = std::vector<uint8_t>;

class MixedTest : public ::testing::Test {
 protected:
  // Starts an inbound and points Dial() at it.
  void Start(std::vector<std::pair<std::string, std::string>> users = {},
             std::chrono::seconds udp_timeout = 0s,
             std::shared_ptr<adapter::ConnectionRouterEx> router = nullptr) {
    HTTPMixedInboundOptions o;
    o.listen.listen = *IPAddr::Parse("127.0.0.1");
    o.listen.udp_timeout.value = udp_timeout;
    for (auto& [u, p] : users) {
      common::User user;
      user.username = u;
      user.password = p;
      o.users.push_back(user);
    }
    auto in = Inbound::New(rt_.ctx, router ? router : router_, logger_, "mixed-in", o);
    ASSERT_TRUE(in) << in.error().Text();
    inbounds_.push_back(*in);
    ASSERT_FALSE((*in)->Start(adapter::StartStateStart));
    port_ = (*in)->GetListener()->TCPAddr().port;
  }
  void TearDown() override {
    for (auto& in : inbounds_) in->Close();
  }

  // A blocking client socket with a receive timeout.
  tcp::socket Dial() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    timeval tv{2, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return s;
  }
  static void Send(tcp::socket& s, const Bytes& b) { asio::write(s, asio::buffer(b)); }
  // Everything until the peer closes (or the timeout).
  static Bytes ReadAll(tcp::socket& s) {
    Bytes out;
    uint8_t buf[4096];
    boost::system::error_code ec;
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  static Bytes ReadN(tcp::socket& s, size_t n) {
    Bytes out(n);
    boost::system::error_code ec;
    asio::read(s, asio::buffer(out), ec);
    if (ec) out.clear();
    return out;
  }
  static Bytes Connect5(uint16_t port, Bytes addr = {1, 127, 0, 0, 1}) {
    Bytes b{5, 1, 0};
    b.insert(b.end(), addr.begin(), addr.end());
    b.push_back(static_cast<uint8_t>(port >> 8));
    b.push_back(static_cast<uint8_t>(port));
    return b;
  }

  // Before the runtime, so it goes after it: the runtime's queued work may
  // hold the lanes' objects.
  std::unique_ptr<tarvo::EventLoops> lanes_;
  Runtime rt_;
  asio::io_context io_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<DirectTestRouter> router_ = std::make_shared<DirectTestRouter>(rt_.io);
  std::vector<std::shared_ptr<Inbound>> inbounds_;
  uint16_t port_ = 0;
  EchoServers echo_;
};

// Each malformed or refused handshake gets the protocol's answer, ends the
// connection and logs the reason without the password.
TEST_F(MixedTest, RefusedHandshakes) {
  struct Case {
    const char* name;
    bool users;
    Bytes send;
    Bytes reply_prefix;
    const char* log;
  };
  Bytes oversized_id{4, 1, 0, 80, 127, 0, 0, 1};
  oversized_id.insert(oversized_id.end(), 300, 'a');
  oversized_id.push_back(0);
  const Case cases[] = {
      {"no acceptable method", true, {5, 1, 0}, {5, 0xFF}, "socks5: no acceptable authentication method"},
      {"method list without none", false, {5, 1, 2}, {5, 0xFF}, "no acceptable authentication method"},
      {"wrong password",
       true,
       {5, 1, 2, 1, 1, 'u', 6, 's', 'e', 'c', 'r', 'e', 'X'},
       {5, 2, 1, 1},
       "socks5: authentication failed, username=u"},
      {"unknown user",
       true,
       {5, 1, 2, 1, 1, 'x', 1, 'p'},
       {5, 2, 1, 1},
       "socks5: authentication failed, username=x"},
      {"bad auth version",
       true,
       {5, 1, 2, 2, 1, 'u', 1, 'p'},
       {5, 2},
       "excepted password request version 1, got 2"},
      {"bad request version",
       false,
       {5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1, 0, 80},
       {5, 0},
       "expected socks version 5, got 4"},
      {"socks5 bind",
       false,
       {5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80},
       {5, 0, 5, 7},
       "socks5: unsupported command 2"},
      {"bad address type", false, {5, 1, 0, 5, 1, 0, 9}, {5, 0}, "unknown address family: 9"},
      {"socks4 bind",
       false,
       {4, 2, 0, 80, 127, 0, 0, 1, 0},
       {0, 91, 0, 0, 0, 0, 0, 0},
       "socks4: unsupported command 2"},
      {"socks4 unknown user",
       true,
       {4, 1, 0, 80, 127, 0, 0, 1, 'x', 0},
       {0, 91},
       "socks4: authentication failed, username=x"},
      {"socks4 oversized id", false, oversized_id, {}, "string too long"},
      {"http without credentials", true,
       Bytes{'G', 'E', 'T', ' ', 'h', 't', 't', 'p', ':', '/',  '/',  'a',  '/',
             ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'},
       Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '7'},
       "http: authentication failed, no Proxy-Authorization header"},
  };
  Start();
  uint16_t open_port = port_;
  Start({{"u", "secret"}, {"u", "other"}, {"s4", ""}});
  uint16_t users_port = port_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = c.users ? users_port : open_port;
    auto s = Dial();
    Send(s, c.send);
    Bytes got = ReadAll(s);
    ASSERT_GE(got.size(), c.reply_prefix.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + c.reply_prefix.size()), c.reply_prefix);
    EXPECT_TRUE(logger_->WaitFor(c.log)) << logger_->All();
  }
  EXPECT_FALSE(logger_->Has("secreX")) << "a password reached the log";
  EXPECT_TRUE(router_->Flows().empty());
}

// SOCKS5 CONNECT with a second password of a user, then SOCKS4 with a user
// ID: bytes flow both ways and the flow record names inbound, user and
// destination; the success reply carries the outbound's local address.
TEST_F(MixedTest, ConnectFlows) {
  Start({{"u", "secret"}, {"u", "other"}, {"s4", ""}});
  {
    auto s = Dial();
    Bytes hello{5, 1, 2, 1, 1, 'u', 5, 'o', 't', 'h', 'e', 'r'};
    Bytes req = Connect5(echo_.TcpPort());
    hello.insert(hello.end(), req.begin(), req.end());
    Send(s, hello);
    EXPECT_EQ(ReadN(s, 4), (Bytes{5, 2, 1, 0}));
    Bytes reply = ReadN(s, 10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
    EXPECT_NE(reply[8] << 8 | reply[9], 0);
    Send(s, {'p', 'i', 'n', 'g'});
    EXPECT_EQ(ReadN(s, 4), (Bytes{'p', 'i', 'n', 'g'}));
  }
  {
    auto s = Dial();
    uint16_t p = echo_.TcpPort();
    Send(s, {4, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p), 127, 0, 0, 1, 's', '4', 0});
    Bytes reply = ReadN(s, 8);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], 90);
    Send(s, {'x'});
    EXPECT_EQ(ReadN(s, 1), (Bytes{'x'}));
  }
  auto flows = router_->Flows();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].inbound, "mixed-in");
  EXPECT_EQ(flows[0].inbound_type, "mixed");
  EXPECT_EQ(flows[0].user, "u");
  EXPECT_EQ(flows[0].destination.String(), "127.0.0.1:" + std::to_string(echo_.TcpPort()));
  EXPECT_EQ(flows[0].source.addr.String(), "127.0.0.1");
  EXPECT_EQ(flows[1].user, "s4");
  EXPECT_TRUE(logger_->Has("[u] inbound connection to 127.0.0.1:")) << logger_->All();
}

// Without a user table a SOCKS4 user ID is only a label: it names no user.
TEST_F(MixedTest, Socks4IdIsNotALogin) {
  Start();
  auto s = Dial();
  uint16_t p = echo_.TcpPort();
  Send(s, {4, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p), 127, 0, 0, 1, 'r', 'o', 'o', 't', 0});
  EXPECT_EQ(ReadN(s, 8)[1], 90);
  auto flows = router_->Flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].user, "");
}

// A refused target gives the reply code of the cause and the zero address.
TEST_F(MixedTest, ConnectFailureReplyCodes) {
  Start();
  uint16_t closed = FreePort();
  auto s = Dial();
  Bytes b{5, 1, 0};
  Bytes req = Connect5(closed);
  b.insert(b.end(), req.begin(), req.end());
  Send(s, b);
  EXPECT_EQ(ReadN(s, 2), (Bytes{5, 0}));
  EXPECT_EQ(ReadAll(s), (Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
}

using Associate = Socks5Association;

// The association echoes through the router, answers with the remote's
// address, drops datagrams from other hosts and fragments, and ends with its
// control connection.
TEST_F(MixedTest, UdpAssociate) {
  Start();
  Associate a(io_, Dial());
  Bytes reply = a.Open();
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 10), (Bytes{5, 0, 5, 0, 0, 1, 127, 0, 0, 1}));
  EXPECT_NE(a.relay_.port(), 0);
  uint16_t echo = echo_.UdpPort();
  a.Send(Associate::Datagram(echo, "one"));
  EXPECT_EQ(a.Receive(), Associate::Datagram(echo, "one"));
  a.Send(Associate::Datagram(echo, "two"));
  EXPECT_EQ(a.Receive(), Associate::Datagram(echo, "two"));

  udp::socket stranger(io_, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  a.SendFrom(stranger, Associate::Datagram(echo, "intruder"));
  a.Send(Associate::Datagram(echo, "frag", 1));
  a.Send(Associate::Datagram(echo, "three"));
  EXPECT_EQ(a.Receive(), Associate::Datagram(echo, "three"));
  EXPECT_TRUE(a.Receive().empty()) << "a stranger's datagram or a fragment was relayed";

  auto flows = router_->Flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].destination.port, echo);
  EXPECT_EQ(flows[0].inbound_type, "mixed");

  a.control_.close();
  std::this_thread::sleep_for(200ms);
  a.Send(Associate::Datagram(echo, "late"));
  EXPECT_TRUE(a.Receive().empty());
}

// A burst that waits on the association's socket, longer than one receive
// takes, is relayed whole and in order, with the strangers' datagrams and
// fragments inside it dropped; replies then follow the client to a new port.
TEST_F(MixedTest, UdpAssociateBurst) {
  Start();
  Associate a(io_, Dial());
  ASSERT_EQ(a.Open().size(), 12u);
  uint16_t echo = echo_.UdpPort();
  udp::socket stranger(io_, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  // Compared as text, so a failure reads.
  auto text = [](const Bytes& d) { return std::string(d.begin(), d.end()); };
  std::vector<std::string> want;
  for (int i = 0; i < 40; i++) {
    Bytes d = Associate::Datagram(echo, "burst " + std::to_string(i));
    a.Send(d);
    want.push_back(text(d));
    if (i % 7 == 3) a.SendFrom(stranger, Associate::Datagram(echo, "intruder"));
    if (i % 5 == 1) a.Send(Associate::Datagram(echo, "frag", 2));
  }
  std::vector<std::string> got;
  for (Bytes d = a.Receive(); !d.empty(); d = a.Receive()) got.push_back(text(d));
  EXPECT_EQ(got, want);

  udp::socket moved(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{0, 500000};
  setsockopt(moved.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  a.SendFrom(moved, Associate::Datagram(echo, "new port"));
  Bytes buf(2048);
  boost::system::error_code ec;
  size_t n = moved.receive(asio::buffer(buf), 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  buf.resize(n);
  EXPECT_EQ(buf, Associate::Datagram(echo, "new port"));
}

// Datagrams either way keep an association past "udp_timeout"; once they stop
// it ends within that time, and its control connection with it.
TEST_F(MixedTest, UdpAssociateIdleTimeout) {
  Start({}, 2s);
  Associate a(io_, Dial());
  ASSERT_EQ(a.Open().size(), 12u);
  uint16_t echo = echo_.UdpPort();
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - begin < 3s; i++) {
    Bytes d = Associate::Datagram(echo, "alive " + std::to_string(i));
    a.Send(d);
    ASSERT_EQ(a.Receive(), d) << "after " << i << " round trips";
    std::this_thread::sleep_for(200ms);
  }
  auto quiet = std::chrono::steady_clock::now();
  timeval tv{6, 0};
  setsockopt(a.control_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  uint8_t b[1];
  boost::system::error_code ec;
  a.control_.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  auto idle = std::chrono::steady_clock::now() - quiet;
  EXPECT_GE(idle, 1500ms);
  EXPECT_LT(idle, 5s);
}

// A routing step may shorten an association's idle time-out, never lengthen it.
TEST_F(MixedTest, UdpAssociateRouteShortensIdleTimeout) {
  struct Case {
    const char* name;
    std::chrono::seconds inbound, route;
  };
  const Case cases[] = {{"shortened", 60s, 1s}, {"not lengthened", 1s, 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({}, c.inbound);
    router_->udp_timeout = c.route;
    Associate a(io_, Dial());
    ASSERT_EQ(a.Open().size(), 12u);
    Bytes d = Associate::Datagram(echo_.UdpPort(), "once");
    a.Send(d);
    ASSERT_EQ(a.Receive(), d);
    auto quiet = std::chrono::steady_clock::now();
    timeval tv{6, 0};
    setsockopt(a.control_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t b[1];
    boost::system::error_code ec;
    a.control_.read_some(asio::buffer(b), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_LT(std::chrono::steady_clock::now() - quiet, 5s);
  }
}

// No first datagram within "udp_timeout": the association and its control
// connection close.
TEST_F(MixedTest, UdpAssociateFirstPacketTimeout) {
  Start({}, 1s);
  Associate a(io_, Dial());
  ASSERT_EQ(a.Open().size(), 12u);
  EXPECT_TRUE(logger_->WaitFor("socks5: read first packet", 4s)) << logger_->All();
  EXPECT_TRUE(ReadAll(a.control_).empty());
}

// Hands the association to the test instead of relaying it.
// Carries packet flows as the direct router does, after noting where each
// connection's work runs: the thread, and whether that is its own strand.
class PlacementRouter : public DirectTestRouter {
 public:
  using DirectTestRouter::DirectTestRouter;
  struct Placement {
    std::thread::id thread;
    bool on_strand = false;
  };
  void RoutePacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) override {
    auto ex = conn->GetExecutor();
    asio::post(ex, [this, ex] {
      std::lock_guard lock(mu_);
      placements_.push_back({std::this_thread::get_id(), tarvo::RunningInStrandOf(ex)});
    });
    DirectTestRouter::RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata),
                                              std::move(on_close));
  }
  std::vector<Placement> Placements() {
    std::lock_guard lock(mu_);
    return placements_;
  }

 private:
  std::mutex mu_;
  std::vector<Placement> placements_;
};

// Where the program registered lanes, each association runs on a strand of
// the next lane in turn, so its datagrams and the flows that answer them stay
// on one thread; with none, on a strand of the engine's io_context. Both
// carry datagrams alike.
TEST_F(MixedTest, UdpAssociationsTakeTheLanesInTurn) {
  for (size_t lanes : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(std::to_string(lanes) + " lanes");
    std::set<std::thread::id> allowed;
    if (lanes > 0) {
      lanes_ = std::make_unique<tarvo::EventLoops>(lanes);
      lanes_->Start();
      listener::RegisterLanes(rt_.ctx, lanes_->Executors());
      for (auto& t : lanes_->threads()) allowed.insert(t.get_id());
    } else {
      for (auto& t : rt_.threads) allowed.insert(t.get_id());
    }
    auto router = std::make_shared<PlacementRouter>(rt_.io);
    Start({}, 0s, router);
    uint16_t echo = echo_.UdpPort();
    constexpr size_t kAssociations = 4;
    std::vector<std::unique_ptr<Associate>> open;
    for (size_t i = 0; i < kAssociations; i++) {
      open.push_back(std::make_unique<Associate>(io_, Dial()));
      ASSERT_EQ(open.back()->Open().size(), 12u);
      std::string payload = "association " + std::to_string(i);
      open.back()->Send(Associate::Datagram(echo, payload));
      EXPECT_EQ(open.back()->Receive(2000), Associate::Datagram(echo, payload));
    }
    auto placements = router->Placements();
    ASSERT_EQ(placements.size(), kAssociations);
    std::set<std::thread::id> used;
    for (const auto& p : placements) {
      EXPECT_TRUE(p.on_strand);
      EXPECT_TRUE(allowed.count(p.thread)) << "an association ran off its lanes";
      used.insert(p.thread);
    }
    // In turn: four associations over two lanes take both.
    if (lanes > 0) {
      EXPECT_EQ(used.size(), lanes);
    }
    open.clear();
    for (auto& in : inbounds_) in->Close();
    inbounds_.clear();
  }
}

class HoldingRouter : public FlowRecorder {
 public:
  void RouteConnectionEx(ContextPtr, adapter::StreamPtr conn, adapter::InboundContext,
                         adapter::OnClose on_close) override {
    conn->Close();
    on_close(Error::New("not served"));
  }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) override {
    {
      std::lock_guard lock(mu_);
      conn_ = std::move(conn);
      on_close_ = std::move(on_close);
    }
    Record(metadata);
  }
  adapter::PacketConnPtr Conn() {
    std::lock_guard lock(mu_);
    return conn_;
  }
  ~HoldingRouter() override {
    if (on_close_) on_close_(Error());
  }

 private:
  std::mutex mu_;
  adapter::PacketConnPtr conn_;
  adapter::OnClose on_close_;
};

// One ReadPacket as text: the payload, or the kind of error that ended it.
asio::awaitable<std::string> ReadText(adapter::PacketConnPtr conn) {
  auto buf = adapter::PacketBuffer::New();
  auto r = co_await conn->ReadPacket(buf);
  if (r) co_return std::string(buf.data(), buf.data() + buf.size());
  if (r.error().Is(adapter::ErrOperationCanceled())) co_return "canceled";
  if (r.error().Is(adapter::ErrDeadline())) co_return "deadline";
  if (r.error().Is(adapter::ErrClosed())) co_return "closed";
  co_return "error: " + r.error().Text();
}

// A read that waits on the association ends by its reader's cancellation,
// by its deadline and by Close, each with its own error, and the association
// reads on after the first two.
TEST_F(MixedTest, UdpAssociateWaitingReadEnds) {
  auto holder = std::make_shared<HoldingRouter>();
  Start({}, 0s, holder);
  Associate a(io_, Dial());
  ASSERT_EQ(a.Open().size(), 12u);
  uint16_t echo = echo_.UdpPort();
  a.Send(Associate::Datagram(echo, "first"));
  ASSERT_TRUE(holder->WaitFlows(1));
  auto conn = holder->Conn();
  ASSERT_TRUE(conn);
  auto ex = conn->GetExecutor();
  auto read = [&](asio::cancellation_signal& cancel) {
    return asio::co_spawn(ex, ReadText(conn), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  };
  auto finish = [](std::future<std::string>& f) {
    return f.wait_for(3s) == std::future_status::ready ? f.get() : std::string("still waiting");
  };
  asio::cancellation_signal unused;
  auto first = read(unused);
  EXPECT_EQ(finish(first), "first");

  struct Case {
    const char* name;
    std::function<void(asio::cancellation_signal&)> end;  // ends the waiting read
    const char* want;
  };
  const Case cases[] = {
      {"own cancellation",
       [&](asio::cancellation_signal& cancel) {
         asio::post(ex, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
       },
       "canceled"},
      {"deadline", [&](asio::cancellation_signal&) { conn->SetReadDeadline(adapter::Clock::now()); },
       "deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::cancellation_signal cancel;
    auto waiting = read(cancel);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    c.end(cancel);
    EXPECT_EQ(finish(waiting), c.want);
    conn->SetReadDeadline(std::nullopt);
    std::string next = std::string("after ") + c.name;
    a.Send(Associate::Datagram(echo, next));
    auto after = read(unused);
    EXPECT_EQ(finish(after), next);
  }

  auto waiting = read(unused);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  conn->Close();
  EXPECT_EQ(finish(waiting), "closed");
}

// HTTP CONNECT answers 200 at once and then carries bytes, including those
// sent right behind the request.
TEST_F(MixedTest, HttpConnect) {
  Start();
  auto s = Dial();
  std::string req =
      "CONNECT 127.0.0.1:" + std::to_string(echo_.TcpPort()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly";
  Send(s, Bytes(req.begin(), req.end()));
  std::string want = "HTTP/1.1 200 Connection established\r\n\r\nearly";
  Bytes got = ReadN(s, want.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
}

// A CONNECT target without a port: only a URL naming https or wss means 443.
TEST_F(MixedTest, HttpConnectDefaultPort) {
  Start();
  struct Case {
    const char* target;
    const char* destination;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:80"},          {"[::1]", "[::1]:80"},
      {"https://127.0.0.2", "127.0.0.2:443"}, {"WSS://127.0.0.3/path", "127.0.0.3:443"},
      {"http://127.0.0.4", "127.0.0.4:80"},   {"127.0.0.5:8443", "127.0.0.5:8443"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].target);
    auto s = Dial();
    std::string req = std::string("CONNECT ") + cases[i].target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    Send(s, Bytes(req.begin(), req.end()));
    std::string want = "HTTP/1.1 200 Connection established\r\n\r\n";
    Bytes got = ReadN(s, want.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    ASSERT_TRUE(router_->WaitFlows(i + 1));
    EXPECT_EQ(router_->Flows()[i].destination.String(), cases[i].destination);
  }
}

}  // namespace
}  // namespace corvane::mixed
