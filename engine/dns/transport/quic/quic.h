#pragma once
// DNS over dedicated QUIC connections (RFC 9250: one stream per query on one
// shared connection) and DNS over HTTP/3 (POSTs of the binary message).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/common/httpclient/client.h"
#include "engine/dns/transport/conn_pool.h"
#include "engine/dns/transport_adapter.h"
#include "engine/log/logger.h"
#include "engine/option/dns.h"
#include "engine/vellquic/quic.h"

namespace corvane::dns::quic {

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

// One QUIC connection of a server and the UDP socket beneath it.
struct QUICConn {
  vellquic::QuicConnectionPtr conn;
  std::shared_ptr<tarvo::quic::PacketSocket> socket;
  // Set once the connection ended, by the task that then closes the socket.
  std::atomic<bool> ended{false};
};
using QUICConnPtr = std::shared_ptr<QUICConn>;

// Failures after which a query is asked once more on a new connection: the
// connection was closed cleanly or by silence, not refused.
bool IsRetryError(const Error& err);

class Transport final : public adapter::DNSTransport, public LegacyDNSTransport {
 public:
  Transport(TransportAdapter adapter, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
            std::shared_ptr<vellquic::ClientTLSConfig> tls);
  ~Transport() override;

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void Reset() override;
  Awaitable<Result<std::shared_ptr<Message>>> Exchange(ContextPtr ctx, std::shared_ptr<Message> message) override;

 private:
  TransportAdapter adapter_;
  std::shared_ptr<adapter::Dialer> dialer_;
  Socksaddr server_;
  std::shared_ptr<vellquic::ClientTLSConfig> tls_;
  std::shared_ptr<transport::ConnPool<QUICConnPtr>> connection_;
};

class HTTP3Transport final : public adapter::DNSTransport, public LegacyDNSTransport {
 public:
  HTTP3Transport(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                 std::shared_ptr<adapter::Dialer> dialer, httpclient::internal::Target destination,
                 std::vector<httpclient::Header> headers, Socksaddr server,
                 std::shared_ptr<vellquic::ClientTLSConfig> tls);
  ~HTTP3Transport() override;

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void Reset() override;
  Awaitable<Result<std::shared_ptr<Message>>> Exchange(ContextPtr ctx, std::shared_ptr<Message> message) override;

  const httpclient::internal::Target& destination() const { return destination_; }
  const std::vector<httpclient::Header>& headers() const { return headers_; }

 private:
  std::shared_ptr<tarvo::quic::h3::Client> NewClient();

  TransportAdapter adapter_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<adapter::Dialer> dialer_;
  httpclient::internal::Target destination_;
  std::vector<httpclient::Header> headers_;
  Socksaddr server_;
  std::shared_ptr<vellquic::ClientTLSConfig> tls_;
  std::mutex mu_;
  std::shared_ptr<tarvo::quic::h3::Client> client_;
};

// Opens a QUIC connection to server over a UDP socket of dialer; a task
// closes the socket once the connection ends.
Awaitable<Result<QUICConnPtr>> DialQUIC(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
                                        std::shared_ptr<vellquic::ClientTLSConfig> tls);

Result<adapter::DNSTransportPtr> NewQUIC(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                         const std::string& tag, const option::RemoteTLSDNSServerOptions& options);
Result<adapter::DNSTransportPtr> NewHTTP3(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                          const std::string& tag,
                                          const option::RemoteHTTPSDNSServerOptions& options);

}  // namespace corvane::dns::quic
