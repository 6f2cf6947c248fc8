/*
 * Carries an outbound's flows either through a multiplex client or straight through its protocol
 * dialer. The choice is made once, when the options are turned into settings: a null multiplex
 * pointer stands for the direct road, and each later call only tests it. The same protocol dialer
 * serves both roads, since the multiplex client opens its underlying connections through it.
 * Stream and datagram results of the client are wrapped into the adapter types here.
 */
#include "engine/common/mux/outbound.h"

#include "engine/adapter/bound_stream.h"
#include "engine/adapter/inbound_context.h"

namespace corvane::mux {

namespace {

// "tcp4" and "tcp6" are "tcp", "udp4" and "udp6" are "udp".
std::string FoldNetwork(const std::string& network) {
  // The family suffix is dropped only for choosing a branch; an unrecognised name comes back
  // unchanged, so it matches neither "tcp" nor "udp" in the callers.
  if (network == "tcp4" || network == "tcp6") return "tcp";
  if (network == "udp4" || network == "udp6") return "udp";
  return network;
}

// A free coroutine with by-value parameters: its frame owns the dialer and the context while
// suspended. A coroutine lambda would instead reach its captures through the lambda object, which
// must then outlive the dial.
asio::awaitable<Result<adapter::StreamPtr>> DialMultiplexConnection(std::shared_ptr<adapter::Dialer> dialer,
                                                                    ContextPtr ctx) {
  co_return co_await dialer->DialContext(adapter::OverrideContext(ctx), "tcp", Destination());
}

}  // namespace

ClientDialer::ClientDialer(std::shared_ptr<adapter::Dialer> dialer, std::shared_ptr<log::ContextLogger> logger,
                           ClientSettings settings) {
  // The captured shared pointer keeps the protocol dialer alive for as long as the client holds
  // this function.
  DialFunc dial = [dialer](ContextPtr ctx) { return DialMultiplexConnection(dialer, std::move(ctx)); };
  client_ = std::make_shared<Client>(settings, std::move(dial), std::move(logger));
}

asio::awaitable<Result<adapter::StreamPtr>> ClientDialer::DialContext(ContextPtr ctx, std::string network,
                                                                      Socksaddr destination) {
  const std::string base = FoldNetwork(network);
  if (base == "tcp") co_return co_await client_->DialStream(std::move(ctx), std::move(destination));
  if (base == "udp") {
    // The destination is copied here, not moved, because the bound stream below still needs it.
    auto packets = co_await client_->DialPacket(std::move(ctx), destination);
    if (!packets) co_return packets.error();
    co_return adapter::NewBoundDatagramStream(adapter::NewPacketConnSocket(*packets), std::move(destination));
  }
  co_return Error::New("unknown network: " + network);
}

asio::awaitable<Result<adapter::DatagramSocketPtr>> ClientDialer::ListenPacket(ContextPtr ctx,
                                                                               Socksaddr destination) {
  auto packets = co_await client_->ListenPacket(std::move(ctx), std::move(destination));
  if (!packets) co_return packets.error();
  co_return adapter::NewPacketConnSocket(*packets);
}

Result<std::shared_ptr<ClientDialer>> NewClientWithOptions(std::shared_ptr<adapter::Dialer> dialer,
                                                           std::shared_ptr<log::ContextLogger> logger,
                                                           const OutboundMultiplexOptions& options) {
  auto settings = ClientSettingsFrom(options);
  if (!settings) return settings.error();
  // Disabled multiplexing is a success holding a null pointer, so callers test the result for an
  // error first and the pointer second.
  if (!settings->has_value()) return std::shared_ptr<ClientDialer>();
  return std::make_shared<ClientDialer>(std::move(dialer), std::move(logger), **settings);
}

Result<std::shared_ptr<OutboundDialer>> OutboundDialer::New(std::shared_ptr<adapter::Dialer> protocol_dialer,
                                                            std::shared_ptr<log::ContextLogger> logger,
                                                            const OutboundMultiplexOptions& options) {
  // Passed as copies, since both pointers are moved into the new object afterwards.
  auto multiplex = NewClientWithOptions(protocol_dialer, logger, options);
  if (!multiplex) return multiplex.error();
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<OutboundDialer>(
      new OutboundDialer(std::move(protocol_dialer), std::move(logger), std::move(*multiplex)));
}

asio::awaitable<Result<adapter::StreamPtr>> OutboundDialer::DialContext(ContextPtr ctx, std::string network,
                                                                        Socksaddr destination) {
  // The folded name only selects the log line; the dialer below gets the network as it was given,
  // so "tcp4" keeps its suffix on the direct road. Logging comes before the moves because it reads
  // the context and the destination.
  const std::string base = FoldNetwork(network);
  if (multiplex_) {
    if (base == "tcp") logger_->InfoContext(ctx, "outbound multiplex connection to ", destination);
    if (base == "udp") logger_->InfoContext(ctx, "outbound multiplex packet connection to ", destination);
    co_return co_await multiplex_->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  if (base == "tcp") logger_->InfoContext(ctx, "outbound connection to ", destination);
  if (base == "udp") logger_->InfoContext(ctx, "outbound packet connection to ", destination);
  co_return co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(destination));
}

asio::awaitable<Result<adapter::DatagramSocketPtr>> OutboundDialer::ListenPacket(ContextPtr ctx,
                                                                                 Socksaddr destination) {
  if (multiplex_) {
    logger_->InfoContext(ctx, "outbound multiplex packet connection to ", destination);
    co_return co_await multiplex_->ListenPacket(std::move(ctx), std::move(destination));
  }
  logger_->InfoContext(ctx, "outbound packet connection to ", destination);
  co_return co_await dialer_->ListenPacket(std::move(ctx), std::move(destination));
}

void OutboundDialer::InterfaceUpdated() {
  if (multiplex_) multiplex_->Reset();
}

// Without a multiplex client there is nothing to close here, and the empty Error means success.
// The protocol dialer itself is not closed by this call.
Error OutboundDialer::Close() { return multiplex_ ? multiplex_->Close() : Error(); }

}  // namespace corvane::mux
