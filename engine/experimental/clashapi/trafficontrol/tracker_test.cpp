/*
 * Checks that a tracker wrapped around a stream or a packet connection records the right facts and
 * byte counts, and that the Manager's totals and snapshots agree with it. The in-memory tests
 * build an Outbounds set, wrap a MemoryStream or MemoryPackets with NewTCPTracker or
 * NewUDPTracker, and look at the Metadata, its JSON or a Snapshot. Bytes read from the wrapped
 * connection count as upload, bytes written to it as download. ZoneTest cases change the time zone
 * of the whole process and restore it in TearDown. The last test uses loopback sockets, because it
 * is about a relay between real sockets.
 */
#include "engine/experimental/clashapi/trafficontrol/tracker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/copy.h"
#include "engine/testing/fakes.h"
#include "engine/testing/logger.h"

namespace corvane::clashapi::trafficontrol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;

// A group with one fixed member, given by both Now() and All(). It stores the member's tag and not
// the outbound, so the next hop has to be looked up by name: "outer" holds "proxy", which holds
// "direct".
class FakeGroup final : public testing::FakeOutbound, public adapter::OutboundGroup {
 public:
  FakeGroup(std::string tag, std::string now)
      : FakeOutbound("selector", std::move(tag), {}, std::make_shared<testing::Journal>()),
        now_(std::move(now)) {}
  std::vector<std::string> All() const override { return {now_}; }
  std::string Now() const override { return now_; }

 private:
  std::string now_;
};

class FakeAction final : public adapter::RuleAction {
 public:
  std::string Type() const override { return "route"; }
  std::string String() const override { return "route(proxy)"; }
};

// The expected rule text in ConnectionJSON is made of two parts: String() of this rule and
// String() of its action, joined by " => ". The text is fixed, so "route(proxy)" appears whichever
// outbound a test passes as matched.
class FakeRule final : public adapter::Rule {
 public:
  bool Match(const adapter::InboundContext&, adapter::RuleMatchFlags&) const override { return true; }
  std::string String() const override { return "domain_suffix=example.com"; }
  std::string Type() const override { return "default"; }
  adapter::RuleActionPtr Action() const override { return std::make_shared<FakeAction>(); }
  Error Start() override { return {}; }
  Error Close() override { return {}; }
};

// Outbounds "direct" (the default), "dns-out" of type "dns", a selector
// "proxy" on "direct" and a selector "outer" on "proxy".
struct Outbounds {
  std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
  ContextPtr ctx = adapter::ContextWithServiceMap(Context::Background());
  // Owns the fakes by tag. Tests pass these same pointers as the matched outbound.
  std::map<std::string, adapter::OutboundPtr> made;
  std::shared_ptr<adapter::OutboundManager> manager;

  Outbounds() {
    auto journal = std::make_shared<testing::Journal>();
    made["direct"] =
        std::make_shared<testing::FakeOutbound>("direct", "direct", testing::FakeBehaviour{}, journal);
    made["dns-out"] =
        std::make_shared<testing::FakeOutbound>("dns", "dns-out", testing::FakeBehaviour{}, journal);
    made["proxy"] = std::make_shared<FakeGroup>("proxy", "direct");
    made["outer"] = std::make_shared<FakeGroup>("outer", "proxy");
    auto registry = std::make_shared<adapter::OutboundRegistry>();
    // The factory ignores its options and hands back the ready-made fake with the requested tag,
    // so the manager holds the very objects in `made`. It captures `this`, so an Outbounds must
    // stay where it was built while the factory can still be called. A tag missing from `made`
    // throws from at().
    registry->Register(
        "test", [] { return std::make_shared<option::StubOptions>(); },
        [this](const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
               adapter::OptionsPtr) -> Result<adapter::OutboundPtr> { return made.at(tag); });
    auto endpoints =
        std::make_shared<adapter::EndpointManager>(logger, std::make_shared<adapter::EndpointRegistry>());
    manager = std::make_shared<adapter::OutboundManager>(logger, registry, endpoints, "direct");
    // Members are created before the groups that name them. All are created under the registered
    // type "test", while each fake still reports the type it was constructed with, such as "dns"
    // or "selector".
    for (const char* tag : {"direct", "dns-out", "proxy", "outer"}) {
      EXPECT_FALSE(manager->Create(ctx, nullptr, logger, tag, "test", nullptr));
    }
    // An Error tests true when it holds a failure, so EXPECT_FALSE means success here and in the
    // rest of the tests.
    for (auto stage : adapter::ListStartStages()) EXPECT_FALSE(manager->Start(stage));
  }
};

