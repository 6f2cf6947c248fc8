// Two whole engines from JSON profiles across two namespaces: the client
// engine's "tuic" outbound meets the server engine's "tuic" inbound, with
// UDP as datagrams, on streams, and over a relay.
#include <gtest/gtest.h>

#include "engine/protocol/hysteria2/testing/engines_fixture.h"

namespace corvane::tuic {
namespace {

using hysteria2::testing::kServerPort;

constexpr const char* kUUID = "0d1a5b1f-6a3c-4b1e-9d7a-2c4e8f0a1b2c";

// The test parameter names the UDP mode and changes only the client's outbound; the server's
// inbound is the same for each mode, as it takes what the client chooses.
class TUICEngines : public hysteria2::testing::QuicEngines,
                    public ::testing::WithParamInterface<std::string> {
 protected:
  nlohmann::json ServerInbound(const nlohmann::json& tls) const override {
    // The base class passes the TLS object as const, so the protocol name goes into a copy; the
    // client must set the same one.
    nlohmann::json with_alpn = tls;
    with_alpn["alpn"] = {"h3"};
    return {{"type", "tuic"},
            {"tag", "tuic-in"},
            {"listen", "10.233.1.2"},
            {"listen_port", kServerPort},
            {"netns", server_ns_.name()},
            {"users", {{{"name", "player"}, {"uuid", kUUID}, {"password", "secret"}}}},
            {"tls", with_alpn}};
  }
  nlohmann::json ClientOutbound(const nlohmann::json& tls, const std::string& server) const override {
    nlohmann::json with_alpn = tls;
    with_alpn["alpn"] = {"h3"};
    nlohmann::json out = {{"type", "tuic"},
                          {"tag", "game-transport"},
                          {"server", server},
                          {"server_port", kServerPort},
                          {"netns", client_ns_.name()},
                          {"uuid", kUUID},
                          {"password", "secret"},
                          {"tls", with_alpn}};
    // "datagram" sets neither field, which leaves the default. The two are never set together,
    // because the outbound refuses that combination.
    if (GetParam() == "stream") out["udp_relay_mode"] = "quic";
    if (GetParam() == "relay") out["udp_over_stream"] = true;
    return out;
  }
};

TEST_P(TUICEngines, CurlAndSocksUdpReachTheServerNamespace) {
  StartClient("10.233.1.2");
  // A fatal assertion inside StartClient returns from StartClient alone, so the test has to stop
  // here itself or it would probe an engine that is not running.
  if (HasFatalFailure()) return;
  CurlAndSocksUdp({1, 1200, 4096});
}

// The parameter doubles as the test's name suffix, so a new mode's name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(UdpModes, TUICEngines, ::testing::Values("datagram", "stream", "relay"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corvane::tuic
