// The "tun" inbound on a real adapter: the engine and its client share one
// namespace, the server sits in another behind a veth underlay, and the
// client's kernel sockets reach the server through the adapter, the stack
// and a router whose sockets are bound to the underlay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <mutex>
#include <thread>

#include "base/event_loops.h"
#include "engine/adapter/service_map.h"
#include "engine/common/listener/listener.h"
#include "engine/common/tun/packet.h"
#include "engine/common/tun/tcp.h"
#include "engine/protocol/tun/inbound.h"
#include "engine/route/rule/action.h"
#include "engine/route/rule/testing/fakes.h"
#include "engine/testing/logger.h"
#include "engine/testing/option_codec.h"
#include "engine/testing/routers.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::tun {
namespace {

using namespace std::chrono_literals;
using tarvo::platform::testing::NetnsFixture;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr uint16_t kEchoPort = 5001;
constexpr uint16_t kUDPEchoPort = 5002;
constexpr uint16_t kRejectedPort = 5009;
constexpr uint16_t kDroppedPort = 5010;
constexpr const char* kServer4 = "192.0.2.10";
constexpr const char* kServer6 = "2001:db8::10";



// The routing core as far as these tests need it: pre-match refuses two ports
// (one with a reset, one silently) and every flow goes straight to its
// destination through the underlay.
class TunTestRouter : public rule::testing::TestRouter {
 public:
  explicit TunTestRouter(std::shared_ptr<asio::io_context> io) : direct(std::make_shared<testing::DirectTestRouter>(io)) {}
  asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> PreMatch(adapter::InboundContext metadata,
                                                                       adapter::DirectRouteContextPtr,
                                                                       std::chrono::nanoseconds, bool) override {
    prematches++;
    if (metadata.destination.port == kRejectedPort)
      co_return Error(std::make_shared<rule::RejectedError>(rule::ErrResetCause()));
    if (metadata.destination.port == kDroppedPort)
      co_return Error(std::make_shared<rule::RejectedError>(rule::ErrDropCause()));
    co_return adapter::DirectRouteDestinationPtr();
  }
  void RouteConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext m,
                         adapter::OnClose on_close) override {
    if (m.destination.addr == m.source.addr) {
      // Back to the client's own host: nothing to dial from the engine's
      // namespace through the underlay, only the record to keep.
      std::lock_guard lock(mu);
      own_host.push_back(m);
      conn->Close();
      on_close(Error());
      return;
    }
    direct->RouteConnectionEx(ctx, conn, m, on_close);
  }
  void RoutePacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext m,
                               adapter::OnClose on_close) override {
    direct->RoutePacketConnectionEx(ctx, conn, m, on_close);
  }
  std::shared_ptr<testing::DirectTestRouter> direct;
  std::atomic<int> prematches{0};
  std::mutex mu;
  std::vector<adapter::InboundContext> own_host;
};

// Echo servers in the server namespace: TCP (one thread per connection) and
// UDP, on both families.
class EchoServers {
 public:
  explicit EchoServers(const NetnsFixture& ns) {
    ready_ = 0;
    thread_ = std::thread([this, &ns] {
      if (!ns.Join()) {
        Failed("join the server's namespace");
        return;
      }
      boost::system::error_code ec;
      for (const char* ip : {kServer4, kServer6}) {
        auto a = std::make_unique<tcp::acceptor>(io_);
        tcp::endpoint ep(asio::ip::make_address(ip), kEchoPort);
        a->open(ep.protocol(), ec);
        a->set_option(tcp::acceptor::reuse_address(true), ec);
        a->bind(ep, ec);
        a->listen(512, ec);
        if (ec) {
          Failed(std::string("TCP on ") + ip + ": " + ec.message());
          return;
        }
        Accept(a.get());
        acceptors_.push_back(std::move(a));
        auto u = std::make_unique<udp::socket>(io_);
        udp::endpoint uep(asio::ip::make_address(ip), kUDPEchoPort);
        u->open(uep.protocol(), ec);
        u->bind(uep, ec);
        if (ec) {
          Failed(std::string("UDP on ") + ip + ": " + ec.message());
          return;
        }
        Receive(u.get());
        udps_.push_back(std::move(u));
      }
      ready_ = 1;
      io_.run();
    });
    for (int i = 0; i < 200 && ready_ == 0; i++) std::this_thread::sleep_for(10ms);
  }
  ~EchoServers() {
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ready_ == 1; }
  std::string why() const {
    std::lock_guard lock(mu_);
    return why_.empty() ? "not ready in time" : why_;
  }

