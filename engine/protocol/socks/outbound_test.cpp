/*
 * Runs the SOCKS client outbound over loopback, both against the project's own inbound and against
 * scripted servers that answer with fixed bytes. The fixture starts one inbound open to anyone and
 * one that demands a user; a test then builds an outbound, dials or listens through it and
 * exchanges data with an echo server. The outbound's coroutines run on the runtime's executor
 * while the test thread waits for their result. The router records the flows the inbounds hand it,
 * so a test can compare the destination that was routed with the one that was dialed.
 */
#include "engine/protocol/socks/outbound.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/adapter/service_map.h"
#include "engine/protocol/socks/inbound.h"
#include "engine/testing/coro.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/outbound.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"

namespace corvane::socks {
namespace {

using namespace corvane::testing;
using udp = asio::ip::udp;
using U8 = std::vector<uint8_t>;

Socksaddr Loopback(uint16_t port, const char* ip = "127.0.0.1") {
  return Socksaddr(*IPAddr::Parse(ip), port);
}

class SocksOutboundTest : public ::testing::Test {
 protected:
  // The DNS stub is registered in the context before an outbound is made from it, so names that
  // the outbound resolves itself are looked up in dns_.
  void SetUp() override {
    adapter::RegisterService<dialer::DialerDNSRouter>(rt_.ctx, dns_);
    open_ = StartInbound({});
    // The colon is plain data: the server reads "alice" and "pa:ss" each behind its own length
    // byte (5 and 5), so nothing is split at a separator.
    locked_ = StartInbound({{"alice", "pa:ss"}});
  }
  void TearDown() override {
    for (auto& in : inbounds_) in->Close();
  }
  // Returns the port that was bound. The options set none, so it is read back from the listener,
  // which works only after Start. An empty user list gives an inbound that accepts clients without
  // credentials.
  uint16_t StartInbound(std::vector<std::pair<std::string, std::string>> users) {
    SocksInboundOptions o;
    o.listen.listen = *IPAddr::Parse("127.0.0.1");
    for (auto& [u, p] : users) {
      User user;
      user.username = u;
      user.password = p;
      o.users.push_back(user);
    }
    auto in = Inbound::New(rt_.ctx, router_, inbound_log_, "socks-in", o);
    EXPECT_TRUE(in) << in.error().Text();
    // Kept before Start runs, so that TearDown closes the inbound even when starting it fails.
    inbounds_.push_back(*in);
    // An Error is true when it holds a failure, so false means started.
    EXPECT_FALSE((*in)->Start(adapter::StartStateStart));
    return (*in)->GetListener()->TCPAddr().port;
  }
  // A negative uot leaves udp_over_tcp unset, and UDP then uses an association; 1 or 2 turns it on
  // with that protocol version. The Result is handed back unchecked because an unknown version is
  // expected to fail here.
  Result<std::shared_ptr<Outbound>> Make(Socksaddr server, std::string version, std::string user = "",
                                         std::string password = "", int uot = -1) {
    SOCKSOutboundOptions o;
    o.server.server = server.addr.String();
    o.server.server_port = server.port;
    o.version = std::move(version);
    o.username = std::move(user);
    o.password = std::move(password);
    if (uot >= 0) {
      o.udp_over_tcp.emplace();
      o.udp_over_tcp->enabled = true;
      o.udp_over_tcp->version = static_cast<uint8_t>(uot);
    }
    return NewOutbound(rt_.ctx, nullptr, log_, "socks-out", o);
  }
  // Blocks the test thread until the dial coroutine ends, so it must not be called from the
  // executor itself. A null ctx stands for the runtime's context; the cancellation test passes a
  // derived one.
  Result<adapter::StreamPtr> Dial(Outbound& out, std::string network, Socksaddr destination,
                                  ContextPtr ctx = nullptr) {
    return Await(rt_.io->get_executor(),
                 out.DialContext(ctx ? ctx : rt_.ctx, std::move(network), destination));
  }
  Result<adapter::DatagramSocketPtr> Listen(Outbound& out, Socksaddr destination) {
    return Await(rt_.io->get_executor(), out.ListenPacket(rt_.ctx, destination));
  }

