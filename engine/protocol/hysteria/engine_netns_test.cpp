// Two whole engines from JSON profiles across two namespaces whose link
// loses 2 % of the UDP datagrams each way: the client engine's "hysteria"
// outbound meets the server engine's "hysteria" inbound, plain and under
// XPlus.
#include <gtest/gtest.h>

#include "engine/protocol/hysteria2/testing/engines_fixture.h"

namespace corvane::hysteria {
namespace {

using hysteria2::testing::kServerPort;

class HysteriaEngines : public hysteria2::testing::QuicEngines, public ::testing::WithParamInterface<bool> {
 protected:
  nlohmann::json ServerInbound(const nlohmann::json& tls) const override {
    nlohmann::json in = {{"type", "hysteria"},
                         {"tag", "hy-in"},
                         {"listen", "10.233.1.2"},
                         {"listen_port", kServerPort},
                         {"netns", server_ns_.name()},
                         {"up", "400 Mbps"},
                         {"down", "400 Mbps"},
                         {"users", {{{"name", "player"}, {"auth_str", "secret"}}}},
                         {"tls", tls}};
    if (GetParam()) in["obfs"] = "xplus-key";
    return in;
  }
  nlohmann::json ClientOutbound(const nlohmann::json& tls, const std::string& server) const override {
    nlohmann::json out = {{"type", "hysteria"},         {"tag", "game-transport"},    {"server", server},
                          {"server_port", kServerPort}, {"netns", client_ns_.name()}, {"up_mbps", 400},
                          {"down_mbps", 400},           {"auth_str", "secret"},       {"tls", tls}};
    if (GetParam()) out["obfs"] = "xplus-key";
    return out;
  }

  void SetUp() override {
    QuicEngines::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // One in 50 UDP datagrams arriving over the link is dropped, in each
    // namespace; loopback traffic is spared.
    for (const auto* ns : {&client_ns_, &server_ns_}) {
      if (!ns->In("nft add table inet lossy") ||
          !ns->In("nft 'add chain inet lossy in { type filter hook input priority 0; }'") ||
          !ns->In("nft 'add rule inet lossy in iifname != \"lo\" meta l4proto udp numgen random mod 50 0 "
                  "counter drop'")) {
        GTEST_SKIP() << "nftables cannot drop datagrams here";
      }
    }
    StartClient("10.233.1.2");
  }

  // UDP sockets of the client namespace that talk to the server.
  int ClientSockets() const {
    auto out = client_ns_.Output("ss -Hun dst 10.233.1.2:" + std::to_string(kServerPort));
    return int(std::count(out.begin(), out.end(), '\n'));
  }
  std::string Sha256Of(const std::string& command) const {
    auto [code, out] = corvane::testing::Run(command + " | sha256sum");
    EXPECT_EQ(code, 0) << command;
    return out.substr(0, 64);
  }
  std::string Curl(const std::string& file) const {
    return "curl -s --max-time 120 --socks5-hostname 127.0.0.1:" + std::to_string(proxy_port_) +
           " http://127.0.0.1:" + std::to_string(http_port_) + "/" + file;
  }
};

// 64 MiB through the lossy link arrive whole; SOCKS5 UDP echoes from 1 to
// 4,096 bytes come back intact.
TEST_P(HysteriaEngines, BulkTransferAndUdpEchoesSurviveLoss) {
  if (HasFatalFailure()) return;
  auto big = dir_.path / "big.bin";
  ASSERT_EQ(corvane::testing::Run("head -c 67108864 /dev/urandom > " + big.string()).first, 0);
  EXPECT_EQ(Sha256Of(Curl("big.bin")), Sha256Of("cat " + big.string()));
  CurlAndSocksUdp({1, 100, 1168, 1200, 1400, 3000, 4096});
  // The link did lose datagrams on the way.
  for (const auto* ns : {&client_ns_, &server_ns_}) {
    auto rules = ns->Output("nft list chain inet lossy in");
    EXPECT_EQ(rules.find("packets 0 "), std::string::npos) << rules;
    EXPECT_NE(rules.find("packets "), std::string::npos) << rules;
  }
}

// Ten flows at once travel as streams of one QUIC connection: the client
// namespace holds one socket to the server.
TEST_P(HysteriaEngines, TenFlowsShareOneConnection) {
  if (HasFatalFailure()) return;
  std::string many;
  for (int i = 0; i < 10; ++i)
    many += "(" + Curl("page.txt") + " > " + (dir_.path / ("got" + std::to_string(i))).string() + ") & ";
  ASSERT_EQ(corvane::testing::Run(many + "wait").first, 0);
  for (int i = 0; i < 10; ++i) {
    std::ifstream in(dir_.path / ("got" + std::to_string(i)));
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, page_) << i;
  }
  EXPECT_EQ(ClientSockets(), 1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndXPlus, HysteriaEngines, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "XPlus" : "Plain"; });

}  // namespace
}  // namespace corvane::hysteria
