#pragma once
// DNS over TLS: pooled connections, one query at a time on each, reused
// oldest first. A query that fails on a reused connection (the server may
// have closed it while idle) is tried once more.

#include <memory>
#include <string>

#include "engine/adapter/router.h"
#include "engine/common/tls/config.h"
#include "engine/dns/transport/conn_pool.h"
#include "engine/dns/transport/stream.h"
#include "engine/dns/transport_adapter.h"
#include "engine/log/logger.h"
#include "engine/option/dns.h"

namespace corvane::dns::transport {

// One pooled connection; query_id is the ID of the last query sent on it.
struct TLSDNSConn {
  tls::ConnPtr conn;
  uint16_t query_id = 0;
};
using TLSDNSConnPtr = std::shared_ptr<TLSDNSConn>;

class TLSTransport final : public adapter::DNSTransport, public LegacyDNSTransport {
 public:
  // At most this many dials (with their handshakes) at once.
  static constexpr int kMaxInflightDials = 8;

  TLSTransport(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
               std::shared_ptr<tls::Dialer> dialer, Socksaddr server);
  ~TLSTransport() override;

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  // Closes every connection, idle or in use.
  void Reset() override;
  Awaitable<Result<std::shared_ptr<Message>>> Exchange(ContextPtr ctx,
                                                       std::shared_ptr<Message> message) override;

 private:
  TransportAdapter adapter_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<tls::Dialer> dialer_;
  Socksaddr server_;
  std::shared_ptr<ConnPool<TLSDNSConnPtr>> connections_;
};

// A server's "tls" record (an empty one when absent) with TLS forced on:
// servers of these types always speak TLS.
option::OutboundTLSOptions ForcedTLSOptions(const option::RemoteTLSDNSServerOptions& options);
// The TLS-over-TCP client configuration of a server, its address the
// default server name.
Result<tls::ConfigPtr> NewServerTLSConfig(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                          const option::RemoteTLSDNSServerOptions& options);

Result<adapter::DNSTransportPtr> NewTLSRaw(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                                           std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
                                           tls::ConfigPtr config);
Result<adapter::DNSTransportPtr> NewTLS(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                        const std::string& tag,
                                        const option::RemoteTLSDNSServerOptions& options);

}  // namespace corvane::dns::transport
