/*
 * Lets a test decode a rule from JSON, build it, start it and match it against a hand-made flow
 * record, with no real router or network behind it. Env ties the pieces together: it registers one
 * router double and one network double in a service context, AddSet files rule-sets in the
 * router's map under a tag, and Build makes a started rule in that same context. Flow and
 * WithOwner then produce the records to match. TestRouter and TestNetwork keep their state in
 * public fields without locking, so a test arranges and checks them directly.
 */
#pragma once
// Fakes the rule tests share: a rule-set over built rules, a router that hands
// them out by tag, a network manager with set interfaces, and flow records.

#include <gtest/gtest.h>

#include <map>

#include "engine/adapter/service_map.h"
#include "engine/common/srs/ip_set.h"
#include "engine/testing/option_codec.h"
#include "engine/route/rule/rule.h"

namespace corvane::rule::testing {

using adapter::InboundContext;

// A rule-set holding headless rules; each rule judges with its own flags.
class TestRuleSet : public adapter::RuleSet {
 public:
  explicit TestRuleSet(std::vector<std::shared_ptr<adapter::Rule>> rules) : rules_(std::move(rules)) {}
  std::string Name() const override { return "set"; }
  adapter::RuleSetMetadata Metadata() const override { return metadata; }
  // A plain counter: reaching zero frees nothing, and a surplus DecRef shows up as a negative
  // value.
  void IncRef() override { ++refs; }
  void DecRef() override { --refs; }
  // Runs the full state match with a base of 0 and reduces it to yes or no: one non-zero mask from
  // one rule is enough.
  bool Match(const InboundContext& m, adapter::RuleMatchFlags& f) const override {
    return MatchStatesWithBase(m, f, 0) != 0;
  }
  // ORs the masks of the rules, so 0x1 and 0x4 give 0x5, and a set without rules gives 0. The loop
  // does not stop at the first match, because a later rule can add states.
  uint16_t MatchStatesWithBase(const InboundContext& m, adapter::RuleMatchFlags& f,
                               uint8_t base) const override {
    uint16_t states = 0;
    for (const auto& r : rules_) {
      // Each rule gets its own copy with did_match cleared, so no earlier result reaches it and
      // the caller's f stays as it was; the other flags do pass through.
      adapter::RuleMatchFlags own = f;
      own.did_match = false;
      states |= r->MatchStatesWithBase(m, own, base);
    }
    return states;
  }
  std::string String() const override { return "set"; }
  int refs = 0;
  adapter::RuleSetMetadata metadata;

