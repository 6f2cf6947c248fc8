#pragma once
// Typed elements (inbounds, outbounds, endpoints, services) and the options
// registries that turn an element's "type" into its options record.
//
// In JSON an element is one object: "type", "tag" and the type's own keys side
// by side. Decoding finds the kind's options registry in the context, asks it
// for a fresh record for the type and decodes the remaining keys into it.

#include <memory>
#include <string>
#include <string_view>

#include "engine/common/context.h"
#include "engine/option/option.h"

namespace corvane::option {

// An options registry makes a fresh, zero-valued options record for a type
// name, or nullptr when it does not hold the type. Names are compared exactly.
class OptionsRegistry {
 public:
  virtual ~OptionsRegistry() = default;
  virtual std::shared_ptr<Record> CreateOptions(std::string_view type) = 0;
};
class InboundOptionsRegistry : public virtual OptionsRegistry {};
class OutboundOptionsRegistry : public virtual OptionsRegistry {};
class EndpointOptionsRegistry : public virtual OptionsRegistry {};
class ServiceOptionsRegistry : public virtual OptionsRegistry {};
class DNSTransportOptionsRegistry : public virtual OptionsRegistry {};

// Where the registries travel in the decoding context.
inline const ContextKey<std::shared_ptr<InboundOptionsRegistry>> kInboundOptionsRegistryKey{
    "option.InboundOptionsRegistry"};
inline const ContextKey<std::shared_ptr<OutboundOptionsRegistry>> kOutboundOptionsRegistryKey{
    "option.OutboundOptionsRegistry"};
inline const ContextKey<std::shared_ptr<EndpointOptionsRegistry>> kEndpointOptionsRegistryKey{
    "option.EndpointOptionsRegistry"};
inline const ContextKey<std::shared_ptr<ServiceOptionsRegistry>> kServiceOptionsRegistryKey{
    "option.ServiceOptionsRegistry"};
inline const ContextKey<std::shared_ptr<DNSTransportOptionsRegistry>> kDNSTransportOptionsRegistryKey{
    "option.DNSTransportOptionsRegistry"};

// The registry of a kind found in the context, or nullptr.
std::shared_ptr<InboundOptionsRegistry> InboundOptionsRegistryFromContext(const ContextPtr& ctx);
std::shared_ptr<OutboundOptionsRegistry> OutboundOptionsRegistryFromContext(const ContextPtr& ctx);
std::shared_ptr<EndpointOptionsRegistry> EndpointOptionsRegistryFromContext(const ContextPtr& ctx);
std::shared_ptr<ServiceOptionsRegistry> ServiceOptionsRegistryFromContext(const ContextPtr& ctx);
std::shared_ptr<DNSTransportOptionsRegistry> DNSTransportOptionsRegistryFromContext(const ContextPtr& ctx);

// A child context carrying the given registries (null ones are left out).
ContextPtr WithOptionsRegistries(ContextPtr ctx, std::shared_ptr<InboundOptionsRegistry> inbound,
                                 std::shared_ptr<OutboundOptionsRegistry> outbound,
                                 std::shared_ptr<EndpointOptionsRegistry> endpoint,
                                 std::shared_ptr<DNSTransportOptionsRegistry> dns_transport,
                                 std::shared_ptr<ServiceOptionsRegistry> service);

// The frame of every typed element: "type" (always written) and "tag".
struct TypedFrame : Record {
  std::string type;
  std::string tag;
  void Fields(FieldVisitor& v) override;
};

// A typed element. `options` is the record the registry made for `type`,
// filled by decoding; absent until decoding succeeds.
struct TypedElement : Record {
  std::string type;
  std::string tag;
  std::shared_ptr<Record> options;

  void Fields(FieldVisitor& v) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;

  // The options record as its concrete type, or nullptr.
  template <typename T>
  const T* OptionsAs() const {
    return dynamic_cast<const T*>(options.get());
  }

 protected:
  TypedElement() = default;
};

struct Inbound : TypedElement {
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
};
struct Outbound : TypedElement {
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
};
struct Endpoint : TypedElement {
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
};
struct Service : TypedElement {
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
};

}  // namespace corvane::option
