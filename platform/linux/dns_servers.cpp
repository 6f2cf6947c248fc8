#include "platform/dns_servers.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "platform/linux/links.h"

namespace tarvo::platform {
namespace {

struct LinkServer {
  int32_t index;  // 0: not bound to a link
  IPAddr address;
};

bool IsLinkScoped(const IPAddr& a) {
  const auto& b = a.As16();
  return a.Is6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// The servers systemd-resolved uses, by link; nullopt when it does not
// answer, so resolv.conf decides.
std::optional<std::vector<LinkServer>> ResolvedServers() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  // A resolver that hangs must not hold a query for the bus's 25 s default.
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_get_property(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                               "org.freedesktop.resolve1.Manager", "DNS", &error, &reply, "a(iiay)");
  sd_bus_error_free(&error);
  std::optional<std::vector<LinkServer>> out;
  if (rc >= 0 && sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0) {
    out.emplace();
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      int32_t index = 0;
      int32_t family = 0;
      const void* bytes = nullptr;
      size_t size = 0;
      if (sd_bus_message_read(reply, "ii", &index, &family) < 0 ||
          sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0) {
        break;
      }
      sd_bus_message_exit_container(reply);
      IPAddr a;
      if (family == AF_INET && size == 4) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), bytes, 4);
        a = IPAddr::From4(b);
      } else if (family == AF_INET6 && size == 16) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), bytes, 16);
        a = IPAddr::From16(b);
        if (IsLinkScoped(a) && index > 0) a = IPAddr::From16(b, static_cast<uint32_t>(index));
      }
      if (a.IsValid()) out->push_back({index, a});
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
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
      bool mine = s.index == 0 ? l.holds_default_route : static_cast<uint32_t>(s.index) == l.index;
      if (!mine) continue;
      IPAddr addr = s.address;
      // A link-scoped address only means something with its link.
      if (IsLinkScoped(addr) && addr.zone() == 0) addr = IPAddr::From16(addr.As16(), l.index);
      a.dns_servers.push_back(addr);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace tarvo::platform

namespace tarvo::platform {

void FlushResolverCache() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return;
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  sd_bus_call_method(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                     "org.freedesktop.resolve1.Manager", "FlushCaches", &error, &reply, "");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
}

}  // namespace tarvo::platform
