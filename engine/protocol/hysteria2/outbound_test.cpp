// The "hysteria2" outbound made from configuration text by the engine's own
// registry, dialing our Hysteria2 server on loopback.
#include "engine/protocol/hysteria2/outbound.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/common/bufio/handshake.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/protocol/hysteria2/testing/pair_fixture.h"
#include "engine/testing/coro.h"
#include "engine/vellquic/hysteria/congestion/brutal.h"
#include "engine/vellquic/hysteria2/server.h"
#include "quic/connection.h"
#include "quic/testing/cert.h"
#include "quic/testing/run.h"

namespace corvane::hysteria2 {
namespace {

namespace vh = vellquic::hysteria2;
namespace q = tarvo::quic;
using asio::awaitable;

// Echoes every stream and every UDP session, and notes what each flow named
// as its destination and which connection carried it.
class NotingEcho final : public vh::ServerHandler {
 public:
  // The coroutine takes conn by value, so its own reference keeps the stream alive after this
  // handler returns. Noting comes first, so a flow is on record before its first echo can reach
  // the client.
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr, Socksaddr destination,
                       adapter::OnClose) override {
    Note(ctx, destination);
    asio::co_spawn(conn->GetExecutor(), Streams(conn), asio::detached);
  }
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr, Socksaddr destination,
                             adapter::OnClose) override {
    Note(ctx, destination);
    asio::co_spawn(conn->GetExecutor(), Packets(conn), asio::detached);
  }
  std::set<std::string> Destinations() {
    std::lock_guard lock(mu_);
    return destinations_;
  }
  size_t Connections() {
    std::lock_guard lock(mu_);
    return connections_.size();
  }

 private:
  // The connection pointer serves as an identity only and is never dereferenced, so two flows on
  // one connection leave one entry. The lock is needed by the getters too, since they copy or
  // count the same sets.
  void Note(const ContextPtr& ctx, const Socksaddr& destination) {
    std::lock_guard lock(mu_);
    destinations_.insert(destination.String());
    connections_.insert(vh::ConnectionFromContext(ctx).get());
  }
  static awaitable<void> Streams(adapter::StreamPtr conn) {
    co_await bufio::ReportHandshakeSuccess(conn, nullptr);
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto r = co_await conn->Read(buf);
      // A failed read, the end of the stream included, leaves the loop, and the write side is then
      // closed so that the peer sees an end as well.
      if (!r) break;
      if (!co_await conn->Write(std::span(buf).first(*r))) break;
    }
    conn->CloseWrite();
  }
  static awaitable<void> Packets(adapter::PacketConnPtr conn) {
    for (;;) {
      // A new buffer is needed each round because WritePacket takes the old one by move. The front
      // headroom is the space the connection asks to have kept free before the payload.
      auto buf = adapter::PacketBuffer::New(8192, conn->FrontHeadroom());
      auto from = co_await conn->ReadPacket(buf);
      if (!from) co_return;
      // WritePacket yields an error that tests true on failure, the reverse of the Result tests
      // above. The echo goes out under the address ReadPacket gave, so the client sees its own
      // peer answering.
      if (co_await conn->WritePacket(std::move(buf), *from)) co_return;
    }
  }
  std::mutex mu_;
  std::set<std::string> destinations_;
  std::set<q::QuicConnection*> connections_;
};

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, the pattern repeats only after 256
  // bytes, so a lost or misplaced piece shows in a comparison unless it is shifted by a multiple
  // of 256.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

// One write and the echo read back in full.
awaitable<std::vector<uint8_t>> RoundTrip(adapter::StreamPtr conn, std::vector<uint8_t> data) {
  std::vector<uint8_t> back;
  if (!co_await conn->Write(data)) co_return back;
  std::vector<uint8_t> buf(65536);
  // One echo may arrive in several reads, so the loop counts bytes, not reads. After a failed read
  // the short result is returned as it is, and the caller's comparison with the sent data fails.
  while (back.size() < data.size()) {
    auto r = co_await conn->Read(buf);
    if (!r) break;
    back.insert(back.end(), buf.begin(), buf.begin() + ptrdiff_t(*r));
  }
  co_return back;
}

// The don't-fragment setting of this process's UDP sockets connected to
// `port`, by socket inode.
std::map<std::string, int> PMTUModesOfSocketsTo(uint16_t port) {
  std::map<std::string, int> modes;
  // The inode as key lets a test compare two snapshots and pick out the sockets opened in between.
  for (const auto& s : ConnectedUdpSockets(port)) modes[s.inode] = s.pmtu_mode;
  return modes;
}