 private:
  // Echoes on the server's one thread, so thousands of connections cost no
  // thread each.
  struct EchoConn : std::enable_shared_from_this<EchoConn> {
    explicit EchoConn(tcp::socket s) : sock(std::move(s)) {}
    void Read() {
      sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        if (ec) {
          boost::system::error_code e2;
          self->sock.shutdown(tcp::socket::shutdown_send, e2);
          return;
        }
        asio::async_write(self->sock, asio::buffer(self->buf.data(), n),
                          [self](boost::system::error_code ec, size_t) {
                            if (!ec) self->Read();
                          });
      });
    }
    tcp::socket sock;
    std::array<uint8_t, 65536> buf;
  };
  void Accept(tcp::acceptor* a) {
    a->async_accept([this, a](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<EchoConn>(std::move(s))->Read();
      Accept(a);
    });
  }
  void Receive(udp::socket* s) {
    auto buf = std::make_shared<std::vector<uint8_t>>(65536);
    auto from = std::make_shared<udp::endpoint>();
    s->async_receive_from(asio::buffer(*buf), *from, [this, s, buf, from](boost::system::error_code ec, size_t n) {
      if (ec) return;
      boost::system::error_code e2;
      s->send_to(asio::buffer(buf->data(), n), *from, 0, e2);
      Receive(s);
    });
  }

  asio::io_context io_;
  std::atomic<int> ready_{0};
  mutable std::mutex mu_;
  std::string why_;
  void Failed(const std::string& why) {
    std::lock_guard lock(mu_);
    why_ = why;
    ready_ = -1;
  }
  std::thread thread_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<udp::socket>> udps_;
};

class TunNetns : public ::testing::Test {
 protected:
  // The stack the shapes below name.
  virtual std::string StackName() const { return "gvisor"; }

  void SetUp() override {
    if (!engine_.ok() || !server_.ok()) GTEST_SKIP() << "network namespaces unavailable";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    ASSERT_TRUE(engine_.In("ip link add tvup0 type veth peer name tvup0p"));
    ASSERT_TRUE(engine_.In("ip link set tvup0p netns " + server_.name()));
    ASSERT_TRUE(engine_.In("ip addr add 10.99.0.1/24 dev tvup0"));
    ASSERT_TRUE(engine_.In("ip -6 addr add fd99::1/64 dev tvup0 nodad"));
    ASSERT_TRUE(engine_.In("ip link set tvup0 up"));
    ASSERT_TRUE(server_.In("ip addr add 10.99.0.2/24 dev tvup0p"));
    ASSERT_TRUE(server_.In("ip -6 addr add fd99::2/64 dev tvup0p nodad"));
    ASSERT_TRUE(server_.In("ip link set tvup0p up"));
    ASSERT_TRUE(server_.In(std::string("ip addr add ") + kServer4 + "/32 dev lo"));
    // No duplicate detection: a tentative address refuses binds for a moment.
    ASSERT_TRUE(server_.In(std::string("ip -6 addr add ") + kServer6 + "/128 dev lo nodad"));
    ASSERT_TRUE(engine_.In("ip route add default via 10.99.0.2"));
    ASSERT_TRUE(engine_.In("ip -6 route add default via fd99::2"));
    servers_ = std::make_unique<EchoServers>(server_);
    ASSERT_TRUE(servers_->ok()) << servers_->why();

    io_ = std::make_shared<asio::io_context>();
    guard_.emplace(asio::make_work_guard(*io_));
    ctx_ = adapter::ContextWithServiceMap(Context::Background());
    adapter::RegisterService<asio::io_context>(ctx_, io_);
    for (int i = 0; i < 2; i++) {
      threads_.emplace_back([this] {
        if (engine_.Join()) io_->run();
      });
    }
    router_ = std::make_shared<TunTestRouter>(io_);
    router_->direct->bind_interface = "tvup0";
  }

