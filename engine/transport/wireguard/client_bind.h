#pragma once
// The bind of an endpoint whose messages leave through a detour outbound:
// one socket at a time from the endpoint's dialer, opened on first use and
// again after a failure, with the reserved bytes placed on the way out and
// cleared on the way in, waiting out the engine's pause periods.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "engine/adapter/router.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "wireguard/driver.h"

namespace corvane::pause {
class Manager;
}

namespace corvane::transport::wireguard {

class ClientBind final : public tarvo::wireguard::Bind {
 public:
  using UdpAddr = tarvo::wireguard::UdpAddr;
  using Reserved = tarvo::wireguard::Reserved;

  ClientBind(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
             std::shared_ptr<adapter::Dialer> dialer, bool connect, UdpAddr connect_addr, Reserved reserved);
  ~ClientBind() override;

  Result<uint16_t> Open(uint16_t port) override;
  Result<size_t> Receive(std::span<uint8_t> buf, UdpAddr* from) override;
  Error Send(std::span<uint8_t> msg, const UdpAddr& to) override;
  void SetReservedForEndpoint(const UdpAddr& endpoint, const Reserved& reserved) override;
  void Close() override;

 private:
  struct WireConn;
  Result<std::shared_ptr<WireConn>> Connect();
  // Until neither the device nor the network is paused, then a second more;
  // both end early once the bind is closed.
  void BackOff();

  ContextPtr ctx_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<pause::Manager> pause_;
  uint64_t pause_callback_ = 0;
  bool connect_;
  UdpAddr connect_addr_;
  Reserved reserved_;

  std::mutex mu_;  // everything below
  std::condition_variable wake_;
  bool closed_ = false;
  std::map<std::pair<IPAddr, uint16_t>, Reserved> reserved_for_endpoint_;
  std::mutex conn_access_;  // one socket opened at a time
  std::shared_ptr<WireConn> conn_;
};

}  // namespace corvane::transport::wireguard
