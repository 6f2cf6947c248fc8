/*
 * Exercises dialer construction rules, the TCP dial path, Fast Open streams and the
 * domain-resolving layer, using loopback sockets and an in-memory DNS instead of a network.
 * Coroutines are driven to completion by RunUntilDone on a test's own io_context; handlers queued
 * by Server or co_spawn advance just while that context runs, so the poll, run_for and restart
 * calls between steps belong to what is tested. FakeDNS is registered in a service-map context
 * under two interfaces, which is how NewWithOptions finds it, and afterwards shows which names and
 * transports were asked for. Many checks compare whole error texts, so rewording a message breaks
 * them.
 */
#include "engine/common/dialer/dialer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <map>

#include "engine/adapter/conn.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/socket.h"
#include "engine/experimental/deprecated/deprecated.h"
#include "engine/testing/coro.h"

namespace corvane::dialer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using corvane::testing::RunUntilDone;

// Returns a view, not a copy, so the characters must outlive the write that uses them. The callers
// pass string literals, which live for the whole program.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DefaultDialer, ConstructionRefusals) {
  struct Case {
    const char* name;
    // Applied to freshly defaulted options, so a row states just the settings that differ from the
    // defaults.
    std::function<void(option::DialerOptions&)> set;
    std::string physical;
    std::string error;  // empty: built
  };
  const std::string conflict =
      "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, `inet6_bind_address` and "
      "`tcp_fast_open`";
  const std::vector<Case> cases = {
      {"empty", [](auto&) {}, "", ""},
      {"routing mark", [](auto& o) { o.routing_mark.value = 1; }, "",
       "`routing_mark` is only supported on Linux"},
      {"bind address no port", [](auto& o) { o.bind_address_no_port = true; }, "",
       "`bind_address_no_port` is only supported on Linux"},
      {"fast open with strategy",
       [](auto& o) {
         o.tcp_fast_open = true;
         o.network_strategy = option::NetworkStrategy::kFallback;
       },
       "", conflict},
      {"fast open with types and delay",
       [](auto& o) {
         // The counterpart of the row above: interface types and a delay without an explicit
         // strategy do not clash with Fast Open, so this one must build.
         o.tcp_fast_open = true;
         o.network_type = {option::InterfaceType::kWIFI};
         o.fallback_delay = 1s;
       },
       "", ""},
      {"bind interface with bare types",
       [](auto& o) {
         // No strategy is set here, yet a bare interface type is enough to clash with a bound
         // interface. The expected text is the shared one, which speaks of `network_strategy`.
         o.bind_interface = "lo";
         o.network_type = {option::InterfaceType::kEthernet};
       },
       "", conflict},
      {"unknown physical network", [](auto&) {}, "wired", "unsupported explicit physical network: wired"},
      {"physical network with bind interface", [](auto& o) { o.bind_interface = "lo"; }, "wifi",
       "explicit physical-network binding conflicts with interface/address/routing-mark binding"},
      {"physical network alone", [](auto&) {}, "ethernet",
       "explicit physical-network binding requires the Android platform network binder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row so that settings from one case cannot leak into the next.
    option::DialerOptions o;
    c.set(o);
    auto d = NewDefaultWithPhysicalNetwork(Context::Background(), o, c.physical);
    if (c.error.empty()) {
      EXPECT_TRUE(d.ok()) << d.error().Text();
    } else {
      // An ASSERT, because error() is read next and a dialer that was built has no error to
      // compare. It leaves the whole test, so the rows after it do not run.
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Text(), c.error);
    }
  }
}

