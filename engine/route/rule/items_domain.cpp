// Items over names: domains, sniffed protocol and client, query type, tags,
// the control API mode, preferred routes and rule-sets.
#include <re2/re2.h>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/common/srs/domain_set.h"
#include "engine/experimental/deprecated/deprecated.h"
#include "engine/route/rule/internal.h"
#include "engine/route/rule/item.h"

namespace corvane::rule {

using internal::MatchHost;
using internal::StringSet;

namespace {

// Hands the lowered host name to a prebuilt matcher. The matcher is shared and const, so one
// loaded elsewhere can be used here without a copy.
class DomainItem : public RuleItem {
 public:
  DomainItem(std::shared_ptr<const srs::DomainMatcher> matcher, std::string description)
      : matcher_(std::move(matcher)), description_(std::move(description)) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    // The view points into host's own buffer, so it must not be kept beyond this call.
    MatchHost host(m);
    return !host.empty() && matcher_->Match(host.view());
  }
  std::string String() const override { return description_; }

 private:
  std::shared_ptr<const srs::DomainMatcher> matcher_;
  std::string description_;
};

// Looks for each keyword anywhere in the lowered host, not just at label borders: "goog" hits
// "maps.google.com". The first hit ends the scan.
class DomainKeywordItem : public RuleItem {
 public:
  explicit DomainKeywordItem(std::vector<std::string> keywords) : keywords_(std::move(keywords)) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    MatchHost host(m);
    if (host.empty()) return false;
    for (const auto& k : keywords_) {
      if (host.view().find(k) != std::string_view::npos) return true;
    }
    return false;
  }
  std::string String() const override { return ListText("domain_keyword", keywords_, true); }

 private:
  std::vector<std::string> keywords_;
};

// The text of a list of expressions: three at most, no ellipsis.
std::string RegexText(const std::string& key, const std::vector<std::string>& expressions) {
  if (expressions.size() == 1) return key + "=" + expressions[0];
  std::string s = key + "=[";
  // Unlike ListText, a longer list isn't marked as cut: a, b, c, d show as "[a b c]".
  for (size_t i = 0; i < expressions.size() && i < 3; ++i) s += (i > 0 ? " " : "") + expressions[i];
  return s + "]";
}

// Compiles all expressions before an item exists, so a match never meets a broken one. The first
// failure discards the rest and reports its index, counted from 0.
Result<std::vector<std::unique_ptr<RE2>>> CompileAll(const std::vector<std::string>& expressions) {
  RE2::Options options;
  // RE2 would otherwise write failures to its own log; here they reach the caller as the returned
  // error.
  options.set_log_errors(false);
  // RE2 objects can be neither copied nor moved, so the vector holds pointers to them.
  std::vector<std::unique_ptr<RE2>> out;
  for (size_t i = 0; i < expressions.size(); ++i) {
    auto re = std::make_unique<RE2>(expressions[i], options);
    if (!re->ok()) return Errorf("parse expression {}: {}", i, re->error());
    out.push_back(std::move(re));
  }
  return out;
}

// Serves both domain and process path expressions, with on_process_ choosing the text to search. A
// host is lowered first, while a path is searched in its original case.
class RegexItem : public RuleItem {
 public:
  RegexItem(std::vector<std::unique_ptr<RE2>> matchers, std::string description, bool on_process)
      : matchers_(std::move(matchers)), description_(std::move(description)), on_process_(on_process) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    if (on_process_) {
      // A flow may carry no process record, so the pointer is tested before the path is read. An
      // unknown path never matches, even for an expression that accepts empty text.
      if (!m.process_info || m.process_info->process_path.empty()) return false;
      return Search(m.process_info->process_path);
    }
    MatchHost host(m);
    return !host.empty() && Search(host.view());
  }
  std::string String() const override { return description_; }

 private:
  bool Search(std::string_view text) const {
    for (const auto& re : matchers_) {
      // PartialMatch finds the expression anywhere in the text, so an expression must carry ^ and
      // $ itself to cover the whole. Matching leaves the RE2 object unchanged, so concurrent flows
      // need no lock.
      if (RE2::PartialMatch(text, *re)) return true;
    }
    return false;
  }
  std::vector<std::unique_ptr<RE2>> matchers_;
  std::string description_;
  bool on_process_;
};

