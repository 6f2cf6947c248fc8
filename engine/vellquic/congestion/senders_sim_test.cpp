// Every sender over the simulated bottleneck, driven in the transport's call
// order. The figures printed here are the ones reported for the senders.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "engine/vellquic/congestion/chooser.h"
#include "engine/vellquic/congestion/link_sim.h"
#include "engine/vellquic/congestion_bbr1/bbr_sender.h"
#include "engine/vellquic/congestion_bbr2/bbr2_sender.h"
#include "engine/vellquic/congestion_meta2/bbr_sender.h"
#include "engine/vellquic/hysteria/congestion/brutal.h"
#include "quic/cubic_sender.h"

namespace corvane::vellquic::congestion {
namespace {

using tarvo::quic::kMillisecond;
using tarvo::quic::kSecond;
using testing::LinkConfig;
using testing::LinkResult;
using testing::RunLink;

LinkConfig Bottleneck(std::uint64_t seed) {
  LinkConfig c;
  c.rate_bps = 20'000'000;
  c.one_way_delay = 20 * kMillisecond;
  c.buffer_bytes = 100'000;  // one bandwidth-delay product
  c.seed = seed;
  c.duration = 10 * kSecond;
  c.measure_from = 5 * kSecond;
  return c;
}

LinkResult RunAndPrint(const std::string& name, tarvo::quic::CongestionControl& sender,
                       const LinkConfig& config) {
  LinkResult r = RunLink(sender, config);
  std::cout << r.Summary(name, config) << "\n";
  return r;
}

struct BbrCase {
  const char* name;
  // BBRv2 probes into the buffer until losses exceed its per-round
  // threshold, so it runs with a fuller queue and more drops than BBR.
  double max_drop_fraction;
  std::unique_ptr<tarvo::quic::CongestionControl> make() const {
    return std::move(NewQuicCongestionControl(name, nullptr, 1280).value());
  }
};

class BbrConvergence : public ::testing::TestWithParam<BbrCase> {};

TEST_P(BbrConvergence, ReachesTheBottleneckWithABoundedQueue) {
  congestion_meta2::SeedPhaseRandom(11);
  for (std::uint64_t seed : {1u, 2u}) {
    LinkConfig config = Bottleneck(seed);
    if (seed == 2) config.loss = 0.01;  // random loss must not pull BBR down
    auto sender = GetParam().make();
    LinkResult r = RunAndPrint(GetParam().name, *sender, config);
    EXPECT_GE(r.goodput_bps, 0.9 * static_cast<double>(config.rate_bps)) << "seed " << seed;
    // The queue stays within one round trip of the 40 ms path.
    EXPECT_LT(r.mean_queue_delay_ms, 40.0) << "seed " << seed;
    EXPECT_LT(r.loss_fraction, GetParam().max_drop_fraction) << "seed " << seed;
  }
}

// The BBR senders as the QUIC inbound's names select them.
INSTANTIATE_TEST_SUITE_P(Senders, BbrConvergence,
                         ::testing::Values(BbrCase{"bbr", 0.03}, BbrCase{"bbr_standard", 0.03},
                                           BbrCase{"bbr2", 0.06}, BbrCase{"bbr2_variant", 0.06}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BrutalOverLink, HoldsItsRateUnderRandomLoss) {
  LinkConfig config = Bottleneck(3);
  config.loss = 0.05;
  const ByteCount rate = 1'500'000;  // 12 Mbit/s on a 20 Mbit/s link
  hysteria::congestion::BrutalSender sender(rate, false, nullptr);
  LinkResult r = RunAndPrint("brutal", sender, config);
  double want = static_cast<double>(rate) * 8;
  EXPECT_NEAR(r.send_rate_bps, want, 0.1 * want);
  EXPECT_GE(r.goodput_bps, 0.9 * 0.95 * want);
}

TEST(LossBasedOverLink, BackOffOnLossAndRecover) {
  for (bool reno : {false, true}) {
    SCOPED_TRACE(reno ? "new_reno" : "cubic");
    LinkConfig config = Bottleneck(4);
    config.duration = 12 * kSecond;
    config.measure_from = 4 * kSecond;
    auto sender = tarvo::quic::NewCubicSender(nullptr, reno, 1280, 32 * 1280, 20000 * 1280);
    LinkResult r = RunAndPrint(reno ? "new_reno" : "cubic", *sender, config);
    ASSERT_GT(r.overflow_drops, 0u);
    // Find a reduction after a loss, then growth beyond the reduced window.
    bool backed_off = false;
    bool recovered = false;
    ByteCount reduced = 0;
    for (std::size_t i = 1; i < r.windows.size(); ++i) {
      if (r.windows[i].at < config.measure_from) continue;  // past the slow-start overshoot
      if (!backed_off && r.windows[i].window < r.windows[i - 1].window) {
        backed_off = true;
        reduced = r.windows[i].window;
        EXPECT_LE(reduced, r.windows[i - 1].window * 7 / 10 + 1);
      } else if (backed_off && r.windows[i].window > reduced + 10 * 1280) {
        recovered = true;
        break;
      }
    }
    EXPECT_TRUE(backed_off);
    EXPECT_TRUE(recovered);
    EXPECT_GE(r.goodput_bps, 0.75 * static_cast<double>(config.rate_bps));
  }
}

TEST(Chooser, NamesToSenders) {
  struct Case {
    const char* name;
    bool tuic_ok;
    bool quic_ok;
  } cases[] = {
      {"", true, true},
      {"bbr", true, true},
      {"cubic", true, true},
      {"new_reno", true, false},
      {"reno", false, true},
      {"bbr2", false, true},
      {"bbr2_variant", false, true},
      {"bbr_standard", false, true},
      {"bbr_meta_v1", false, false},
      {"bbr2_aggressive", false, false},
  };
  for (const auto& c : cases) {
    auto tuic = NewTuicCongestionControl(c.name, nullptr, 1280);
    EXPECT_EQ(tuic.ok(), c.tuic_ok) << c.name;
    if (tuic.ok()) {
      EXPECT_EQ((*tuic)->GetCongestionWindow(), 40960) << c.name;
    } else {
      EXPECT_EQ(tuic.error().Text(), std::string("unknown congestion control algorithm: ") + c.name);
    }
    auto quic = NewQuicCongestionControl(c.name, nullptr, 1280);
    EXPECT_EQ(quic.ok(), c.quic_ok) << c.name;
    if (!quic.ok()) {
      EXPECT_EQ(quic.error().Text(), std::string("unknown quic congestion control: ") + c.name);
    }
  }
  EXPECT_EQ(*CheckTuicCongestionControl(""), "cubic");
  // "bbr" gives the extended form; CUBIC the plain one.
  EXPECT_NE((*NewTuicCongestionControl("bbr", nullptr, 1280))->Extended(), nullptr);
  EXPECT_EQ((*NewTuicCongestionControl("", nullptr, 1280))->Extended(), nullptr);
  EXPECT_EQ(NewDefaultCongestionControl(nullptr, 1280)->GetCongestionWindow(), 40960);
}

}  // namespace
}  // namespace corvane::vellquic::congestion
