// The UDP and TCP servers against dnsmasq on a loopback port of its own.
#include <gtest/gtest.h>

#include "engine/common/dialer/dialer.h"
#include "engine/dns/testing/server.h"
#include "engine/dns/testing/transport_test.h"
#include "engine/dns/transport/tcp.h"
#include "engine/dns/transport/udp.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"

namespace corvane::dns::transport {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;

class DnsmasqTest : public TransportTest {
 protected:
  std::shared_ptr<adapter::Dialer> Dialer() { return *dialer::NewDefault(rt_.ctx, option::DialerOptions{}); }
};

TEST_F(DnsmasqTest, UDPAndTCPAnswerFromTheServersData) {
  std::string long_text(200, 't');
  std::vector<std::string> records = {"--host-record=game.test,192.0.2.44,2001:db8::44"};
  for (int i = 0; i < 5; ++i) records.push_back("--txt-record=big.test," + long_text + std::to_string(i));
  Dnsmasq server(records);
  ASSERT_TRUE(server.ready());
  Socksaddr addr(*IPAddr::Parse("127.0.0.1"), server.port());
  auto udp = std::make_shared<UDPTransport>(NewTransportAdapter("udp", "udp", {}), log_, Dialer(), addr);
  TCPTransport tcp(NewTransportAdapter("tcp", "tcp", {}), Dialer(), addr);

  for (adapter::DNSTransport* t : std::vector<adapter::DNSTransport*>{udp.get(), &tcp}) {
    SCOPED_TRACE(t->Type());
    auto a = Exchange(*t, Query("game.test.", kTypeA, 321));
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ((*a)->id, t->Type() == "udp" ? 321 : 0);  // TCP queries go out with ID 0
    ASSERT_EQ((*a)->answer.size(), 1u);
    EXPECT_EQ(RecordAddress((*a)->answer[0])->String(), "192.0.2.44");
    auto aaaa = Exchange(*t, Query("game.test.", kTypeAAAA));
    ASSERT_TRUE(aaaa.ok()) << aaaa.error().Text();
    ASSERT_EQ((*aaaa)->answer.size(), 1u);
    EXPECT_EQ(RecordAddress((*aaaa)->answer[0])->String(), "2001:db8::44");
  }

  // Five long TXT strings do not fit 512 bytes: dnsmasq truncates the UDP
  // answer to a query without EDNS0, and the whole answer comes over TCP.
  auto big = Exchange(*udp, Query("big.test.", kTypeTXT, 9));
  ASSERT_TRUE(big.ok()) << big.error().Text();
  EXPECT_FALSE((*big)->truncated);
  EXPECT_EQ((*big)->answer.size(), 5u);
  EXPECT_EQ((*big)->id, 9);
  EXPECT_GT((*big)->PackedLength(), 512u);
  EXPECT_TRUE(log_->Has("response truncated, retrying with TCP"));
  udp->Close();
}

}  // namespace
}  // namespace corvane::dns::transport
