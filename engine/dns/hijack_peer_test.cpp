// The hijack handler on a loopback port (UDP and TCP), asked by kdig.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "base/testing/process.h"
#include "base/testing/sockets.h"
#include "engine/adapter/socket_conn.h"
#include "engine/dns/hijack.h"
#include "engine/dns/response.h"
#include "engine/dns/testing/router.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/testing/runtime.h"

namespace corvane::dns {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Runtime;
using testing::FakeRouter;
namespace tt = tarvo::testing;

// One A record, or for names starting with "big" ten TXT records of 200
// bytes: more than 512 bytes in all.
Result<Message> Answer(const Message& q) {
  Message m = StatusResponse(q, kRcodeSuccess);
  if (!q.question[0].name.starts_with("big")) {
    m.answer.push_back(AddressRecord(q.question[0].name, *IPAddr::Parse("192.0.2.1"), 60));
    return m;
  }
  for (int i = 0; i < 10; i++) {
    RR rr{q.question[0].name, kTypeTXT, kClassINET, 60, std::vector<uint8_t>(201, 'x')};
    rr.rdata[0] = 200;
    m.answer.push_back(rr);
  }
  return m;
}

adapter::InboundContext Record() {
  adapter::InboundContext m;
  m.inbound = "in";
  m.destination = *Socksaddr::Parse("198.51.100.53:53");
  return m;
}

asio::awaitable<void> ServeStream(std::shared_ptr<FakeRouter> router, adapter::StreamPtr conn) {
  for (;;) {
    if (Error err = co_await HandleStreamDNSRequest(Context::Background(), router, conn, Record())) break;
  }
  (void)conn->Close();
}

asio::awaitable<void> AcceptStreams(std::shared_ptr<FakeRouter> router, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<std::atomic<int>> accepted) {
  for (;;) {
    asio::ip::tcp::socket s(asio::make_strand(acceptor->get_executor()));
    boost::system::error_code ec;
    co_await acceptor->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++*accepted;
    // On the stream's own strand, as the router serves it: the answers are
    // written from there while the next query is read.
    auto conn = WithAnswerTurns(adapter::NewTcpStream(std::move(s)));
    auto executor = conn->GetExecutor();
    asio::co_spawn(executor, ServeStream(router, std::move(conn)), asio::detached);
  }
}

class HijackKdigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tt::Run("command -v kdig").first != 0) GTEST_SKIP() << "kdig missing";
    // UDP and TCP on one port, as a resolver expects of a server.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      uint16_t port = tt::FreePort();
      boost::system::error_code ec;
      asio::ip::udp::socket udp(asio::make_strand(rt_.io->get_executor()));
      udp.open(asio::ip::udp::v4(), ec);
      if (!ec) udp.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) continue;
      udp_ = adapter::NewUdpConn(std::move(udp));
      acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(rt_.io->get_executor());
      acceptor_->open(asio::ip::tcp::v4());
      acceptor_->bind({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) continue;
      acceptor_->listen();
      port_ = port;
    }
    ASSERT_NE(port_, 0);
    asio::co_spawn(rt_.io->get_executor(), AcceptStreams(router_, acceptor_, accepted_), asio::detached);
  }
  void TearDown() override {
    if (!acceptor_) return;
    std::promise<void> closed;
    asio::post(acceptor_->get_executor(), [a = acceptor_, &closed] {
      a->close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::future<Error> ServePackets() {
    return asio::co_spawn(rt_.io->get_executor(),
                          NewDNSPacketConnection(rt_.ctx, router_, udp_, {}, Record()), asio::use_future);
  }
  std::string Kdig(const std::string& args) {
    auto [status, out] =
        tt::Run("kdig @127.0.0.1 -p " + std::to_string(port_) + " +timeout=5 +retry=0 " + args + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  Runtime rt_;
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>(Answer);
  std::shared_ptr<adapter::UdpConn> udp_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(HijackKdigTest, UDPAnswersCutTo512BytesThenTCPAndIdleEnd) {
  auto served = ServePackets();
  EXPECT_EQ(Kdig("+short relay.game.test A"), "192.0.2.1\n");
  // Without EDNS the answer is cut to 512 bytes and marked truncated...
  std::string cut = Kdig("+noedns +ignore big.game.test TXT");
  auto flags = cut.find(";; Flags:");
  ASSERT_NE(flags, std::string::npos) << cut;
  EXPECT_NE(cut.substr(flags, cut.find('\n', flags) - flags).find(" tc "), std::string::npos) << cut;
  auto received = cut.find("Received ");
  ASSERT_NE(received, std::string::npos) << cut;
  EXPECT_LE(std::stoi(cut.substr(received + 9)), 512) << cut;
  // ...and kdig asks again over TCP, which carries all of it. The flow's
  // last datagram is that query's first try over UDP, so its idle time runs
  // from no earlier than the query's start (the TCP retry and kdig's exit
  // may take a while on a loaded machine).
  auto last = std::chrono::steady_clock::now();
  std::string full = Kdig("+noedns big.game.test TXT");
  EXPECT_NE(full.find("TCP"), std::string::npos) << full;
  EXPECT_NE(full.find("ANSWER: 10"), std::string::npos) << full;
  // Nothing more arrives: the packet flow ends after its idle time.
  ASSERT_EQ(served.wait_for(15s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - last, kHijackIdleTimeout - 500ms);
  served.get();
}

TEST_F(HijackKdigTest, QueriesOnOneKeptTCPConnection) {
  std::string out = Kdig("+tcp +keepopen +short a.game.test A b.game.test A c.game.test A");
  EXPECT_EQ(out, "192.0.2.1\n192.0.2.1\n192.0.2.1\n");
  EXPECT_EQ(router_->Seen().size(), 3u);
  EXPECT_EQ(accepted_->load(), 1);
}

}  // namespace
}  // namespace corvane::dns
