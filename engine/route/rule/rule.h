#pragma once
// Route rules and headless rules (the rules of rule-sets), built from their
// option records. Both share the default core (conditions sorted into four
// address/port groups plus general items) and the logical core ("and"/"or").

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/rule.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "engine/option/rule.h"
#include "engine/option/rule_dns.h"
#include "engine/option/rule_set.h"
#include "engine/route/rule/item.h"

namespace corvane::rule {

// Condition groups a rule has earned, as bits of a match state.
inline constexpr uint8_t kMatchSourceAddress = 1;
inline constexpr uint8_t kMatchSourcePort = 2;
inline constexpr uint8_t kMatchDestinationAddress = 4;
inline constexpr uint8_t kMatchDestinationPort = 8;

// A set of match states: bit s set means state s is in it; empty means no match.
class MatchStateSet {
 public:
  constexpr MatchStateSet() = default;
  constexpr explicit MatchStateSet(uint16_t bits) : bits_(bits) {}
  static constexpr MatchStateSet Single(uint8_t state) { return MatchStateSet(uint16_t(1u << state)); }
  constexpr uint16_t bits() const { return bits_; }
  constexpr bool IsEmpty() const { return bits_ == 0; }
  constexpr bool Contains(uint8_t s) const { return (bits_ >> s) & 1; }
  constexpr void Add(uint8_t s) { bits_ |= uint16_t(1u << s); }
  constexpr MatchStateSet Merge(MatchStateSet o) const { return MatchStateSet(bits_ | o.bits_); }
  MatchStateSet WithBase(uint8_t base) const;
  MatchStateSet Combine(MatchStateSet o) const;
  // The members holding every flag of `required`.
  MatchStateSet FilterRequired(uint8_t required) const;

 private:
  uint16_t bits_ = 0;
};

// The default core: conditions in groups, an optional rule-set item, invert.
class DefaultRule : public adapter::Rule {
 public:
  DefaultRule(bool invert, adapter::RuleActionPtr action) : invert_(invert), action_(std::move(action)) {}

  enum class Group {
    kGeneral,
    kSourceAddress,
    kSourcePort,
    kDestinationAddress,
    kDestinationIPCIDR,
    kDestinationPort
  };
  void Add(Group group, ItemPtr item);
  // Adds the item when it was built; its error otherwise, wrapped with
  // `context` when one is given.
  Error AddBuilt(Group group, Result<ItemPtr> item, const char* context = nullptr);
  void SetRuleSetItem(std::unique_ptr<RuleSetItem> item);

  bool Match(const InboundContext& metadata, RuleMatchFlags& flags) const override;
  uint16_t MatchStatesWithBase(const InboundContext& metadata, RuleMatchFlags& flags,
                               uint8_t base) const override;
  std::string String() const override;
  std::string Type() const override { return "default"; }
  adapter::RuleActionPtr Action() const override { return action_; }
  Error Start() override;
  Error Close() override;

  const RuleSetItem* rule_set_item() const { return rule_set_item_; }
  bool HasDestinationIPCIDRItems() const { return !destination_ip_cidr_items_.empty(); }
  std::vector<std::shared_ptr<const srs::IPSet>> DestinationIPSets() const;
  bool Empty() const { return all_items_.empty(); }

 private:
  std::vector<ItemPtr> all_items_;
  std::vector<const RuleItem*> items_, source_address_items_, source_port_items_, destination_address_items_,
      destination_ip_cidr_items_, destination_port_items_;
  RuleSetItem* rule_set_item_ = nullptr;
  bool invert_;
  adapter::RuleActionPtr action_;
};

class LogicalRule : public adapter::Rule {
 public:
  LogicalRule(bool and_mode, bool invert, adapter::RuleActionPtr action)
      : and_(and_mode), invert_(invert), action_(std::move(action)) {}
  void AddMember(std::shared_ptr<adapter::Rule> member) { members_.push_back(std::move(member)); }

  bool Match(const InboundContext& metadata, RuleMatchFlags& flags) const override;
  uint16_t MatchStatesWithBase(const InboundContext& metadata, RuleMatchFlags& flags,
                               uint8_t base) const override;
  std::string String() const override;
  std::string Type() const override { return "logical"; }
  adapter::RuleActionPtr Action() const override { return action_; }
  Error Start() override;
  Error Close() override;
  const std::vector<std::shared_ptr<adapter::Rule>>& members() const { return members_; }

 private:
  std::vector<std::shared_ptr<adapter::Rule>> members_;
  bool and_;
  bool invert_;
  adapter::RuleActionPtr action_;
};

// Route rules. check_outbound refuses a route action without an outbound.
Result<std::shared_ptr<adapter::Rule>> NewRule(const ContextPtr& ctx,
                                               std::shared_ptr<log::ContextLogger> logger,
                                               const option::Rule& options, bool check_outbound);
Result<std::shared_ptr<DefaultRule>> NewDefaultRule(const ContextPtr& ctx,
                                                    std::shared_ptr<log::ContextLogger> logger,
                                                    const option::DefaultRule& options);
Result<std::shared_ptr<LogicalRule>> NewLogicalRule(const ContextPtr& ctx,
                                                    std::shared_ptr<log::ContextLogger> logger,
                                                    const option::LogicalRule& options);

// DNS rules. check_server refuses a route action without a server (the DNS
// router's own rules; members of logical rules are not checked).
Result<std::shared_ptr<adapter::DNSRule>> NewDNSRule(const ContextPtr& ctx,
                                                     std::shared_ptr<log::ContextLogger> logger,
                                                     const option::DNSRule& options, bool check_server);

// Whether the process items of the rules (process_name, process_path,
// process_path_regex, inside logical rules too) name a program, by its path:
// what the process searcher is told the rules select. Rule-sets are not
// looked into.
using ProcessSelector = std::function<bool(const std::string& process_path)>;
Result<ProcessSelector> NewProcessSelector(const std::vector<option::Rule>& rules,
                                           const std::vector<option::DNSRule>& dns_rules);

// Rules of rule-sets: conditions only. Rows that read network state are left
// out when the context carries no network manager.
Result<std::shared_ptr<adapter::Rule>> NewHeadlessRule(const ContextPtr& ctx,
                                                       const option::HeadlessRule& options);
Result<std::shared_ptr<DefaultRule>> NewDefaultHeadlessRule(const ContextPtr& ctx,
                                                            const option::DefaultHeadlessRule& options);
Result<std::shared_ptr<LogicalRule>> NewLogicalHeadlessRule(const ContextPtr& ctx, const std::string& mode,
                                                            const std::vector<option::HeadlessRule>& members,
                                                            bool invert);

}  // namespace corvane::rule