  void TearDown() override {
    if (inbound_) inbound_->Close();
    inbound_.reset();
    if (guard_) {
      guard_.reset();
      // The flows the inbound ended still unwind on the context: stopping it
      // before they have strands their coroutines, and the router's hold the
      // context they run on, so nothing of theirs is ever freed. A context
      // that keeps work long after the close is the fault to report.
      for (int i = 0; i < 3000 && !io_->stopped(); i++) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(io_->stopped()) << "work left on the engine's context 30 s after the inbound closed";
      io_->stop();
    }
    for (auto& t : threads_) t.join();
    if (lanes_) lanes_->Stop();
    servers_.reset();
  }

  // Lanes beside the engine's threads, as the agent runs them; started
  // inside the engine's namespace, so their threads are in it.
  void RunLanes() {
    lanes_ = std::make_unique<tarvo::EventLoops>(1);
    listener::RegisterLanes(ctx_, lanes_->Executors());
    ASSERT_TRUE(engine_.Run([&] { lanes_->Start(); }));
  }

  // Creates and starts the inbound inside the engine's namespace.
  void StartInbound(const std::string& json, ContextPtr ctx = nullptr) {
    option::TunInboundOptions o;
    ASSERT_EQ(option::testing::DecodeText(ctx_, json, o), "");
    if (o.stack == "gvisor") o.stack = StackName();
    auto in = Inbound::New(ctx ? ctx : WithValue(ctx_, windowsPreserveSystemDNSKey, true), router_, logger_,
                           "tarvo-game-tun", o);
    ASSERT_TRUE(in.ok()) << in.error().Text();
    inbound_ = *in;
    Error err;
    ASSERT_TRUE(engine_.Run([&] {
      err = inbound_->Start(adapter::StartStateStart);
      if (!err) err = inbound_->Start(adapter::StartStatePostStart);
    }));
    ASSERT_FALSE(err) << err.Text();
  }

  const StackCounters& Counters() const { return inbound_->TunStack()->Counters(); }

  NetnsFixture engine_;
  NetnsFixture server_;
  std::unique_ptr<EchoServers> servers_;
  // Before the io_context, so it goes after it.
  std::unique_ptr<tarvo::EventLoops> lanes_;
  std::shared_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  ContextPtr ctx_;
  std::shared_ptr<TunTestRouter> router_;
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<Inbound> inbound_;
};

// The same tests on each stack.
class TunNetnsStacks : public TunNetns, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string StackName() const override { return GetParam(); }
};

// The agent's tunnel shape, with the underlay's prefix excluded.
constexpr const char* kAgentShape =
    R"({"interface_name":"Tarvo-KVZR","address":["198.18.42.1/30"],"auto_route":true,"strict_route":false,)"
    R"("stack":"gvisor","mtu":1190,"route_exclude_address":["10.0.0.0/8","127.0.0.0/8","169.254.0.0/16",)"
    R"("172.16.0.0/12","192.168.0.0/16","224.0.0.0/3"]})";

// Both families: IPv6 needs an MTU of at least 1280.
constexpr const char* kDualStack =
    R"({"interface_name":"tvtun6","address":["198.18.42.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,)"
    R"("stack":"gvisor","mtu":1500,"route_exclude_address":["10.0.0.0/8","fd99::/64"]})";

void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Sends `size` pseudo-random bytes to the echo server while reading them back;
// "" when every byte came back in order, else what went wrong.
std::string EchoBulk(const char* ip, size_t size) {
  asio::io_context io;
  auto addr = asio::ip::make_address(ip);
  tcp::socket s(io, addr.is_v4() ? tcp::v4() : tcp::v6());
  SetTimeouts(s.native_handle(), 10);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(addr, kEchoPort), ec);
  if (ec) return "connect: " + ec.message();
  std::vector<uint8_t> data(size);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  int fd = s.native_handle();
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, std::min<size_t>(data.size() - off, 64 * 1024));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<uint8_t> got;
  got.reserve(size);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  if (got.size() != data.size()) return "got " + std::to_string(got.size()) + " of " + std::to_string(size);
  if (got != data) return "bytes differ";
  return "";
}

