#include "quic/connection.h"

#include <gtest/gtest.h>

#include "quic/testing_sim.h"

namespace tarvo::quic {
namespace {

using testing::SimPath;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& b : v) b = uint8_t(r());
  return v;
}

bool Established(SimPath& p) {
  return p.client && p.server && p.client->handshake_confirmed() && p.server->handshake_complete();
}

TEST(Connection, HandshakeCompletesInAboutTwoRoundTrips) {
  SimPath p({});
  p.Connect();
  Time start = p.now();
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  // 1 RTT for the handshake, half of one more for HANDSHAKE_DONE.
  EXPECT_LE(p.now() - start, 40 * kMillisecond);
  EXPECT_EQ(p.client->alpn(), "h3");
  EXPECT_EQ(p.server->alpn(), "h3");
  EXPECT_GT(p.client->rtt().SmoothedRTT(), 19 * kMillisecond);
  EXPECT_LT(p.client->rtt().SmoothedRTT(), 30 * kMillisecond);
}

// Client writes size bytes on a new stream; the server echoes them back.
void Echo(SimPath& p, size_t size) {
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id) << id.error().Text();
  auto data = Pattern(size, 7);
  size_t written = 0;
  std::optional<uint64_t> sid;
  std::vector<uint8_t> at_server, at_client;
  bool server_fin = false, client_fin = false;
  size_t echoed = 0;
  std::vector<uint8_t> buf(65536);
  p.on_step = [&] {
    if (written < data.size()) {
      auto n = p.client->WriteStream(*id, std::span(data).subspan(written), true);
      ASSERT_TRUE(n);
      written += *n;
    }
    if (!sid) sid = p.server->AcceptStream(true);
    if (sid && !server_fin) {
      auto r = p.server->ReadStream(*sid, buf);
      ASSERT_TRUE(r) << r.error().Text();
      at_server.insert(at_server.end(), buf.begin(), buf.begin() + r->bytes);
      server_fin = r->fin;
    }
    if (sid && echoed < at_server.size()) {
      auto n = p.server->WriteStream(*sid, std::span(at_server).subspan(echoed), server_fin && true);
      ASSERT_TRUE(n) << n.error().Text();
      echoed += *n;
    }
    if (!client_fin && p.client->StreamExists(*id)) {
      auto r = p.client->ReadStream(*id, buf);
      ASSERT_TRUE(r) << r.error().Text();
      at_client.insert(at_client.end(), buf.begin(), buf.begin() + r->bytes);
      client_fin = r->fin;
    }
  };
  ASSERT_TRUE(p.RunUntil([&] { return client_fin; }, 120 * kSecond))
      << "server got " << at_server.size() << ", client got " << at_client.size();
  EXPECT_EQ(at_server, data);
  EXPECT_EQ(at_client, data);
  EXPECT_FALSE(p.client->closing());
  EXPECT_FALSE(p.server->closing());
}

TEST(Connection, StreamsDeliverEveryByteOverLossyPaths) {
  struct Case {
    const char* name;
    double loss;
    uint64_t stream_window, conn_window;
    size_t size;
  };
  const Case cases[] = {
      {"clean", 0, 512 * 1024, 1536 * 1024, 1 << 20},
      {"small windows", 0, 16 * 1024, 24 * 1024, 300 * 1024},
      {"2% loss", 0.02, 512 * 1024, 1536 * 1024, 1 << 20},
      {"10% loss", 0.10, 64 * 1024, 128 * 1024, 256 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPath::Options o;
    o.loss = c.loss;
    o.seed = 11;
    for (Config* cfg : {&o.client_config, &o.server_config}) {
      cfg->stream_receive_window = c.stream_window;
      cfg->connection_receive_window = c.conn_window;
    }
    SimPath p(o);
    p.Connect();
    Echo(p, c.size);
    if (c.loss > 0) {
      EXPECT_GT(p.client->stats().packets_lost + p.server->stats().packets_lost, 0u);
    }
  }
}

}  // namespace
}  // namespace tarvo::quic
