#include "vantrell/core/flow_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace vantrell {
namespace {

Address FlowV4(const char* t) { return Address::V4(inet_addr(t)); }

TEST(VantrellFlowTable, UdpFlowsFollowTheirSocketWithinTheWindow) {
  FlowTable t;
  t.Add(FlowKey{5000, true, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 27015, 3, 77, 9, 1000);
  EXPECT_TRUE(t.TrackUdpFlow(5000, false, FlowV4("192.0.2.1"), 27015, 2000));
  // A second destination within 20 s: the same flow, re-pointed.
  EXPECT_TRUE(t.TrackUdpFlow(5000, false, FlowV4("192.0.2.9"), 27016, 21000));
  auto f = t.FindUdpFlow(5000, false, 21000, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->dest, FlowV4("192.0.2.9"));
  EXPECT_EQ(f->dest_port, 27016);
  EXPECT_EQ(f->pid, 77u);
  EXPECT_EQ(f->rule_id, 9u);
  EXPECT_EQ(f->bytes_up, 100u);
  EXPECT_FALSE(t.FindUdpFlowByDestination(FlowV4("192.0.2.1"), 27015, 21000));
  // After more than 20 s of silence the flow is gone and decided anew.
  EXPECT_FALSE(t.TrackUdpFlow(5000, false, FlowV4("192.0.2.9"), 27016, 41001));
  EXPECT_EQ(t.size(), 0u);
}

// A datagram at the relay is measured against the flow's previous datagram,
// before anything refreshes the flow.
TEST(VantrellFlowTable, RelayedDatagramsKeepTheirFlowWithinTheWindowOnly) {
  struct Case {
    uint64_t silence;
    bool carried;
  } cases[] = {{20000, true}, {20001, false}};
  for (const auto& c : cases) {
    FlowTable t;
    t.Add(FlowKey{5000, true, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 27015, 3, 77, 9, 1000);
    // Another address's socket on the same port is not this flow's client.
    EXPECT_FALSE(t.CarryUdpDatagram(5000, false, FlowV4("10.0.0.2"), FlowV4("192.0.2.1"), 27015, 1000, 4));
    auto f =
        t.CarryUdpDatagram(5000, false, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 27015, 1000 + c.silence, 4);
    EXPECT_EQ(f.has_value(), c.carried) << c.silence;
    EXPECT_EQ(t.size(), c.carried ? 1u : 0u) << c.silence;
    if (f) {
      EXPECT_EQ(f->bytes_up, 4u);
      EXPECT_EQ(f->last_activity, 1000 + c.silence);
    }
  }
}

TEST(VantrellFlowTable, ASilenceIsHandedOutOncePerSilence) {
  FlowTable t;
  t.Add(FlowKey{5000, true, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 27015, 3, 77, 9, 1000);
  t.Add(FlowKey{5001, false, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 443, 3, 77, 9, 1000);
  EXPECT_TRUE(t.NewlySilentUdpFlows(21000).empty());
  auto silent = t.NewlySilentUdpFlows(21001);
  ASSERT_EQ(silent.size(), 1u);  // TCP flows have no such window
  EXPECT_EQ(silent[0].key.client_port, 5000);
  EXPECT_TRUE(t.NewlySilentUdpFlows(30000).empty());
  // Still tracked (listed until 30 s) until its next datagram or the purge.
  EXPECT_EQ(t.size(), 2u);
  // Active again, then silent again: handed out again.
  EXPECT_TRUE(t.FindUdpFlowByDestination(FlowV4("192.0.2.1"), 27015, 21500));
  EXPECT_TRUE(t.NewlySilentUdpFlows(41000).empty());
  EXPECT_EQ(t.NewlySilentUdpFlows(41501).size(), 1u);
}

TEST(VantrellFlowTable, UdpFlowsAreListedInChainOrder) {
  FlowTable t;
  // Chains 5000 % 4096 = 904 and 9096 % 4096 = 904 (newest first), 4100 % 4096 = 4.
  const uint16_t ports[] = {5000, 4100, 9096};
  for (uint16_t port : ports)
    t.Add(FlowKey{port, true, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 27015, 1, 1, 1, 1000);
  t.Add(FlowKey{700, true, true}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 27015, 1, 1, 1, 1000);
  // A reused entry keeps its place in its chain.
  t.Add(FlowKey{5000, true, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.2"), 27015, 1, 1, 1, 1000);
  std::vector<uint16_t> order;
  t.ForEachUdp(1000, 30000, [&](const FlowView& v) {
    order.push_back(v.key.client_port);
    return true;
  });
  EXPECT_EQ(order, (std::vector<uint16_t>{4100, 700, 9096, 5000}));
}

TEST(VantrellFlowTable, AnswersGoToTheMostRecentlyActiveFlow) {
  FlowTable t;
  t.Add(FlowKey{5000, true, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 53, 1, 1, 1, 1000);
  t.Add(FlowKey{5001, true, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 53, 1, 1, 1, 3000);
  t.Add(FlowKey{5002, true, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 53, 1, 1, 1, 2000);
  t.Add(FlowKey{5003, false, false}, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 53, 1, 1, 1,
        9000);  // TCP: not an answer
  auto f = t.FindUdpFlowByDestination(FlowV4("192.0.2.1"), 53, 4000, 64);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->key.client_port, 5001);
  EXPECT_EQ(f->bytes_down, 64u);
}

TEST(VantrellFlowTable, TcpFlowsEndAtBothFinsOrARst) {
  FlowTable t;
  FlowKey k{6000, false, false};
  t.Add(k, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 443, 1, 1, 1, 1);
  t.MarkTcpFin(6000, false, kFinClient);
  EXPECT_TRUE(t.TcpFlowExists(6000, false));
  t.MarkTcpFin(6000, false, kFinClient);
  EXPECT_TRUE(t.TcpFlowExists(6000, false));
  t.MarkTcpFin(6000, false, kFinRelay);
  EXPECT_FALSE(t.TcpFlowExists(6000, false));
  t.Add(k, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 443, 1, 1, 1, 1);
  EXPECT_FALSE(t.TcpFlowExists(6000, true));  // the family is part of the key
  t.ForgetTcpPort(6000, false, 34010);
  EXPECT_FALSE(t.TcpFlowExists(6000, false));
  // Reuse keeps the entry but clears its FIN state.
  t.Add(k, FlowV4("10.0.0.1"), FlowV4("192.0.2.1"), 443, 1, 1, 1, 1);
  t.MarkTcpFin(6000, false, kFinClient);
  t.Add(k, FlowV4("10.0.0.1"), FlowV4("192.0.2.2"), 443, 1, 1, 1, 1);
  t.MarkTcpFin(6000, false, kFinRelay);
  EXPECT_TRUE(t.TcpFlowExists(6000, false));
  t.Purge(1 + kFlowIdleLimitMs + 1);
  EXPECT_EQ(t.size(), 0u);
}

TEST(VantrellFlowTable, DecisionCacheAndReports) {
  DecisionCache cache;
  Address d = FlowV4("192.0.2.1");
  cache.Store(d, 5000, 53, 0xfffff000u);  // expiry wraps past zero
  EXPECT_TRUE(cache.Cached(d, 5000, 53, 0xfffff001u));
  EXPECT_TRUE(cache.Cached(d, 5000, 53, 0x00000100u));
  EXPECT_FALSE(cache.Cached(d, 5001, 53, 0xfffff001u));
  EXPECT_FALSE(cache.Cached(d, 5000, 53, 0xfffff000u + 5000));

  ReportLog log;
  EXPECT_TRUE(log.ShouldReport(false, 1, 2, 80, 5000, false, 2u, 0));
  log.Record(false, 1, 2, 80, 2u);
  EXPECT_FALSE(log.ShouldReport(false, 1, 2, 80, 5001, false, 2u, 0));
  EXPECT_TRUE(log.ShouldReport(false, 1, 2, 80, 5001, false, 0, 0));
  for (int i = 0; i < 150; ++i) log.Record(false, 100 + i, 2, 80, 0);
  EXPECT_EQ(log.size(), 100u);
  EXPECT_TRUE(log.ShouldReport(false, 1, 2, 80, 5000, false, 2u, 0));  // cut out of the log

  // Every connection: UDP repeats at most once per 30 s per slot.
  EXPECT_TRUE(log.ShouldReport(true, 1, 2, 53, 5000, true, 1, 1000));
  EXPECT_FALSE(log.ShouldReport(true, 1, 2, 53, 5000, true, 1, 20000));
  EXPECT_FALSE(log.ShouldReport(true, 1, 2, 53, 5000, true, 1, 49999));
  EXPECT_TRUE(log.ShouldReport(true, 1, 2, 53, 5000, true, 1, 80000));
  EXPECT_TRUE(log.ShouldReport(true, 1, 2, 80, 5000, false, 1, 80000));
}

}  // namespace
}  // namespace vantrell
