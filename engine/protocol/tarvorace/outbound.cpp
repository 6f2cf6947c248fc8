/*
 * Validates decoded options and builds the outbound from them. NewOutbound runs its checks in a
 * fixed order and returns the first failure, so a configuration with two faults reports the
 * earlier one. The object is allocated after the last check, and its fields rely on what those
 * checks established, such as numeric endpoint addresses and a bounded payload size. The DNS
 * router and outbound manager are looked up in the context, so they must be registered before this
 * runs.
 */
#include "engine/protocol/tarvorace/outbound.h"

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"

namespace corvane::tarvorace {

namespace {

bool IsNumericIP(const std::string& server) { return IPAddr::Parse(server).has_value(); }
IPAddr HostOf(const PacketRacePathOptions& p) { return IPAddr::Parse(p.server).value_or(IPAddr()).Unmap(); }
// Host and port both count: one host on ports 9000 and 9001 gives two distinct paths. The stricter
// host-only rule starts with relay2.
bool SamePath(const PacketRacePathOptions& a, const PacketRacePathOptions& b) {
  return IPAddr::Parse(a.server) == IPAddr::Parse(b.server) && a.server_port == b.server_port;
}

Error Fail(const char* text) { return Error::New(text); }

Result<RaceSessionID> DecodeSessionID(const std::string& text) {
  auto bytes = tarvo::DecodeHex(text);
  // 32 hex digits make the 16 bytes. The size test must come before the copy, which writes into a
  // fixed array.
  if (!bytes || bytes->size() != 16) return Fail("tarvo-race session_id must be 16 bytes encoded as hex");
  RaceSessionID id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// The one way through without an error is to leave both networks empty. Every other combination
// fails, and the tests in between choose which message is given; even a valid pair such as wifi
// and ethernet ends at the last return.
Error CheckPhysicalNetworks(const PacketRaceOutboundOptions& o, const std::string& mode) {
  if (o.direct_network.empty() && o.mow_network.empty()) return {};
  if (mode != "race") {
    return Fail("explicit physical-network Packet Race requires path_mode=\"race\"");
  }
  if (o.direct_network.empty() || o.mow_network.empty()) {
    return Fail("explicit physical-network Packet Race requires both direct_network and mow_network");
  }
  auto known = [](const std::string& n) { return n == "wifi" || n == "cellular" || n == "ethernet"; };
  if (!known(o.direct_network) || !known(o.mow_network)) {
    return Fail("direct_network and mow_network must be wifi, cellular, or ethernet");
  }
  if (o.direct_network == o.mow_network) {
    return Fail("direct_network and mow_network must select different physical networks");
  }
  return Fail("explicit physical-network Packet Race is restricted to the Android staging candidate build");
}

Error CheckEndpoints(const PacketRaceOutboundOptions& o, const std::string& mode) {
  // Tested before the addresses are parsed, so an empty server is reported as an absent endpoint
  // and not as an invalid one.
  if (o.direct.server.empty() || o.direct.server_port == 0 || o.mow.server.empty() || o.mow.server_port == 0) {
    return Fail("tarvo-race requires direct and first relay endpoints");
  }
  if (!IsNumericIP(o.direct.server) || !IsNumericIP(o.mow.server) || SamePath(o.direct, o.mow)) {
    return Fail("tarvo-race endpoints must be valid and distinct");
  }
  IPAddr direct = HostOf(o.direct), mow = HostOf(o.mow);
  if (o.relay2) {
    const auto& r = *o.relay2;
    IPAddr host = HostOf(r);
    if (mode != "race" || r.server_port == 0 || !IsNumericIP(r.server) || direct == mow || host == direct ||
        host == mow) {
      return Fail("third Packet Race path requires race mode and three distinct numeric relay hosts on the same "
                  "underlay");
    }
  }
  if (o.relay3) {
    const auto& r = *o.relay3;
    IPAddr host = HostOf(r);
    // The test for relay2 comes first because the last comparison dereferences it. direct against
    // mow needs no repeat, as the relay2 block has already refused equal hosts.
    if (!o.relay2 || mode != "race" || r.server_port == 0 || !IsNumericIP(r.server) || host == direct ||
        host == mow || host == HostOf(*o.relay2)) {
      return Fail("fourth Packet Race path requires race mode and four distinct numeric relay hosts on the same "
                  "underlay");
    }
  }
  return {};
}

Error CheckPorts(const std::vector<uint16_t>& ports) {
  if (ports.size() < 2 || ports.size() > 16) {
    return Fail("tarvo-race requires UDP/9339 and UDP/22222 and allows at most 16 explicit ports");
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] == 0) return Fail("tarvo-race destination ports must be valid UDP ports");
    // Looks for the entry among those before it, so faults are reported in list order: {9339,
    // 9339, 0} is a repeat, while {0, 9339, 0} is a zero port.
    if (std::find(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(i), ports[i]) !=
        ports.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Fail("tarvo-race destination ports must be unique");
    }
  }
  auto has = [&](uint16_t p) { return std::find(ports.begin(), ports.end(), p) != ports.end(); };
  if (!has(9339) || !has(22222)) return Fail("tarvo-race requires UDP/9339 and UDP/22222");
  return {};
}

}  // namespace

