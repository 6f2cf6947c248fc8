/*
 * Creates a TUN interface, configures it and takes the configuration back on close. Create opens
 * the device and sets its MTU and addresses; Start then brings the link up, adds the routes that
 * CoverPrefixes works out and, if asked, loads a firewall table that drops covered traffic leaving
 * by other interfaces. routes_ and firewall_table_ record what was installed, so that Close, and
 * the undo step in Start, remove just that. Link, address and route changes travel as netlink
 * messages, while the firewall goes through the nft tool.
 */
#include "platform/tun.h"

// glibc's header before the kernel's (see net.cpp).
// clang-format off
#include <net/if.h>
// clang-format on

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sys_error.h"
#include "platform/linux/links.h"
#include "platform/linux/tools.h"

namespace tarvo::platform {
namespace {

// One byte of the kernel's name field is kept for the terminating NUL, which leaves 15.
constexpr size_t kTunNameMax = IFNAMSIZ - 1;

int TunFamily(const Prefix& p) { return p.addr.Is4() ? AF_INET : AF_INET6; }

// The address bytes as the kernel wants them: 4 for IPv4, 16 for IPv6.
std::vector<uint8_t> TunAddrBytes(const IPAddr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    return {b.begin(), b.end()};
  }
  const auto& b = a.As16();
  return {b.begin(), b.end()};
}

// These requests bring back an acknowledgement and no data, so there is nothing to examine.
int TunAckOnly(const nlmsghdr*, void*) { return MNL_CB_OK; }

// An mtu of 0 leaves the MTU as it is, and up = false leaves the link state alone rather than
// taking the link down.
Error SetTunLink(uint32_t index, uint32_t mtu, bool up) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  if (up) {
    ifi->ifi_flags = IFF_UP;
    // ifi_change is the mask of flags to alter; the other flags of the link keep their values.
    ifi->ifi_change = IFF_UP;
  }
  if (mtu != 0) mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return internal::RouteTransact(nlh, TunAckOnly, nullptr, up ? "set link up" : "set mtu");
}

Error AddTunAddress(uint32_t index, const Prefix& prefix) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWADDR;
  // With create and replace together, an address that is already there does not make the request
  // fail.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(TunFamily(prefix));
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefix.bits);
  ifa->ifa_index = index;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  auto bytes = TunAddrBytes(prefix.addr);
  // On a point-to-point link IFA_ADDRESS names the peer. Giving the same bytes twice sets the
  // interface's own address without a separate peer.
  mnl_attr_put(nlh, IFA_LOCAL, bytes.size(), bytes.data());
  mnl_attr_put(nlh, IFA_ADDRESS, bytes.size(), bytes.data());
  // Nothing else sits on a point-to-point tunnel: an address that waits for
  // duplicate detection would only delay the first flows.
  if (!prefix.addr.Is4()) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  return internal::RouteTransact(nlh, TunAckOnly, nullptr, "add address");
}

Error ChangeTunRoute(uint32_t index, const Prefix& prefix, bool add) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  // NLM_F_EXCL makes adding fail if the route exists. A route of someone else is therefore never
  // recorded as ours and later deleted.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(TunFamily(prefix));
  rtm->rtm_dst_len = static_cast<uint8_t>(prefix.bits);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_type = RTN_UNICAST;
  // For a deletion RT_SCOPE_NOWHERE matches a route of any scope.
  rtm->rtm_scope = add ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
  auto bytes = TunAddrBytes(prefix.Masked().addr);
  mnl_attr_put(nlh, RTA_DST, bytes.size(), bytes.data());
  mnl_attr_put_u32(nlh, RTA_OIF, index);
  return internal::RouteTransact(nlh, TunAckOnly, nullptr, add ? "add route" : "delete route");
}

// The prefix's address with bit `bit` (counted from the first) set.
IPAddr SetPrefixBit(const IPAddr& a, int bit) {
  if (a.Is4()) {
    auto b = a.As4();
    b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    return IPAddr::From4(b);
  }
  auto b = a.As16();
  b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return IPAddr::From16(b);
}

// A prefix also counts as within itself.
bool PrefixWithin(const Prefix& inner, const Prefix& outer) {
  return outer.bits <= inner.bits && outer.Contains(inner.addr);
}

