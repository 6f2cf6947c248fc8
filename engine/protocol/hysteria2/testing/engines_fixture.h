#pragma once
// Test support: two whole engines from JSON profiles, a client namespace and
// a server namespace between them: the client engine's mixed inbound routes
// to the outbound "game-transport", the server engine's inbound to "direct"
// inside the server namespace. curl fetches from an HTTP server that exists
// only there, and a SOCKS5 UDP client meets an echo that exists only there.
// Hysteria2's pair by default; a QUIC protocol's test names its own
// inbound and outbound.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "engine/instance/testing/running_engine.h"
#include "engine/testing/base.h"
#include "engine/testing/echo.h"
#include "engine/testing/socks5_association.h"
#include "platform/testing/netns_fixture.h"
#include "quic/testing/cert.h"

namespace corvane::hysteria2::testing {

using tarvo::platform::testing::NetnsFixture;
using tcp = boost::asio::ip::tcp;

constexpr uint16_t kServerPort = 8443;  // the server namespace is the test's own: every port is free

inline bool HaveCurl() { return corvane::testing::Run("command -v curl >/dev/null 2>&1").first == 0; }

class QuicEngines : public ::testing::Test {
 protected:
  // The server engine's inbound and the client engine's outbound; a
  // protocol's test names its own. `server` is the address or name the
  // client dials.
  virtual nlohmann::json ServerInbound(const nlohmann::json& tls) const {
    return {{"type", "hysteria2"},
            {"tag", "hy2-in"},
            {"listen", "10.233.1.2"},
            {"listen_port", kServerPort},
            {"netns", server_ns_.name()},
            {"users", {{{"name", "player"}, {"password", "secret"}}}},
            {"tls", tls}};
  }
  virtual nlohmann::json ClientOutbound(const nlohmann::json& tls, const std::string& server) const {
    return {{"type", "hysteria2"},
            {"tag", "game-transport"},
            {"server", server},
            {"server_port", kServerPort},
            {"netns", client_ns_.name()},
            {"password", "secret"},
            {"tls", tls}};
  }

  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "needs curl";
    if (!client_ns_.ok() || !server_ns_.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root)";
    ASSERT_TRUE(client_ns_.VethTo(server_ns_, "hv0", "10.233.1.1/24", "10.233.1.2/24"));

    // The peers live on the server namespace's loopback, on ports that are
    // closed on this one's: a flow that left anywhere else fails.
    page_ = "served from the server namespace\n";
    std::ofstream(dir_.path / "page.txt") << page_;
    http_port_ = corvane::testing::FreePort();
    http_ = std::make_unique<corvane::testing::PeerProcess>(std::vector<std::string>{
        "ip", "netns", "exec", server_ns_.name(), "python3", "-m", "http.server", "--bind", "127.0.0.1",
        "--directory", dir_.path.string(), std::to_string(http_port_)});
    bool listening = false;
    server_ns_.Run([&] {
      listening = http_->WaitListening(http_port_);
      echo_ = std::make_unique<corvane::testing::EchoServers>();
    });
    ASSERT_TRUE(listening) << "http.server did not start";

    nlohmann::json server_tls = {{"enabled", true}, {"certificate", cert_.cert_pem}, {"key", cert_.key_pem}};
    nlohmann::json server = {
        {"log", {{"level", "debug"}}},
        {"inbounds", {ServerInbound(server_tls)}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}, {"netns", server_ns_.name()}}}},
        {"route", {{"final", "direct"}}}};
    server_engine_ = std::make_unique<corvane::testing::RunningEngine>(server.dump());
    ASSERT_EQ(server_engine_->failure(), "");
  }

  // The client engine, reaching the server by `server` (an address, or a
  // name its DNS knows).
  void StartClient(const std::string& server) {
    proxy_port_ = corvane::testing::FreePort();
    nlohmann::json client_tls = {
        {"enabled", true}, {"server_name", "localhost"}, {"certificate", cert_.cert_pem}};
    nlohmann::json client = {
        {"log", {{"level", "debug"}}},
        {"dns",
         {{"servers",
           {{{"type", "hosts"}, {"tag", "hosts"}, {"predefined", {{"relay.test", "10.233.1.2"}}}}}},
          {"final", "hosts"}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", proxy_port_}}}},
        {"outbounds", {ClientOutbound(client_tls, server)}},
        {"route", {{"final", "game-transport"}}}};
    client_engine_ = std::make_unique<corvane::testing::RunningEngine>(client.dump());
    ASSERT_EQ(client_engine_->failure(), "");
  }

  // curl through the client engine to the server namespace's HTTP server,
  // then SOCKS5 UDP echoes of three sizes (or of the sizes given).
  void CurlAndSocksUdp(std::vector<size_t> sizes = {4, 1200, 4000}) {
    auto [code, body] = corvane::testing::Run(
        "curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(proxy_port_) +
        " http://127.0.0.1:" + std::to_string(http_port_) + "/page.txt");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(body, page_);

    boost::asio::io_context io;
    tcp::socket control(io);
    boost::system::error_code ec;
    control.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), proxy_port_), ec);
    ASSERT_FALSE(ec) << ec.message();
    corvane::testing::Socks5Association association(io, std::move(control));
    auto reply = association.Open();
    ASSERT_EQ(reply.size(), 12u);
    ASSERT_EQ(reply[1], 0) << "association refused";
    const uint16_t echo_port = echo_->UdpPort();
    for (size_t size : sizes) {
      std::string payload(size, char('a' + size % 26));
      auto datagram = corvane::testing::Socks5Association::Datagram(echo_port, payload);
      corvane::testing::Socks5Association::Bytes back;
      // The first datagram waits for the connection and its authentication;
      // a datagram lost on the way is sent again.
      for (int attempt = 0; attempt < 20 && back.empty(); ++attempt) {
        association.Send(datagram);
        back = association.Receive(1000);
      }
      EXPECT_EQ(back, datagram) << payload.size() << " bytes";
    }
  }

  void TearDown() override {
    // The engines first: their flows still use the peers.
    client_engine_.reset();
    server_engine_.reset();
    echo_.reset();
    http_.reset();
  }

  NetnsFixture client_ns_, server_ns_;
  tarvo::testing::TempDir dir_;
  tarvo::quic::testing::TestCert cert_ = tarvo::quic::testing::MakeTestCert();
  std::string page_;
  uint16_t http_port_ = 0, proxy_port_ = 0;
  std::unique_ptr<corvane::testing::PeerProcess> http_;
  std::unique_ptr<corvane::testing::EchoServers> echo_;
  std::unique_ptr<corvane::testing::RunningEngine> server_engine_, client_engine_;
};

}  // namespace corvane::hysteria2::testing