// Works like the domain item but with a matcher built from AdGuard lines. The empty host is ruled
// out first, so the matcher is never asked about a missing name.
class AdGuardDomainItem : public RuleItem {
 public:
  explicit AdGuardDomainItem(std::shared_ptr<const srs::AdGuardMatcher> matcher)
      : matcher_(std::move(matcher)) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    MatchHost host(m);
    return !host.empty() && matcher_->Match(host.view());
  }
  std::string String() const override { return "!adguard_domain_rules=<binary>"; }

 private:
  std::shared_ptr<const srs::AdGuardMatcher> matcher_;
};

// An item that tests one text field of the record against a set.
class FieldItem : public RuleItem {
 public:
  using Field = const std::string& (*)(const InboundContext&);
  // The set is filled from the member entries_, not from the parameter, which has already been
  // moved from. This relies on entries_ being declared before set_, as members are initialised in
  // order of declaration.
  FieldItem(std::string key, std::vector<std::string> entries, Field field)
      : key_(std::move(key)), entries_(std::move(entries)), set_(entries_), field_(field) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    // The getter returns a reference into the record, so the test copies no string.
    return set_.Contains(field_(m));
  }
  std::string String() const override { return ListText(key_, entries_, false); }

 protected:
  std::string key_;
  std::vector<std::string> entries_;
  StringSet set_;
  // A plain function pointer, so only a lambda without captures can be passed.
  Field field_;
};

class QueryTypeItem : public RuleItem {
 public:
  explicit QueryTypeItem(std::vector<option::DNSQueryType> types) : types_(std::move(types)) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    // Zero means the record has no query type. Leaving here keeps a listed type 0 from matching
    // such a record.
    if (m.query_type == 0) return false;
    for (auto t : types_) {
      if (uint16_t(t) == m.query_type) return true;
    }
    return false;
  }
  std::string String() const override {
    return ListText("query_type", internal::Texts(types_, option::DNSQueryTypeString), false);
  }

 private:
  std::vector<option::DNSQueryType> types_;
};

// Adds a wildcard to the field test: the entry "any" accepts every record whose outbound is set,
// whatever the other entries say.
class OutboundItem : public FieldItem {
 public:
  explicit OutboundItem(std::vector<std::string> outbounds)
      : FieldItem("outbound", std::move(outbounds),
                  [](const InboundContext& m) -> const std::string& { return m.outbound; }) {
    // Searches the base class's entries_, since the constructor's own argument was moved into the
    // base before this body runs.
    match_any_ = std::find(entries_.begin(), entries_.end(), "any") != entries_.end();
  }
  bool Match(const InboundContext& m, const RuleMatchFlags& f) const override {
    if (match_any_) return !m.outbound.empty();
    return FieldItem::Match(m, f);
  }

 private:
  bool match_any_ = false;
};

// Compares the server's current mode with a configured one, ignoring case. The wanted mode is
// lowered once here, which needs mode_ to be declared before lowered_mode_.
class ClashModeItem : public RuleItem {
 public:
  ClashModeItem(ContextPtr ctx, std::string mode)
      : ctx_(std::move(ctx)), mode_(std::move(mode)), lowered_mode_(tarvo::ToLowerUnicode(mode_)) {}
  Error Start() override {
    // A missing server isn't an error: server_ stays null and the item never matches. The same
    // holds for a Match before Start.
    server_ = adapter::LookupService<adapter::ClashServer>(ctx_);
    return {};
  }
  bool Match(const InboundContext&, const RuleMatchFlags&) const override {
    // The mode is read on every match, so a switch at run time applies to the next flow. Lowering
    // both sides makes "Global" equal "global".
    return server_ && tarvo::ToLowerUnicode(server_->Mode()) == lowered_mode_;
  }
  std::string String() const override { return "clash_mode=" + mode_; }

 private:
  ContextPtr ctx_;
  std::string mode_;
  std::string lowered_mode_;
  std::shared_ptr<adapter::ClashServer> server_;
};

