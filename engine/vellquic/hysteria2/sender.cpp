/*
 * Turns the rates the two ends announce into a congestion sender for a connection. One choose
 * function per side makes a pure decision and returns a SenderChoice; InstallSender builds Brutal
 * or BBR from it and hands it to the connection. SenderClock supplies the clock for BBR, cached
 * for the whole process in a table under a mutex.
 */
#include "engine/vellquic/hysteria2/sender.h"

#include <map>
#include <mutex>
#include <string>

#include "engine/adapter/service_map.h"
#include "engine/common/tls/config.h"
#include "engine/vellquic/congestion_meta2/bbr_sender.h"
#include "engine/vellquic/hysteria/congestion/brutal.h"

namespace corvane::vellquic::hysteria2 {

SenderChoice ChooseClientSender(bool server_rx_auto, uint64_t server_rx, uint64_t send_bps) {
  // With send_bps 20, a server_rx of 10 gives 10, while 30 or 0 gives 20. With send_bps 0 no
  // nonzero server_rx fits under it, so the rate is 0 and BBR is chosen.
  uint64_t rate = (server_rx != 0 && server_rx <= send_bps) ? server_rx : send_bps;
  if (server_rx_auto || rate == 0) return {false, 0};
  return {true, rate};
}

SenderChoice ChooseServerSender(uint64_t client_rx, uint64_t send_bps) {
  if (client_rx == 0) return {false, 0};
  uint64_t rate = client_rx;
  // A send_bps of 0 means no cap: a client_rx of 50 stays 50, but becomes 20 with send_bps 20.
  if (send_bps > 0 && rate > send_bps) rate = send_bps;
  return {true, rate};
}

const tarvo::quic::Clock* SenderClock(const ContextPtr& ctx) {
  static const tarvo::quic::DefaultClock system_clock;
  auto service = ctx ? adapter::LookupService<tls::TimeService>(ctx) : nullptr;
  if (!service) return &system_clock;
  // One clock per time service, kept for good; it reads the service only
  // while the service lives.
  static std::mutex mu;
  static std::map<const tls::TimeService*, std::unique_ptr<tarvo::quic::DefaultClock>> clocks;
  std::lock_guard lock(mu);
  auto& slot = clocks[service.get()];
  if (!slot) {
    // Held weakly, so that this permanent table does not keep a time service alive.
    std::weak_ptr<tls::TimeService> weak = service;
    slot = std::make_unique<tarvo::quic::DefaultClock>([weak]() -> std::int64_t {
      auto now = std::chrono::system_clock::now();
      if (auto s = weak.lock()) {
        if (auto f = s->GetTimeFunc()) now = f();
      }
      return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    });
  }
  return slot.get();
}

void InstallSender(tarvo::quic::QuicConnection& conn, const SenderChoice& choice, const ContextPtr& ctx,
                   uint64_t initial_packet_size, bool brutal_debug, std::shared_ptr<log::Logger> logger) {
  if (!choice.brutal) {
    uint64_t p = initial_packet_size;
    // A p of 1200 gives 38,400 and 24,000,000.
    conn.SetCongestionControl(congestion_meta2::NewBbrSender(SenderClock(ctx), p, 32 * p, 20000 * p));
    return;
  }
  hysteria::congestion::DebugLogger debug;
  if (logger) {
    debug = [logger](std::string_view line) { logger->Debug(std::string(line)); };
  }
  conn.SetCongestionControl(hysteria::congestion::NewBrutalSender(choice.bps, brutal_debug, std::move(debug)));
}

}  // namespace corvane::vellquic::hysteria2
