/*
 * Builds the TLS server configuration for an inbound and wraps an accepted connection in its
 * decrypted stream.
 */
#include "engine/protocol/http/tls.h"

namespace corvane::http {

Result<tls::ServerConfigPtr> NewInboundTLS(const ContextPtr& ctx,
                                           const std::shared_ptr<log::ContextLogger>& logger,
                                           const option::InboundTLSOptionsContainer& options) {
  // A null config is a success, which lets callers tell disabled TLS from a failed setup.
  if (!options.tls || !options.tls->enabled) return tls::ServerConfigPtr();
  auto config = tls::NewServerWithOptions({ctx, logger, *options.tls});
  if (!config) return Wrap(config.error(), "create TLS config");
  return *config;
}

boost::asio::awaitable<Result<std::shared_ptr<bufio::BufferedStream>>> AcceptTLS(
    ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn, tls::ServerConfigPtr config) {
  auto tls_conn = co_await tls::ServerHandshake(ctx, conn, config);
  if (!tls_conn) co_return Wrap(tls_conn.error(), "TLS handshake");
  // Later reads must use this new stream; conn itself carries encrypted records.
  co_return std::make_shared<bufio::BufferedStream>(*tls_conn);
}

}  // namespace corvane::http
