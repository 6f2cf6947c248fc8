/*
 * Gives the option records of this header their configuration keys, and turns AddrPort to and from
 * text. Each Fields method hands a visitor the keys with the members behind them, so one list
 * serves whatever pass the visitor makes. Embed takes in a shared record's own key list, while
 * Field binds a single named key, whose value may itself be a list of records.
 */
#include "engine/option/refused.h"

namespace corvane::option {

// The string overload reads the text first, so a value of the wrong JSON type fails there with its
// own error. v is assigned only at the end and keeps its old value on failure.
Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, AddrPort& v) {
  std::string text;
  if (Error err = DecodeValue(ctx, j, text)) return err;
  auto parsed = Socksaddr::Parse(text);
  if (!parsed || !parsed->IsIP()) return Error::New("invalid address and port: " + text);
  v.value = *parsed;
  return {};
}

Error EncodeValue(const ContextPtr& ctx, const AddrPort& v, JsonValue& out) {
  return EncodeValue(ctx, v.value.String(), out);
}

void ShadowsocksROutboundOptions::Fields(FieldVisitor& v) {
  v.Embed(dialer);
  v.Embed(server);
  v.Field("method", method);
  v.Field("password", password);
  v.Field("obfs", obfs);
  v.Field("obfs_param", obfs_param);
  v.Field("protocol", protocol);
  v.Field("protocol_param", protocol_param);
  v.Field("network", network);
}

void TailscaleEndpointOptions::Fields(FieldVisitor& v) {
  v.Embed(dialer);
  v.Field("state_directory", state_directory);
  v.Field("auth_key", auth_key);
  v.Field("control_url", control_url);
  v.Field("ephemeral", ephemeral);
  v.Field("hostname", hostname);
  v.Field("accept_routes", accept_routes);
  v.Field("exit_node", exit_node);
  v.Field("exit_node_allow_lan_access", exit_node_allow_lan_access);
  v.Field("advertise_routes", advertise_routes);
  v.Field("advertise_exit_node", advertise_exit_node);
  v.Field("advertise_tags", advertise_tags);
  v.Field("relay_server_port", relay_server_port);
  v.Field("relay_server_static_endpoints", relay_server_static_endpoints);
  v.Field("system_interface", system_interface);
  v.Field("system_interface_name", system_interface_name);
  v.Field("system_interface_mtu", system_interface_mtu);
  v.Field("udp_timeout", udp_timeout);
}

void DERPMeshOptions::Fields(FieldVisitor& v) {
  v.Embed(server);
  v.Field("host", host);
  v.Embed(tls);
  v.Embed(dialer);
}

// The entries of mesh_with are DERPMeshOptions, each with its own tls keys, apart from those
// embedded here.
void DERPServiceOptions::Fields(FieldVisitor& v) {
  v.Embed(listen);
  v.Embed(tls);
  v.Field("config_path", config_path);
  v.Field("verify_client_endpoint", verify_client_endpoint);
  v.Field("verify_client_url", verify_client_url);
  v.Field("home", home);
  v.Field("mesh_with", mesh_with);
  v.Field("mesh_psk", mesh_psk);
  v.Field("mesh_psk_file", mesh_psk_file);
  v.Field("stun", stun);
}

void CCMUser::Fields(FieldVisitor& v) {
  v.Field("name", name);
  v.Field("token", token);
}

// No dialer is embedded, so detour is declared here as a plain key.
void CCMServiceOptions::Fields(FieldVisitor& v) {
  v.Embed(listen);
  v.Embed(tls);
  v.Field("credential_path", credential_path);
  v.Field("users", users);
  v.Field("headers", headers);
  v.Field("detour", detour);
  v.Field("usages_path", usages_path);
}

}  // namespace corvane::option
