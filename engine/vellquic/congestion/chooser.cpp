/*
 * Turns configured congestion control names into senders for QUIC connections. The TUIC and plain
 * QUIC functions take different names: an empty one means cubic for the first and BBR for the
 * second, and Reno is "new_reno" or "reno". Sizes scale with the initial packet size: at 1200
 * bytes, 32 * p is 38,400 and 20000 * p is 24,000,000.
 */
#include "engine/vellquic/congestion/chooser.h"

#include "engine/vellquic/congestion_bbr1/bbr_sender.h"
#include "engine/vellquic/congestion_bbr2/bbr2_sender.h"
#include "engine/vellquic/congestion_meta2/bbr_sender.h"
#include "quic/cubic_sender.h"

namespace corvane::vellquic::congestion {

// Needs no clock or packet size, so a name can be checked before there is a connection.
Result<std::string> CheckTuicCongestionControl(std::string_view name) {
  if (name.empty()) return std::string("cubic");
  if (name == "bbr" || name == "cubic" || name == "new_reno") return std::string(name);
  return Errorf("unknown congestion control algorithm: {}", name);
}

Result<std::unique_ptr<CongestionControl>> NewTuicCongestionControl(std::string_view name, const Clock* clock,
                                                                    ByteCount initial_packet_size) {
  auto checked = CheckTuicCongestionControl(name);
  if (!checked) return checked.error();
  ByteCount p = initial_packet_size;
  if (*checked == "bbr")
    return std::unique_ptr<CongestionControl>(congestion_meta2::NewBbrSender(clock, p, 32 * p, 20000 * p));
  // The check above leaves only "cubic" and "new_reno" here, so no error branch is needed.
  bool reno = *checked == "new_reno";
  return std::unique_ptr<CongestionControl>(tarvo::quic::NewCubicSender(clock, reno, p, 32 * p, 20000 * p));
}

Result<std::unique_ptr<CongestionControl>> NewQuicCongestionControl(std::string_view name, const Clock* clock,
                                                                    ByteCount initial_packet_size) {
  ByteCount p = initial_packet_size;
  if (name.empty() || name == "bbr") {
    return std::unique_ptr<CongestionControl>(congestion_meta2::NewBbrSender(clock, p, 32 * p, 20000 * p));
  }
  if (name == "cubic" || name == "reno") {
    return std::unique_ptr<CongestionControl>(
        tarvo::quic::NewCubicSender(clock, name == "reno", p, 32 * p, 20000 * p));
  }
  if (name == "bbr2" || name == "bbr2_variant") {
    // Both names build the same sender; the variant sets the flag and passes 32 * p where the
    // plain one passes 0.
    bool aggressive = name == "bbr2_variant";
    return std::unique_ptr<CongestionControl>(
        congestion_bbr2::NewBBR2Sender(clock, p, aggressive ? 32 * p : 0, aggressive));
  }
  if (name == "bbr_standard") {
    return std::unique_ptr<CongestionControl>(
        congestion_bbr1::NewBbrSenderWithConfig(clock, p, 10, 200, congestion_bbr1::SelectorConfig()));
  }
  return Errorf("unknown quic congestion control: {}", name);
}

// Takes no name and so cannot fail, which is why it returns a bare pointer and not a Result.
std::unique_ptr<CongestionControl> NewDefaultCongestionControl(const Clock* clock,
                                                               ByteCount initial_packet_size) {
  ByteCount p = initial_packet_size;
  return tarvo::quic::NewCubicSender(clock, false, p, 32 * p, 20000 * p);
}

}  // namespace corvane::vellquic::congestion