  // Declared first and so destroyed last: the router holds its io context and the inbounds were
  // built from its ctx.
  Runtime rt_;
  EchoServers echo_;
  std::shared_ptr<FixedDNS> dns_ = std::make_shared<FixedDNS>();
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  // Separate from log_, so that a line found in log_ was written by the outbound.
  std::shared_ptr<CaptureLogger> inbound_log_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<DirectTestRouter> router_ = std::make_shared<DirectTestRouter>(rt_.io);
  std::vector<std::shared_ptr<Inbound>> inbounds_;
  uint16_t open_ = 0, locked_ = 0;
};

// Every version reaches the destination through our own inbound; the
// inbound sees the destination as the client should have sent it.
TEST_F(SocksOutboundTest, ConnectThroughOwnInbound) {
  // Only this name is in the table. The 4a and 5 cases dial "localhost", which the stub would
  // answer with NXDOMAIN, so they pass only if the name travels to the server unresolved.
  dns_->names["echo.test"] = {*IPAddr::Parse("127.0.0.1")};
  uint16_t port = echo_.TcpPort();
  struct Case {
    const char* version;
    bool locked;
    Socksaddr destination;
    std::string seen;  // the destination the inbound routed
  } cases[] = {
      {"4", false, Loopback(port), Loopback(port).String()},
      // SOCKS4 has no names: the outbound resolves them.
      {"4", false, Socksaddr::FromFqdn("echo.test", port), Loopback(port).String()},
      {"4a", false, Socksaddr::FromFqdn("localhost", port), "localhost:" + std::to_string(port)},
      {"5", false, Loopback(port), Loopback(port).String()},
      {"5", false, Socksaddr::FromFqdn("localhost", port), "localhost:" + std::to_string(port)},
      {"5", true, Loopback(port), Loopback(port).String()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.destination.String() + (c.locked ? " with user" : ""));
    auto out =
        c.locked ? Make(Loopback(locked_), c.version, "alice", "pa:ss") : Make(Loopback(open_), c.version);
    ASSERT_TRUE(out) << out.error().Text();
    auto conn = Dial(**out, "tcp", c.destination);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto got = Exchange(*conn, "hello through socks " + std::string(c.version));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "hello through socks " + std::string(c.version));
    (*conn)->Close();
    // The router is shared by the cases, so the newest flow is this one's. It is recorded by now,
    // since the echo could not have answered before the flow was routed.
    auto flows = router_->Flows();
    ASSERT_FALSE(flows.empty());
    EXPECT_EQ(flows.back().destination.String(), c.seen);
    // The inbound without users never sets the flow's user, which leaves it empty.
    EXPECT_EQ(flows.back().user, c.locked ? "alice" : "");
  }
  EXPECT_TRUE(log_->Has("outbound connection to 127.0.0.1:" + std::to_string(port)));
}

// UDP goes by association or over one TCP stream, as a socket that names
// every peer or as a stream bound to one.
TEST_F(SocksOutboundTest, UdpThroughOwnInbound) {
  Socksaddr echo = Loopback(echo_.UdpPort());
  // -1 is a plain UDP association; 1 and 2 are the versions of UDP over TCP.
  for (int uot : {-1, 1, 2}) {
    SCOPED_TRACE("udp over tcp " + std::to_string(uot));
    auto out = Make(Loopback(locked_), "5", "alice", "pa:ss", uot);
    ASSERT_TRUE(out) << out.error().Text();

    auto socket = Listen(**out, echo);
    ASSERT_TRUE(socket) << socket.error().Text();
    // Both datagrams use one socket, so the second shows that the association or stream outlives
    // the first answer. Its 1400 bytes must come back as a single datagram.
    for (const std::string& msg : std::vector<std::string>{"first datagram", std::string(1400, 'x')}) {
      auto got = Exchange(*socket, msg, echo);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->payload, msg);
      // The sender must be the echo server named in the packet's header, not the relay from which
      // the bytes arrived.
      EXPECT_EQ(got->from.String(), echo.String());
    }
    (*socket)->Close();

    // Here the peer is fixed by the dial, so the exchange passes no address.
    auto stream = Dial(**out, "udp", echo);
    ASSERT_TRUE(stream) << stream.error().Text();
    auto got = Exchange(*stream, "connected datagram");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "connected datagram");
    (*stream)->Close();
  }
  // The log spans the three rounds: a hit shows that some round wrote the line, not that each one
  // did.
  EXPECT_TRUE(log_->Has("outbound UoT packet connection to " + echo.String()));
  EXPECT_TRUE(log_->Has("outbound UoT connect packet connection to " + echo.String()));
}

// A SOCKS4 name resolving to several addresses: each is tried in turn.
TEST_F(SocksOutboundTest, Socks4TriesEveryResolvedAddress) {
  uint16_t port = echo_.TcpPort();
  // Nothing listens on 127.0.0.3, so the server refuses the first request.
  dns_->names["two.test"] = {*IPAddr::Parse("127.0.0.3"), *IPAddr::Parse("127.0.0.1")};
  auto out = Make(Loopback(open_), "4");
  ASSERT_TRUE(out);
  auto conn = Dial(**out, "tcp", Socksaddr::FromFqdn("two.test", port));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto got = Exchange(*conn, "second address");
  EXPECT_TRUE(got && *got == "second address");
  (*conn)->Close();
  auto flows = router_->Flows();
  // A refused SOCKS4 request uses up its connection, so the second address takes a new one and the
  // inbound routes two flows, in the order of the lookup's answer.
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].destination.String(), Loopback(port, "127.0.0.3").String());
  EXPECT_EQ(flows[1].destination.String(), Loopback(port).String());

  // The same outbound dials again with the table emptied. NXDOMAIN shows that it kept no earlier
  // answer and passes the lookup's error on unchanged.
  dns_->names.clear();
  auto missing = Dial(**out, "tcp", Socksaddr::FromFqdn("two.test", port));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "NXDOMAIN");
}