void SubtractPrefixes(const Prefix& p, const std::vector<Prefix>& exclude, std::vector<Prefix>& out) {
  bool overlaps = false;
  for (const auto& e : exclude) {
    if (PrefixWithin(p, e)) return;
    if (PrefixWithin(e, p)) overlaps = true;
  }
  if (!overlaps) {
    out.push_back(p);
    return;
  }
  // The lower half reuses p's address, so the bits after the prefix must be zero; CoverPrefixes
  // masks its input for that reason. A split needs an exclude longer than p, so the recursion ends
  // at that exclude's length at the latest.
  Prefix low{p.addr, p.bits + 1};
  Prefix high{SetPrefixBit(p.addr, p.bits), p.bits + 1};
  SubtractPrefixes(low, exclude, out);
  SubtractPrefixes(high, exclude, out);
}

// At equal addresses the shorter prefix sorts first, which puts a covering prefix ahead of those
// inside it.
bool PrefixBefore(const Prefix& a, const Prefix& b) {
  if (a.addr != b.addr) return a.addr < b.addr;
  return a.bits < b.bits;
}

// The installed form of a prefix: a route for every address would collide
// with the system's default route, so it goes in as two halves that are more
// specific than any default and less specific than any host route.
std::vector<Prefix> InstalledForm(const Prefix& p) {
  if (p.bits != 0) return {p};
  return {Prefix{p.addr, 1}, Prefix{SetPrefixBit(p.addr, 0), 1}};
}

// The sweep recognises leftover tables by this text. After a change it would no longer find those
// made under the old one.
constexpr const char kStrictTablePrefix[] = "tarvo_tun_";

std::string NftElements(const std::vector<Prefix>& prefixes) {
  std::string out;
  for (const auto& p : prefixes) {
    if (!out.empty()) out += ", ";
    out += p.String();
  }
  return out;
}

// The whole table as one nft script, loaded in one transaction. Link-scope
// and multicast destinations stay open: they never belong to a tunnel, and
// the underlay needs them (neighbour discovery, DHCP).
std::string StrictRouteScript(const std::string& table, uint32_t index, uint32_t mark,
                              const std::vector<Prefix>& v4, const std::vector<Prefix>& v6) {
  // Rules match interfaces by index, where 1 is loopback. Order decides: the accepts for loopback,
  // the tunnel, the mark and the local ranges must stand before the drop. The script adds the
  // table before deleting it, because deleting one that does not exist would fail the whole load.
  const std::string oif = std::to_string(index);
  std::string sets, drops;
  // A family without prefixes gets neither a set nor rules, so its traffic is left alone.
  if (!v4.empty()) {
    sets += "set route4 { type ipv4_addr; flags interval; elements = { " + NftElements(v4) + " } }\n";
    drops += "ip daddr { 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n";
    drops += "ip daddr @route4 counter drop\n";
  }
  if (!v6.empty()) {
    sets += "set route6 { type ipv6_addr; flags interval; elements = { " + NftElements(v6) + " } }\n";
    drops += "ip6 daddr { fe80::/10, ff00::/8 } accept\n";
    drops += "ip6 daddr @route6 counter drop\n";
  }
  // Lets sockets that carry the mark leave by other interfaces. The forward chain has no such
  // exemption.
  std::string mark_rule = mark != 0 ? "meta mark " + std::to_string(mark) + " accept\n" : "";
  // The first two lines clear a table left under this adapter's index.
  return "add table inet " + table + "\ndelete table inet " + table + "\ntable inet " + table + " {\n" + sets +
         "chain output {\ntype filter hook output priority 0; policy accept;\n"
         "oif { 1, " + oif + " } accept\n" + mark_rule + drops + "}\n"
         "chain forward {\ntype filter hook forward priority 0; policy accept;\n"
         "oif " + oif + " accept\n" + drops + "}\n}\n";
}

std::string ToolFailure(std::string output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output.empty() ? "nft failed" : output;
}

// Tables of adapters that no longer exist: their owner died without
// removing them (the adapter itself went with its descriptor).
void SweepStrictRouteTables(const std::string& nft) {
  auto listed = internal::ToolOutput(nft, {"list", "tables", "inet"});
  // If the tables cannot be listed, nothing is swept.
  if (!listed) return;
  size_t pos = 0;
  const std::string marker = std::string("table inet ") + kStrictTablePrefix;
  while ((pos = listed->find(marker, pos)) != std::string::npos) {
    size_t begin = pos + marker.size();
    size_t end = begin;
    while (end < listed->size() && (*listed)[end] >= '0' && (*listed)[end] <= '9') end++;
    // Moves on before any of the skips below, so the search cannot find the same entry again.
    pos = end;
    // Accepts one to nine digits that end the line, so names such as "tarvo_tun_12x" are left
    // alone and stoul cannot overflow.
    if (end == begin || end - begin > 9 || (end < listed->size() && (*listed)[end] != '\n')) continue;
    unsigned long index = std::stoul(listed->substr(begin, end - begin));
    char name[IF_NAMESIZE];
    // An index still in use may belong to a running instance, so its table stays.
    if (if_indextoname(static_cast<unsigned>(index), name) != nullptr) continue;
    internal::RunTool(nft, {"delete", "table", "inet", kStrictTablePrefix + std::to_string(index)});
  }
}

}  // namespace