// A loopback listener that answers every accepted connection with what the
// test wants, counting connections.
struct Server {
  // Port 0 lets the kernel pick a free port, which Address() reads back. This constructor already
  // listens, so a client's connect can succeed before ServeOne is called or the context runs.
  explicit Server(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  Socksaddr Address() const {
    return Socksaddr(FromAsio(acceptor.local_endpoint().address()), acceptor.local_endpoint().port());
  }
  // Accepts one connection, reads `expect` bytes and answers `reply`.
  void ServeOne(size_t expect, std::string reply) {
    // The handler keeps `this`, so the Server must still exist whenever the context runs. One call
    // takes one connection; a second would need another ServeOne.
    acceptor.async_accept([this, expect, reply](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted;
      // The accept handler returns before the read finishes, so the socket and its buffer are held
      // by shared pointers that the read handler copies.
      auto peer = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::string>(expect, '\0');
      // async_read completes without error once the buffer is full. With `expect` 5, "hel"
      // followed by a close arrives as an error, and then `received` stays unchanged and no reply
      // goes out.
      asio::async_read(
          *peer, asio::buffer(*buf), [this, peer, buf, reply](boost::system::error_code ec, size_t) {
            if (ec) return;
            received += *buf;
            asio::async_write(*peer, asio::buffer(reply), [peer](boost::system::error_code, size_t) {});
          });
    });
  }
  tcp::acceptor acceptor;
  // Counts accept handlers that have run, not connections the kernel has queued: it stays 0 until
  // ServeOne was called and the context has been run.
  int accepted = 0;
  std::string received;
};

// A listener that never accepts and whose queue is full drops new SYNs, so a
// connect to it only ends by its time-out, which callers recognise as the
// connection's deadline error.
TEST(DialTCP, TimeOutIsTheDeadlineError) {
  asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The acceptor's constructor has already listened with a default queue length; listening again
  // with 0 shrinks the queue so that a few connects fill it.
  full.listen(0);
  auto at = full.local_endpoint();
  std::vector<tcp::socket> queued;
  // Four attempts exceed what a queue of length 0 holds. The sockets stay in `queued` so their
  // places are not given up before the dial, and connect's result is ignored because a
  // non-blocking connect normally reports that it is still in progress.
  for (int i = 0; i < 4; i++) {
    queued.emplace_back(io);
    queued.back().open(tcp::v4());
    // Fills the accept queue, or stays pending behind it.
    int fd = queued.back().native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::connect(fd, at.data(), static_cast<socklen_t>(at.size()));
  }
  DialRecord rec;
  // Bounds the test's duration: nothing else ends this dial, since the listener neither accepts
  // nor refuses.
  rec.timeout = 150ms;
  auto dest = *Socksaddr::Parse("127.0.0.1:" + std::to_string(at.port()));
  auto r = RunUntilDone(io, DialTCP(Context::Background(), rec, dest));
  ASSERT_FALSE(r.ok());
  // Two separate promises: the deadline error can still be recognised through the dial error
  // around it, and the text names the network and destination. "tcp4" follows from the IPv4
  // destination, as DialTCP is given no network name.
  EXPECT_TRUE(r.error().Is(adapter::ErrDeadline())) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "dial tcp4 " + dest.String() + ": i/o timeout");
}