class Hysteria2OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry comes out of ctx_, which include::Context has already set up, and the manager
    // is put back into the same context. This happens before a test calls Create, which passes
    // ctx_ on.
    auto manager = std::make_shared<adapter::OutboundManager>(
        nullptr, adapter::LookupService<adapter::OutboundRegistry>(ctx_), nullptr, "");
    adapter::RegisterService<adapter::OutboundManager>(ctx_, manager);
  }
  void TearDown() override {
    // Clients close before the server. The short run of the loop afterwards lets coroutines woken
    // by the closing finish while the objects they use still exist.
    for (auto& out : made_) out->Close();
    if (service_) service_->Close();
    io_.run_for(std::chrono::milliseconds(50));
  }

  // receive_bps: what the server announces it can take.
  void StartServer(uint64_t receive_bps = 0) {
    q::TlsConfig record;
    record.certificate_pem = cert_.cert_pem;
    record.key_pem = cert_.key_pem;
    vh::ServiceOptions o;
    o.TLSConfig = std::make_shared<vellquic::STDServerConfig>(record);
    o.Handler = handler_;
    o.ReceiveBPS = receive_bps;
    service_ = *vh::Service::New(io_.get_executor(), std::move(o));
    // The identity 1 goes with the password "secret", which Element writes into the outbound. The
    // two must stay equal or each dial fails to authenticate.
    service_->UpdateUsers({1}, {"secret"});
    auto socket = q::UdpPacketSocket::Bind(io_.get_executor(), q::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(socket);
    // Binding to port 0 lets the system pick a free port, so the real one is read back here.
    // Element uses port_, so StartServer has to run before it.
    port_ = (*socket)->LocalEndpoint().port();
    // Start returns an error, so false means that the server is listening.
    ASSERT_FALSE(service_->Start(*socket));
  }

  // An outbound element pointed at our server, with `extra` keys added.
  std::string Element(const std::string& extra = "") {
    // The server's own certificate is what the client is told to accept. Going through the JSON
    // library escapes the line breaks of the PEM text, which could not stand raw inside a JSON
    // string.
    nlohmann::json tls = {{"enabled", true}, {"server_name", "localhost"}, {"certificate", cert_.cert_pem}};
    std::string base = R"({"type":"hysteria2","tag":"game-transport","server":"127.0.0.1","server_port":)" +
                       std::to_string(port_) + R"(,"password":"secret","tls":)" + tls.dump();
    // The closing brace is added last, so extra must start with a comma, as in `,"up_mbps":100`,
    // and must leave the object open.
    return base + extra + "}";
  }

  // Takes the same path as a configuration file: parse the text, then let the registry pick the
  // factory by type. Parse errors get a "decode" prefix, which tells them apart from errors raised
  // by NewOutbound. Each success is also kept in made_, so TearDown closes it even if the test
  // stopped early.
  Result<std::shared_ptr<Outbound>> Create(const std::string& element) {
    auto parsed = option::ParseOptions(ctx_, R"({"outbounds":[)" + element + "]}");
    if (!parsed) return Wrap(parsed.error(), "decode");
    const auto& e = parsed->outbounds.at(0);
    auto registry = adapter::LookupService<adapter::OutboundRegistry>(ctx_);
    auto out = registry->CreateOutbound(ctx_, nullptr, nullptr, e.tag, e.type, e.options);
    if (!out) return out.error();
    auto typed = std::dynamic_pointer_cast<Outbound>(*out);
    if (!typed) return Error::New("not the hysteria2 outbound");
    made_.push_back(typed);
    return typed;
  }

  template <typename F>
  void Run(F f) {
    // The expectation is not fatal: after a timeout the checks that follow Run in the test still
    // execute.
    EXPECT_TRUE(q::testing::RunFor(io_, f, std::chrono::seconds(30))) << "timed out";
  }

  // Members are destroyed in reverse order, so the outbounds, the service and the handler all go
  // before the io_context they run on.
  ContextPtr ctx_ = include::Context(corvane::Context::Background());
  asio::io_context io_;
  q::testing::TestCert cert_ = q::testing::MakeTestCert();
  std::shared_ptr<NotingEcho> handler_ = std::make_shared<NotingEcho>();
  std::shared_ptr<vh::Service> service_;
  uint16_t port_ = 443;
  std::vector<std::shared_ptr<Outbound>> made_;
};

