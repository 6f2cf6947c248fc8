// A flow whose paths leave by different links: each relay must see the
// source address its path's route chose, as it would from a socket of the
// path's own, while paths that leave from one address still share a socket.
// Two namespaces the test makes, joined by two veth links.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/sys_error.h"
#include "engine/common/dialer/dialer.h"
#include "engine/protocol/tarvorace/conn.h"
#include "engine/testing/coro.h"
#include "engine/testing/runtime.h"
#include "platform/netns.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::tarvorace {

// The sockets the flow carries its paths on itself.
struct RacePacketConnTestPeer {
  // Counts the lanes whose `own` socket is set. A lane that fell back to its connection's own
  // reads and writes adds nothing, so paths that share no duplicated descriptor lower the count.
  // Entries past `lane_count_` are unused and not looked at.
  static size_t SharedSockets(const RacePacketConn& c) {
    size_t n = 0;
    for (size_t i = 0; i < c.lane_count_; ++i) n += c.lanes_[i].own != nullptr;
    return n;
  }
};

namespace {

using corvane::testing::Await;
using corvane::testing::Runtime;
using tarvo::platform::InNetworkNamespace;
using tarvo::platform::testing::NetnsFixture;

// The flow and the codec that seals the relays' answer must use the same key, session and flow
// number, or the flow would not accept the answer.
const std::vector<uint8_t> kKey(32, 0x33);
const RaceSessionID kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint64_t kFlow = 0x1122334455667788ull;
// Carried inside the frames as the destination; the datagrams themselves go to the relays'
// addresses.
const Socksaddr kGame(*IPAddr::Parse("10.0.0.9"), 27015);

// A relay port inside the relays' namespace that tells who sent to it.
class SourceRecordingRelay {
 public:
  // A socket stays in the namespace it was created in, so only its creation and bind run inside
  // `ns`; later calls on the descriptor work from the test's own namespace. The port is left zero
  // for the kernel to choose.
  SourceRecordingRelay(const NetnsFixture& ns, const std::string& ip) {
    auto fd = InNetworkNamespace(ns.name(), [&]() -> Result<int> {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) return tarvo::SysError(errno);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(s);
        return tarvo::SysError(e);
      }
      return s;
    });
    // On failure `fd_` keeps -1, which `ok()` reports.
    if (fd) fd_ = *fd;
    // Bounds recvfrom, so a datagram that never arrives fails the test instead of hanging it.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SourceRecordingRelay() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Asks the socket for the port the kernel chose. Two relays on one address, as in the second
  // case, differ only by that port.
  Socksaddr Address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return Socksaddr(*IPAddr::Parse(text), ntohs(a.sin_port));
  }
  // The sender of the next datagram, or nothing within two seconds.
  std::optional<Socksaddr> ReceiveFrom() {
    uint8_t buf[2048];
    socklen_t len = sizeof peer_;
    if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer_), &len) < 0)
      return std::nullopt;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &peer_.sin_addr, text, sizeof text);
    return Socksaddr(*IPAddr::Parse(text), ntohs(peer_.sin_port));
  }
  // To whoever sent the last datagram.
  void Answer(const std::vector<uint8_t>& frame) {
    ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }

 private:
  int fd_ = -1;
  // Filled by `ReceiveFrom`, which must succeed before `Answer` has anyone to send to.
  sockaddr_in peer_{};
};

TEST(RaceFlowNetns, EachRelaySeesTheSourceItsPathsRouteChose) {
  NetnsFixture client, relays;
  if (!client.ok() || !relays.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root)";
  ASSERT_TRUE(client.VethTo(relays, "rla", "10.231.1.1/24", "10.231.1.2/24"));
  ASSERT_TRUE(client.VethTo(relays, "rlb", "10.231.2.1/24", "10.231.2.2/24"));

  struct Case {
    const char* name;
    const char* relay_ip[2];
    const char* want_source[2];
    size_t shared;  // sockets the flow carries its paths on
  };
  // Two source addresses need two sockets; with both relays behind one link the source is the
  // same, so one socket carries both paths.
  const Case cases[] = {
      {"paths over two links", {"10.231.1.2", "10.231.2.2"}, {"10.231.1.1", "10.231.2.1"}, 2},
      {"paths over one link", {"10.231.1.2", "10.231.1.2"}, {"10.231.1.1", "10.231.1.1"}, 1},
  };
  Runtime rt;
  option::DialerOptions dial;
  // The dialer has to work in the client's namespace, where the routes to the relays exist.
  dial.netns = client.name();
  auto dialer = dialer::NewDefault(Context::Background(), dial);
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceRecordingRelay r0(relays, c.relay_ip[0]), r1(relays, c.relay_ip[1]);
    ASSERT_TRUE(r0.ok() && r1.ok());
    std::vector<RacePath> paths;
    for (auto* r : {&r0, &r1}) {
      auto conn = Await(rt.io->get_executor(), (*dialer)->DialContext(rt.ctx, "udp", r->Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      // The relay's address goes along with the socket because a shared, unconnected socket needs
      // a destination for each path.
      paths.emplace_back(*conn, r->Address());
    }
    auto flow = NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
        asio::make_strand(*rt.io), rt.ctx, std::move(paths), {true, true}, kSession, kFlow, kKey, kGame,
        nullptr, 1129, {});
    ASSERT_TRUE(flow.ok()) << flow.error().Text();
    EXPECT_EQ(RacePacketConnTestPeer::SharedSockets(**flow), c.shared);

    const std::vector<uint8_t> payload = {'p', 'i', 'n', 'g'};
    auto written = Await((*flow)->GetExecutor(), (*flow)->WriteTo(payload, Socksaddr()));
    ASSERT_TRUE(written.ok()) << written.error().Text();
    // One write must reach both relays, each on its own socket, so the order of these two reads
    // does not matter.
    std::optional<Socksaddr> seen[2] = {r0.ReceiveFrom(), r1.ReceiveFrom()};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(seen[i].has_value()) << "nothing reached relay " << i;
      // Only the address is compared; the source port is the kernel's choice.
      EXPECT_EQ(seen[i]->addr.String(), c.want_source[i]) << "relay " << i;
    }

    // Each relay answers whoever it saw, and the answer reaches the flow.
    auto codec = std::move(NewFrameCodecWithMaxPayload(kKey, kSession, kFlow, 1309)).value();
    Frame answer;
    answer.Kind = ResponseFrame;
    answer.SessionID = kSession;
    answer.FlowID = kFlow;
    answer.Sequence = 1;
    answer.Destination = kGame;
    answer.Payload = {'p', 'o', 'n', 'g'};
    // Sealed once and sent by both relays, so both copies carry sequence 1 and the flow hands only
    // the first to the reader.
    auto frame = std::move(codec.EncodeFrame(answer)).value();
    r1.Answer(frame);
    r0.Answer(frame);
    (*flow)->SetReadDeadline(adapter::Clock::now() + std::chrono::seconds(2));
    std::vector<uint8_t> buf(64);
    auto read = Await((*flow)->GetExecutor(), (*flow)->ReadFrom(buf));
    ASSERT_TRUE(read.ok()) << read.error().Text();
    // The buffer is larger than the four-byte answer, so only the first `n` bytes are compared.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(read->n)),
              answer.Payload);
    (*flow)->Close();
  }
}

}  // namespace
}  // namespace corvane::tarvorace
