/*
 * Ties the options of the tun inbound to their JSON keys, including old keys that are kept only to
 * be refused. The listing stores values as given and does not check them against each other.
 */
#include "engine/option/tun.h"

namespace corvane::option {

void TunPlatformOptions::Fields(FieldVisitor& v) { v.Field("http_proxy", http_proxy); }

void TunInboundOptions::Fields(FieldVisitor& v) {
  v.Field("interface_name", interface_name);
  // Plain members like this one start at zero, so a missing key and an explicit 0 look the same
  // after decoding.
  v.Field("mtu", mtu);
  v.Field("address", address);
  v.Field("auto_route", auto_route);
  v.Field("iproute2_table_index", iproute2_table_index);
  v.Field("iproute2_rule_index", iproute2_rule_index);
  v.Field("auto_redirect", auto_redirect);
  v.Field("auto_redirect_input_mark", auto_redirect_input_mark);
  v.Field("auto_redirect_output_mark", auto_redirect_output_mark);
  v.Field("auto_redirect_reset_mark", auto_redirect_reset_mark);
  v.Field("auto_redirect_nfqueue", auto_redirect_nfqueue);
  v.Field("auto_redirect_iproute2_fallback_rule_index", auto_redirect_iproute2_fallback_rule_index);
  v.Field("exclude_mptcp", exclude_mptcp);
  v.Field("loopback_address", loopback_address);
  v.Field("strict_route", strict_route);
  v.Field("route_address", route_address);
  v.Field("route_address_set", route_address_set);
  v.Field("route_exclude_address", route_exclude_address);
  v.Field("route_exclude_address_set", route_exclude_address_set);
  v.Field("include_interface", include_interface);
  v.Field("exclude_interface", exclude_interface);
  v.Field("include_uid", include_uid);
  // UID ranges stay strings at this point, whereas the single UIDs above are already numbers;
  // splitting a range into its bounds is left to the consumer.
  v.Field("include_uid_range", include_uid_range);
  v.Field("exclude_uid", exclude_uid);
  v.Field("exclude_uid_range", exclude_uid_range);
  v.Field("include_android_user", include_android_user);
  v.Field("include_package", include_package);
  v.Field("exclude_package", exclude_package);
  v.Field("udp_timeout", udp_timeout);
  v.Field("stack", stack);
  v.Field("platform", platform);
  v.Field("endpoint_independent_nat", endpoint_independent_nat);
  // Embedded without a key, so these old keys appear directly in the tun object. DecodeElement
  // does not look at this member: its check covers listen records only.
  v.Embed(legacy);
  // From here on the keys are bound so that a refusal can see they were given.
  v.Field("gso", gso);
  v.Field("inet4_address", inet4_address);
  v.Field("inet6_address", inet6_address);
  v.Field("inet4_route_address", inet4_route_address);
  v.Field("inet6_route_address", inet6_route_address);
  v.Field("inet4_route_exclude_address", inet4_route_exclude_address);
  v.Field("inet6_route_exclude_address", inet6_route_exclude_address);
}

}  // namespace corvane::option
