#pragma once
// Dial options (every outbound, DNS server and NTP client), listen options
// (every listening inbound) and the small records they hold.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/option/option.h"

namespace corvane::option {

enum class DomainStrategy : uint8_t {
  kAsIs = 0,  // written as the empty text; "as_is" is also read
  kPreferIPv4 = 1,
  kPreferIPv6 = 2,
  kIPv4Only = 3,
  kIPv6Only = 4,
};
Error DecodeValue(const ContextPtr&, const JsonValue&, DomainStrategy&);
Error EncodeValue(const ContextPtr&, const DomainStrategy&, JsonValue&);

enum class NetworkStrategy : uint8_t { kDefault = 0, kFallback = 1, kHybrid = 2 };
Error DecodeValue(const ContextPtr&, const JsonValue&, NetworkStrategy&);
Error EncodeValue(const ContextPtr&, const NetworkStrategy&, JsonValue&);

enum class InterfaceType : uint8_t { kWIFI = 0, kCellular = 1, kEthernet = 2, kOther = 3 };
Error DecodeValue(const ContextPtr&, const JsonValue&, InterfaceType&);
Error EncodeValue(const ContextPtr&, const InterfaceType&, JsonValue&);

// An unsigned 32-bit integer whose base follows its prefix ("0x" 16, "0o" or a
// leading "0" 8, "0b" 2, else 10); underscores may stand between digits only
// after a prefix. Errors read "parse <what> "<text>": invalid syntax" (or
// "value out of range"), "<what> " left out when what is empty.
Result<uint32_t> ParseUint32Prefixed(const std::string& text, std::string_view what);

// A routing mark: a number, or a text in base 10, 16 (0x), 8 (0o or a leading
// 0) or 2 (0b). Written as "0x" and lower-case hexadecimal.
struct FwMark {
  uint32_t value = 0;
  friend bool operator==(const FwMark&, const FwMark&) = default;
};
Error DecodeValue(const ContextPtr&, const JsonValue&, FwMark&);
Error EncodeValue(const ContextPtr&, const FwMark&, JsonValue&);
inline bool IsZeroValue(const FwMark& v) { return v.value == 0; }

// "udp_timeout": whole seconds as a number, or a duration text.
struct UDPTimeoutCompat {
  Duration value{};
  friend bool operator==(const UDPTimeoutCompat&, const UDPTimeoutCompat&) = default;
};
Error DecodeValue(const ContextPtr&, const JsonValue&, UDPTimeoutCompat&);
Error EncodeValue(const ContextPtr&, const UDPTimeoutCompat&, JsonValue&);
inline bool IsZeroValue(const UDPTimeoutCompat& v) { return v.value.count() == 0; }

// A DNS server reference: its tag as a bare text, or the object form.
struct DomainResolveOptions : Record {
  std::string server;
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<Prefix> client_subnet;

  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

struct DialerOptions : Record {
  std::string detour;
  std::string bind_interface;
  std::optional<IPAddr> inet4_bind_address;
  std::optional<IPAddr> inet6_bind_address;
  bool bind_address_no_port = false;
  std::string protect_path;
  FwMark routing_mark;
  bool reuse_addr = false;
  std::string netns;
  Duration connect_timeout{};
  bool tcp_fast_open = false;
  bool tcp_multi_path = false;
  bool disable_tcp_keep_alive = false;
  Duration tcp_keep_alive{};
  Duration tcp_keep_alive_interval{};
  std::optional<bool> udp_fragment;
  bool udp_fragment_default = false;  // no key: set by the owning component
  std::optional<DomainResolveOptions> domain_resolver;
  std::optional<NetworkStrategy> network_strategy;
  std::vector<InterfaceType> network_type;
  std::vector<InterfaceType> fallback_network_type;
  Duration fallback_delay{};
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;  // legacy

  void Fields(FieldVisitor& v) override;
};

// Legacy inbound keys: parsed only so that an inbound carrying them can be
// refused.
struct InboundOptions : Record {
  bool sniff = false;
  bool sniff_override_destination = false;
  Duration sniff_timeout{};
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;
  bool udp_disable_domain_unmapping = false;

  void Fields(FieldVisitor& v) override;
  // True when any legacy key differs from its zero value.
  bool IsSet() const;
};

// The refusal of an inbound that sets any legacy key (also used by inbounds
// whose records carry the keys without listen options).
Error LegacyInboundFieldsError();

struct ListenOptions : Record {
  IPAddr listen;
  uint16_t listen_port = 0;
  std::string bind_interface;
  FwMark routing_mark;
  bool reuse_addr = false;
  std::string netns;
  bool disable_tcp_keep_alive = false;
  Duration tcp_keep_alive{};
  Duration tcp_keep_alive_interval{};
  bool tcp_fast_open = false;
  bool tcp_multi_path = false;
  std::optional<bool> udp_fragment;
  bool udp_fragment_default = false;  // no key
  UDPTimeoutCompat udp_timeout;
  std::string detour;
  bool proxy_protocol = false;
  bool proxy_protocol_accept_no_header = false;
  InboundOptions inbound_options;  // legacy keys, embedded

  void Fields(FieldVisitor& v) override;
};

// Answered by every options record that embeds the listen options, so the
// inbound decoder can find the legacy keys.
class ListenOptionsWrapper {
 public:
  virtual ~ListenOptionsWrapper() = default;
  virtual void ReplaceListenOptions(const ListenOptions& options) = 0;
  virtual ListenOptions TakeListenOptions() const = 0;
};

// Base for records that embed the listen options: embed `listen` in Fields().
struct ListenOptionsHolder : ListenOptionsWrapper {
  ListenOptions listen;
  void ReplaceListenOptions(const ListenOptions& options) override { listen = options; }
  ListenOptions TakeListenOptions() const override { return listen; }
};

struct ServerOptions : Record {
  std::string server;
  uint16_t server_port = 0;
  void Fields(FieldVisitor& v) override;
  Socksaddr Build() const;
};

// Options of the "direct" outbound.
struct DirectOutboundOptions : Record {
  DialerOptions dialer;
  std::string override_address;  // refused
  uint16_t override_port = 0;    // refused
  uint8_t proxy_protocol = 0;

  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
};

// The empty record of types without options ("block").
struct StubOptions : Record {};

}  // namespace corvane::option
