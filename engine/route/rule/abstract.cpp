// The match algorithm shared by every rule kind.
#include "engine/route/rule/rule.h"

namespace corvane::rule {

// States are four-bit masks, 0 to 15, so base must stay below 16. Distinct states can merge: {1,
// 3} with base 2 becomes {3}.
MatchStateSet MatchStateSet::WithBase(uint8_t base) const {
  MatchStateSet out;
  for (uint8_t s = 0; s < 16; ++s) {
    if (Contains(s)) out.Add(uint8_t(s | base));
  }
  return out;
}

// ORs each state here with each state of o: {1} with {2, 4} becomes {3, 5}. An empty set on either
// side gives an empty result.
MatchStateSet MatchStateSet::Combine(MatchStateSet o) const {
  MatchStateSet out;
  for (uint8_t x = 0; x < 16; ++x) {
    if (!Contains(x)) continue;
    for (uint8_t y = 0; y < 16; ++y) {
      if (o.Contains(y)) out.Add(uint8_t(x | y));
    }
  }
  return out;
}

// Extra bits do no harm: with required 3, {1, 3, 7} becomes {3, 7}. With required 0 nothing is
// removed.
MatchStateSet MatchStateSet::FilterRequired(uint8_t required) const {
  MatchStateSet out;
  for (uint8_t s = 0; s < 16; ++s) {
    if (Contains(s) && (s & required) == required) out.Add(s);
  }
  return out;
}

namespace {

// False for an empty list, so callers check for emptiness first: a group without items is no
// condition, not a failed one.
bool AnyMatches(const std::vector<const RuleItem*>& items, const InboundContext& m, const RuleMatchFlags& f) {
  for (const auto* item : items) {
    if (item->Match(m, f)) return true;
  }
  return false;
}

}  // namespace

Error DefaultRule::AddBuilt(Group group, Result<ItemPtr> item, const char* context) {
  if (!item) return context ? Wrap(item.error(), context) : item.error();
  Add(group, std::move(*item));
  return {};
}

void DefaultRule::Add(Group group, ItemPtr item) {
  // Taken before the move empties item. all_items_ owns the object; the group lists only borrow
  // it.
  const RuleItem* raw = item.get();
  all_items_.push_back(std::move(item));
  switch (group) {
    case Group::kGeneral:
      items_.push_back(raw);
      break;
    case Group::kSourceAddress:
      source_address_items_.push_back(raw);
      break;
    case Group::kSourcePort:
      source_port_items_.push_back(raw);
      break;
    case Group::kDestinationAddress:
      destination_address_items_.push_back(raw);
      break;
    case Group::kDestinationIPCIDR:
      destination_ip_cidr_items_.push_back(raw);
      break;
    case Group::kDestinationPort:
      destination_port_items_.push_back(raw);
      break;
  }
}

void DefaultRule::SetRuleSetItem(std::unique_ptr<RuleSetItem> item) {
  rule_set_item_ = item.get();
  all_items_.push_back(std::move(item));
}

bool DefaultRule::Match(const InboundContext& metadata, RuleMatchFlags& flags) const {
  return MatchStatesWithBase(metadata, flags, 0) != 0;
}

// A missed address or port group only leaves its bit unset in base, since the rule set item may
// still supply it; the required bits are checked at the end. The items in items_ have no bit, so
// one miss there decides at once. did_match records that a condition was tested, whatever the
// outcome.
uint16_t DefaultRule::MatchStatesWithBase(const InboundContext& m, RuleMatchFlags& f,
                                          uint8_t inherited) const {
  if (all_items_.empty()) return MatchStateSet::Single(inherited).bits();
  // A failed condition makes an inverted rule match, passing on the inherited state.
  const MatchStateSet inverted_failure = invert_ ? MatchStateSet::Single(inherited) : MatchStateSet();
  const bool cidr_on = !f.ignore_destination_ip_cidr_match && !destination_ip_cidr_items_.empty();
  const bool cidr_source = cidr_on && f.ip_cidr_match_source;
  const bool cidr_destination = cidr_on && !f.ip_cidr_match_source;

  // Inherited bits must not satisfy an inverted rule's own conditions before the negation.
  uint8_t base = invert_ ? 0 : inherited;
  if (!source_address_items_.empty()) {
    f.did_match = true;
    if (AnyMatches(source_address_items_, m, f)) base |= kMatchSourceAddress;
  }
  if (cidr_source) {
    f.did_match = true;
    // Source address items and CIDR items share one bit here, so either is enough and the scan is
    // skipped once it is set.
    if (!(base & kMatchSourceAddress) && AnyMatches(destination_ip_cidr_items_, m, f))
      base |= kMatchSourceAddress;
  }
  if (!source_port_items_.empty()) {
    f.did_match = true;
    if (AnyMatches(source_port_items_, m, f)) base |= kMatchSourcePort;
  }
  if (!destination_address_items_.empty()) {
    f.did_match = true;
    if (AnyMatches(destination_address_items_, m, f)) base |= kMatchDestinationAddress;
  }
  if (cidr_destination) {
    f.did_match = true;
    if (!(base & kMatchDestinationAddress) && AnyMatches(destination_ip_cidr_items_, m, f)) {
      base |= kMatchDestinationAddress;
    }
  }
  if (!destination_port_items_.empty()) {
    f.did_match = true;
    if (AnyMatches(destination_port_items_, m, f)) base |= kMatchDestinationPort;
  }
  for (const auto* item : items_) {
    f.did_match = true;
    if (!item->Match(m, f)) return inverted_failure.bits();
  }
  MatchStateSet states = MatchStateSet::Single(base);
  if (rule_set_item_ != nullptr) {
    f.did_match = true;
    // These states replace the single base state. If the source port items missed but the set
    // returns a state holding kMatchSourcePort, the conditions can still hold; if it returns none,
    // they fail.
    states = MatchStateSet(rule_set_item_->MatchStatesWithBase(m, f, base));
  }
  uint8_t required = 0;
  if (!source_address_items_.empty() || cidr_source) required |= kMatchSourceAddress;
  if (!source_port_items_.empty()) required |= kMatchSourcePort;
  if (!destination_address_items_.empty() || cidr_destination) required |= kMatchDestinationAddress;
  if (!destination_port_items_.empty()) required |= kMatchDestinationPort;
  MatchStateSet result = states.FilterRequired(required);
  if (result.IsEmpty()) return inverted_failure.bits();
  if (!invert_) return result.bits();
  // An inverted rule whose only conditions are ignored CIDR items has tested nothing. Its state 0
  // would be negated to no match, so the inherited state is returned instead. did_match is not
  // cleared here, so it must come in as false for this to work.
  if (f.ignore_destination_ip_cidr_match && result.bits() == MatchStateSet::Single(0).bits() &&
      !f.did_match && !destination_ip_cidr_items_.empty()) {
    return MatchStateSet::Single(inherited).bits();
  }
  return 0;
}

std::vector<std::shared_ptr<const srs::IPSet>> DefaultRule::DestinationIPSets() const {
  std::vector<std::shared_ptr<const srs::IPSet>> out;
  for (const auto* item : destination_ip_cidr_items_) {
    if (auto set = item->DestinationIPSet()) out.push_back(std::move(set));
  }
  return out;
}

std::string DefaultRule::String() const {
  std::string s;
  for (const auto& item : all_items_) s += (s.empty() ? "" : " ") + item->String();
  return invert_ ? "!(" + s + ")" : s;
}

// Stops at the first error; items already started are not closed here.
Error DefaultRule::Start() {
  for (auto& item : all_items_) {
    if (Error e = item->Start()) return e;
  }
  return {};
}

Error DefaultRule::Close() {
  for (auto& item : all_items_) {
    if (Error e = item->Close()) return e;
  }
  return {};
}

bool LogicalRule::Match(const InboundContext& metadata, RuleMatchFlags& flags) const {
  return MatchStatesWithBase(metadata, flags, 0) != 0;
}

uint16_t LogicalRule::MatchStatesWithBase(const InboundContext& m, RuleMatchFlags& f, uint8_t base) const {
  const uint8_t eval = invert_ ? 0 : base;
  // As in DefaultRule, an inverted rule turns failure into the inherited state and success into no
  // state.
  const uint16_t on_empty = invert_ ? MatchStateSet::Single(base).bits() : 0;
  // Each member judges with fresh flags of its own; only the caller's
  // IgnoreDestinationIPCIDRMatch carries over, as ResetRuleCache leaves it.
  auto member_flags = [&f] {
    return RuleMatchFlags{false, false, false, f.ignore_destination_ip_cidr_match};
  };
  if (and_) {
    MatchStateSet states = MatchStateSet::Single(eval);
    for (const auto& member : members_) {
      RuleMatchFlags mf = member_flags();
      MatchStateSet s(member->MatchStatesWithBase(m, mf, eval));
      if (s.IsEmpty()) return on_empty;
      // Member states {1} and {2} combine to {3}. With no members the starting state remains, so
      // an empty AND holds.
      states = states.Combine(s);
    }
    return invert_ ? 0 : states.bits();
  }
  MatchStateSet states;
  for (const auto& member : members_) {
    RuleMatchFlags mf = member_flags();
    // No early exit on a match: the union keeps the states of all alternatives, and a later member
    // may bring a bit that a caller requires. With no members the OR fails.
    states = states.Merge(MatchStateSet(member->MatchStatesWithBase(m, mf, eval)));
  }
  if (states.IsEmpty()) return on_empty;
  return invert_ ? 0 : states.bits();
}

std::string LogicalRule::String() const {
  std::string s;
  for (const auto& member : members_) s += (s.empty() ? "" : (and_ ? " && " : " || ")) + member->String();
  return invert_ ? "!(" + s + ")" : s;
}

Error LogicalRule::Start() {
  for (auto& member : members_) {
    if (Error e = member->Start()) return e;
  }
  return {};
}

Error LogicalRule::Close() {
  for (auto& member : members_) {
    if (Error e = member->Close()) return e;
  }
  return {};
}

}  // namespace corvane::rule