// Refusals end the dial with the server's answer in the error, never a hang.
TEST_F(SocksOutboundTest, Refusals) {
  // Scripted servers: each reads the greeting and answers as named.
  ScriptedServer closes_after_greeting([](asio::ip::tcp::socket& s) { ScriptedServer::Read(s, 3); });
  // Without a user the greeting is 3 bytes: version 5, one method, method 0. Drain then holds the
  // connection open until the client leaves, so the client fails on the answer and not on a close.
  ScriptedServer no_method([](asio::ip::tcp::socket& s) {
    ScriptedServer::Read(s, 3);
    ScriptedServer::Write(s, {5, 0xFF});
    ScriptedServer::Drain(s);
  });
  ScriptedServer rejects5([](asio::ip::tcp::socket& s) {
    ScriptedServer::Read(s, 3);
    ScriptedServer::Write(s, {5, 0});
    // An IPv4 request is 3 bytes of header, 1 of address type, 4 of address and 2 of port, 10 in
    // all.
    ScriptedServer::Read(s, 10);
    ScriptedServer::Write(s, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
    ScriptedServer::Drain(s);
  });
  ScriptedServer rejects4([](asio::ip::tcp::socket& s) {
    // The 8 fixed bytes and the single zero that ends an empty user ID.
    ScriptedServer::Read(s, 9);
    ScriptedServer::Write(s, {0, 91, 0, 0, 0, 0, 0, 0});
    ScriptedServer::Drain(s);
  });
  ScriptedServer short_reply([](asio::ip::tcp::socket& s) {
    ScriptedServer::Read(s, 3);
    ScriptedServer::Write(s, {5, 0});
    ScriptedServer::Read(s, 10);
    // Type 1 promises four address bytes but only one follows. The script returns without Drain,
    // so the connection closes and the client meets EOF inside the address.
    ScriptedServer::Write(s, {5, 0, 0, 1, 127});
  });

  // A live echo server, so a failed dial cannot be blamed on an unreachable destination.
  Socksaddr dest = Loopback(echo_.TcpPort());
  struct Case {
    const char* name;
    Socksaddr server;
    const char* version;
    std::string user, password;
    const char* network;
    std::string error;
  } cases[] = {
      {"wrong password", Loopback(locked_), "5", "alice", "nope", "tcp",
       "socks5: incorrect user name or password"},
      {"no user for a server that insists", Loopback(locked_), "5", "", "", "tcp",
       "socks5: unsupported auth method: 255"},
      {"scripted 05 FF", no_method.Address(), "5", "", "", "tcp", "socks5: unsupported auth method: 255"},
      {"request rejected", rejects5.Address(), "5", "", "", "tcp", "socks5: request rejected, code=5"},
      {"socks4 rejected", rejects4.Address(), "4", "", "", "tcp", "socks4: request rejected, code= 91"},
      {"closed after the greeting", closes_after_greeting.Address(), "5", "", "", "tcp", "EOF"},
      {"reply cut short", short_reply.Address(), "5", "", "", "tcp", "read ipv4 address: EOF"},
      {"socks4 udp", Loopback(open_), "4", "", "", "udp", "socks4: udp unsupported"},
      {"socks4a udp", Loopback(open_), "4a", "", "", "udp", "socks4: udp unsupported"},
      {"socks4 user too long", Loopback(open_), "4", std::string(256, 'u'), "", "tcp", "username too long"},
      {"unknown network", Loopback(open_), "5", "", "", "icmp", "unknown network: icmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building succeeds in each row, even with a 256-character user or an unknown network: those
    // are reported by the dial.
    auto out = Make(c.server, c.version, c.user, c.password);
    ASSERT_TRUE(out) << out.error().Text();
    auto conn = Dial(**out, c.network, dest);
    ASSERT_FALSE(conn);
    // The text is compared whole, including the blank in "code= 91".
    EXPECT_EQ(conn.error().Text(), c.error);
    // The password never reaches an error.
    if (!c.password.empty()) {
      EXPECT_EQ(conn.error().Text().find(c.password), std::string::npos);
    }
  }

  // ListenPacket has to refuse UDP by itself, since it does not pass through the dial checked
  // above.
  auto four = Make(Loopback(open_), "4");
  ASSERT_TRUE(four);
  auto listened = Listen(**four, Loopback(echo_.UdpPort()));
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().Text(), "socks4: udp unsupported");

  // An unknown version, by contrast, already fails when the outbound is built.
  auto bad = Make(Loopback(open_), "6");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown socks version: 6");

  // A network the outbound cannot serve is refused when read, not left to
  // fail every flow later.
  for (const char* network : {R"("TCP")", R"(["tcp", "quic"])", R"(7)"}) {
    SCOPED_TRACE(network);
    SOCKSOutboundOptions o;
    // network is spliced in as JSON text, so its quotes and brackets are part of the value.
    auto json = JsonValue::parse(std::string(R"({"server": "127.0.0.1", "network": )") + network + "}");
    // True means an error was returned: names are case-sensitive, one unknown entry spoils the
    // whole list, and a number is no network.
    EXPECT_TRUE(option::DecodeFields(rt_.ctx, json, o));
  }
  for (auto [network, want] : {std::pair{R"("udp")", "udp"}, std::pair{R"(["tcp", "udp"])", "tcp\nudp"}}) {
    SOCKSOutboundOptions o;
    auto json = JsonValue::parse(std::string(R"({"server": "127.0.0.1", "network": )") + network + "}");
    ASSERT_FALSE(option::DecodeFields(rt_.ctx, json, o));
    // A list is stored as one string joined by newlines.
    EXPECT_EQ(o.network.value, want);
  }
}

// A server that answers UDP ASSOCIATE with 0.0.0.0 relays on its own
// address; closing the control connection ends the association.
TEST_F(SocksOutboundTest, UnspecifiedRelayAddressAndControlClose) {
  // Everything on 127.0.0.2: datagrams sent to 0.0.0.0 (the local host's
  // 127.0.0.1) would never reach the relay.
  asio::io_context io;
  udp::socket relay(io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  // Read before the threads start, because the server's script puts it in its reply.
  uint16_t relay_port = relay.local_endpoint().port();
  std::thread echo([&] {
    // Echo one datagram as it came: its header names the destination, which
    // is what a reply from that peer carries.
    char buf[2048];
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = relay.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) relay.send_to(asio::buffer(buf, n), from, 0, ec);
  });
  ScriptedServer server(
      [relay_port](asio::ip::tcp::socket& s) {
        ScriptedServer::Read(s, 3);
        ScriptedServer::Write(s, {5, 0});
        ScriptedServer::Read(s, 10);
        // The port goes high byte first: 5000 (0x1388) would be sent as 0x13, 0x88.
        ScriptedServer::Write(s, {5, 0, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(relay_port >> 8),
                                  static_cast<uint8_t>(relay_port)});
        // Leaves time for the first exchange; when the script returns, the control connection is
        // closed.
        std::this_thread::sleep_for(300ms);
      },
      "127.0.0.2");
  auto out = Make(server.Address(), "5");
  ASSERT_TRUE(out);
  auto socket = Listen(**out, Loopback(9));
  ASSERT_TRUE(socket) << socket.error().Text();
  // The stub has no entry for this name, so it must travel in the datagram's header as it is and
  // come back the same way.
  Socksaddr peer = Socksaddr::FromFqdn("peer.test", 4242);
  auto got = Exchange(*socket, "via the server's address", peer);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->payload, "via the server's address");
  EXPECT_EQ(got->from.String(), peer.String());
  // The relay has answered its one datagram, so nothing can answer the next exchange.
  echo.join();

  // The server closes the control connection: the pending read ends.
  auto start = std::chrono::steady_clock::now();
  auto after = Exchange(*socket, "after close", peer);
  EXPECT_FALSE(after);
  // "no answer" is what Exchange reports when its own 5 s wait runs out, which would mean the read
  // had hung. The 4 s bound below stays under that wait.
  EXPECT_NE(after.error().Text(), "no answer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// The caller's context ending while the server says nothing ends the dial
// with the context's error.
TEST_F(SocksOutboundTest, CanceledContextEndsHandshake) {
  // Swallows the greeting and never replies.
  ScriptedServer silent([](asio::ip::tcp::socket& s) { ScriptedServer::Drain(s); });
  auto out = Make(silent.Address(), "5");
  ASSERT_TRUE(out);
  // The lambda must pass ctx on: without it Dial falls back to the runtime's context, which the
  // cancel does not reach. The helper allows 4 s, less than the 5 s after which Drain gives up, so
  // the server's close cannot pass for the cancellation.
  ExpectCancelEndsDial(rt_.ctx,
                       [&](ContextPtr ctx) { return Dial(**out, "tcp", Loopback(echo_.TcpPort()), ctx); });
}

}  // namespace
}  // namespace corvane::socks