// One datagram to the UDP echo server and its answer; the error text when
// none came.
std::string UDPEcho(const char* ip, uint16_t port, size_t size) {
  asio::io_context io;
  auto addr = asio::ip::make_address(ip);
  udp::socket s(io, addr.is_v4() ? udp::v4() : udp::v6());
  SetTimeouts(s.native_handle(), 3);
  boost::system::error_code ec;
  s.connect(udp::endpoint(addr, port), ec);
  if (ec) return "connect: " + ec.message();
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13);
  s.send(asio::buffer(data), 0, ec);
  if (ec) return "send: " + ec.message();
  std::vector<uint8_t> buf(65536);
  size_t n = s.receive(asio::buffer(buf), 0, ec);
  if (ec) return ec.message();
  if (n != size || !std::equal(data.begin(), data.end(), buf.begin())) return "wrong answer";
  return "";
}

// A 4 MiB TCP echo, a small UDP echo and one over the MTU both ways
// (fragments), from the client's side of the engine's namespace.
void ExpectEchoes(NetnsFixture& engine) {
  std::string bulk, small, large;
  ASSERT_TRUE(engine.Run([&] {
    bulk = EchoBulk(kServer4, 4 << 20);
    small = UDPEcho(kServer4, kUDPEchoPort, 64);
    large = UDPEcho(kServer4, kUDPEchoPort, 3000);
  }));
  EXPECT_EQ(bulk, "");
  EXPECT_EQ(small, "");
  EXPECT_EQ(large, "");
}

TEST_P(TunNetnsStacks, AgentShapeCarriesTCPAndUDPAndLeavesNothingBehind) {
  StartInbound(kAgentShape);
  EXPECT_EQ(inbound_->TunIf()->Name(), "Tarvo-KVZR");
  EXPECT_TRUE(logger_->Has("started at Tarvo-KVZR")) << logger_->All();
  // The agent keeps the system's DNS: the adapter gets no server of its own.
  EXPECT_FALSE(logger_->Has("set DNS server")) << logger_->All();
  EXPECT_NE(engine_.Output(std::string("ip route get ") + kServer4).find("dev Tarvo-KVZR"), std::string::npos);
  // Excluded prefixes bypass the adapter.
  EXPECT_NE(engine_.Output("ip route get 10.99.0.2").find("dev tvup0"), std::string::npos);
  EXPECT_NE(engine_.Output("ip route get 192.168.1.1").find("dev tvup0"), std::string::npos);
  // The device's own queue of 500 packets overflowed as soon as a few flows
  // sent at once.
  const std::string link = engine_.Output("ip link show Tarvo-KVZR");
  const size_t qlen = link.find("qlen ");
  ASSERT_NE(qlen, std::string::npos) << link;
  EXPECT_GE(std::stoul(link.substr(qlen + 5)), 5000u) << link;

  ExpectEchoes(engine_);
  auto flows = router_->direct->Flows();
  ASSERT_GE(flows.size(), 2u);
  EXPECT_EQ(flows[0].inbound, "tarvo-game-tun");
  EXPECT_EQ(flows[0].inbound_type, "tun");
  EXPECT_EQ(flows[0].destination.String(), std::string(kServer4) + ":" + std::to_string(kEchoPort));
  EXPECT_EQ(flows[0].source.addr.String(), "198.18.42.1");
  EXPECT_TRUE(logger_->Has("inbound connection to 192.0.2.10:5001")) << logger_->All();
  EXPECT_TRUE(logger_->Has("inbound packet connection to 192.0.2.10:5002")) << logger_->All();

  EXPECT_FALSE(inbound_->Close());
  EXPECT_EQ(engine_.Output("ip route show proto static"), "");
  EXPECT_NE(engine_.Output("ip link show Tarvo-KVZR").find("does not exist"), std::string::npos);
}

