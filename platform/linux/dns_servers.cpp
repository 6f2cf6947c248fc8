#include "platform/dns_servers.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "base/sys_error.h"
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

namespace {

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};

Result<std::unique_ptr<sd_bus, BusCloser>> SystemBus() {
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_system(&bus);
  if (rc < 0) return SysError("open system bus", -rc);
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  return std::unique_ptr<sd_bus, BusCloser>(bus);
}

Error BusError(const char* what, int rc, sd_bus_error* error) {
  std::string text = error->message != nullptr ? std::string(what) + ": " + error->message : std::string();
  sd_bus_error_free(error);
  if (!text.empty()) return Error::New(text);
  return SysError(what, -rc);
}

}  // namespace

Error FlushSystemDnsCache() {
  auto bus = SystemBus();
  if (!bus) return bus.error();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call_method(bus->get(), "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                              "org.freedesktop.resolve1.Manager", "FlushCaches", &error, &reply, "");
  sd_bus_message_unref(reply);
  if (rc < 0) return BusError("flush DNS caches", rc, &error);
  sd_bus_error_free(&error);
  return {};
}

Error SetLinkDnsServers(uint32_t index, const std::vector<IPAddr>& servers) {
  auto bus = SystemBus();
  if (!bus) return bus.error();
  sd_bus_message* call = nullptr;
  int rc = sd_bus_message_new_method_call(bus->get(), &call, "org.freedesktop.resolve1",
                                          "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                          "SetLinkDNS");
  if (rc < 0) return SysError("set link DNS", -rc);
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> msg(call, sd_bus_message_unref);
  rc = sd_bus_message_append(call, "i", static_cast<int32_t>(index));
  if (rc >= 0) rc = sd_bus_message_open_container(call, 'a', "(iay)");
  for (const auto& a : servers) {
    if (rc < 0) break;
    rc = sd_bus_message_open_container(call, 'r', "iay");
    if (rc >= 0) rc = sd_bus_message_append(call, "i", a.Is4() ? AF_INET : AF_INET6);
    if (a.Is4()) {
      auto b = a.As4();
      if (rc >= 0) rc = sd_bus_message_append_array(call, 'y', b.data(), b.size());
    } else {
      if (rc >= 0) rc = sd_bus_message_append_array(call, 'y', a.As16().data(), 16);
    }
    if (rc >= 0) rc = sd_bus_message_close_container(call);
  }
  if (rc >= 0) rc = sd_bus_message_close_container(call);
  if (rc < 0) return SysError("set link DNS", -rc);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  rc = sd_bus_call(bus->get(), call, 0, &error, nullptr);
  if (rc < 0) return BusError("set link DNS", rc, &error);
  sd_bus_error_free(&error);
  // Every name goes to the link, not only names under its own domains.
  rc = sd_bus_call_method(bus->get(), "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                          "org.freedesktop.resolve1.Manager", "SetLinkDomains", &error, nullptr, "ia(sb)",
                          static_cast<int32_t>(index), 1, ".", 1);
  if (rc < 0) return BusError("set link domains", rc, &error);
  sd_bus_error_free(&error);
  return {};
}

}  // namespace tarvo::platform
