/*
 * Builds the outbound and answers both kinds of dial the same way: log the destination, then
 * return the permission error without opening a socket.
 */
#include "engine/protocol/block/outbound.h"

#include "engine/common/dialer/syserr.h"

namespace corvane::block {

// The context and router are left unnamed because this outbound needs neither.
Result<std::shared_ptr<Outbound>> New(const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr logger,
                                      const std::string& tag) {
  return std::make_shared<Outbound>(tag, std::move(logger));
}

// As an awaitable, the body starts when it is awaited, so nothing is logged before that.
adapter::asio::awaitable<Result<adapter::StreamPtr>> Outbound::DialContext(ContextPtr ctx, std::string,
                                                                           Socksaddr destination) {
  logger_->InfoContext(ctx, "blocked connection to ", destination.String());
  co_return dialer::ErrPermission();
}

adapter::asio::awaitable<Result<adapter::DatagramSocketPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                                    Socksaddr destination) {
  logger_->InfoContext(ctx, "blocked packet connection to ", destination.String());
  co_return dialer::ErrPermission();
}

}  // namespace corvane::block