// With lanes the adapter's device, stack and flows run on one of them, and
// the kernel's TCP connections on the engine's threads: everything still
// goes through both ways, and a close leaves no work behind on either.
TEST_P(TunNetnsStacks, OnALaneAsTheAgentRunsIt) {
  RunLanes();
  // A bulk copy on the lane sends beside it on the engine's threads.
  EXPECT_TRUE(tarvo::Beside(lanes_->at(0)) == asio::any_io_executor(io_->get_executor()));
  StartInbound(kAgentShape);
  ExpectEchoes(engine_);
  EXPECT_GE(router_->direct->Flows().size(), 2u);
  EXPECT_FALSE(inbound_->Close());
  EXPECT_EQ(engine_.Output("ip route show proto static"), "");
}

TEST_P(TunNetnsStacks, BothFamiliesThroughOneAdapter) {
  StartInbound(kDualStack);
  std::string bulk4, bulk6, udp6, large6;
  ASSERT_TRUE(engine_.Run([&] {
    bulk4 = EchoBulk(kServer4, 2 << 20);
    bulk6 = EchoBulk(kServer6, 2 << 20);
    udp6 = UDPEcho(kServer6, kUDPEchoPort, 64);
    large6 = UDPEcho(kServer6, kUDPEchoPort, 4000);
  }));
  EXPECT_EQ(bulk4, "");
  EXPECT_EQ(bulk6, "");
  EXPECT_EQ(udp6, "");
  EXPECT_EQ(large6, "");
}

// With the device's offloads the client's kernel hands the user-space stack
// whole TCP writes, far past the MTU, with their checksums left unfilled, and
// takes the stack's own long writes to cut itself: the bytes still arrive
// intact both ways, far fewer packets than MTU-sized ones carry them, and
// not one checksum is refused.
TEST_F(TunNetns, OffloadedWritesCarryBulkDataIntactBothWays) {
  StartInbound(kDualStack);
  auto counter = [&](const char* name) {
    return std::stoull(engine_.Output(std::string("cat /sys/class/net/tvtun6/statistics/") + name));
  };
  std::string bulk4, bulk6;
  ASSERT_TRUE(engine_.Run([&] {
    bulk4 = EchoBulk(kServer4, 8 << 20);
    bulk6 = EchoBulk(kServer6, 8 << 20);
  }));
  EXPECT_EQ(bulk4, "");
  EXPECT_EQ(bulk6, "");
  // "tx" is towards the stack, "rx" from it. Acknowledgements and the
  // handshakes count too: the average only has to be well past the MTU.
  const uint64_t to_stack = counter("tx_bytes") / std::max<uint64_t>(counter("tx_packets"), 1);
  const uint64_t from_stack = counter("rx_bytes") / std::max<uint64_t>(counter("rx_packets"), 1);
  EXPECT_GT(to_stack, 3000u) << engine_.Output("ip -s link show tvtun6");
  EXPECT_GT(from_stack, 3000u) << engine_.Output("ip -s link show tvtun6");
  EXPECT_EQ(Counters().bad_checksum.load(), 0u);
}

TEST_P(TunNetnsStacks, RefusedFlowsGetResetsOrUnreachablesAndDroppedOnesNothing) {
  StartInbound(kAgentShape);
  int tcp_refused = 0, udp_refused = 0, tcp_dropped = 0;
  std::chrono::milliseconds refused_after{0};
  ASSERT_TRUE(engine_.Run([&] {
    auto connect = [](uint16_t port) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      SetTimeouts(fd, 1);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      inet_pton(AF_INET, kServer4, &sa.sin_addr);
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      int err = rc == 0 ? 0 : errno;
      ::close(fd);
      return err;
    };
    auto t0 = std::chrono::steady_clock::now();
    tcp_refused = connect(kRejectedPort);
    refused_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    tcp_dropped = connect(kDroppedPort);
    std::string u = UDPEcho(kServer4, kRejectedPort, 10);
    udp_refused = u == "Connection refused" ? ECONNREFUSED : -1;
  }));
  EXPECT_EQ(tcp_refused, ECONNREFUSED);
  EXPECT_LT(refused_after, 900ms);  // at once, not after retries
  EXPECT_NE(tcp_dropped, 0);
  EXPECT_NE(tcp_dropped, ECONNREFUSED);
  EXPECT_EQ(udp_refused, ECONNREFUSED);
  EXPECT_TRUE(logger_->Has("reject tcp connection from 198.18.42.1 to 192.0.2.10")) << logger_->All();
  EXPECT_TRUE(logger_->Has("reject udp connection from 198.18.42.1 to 192.0.2.10")) << logger_->All();
  EXPECT_GE(Counters().resets_sent.load(), 1u);
  EXPECT_GE(Counters().unreachable_sent.load(), 1u);
  EXPECT_TRUE(router_->direct->Flows().empty());
}