// The kernel counts keep-alive times in whole seconds and refuses zero, so a
// sub-second setting must still leave every dial working.
TEST(DefaultDialer, SubSecondKeepAliveStillDials) {
  asio::io_context io;
  Server server(io);
  option::DialerOptions o;
  // Cut to whole seconds, both 500ms and 1ns would become 0, the value the kernel refuses.
  o.tcp_keep_alive = 500ms;
  o.tcp_keep_alive_interval = 1ns;
  auto d = NewDefault(Context::Background(), o);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  // ServeOne is not needed: the kernel completes the handshake for a listening socket, so the dial
  // succeeds with nobody accepting.
  auto conn = RunUntilDone(io, (*d)->DialContext(Context::Background(), "tcp", server.Address()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  int no_delay = 0;
  socklen_t len = sizeof no_delay;
  ASSERT_EQ(::getsockopt((*conn)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
  EXPECT_TRUE(no_delay) << "small writes leave at once";
}

TEST(FastOpenStream, ConnectsOnFirstWriteAndReadsWaitForIt) {
  asio::io_context io;
  Server server(io);
  // Queued before the dial so that a connection made too early would be accepted by the poll below
  // and show up in `accepted`.
  server.ServeOne(5, "world");
  option::DialerOptions o;
  o.tcp_fast_open = true;
  auto d = NewDefault(Context::Background(), o);
  ASSERT_TRUE(d.ok());
  auto conn = RunUntilDone(io, (*d)->DialContext(Context::Background(), "tcp", server.Address()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto stream = *conn;
  EXPECT_TRUE(stream->NeedHandshake());
  // poll runs what is ready without waiting. restart clears the stopped state a context enters
  // when it runs out of work; without it later runs would return at once.
  io.poll();
  io.restart();
  EXPECT_EQ(server.accepted, 0) << "connected before the first write";

  // A reader started first waits for the write that opens the connection.
  std::string read;
  bool read_done = false;
  // The coroutine refers to locals of the test, so it has to finish before they go out of scope;
  // the run_for below gives it the time.
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        std::array<uint8_t, 5> buf;
        size_t got = 0;
        // A stream may deliver the five bytes in pieces, so reads continue into the rest of the
        // buffer. An error ends the loop and leaves `read` short, which the comparison with
        // "world" catches.
        while (got < buf.size()) {
          auto r = co_await stream->Read(std::span(buf).subspan(got));
          if (!r) break;
          got += *r;
        }
        read.assign(reinterpret_cast<char*>(buf.data()), got);
        read_done = true;
      },
      asio::detached);
  // Starts the reader and lets it run until it suspends. If Read did not wait for the opening
  // write, `read_done` could already be true here.
  io.poll();
  EXPECT_FALSE(read_done);
  auto w = RunUntilDone(io, stream->Write(Bytes("hello")));
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(*w, 5u);
  // Lets the server's accept, read and reply and the waiting reader take their turns. The second
  // is an upper limit: run_for returns sooner when no work is left.
  io.run_for(1s);
  io.restart();
  EXPECT_TRUE(read_done);
  EXPECT_EQ(read, "world");
  EXPECT_EQ(server.received, "hello");
  EXPECT_EQ(server.accepted, 1);
  EXPECT_FALSE(stream->NeedHandshake());
  EXPECT_EQ(stream->RemoteAddr(), server.Address());
  stream->Close();
}

TEST(FastOpenStream, FailedOpenIsKeptAndCloseWakesReaders) {
  asio::io_context io;
  Server gone(io);
  // The address has to be taken before the acceptor closes, since a closed one has no local
  // endpoint. Afterwards nothing listens on that port, so connects to it are refused.
  auto dest = gone.Address();
  gone.acceptor.close();
  option::DialerOptions o;
  o.tcp_fast_open = true;
  auto d = NewDefault(Context::Background(), o);
  ASSERT_TRUE(d.ok());

  // The failure surfaces on the first write, reports nothing written, and is
  // the same kept error afterwards.
  auto conn = RunUntilDone(io, (*d)->DialContext(Context::Background(), "tcp", dest));
  ASSERT_TRUE(conn.ok()) << "a Fast Open dial must not fail before the first write";
  auto first = RunUntilDone(io, (*conn)->Write(Bytes("x")));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(), "dial tcp4 " + dest.String() + ": connection refused");
  auto second = RunUntilDone(io, (*conn)->Write(Bytes("y")));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error() == first.error()) << "dialed again";
  std::array<uint8_t, 4> buf;
  // A read after the failed open must return the kept error at once; waiting for a successful
  // write would hang here.
  auto read = RunUntilDone(io, (*conn)->Read(buf));
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error() == first.error());

  // Close before any write: a waiting reader wakes with the closed error, and
  // writes fail the same way.
  auto idle = RunUntilDone(io, (*d)->DialContext(Context::Background(), "tcp", dest));
  ASSERT_TRUE(idle.ok());
  // Stays empty while the Read is suspended, which tells "still waiting" apart from "finished with
  // an error".
  std::optional<Result<size_t>> pending;
  asio::co_spawn(
      io, [&]() -> Awaitable<void> { pending.emplace(co_await (*idle)->Read(buf)); }, asio::detached);
  io.poll();
  io.restart();
  EXPECT_FALSE(pending);
  (*idle)->Close();
  // The woken reader is resumed by the context, so its result appears once the context runs again.
  io.run_for(1s);
  io.restart();
  ASSERT_TRUE(pending);
  ASSERT_FALSE(pending->ok());
  EXPECT_TRUE(pending->error() == adapter::ErrClosed());
  // The destination refuses connections, so a write that still tried to dial would report
  // "connection refused". Getting the closed error shows that Close rules out a later dial.
  auto after = RunUntilDone(io, (*idle)->Write(Bytes("z")));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error() == adapter::ErrClosed());

  // Without Fast Open the dial happens at once.
  auto plain = NewDefault(Context::Background(), option::DialerOptions{});
  // The same refusal as in the first part, but returned by DialContext itself, because no Fast
  // Open stream postpones the connect.
  auto now = RunUntilDone(io, (*plain)->DialContext(Context::Background(), "tcp", dest));
  ASSERT_FALSE(now.ok());
  EXPECT_EQ(now.error().Text(), "dial tcp4 " + dest.String() + ": connection refused");
}

