#pragma once
// DNS over HTTPS (RFC 8484): each query is one POST of the binary message.
// HTTP/2 carries every query over one shared connection; a server that does
// not negotiate "h2" is asked over HTTP/1.1 from then on (pooled keep-alive
// connections, one request at a time on each).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/common/httpclient/client.h"
#include "engine/common/tls/config.h"
#include "engine/dns/transport/conn_pool.h"
#include "engine/dns/transport_adapter.h"
#include "engine/log/logger.h"
#include "engine/option/dns.h"

namespace corvane::dns::transport {

// The server did not negotiate HTTP/2: "fallback to HTTP/1.1".
const Error& ErrFallback();

// The two HTTP clients of one server and the switch between them. A wrapper
// made by Renew shares the HTTP/1.1 client and the switch with this one, so a
// fallback outlives every reset.
class HTTPSTransportWrapper {
 public:
  struct H1Conn {
    tls::ConnPtr conn;
  };
  using H1ConnPtr = std::shared_ptr<H1Conn>;
  using H2ConnPtr = std::shared_ptr<httpclient::HTTP2Conn>;

  HTTPSTransportWrapper(std::shared_ptr<tls::Dialer> dialer, Socksaddr server);
  ~HTTPSTransportWrapper();

  Awaitable<Result<httpclient::Response>> RoundTrip(ContextPtr ctx, const httpclient::internal::Target& target,
                                                    const httpclient::Request& request);
  // Idle connections close; those carrying a request close after it.
  void CloseIdleConnections();
  // A wrapper with a fresh HTTP/2 client and this one's HTTP/1.1 client.
  std::shared_ptr<HTTPSTransportWrapper> Renew() const;
  bool fallback() const { return fallback_->load(); }

 private:
  HTTPSTransportWrapper(std::shared_ptr<tls::Dialer> dialer, Socksaddr server,
                        std::shared_ptr<std::atomic<bool>> fallback, std::shared_ptr<ConnPool<H1ConnPtr>> http1);
  Awaitable<Result<httpclient::Response>> RoundTripHTTP2(ContextPtr ctx, const httpclient::internal::Target& target,
                                                         const httpclient::Request& request);
  Awaitable<Result<httpclient::Response>> RoundTripHTTP1(ContextPtr ctx, const httpclient::internal::Target& target,
                                                         const httpclient::Request& request);

  std::shared_ptr<tls::Dialer> dialer_;
  Socksaddr server_;
  std::shared_ptr<std::atomic<bool>> fallback_;
  std::shared_ptr<ConnPool<H2ConnPtr>> http2_;
  std::shared_ptr<ConnPool<H1ConnPtr>> http1_;
};

class HTTPSTransport final : public adapter::DNSTransport, public LegacyDNSTransport {
 public:
  HTTPSTransport(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                 std::shared_ptr<tls::Dialer> dialer, httpclient::internal::Target destination,
                 std::vector<httpclient::Header> headers, Socksaddr server);
  ~HTTPSTransport() override;

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void Reset() override;
  Awaitable<Result<std::shared_ptr<Message>>> Exchange(ContextPtr ctx,
                                                       std::shared_ptr<Message> message) override;

  const httpclient::internal::Target& destination() const { return destination_; }
  const std::vector<httpclient::Header>& headers() const { return headers_; }

 private:
  Awaitable<Result<std::shared_ptr<Message>>> ExchangeOnce(ContextPtr ctx, const Message& message);
  void Renew();

  TransportAdapter adapter_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<tls::Dialer> dialer_;
  httpclient::internal::Target destination_;
  std::vector<httpclient::Header> headers_;
  Socksaddr server_;
  std::mutex mu_;
  std::shared_ptr<HTTPSTransportWrapper> transport_;
  std::chrono::steady_clock::time_point transport_reset_at_{};
};

// The largest DNS message; a longer answer body is refused unread.
constexpr size_t kMaxDNSMessageBytes = 65535;

Result<adapter::DNSTransportPtr> NewHTTPSRaw(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                                             std::shared_ptr<adapter::Dialer> dialer,
                                             httpclient::internal::Target destination,
                                             std::vector<httpclient::Header> headers, tls::ConfigPtr config,
                                             Socksaddr server);
Result<adapter::DNSTransportPtr> NewHTTPS(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                          const std::string& tag,
                                          const option::RemoteHTTPSDNSServerOptions& options);

// What "https" and "h3" servers share: the request target and the headers to
// send, from the options and the TLS server name ("Host" moves into the
// target; the content headers are set by the exchange).
struct DoHTarget {
  httpclient::internal::Target target;
  std::vector<httpclient::Header> headers;
};
Result<DoHTarget> NewDoHTarget(const option::RemoteHTTPSDNSServerOptions& options, const std::string& server_name,
                               uint16_t default_port);
// The POST for one query: ID 0, names compressed.
Result<httpclient::Request> NewDoHRequest(const std::vector<httpclient::Header>& headers, const Message& query);
// The answer of a DoH response: status 200 and a DNS message as body.
Result<std::shared_ptr<Message>> ReadDoHResponse(const httpclient::Response& response);

}  // namespace corvane::dns::transport