// Sends echo requests from a raw ICMP socket, as ping does; the replies seen.
int Ping(const char* ip, int count) {
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return -1;
  SetTimeouts(fd, 2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &to.sin_addr);
  int replies = 0;
  for (int seq = 1; seq <= count; ++seq) {
    std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x42, 0x42, 0, static_cast<uint8_t>(seq), 'e', 'c', 'h', 'o'};
    uint16_t c = ChecksumFold(ChecksumAdd(icmp));
    icmp[2] = static_cast<uint8_t>(c >> 8);
    icmp[3] = static_cast<uint8_t>(c);
    ::sendto(fd, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    for (;;) {
      uint8_t buf[1500];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0) break;
      size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) >= ihl + 8 && buf[ihl] == 0 && buf[ihl + 4] == 0x42 && buf[ihl + 7] == seq) {
        ++replies;
        break;
      }
    }
  }
  ::close(fd);
  return replies;
}

TEST_P(TunNetnsStacks, EchoesAnsweredByTheStack) {
  StartInbound(kAgentShape);
  int replies = 0;
  ASSERT_TRUE(engine_.Run([&] { replies = Ping(kServer4, 3); }));
  EXPECT_EQ(replies, 3) << logger_->All();
  EXPECT_GE(router_->prematches.load(), 1);
}

// Packets a client could never send through its own stack, written with a raw
// socket so that they enter the adapter as they are.
TEST_F(TunNetns, MalformedPacketsAndSynFloodsAreDroppedAndCounted) {
  StartInbound(kAgentShape);
  // A queue that holds the whole flood, so every SYN reaches the stack; the
  // stack's growing flows must leave it so: the system drops what is sent
  // while it changes the length.
  ASSERT_TRUE(engine_.In("ip link set Tarvo-KVZR txqueuelen 200000"));
  auto device = [&](const std::string& name) {
    return std::stoull(engine_.Output("cat /sys/class/net/Tarvo-KVZR/statistics/" + name));
  };
  const uint64_t dropped0 = device("tx_dropped");
  const int syns = int(TCPEngine::kMaxHalfOpen) + 200;
  ASSERT_TRUE(engine_.Run([&] {
    int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0);
    auto send = [&](std::vector<uint8_t> pkt) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, kServer4, &to.sin_addr);
      ::sendto(raw, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    auto src = Socksaddr(*IPAddr::Parse("198.18.42.2"), 40000);
    auto dst = Socksaddr(*IPAddr::Parse(kServer4), kUDPEchoPort);
    auto bad = BuildUDP(src, dst, std::vector<uint8_t>(32, 1), 1500, 1)[0];
    bad.back() ^= 0xFF;  // the payload no longer matches its checksum
    send(bad);
    // More SYNs than half-open connections may wait; their answers go nowhere.
    for (int i = 0; i < syns; ++i) {
      std::vector<uint8_t> syn(20, 0);
      uint16_t sport = static_cast<uint16_t>(10000 + i);
      syn[0] = static_cast<uint8_t>(sport >> 8);
      syn[1] = static_cast<uint8_t>(sport);
      syn[2] = kEchoPort >> 8;
      syn[3] = kEchoPort & 0xFF;
      syn[7] = 1;
      syn[12] = 5 << 4;
      syn[13] = 0x02;
      syn[14] = 0xFF;
      syn[15] = 0xFF;
      uint32_t sum = PseudoHeaderSum(src.addr, dst.addr, kProtoTCP, 20);
      uint16_t c = ChecksumFold(ChecksumAdd(syn, sum));
      syn[16] = static_cast<uint8_t>(c >> 8);
      syn[17] = static_cast<uint8_t>(c);
      send(BuildIP(src.addr, dst.addr, kProtoTCP, syn, 0));
      // In bursts, as from a sender that a loaded machine preempts: the
      // stack catches up in the pauses, and its flows grow while more come.
      if (i % 64 == 63) std::this_thread::sleep_for(3ms);
    }
    ::close(raw);
  }));
  // Every SYN is accounted for in the end: seen by the stack (handed to
  // pre-match, or dropped past the cap), or dropped by the system on its way
  // into the adapter, which counts it. Both come however slowly a loaded
  // machine runs the stack; the bound only keeps a fault from hanging the run.
  auto seen = [&] { return router_->prematches.load() + Counters().syn_dropped.load(); };
  auto dropped = [&] { return device("tx_dropped") - dropped0; };
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (seen() + dropped() < uint64_t(syns) && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(dropped(), 0u) << engine_.Output("ip -s link show Tarvo-KVZR");
  EXPECT_EQ(seen(), uint64_t(syns)) << engine_.Output("ip -s link show Tarvo-KVZR");
  EXPECT_EQ(router_->prematches.load(), int(TCPEngine::kMaxHalfOpen));
  EXPECT_EQ(Counters().syn_dropped.load(), 200u);
  EXPECT_GE(Counters().bad_checksum.load(), 1u);
  // The flood takes nothing from real clients beyond the cap.
  std::string small;
  ASSERT_TRUE(engine_.Run([&] { small = UDPEcho(kServer4, kUDPEchoPort, 64); }));
  EXPECT_EQ(small, "");
}

