/*
 * Reads and changes the DNS servers of the network links on Linux. ListDnsAdapters lists the
 * links, asks systemd-resolved over the system bus for its servers, falls back to resolv.conf when
 * there is no usable answer, and gives each server to the links it belongs to. FlushSystemDnsCache
 * and SetLinkDnsServers have no such fallback and return an error when the service does not
 * answer. Each operation opens its own bus connection, and nothing is kept between calls.
 */
#include "platform/dns_servers.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "base/sys_error.h"
#include "platform/linux/dbus.h"
#include "platform/linux/links.h"

namespace tarvo::platform {
namespace {

struct LinkServer {
  int32_t index;  // 0: not bound to a link
  IPAddr address;
};

// True for fe80::/10, which is fe80 to febf: the mask keeps the top two bits of the second byte,
// so 0x90 passes and 0xc0 does not.
bool IsLinkScoped(const IPAddr& a) {
  const auto& b = a.As16();
  return a.Is6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// A resolver that hangs must not hold a query for long.
constexpr std::chrono::milliseconds kResolvedTimeout{2000};

dbus::Message ResolvedCall(std::string member, std::vector<dbus::Value> body = {}) {
  return dbus::Message::MethodCall("org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                   "org.freedesktop.resolve1.Manager", std::move(member), std::move(body));
}

// The servers systemd-resolved uses, by link; nullopt when it does not
// answer, so resolv.conf decides.
std::optional<std::vector<LinkServer>> ResolvedServers() {
  auto bus = dbus::Connection::OpenSystem(kResolvedTimeout);
  if (!bus) return std::nullopt;
  auto reply = (*bus)->Call(
      dbus::Message::MethodCall("org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                "org.freedesktop.DBus.Properties", "Get",
                                {dbus::Value::String("org.freedesktop.resolve1.Manager"), dbus::Value::String("DNS")}),
      kResolvedTimeout);
  // The order of these tests matters. The signature v proves that the body holds a variant with
  // one item, and the type a(iiay) proves that each entry has the three fields read below without
  // further checks.
  if (!reply || reply->Signature() != "v" || reply->body[0].items[0].TypeSignature() != "a(iiay)") {
    return std::nullopt;
  }
  std::vector<LinkServer> out;
  for (const auto& server : reply->body[0].items[0].items) {
    int32_t index = server.items[0].AsInt32();
    int32_t family = server.items[1].AsInt32();
    const std::string& bytes = server.items[2].text;
    IPAddr a;
    // The length must fit the family before the copy. An entry of another family or size leaves
    // the address invalid, and it is skipped below without losing the others.
    if (family == AF_INET && bytes.size() == 4) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), bytes.data(), 4);
      a = IPAddr::From4(b);
    } else if (family == AF_INET6 && bytes.size() == 16) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), bytes.data(), 16);
      a = IPAddr::From16(b);
      if (IsLinkScoped(a) && index > 0) a = IPAddr::From16(b, static_cast<uint32_t>(index));
    }
    if (a.IsValid()) out.push_back({index, a});
  }
  // An empty list is still an answer: the caller then reports no servers and does not read
  // resolv.conf.
  return out;
}

}  // namespace

std::vector<IPAddr> ParseResolvConf(std::string_view text) {
  std::vector<IPAddr> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Reads the first two words and ignores the rest of the line. Comments and other options fail
    // the key test, and a nameserver line without a value fails the read.
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (auto a = IPAddr::Parse(value)) out.push_back(*a);
  }
  return out;
}

Result<std::vector<DnsAdapter>> ListDnsAdapters(const DnsConfigSource& source) {
  auto links = internal::ListLinkGateways();
  if (!links) return links.error();

  std::optional<std::vector<LinkServer>> servers;
  if (source.ask_resolved) servers = ResolvedServers();
  if (!servers) {
    // A file that cannot be opened leaves the text empty, so the links are then listed without
    // servers and no error is returned.
    servers.emplace();
    std::ifstream f(source.resolv_conf);
    std::stringstream text;
    text << f.rdbuf();
    // resolv.conf names no link: its servers belong to the one that carries
    // the default route.
    for (auto& a : ParseResolvConf(text.str())) servers->push_back({0, std::move(a)});
  }

  std::vector<DnsAdapter> out;
  for (auto& l : *links) {
    DnsAdapter a;
    a.name = std::move(l.name);
    a.index = l.index;
    a.if_type = l.if_type;
    a.up = l.up;
    a.gateways = std::move(l.gateways);
    for (const auto& s : *servers) {
      // Index 0 goes to each link that holds a default route, so one server can appear under
      // several adapters. Any other index must match the link exactly.
      bool mine = s.index == 0 ? l.holds_default_route : static_cast<uint32_t>(s.index) == l.index;
      if (!mine) continue;
      // Works on a copy, because the same server may be given to another link and must then get
      // that link's zone.
      IPAddr addr = s.address;
      // A link-scoped address only means something with its link.
      if (IsLinkScoped(addr) && addr.zone() == 0) addr = IPAddr::From16(addr.As16(), l.index);
      a.dns_servers.push_back(addr);
    }
    out.push_back(std::move(a));
  }
  return out;
}

Error FlushSystemDnsCache() {
  auto bus = dbus::Connection::OpenSystem(kResolvedTimeout);
  if (!bus) return Wrap(bus.error(), "open system bus");
  auto reply = (*bus)->Call(ResolvedCall("FlushCaches"), kResolvedTimeout);
  return reply ? Error() : Wrap(reply.error(), "flush DNS caches");
}

Error SetLinkDnsServers(uint32_t index, const std::vector<IPAddr>& servers) {
  auto bus = dbus::Connection::OpenSystem(kResolvedTimeout);
  if (!bus) return Wrap(bus.error(), "open system bus");
  std::vector<dbus::Value> list;
  for (const auto& a : servers) {
    std::span<const uint8_t> bytes;
    // Declared outside the branch because bytes only points into it and is read after the branch
    // ends.
    std::array<uint8_t, 4> v4;
    if (a.Is4()) {
      v4 = a.As4();
      bytes = v4;
    } else {
      bytes = a.As16();
    }
    list.push_back(dbus::Value::Struct(
        {dbus::Value::Int32(a.Is4() ? AF_INET : AF_INET6), dbus::Value::Bytes(bytes)}));
  }
  auto link = dbus::Value::Int32(static_cast<int32_t>(index));
  // The element type is passed explicitly, so an empty server list still goes out as a well-typed
  // a(iay).
  auto reply = (*bus)->Call(ResolvedCall("SetLinkDNS", {link, dbus::Value::Array("(iay)", std::move(list))}),
                            kResolvedTimeout);
  if (!reply) return Wrap(reply.error(), "set link DNS");
  // Every name goes to the link, not only names under its own domains.
  auto domains = dbus::Value::Array("(sb)", {dbus::Value::Struct({dbus::Value::String("."), dbus::Value::Bool(true)})});
  reply = (*bus)->Call(ResolvedCall("SetLinkDomains", {link, std::move(domains)}), kResolvedTimeout);
  // The servers are already set by now, so an error here means that only the domain step failed.
  if (!reply) return Wrap(reply.error(), "set link domains");
  return {};
}

}  // namespace tarvo::platform