TEST(FastOpenStream, EmptyFirstWriteOpensTheConnection) {
  asio::io_context io;
  Server server(io);
  // Waits for exactly two bytes, the length of "hi", so anything an empty write added to the
  // stream would change `received`.
  server.ServeOne(2, "ok");
  option::DialerOptions o;
  o.tcp_fast_open = true;
  auto d = NewDefault(Context::Background(), o);
  auto conn = RunUntilDone(io, (*d)->DialContext(Context::Background(), "tcp", server.Address()));
  ASSERT_TRUE(conn.ok());
  // An empty span is a valid first write: it succeeds and reports 0 bytes. The write after it must
  // travel on the same single connection.
  auto w = RunUntilDone(io, (*conn)->Write({}));
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(*w, 0u);
  auto w2 = RunUntilDone(io, (*conn)->Write(Bytes("hi")));
  ASSERT_TRUE(w2.ok());
  io.run_for(500ms);
  io.restart();
  EXPECT_EQ(server.accepted, 1);
  EXPECT_EQ(server.received, "hi");
  (*conn)->Close();
}

// One object plays both DNS roles, so what a test puts in `transports` and what Lookup records can
// be compared directly. Lookup answers from `names` and never calls a transport.
class FakeDNS : public DialerDNSRouter, public DialerDNSTransportManager {
 public:
  Awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string domain,
                                                DNSQueryOptions options) override {
    // Recorded before the name is looked up, so failed lookups count too, and `lookups` and
    // `transports_seen` stay in step, entry for entry.
    lookups.push_back(domain);
    transports_seen.push_back(options.Transport);
    auto it = names.find(domain);
    if (it == names.end()) co_return Error::New("NXDOMAIN");
    co_return it->second;
  }
  std::shared_ptr<adapter::DNSTransport> Transport(const std::string& tag) const override {
    auto it = transports.find(tag);
    return it == transports.end() ? nullptr : it->second;
  }
  std::shared_ptr<adapter::DNSTransport> Default() const override {
    // The map is sorted by tag, so with "a" and "b" present the default is "a". Null when no
    // transport is registered.
    return transports.empty() ? nullptr : transports.begin()->second;
  }
  size_t Count() const override { return transports.size(); }

  std::map<std::string, std::vector<IPAddr>> names;
  std::map<std::string, std::shared_ptr<adapter::DNSTransport>> transports;
  std::vector<std::string> lookups;
  std::vector<std::shared_ptr<adapter::DNSTransport>> transports_seen;
};