std::optional<std::vector<uint8_t>> DecodeKey(std::string_view text) {
  if (text.size() == 64) {
    // 64 characters that are not all hex digits fall through to base64, where they can decode to
    // 48 bytes.
    if (auto hex = tarvo::DecodeHex(text); hex && hex->size() == kMinFrameKeySize) return hex;
  }
  // Either alphabet, padded or not. Bits of the last character that no byte
  // uses are ignored, as the relays' own tooling writes keys that way.
  for (auto alphabet : {tarvo::Base64Alphabet::kUrl, tarvo::Base64Alphabet::kStandard}) {
    // A text that mixes both alphabets fails in each pass. 43 characters hold 258 bits, enough for
    // 32 bytes with two bits unused.
    auto bytes = tarvo::Base64Decode(text, {alphabet, tarvo::Base64Padding::kOptional, true});
    if (bytes && bytes->size() >= kMinFrameKeySize) return std::vector<uint8_t>(bytes->begin(), bytes->end());
  }
  return std::nullopt;
}

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const PacketRaceOutboundOptions& o) {
  if (o.diagnostic_target_logging && !o.diagnostics) {
    return Fail("diagnostic target logging requires Packet Race diagnostics");
  }
  // One dialer serves all the paths, so a detour would send them all through the same outbound.
  if (!o.dialer.detour.empty()) return Fail("tarvo-race path sockets cannot share a detour");
  std::string mode = o.path_mode.empty() ? "race" : o.path_mode;
  if (mode != "race" && mode != "direct" && mode != "mow") {
    return Fail("tarvo-race path_mode must be race, direct, or mow");
  }
  if (Error err = CheckPhysicalNetworks(o, mode)) return err;
  if (Error err = CheckEndpoints(o, mode)) return err;
  if (Error err = CheckPorts(o.allowed_ports)) return err;
  // The fallback is reported by Dependencies, so its own tag would make the outbound depend on
  // itself.
  if (!o.fallback_tag.empty() && o.fallback_tag == tag) {
    return Fail("tarvo-race fallback_tag must reference a different outbound");
  }
  // 0 means the default and skips the range test. Otherwise 1129 is the lower bound, inclusive.
  if (o.max_payload_size != 0 &&
      (o.max_payload_size < kDefaultRacePayload || o.max_payload_size > static_cast<int64_t>(kMaxFramePayload))) {
    return Fail("tarvo-race max_payload_size is outside the supported range");
  }
  auto session = DecodeSessionID(o.session_id);
  if (!session) return session.error();
  auto key = DecodeKey(o.key);
  if (!key) return Fail("tarvo-race key must be an encoded 32-byte secret");
  // Built after the option checks, so a dialer error appears only when those have passed.
  auto dialer = dialer::New(ctx, o.dialer, false);
  if (!dialer) return dialer.error();

  auto out = std::shared_ptr<Outbound>(new Outbound());
  out->tag_ = tag;
  out->dialers_.fill(*dialer);
  // A context without a DNS router is not refused here; opening a flow to a domain name fails
  // later instead.
  out->dns_router_ = adapter::LookupService<adapter::DNSRouter>(ctx);
  out->outbound_manager_ = adapter::LookupService<adapter::OutboundManager>(ctx);
  out->logger_ = std::move(logger);
  auto endpoint = [](const PacketRacePathOptions& p) {
    // value() has an address here because CheckEndpoints accepted numeric servers only.
    return Socksaddr(IPAddr::Parse(p.server).value(), p.server_port);
  };
  out->endpoints_[0] = endpoint(o.direct);
  out->endpoints_[1] = endpoint(o.mow);
  // An unconfigured relay leaves its slot empty, and the slot index stays the path index.
  if (o.relay2) out->endpoints_[2] = endpoint(*o.relay2);
  if (o.relay3) out->endpoints_[3] = endpoint(*o.relay3);
  out->path_mode_ = mode;
  out->session_id_ = *session;
  out->key_ = std::move(*key);
  out->allowed_port_.insert(o.allowed_ports.begin(), o.allowed_ports.end());
  out->allow_any_port_ = o.allow_any_port;
  // The range check above bounds the value before it is narrowed to int.
  out->max_payload_size_ = o.max_payload_size == 0 ? kDefaultRacePayload : static_cast<int>(o.max_payload_size);
  out->fallback_tag_ = o.fallback_tag;
  out->diagnostics_ = o.diagnostics;
  out->diagnostic_target_logging_ = o.diagnostic_target_logging;
  return out;
}

}  // namespace corvane::tarvorace
