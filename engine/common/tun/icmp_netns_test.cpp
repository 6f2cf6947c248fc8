// The ICMP forwarder against the kernel's own echo answers on loopback, with
// a ping socket where the namespace's ping group range allows one and a raw
// socket where it does not.
#include "engine/common/tun/icmp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/common/tun/packet.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::tun {
namespace {

using namespace std::chrono_literals;
using tarvo::platform::testing::NetnsFixture;

// Keeps what the forwarder writes back towards the client.
class Collected final : public adapter::DirectRouteContext {
 public:
  Error WritePacket(adapter::PacketBuffer packet) override {
    // The forwarder writes from the thread running the io_context while the test waits on its own.
    std::lock_guard lock(mu_);
    packets_.emplace_back(packet.Bytes().begin(), packet.Bytes().end());
    cv_.notify_all();
    return {};
  }
  // Returns a copy of whatever has arrived once `n` packets are there or the time is up, so
  // callers must check the size themselves.
  std::vector<std::vector<uint8_t>> Wait(size_t n, std::chrono::milliseconds within = 3s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, within, [&] { return packets_.size() >= n; });
    return packets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> packets_;
};

// An echo request as a TUN client writes it.
adapter::PacketBuffer EchoRequest(const IPAddr& from, const IPAddr& to, uint16_t id, uint16_t seq,
                                  const std::string& data) {
  const bool v4 = from.Is4();
  std::vector<uint8_t> icmp{static_cast<uint8_t>(v4 ? 8 : 128), 0, 0, 0, 0, 0, 0, 0};
  StoreU16(&icmp[4], id);
  StoreU16(&icmp[6], seq);
  icmp.insert(icmp.end(), data.begin(), data.end());
  uint32_t sum = v4 ? 0 : PseudoHeaderSum(from, to, kProtoICMPv6, static_cast<uint32_t>(icmp.size()));
  // Summed last, over the finished message with its checksum field still zero. It has to be right
  // here because a raw socket sends it on unchanged.
  StoreU16(&icmp[2], ChecksumFold(ChecksumAdd(icmp, sum)));
  auto packet = BuildIP(from, to, v4 ? kProtoICMP : kProtoICMPv6, icmp, 7);
  auto buf = adapter::PacketBuffer::New(packet.size(), 0);
  buf.Append(packet);
  return buf;
}

// One kind of socket with one address family. The range is what selects the socket: the forwarder
// tries a ping socket first and falls back to a raw one when that is denied.
struct Case {
  const char* name;
  const char* ping_group_range;
  const char* client;
  const char* destination;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ICMPForwarderNetns : public ::testing::TestWithParam<Case> {};

// Sends two requests through one forwarder, checks each reply as the client would see it, then
// lets the flow run into its time-out. The client's address is on no interface; it appears only
// inside the packets.
TEST_P(ICMPForwarderNetns, RepliesReturnToTheClientUnderItsOwnIdentifier) {
  NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  const Case& c = GetParam();
  ASSERT_TRUE(ns.Run([&] {
    ASSERT_TRUE(ns.In("ip link set lo up"));
    {
      // The inner scope closes the stream, and so flushes the value, before any socket is opened.
      // "0 2147483647" admits every group; "1 0" has its low end above its high end and admits
      // none.
      std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
      range << c.ping_group_range;
    }
    boost::asio::io_context io;
    // Keeps run() from returning before the forwarder has queued its first work.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto back = std::make_shared<Collected>();
    const IPAddr client = *IPAddr::Parse(c.client);
    const IPAddr destination = *IPAddr::Parse(c.destination);
    // Stays -1 unless the hook ran, which the check after opening relies on.
    int prepared = -1;
    ICMPForwardOptions o;
    o.source = client;
    o.identifier = 0xbeef;
    o.destination = destination;
    o.prepare = [&](int fd) {
      prepared = fd;
      return Error();
    };
    // Long enough for both exchanges on loopback, and short against the closing wait below of 100
    // * 10 ms, about a second.
    o.timeout = 300ms;
    auto f = NewICMPForwarder(io.get_executor(), o, back);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_GE(prepared, 0);
    // Not an echo request: refused, nothing sent.
    auto udp = BuildUDP(Socksaddr(client, 1), Socksaddr(destination, 2), std::vector<uint8_t>{1}, 1500, 1);
    // One byte of data fits a 1500-byte MTU, so the first packet is the whole datagram.
    auto odd = adapter::PacketBuffer::New(udp[0].size(), 0);
    odd.Append(udp[0]);
    EXPECT_TRUE((*f)->WritePacket(std::move(odd)));
    // The identifier must equal the one in the options: on a raw socket the reply comes back with
    // what was sent, and any other is dropped as another flow's.
    ASSERT_FALSE((*f)->WritePacket(EchoRequest(client, destination, 0xbeef, 1, "first")));
    ASSERT_FALSE((*f)->WritePacket(EchoRequest(client, destination, 0xbeef, 2, "second")));
    auto got = back->Wait(2);
    ASSERT_EQ(got.size(), 2u);
    // On a ping socket the kernel replaced the identifier on the way out, so finding 0xbeef shows
    // that the forwarder restored it. Sequence numbers pass through untouched: the reply at index
    // 0 carries 1, the one at index 1 carries 2.
    for (size_t i = 0; i < got.size(); i++) {
      Malformed why;
      auto p = ParseIP(got[i], &why);
      ASSERT_TRUE(p) << static_cast<int>(why);
      EXPECT_EQ(p->source, destination);
      EXPECT_EQ(p->destination, client);
      EXPECT_TRUE(TransportChecksumOK(*p));
      ASSERT_GE(p->payload.size(), 8u);
      EXPECT_EQ(p->payload[0], client.Is4() ? 0 : 129);
      EXPECT_EQ(LoadU16(&p->payload[4]), 0xbeef);
      EXPECT_EQ(LoadU16(&p->payload[6]), i + 1);
      std::string data(p->payload.begin() + 8, p->payload.end());
      EXPECT_EQ(data, i == 0 ? "first" : "second");
    }
    // Idle past its time-out, the flow closes itself.
    for (int i = 0; i < 100 && !(*f)->IsClosed(); i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE((*f)->IsClosed());
    // A closed flow reports an error for a request that would otherwise be valid.
    EXPECT_TRUE((*f)->WritePacket(EchoRequest(client, destination, 0xbeef, 3, "late")));
    // The thread has to be joined before the io_context and the state it uses go out of scope.
    work.reset();
    io.stop();
    runner.join();
  }));
}

// Both socket kinds for both families. The case names become part of the test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sockets, ICMPForwarderNetns,
    ::testing::Values(Case{"PingSocket4", "0 2147483647", "198.18.42.2", "127.0.0.1"},
                      Case{"RawSocket4", "1 0", "198.18.42.2", "127.0.0.1"},
                      Case{"PingSocket6", "0 2147483647", "fdfe:dcba:9876::2", "::1"},
                      Case{"RawSocket6", "1 0", "fdfe:dcba:9876::2", "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

// An adapter's link that only keeps what is written to it.
class KeptLink final : public LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  asio::awaitable<Error> ReadPackets(std::span<uint8_t>, size_t, const Deliver&) override {
    co_return adapter::ErrClosed();
  }
  // Reports success without storing the bytes; the route test looks only at whether a forwarder
  // opens.
  Error WritePacket(std::span<const uint8_t>) override { return {}; }
  void CloseEndpoint() override {}
};

// One destination with the ways its adapter may be named to the forwarder, and whether opening
// must fail. The name is used only for the failure trace.
struct RouteCase {
  const char* name;
  const char* destination;
  // What names the adapter: the way back the flow came by, the engine's own
  // interfaces, or both.
  bool named_by_way_back;
  // Lists tvadapt0 second among the own interfaces, so a check that stopped at the first entry
  // would be noticed.
  bool own_interface;
  const char* bound_to;  // the socket's interface binding, or none
  bool refused;
};

// Echoes whose route leads into the adapter they came from, or into another
// of the engine's own, would come out of it again as new echoes: refused
// before one is sent. A socket bound to another link, and destinations the
// adapter does not carry, go out.
TEST(ICMPForwarderRouteNetns, EchoesThatWouldReenterTheAdapterAreRefused) {
  NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  // The adapter's own address is accepted although it is configured on that link: the kernel
  // delivers local addresses over loopback and sends nothing out of the adapter.
  const std::vector<RouteCase> cases = {
      {"the adapter's peer", "198.18.42.2", true, false, nullptr, true},
      {"an address routed through the adapter", "203.0.113.5", true, false, nullptr, true},
      {"an IPv6 address routed through it", "2001:db8:5::5", true, false, nullptr, true},
      {"through another adapter of the engine", "203.0.113.5", false, true, nullptr, true},
      {"bound to another link", "203.0.113.5", true, true, "tvout0", false},
      {"the peer, bound to another link", "198.18.42.2", true, true, "tvout0", false},
      {"the adapter's own address", "198.18.42.1", true, true, nullptr, false},
      {"elsewhere", "127.0.0.1", true, true, nullptr, false},
      {"elsewhere, IPv6", "::1", true, true, nullptr, false},
  };
  ASSERT_TRUE(ns.Run([&] {
    // A veth link plays the adapter, since the refusal depends on the interface name and the
    // routes, not on the kind of device.
    ASSERT_TRUE(ns.Veth("tvadapt0"));
    ASSERT_TRUE(ns.In("ip addr add 198.18.42.1/30 dev tvadapt0"));
    // Without nodad the address would stay tentative while the kernel probes for duplicates.
    ASSERT_TRUE(ns.In("ip -6 addr add fdfe:dcba:9876::1/126 dev tvadapt0 nodad"));
    ASSERT_TRUE(ns.In("ip route add 203.0.113.0/24 dev tvadapt0"));
    ASSERT_TRUE(ns.In("ip -6 route add 2001:db8:5::/64 dev tvadapt0"));
    ASSERT_TRUE(ns.Veth("tvout0"));
    ASSERT_TRUE(ns.In("ip addr add 10.77.0.1/24 dev tvout0"));
    // The same prefix as through tvadapt0 but with a worse metric. An unbound socket therefore
    // takes tvadapt0 and is refused, while one bound to tvout0 uses this route and goes out.
    ASSERT_TRUE(ns.In("ip route add 203.0.113.0/24 dev tvout0 metric 100"));
    boost::asio::io_context io;
    auto link = std::make_shared<KeptLink>();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const IPAddr destination = *IPAddr::Parse(c.destination);
      ICMPForwardOptions o;
      // Follows the destination's family, as mixed families are rejected before a socket is
      // opened.
      o.source = *IPAddr::Parse(destination.Is4() ? "198.18.42.1" : "fdfe:dcba:9876::1");
      o.identifier = 7;
      o.destination = destination;
      if (c.own_interface) o.own_interfaces = {"tvother0", "tvadapt0"};
      if (c.bound_to != nullptr) {
        o.prepare = [name = std::string(c.bound_to)](int fd) {
          if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), socklen_t(name.size())) != 0)
            return Error::New("bind to " + name);
          return Error();
        };
      }
      // This way back names no adapter, so a refusal with it can come only from the own
      // interfaces.
      adapter::DirectRouteContextPtr back = std::make_shared<Collected>();
      if (c.named_by_way_back) back = std::make_shared<AdapterRouteContext>(link, "tvadapt0");
      auto f = NewICMPForwarder(io.get_executor(), o, back);
      if (c.refused) {
        ASSERT_FALSE(f.ok());
        // Comparing the text tells the loop refusal apart from other failures, such as a socket
        // that could not be opened.
        EXPECT_EQ(f.error().Text(), "loopback connection to TUN range");
      } else {
        ASSERT_TRUE(f.ok()) << f.error().Text();
        (*f)->Close();
      }
    }
    // Nothing has run until now. This carries out the posted closes and returns once every read
    // loop has ended; with no time-out set, no idle timer holds it up.
    io.run();
  }));
}

}  // namespace
}  // namespace corvane::tun
