#include "engine/protocol/http/outbound.h"

#include "engine/adapter/inbound_context.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/tls/config.h"
#include "engine/protocol/http/head.h"

namespace corvane::http {

namespace asio = boost::asio;

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const HTTPOutboundOptions& options) {
  ClientOptions co;
  co.server = options.server.Build();
  auto d = dialer::New(ctx, options.dialer, co.server.IsFqdn());
  if (!d) return d.error();
  co.dialer = *d;
  if (options.tls.tls && options.tls.tls->enabled) {
    auto tls_dialer =
        tls::NewDialerFromOptions(ctx, logger, co.dialer, co.server.AddrString(), *options.tls.tls);
    if (!tls_dialer) return Wrap(tls_dialer.error(), "create client TLS config");
    co.dialer = *tls_dialer;
  }
  co.username = options.username;
  co.password = options.password;
  co.path = options.path;
  for (const auto& [name, values] : options.headers) {
    if (EqualFold(name, "Host")) {
      if (!values.empty()) co.host = values.front();
      continue;
    }
    co.headers.emplace_back(name, values);
  }
  auto client = Client::New(std::move(co));
  if (!client) return client.error();
  std::shared_ptr<Outbound> out(new Outbound());
  out->tag_ = tag;
  if (!options.dialer.detour.empty()) out->dependencies_ = {options.dialer.detour};
  out->logger_ = std::move(logger);
  out->client_ = *client;
  return out;
}

asio::awaitable<Result<adapter::StreamPtr>> Outbound::DialContext(ContextPtr ctx, std::string network,
                                                                  Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  logger_->InfoContext(ectx, "outbound connection to ", destination);
  co_return co_await client_->DialContext(ectx, std::move(network), std::move(destination));
}

asio::awaitable<Result<adapter::DatagramSocketPtr>> Outbound::ListenPacket(ContextPtr, Socksaddr) {
  co_return Error::New("invalid argument");
}

}  // namespace corvane::http
