#pragma once
// DNS over UDP: every query of the server shares one connected socket and one
// receive task; each query gets a random free ID under which the receive task
// hands it its answer. A truncated answer is asked again over TCP.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/adapter/router.h"
#include "engine/dns/transport/conn_pool.h"
#include "engine/dns/transport/stream.h"
#include "engine/dns/transport_adapter.h"
#include "engine/log/logger.h"
#include "engine/option/dns.h"

namespace corvane::dns::transport {

class UDPTransport final : public adapter::DNSTransport,
                           public LegacyDNSTransport,
                           public std::enable_shared_from_this<UDPTransport> {
 public:
  // The receive buffer's starting size; it grows with the queries' EDNS0 size.
  static constexpr int32_t kInitialUDPSize = 2048;

  UDPTransport(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
               std::shared_ptr<adapter::Dialer> dialer, Socksaddr server);
  ~UDPTransport() override;

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage stage) override;
  // Final: waiting and later queries fail with the closed-connection error.
  Error Close() override;
  // Closes the socket; waiting queries fail with the closed-connection error
  // and the next query opens a new one.
  void Reset() override;
  Awaitable<Result<std::shared_ptr<Message>>> Exchange(ContextPtr ctx,
                                                       std::shared_ptr<Message> message) override;

  int32_t udp_size() const { return udp_size_.load(); }

 private:
  struct Pending;

  Awaitable<Result<Message>> ExchangeUDP(ContextPtr ctx, std::shared_ptr<Message> message);
  friend Awaitable<void> RecvLoop(std::shared_ptr<UDPTransport> self, adapter::StreamPtr socket);
  Result<uint16_t> Register(std::shared_ptr<Pending> pending);
  void Unregister(uint16_t id, const std::shared_ptr<Pending>& pending);
  void Deliver(Message answer);

  TransportAdapter adapter_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<adapter::Dialer> dialer_;
  Socksaddr server_;
  std::atomic<int32_t> udp_size_{kInitialUDPSize};

  // The one socket every query shares.
  std::shared_ptr<ConnPool<adapter::StreamPtr>> connection_;
  std::mutex mu_;
  std::map<uint16_t, std::shared_ptr<Pending>> pending_;
};

Result<adapter::DNSTransportPtr> NewUDP(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                        const std::string& tag,
                                        const option::RemoteDNSServerOptions& options);

}  // namespace corvane::dns::transport