// Several rows carry two mistakes at once, and the expected text shows which check comes first.
// The row with TLS off and a bad obfs, for example, must report TLS. No server is started, since
// construction alone decides each row.
TEST_F(Hysteria2OutboundTest, ConstructionChecksItsOptionsInOrder) {
  const std::string tls = R"(,"tls":{"enabled":true,"server_name":"relay.example","insecure":true})";
  struct Case {
    const char* name;
    std::string element;
    std::string want;  // error text, or "created for <networks> after <dependencies>"
  } cases[] = {
      {"no tls", R"({"type":"hysteria2","server":"127.0.0.1","server_port":443})", "TLS required"},
      {"tls off wins over a bad obfs",
       R"({"type":"hysteria2","server":"127.0.0.1","tls":{"enabled":false},"obfs":{"type":"x"}})",
       "TLS required"},
      {"tls record's own error",
       R"({"type":"hysteria2","server":"","tls":{"enabled":true}})", "missing server_name or insecure=true"},
      {"obfs type is case-sensitive",
       R"({"type":"hysteria2","server":"127.0.0.1","obfs":{"type":"Salamander","password":"o"})" + tls + "}",
       "unknown obfs type: Salamander"},
      {"obfs without a type",
       R"({"type":"hysteria2","server":"127.0.0.1","obfs":{"password":"o"})" + tls + "}", "unknown obfs type: "},
      {"obfs password checked before the type",
       R"({"type":"hysteria2","server":"127.0.0.1","obfs":{"type":"nope"})" + tls + "}", "missing obfs password"},
      {"a single port is no range",
       R"({"type":"hysteria2","server":"127.0.0.1","server_ports":"443")" + tls + "}", "bad port range: 443"},
      {"negative rate", R"({"type":"hysteria2","server":"127.0.0.1","up_mbps":-1)" + tls + "}", "decode"},
      {"both networks by default",
       R"({"type":"hysteria2","server":"127.0.0.1","server_port":443,"obfs":{"type":"salamander","password":"o"})" +
           tls + "}",
       "created for tcp udp after"},
      {"hopping over every port",
       R"({"type":"hysteria2","server":"127.0.0.1","server_ports":[":","1000:1001"],"hop_interval":"5s")" +
           tls + "}",
       "created for tcp udp after"},
      // Only a name asks for the engine's resolver, which this context lacks.
      {"a name as server", R"({"type":"hysteria2","server":"relay.example","server_port":443)" + tls + "}",
       "missing DNS transport manager"},
      {"tcp only, behind a detour",
       R"({"type":"hysteria2","server":"127.0.0.1","network":"tcp","detour":"upstream")" + tls + "}",
       "created for tcp after upstream"},
  };
  for (const auto& c : cases) {
    auto out = Create(c.element);
    std::string got;
    if (!out) {
      got = out.error().Text();
      // Decoding errors come from the configuration model; only where matters here.
      if (c.want == "decode") got = got.substr(0, got.find(':'));
    } else {
      // Without a detour the text ends in "after" with no trailing space, and with one it reads
      // "created for tcp after upstream". One string comparison thus covers both lists and their
      // order.
      got = "created for";
      for (const auto& n : (*out)->Network()) got += " " + n;
      got += " after";
      for (const auto& d : (*out)->Dependencies()) got += " " + d;
      EXPECT_EQ((*out)->Type(), "hysteria2");
      // Datagrams are negotiated only when UDP may be carried.
      EXPECT_EQ((*out)->client()->QuicConfig().enable_datagrams, got.find("udp") != std::string::npos) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Hysteria2OutboundTest, ConstructionDialsNothing) {
  StartServer();
  auto out = Create(Element());
  ASSERT_TRUE(out) << out.error().Text();
  // Construction could have queued a dial on the loop without running it. Turning the loop gives
  // such work a chance to show before the two checks.
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ((*out)->client()->CurrentConnection(), nullptr);
  EXPECT_TRUE(PMTUModesOfSocketsTo(port_).empty());
}

TEST_F(Hysteria2OutboundTest, CarriesTcpAndUdpOverOneConnection) {
  // The limit is in bytes per second, while the outbound's up_mbps below is in megabits. The rate
  // check near the end depends on both.
  StartServer(20'000'000);
  auto made = Create(Element(R"(,"up_mbps":100,"down_mbps":50)"));
  ASSERT_TRUE(made) << made.error().Text();
  auto out = *made;
  Run([&]() -> awaitable<void> {
    auto ctx = corvane::Context::Background();
    // A name travels to the server as the name.
    auto tcp = co_await out->DialContext(ctx, "tcp", Socksaddr::FromFqdn("echo.test", 80));
    CO_ASSERT_TRUE(tcp.ok());
    // This is more than the echo's 16384-byte buffer and RoundTrip's 65536-byte one, so the data
    // has to cross in several pieces.
    auto data = Bytes(100000);
    EXPECT_EQ(co_await RoundTrip(*tcp, data), data);
    // The address is from a documentation range and is never contacted: the handler only records
    // it and echoes.
    auto tcp6 = co_await out->DialContext(ctx, "tcp6", Socksaddr(*IPAddr::Parse("2001:db8::1"), 443));
    CO_ASSERT_TRUE(tcp6.ok());
    EXPECT_EQ(co_await RoundTrip(*tcp6, Bytes(10)), Bytes(10));

    // Unconnected: each write names its own peer; sizes past one datagram are split.
    auto socket = co_await out->ListenPacket(ctx, Socksaddr::FromFqdn("game.test", 9000));
    CO_ASSERT_TRUE(socket.ok());
    for (size_t size : {size_t(1), size_t(1200), size_t(4096)}) {
      auto payload = Bytes(size);
      // The port follows the size: 1 gives 9001, 1200 gives 9000 and 4096 gives 9096. Each reply
      // must therefore carry the peer of its own write, not that of the session or of an earlier
      // write.
      auto to = Socksaddr::FromFqdn("game.test", uint16_t(9000 + size % 100));
      auto w = co_await (*socket)->WriteTo(payload, to);
      CO_ASSERT_TRUE(w.ok());
      std::vector<uint8_t> buf(8192);
      auto r = co_await (*socket)->ReadFrom(buf);
      CO_ASSERT_TRUE(r.ok());
      // A payload of 4096 bytes must come back from a single ReadFrom, so the pieces it was split
      // into have been joined again.
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(r->n)), payload) << size;
      EXPECT_EQ(r->from.String(), to.String());
    }
    (*socket)->Close();
    // Connected: the session bound to the destination.
    auto udp = co_await out->DialContext(ctx, "udp4", Socksaddr(*IPAddr::Parse("192.0.2.7"), 53));
    CO_ASSERT_TRUE(udp.ok());
    EXPECT_EQ((*udp)->RemoteAddr().String(), "192.0.2.7:53");
    EXPECT_EQ(co_await RoundTrip(*udp, Bytes(300)), Bytes(300));
    (*udp)->Close();

    // The flow is refused by its network name, so it adds nothing to the destinations checked
    // after the run.
    auto ip = co_await out->DialContext(ctx, "ip", Socksaddr(*IPAddr::Parse("192.0.2.7"), 53));
    CO_ASSERT_TRUE(!ip.ok());
    EXPECT_EQ(ip.error().Text(), "unsupported network: ip");

    // Told our receive rate, the server announces its own; we send at the lower of it and ours.
    auto conn = out->client()->CurrentConnection();
    CO_ASSERT_TRUE(conn != nullptr);
    uint64_t rate = 0;
    // The lambda gets at the connection's internals through Run, and awaiting it makes rate final
    // before the check. If the congestion controller is not a BrutalSender, rate stays 0 and the
    // check fails.
    co_await conn->Run([&rate](q::Connection& c, q::Time) {
      if (auto* b = dynamic_cast<vellquic::hysteria::congestion::BrutalSender*>(c.congestion())) rate = b->Rate();
    });
    // Our 100 megabits are 12,500,000 bytes per second, below the server's 20,000,000, so ours
    // wins.
    EXPECT_EQ(rate, 12'500'000u);
    (*tcp)->Close();
    (*tcp6)->Close();
  });
  EXPECT_EQ(handler_->Connections(), 1u);
  // The unconnected socket appears once, under port 9001. That is the peer of its first write, not
  // the 9000 given to ListenPacket, and the later peers 9000 and 9096 open no flow of their own.
  EXPECT_EQ(handler_->Destinations(), (std::set<std::string>{"echo.test:80", "[2001:db8::1]:443", "game.test:9001",
                                                             "192.0.2.7:53"}));
}

