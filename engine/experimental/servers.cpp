/*
 * Keeps one process-wide constructor slot for each optional API server and computes the list of
 * routing modes that a configuration names. Registering overwrites a slot, and the New functions
 * copy it out and call the copy, so registration has to come before creation. One mutex guards
 * both slots.
 */
#include "engine/experimental/servers.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace corvane::experimental {
namespace {

// The mutex and the slots are function-local statics, created on first use, so a registration made
// during static initialisation works whatever the order of the source files.
std::mutex& SlotMutex() {
  static std::mutex mu;
  return mu;
}
ClashServerConstructor& ClashSlot() {
  static ClashServerConstructor c;
  return c;
}
V2RayServerConstructor& V2RaySlot() {
  static V2RayServerConstructor c;
  return c;
}

void ExtraClashModeFromRules(const std::vector<option::Rule>& rules, std::vector<std::string>& out) {
  for (const auto& r : rules) {
    // A logical rule contributes only the modes of its nested rules, to any depth; its own
    // default_options are not read.
    if (r.type == option::kRuleTypeLogical) {
      ExtraClashModeFromRules(r.logical_options.logical.rules, out);
    } else if (!r.default_options.conditions.clash_mode.empty()) {
      out.push_back(r.default_options.conditions.clash_mode);
    }
  }
}

void ExtraClashModeFromDNSRules(const std::vector<option::DNSRule>& rules, std::vector<std::string>& out) {
  for (const auto& r : rules) {
    if (r.type == option::kRuleTypeLogical) {
      ExtraClashModeFromDNSRules(r.logical_options.logical.rules, out);
    } else if (!r.default_options.conditions.clash_mode.empty()) {
      out.push_back(r.default_options.conditions.clash_mode);
    }
  }
}

}  // namespace

void RegisterClashServerConstructor(ClashServerConstructor constructor) {
  std::lock_guard lock(SlotMutex());
  ClashSlot() = std::move(constructor);
}

void RegisterV2RayServerConstructor(V2RayServerConstructor constructor) {
  std::lock_guard lock(SlotMutex());
  V2RaySlot() = std::move(constructor);
}

Result<std::shared_ptr<adapter::ClashServer>> NewClashServer(const ContextPtr& ctx,
                                                             std::shared_ptr<log::ObservableFactory> factory,
                                                             const option::ClashAPIOptions& options) {
  ClashServerConstructor c;
  {
    // The lock covers only the copy. The constructor runs outside it, so it may itself register a
    // constructor without deadlocking on this non-recursive mutex.
    std::lock_guard lock(SlotMutex());
    c = ClashSlot();
  }
  // Calling an empty std::function would throw, so an unfilled slot is turned into an error first.
  if (!c) return Error::New("invalid argument");
  return c(ctx, std::move(factory), options);
}

Result<std::shared_ptr<adapter::V2RayServer>> NewV2RayServer(std::shared_ptr<log::ContextLogger> logger,
                                                             const option::V2RayAPIOptions& options) {
  V2RayServerConstructor c;
  {
    std::lock_guard lock(SlotMutex());
    c = V2RaySlot();
  }
  if (!c) return Error::New("invalid argument");
  return c(std::move(logger), options);
}

std::vector<std::string> CalculateClashModeList(const option::Options& options) {
  std::vector<std::string> found;
  if (options.route) ExtraClashModeFromRules(options.route->rules, found);
  if (options.dns) ExtraClashModeFromDNSRules(options.dns->raw.rules, found);
  static const std::vector<std::string> kPredefined = {"Rule", "Global", "Direct"};
  std::set<std::string> seen;
  std::vector<std::string> others;
  std::set<std::string> predefined_seen;
  for (auto& m : found) {
    // insert reports false for a name already seen, so repeats across route and DNS rules collapse
    // here.
    if (m.empty() || !seen.insert(m).second) continue;
    if (std::find(kPredefined.begin(), kPredefined.end(), m) != kPredefined.end()) {
      predefined_seen.insert(m);
    } else {
      others.push_back(m);
    }
  }
  std::sort(others.begin(), others.end());
  // Walks the predefined names rather than the found ones to fix their order: found "Direct",
  // "Rule", "Direct" gives "Rule", "Direct".
  for (const auto& p : kPredefined) {
    if (predefined_seen.count(p)) others.push_back(p);
  }
  return others;
}

}  // namespace corvane::experimental