std::string StrictRouteTableName(uint32_t index) { return kStrictTablePrefix + std::to_string(index); }

// Returns the include list minus the exclude list for one family, 32 bits meaning IPv4 and 128
// IPv6, sorted and without overlaps. The result is empty when the excludes cover everything.
std::vector<Prefix> CoverPrefixes(const std::vector<Prefix>& include, const std::vector<Prefix>& exclude,
                                  int bits) {
  auto family = [bits](const Prefix& p) { return p.IsValid() && p.addr.BitLen() == bits; };
  std::vector<Prefix> inc, exc;
  for (const auto& p : include) {
    if (family(p)) inc.push_back(p.Masked());
  }
  for (const auto& p : exclude) {
    if (family(p)) exc.push_back(p.Masked());
  }
  // An include list without a valid prefix of this family stands for the whole address space.
  if (inc.empty()) {
    inc.push_back(bits == 32 ? Prefix{IPAddr::From4({0, 0, 0, 0}), 0} : Prefix{IPAddr::From16({}), 0});
  }
  std::sort(inc.begin(), inc.end(), PrefixBefore);
  std::vector<Prefix> outer;
  for (const auto& p : inc) {
    if (!outer.empty() && PrefixWithin(p, outer.back())) continue;  // sorted: a cover comes first
    outer.push_back(p);
  }
  std::vector<Prefix> out;
  for (const auto& p : outer) SubtractPrefixes(p, exc, out);
  std::sort(out.begin(), out.end(), PrefixBefore);
  return out;
}

std::string DefaultTunName() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return "tun";
  // Starts at -1 so that the first name is tun0; with tun0 and tun5 present the result is tun6.
  long highest = -1;
  for (auto* p = names; p->if_index != 0 && p->if_name != nullptr; ++p) {
    std::string_view name(p->if_name);
    if (name.size() <= 3 || name.substr(0, 3) != "tun") continue;
    auto digits = name.substr(3);
    // At most nine digits, so that stol cannot overflow; names such as "tunnel" are skipped.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    highest = std::max(highest, std::stol(std::string(digits)));
  }
  if_freenameindex(names);
  return "tun" + std::to_string(highest + 1);
}

