/*
 * Turns the conditions set in a rule's options into items and adds them to the groups of a
 * DefaultRule. Both templates accept any options type that has the fields they read, and an empty
 * list or a false flag adds nothing. Items that must parse their entries go through AddBuilt, and
 * its first error ends the run.
 */
#pragma once
// The runs of conditions that route rules and DNS rules share, added in the
// same order by both: the order is what a rule's text lists.

#include <memory>

#include "engine/route/rule/item.h"
#include "engine/route/rule/rule.h"

namespace corvane::rule {

// source_port through package_name.
template <typename Conditions>
Error AddPortAndProcessItems(DefaultRule& r, const Conditions& o) {
  using Group = DefaultRule::Group;
  if (!o.source_port.empty()) r.Add(Group::kSourcePort, NewPortItem(true, o.source_port));
  if (!o.source_port_range.empty()) {
    // Ranges go into the same group as the exact source ports, as the two destination lists below
    // share theirs.
    if (Error e = r.AddBuilt(Group::kSourcePort, NewPortRangeItem(true, o.source_port_range),
                             "source_port_range")) {
      return e;
    }
  }
  if (!o.port.empty()) r.Add(Group::kDestinationPort, NewPortItem(false, o.port));
  if (!o.port_range.empty()) {
    if (Error e = r.AddBuilt(Group::kDestinationPort, NewPortRangeItem(false, o.port_range), "port_range"))
      return e;
  }
  if (!o.process_name.empty()) r.Add(Group::kGeneral, NewProcessItem(o.process_name));
  if (!o.process_path.empty()) r.Add(Group::kGeneral, NewProcessPathItem(o.process_path));
  if (!o.process_path_regex.empty()) {
    // An error leaves the items added before it in r, so a caller must check the result before
    // using the rule.
    if (Error e = r.AddBuilt(Group::kGeneral, NewProcessPathRegexItem(o.process_path_regex),
                             "process_path_regex")) {
      return e;
    }
  }
  if (!o.package_name.empty()) r.Add(Group::kGeneral, NewPackageNameItem(o.package_name));
  return {};
}

// clash_mode through default_interface_address.
template <typename Conditions>
void AddModeAndNetworkItems(DefaultRule& r, const Conditions& o, const ContextPtr& ctx,
                            const NetworkManagerPtr& nm) {
  using Group = DefaultRule::Group;
  // This item takes ctx rather than nm because it looks up its mode server from the context when
  // it starts.
  if (!o.clash_mode.empty()) r.Add(Group::kGeneral, NewClashModeItem(ctx, o.clash_mode));
  if (!o.network_type.empty()) r.Add(Group::kGeneral, NewNetworkTypeItem(nm, o.network_type));
  // False is the same as unset here: no item is added that would ask for an inexpensive network.
  if (o.network_is_expensive) r.Add(Group::kGeneral, NewNetworkIsExpensiveItem(nm));
  if (o.network_is_constrained) r.Add(Group::kGeneral, NewNetworkIsConstrainedItem(nm));
  if (!o.wifi_ssid.empty()) r.Add(Group::kGeneral, NewWIFISSIDItem(nm, o.wifi_ssid));
  if (!o.wifi_bssid.empty()) r.Add(Group::kGeneral, NewWIFIBSSIDItem(nm, o.wifi_bssid));
  if (!o.interface_address.empty()) r.Add(Group::kGeneral, NewInterfaceAddressItem(nm, o.interface_address));
  if (!o.network_interface_address.empty()) {
    r.Add(Group::kGeneral, NewNetworkInterfaceAddressItem(nm, o.network_interface_address));
  }
  if (!o.default_interface_address.empty()) {
    r.Add(Group::kGeneral, NewDefaultInterfaceAddressItem(nm, o.default_interface_address));
  }
}

}  // namespace corvane::rule