 private:
  std::vector<std::shared_ptr<adapter::Rule>> rules_;
};

// A rule-set whose rules are only destination prefixes, as the address
// rule-sets of a TUN inbound are; no prefixes: a set of other rules.
class IPRuleSet : public TestRuleSet {
 public:
  // The base gets no rules, so Match is false for every flow and the prefixes show only through
  // ExtractIPSet. Two prefixes still make one IPSet; an empty list gives an empty vector, not a
  // vector holding an empty set. Each string must be a valid prefix, as the parse result is
  // dereferenced directly.
  IPRuleSet(std::string name, std::vector<const char*> prefixes) : TestRuleSet({}), name_(std::move(name)) {
    if (prefixes.empty()) return;
    srs::IPSetBuilder b;
    for (const char* p : prefixes) b.AddPrefix(*Prefix::Parse(p));
    sets_.push_back(std::make_shared<const srs::IPSet>(b.Build()));
  }
  std::string Name() const override { return name_; }
  std::vector<std::shared_ptr<const srs::IPSet>> ExtractIPSet() const override { return sets_; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<const srs::IPSet>> sets_;
};

class TestRouter : public adapter::Router {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Initialize(const std::vector<option::Rule>&, const std::vector<option::RuleSet>&) override {
    return {};
  }
  Error RouteConnection(ContextPtr, adapter::StreamPtr, InboundContext) override { return {}; }
  void RouteConnectionEx(ContextPtr, adapter::StreamPtr, InboundContext, adapter::OnClose) override {}
  Error RoutePacketConnection(ContextPtr, adapter::PacketConnPtr, InboundContext) override { return {}; }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr, InboundContext,
                               adapter::OnClose) override {}
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  bool NeedFindProcess() const override { return false; }
  void ResetNetwork() override {}
  std::optional<std::shared_ptr<adapter::RuleSet>> RuleSetByTag(const std::string& tag) const override {
    auto it = sets.find(tag);
    if (it == sets.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::shared_ptr<adapter::Rule>> Rules() const override { return {}; }
  std::map<std::string, std::shared_ptr<adapter::RuleSet>> sets;
};

class TestNetwork : public adapter::NetworkManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  bool AutoDetectInterface() const override { return false; }
  void ResetNetwork() override {}
  void Initialize(const std::vector<std::shared_ptr<adapter::RuleSet>>&) override {}
  std::vector<adapter::NetworkInterface> InterfaceFinder() const override { return interfaces; }
  std::vector<adapter::NetworkInterface> NetworkInterfaces() const override { return interfaces; }
  // The first entry of interfaces is the default, so a test picks the default by order.
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() const override {
    if (interfaces.empty()) return std::nullopt;
    return interfaces[0];
  }
  std::vector<std::string> MyInterfaces() const override { return mine; }
  void RegisterMyInterface(const std::string& name) override { mine.push_back(name); }
  // Registering does not look for duplicates, while this removes every equal name: after adding
  // tun0 twice, one call clears both.
  void UnregisterMyInterface(const std::string& name) override { std::erase(mine, name); }
  adapter::WIFIState WIFIState() const override { return wifi; }
  uint32_t AutoRedirectOutputMark() const override { return mark; }
  // Zero stands for no mark yet. Once 1 is registered, a call with 2 fails and mark stays 1.
  Error RegisterAutoRedirectOutputMark(uint32_t m) override {
    if (mark != 0) return Error::New("only one auto-redirect can be configured");
    mark = m;
    return {};
  }
  std::vector<adapter::NetworkInterface> interfaces;
  std::vector<std::string> mine;
  uint32_t mark = 0;
  adapter::WIFIState wifi;
};

// The context holds the same objects as router and network, so a later change to router->sets or
// network->interfaces is visible to code that looks them up there.
struct Env {
  ContextPtr ctx = adapter::ContextWithServiceMap(Context::Background());
  std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();
  std::shared_ptr<TestNetwork> network = std::make_shared<TestNetwork>();
  Env() {
    adapter::RegisterService<adapter::Router>(ctx, router);
    adapter::RegisterService<adapter::NetworkManager>(ctx, network);
  }
  // Builds the set's rules from a JSON list of headless rules.
  void AddSet(const std::string& tag, const std::string& rules_json) {
    option::PlainRuleSet plain;
    // A failed ASSERT returns from this function only: the test itself goes on, and the tag keeps
    // whatever it had before.
    ASSERT_EQ(option::testing::DecodeText(ctx, R"({"rules":)" + rules_json + "}", plain), "");
    std::vector<std::shared_ptr<adapter::Rule>> rules;
    for (const auto& r : plain.rules) {
      auto built = NewHeadlessRule(ctx, r);
      ASSERT_TRUE(built) << built.error().Text();
      rules.push_back(*built);
    }
    router->sets[tag] = std::make_shared<TestRuleSet>(std::move(rules));
  }
  // Text that does not decode gets a "decode: " prefix, while errors from NewRule and Start pass
  // through unchanged. The rule comes back already started, so anything its Start looks up, such
  // as a set from AddSet, must be in place before this call.
  Result<std::shared_ptr<adapter::Rule>> Build(const std::string& json) {
    option::Rule options;
    std::string err = option::testing::DecodeText(ctx, json, options);
    if (!err.empty()) return Error::New("decode: " + err);
    auto rule = NewRule(ctx, nullptr, options, false);
    if (!rule) return rule;
    if (Error e = (*rule)->Start()) return e;
    return rule;
  }
};

inline InboundContext Flow(const std::string& network, const std::string& dst, uint16_t dst_port,
                           const std::string& src = "192.0.2.10", uint16_t src_port = 40000) {
  InboundContext m;
  m.inbound = "mixed-in";
  m.network = network;
  m.source = Socksaddr::FromHostPort(src, src_port);
  m.destination = Socksaddr::FromHostPort(dst, dst_port);
  return m;
}

// Takes the record by value, so the caller's own is unchanged and the call can wrap Flow directly.
// An earlier process_info is replaced, not merged.
inline InboundContext WithOwner(InboundContext m, const std::string& path) {
  auto owner = std::make_shared<adapter::ConnectionOwner>();
  owner->process_path = path;
  m.process_info = owner;
  return m;
}

}  // namespace corvane::rule::testing