// A stand-in transport: only its identity matters here.
class NamedTransport : public adapter::DNSTransport {
 public:
  // Deliberately unrelated to the keys used in FakeDNS::transports: tests find a transport by map
  // key and compare pointers, not tags.
  std::string Tag() const override { return "t"; }
  std::string Type() const override { return "fake"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  Awaitable<Result<std::shared_ptr<dns::Message>>> Exchange(ContextPtr,
                                                            std::shared_ptr<dns::Message>) override {
    co_return Error::New("not used");
  }
  void Reset() override {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
};

TEST(ResolveDialer, ResolvesDomainsOnlyAndFindsADeferredServerOnFirstUse) {
  asio::io_context io;
  auto dns = std::make_shared<FakeDNS>();
  auto ctx = adapter::ContextWithServiceMap(Context::Background());
  // Services are found by interface type, so the same object is registered once for each
  // interface.
  adapter::RegisterService<DialerDNSRouter>(ctx, dns);
  adapter::RegisterService<DialerDNSTransportManager>(ctx, dns);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  dns->names["svc.test"] = {*IPAddr::Parse("127.0.0.1")};

  option::DialerOptions o;
  o.domain_resolver.emplace();
  o.domain_resolver->server = "late";
  Options opts;
  opts.Context = ctx;
  opts.Options = o;
  opts.RemoteIsDomain = true;
  opts.DirectResolver = true;  // a DNS server's dialer: the server is looked up on first use
  // Construction succeeds although "late" is not registered, because DirectResolver postpones the
  // search. DialerConstruction.ResolverChoiceAndDetours shows an unknown server refused at
  // construction without it.
  auto d = NewWithOptions(opts);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  ASSERT_TRUE(std::dynamic_pointer_cast<ResolveDialer>(*d));

  // Not created yet at first use: every call fails with the kept error.
  auto early = RunUntilDone(io, (*d)->DialContext(ctx, "tcp", Socksaddr::FromFqdn("svc.test", port)));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Text(), "domain resolver not found: late");

  auto late = std::make_shared<NamedTransport>();
  dns->transports["late"] = late;
  // A second dialer is needed because the first one keeps its "not found" error even after the
  // server appears.
  auto d2 = NewWithOptions(opts);
  ASSERT_TRUE(d2.ok());
  auto ip = RunUntilDone(io, (*d2)->DialContext(ctx, "tcp", Socksaddr(*IPAddr::Parse("127.0.0.1"), port)));
  ASSERT_TRUE(ip.ok()) << ip.error().Text();
  // Also covers the early dial: it asked for svc.test but failed before any lookup was made.
  EXPECT_TRUE(dns->lookups.empty()) << "an IP destination went to DNS";
  auto named = RunUntilDone(io, (*d2)->DialContext(ctx, "tcp", Socksaddr::FromFqdn("svc.test", port)));
  ASSERT_TRUE(named.ok()) << named.error().Text();
  // The connection reports the resolved address, not the domain that was dialed.
  EXPECT_EQ((*named)->RemoteAddr(), Socksaddr(*IPAddr::Parse("127.0.0.1"), port));
  ASSERT_EQ(dns->lookups, std::vector<std::string>{"svc.test"});
  EXPECT_EQ(dns->transports_seen.back(), late);
  // The resolver's error comes through as it is, with no "dial tcp4" prefix, since no connect was
  // tried.
  auto missing = RunUntilDone(io, (*d2)->DialContext(ctx, "tcp", Socksaddr::FromFqdn("nx.test", port)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "NXDOMAIN");
}

TEST(ResolveDialer, PacketSocketTowardADomainSpeaksInTheDomainsName) {
  asio::io_context io;
  auto dns = std::make_shared<FakeDNS>();
  // A single server, so the dialer can be built without naming one; with two, a new dialer is
  // refused.
  dns->transports["only"] = std::make_shared<NamedTransport>();
  auto ctx = adapter::ContextWithServiceMap(Context::Background());
  adapter::RegisterService<DialerDNSRouter>(ctx, dns);
  adapter::RegisterService<DialerDNSTransportManager>(ctx, dns);
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  dns->names["echo.test"] = {*IPAddr::Parse("127.0.0.1")};
  auto dest = Socksaddr::FromFqdn("echo.test", peer.local_endpoint().port());

  auto d = New(ctx, option::DialerOptions{}, true);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  auto sock = RunUntilDone(io, (*d)->ListenPacket(ctx, dest));
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  auto sent = RunUntilDone(io, (*sock)->WriteTo(Bytes("ping"), dest));
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  char buf[16];
  asio::ip::udp::endpoint from;
  // A blocking receive outside the context. It returns because the datagram was already sent over
  // loopback, and it yields the sender's address needed for the reply.
  size_t n = peer.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), "ping");
  peer.send_to(asio::buffer("pong", 4), from);
  std::array<uint8_t, 16> in;
  auto got = RunUntilDone(io, (*sock)->ReadFrom(in));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->from, dest) << got->from.String();
  (*sock)->Close();
}

TEST(DialerConstruction, ResolverChoiceAndDetours) {
  asio::io_context io;
  auto dns = std::make_shared<FakeDNS>();
  dns->transports["a"] = std::make_shared<NamedTransport>();
  dns->transports["b"] = std::make_shared<NamedTransport>();
  auto ctx = adapter::ContextWithServiceMap(Context::Background());
  adapter::RegisterService<DialerDNSRouter>(ctx, dns);
  adapter::RegisterService<DialerDNSTransportManager>(ctx, dns);

  Options opts;
  opts.Context = ctx;
  opts.RemoteIsDomain = true;
  // Several servers, none named: refused for new dialers, left to the DNS rules otherwise.
  opts.NewDialer = true;
  auto refused = NewWithOptions(opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "missing domain resolver for domain server address");
  opts.NewDialer = false;
  auto legacy = NewWithOptions(opts);
  ASSERT_TRUE(legacy.ok());
  auto rd = std::dynamic_pointer_cast<ResolveDialer>(*legacy);
  ASSERT_TRUE(rd);
  // A null transport means no particular server was chosen, even though FakeDNS has a default.
  EXPECT_EQ(rd->QueryOptions().Transport, nullptr);
  // A named server that does not exist.
  opts.Options.domain_resolver.emplace();
  opts.Options.domain_resolver->server = "c";
  auto unknown = NewWithOptions(opts);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "domain resolver not found: c");
  // Fast Open keeps the layer but dials addresses in order.
  opts.Options.domain_resolver->server = "b";
  opts.Options.tcp_fast_open = true;
  auto tfo = NewWithOptions(opts);
  ASSERT_TRUE(tfo.ok()) << tfo.error().Text();
  // "b" is not what FakeDNS::Default() gives, which is "a", so this proves that the named server
  // was used.
  EXPECT_EQ(std::dynamic_pointer_cast<ResolveDialer>(*tfo)->QueryOptions().Transport, dns->transports["b"]);

  // A detour without a resolver leaves the domain to the detour outbound.
  Options detour;
  detour.Context = ctx;
  detour.RemoteIsDomain = true;
  detour.Options.detour = "proxy";
  // The context holds no outbound manager. Reaching this error, with two servers and none named,
  // shows that a detour is not asked for a resolver.
  auto no_manager = NewWithOptions(detour);
  ASSERT_FALSE(no_manager.ok());
  EXPECT_EQ(no_manager.error().Text(), "missing outbound manager");
  auto physical = detour;
  physical.PhysicalNetwork = "wifi";
  // This copy also lacks an outbound manager, so the text shows that the physical-network conflict
  // is checked first.
  EXPECT_EQ(NewWithOptions(physical).error().Text(),
            "explicit physical-network binding cannot be combined with a detour");
}