// Game datagrams near the path MTU must still leave when a hop on the way
// has a smaller one, unless the configuration says otherwise.
TEST_F(Hysteria2OutboundTest, FragmentationAllowedUnlessRefused) {
  StartServer();
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "udp_fragment false" : "default");
    auto made = Create(Element(refuse ? R"(,"udp_fragment":false)" : ""));
    ASSERT_TRUE(made) << made.error().Text();
    // Taken before the dial so that a socket already connected to this port is not counted as the
    // new one.
    auto before = PMTUModesOfSocketsTo(port_);
    Run([&]() -> awaitable<void> {
      auto tcp = co_await (*made)->DialContext(corvane::Context::Background(), "tcp",
                                               Socksaddr::FromFqdn("echo.test", 80));
      CO_ASSERT_TRUE(tcp.ok());
      EXPECT_EQ(co_await RoundTrip(*tcp, Bytes(10)), Bytes(10));
      (*tcp)->Close();
    });
    std::vector<int> modes;
    for (const auto& [socket, mode] : PMTUModesOfSocketsTo(port_)) {
      if (!before.count(socket)) modes.push_back(mode);
    }
    ASSERT_EQ(modes.size(), 1u);
    if (refuse) {
      // With IP_PMTUDISC_DO the kernel sets the don't-fragment bit and refuses datagrams larger
      // than the path MTU it knows.
      EXPECT_EQ(modes[0], IP_PMTUDISC_DO);
    } else {
      EXPECT_NE(modes[0], IP_PMTUDISC_DO);
    }
    (*made)->Close();
    // Lets the first round's teardown run before the second outbound is made against the same
    // server.
    io_.run_for(std::chrono::milliseconds(50));
  }
}

