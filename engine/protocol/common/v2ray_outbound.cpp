/*
 * Builds the dialing layers once from the options, then opens one stream per Connect call through
 * them. New makes a client TLS configuration only when TLS is enabled, and shares it between the
 * TLS dialer and the transport. Connect takes the first layer that exists, and a failed dial is
 * returned as it is, with no second try over another layer.
 */
#include "engine/protocol/common/v2ray_outbound.h"

#include "engine/adapter/inbound_context.h"
#include "engine/common/tls/config.h"
#include "engine/transport/v2ray/transport.h"

namespace corvane::common {

Result<V2RayServerReach> V2RayServerReach::New(const Options& options) {
  V2RayServerReach reach;
  reach.tag_ = options.tag;
  reach.dialer_ = options.dialer;
  reach.server_ = options.server;
  tls::ConfigPtr tls_config;
  if (options.tls.tls && options.tls.tls->enabled) {
    auto config = tls::NewClientWithOptions(
        {options.ctx, options.logger, options.server_name, *options.tls.tls, options.ktls_compatible});
    if (!config) return config.error();
    tls_config = *config;
    reach.tls_dialer_ = tls::NewDialer(options.dialer, tls_config);
  }
  if (options.transport) {
    // The transport gets the plain dialer together with the TLS configuration, which stays null
    // without TLS. Handing it tls_dialer_ as well would wrap the stream twice.
    auto transport = v2ray::NewClientTransport(options.ctx, options.dialer, options.server,
                                               *options.transport, tls_config);
    if (!transport) return Wrap(transport.error(), "create client transport: " + options.transport->type);
    reach.transport_ = *transport;
  }
  return reach;
}

boost::asio::awaitable<Result<adapter::StreamPtr>> V2RayServerReach::Connect(
    const ContextPtr& ctx, const Socksaddr& destination) const {
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  if (transport_) co_return co_await transport_->DialContext(ectx);
  if (tls_dialer_) co_return co_await tls_dialer_->DialContext(ectx, "tcp", server_);
  co_return co_await dialer_->DialContext(ectx, "tcp", server_);
}

}  // namespace corvane::common