// The legacy forms a resolving dialer still honours report themselves once
// each, so the deprecation log names them.
TEST(DialerConstruction, LegacyResolverFormsAreReported) {
  struct Recorder : deprecated::Manager {
    // Keeps repeats and order, so the comparison with `notes` fails on a doubled or misplaced
    // report as well as on a missing one.
    void ReportDeprecated(const deprecated::Note& n) override { names.push_back(n.Name); }
    std::vector<std::string> names;
  };
  struct Case {
    const char* name;
    const char* resolver;  // empty: none named
    option::DomainStrategy resolver_strategy;
    option::DomainStrategy legacy_strategy;
    std::vector<std::string> notes;
  };
  using S = option::DomainStrategy;
  const Case cases[] = {
      {"none named among several", "", S::kAsIs, S::kAsIs, {"missing-domain-resolver"}},
      {"none named, legacy strategy",
       "",
       S::kAsIs,
       S::kPreferIPv6,
       {"missing-domain-resolver", "legacy-domain-strategy-options"}},
      {"named, legacy strategy fills in", "a", S::kAsIs, S::kPreferIPv4, {"legacy-domain-strategy-options"}},
      {"named with its own strategy", "a", S::kPreferIPv6, S::kPreferIPv4, {}},
      {"named, nothing legacy", "a", S::kAsIs, S::kAsIs, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Services and recorder are rebuilt per row; a shared recorder would carry one row's reports
    // into the next.
    auto dns = std::make_shared<FakeDNS>();
    dns->transports["a"] = std::make_shared<NamedTransport>();
    dns->transports["b"] = std::make_shared<NamedTransport>();
    auto ctx = adapter::ContextWithServiceMap(Context::Background());
    adapter::RegisterService<DialerDNSRouter>(ctx, dns);
    adapter::RegisterService<DialerDNSTransportManager>(ctx, dns);
    auto recorder = std::make_shared<Recorder>();
    adapter::RegisterService<deprecated::Manager>(ctx, recorder);
    Options opts;
    opts.Context = ctx;
    opts.RemoteIsDomain = true;
    // Tests the first character. For an empty name `domain_resolver` stays unset, which differs
    // from a resolver whose server name is empty.
    if (*c.resolver) {
      opts.Options.domain_resolver.emplace();
      opts.Options.domain_resolver->server = c.resolver;
      opts.Options.domain_resolver->strategy = c.resolver_strategy;
    }
    opts.Options.domain_strategy = c.legacy_strategy;
    auto d = NewWithOptions(opts);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(recorder->names, c.notes);
    // The resolver's own strategy wins unless it is kAsIs. With kPreferIPv6 on the resolver and
    // kPreferIPv4 as the legacy value the result is kPreferIPv6 and nothing is reported, as the
    // legacy value had no effect; with kAsIs on the resolver, kPreferIPv4 is used and reported.
    S want = c.resolver_strategy != S::kAsIs ? c.resolver_strategy : c.legacy_strategy;
    EXPECT_EQ(std::dynamic_pointer_cast<ResolveDialer>(*d)->QueryOptions().Strategy, want);
  }
}

}  // namespace
}  // namespace corvane::dialer