TEST_P(TunNetnsStacks, TwoThousandConnectionsAtOnce) {
  StartInbound(kAgentShape);
  constexpr int kFlows = 2000;
  int echoed = 0;
  std::string failure;
  ASSERT_TRUE(engine_.Run([&] {
    std::vector<int> fds;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, kServer4, &sa.sin_addr);
    for (int i = 0; i < kFlows; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      SetTimeouts(fd, 10);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        failure = "connect " + std::to_string(i) + ": " + std::strerror(errno);
        ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
    // Every connection open at once carries its own message.
    for (size_t i = 0; i < fds.size(); ++i) {
      std::string m = "flow " + std::to_string(i);
      if (::write(fds[i], m.data(), m.size()) != ssize_t(m.size())) failure = "write";
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      std::string m = "flow " + std::to_string(i);
      char buf[64];
      size_t got = 0;
      while (got < m.size()) {
        ssize_t n = ::read(fds[i], buf + got, sizeof(buf) - got);
        if (n <= 0) break;
        got += size_t(n);
      }
      if (std::string(buf, got) == m) ++echoed;
      ::close(fds[i]);
    }
  }));
  EXPECT_EQ(failure, "");
  EXPECT_EQ(echoed, kFlows);
  if (GetParam() == "gvisor") {
    // The user-space stack made room in the device's queue for a burst from
    // each of its flows: past the 7,049 packets its MTU alone asks for.
    const std::string link = engine_.Output("ip link show Tarvo-KVZR");
    const size_t qlen = link.find("qlen ");
    ASSERT_NE(qlen, std::string::npos) << link;
    EXPECT_GE(std::stoul(link.substr(qlen + 5)), uint64_t(kFlows) * 4) << link;
  }
}

