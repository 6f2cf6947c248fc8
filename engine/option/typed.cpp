/*
 * Reads and writes configuration elements whose remaining keys depend on their "type". Decoding
 * first reads the small frame of type and tag, then asks a registry found in the context for an
 * empty options record of that type, and finally fills that record from the same JSON object.
 * Encoding goes the other way and merges frame and options into one flat object. The registries
 * therefore have to be put into the context before any element is decoded.
 */
#include "engine/option/typed.h"

#include <nlohmann/json.hpp>

#include "engine/option/dial.h"

namespace corvane::option {
namespace {

// Gives null both for a null context and for a key that was never set, so callers have one case to
// test. The returned copy shares ownership, which keeps the registry alive while the caller uses
// it.
template <typename T>
std::shared_ptr<T> FromContext(const ContextPtr& ctx, const ContextKey<std::shared_ptr<T>>& key) {
  if (!ctx) return nullptr;
  const auto* v = ctx->Value(key);
  return v ? *v : nullptr;
}

// Error wording for one kind of element. The first text is complete; the second is a prefix to
// which the type is appended, as in "unknown inbound type: foo".
struct KindTexts {
  const char* registry_missing;
  const char* unknown_type;
};

// Steps shared by the four kinds; `extra` runs after the registry lookup is
// possible and before the type is looked up (the outbound "dns" refusal).
Error DecodeElement(const ContextPtr& ctx, const JsonValue& value, OptionsRegistry* registry,
                    const KindTexts& texts, bool is_outbound, bool check_legacy_inbound,
                    TypedElement& element) {
  TypedFrame frame;
  // Lenient because the object also holds the keys of the options record, which the frame does not
  // know.
  if (Error err = DecodeFieldsLenient(ctx, value, frame)) return err;
  // Tested after the frame is read, so a malformed type or tag is reported ahead of a missing
  // registry.
  if (registry == nullptr) return Error::New(texts.registry_missing);
  if (is_outbound && frame.type == "dns") {
    return Error::New(
        "dns outbound is deprecated in Corvane 1.11.0 and removed in Corvane 1.13.0, use rule actions "
        "instead");
  }
  std::shared_ptr<Record> options = registry->CreateOptions(frame.type);
  if (options == nullptr) return Error::New(texts.unknown_type + frame.type);
  // The frame goes along so that "type" and "tag" count as handled and the options record need not
  // list them.
  if (Error err = DecodeRemainder(ctx, value, frame, *options)) return err;
  if (check_legacy_inbound) {
    std::optional<ListenOptions> listen;
    // Listen options are either reached through the wrapper interface or are the record itself. A
    // record that is neither leaves listen empty and passes the check.
    if (auto* wrapper = dynamic_cast<ListenOptionsWrapper*>(options.get())) {
      listen = wrapper->TakeListenOptions();
    } else if (auto* plain = dynamic_cast<ListenOptions*>(options.get())) {
      listen = *plain;
    }
    // Can only be judged now, once the record has been filled from the JSON.
    if (listen && listen->inbound_options.IsSet()) return LegacyInboundFieldsError();
  }
  // The element is written only after every step has succeeded, so a failed decode leaves its
  // previous type, tag and options in place.
  element.type = std::move(frame.type);
  element.tag = std::move(frame.tag);
  element.options = std::move(options);
  return {};
}

}  // namespace

std::shared_ptr<InboundOptionsRegistry> InboundOptionsRegistryFromContext(const ContextPtr& ctx) {
  return FromContext(ctx, kInboundOptionsRegistryKey);
}
std::shared_ptr<OutboundOptionsRegistry> OutboundOptionsRegistryFromContext(const ContextPtr& ctx) {
  return FromContext(ctx, kOutboundOptionsRegistryKey);
}
std::shared_ptr<EndpointOptionsRegistry> EndpointOptionsRegistryFromContext(const ContextPtr& ctx) {
  return FromContext(ctx, kEndpointOptionsRegistryKey);
}
std::shared_ptr<ServiceOptionsRegistry> ServiceOptionsRegistryFromContext(const ContextPtr& ctx) {
  return FromContext(ctx, kServiceOptionsRegistryKey);
}
std::shared_ptr<DNSTransportOptionsRegistry> DNSTransportOptionsRegistryFromContext(const ContextPtr& ctx) {
  return FromContext(ctx, kDNSTransportOptionsRegistryKey);
}

// Adds just the registries that are given. A null argument leaves its key alone, so a lookup for
// that kind answers as it did with the incoming context.
ContextPtr WithOptionsRegistries(ContextPtr ctx, std::shared_ptr<InboundOptionsRegistry> inbound,
                                 std::shared_ptr<OutboundOptionsRegistry> outbound,
                                 std::shared_ptr<EndpointOptionsRegistry> endpoint,
                                 std::shared_ptr<DNSTransportOptionsRegistry> dns_transport,
                                 std::shared_ptr<ServiceOptionsRegistry> service) {
  if (inbound) ctx = WithValue(ctx, kInboundOptionsRegistryKey, std::move(inbound));
  if (outbound) ctx = WithValue(ctx, kOutboundOptionsRegistryKey, std::move(outbound));
  if (endpoint) ctx = WithValue(ctx, kEndpointOptionsRegistryKey, std::move(endpoint));
  if (dns_transport) ctx = WithValue(ctx, kDNSTransportOptionsRegistryKey, std::move(dns_transport));
  if (service) ctx = WithValue(ctx, kServiceOptionsRegistryKey, std::move(service));
  return ctx;
}

void TypedFrame::Fields(FieldVisitor& v) {
  // kAlways keeps "type" in the output even when it is empty, since decoding relies on it to
  // choose the record; "tag" has no such flag.
  v.Field("type", type, kAlways);
  v.Field("tag", tag);
}

// Lists the same two keys as TypedFrame. The options are left out because their record type is
// known only at run time; Decode and Encode deal with them.
void TypedElement::Fields(FieldVisitor& v) {
  v.Field("type", type, kAlways);
  v.Field("tag", tag);
}

// Copies type and tag into a local frame, as Fields is not const and this method is. A tun inbound
// tagged "in" with mtu 1500 comes out as one object with type, tag and mtu side by side.
Error TypedElement::Encode(const ContextPtr& ctx, JsonValue& out) const {
  TypedFrame frame;
  frame.type = type;
  frame.tag = tag;
  // Without options there is nothing to merge, and the frame alone is written.
  if (!options) return EncodeFields(ctx, frame, out);
  return MergeObjects(ctx, {&frame, options.get()}, out);
}

// The local shared pointer holds the registry for the whole call, since DecodeElement receives
// only a raw pointer. This is the one kind that asks for the legacy listen field check.
Error Inbound::Decode(const ContextPtr& ctx, const JsonValue& value) {
  auto registry = InboundOptionsRegistryFromContext(ctx);
  return DecodeElement(ctx, value, registry.get(),
                       {"missing inbound fields registry in context", "unknown inbound type: "}, false, true,
                       *this);
}

// The one kind that sets is_outbound, so type "dns" gets its own message here, while for other
// kinds it goes to the registry like any other type.
Error Outbound::Decode(const ContextPtr& ctx, const JsonValue& value) {
  auto registry = OutboundOptionsRegistryFromContext(ctx);
  return DecodeElement(ctx, value, registry.get(),
                       {"missing outbound options registry in context", "unknown outbound type: "}, true,
                       false, *this);
}

Error Endpoint::Decode(const ContextPtr& ctx, const JsonValue& value) {
  auto registry = EndpointOptionsRegistryFromContext(ctx);
  return DecodeElement(ctx, value, registry.get(),
                       {"missing endpoint fields registry in context", "unknown endpoint type: "}, false,
                       false, *this);
}

Error Service::Decode(const ContextPtr& ctx, const JsonValue& value) {
  auto registry = ServiceOptionsRegistryFromContext(ctx);
  return DecodeElement(ctx, value, registry.get(),
                       {"missing service fields registry in context", "unknown service type: "}, false, false,
                       *this);
}

}  // namespace corvane::option
