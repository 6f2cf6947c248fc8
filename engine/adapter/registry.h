#pragma once
// Type registries: a type name maps to a maker of its empty options record
// (for decoding) and a constructor of the component (for creation). One
// mutex serialises registration, option making and construction.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/adapter/adapter.h"
#include "engine/adapter/router.h"
#include "engine/log/logger.h"
#include "engine/option/typed.h"

namespace corvane::adapter {

using LoggerPtr = std::shared_ptr<log::ContextLogger>;
using OptionsPtr = std::shared_ptr<option::Record>;

// The error of a creation through a registry that lacks the type: "outbound
// type not found: <type>" in the registries of the four component kinds.
Error ErrTypeNotFound(std::string_view type);

// Base of the five registries. Args are the constructor's arguments between
// the context and the logger (the router, or nothing).
template <typename ComponentPtr, typename... Args>
class TypeRegistry {
 public:
  using OptionsConstructor = std::function<OptionsPtr()>;
  using Constructor = std::function<Result<ComponentPtr>(const ContextPtr&, Args..., LoggerPtr,
                                                         const std::string&, OptionsPtr)>;
  virtual ~TypeRegistry() = default;

  // Registers a type; a name registered again replaces the earlier pair.
  void Register(std::string type, OptionsConstructor make_options, Constructor construct) {
    std::lock_guard lock(mu_);
    options_[type] = std::move(make_options);
    constructors_[type] = std::move(construct);
  }

  // A fresh options record, or nullptr for an unknown type.
  OptionsPtr NewOptions(std::string_view type) {
    std::lock_guard lock(mu_);
    auto it = options_.find(std::string(type));
    return it == options_.end() ? nullptr : it->second();
  }

  Result<ComponentPtr> Construct(const ContextPtr& ctx, Args... args, LoggerPtr logger,
                                 const std::string& tag, std::string_view type, OptionsPtr options) {
    std::lock_guard lock(mu_);
    auto it = constructors_.find(std::string(type));
    if (it == constructors_.end()) return NotFound(type);
    return it->second(ctx, args..., std::move(logger), tag, std::move(options));
  }

  bool Has(std::string_view type) {
    std::lock_guard lock(mu_);
    return options_.count(std::string(type)) != 0;
  }

 protected:
  virtual Error NotFound(std::string_view type) const { return ErrTypeNotFound(type); }

 private:
  std::mutex mu_;
  std::map<std::string, OptionsConstructor, std::less<>> options_;
  std::map<std::string, Constructor, std::less<>> constructors_;
};

class InboundRegistry : public TypeRegistry<InboundPtr, RouterPtr>, public option::InboundOptionsRegistry {
 public:
  OptionsPtr CreateOptions(std::string_view type) override { return NewOptions(type); }
  Result<InboundPtr> Create(const ContextPtr& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
                            std::string_view type, OptionsPtr options) {
    return Construct(ctx, std::move(router), std::move(logger), tag, type, std::move(options));
  }
};

class OutboundRegistry : public TypeRegistry<OutboundPtr, RouterPtr>, public option::OutboundOptionsRegistry {
 public:
  OptionsPtr CreateOptions(std::string_view type) override { return NewOptions(type); }
  Result<OutboundPtr> CreateOutbound(const ContextPtr& ctx, RouterPtr router, LoggerPtr logger,
                                     const std::string& tag, std::string_view type, OptionsPtr options) {
    return Construct(ctx, std::move(router), std::move(logger), tag, type, std::move(options));
  }
};

class EndpointRegistry : public TypeRegistry<EndpointPtr, RouterPtr>, public option::EndpointOptionsRegistry {
 public:
  OptionsPtr CreateOptions(std::string_view type) override { return NewOptions(type); }
  Result<EndpointPtr> Create(const ContextPtr& ctx, RouterPtr router, LoggerPtr logger,
                             const std::string& tag, std::string_view type, OptionsPtr options) {
    return Construct(ctx, std::move(router), std::move(logger), tag, type, std::move(options));
  }
};

class ServiceRegistry : public TypeRegistry<ServicePtr>, public option::ServiceOptionsRegistry {
 public:
  OptionsPtr CreateOptions(std::string_view type) override { return NewOptions(type); }
  Result<ServicePtr> Create(const ContextPtr& ctx, LoggerPtr logger, const std::string& tag,
                            std::string_view type, OptionsPtr options) {
    return Construct(ctx, std::move(logger), tag, type, std::move(options));
  }
};

class DNSTransportRegistry : public TypeRegistry<DNSTransportPtr>,
                             public option::DNSTransportOptionsRegistry {
 public:
  OptionsPtr CreateOptions(std::string_view type) override { return NewOptions(type); }
  Result<DNSTransportPtr> CreateDNSTransport(const ContextPtr& ctx, LoggerPtr logger, const std::string& tag,
                                             std::string_view type, OptionsPtr options) {
    return Construct(ctx, std::move(logger), tag, type, std::move(options));
  }

 protected:
  Error NotFound(std::string_view type) const override {
    return Errorf("transport type not found: {}", type);
  }
};

// Typed registration: the options maker makes a zero-valued Options record; the
// constructor gets its own copy of the decoded record (zero-valued for an
// empty handle). A handle of another record type is a programming fault.
template <typename Options>
Options CopyOptions(const OptionsPtr& handle) {
  if (!handle) return Options{};
  auto* typed = dynamic_cast<const Options*>(handle.get());
  if (!typed) std::abort();  // the decoder made the record with this row's maker
  return *typed;
}

template <typename Options, typename Registry, typename F>
void RegisterWithRouter(Registry& registry, std::string type, F constructor) {
  registry.Register(
      std::move(type), [] { return std::static_pointer_cast<option::Record>(std::make_shared<Options>()); },
      [constructor](const ContextPtr& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
                    OptionsPtr options) {
        return constructor(ctx, std::move(router), std::move(logger), tag, CopyOptions<Options>(options));
      });
}

template <typename Options, typename Registry, typename F>
void RegisterWithoutRouter(Registry& registry, std::string type, F constructor) {
  registry.Register(
      std::move(type), [] { return std::static_pointer_cast<option::Record>(std::make_shared<Options>()); },
      [constructor](const ContextPtr& ctx, LoggerPtr logger, const std::string& tag, OptionsPtr options) {
        return constructor(ctx, std::move(logger), tag, CopyOptions<Options>(options));
      });
}

// Registry row for an inbound class with a static New(ctx, router, logger,
// tag, options): decode its record, build it with the router as its handler.
template <typename InboundT, typename Options>
void RegisterInbound(InboundRegistry& registry, std::string type) {
  RegisterWithRouter<Options>(registry, std::move(type),
                              [](const ContextPtr& ctx, RouterPtr router, LoggerPtr logger,
                                 const std::string& tag, Options options) -> Result<InboundPtr> {
                                auto in = InboundT::New(ctx, std::move(router), std::move(logger), tag,
                                                        std::move(options));
                                if (!in) return in.error();
                                return InboundPtr(*in);
                              });
}

}  // namespace corvane::adapter
