/*
 * Sorts dials by network and passes them to hooks a subclass supplies: TCP to DialStream, UDP to
 * DialPackets, and packet sockets straight to OpenSession. The hooks run under an extended context
 * whose record already names this outbound and the destination. An interface change and Close both
 * end in CloseClient, each with its own error.
 */
#include "engine/protocol/common/quic_outbound.h"

#include "engine/adapter/bound_stream.h"
#include "engine/adapter/inbound_context.h"

namespace corvane::common {

namespace {

const Error& ErrNetworkChanged() {
  static const Error e = Error::New("network changed");
  return e;
}

}  // namespace

QuicOutbound::QuicOutbound(std::string type, Error close_error)
    : type_(std::move(type)), close_error_(std::move(close_error)) {}

void QuicOutbound::Take(const std::string& tag, std::vector<std::string> network, const std::string& detour,
                        adapter::LoggerPtr logger) {
  tag_ = tag;
  network_ = std::move(network);
  // An empty detour names no outbound, so the dependency list stays as it was.
  if (!detour.empty()) dependencies_ = {detour};
  logger_ = std::move(logger);
}

asio::awaitable<Result<adapter::StreamPtr>> QuicOutbound::DialContext(ContextPtr ctx, std::string network,
                                                                      Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  // Matching by prefix lets "tcp4" and "tcp6" through as well; a network such as "icmp" reaches
  // the error at the end.
  if (network.starts_with("tcp")) {
    if (logger_) logger_->InfoContext(ectx, "outbound connection to ", destination);
    co_return co_await DialStream(ectx, destination);
  }
  if (network.starts_with("udp")) co_return co_await DialPackets(ectx, destination);
  co_return Error::New("unsupported network: " + network);
}

asio::awaitable<Result<adapter::DatagramSocketPtr>> QuicOutbound::ListenPacket(ContextPtr ctx,
                                                                               Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  co_return co_await OpenSession(ectx, destination);
}

asio::awaitable<Result<adapter::StreamPtr>> QuicOutbound::DialPackets(ContextPtr ctx, Socksaddr destination) {
  auto session = co_await OpenSession(ctx, destination);
  if (!session) co_return session.error();
  // The session can address many peers; the wrapper ties it to one destination and makes it a
  // stream.
  co_return adapter::NewBoundDatagramStream(std::move(*session), destination);
}

void QuicOutbound::InterfaceUpdated() { CloseClient(ErrNetworkChanged()); }

Error QuicOutbound::Close() {
  CloseClient(close_error_);
  return Error();
}

}  // namespace corvane::common