// Resolves its tags to outbounds in Start and asks them in Match. Until Start has run outbounds_
// is empty, so nothing matches.
class PreferredByItem : public RuleItem {
 public:
  PreferredByItem(ContextPtr ctx, std::vector<std::string> tags)
      : ctx_(std::move(ctx)), tags_(std::move(tags)) {}
  Error Start() override {
    auto manager = adapter::LookupService<adapter::OutboundManager>(ctx_);
    for (const auto& tag : tags_) {
      std::optional<adapter::OutboundPtr> out;
      if (manager) out = manager->Outbound(tag);
      // A missing manager, an unknown tag and a null outbound all end in the same error, which
      // stops the start at the first bad tag.
      if (!out || !*out) return Error::New("outbound not found: " + tag);
      // Preferred routes are an optional ability of an outbound, so the cast both checks for it
      // and yields the interface that Match uses.
      auto preferred = std::dynamic_pointer_cast<adapter::OutboundWithPreferredRoutes>(*out);
      if (!preferred) return Error::New("outbound type does not support preferred routes: " + (*out)->Type());
      outbounds_.push_back(std::move(preferred));
    }
    return {};
  }
  // Tries the name first, then the destination address, then the resolved ones. A name that no
  // outbound prefers doesn't end the search.
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    // Picks the name by the same precedence as MatchHost, but passes it on without lowering it.
    const std::string& host = !m.domain.empty() ? m.domain : m.destination.fqdn;
    if (!host.empty()) {
      for (const auto& o : outbounds_) {
        if (o->PreferredDomain(host)) return true;
      }
    }
    if (m.destination.IsIP()) {
      for (const auto& o : outbounds_) {
        if (o->PreferredAddress(m.destination.addr)) return true;
      }
    }
    // Runs even when the destination is itself an address, unlike the IP-CIDR item, which stops at
    // that address.
    for (const auto& a : m.destination_addresses) {
      for (const auto& o : outbounds_) {
        if (o->PreferredAddress(a)) return true;
      }
    }
    return false;
  }
  std::string String() const override { return ListText("preferred_by", tags_, false); }

 private:
  ContextPtr ctx_;
  std::vector<std::string> tags_;
  std::vector<std::shared_ptr<adapter::OutboundWithPreferredRoutes>> outbounds_;
};

// Joins the two lists with a blank, for example "domain=a.example domain_suffix=[b c]". If one
// list is empty its key is left out.
std::string DomainText(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes) {
  std::string s;
  if (!domains.empty()) s = ListText("domain", domains, true);
  if (!suffixes.empty()) s += (s.empty() ? "" : " ") + ListText("domain_suffix", suffixes, true);
  return s;
}

}  // namespace

// Merges exact names and suffixes into one matcher, so a hit in either list is enough. Empty
// entries are refused before Build, with an error that names the list at fault.
Result<ItemPtr> NewDomainItem(const std::vector<std::string>& domains,
                              const std::vector<std::string>& suffixes) {
  for (const auto& d : domains) {
    if (d.empty()) return Error::New("domain: empty item is not allowed");
  }
  for (const auto& s : suffixes) {
    if (s.empty()) return Error::New("domain_suffix: empty item is not allowed");
  }
  auto matcher = std::make_shared<const srs::DomainMatcher>(srs::DomainMatcher::Build(domains, suffixes));
  return ItemPtr(std::make_unique<DomainItem>(std::move(matcher), DomainText(domains, suffixes)));
}

// A ready-made matcher no longer tells names from suffixes, so the text covers both keys at once.
ItemPtr NewRawDomainItem(std::shared_ptr<const srs::DomainMatcher> matcher) {
  return std::make_unique<DomainItem>(std::move(matcher), "domain/domain_suffix=<binary>");
}

ItemPtr NewDomainKeywordItem(const std::vector<std::string>& keywords) {
  return std::make_unique<DomainKeywordItem>(keywords);
}

Result<ItemPtr> NewDomainRegexItem(const std::vector<std::string>& expressions) {
  auto compiled = CompileAll(expressions);
  if (!compiled) return compiled.error();
  // The final false selects the host name; the process path factory below passes true over the
  // same class.
  return ItemPtr(
      std::make_unique<RegexItem>(std::move(*compiled), RegexText("domain_regex", expressions), false));
}

Result<ItemPtr> NewProcessPathRegexItem(const std::vector<std::string>& expressions) {
  auto compiled = CompileAll(expressions);
  if (!compiled) return compiled.error();
  return ItemPtr(
      std::make_unique<RegexItem>(std::move(*compiled), RegexText("process_path_regex", expressions), true));
}

ItemPtr NewAdGuardDomainItem(const std::vector<std::string>& lines) {
  // Builds the matcher and continues through the raw factory, so both ways yield the same kind of
  // item with the same text.
  return NewRawAdGuardDomainItem(
      std::make_shared<const srs::AdGuardMatcher>(srs::AdGuardMatcher::Build(lines)));
}

ItemPtr NewRawAdGuardDomainItem(std::shared_ptr<const srs::AdGuardMatcher> matcher) {
  return std::make_unique<AdGuardDomainItem>(std::move(matcher));
}