TEST_F(Hysteria2OutboundTest, InterfaceChangeAndCloseDropTheConnection) {
  StartServer();
  auto made = Create(Element());
  ASSERT_TRUE(made) << made.error().Text();
  auto out = *made;
  Run([&]() -> awaitable<void> {
    auto ctx = corvane::Context::Background();
    auto dest = Socksaddr::FromFqdn("echo.test", 80);
    auto before = co_await out->DialContext(ctx, "tcp", dest);
    CO_ASSERT_TRUE(before.ok());
    EXPECT_EQ(co_await RoundTrip(*before, Bytes(10)), Bytes(10));
    auto session = co_await out->ListenPacket(ctx, dest);
    CO_ASSERT_TRUE(session.ok());

    // Both kinds of flow are open at this point, so the failing reads below show that a stream and
    // a UDP session both end with the connection.
    out->InterfaceUpdated();
    std::vector<uint8_t> buf(64);
    auto r = co_await (*before)->Read(buf);
    EXPECT_FALSE(r.ok());
    auto p = co_await (*session)->ReadFrom(buf);
    EXPECT_FALSE(p.ok());
    (*before)->Close();
    (*session)->Close();

    // The same outbound is dialed again without being rebuilt. This makes the second connection
    // counted at the end of the test.
    auto after = co_await out->DialContext(ctx, "tcp", dest);
    CO_ASSERT_TRUE(after.ok());
    EXPECT_EQ(co_await RoundTrip(*after, Bytes(10)), Bytes(10));

    // Close returns an error, so false is success. The stream is still open here, and the read
    // after it must fail instead of waiting for data.
    EXPECT_FALSE(out->Close());
    auto closed = co_await (*after)->Read(buf);
    EXPECT_FALSE(closed.ok());
    (*after)->Close();
    EXPECT_EQ(out->client()->CurrentConnection(), nullptr);
  });
  EXPECT_EQ(handler_->Connections(), 2u);
}

TEST_F(Hysteria2OutboundTest, TcpOnlyRefusesUdp) {
  StartServer();
  auto made = Create(Element(R"(,"network":"tcp")"));
  ASSERT_TRUE(made) << made.error().Text();
  Run([&]() -> awaitable<void> {
    auto ctx = corvane::Context::Background();
    auto dest = Socksaddr(*IPAddr::Parse("192.0.2.7"), 53);
    // Both ways to UDP are tried, the unconnected socket and the connected dial, and both must
    // give the same error.
    auto socket = co_await (*made)->ListenPacket(ctx, dest);
    CO_ASSERT_TRUE(!socket.ok());
    EXPECT_EQ(socket.error().Text(), "invalid argument");
    auto udp = co_await (*made)->DialContext(ctx, "udp", dest);
    CO_ASSERT_TRUE(!udp.ok());
    EXPECT_EQ(udp.error().Text(), "invalid argument");
  });
  // Refused before any connection was made.
  EXPECT_EQ(handler_->Connections(), 0u);
  EXPECT_EQ((*made)->client()->CurrentConnection(), nullptr);
}

}  // namespace
}  // namespace corvane::hysteria2
