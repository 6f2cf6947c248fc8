#pragma once
// Leaf conditions of rules. Items are built with their rule, read-only after
// start, and asked from many flows at once without locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/inbound_context.h"
#include "engine/adapter/router.h"
#include "engine/adapter/rule.h"
#include "engine/common/error.h"
#include "engine/option/rule.h"
#include "engine/option/types.h"

namespace corvane::srs {
class IPSet;
class DomainMatcher;
class AdGuardMatcher;
}  // namespace corvane::srs

namespace corvane::rule {

using adapter::InboundContext;
using adapter::RuleMatchFlags;

class RuleItem {
 public:
  virtual ~RuleItem() = default;
  virtual bool Match(const InboundContext& metadata, const RuleMatchFlags& flags) const = 0;
  virtual std::string String() const = 0;
  virtual Error Start() { return {}; }
  virtual Error Close() { return {}; }
  // The address set of a destination IP-CIDR item; none for other items.
  virtual std::shared_ptr<const srs::IPSet> DestinationIPSet() const { return nullptr; }
};
using ItemPtr = std::unique_ptr<RuleItem>;
using NetworkManagerPtr = std::shared_ptr<adapter::NetworkManager>;

// "bad port range"
const Error& ErrBadPortRange();

// The "key=entry" / "key=[a b c]" text of a list; truncated shows three and "...]".
std::string ListText(const std::string& key, const std::vector<std::string>& entries, bool truncated);

// Addresses, ports and networks.
Result<ItemPtr> NewIPCIDRItem(bool is_source, const std::vector<std::string>& entries);
ItemPtr NewRawIPCIDRItem(bool is_source, std::shared_ptr<const srs::IPSet> set);
ItemPtr NewIPIsPrivateItem(bool is_source);
ItemPtr NewIPAcceptAnyItem();
ItemPtr NewIPVersionItem(bool is_ipv6);
ItemPtr NewPortItem(bool is_source, const std::vector<uint16_t>& ports);
Result<ItemPtr> NewPortRangeItem(bool is_source, const std::vector<std::string>& ranges);
ItemPtr NewNetworkItem(const std::vector<std::string>& networks);
ItemPtr NewNetworkTypeItem(NetworkManagerPtr manager, const std::vector<option::InterfaceType>& types);
ItemPtr NewNetworkIsExpensiveItem(NetworkManagerPtr manager);
ItemPtr NewNetworkIsConstrainedItem(NetworkManagerPtr manager);
ItemPtr NewInterfaceAddressItem(NetworkManagerPtr manager, const option::StringMap<std::vector<Prefix>>& map);
ItemPtr NewNetworkInterfaceAddressItem(NetworkManagerPtr manager, const option::InterfaceTypeAddressMap& map);
ItemPtr NewDefaultInterfaceAddressItem(NetworkManagerPtr manager, const std::vector<Prefix>& prefixes);
// Whether a and b share addresses: same family, equal once cut to the shorter length.
bool PrefixesOverlap(const Prefix& a, const Prefix& b);
// Not a public address (private, loopback, multicast, link-local, unspecified).
bool IsNonPublic(const IPAddr& addr);

// Domains, protocols and names.
Result<ItemPtr> NewDomainItem(const std::vector<std::string>& domains,
                              const std::vector<std::string>& suffixes);
ItemPtr NewRawDomainItem(std::shared_ptr<const srs::DomainMatcher> matcher);
ItemPtr NewDomainKeywordItem(const std::vector<std::string>& keywords);
Result<ItemPtr> NewDomainRegexItem(const std::vector<std::string>& expressions);
ItemPtr NewAdGuardDomainItem(const std::vector<std::string>& lines);
ItemPtr NewRawAdGuardDomainItem(std::shared_ptr<const srs::AdGuardMatcher> matcher);
ItemPtr NewProtocolItem(const std::vector<std::string>& protocols);
ItemPtr NewClientItem(const std::vector<std::string>& clients);
ItemPtr NewQueryTypeItem(const std::vector<option::DNSQueryType>& types);
ItemPtr NewInboundRule(const std::vector<std::string>& inbounds);
ItemPtr NewOutboundRule(const ContextPtr& ctx, const std::vector<std::string>& outbounds);
ItemPtr NewAuthUserItem(const std::vector<std::string>& users);
ItemPtr NewClashModeItem(const ContextPtr& ctx, const std::string& mode);
ItemPtr NewPreferredByItem(const ContextPtr& ctx, const std::vector<std::string>& outbound_tags);

// Processes, users and Wi-Fi.
ItemPtr NewProcessItem(const std::vector<std::string>& names);
ItemPtr NewProcessPathItem(const std::vector<std::string>& paths);
Result<ItemPtr> NewProcessPathRegexItem(const std::vector<std::string>& expressions);
ItemPtr NewPackageNameItem(const std::vector<std::string>& names);
ItemPtr NewUserItem(const std::vector<std::string>& users);
ItemPtr NewUserIDItem(const std::vector<int32_t>& ids);
ItemPtr NewWIFISSIDItem(NetworkManagerPtr manager, const std::vector<std::string>& ssids);
ItemPtr NewWIFIBSSIDItem(NetworkManagerPtr manager, const std::vector<std::string>& bssids);

// The rule-set condition: the union of its sets' states, each set asked with
// fresh flags carrying this item's two IP-CIDR flags.
class RuleSetItem : public RuleItem {
 public:
  RuleSetItem(adapter::RouterPtr router, std::vector<std::string> tags, bool ip_cidr_match_source,
              bool ip_cidr_accept_empty);
  bool Match(const InboundContext& metadata, const RuleMatchFlags& flags) const override;
  std::string String() const override;
  Error Start() override;
  uint16_t MatchStatesWithBase(const InboundContext& metadata, const RuleMatchFlags& flags,
                               uint8_t base) const;
  bool ContainsDestinationIPCIDRRule() const;

 private:
  // Weak: the router holds its rules, so a strong hold would keep both alive.
  std::weak_ptr<adapter::Router> router_;
  std::vector<std::string> tags_;
  std::vector<std::shared_ptr<adapter::RuleSet>> sets_;
  bool ip_cidr_match_source_;
  bool ip_cidr_accept_empty_;
};

}  // namespace corvane::rule