TEST_P(TunNetnsStacks, LoopbackAddressesTurnBackToTheClientsOwnHost) {
  StartInbound(R"({"interface_name":"tvtunL","address":["198.18.42.1/30"],"auto_route":true,"stack":"gvisor",)"
               R"("route_address":["203.0.113.0/24"],"loopback_address":["203.0.113.7"]})");
  ASSERT_TRUE(engine_.Run([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    SetTimeouts(fd, 2);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, "203.0.113.7", &sa.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::close(fd);
  }));
  adapter::InboundContext flow;
  for (int i = 0; i < 200 && flow.destination.port == 0; i++) {
    {
      std::lock_guard lock(router_->mu);
      if (!router_->own_host.empty()) flow = router_->own_host[0];
    }
    if (flow.destination.port == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(router_->direct->Flows().empty());
  EXPECT_EQ(flow.destination.String(), "198.18.42.1:" + std::to_string(kEchoPort));
  EXPECT_EQ(flow.source.addr.String(), "198.18.42.1");
}

TEST_F(TunNetns, RuleSetPrefixesJoinTheRoutesAndTheAdapterIsTheEnginesOwn) {
  auto network = std::make_shared<rule::testing::TestNetwork>();
  adapter::RegisterService<adapter::NetworkManager>(ctx_, network);
  auto geo = std::make_shared<rule::testing::IPRuleSet>("geo", std::vector<const char*>{"198.51.100.0/24"});
  auto names = std::make_shared<rule::testing::IPRuleSet>("names", std::vector<const char*>{});
  router_->sets["geo"] = geo;
  router_->sets["names"] = names;
  StartInbound(R"({"interface_name":"tvtunR","address":["198.18.42.1/30"],"auto_route":true,"stack":"gvisor",)"
               R"("route_address":["203.0.113.0/24"],"route_address_set":["geo"],)"
               R"("route_exclude_address_set":["names"]})",
               ctx_);
  std::string routes = engine_.Output("ip route show dev tvtunR proto static");
  EXPECT_NE(routes.find("203.0.113.0/24"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.51.100.0/24"), std::string::npos) << routes;
  EXPECT_EQ(std::count(routes.begin(), routes.end(), '\n'), 2) << routes;
  // The settings handed to the stack keep the configured routes only.
  EXPECT_EQ(inbound_->TunOptions().inet4_route_address.size(), 1u);
  EXPECT_TRUE(logger_->Has("route_address_set: no destination IP CIDR rules found in rule-set: names"))
      << logger_->All();
  EXPECT_EQ(geo->refs, 1);
  EXPECT_EQ(names->refs, 1);
  EXPECT_EQ(network->mine, std::vector<std::string>{"tvtunR"});
  // DNS hijacking is on here; with no system resolver to take the adapter's
  // server, a warning says so and the start goes on.
  if (::access("/run/systemd/resolve", F_OK) != 0) {
    EXPECT_TRUE(logger_->Has("set DNS server of tvtunR: ")) << logger_->All();
  }
  EXPECT_FALSE(inbound_->Close());
  EXPECT_TRUE(network->mine.empty());
}

TEST_F(TunNetns, StartRefusalsAndDefaultName) {
  option::TunInboundOptions o;
  ASSERT_EQ(option::testing::DecodeText(ctx_, R"({"address":["198.18.42.1/30"],"stack":"quantum"})", o), "");
  auto in = Inbound::New(ctx_, router_, logger_, "t", o);
  ASSERT_TRUE(in.ok());
  Error err;
  std::string name;
  ASSERT_TRUE(engine_.Run([&] {
    ASSERT_TRUE(engine_.In("ip tuntap add dev tun0 mode tun"));
    ASSERT_TRUE(engine_.In("ip tuntap add dev tun3 mode tun"));
    err = (*in)->Start(adapter::StartStateStart);
    name = (*in)->TunOptions().name;
  }));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unknown stack: quantum");
  EXPECT_EQ(name, "tun4");
  EXPECT_FALSE((*in)->Close());

  option::TunInboundOptions bad;
  ASSERT_EQ(option::testing::DecodeText(ctx_, R"({"interface_name":"a-name-of-16-byt","stack":"gvisor"})", bad), "");
  auto in2 = Inbound::New(ctx_, router_, logger_, "t2", bad);
  ASSERT_TRUE(in2.ok());
  ASSERT_TRUE(engine_.Run([&] { err = (*in2)->Start(adapter::StartStateStart); }));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "configure tun interface: interface name too long: a-name-of-16-byt (at most 15 bytes)");
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunNetnsStacks, ::testing::Values("gvisor", "system", "mixed"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corvane::tun
