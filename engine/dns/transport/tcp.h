#pragma once
// DNS over TCP: one new connection per query, every query sent with ID 0.

#include <memory>
#include <string>

#include "engine/adapter/router.h"
#include "engine/dns/transport/stream.h"
#include "engine/dns/transport_adapter.h"
#include "engine/log/logger.h"
#include "engine/option/dns.h"

namespace corvane::dns::transport {

// One query over a new TCP connection to `server` with `id`; the answer as
// read (its ID is not compared).
Awaitable<Result<Message>> ExchangeTCP(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                       Socksaddr server, uint16_t id, const Message& query);

// The server address of a remote record with `default_port` for port 0;
// "invalid server address: ..." when it is neither an IP nor a domain.
Result<Socksaddr> ServerAddress(const option::DNSServerAddressOptions& options, uint16_t default_port);

class TCPTransport final : public adapter::DNSTransport, public LegacyDNSTransport {
 public:
  TCPTransport(TransportAdapter adapter, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server)
      : adapter_(std::move(adapter)), dialer_(std::move(dialer)), server_(std::move(server)) {}

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return {}; }
  void Reset() override {}
  Awaitable<Result<std::shared_ptr<Message>>> Exchange(ContextPtr ctx,
                                                       std::shared_ptr<Message> message) override;

 private:
  TransportAdapter adapter_;
  std::shared_ptr<adapter::Dialer> dialer_;
  Socksaddr server_;
};

Result<adapter::DNSTransportPtr> NewTCP(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                        const std::string& tag,
                                        const option::RemoteDNSServerOptions& options);

}  // namespace corvane::dns::transport
