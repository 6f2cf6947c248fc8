#include "engine/protocol/block/outbound.h"

#include "engine/common/dialer/syserr.h"

namespace corvane::block {

Result<std::shared_ptr<Outbound>> New(const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr logger,
                                      const std::string& tag) {
  return std::make_shared<Outbound>(tag, std::move(logger));
}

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

void Register(adapter::OutboundRegistry& registry) {
  registry.Register(
      "block", [] { return std::make_shared<option::StubOptions>(); },
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         adapter::OptionsPtr) -> Result<adapter::OutboundPtr> {
        auto out = New(ctx, std::move(router), std::move(logger), tag);
        if (!out) return out.error();
        return adapter::OutboundPtr(*out);
      });
}

}  // namespace corvane::block
