/*
 * Exercises the direct and block outbounds against real loopback sockets, with fakes standing in
 * for the interface list and the name lookups. A Fixture registers the fakes in a context's
 * service map, and outbounds built from that context find them there. RunCo drives each coroutine
 * to its end on the test's own io_context, so the tests read as straight-line code. Where a peer
 * is needed, it is a blocking socket in the same thread, relying on the kernel to queue
 * connections and datagrams until they are read.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/log/factory.h"
#include "engine/protocol/block/options.h"
#include "engine/protocol/block/outbound.h"
#include "engine/protocol/direct/options.h"
#include "engine/protocol/direct/outbound.h"

namespace corvane::direct {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Blocks until the io_context has no work left, so the references captured by the lambda outlive
// the coroutine. The optional lets T be a type without a default constructor, such as a Result.
template <typename T>
T RunCo(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  // run() leaves the context stopped once it is out of work; without the restart the next RunCo on
  // it would return at once with an empty result.
  io.restart();
  return std::move(*out);
}

// The engine's own adapter sits at 127.77.0.1/16 here, so every address of
// the test stays on loopback.
class FakeNetwork : public dialer::DialerNetworkManager {
 public:
  dialer::NetworkOptions DefaultOptions() const override { return {}; }
  bool AutoDetectInterface() const override { return false; }
  dialer::Control AutoDetectInterfaceFunc() const override { return nullptr; }
  uint32_t AutoRedirectOutputMark() const override { return 0; }
  dialer::InterfaceLookup InterfaceFinder() const override {
    return [](std::string_view name) -> Result<dialer::Interface> {
      // Only this one name resolves, so a test has to put exactly "tun-test" into `mine` for the
      // prefix to be found.
      if (name != "tun-test") return Error::New("no such network interface");
      return dialer::Interface{99, "tun-test", {*Prefix::Parse("127.77.0.1/16")}};
    };
  }
  std::vector<dialer::NetworkInterface> NetworkInterfaces() const override { return {}; }
  std::vector<std::string> MyInterfaces() const override { return mine; }
  int DefaultInterfaceIndex() const override { return 0; }
  // Empty at first, which stands for an engine whose adapter is not known yet. A test fills it
  // before calling Start on the outbound.
  std::vector<std::string> mine;
};

class FakeDNS : public dialer::DialerDNSRouter, public dialer::DialerDNSTransportManager {
 public:
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string domain,
                                                      dialer::DNSQueryOptions) override {
    lookups.push_back(domain);
    auto it = names.find(domain);
    // A name that a test has not listed fails, so no lookup ever leaves the process.
    if (it == names.end()) co_return Error::New("NXDOMAIN");
    co_return it->second;
  }
  std::shared_ptr<adapter::DNSTransport> Transport(const std::string&) const override { return nullptr; }
  std::shared_ptr<adapter::DNSTransport> Default() const override { return nullptr; }
  size_t Count() const override { return 1; }
  std::map<std::string, std::vector<IPAddr>> names;
  std::vector<std::string> lookups;
};

// One context with its services, shared by the outbounds a test creates. The member initialisers
// run before the constructor's body, so network and dns already exist when they are registered.
struct Fixture {
  Fixture() {
    ctx = adapter::ContextWithServiceMap(Context::Background());
    adapter::RegisterService<dialer::DialerNetworkManager>(ctx, network);
    // The same object is registered under two interfaces, once as the router that answers lookups
    // and once as the transport manager.
    adapter::RegisterService<dialer::DialerDNSRouter>(ctx, dns);
    adapter::RegisterService<dialer::DialerDNSTransportManager>(ctx, dns);
  }
  // Records a failure and returns null when creation is refused. EXPECT does not stop the test, so
  // callers assert the pointer before using it.
  std::shared_ptr<Outbound> Make(option::DirectOutboundOptions options = {}) {
    auto out = NewOutbound(ctx, nullptr, logger, "direct", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  adapter::LoggerPtr logger = log::NewNOPFactory()->NewLogger("outbound/direct");
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>();
  ContextPtr ctx;
};

// Creation is checked through the exact error text, and the created outbounds through IsEmpty,
// which later decides whether one may serve as a detour.
TEST(DirectOutbound, CreationRefusalsAndEmptiness) {
  Fixture f;
  struct Case {
    const char* name;
    std::function<void(option::DirectOutboundOptions&)> set;
    std::string error;  // empty: created
    // Compared only when creation succeeds. An option counts by being given, not by its value:
    // udp_fragment set to false already makes the outbound non-empty.
    bool empty;
  };
  const std::vector<Case> cases = {
      {"no options", [](auto&) {}, "", true},
      {"bind_interface only", [](auto& o) { o.dialer.bind_interface = "lo"; }, "", false},
      {"udp_fragment false", [](auto& o) { o.dialer.udp_fragment = false; }, "", false},
      {"detour", [](auto& o) { o.dialer.detour = "proxy"; }, "`detour` is not supported in direct context",
       false},
      {"detour and proxy protocol",
       [](auto& o) {
         // Both refused options are set at once to pin the order of the checks: the detour error
         // has to win over the proxy protocol one.
         o.dialer.detour = "proxy";
         o.proxy_protocol = 1;
       },
       "`detour` is not supported in direct context", false},
      {"proxy protocol", [](auto& o) { o.proxy_protocol = 2; },
       "Proxy Protocol is deprecated and removed in Corvane 1.6.0", false},
      {"routing mark", [](auto& o) { o.dialer.routing_mark.value = 1; },
       "`routing_mark` is only supported on Linux", false},
      {"strategy with fast open",
       [](auto& o) {
         // Fast open alone is enough to clash with a network strategy; none of the bind options
         // named in the message is set here.
         o.dialer.tcp_fast_open = true;
         o.dialer.network_strategy = option::NetworkStrategy::kHybrid;
       },
       "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, `inet6_bind_address` and "
       "`tcp_fast_open`",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::DirectOutboundOptions o;
    c.set(o);
    auto out = NewOutbound(f.ctx, nullptr, f.logger, "direct", o);
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ((*out)->IsEmpty(), c.empty);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().Text(), c.error);
    }
  }
}

TEST(DirectOutbound, RefusesDestinationsInsideTheTunnelRangeByAddressAndByName) {
  Fixture f;
  asio::io_context io;
  // Port 0 lets the kernel choose a free port. Nothing calls accept on either listener: the kernel
  // completes the handshakes into the backlog, which is all a successful dial needs.
  tcp::acceptor own(io, tcp::endpoint(asio::ip::make_address("127.77.0.1"), 0));
  tcp::acceptor outside(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t own_port = own.local_endpoint().port(), out_port = outside.local_endpoint().port();
  // mixed.test has its outside address first and an inside one second, so its case shows that a
  // single inside address refuses the whole name, even though the first could be reached.
  f.dns->names = {{"inside.test", {*IPAddr::Parse("127.77.0.9")}},
                  {"mixed.test", {*IPAddr::Parse("127.0.0.1"), *IPAddr::Parse("127.77.3.3")}},
                  {"outside.test", {*IPAddr::Parse("127.0.0.1")}}};
  auto out = f.Make();
  ASSERT_TRUE(out);

  // Before the adapter is known nothing is refused.
  auto early =
      RunCo(io, out->DialContext(f.ctx, "tcp", *Socksaddr::Parse("127.77.0.1:" + std::to_string(own_port))));
  EXPECT_TRUE(early.ok()) << early.error().Text();

  // The name has to be set before Start, since the outbound collects its adapter addresses there.
  // The early dial above ran without them.
  f.network->mine = {"tun-test"};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that Start
  // succeeded.
  ASSERT_FALSE(out->Start(adapter::StartStatePostStart));
  ASSERT_EQ(out->MyAddresses().size(), 1u);

  struct Case {
    std::string destination;
    std::string network;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"127.77.0.2:" + std::to_string(own_port), "tcp", true},
      {"127.77.0.2:53", "udp", true},
      {"[::ffff:127.77.0.2]:" + std::to_string(own_port), "tcp6", true},
      {"inside.test:" + std::to_string(own_port), "tcp", true},
      {"inside.test:53", "udp", true},
      {"mixed.test:" + std::to_string(out_port), "tcp", true},
      {"127.77.0.1:" + std::to_string(own_port), "tcp", false},  // the adapter's own address
      {"127.0.0.1:" + std::to_string(out_port), "tcp", false},
      {"outside.test:" + std::to_string(out_port), "tcp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.destination);
    auto dest = Socksaddr::Parse(c.destination);
    ASSERT_TRUE(dest);
    auto r = RunCo(io, out->DialContext(f.ctx, c.network, *dest));
    if (c.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "loopback connection to TUN range");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      // An IP destination must come back unchanged as the remote address. The only accepted name,
      // outside.test, must show the address it resolved to, not the name.
      EXPECT_EQ((*r)->RemoteAddr().String(),
                dest->IsIP() ? dest->String() : "127.0.0.1:" + std::to_string(out_port));
      (*r)->Close();
    }
  }
  // The entries that take resolved addresses see the whole list.
  auto listened =
      RunCo(io, out->ListenSerialNetworkPacket(f.ctx, *Socksaddr::Parse("x.test:53"),
                                               {*IPAddr::Parse("127.0.0.1"), *IPAddr::Parse("127.77.1.1")},
                                               std::nullopt, {}, {}, {}));
  ASSERT_FALSE(listened.ok());
  EXPECT_EQ(listened.error().Text(), "loopback connection to TUN range");
  // ListenPacket takes a name as well and has to resolve it before the check, where inside.test
  // gives 127.77.0.9.
  auto packet = RunCo(io, out->ListenPacket(f.ctx, *Socksaddr::Parse("inside.test:53")));
  ASSERT_FALSE(packet.ok());
  EXPECT_EQ(packet.error().Text(), "loopback connection to TUN range");
  // So does an echo the adapter hands over to be forwarded.
  adapter::InboundContext echo;
  // Forwarded echoes carry no usable port, so only the address can decide. The mapped form is
  // tried here too, as this entry point is separate from the dialing ones.
  echo.network = "icmp";
  echo.source = *Socksaddr::Parse("127.77.0.1:7");
  for (const char* to : {"127.77.0.2:0", "[::ffff:127.77.0.2]:0"}) {
    echo.destination = *Socksaddr::Parse(to);
    // The null second argument is enough because the refusal is expected before anything is sent
    // back.
    auto forwarded = out->NewDirectRouteConnection(echo, nullptr, std::chrono::seconds(1));
    ASSERT_FALSE(forwarded.ok()) << to;
    EXPECT_EQ(forwarded.error().Text(), "loopback connection to TUN range") << to;
  }
}

// Sends the same datagram by both UDP routes: a dialed connection with a fixed destination,
// written as a stream, and a packet socket that names the destination on each write.
TEST(DirectOutbound, CarriesTcpAndUdpOnLoopback) {
  Fixture f;
  asio::io_context io;
  auto out = f.Make();
  ASSERT_TRUE(out);
  asio::ip::udp::socket echo(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dest = Socksaddr(FromAsio(echo.local_endpoint().address()), echo.local_endpoint().port());
  auto conn = RunCo(io, out->DialContext(f.ctx, "udp4", dest));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  auto w = RunCo(io, (*conn)->Write(ping));
  ASSERT_TRUE(w.ok());
  char got[8];
  asio::ip::udp::endpoint from;
  // This receive blocks the only thread. It returns because RunCo has already finished the write,
  // and loopback queues the datagram on the socket.
  auto n = echo.receive_from(asio::buffer(got), from);
  EXPECT_EQ(std::string(got, n), "ping");
  (*conn)->Close();

  auto sock = RunCo(io, out->ListenPacket(f.ctx, dest));
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  auto sent = RunCo(io, (*sock)->WriteTo(ping, dest));
  ASSERT_TRUE(sent.ok());
  n = echo.receive_from(asio::buffer(got), from);
  EXPECT_EQ(std::string(got, n), "ping");
  (*sock)->Close();
}

// A dialed TCP stream carries data and knows both of its ends, also once closed.
TEST(DirectOutbound, TcpStreamKnowsBothEnds) {
  Fixture f;
  asio::io_context io;
  auto out = f.Make();
  ASSERT_TRUE(out);
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  char got[8];
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto tcp_dest = Socksaddr(FromAsio(acceptor.local_endpoint().address()), acceptor.local_endpoint().port());
  auto stream = RunCo(io, out->DialContext(f.ctx, "tcp", tcp_dest));
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  // The dial finished before this accept: the kernel had queued the connection in the backlog, so
  // no second thread or coroutine is needed.
  auto peer = acceptor.accept();
  auto w = RunCo(io, (*stream)->Write(ping));
  ASSERT_TRUE(w.ok());
  // Reads exactly the four bytes of ping. With the full eight-byte buffer asio::read would go on
  // waiting for more.
  auto n = asio::read(peer, asio::buffer(got, sizeof(ping)));
  EXPECT_EQ(std::string(got, n), "ping");
  // The peer's remote end is the stream's local end. It is taken before the close, then compared
  // with what the closed stream still reports.
  auto local = Socksaddr(FromAsio(peer.remote_endpoint().address()), peer.remote_endpoint().port());
  (*stream)->Close();
  EXPECT_EQ((*stream)->RemoteAddr(), tcp_dest);
  EXPECT_EQ((*stream)->LocalAddr(), local);
}

// Detours resolve once, through the outbound manager, and keep their error.
TEST(DirectOutbound, DetourToAnEmptyDirectOutboundIsRefused) {
  Fixture f;
  asio::io_context io;
  // The manager creates outbounds by type name, so both the "direct" and the "block" type must be
  // registered before the Create calls.
  auto registry = std::make_shared<adapter::OutboundRegistry>();
  Register(*registry);
  block::Register(*registry);
  auto endpoints =
      std::make_shared<adapter::EndpointManager>(f.logger, std::make_shared<adapter::EndpointRegistry>());
  auto manager = std::make_shared<adapter::OutboundManager>(f.logger, registry, endpoints, "");
  // A dialer with a detour looks the manager up through the context, so it has to be in the
  // service map before such a dialer is used.
  adapter::RegisterService<adapter::OutboundManager>(f.ctx, manager);
  ASSERT_FALSE(manager->Create(f.ctx, nullptr, f.logger, "empty", "direct",
                               std::make_shared<option::DirectOutboundOptions>()));
  auto bound = std::make_shared<option::DirectOutboundOptions>();
  // A bound interface makes this direct outbound non-empty, and so acceptable as a detour where
  // "empty" is not.
  bound->dialer.bind_interface = "lo";
  ASSERT_FALSE(manager->Create(f.ctx, nullptr, f.logger, "bound", "direct", bound));
  ASSERT_FALSE(
      manager->Create(f.ctx, nullptr, f.logger, "deny", "block", std::make_shared<option::StubOptions>()));

  struct Case {
    std::string detour;
    // The legacy DNS flag lifts the refusal of an empty direct outbound: the same "empty" tag
    // fails without it and passes with it.
    bool legacy;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", false, "detour to an empty direct outbound makes no sense"},
      {"empty", true, ""},
      {"bound", false, ""},
      {"deny", false, ""},
      {"nowhere", false, "outbound detour not found: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detour + (c.legacy ? " legacy" : ""));
    dialer::Options o;
    o.Context = f.ctx;
    o.Options.detour = c.detour;
    o.RemoteIsDomain = true;  // no resolver named: the name travels to the detour
    o.LegacyDNSDialer = c.legacy;
    // Creation succeeds even for "nowhere". A missing or empty target shows up only when the
    // detour is resolved.
    auto d = dialer::NewWithOptions(o);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    ASSERT_TRUE(std::dynamic_pointer_cast<dialer::DetourDialer>(*d))
        << "a resolving layer was put over the detour";
    // Resolves the tag now, without dialing. A failure is kept in the dialer, and the dial below
    // must give back an equal error.
    auto err = dialer::InitializeDetour(*d);
    EXPECT_EQ(err.Text(), c.error);
    if (!c.error.empty()) {
      auto r = RunCo(io, (*d)->DialContext(f.ctx, "tcp", *Socksaddr::Parse("127.0.0.1:9")));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error() == err) << "the detour was looked up again";
    }
  }
  // Through the block outbound the dial is refused by it.
  auto via_block = dialer::NewDetour(manager, "deny", false);
  // No InitializeDetour comes first here, so the dial has to resolve the tag by itself before the
  // block outbound can refuse it.
  auto r = RunCo(io, via_block->DialContext(f.ctx, "tcp", *Socksaddr::Parse("127.0.0.1:9")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "operation not permitted");
  // The outbounds hold the context whose map holds their manager; break the
  // cycle as the engine does when it closes.
  EXPECT_FALSE(manager->Close());
  adapter::ServiceMapFromContext(f.ctx)->Unregister<adapter::OutboundManager>(manager);
}

TEST(BlockOutbound, RefusesEverything) {
  asio::io_context io;
  auto logger = log::NewNOPFactory()->NewLogger("outbound/block");
  // A bare background context is enough, since the block outbound needs none of the services the
  // fixture registers.
  auto out = block::New(Context::Background(), nullptr, logger, "block");
  ASSERT_TRUE(out.ok());
  auto tcp = RunCo(io, (*out)->DialContext(Context::Background(), "tcp", *Socksaddr::Parse("127.0.0.1:80")));
  auto udp = RunCo(io, (*out)->ListenPacket(Context::Background(), *Socksaddr::Parse("127.0.0.1:53")));
  ASSERT_FALSE(tcp.ok());
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(tcp.error().Text(), "operation not permitted");
  EXPECT_EQ(udp.error().Text(), "operation not permitted");
}

}  // namespace
}  // namespace corvane::direct
