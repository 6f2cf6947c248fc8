/*
 * Adds the "selector" and "urltest" types to an outbound registry. Each gets two functions: one
 * makes an empty options record, and the other builds the outbound from such a record or passes on
 * the error of New.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/group/options.h"
#include "engine/protocol/group/selector.h"
#include "engine/protocol/group/urltest.h"

namespace corvane::group {

void Register(adapter::OutboundRegistry& registry) {
  registry.Register(
      "selector", [] { return std::make_shared<SelectorOutboundOptions>(); },
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         adapter::OptionsPtr options) -> Result<adapter::OutboundPtr> {
        // A null pointer or a record of another type gives null here, and default options are used
        // instead. Those list no members, so Selector::New then answers "missing tags".
        auto o = std::dynamic_pointer_cast<SelectorOutboundOptions>(options);
        auto out =
            Selector::New(ctx, std::move(router), std::move(logger), tag, o ? *o : SelectorOutboundOptions{});
        if (!out) return out.error();
        return adapter::OutboundPtr(*out);
      });
  registry.Register(
      "urltest", [] { return std::make_shared<URLTestOutboundOptions>(); },
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         adapter::OptionsPtr options) -> Result<adapter::OutboundPtr> {
        auto o = std::dynamic_pointer_cast<URLTestOutboundOptions>(options);
        auto out = URLTestOutbound::New(ctx, std::move(router), std::move(logger), tag,
                                        o ? *o : URLTestOutboundOptions{});
        if (!out) return out.error();
        return adapter::OutboundPtr(*out);
      });
}

}  // namespace corvane::group