Result<std::unique_ptr<TunDevice>> TunDevice::Create(const TunConfig& config) {
  if (config.name.size() > kTunNameMax) {
    return Error::New("interface name too long: " + config.name + " (at most " + std::to_string(kTunNameMax) +
                      " bytes)");
  }
  if (config.name.find('\0') != std::string::npos || config.name.find('/') != std::string::npos) {
    return Error::New("invalid interface name: " + config.name);
  }
  // The kernel turns IPv6 off on a link below the IPv6 minimum MTU.
  if (!config.inet6_address.empty() && config.mtu != 0 && config.mtu < 1280) {
    return Error::New("IPv6 address on a tun MTU of " + std::to_string(config.mtu) + ", below the IPv6 minimum 1280");
  }
  // From here on an early return destroys dev, whose Close gives back the descriptor.
  std::unique_ptr<TunDevice> dev(new TunDevice());
  dev->config_ = config;
  dev->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (dev->fd_ < 0) return SysError("open /dev/net/tun", errno);
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI | (config.offload ? IFF_VNET_HDR : 0);
  // req is zeroed and the length was checked above, so the name stays terminated. An empty name
  // lets the kernel choose one.
  std::memcpy(req.ifr_name, config.name.data(), config.name.size());
  int rc = ::ioctl(dev->fd_, TUNSETIFF, &req);
  if (rc != 0 && errno == EINVAL && config.offload) {
    // A kernel without the header: the plain form still carries everything.
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    rc = ::ioctl(dev->fd_, TUNSETIFF, &req);
  }
  if (rc != 0) return SysError("create tun " + config.name, errno);
  // Looks at the flags of the attempt that succeeded, so the fallback without a header skips this
  // block.
  if (req.ifr_flags & IFF_VNET_HDR) {
    int size = sizeof(TunPacketHeader);
    // The kernel must use the same header size as TunPacketHeader, since the header precedes the
    // packet in reads and writes.
    if (::ioctl(dev->fd_, TUNSETVNETHDRSZ, &size) != 0) return SysError("set tun header size", errno);
    dev->vnet_header_ = sizeof(TunPacketHeader);
    // Refused offloads leave the header in place, always empty on reads.
    dev->offloads_ = ::ioctl(dev->fd_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  }
  // Takes the name the kernel settled on, which differs from the configured one if that was empty.
  dev->name_.assign(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
  dev->config_.name = dev->name_;
  dev->index_ = if_nametoindex(dev->name_.c_str());
  if (dev->index_ == 0) return SysError("find tun " + dev->name_, errno);
  // Sets the MTU but does not bring the link up; Start does that.
  if (auto err = SetTunLink(dev->index_, config.mtu, false)) return err;
  for (const auto* list : {&config.inet4_address, &config.inet6_address}) {
    for (const auto& p : *list) {
      if (!p.IsValid()) continue;
      if (auto err = AddTunAddress(dev->index_, p)) return Wrap(err, "address " + p.String());
    }
  }
  return dev;
}

// An error from Close is lost here; a caller that wants it must call Close first.
TunDevice::~TunDevice() { Close(); }

Error TunDevice::Start() {
  if (fd_ < 0) return Error::New("tun device closed");
  // Comes before the routes, because the kernel refuses routes through a link that is down.
  if (auto err = SetTunLink(index_, 0, true)) return err;
  if (!config_.auto_route) return {};
  std::vector<Prefix> cover4, cover6, want;
  // A family without an address on the tunnel gets no routes and no firewall rules.
  if (!config_.inet4_address.empty()) {
    cover4 = CoverPrefixes(config_.inet4_route_address, config_.inet4_route_exclude_address, 32);
  }
  if (!config_.inet6_address.empty()) {
    cover6 = CoverPrefixes(config_.inet6_route_address, config_.inet6_route_exclude_address, 128);
  }
  for (const auto* cover : {&cover4, &cover6}) {
    for (const auto& p : *cover) {
      for (const auto& q : InstalledForm(p)) want.push_back(q);
    }
  }
  auto undo = [this] {
    // Errors are ignored here, since the failure that led to the undo is the one to report.
    for (const auto& done : routes_) ChangeTunRoute(index_, done, false);
    routes_.clear();
  };
  for (const auto& p : want) {
    if (auto err = ChangeTunRoute(index_, p, true)) {
      undo();
      return Wrap(err, "route " + p.String());
    }
    // Recorded only after success, so undo does not touch a route that was refused because it
    // already existed.
    routes_.push_back(p);
  }
  // The firewall gets the covers themselves, where a /0 is still whole, and not the halves used
  // for routing.
  if (config_.strict_route && (!cover4.empty() || !cover6.empty())) {
    if (auto err = AddStrictRoute(cover4, cover6)) {
      undo();
      return Wrap(err, "strict route");
    }
  }
  return {};
}

Error TunDevice::AddStrictRoute(const std::vector<Prefix>& v4, const std::vector<Prefix>& v6) {
  std::string nft = internal::FindTool("nft");
  if (nft.empty()) return Error::New("nft not found");
  // Spares a table under our own index, as that interface exists; the script itself replaces it.
  SweepStrictRouteTables(nft);
  std::string table = StrictRouteTableName(index_);
  auto r = internal::RunToolOutput(
      nft, {StrictRouteScript(table, index_, config_.strict_route_mark, v4, v6)});
  if (!r.ok) return Error::New("add table " + table + ": " + ToolFailure(r.output));
  // Set only after the load succeeded. A failed one leaves no table behind, because nft applies
  // the script as a whole or not at all.
  firewall_table_ = table;
  return {};
}

// A second call finds no descriptor and does nothing. Failures are collected rather than returned
// at once, so that one does not keep the remaining steps from running.
Error TunDevice::Close() {
  if (fd_ < 0) return {};
  std::vector<Error> errs;
  // The table goes before the routes; otherwise traffic falling back to other interfaces would
  // still be dropped in between.
  if (!firewall_table_.empty()) {
    auto r = internal::RunToolOutput(internal::FindTool("nft"), {"delete", "table", "inet", firewall_table_});
    if (!r.ok) errs.push_back(Error::New("delete table " + firewall_table_ + ": " + ToolFailure(r.output)));
    // Cleared even if the deletion failed: a later sweep can remove the table once the interface
    // is gone.
    firewall_table_.clear();
  }
  for (const auto& p : routes_) {
    Error err = ChangeTunRoute(index_, p, false);
    // The kernel drops a link's routes when the link goes: one already gone is
    // not a failure.
    if (err && SysErrorCode(err) != ESRCH && SysErrorCode(err) != ENODEV) errs.push_back(err);
  }
  routes_.clear();
  ::close(fd_);
  fd_ = -1;
  return Join(errs);
}

}  // namespace tarvo::platform