// A stream that accepts every write and reads `data` once, then the end.
class MemoryStream final : public adapter::Stream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  // An empty executor: nothing that needs to post work or wait on a timer can run on this stream.
  // Its coroutines finish without suspending on anything.
  asio::any_io_executor GetExecutor() override { return {}; }
  Error Close() override {
    // Counts each call instead of ignoring repeats, so a test can see how often the tracker passed
    // Close() on.
    closes++;
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  Error CloseWrite() override { return {}; }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (data_.empty()) co_return adapter::ErrEOF();
    // A short buffer takes a part and leaves the rest for the next call: "hello world" read
    // through 4 bytes comes out as 4, 4 and 3 bytes, then the end.
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_.erase(0, n);
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override { co_return buf.size(); }
  int closes = 0;

 private:
  std::string data_;
};

// Datagrams of the given sizes to read; writes succeed.
class MemoryPackets final : public adapter::PacketConn {
 public:
  explicit MemoryPackets(std::vector<size_t> sizes) : sizes_(std::move(sizes)) {}
  asio::any_io_executor GetExecutor() override { return {}; }
  Error Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    // The end is told by position and not by size, so a size of 0 in the list is an empty datagram
    // and not the end of the stream.
    if (next_ == sizes_.size()) co_return adapter::ErrEOF();
    // The caller's buffer must have room for the whole datagram; nothing is split over two reads.
    buf.Append(std::vector<uint8_t>(sizes_[next_++], 'x'));
    co_return Socksaddr(*IPAddr::Parse("192.0.2.1"), 53);
  }
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer, Socksaddr) override { co_return Error(); }

 private:
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// Runs one coroutine to its end on a private io_context and returns its result. The calling thread
// does the work, so no locking is needed around what the coroutine touches. An exception thrown
// inside comes out of get() and fails the test.
template <typename T>
T Await(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

TEST(TrackerTest, ChainWalksGroupsToTheOutboundThatCarriesTheFlow) {
  Outbounds o;
  // Has an ordinary type but a tag that was never created in the manager, so a lookup by that tag
  // finds nothing.
  auto ghost = std::make_shared<testing::FakeOutbound>("direct", "ghost", testing::FakeBehaviour{},
                                                       std::make_shared<testing::Journal>());
  struct Case {
    const char* name;
    adapter::OutboundPtr matched;
    json chains;
    std::string outbound, type;
  };
  // Chains start at the outbound that carries the flow and end at the one that matched: a match on
  // "outer" gives direct, proxy, outer. Braces build a JSON array even for a single string, while
  // json(nullptr) in parentheses is a plain null, which is what an unknown outbound must give.
  const Case cases[] = {
      {"selector on a plain outbound", o.made["proxy"], json{"direct", "proxy"}, "direct", "direct"},
      {"group of a group", o.made["outer"], json{"direct", "proxy", "outer"}, "direct", "direct"},
      {"no outbound matched: the default", nullptr, json{"direct"}, "direct", "direct"},
      {"an outbound the manager does not know", ghost, json(nullptr), "", ""},
  };
  auto manager = std::make_shared<Manager>([] { return 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTCPTracker(std::make_shared<MemoryStream>(""), manager, o.manager, nullptr, c.matched, {});
    EXPECT_EQ(t->Metadata().MarshalJSON()["chains"], c.chains);
    EXPECT_EQ(t->Metadata().Outbound, c.outbound);
    EXPECT_EQ(t->Metadata().OutboundType, c.type);
    // Takes the tracker out of the manager, which the cases share.
    t->Close();
  }
}

class ZoneTest : public ::testing::Test {
 protected:
  // tzset() makes the C library read TZ again; without it the local time functions could keep
  // using the earlier zone.
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // TZ belongs to the process, so a zone left behind would shift the local times of tests that run
  // later. A variable that was unset is unset again and not left empty.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Set while the fixture is built, before a test body can call SetZone. The value is copied
  // because the pointer from getenv() may not survive a later setenv().
  std::optional<std::string> saved_ = getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(ZoneTest, StartTimesCarryTheLocalOffsetAndOnlyTheNanosecondsThatCount) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // 1,700,000,000 seconds after the epoch is 2023-11-14 22:13:20 UTC, the instant behind all the
  // expected texts.
  const auto base = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    const char* zone;
    std::chrono::system_clock::time_point t;
    const char* want;
  };
  // In a POSIX TZ string the offset is what must be added to local time to get UTC, so its sign is
  // the reverse of the printed one: "<+0530>-5:30" is five and a half hours ahead, turning
  // 22:13:20 into 03:43:20 of the next day. Fractions lose their trailing zeros, so 120,000,000 ns
  // prints as .12, and a whole second has no fraction. The sums convert to a time_point only where
  // system_clock ticks in nanoseconds or finer, as in libstdc++.
  const Case cases[] = {
      {"UTC0", base, "2023-11-14T22:13:20Z"},
      {"UTC0", base + nanoseconds(120'000'000), "2023-11-14T22:13:20.12Z"},
      {"UTC0", base + nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {"<+0530>-5:30", base + nanoseconds(999'999'999), "2023-11-15T03:43:20.999999999+05:30"},
      {"<-03>3", base, "2023-11-14T19:13:20-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SetZone(c.zone);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

TEST_F(ZoneTest, ConnectionJSON) {
  SetZone("UTC0");
  Outbounds o;
  auto manager = std::make_shared<Manager>([] { return 0; });
  adapter::InboundContext c;
  c.inbound = "mixed-in";
  c.inbound_type = "mixed";
  c.network = "tcp";
  c.source = Socksaddr(*IPAddr::Parse("2001:db8::1"), 50000);
  c.destination = Socksaddr::FromFqdn("game.example", 443);
  auto t = NewTCPTracker(std::make_shared<MemoryStream>("abc"), manager, o.manager,
                         std::make_shared<FakeRule>(), o.made["proxy"], c);
  // The creation time is replaced by a fixed instant so that "start" can be compared as text. This
  // has to come before the JSON is made.
  t->mutable_metadata().CreatedAt =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  json got = t->Metadata().MarshalJSON();
  std::string id = got["id"];
  // The id differs from run to run, so only its form is checked, and it is erased before the whole
  // object is compared. In the 8-4-4-4-12 layout the version digit opens the third group, at index
  // 14, and the variant digit opens the fourth, at index 19.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4') << "version 4";
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << "RFC 4122 variant";
  EXPECT_EQ(id, UUIDString(t->Metadata().ID));
  got.erase("id");
  // The raw string needs its own delimiter because the text contains route(proxy) followed by a
  // quote, which would end a plain raw string. Ports are strings, a destination given by name
  // leaves destinationIP empty, and a flow without process info has an empty processPath.
  EXPECT_EQ(got, json::parse(R"j({
    "metadata": {"network": "tcp", "type": "mixed/mixed-in", "sourceIP": "2001:db8::1",
                 "destinationIP": "", "sourcePort": "50000", "destinationPort": "443",
                 "host": "game.example", "dnsMode": "normal", "processPath": ""},
    "upload": 0, "download": 0, "start": "2023-11-14T22:13:20Z",
    "chains": ["direct", "proxy"], "rule": "domain_suffix=example.com => route(proxy)", "rulePayload": ""
  })j"));

  // A sniffed domain wins over the destination's, an inbound without a tag
  // shows its type alone, and no rule is the final one.
  c.inbound = "";
  c.domain = "sniffed.example";
  c.destination = Socksaddr(*IPAddr::Parse("192.0.2.7"), 80);
  auto u = NewTCPTracker(std::make_shared<MemoryStream>(""), manager, o.manager, nullptr, nullptr, c);
  json m = u->Metadata().MarshalJSON();
  EXPECT_EQ(m["metadata"]["type"], "mixed");
  EXPECT_EQ(m["metadata"]["host"], "sniffed.example");
  EXPECT_EQ(m["metadata"]["destinationIP"], "192.0.2.7");
  EXPECT_EQ(m["rule"], "final");
  t->Close();
  u->Close();
}

TEST(TrackerTest, OwnerText) {
  struct Case {
    const char* name;
    adapter::ConnectionOwner owner;
    const char* want;
  };
  // The path comes first, with the user in parentheses, and the name is preferred to the number.
  // Without a path the first package is shown, and without either the bare user id. A user id of
  // -1 stands for none, so an owner with nothing else gives an empty text.
  const Case cases[] = {
      {"path and user name", {1, 1000, "alice", "/usr/bin/game", {}}, "/usr/bin/game (alice)"},
      {"path and user id", {1, 1000, "", "/usr/bin/game", {}}, "/usr/bin/game (1000)"},
      {"path alone", {1, -1, "", "/usr/bin/game", {}}, "/usr/bin/game"},
      {"package when there is no path", {1, -1, "", "", {"com.example.game", "b"}}, "com.example.game"},
      {"user id alone", {1, 1000, "", "", {}}, "1000"},
      {"nothing", {1, -1, "", "", {}}, ""},
  };
  Outbounds o;
  auto manager = std::make_shared<Manager>([] { return 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter::InboundContext ctx;
    ctx.process_info = std::make_shared<adapter::ConnectionOwner>(c.owner);
    auto t = NewUDPTracker(std::make_shared<MemoryPackets>(std::vector<size_t>{}), manager, o.manager,
                           nullptr, nullptr, ctx);
    EXPECT_EQ(t->Metadata().MarshalJSON()["metadata"]["processPath"], c.want);
    t->Close();
  }
}

// The snapshot written straight out is the tree's text, byte for byte,
// whatever the names hold.
TEST(TrackerTest, SnapshotTextIsTheTreesText) {
  Outbounds o;
  auto manager = std::make_shared<Manager>([] { return 77; });
  struct Case {
    const char* name;
    std::string domain;
    std::string inbound;
    bool rule;
    adapter::OutboundPtr matched;
    std::optional<adapter::ConnectionOwner> owner;
  };
  // The cases cover what a hand-written serializer can get wrong: characters that need escaping,
  // control bytes, UTF-8 that must pass unchanged, bytes that are not valid UTF-8, empty strings
  // and a null chain.
  const std::vector<Case> cases = {
      {"plain", "example.com", "mixed-in", false, nullptr, std::nullopt},
      {"rule and group chain", "a.example", "", true, o.made["outer"],
       adapter::ConnectionOwner{1, 1000, "bob", "/g", {}}},
      {"quote, backslash, control", "a\"b\\c\x01\td", "in\n", false, o.made["proxy"], std::nullopt},
      {"UTF-8 and broken bytes", "\xd0\xbf\xd1\x80\xd0\xb8.example \xff\xfe", "x", true, nullptr,
       adapter::ConnectionOwner{1, -1, "", "C:\\Games\\\xe6\xb8\xb8.exe", {}}},
      {"no chain", "", "", false,
       std::make_shared<testing::FakeOutbound>("direct", "ghost", testing::FakeBehaviour{},
                                               std::make_shared<testing::Journal>()),
       std::nullopt},
  };
  std::vector<std::shared_ptr<Tracker>> live;
  for (const Case& c : cases) {
    adapter::InboundContext ctx;
    ctx.inbound = c.inbound;
    ctx.inbound_type = "mixed";
    ctx.network = "tcp";
    ctx.domain = c.domain;
    ctx.source = Socksaddr(*IPAddr::Parse("127.0.0.1"), 40000);
    ctx.destination = Socksaddr::FromHostPort("dest.example", 443);
    if (c.owner) ctx.process_info = std::make_shared<adapter::ConnectionOwner>(*c.owner);
    auto t = NewTCPTracker(std::make_shared<MemoryStream>(""), manager, o.manager,
                           c.rule ? std::make_shared<FakeRule>() : nullptr, c.matched, ctx);
    // Set by hand so that upload and download differ in the text and a swap of the two would show.
    t->mutable_metadata().Upload = 5;
    live.push_back(t);
  }
  // Both renderings come from one snapshot, so they cover the same connections in the same order.
  Snapshot snapshot = manager->GetSnapshot();
  ASSERT_EQ(snapshot.Connections.size(), cases.size());
  // The arguments ask for compact output with UTF-8 left unescaped and invalid bytes replaced.
  // With the default strict handler dump() would throw on the \xff\xfe case.
  EXPECT_EQ(snapshot.MarshalText(),
            snapshot.MarshalJSON().dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_EQ(Snapshot{}.MarshalText(), Snapshot{}.MarshalJSON().dump());
  for (auto& t : live) t->Close();
}

TEST(TrackerTest, CountsTotalsSnapshotsAndLeaving) {
  Outbounds o;
  auto manager = std::make_shared<Manager>([] { return 4242; });
  auto empty = manager->GetSnapshot().MarshalJSON();
  EXPECT_EQ(empty,
            json::parse(R"({"downloadTotal": 0, "uploadTotal": 0, "connections": [], "memory": 4242})"));

  auto inner = std::make_shared<MemoryStream>("hello world");
  auto tcp = NewTCPTracker(inner, manager, o.manager, nullptr, o.made["proxy"], {});
  // A flow whose last hop is a DNS outbound is counted but never listed.
  auto dns = NewUDPTracker(std::make_shared<MemoryPackets>(std::vector<size_t>{40, 0, 12}), manager,
                           o.manager, nullptr, o.made["dns-out"], {});
  // The closure is a temporary and the coroutine refers to its captures. That works because Await
  // finishes the coroutine before the full expression ends.
  Await([&]() -> asio::awaitable<void> {
    uint8_t buf[4];
    // Reads until the error at the end of the stream, so all 11 bytes of "hello world" pass
    // through the 4-byte buffer.
    while (co_await tcp->Read(buf)) {
    }
    co_await tcp->Write(std::span<const uint8_t>(buf, 3));
    co_await tcp->Write(std::span<const uint8_t>(buf, 0));
    // One read for each datagram of 40, 0 and 12 bytes, stopping before the end is reported.
    for (int i = 0; i < 3; ++i) {
      auto b = adapter::PacketBuffer::New(64, 0);
      co_await dns->ReadPacket(b);
    }
    // No data is appended to this buffer, so it is an empty datagram.
    co_await dns->WritePacket(adapter::PacketBuffer::New(8, 0), {});
    auto b = adapter::PacketBuffer::New(8, 0);
    b.Append(std::vector<uint8_t>(5, 'y'));
    co_await dns->WritePacket(std::move(b), {});
  }());
  EXPECT_EQ(tcp->Metadata().Upload.load(), 11);
  EXPECT_EQ(tcp->Metadata().Download.load(), 3);
  EXPECT_EQ(dns->Metadata().Upload.load(), 52) << "the empty datagram counts nothing";
  EXPECT_EQ(dns->Metadata().Download.load(), 5);
  // Upload is 11 + 52 = 63 and download 3 + 5 = 8: the DNS flow is in the totals although the
  // snapshot below leaves it out.
  EXPECT_EQ(manager->Total(), std::make_pair(int64_t{63}, int64_t{8}));

  auto snapshot = manager->GetSnapshot();
  ASSERT_EQ(snapshot.Connections.size(), 1u);
  EXPECT_EQ(snapshot.Connections[0].get(), tcp.get());
  json j = snapshot.MarshalJSON();
  EXPECT_EQ(j["uploadTotal"], 63);
  EXPECT_EQ(j["downloadTotal"], 8);
  EXPECT_EQ(j["connections"][0]["upload"], 11);

  // Closing twice leaves the table once and closes the connection twice.
  EXPECT_FALSE(tcp->Close());
  EXPECT_FALSE(tcp->Close());
  EXPECT_EQ(inner->closes, 2);
  EXPECT_FALSE(dns->Close());
  EXPECT_TRUE(manager->GetSnapshot().Connections.empty());
  // The totals outlive the connections that made them; closing subtracts nothing.
  EXPECT_EQ(manager->Total(), std::make_pair(int64_t{63}, int64_t{8}));
}

// A relay of two tracked sockets splices past the trackers: they still see
// every byte once, and so do the totals.
TEST(TrackerTest, SplicedRelayIsCountedOnce) {
  asio::io_context io;
  // Keeps run() from returning while there is no work yet. It must be reset before the join at the
  // end, or the thread would never finish.
  auto guard = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  // Both tracked sockets and the relay share this strand, so their handlers never run at the same
  // time.
  auto strand = asio::make_strand(io);
  // Never run: the peer sockets use only blocking calls.
  asio::io_context peer_io;
  // Connects two sockets over loopback on one thread. Port 0 lets the system choose a free port,
  // and the blocking connect() completes through the listen backlog before accept() is called.
  auto pair = [&] {
    tcp::acceptor acceptor(peer_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(peer_io);
    peer.connect(acceptor.local_endpoint());
    tcp::socket side(strand);
    acceptor.accept(side);
    return std::make_pair(adapter::NewTcpStream(std::move(side)), std::move(peer));
  };
  auto [a, a_peer] = pair();
  auto [b, b_peer] = pair();
  Outbounds o;
  auto manager = std::make_shared<Manager>([] { return 0; });
  auto ta = NewTCPTracker(a, manager, o.manager, nullptr, nullptr, {});
  auto tb = NewTCPTracker(b, manager, o.manager, nullptr, nullptr, {});
  auto done = asio::co_spawn(strand, bufio::Relay(ta, tb), asio::use_future);
  std::string up(2 << 20, 'u');
  // The 2 MiB are written on another thread while this one reads them from the far end. On one
  // thread the blocking write could fill the socket buffers and wait forever for a reader. The
  // shutdown afterwards lets the relay see the end of this direction. The socket is captured by
  // name because it is a structured binding, which some compilers do not capture through a
  // default.
  auto sent = std::async(std::launch::async, [&, &p = a_peer] {
    asio::write(p, asio::buffer(up));
    p.shutdown(tcp::socket::shutdown_send);
  });
  std::string got(up.size(), '\0');
  asio::read(b_peer, asio::buffer(got));
  sent.get();
  asio::write(b_peer, asio::buffer(std::string("back")));
  b_peer.shutdown(tcp::socket::shutdown_send);
  char back[4];
  asio::read(a_peer, asio::buffer(back));
  // The relay ends once both directions have seen their end, so it is awaited only after both
  // peers have shut down sending.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(got, up);
  // What is read from one side is written to the other, so the same 2,097,152 bytes are upload for
  // `ta` and download for `tb`, and the 4 bytes of "back" the reverse. Each total is therefore
  // 2,097,156.
  EXPECT_EQ(ta->Metadata().Upload.load(), static_cast<int64_t>(up.size()));
  EXPECT_EQ(tb->Metadata().Download.load(), static_cast<int64_t>(up.size()));
  EXPECT_EQ(tb->Metadata().Upload.load(), 4);
  EXPECT_EQ(ta->Metadata().Download.load(), 4);
  EXPECT_EQ(manager->Total(),
            std::make_pair(static_cast<int64_t>(up.size()) + 4, static_cast<int64_t>(up.size()) + 4));
  ta->Close();
  tb->Close();
  guard.reset();
  thread.join();
}

}  // namespace
}  // namespace corvane::clashapi::trafficontrol