ItemPtr NewProtocolItem(const std::vector<std::string>& protocols) {
  return std::make_unique<FieldItem>(
      "protocol", protocols, [](const InboundContext& m) -> const std::string& { return m.protocol; });
}
ItemPtr NewClientItem(const std::vector<std::string>& clients) {
  return std::make_unique<FieldItem>("client", clients,
                                     [](const InboundContext& m) -> const std::string& { return m.client; });
}
ItemPtr NewQueryTypeItem(const std::vector<option::DNSQueryType>& types) {
  return std::make_unique<QueryTypeItem>(types);
}
ItemPtr NewInboundRule(const std::vector<std::string>& inbounds) {
  return std::make_unique<FieldItem>("inbound", inbounds,
                                     [](const InboundContext& m) -> const std::string& { return m.inbound; });
}
ItemPtr NewOutboundRule(const ContextPtr& ctx, const std::vector<std::string>& outbounds) {
  // The deprecation is reported when the item is built, not when it matches, so traffic doesn't
  // repeat it.
  deprecated::Report(ctx, deprecated::OptionOutboundDNSRuleItem());
  return std::make_unique<OutboundItem>(outbounds);
}
ItemPtr NewAuthUserItem(const std::vector<std::string>& users) {
  return std::make_unique<FieldItem>("auth_user", users,
                                     [](const InboundContext& m) -> const std::string& { return m.user; });
}
ItemPtr NewClashModeItem(const ContextPtr& ctx, const std::string& mode) {
  return std::make_unique<ClashModeItem>(ctx, mode);
}
ItemPtr NewPreferredByItem(const ContextPtr& ctx, const std::vector<std::string>& tags) {
  return std::make_unique<PreferredByItem>(ctx, tags);
}

RuleSetItem::RuleSetItem(adapter::RouterPtr router, std::vector<std::string> tags, bool ip_cidr_match_source,
                         bool ip_cidr_accept_empty)
    : router_(std::move(router)),
      tags_(std::move(tags)),
      ip_cidr_match_source_(ip_cidr_match_source),
      ip_cidr_accept_empty_(ip_cidr_accept_empty) {}

// Turns the tags into held sets, in tag order. Before this runs sets_ is empty and the item
// matches nothing.
Error RuleSetItem::Start() {
  for (const auto& tag : tags_) {
    std::optional<std::shared_ptr<adapter::RuleSet>> set;
    // If the router is already gone, lock returns null and the tag is reported as not found.
    if (auto router = router_.lock()) set = router->RuleSetByTag(tag);
    if (!set || !*set) return Error::New("rule-set not found: " + tag);
    (*set)->IncRef();
    // From here on the item holds the set itself, so matching no longer goes through the weak
    // router pointer.
    sets_.push_back(std::move(*set));
  }
  return {};
}

// Combines the sets' state bits with OR: results 0b01 and 0b10 give 0b11, and 0 means that no set
// matched. All sets are asked, since a later one may add states. Of the caller's flags only
// ignore_destination_ip_cidr_match is passed on.
uint16_t RuleSetItem::MatchStatesWithBase(const InboundContext& metadata, const RuleMatchFlags& flags,
                                          uint8_t base) const {
  uint16_t states = 0;
  for (const auto& set : sets_) {
    // Each set judges with flags of its own, so it sees neither another
    // set's nor the outer rule's.
    RuleMatchFlags own{ip_cidr_match_source_, ip_cidr_accept_empty_, false,
                       flags.ignore_destination_ip_cidr_match};
    states |= set->MatchStatesWithBase(metadata, own, base);
  }
  return states;
}

bool RuleSetItem::Match(const InboundContext& metadata, const RuleMatchFlags& flags) const {
  // A plain match starts from an empty base and asks only whether some state is left.
  return MatchStatesWithBase(metadata, flags, 0) != 0;
}

std::string RuleSetItem::String() const { return ListText("rule_set", tags_, false); }

bool RuleSetItem::ContainsDestinationIPCIDRRule() const {
  // When the sets are matched against the source, their address rules don't test the destination,
  // so they don't count here.
  if (ip_cidr_match_source_) return false;
  for (const auto& set : sets_) {
    // The metadata is read anew on each call, but only for sets found by Start; before that the
    // answer is false.
    if (set->Metadata().contains_ip_cidr_rule) return true;
  }
  return false;
}

}  // namespace corvane::rule
