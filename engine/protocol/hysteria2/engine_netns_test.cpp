// Two whole engines from JSON profiles across two namespaces: the
// "hysteria2" outbound "game-transport" of the client engine meets the
// server engine's "hysteria2" inbound.
#include "engine/protocol/hysteria2/testing/engines_fixture.h"

namespace corvane::hysteria2 {
namespace {

using Hysteria2Engines = testing::QuicEngines;

TEST_F(Hysteria2Engines, CurlAndSocksUdpReachTheServerNamespace) {
  StartClient("10.233.1.2");
  if (HasFatalFailure()) return;
  CurlAndSocksUdp();
}

// The server by name: the client engine's DNS resolves it, the dialer
// connects its UDP socket to the answer.
TEST_F(Hysteria2Engines, ServerByName) {
  StartClient("relay.test");
  if (HasFatalFailure()) return;
  CurlAndSocksUdp();
}

}  // namespace
}  // namespace corvane::hysteria2
