/*
 * Reads links, addresses and routes from the kernel over rtnetlink, changes IPv4 routes, and
 * resolves and formats IPv4 addresses. A request is built in a local buffer and passed to
 * Transact, which opens a socket of its own and feeds the answers to a message callback that
 * appends to the caller's vector. The listing functions then join links, addresses and routes by
 * interface index, and Classify adds what ethtool and sysfs know about a link. IPv4 addresses
 * travel as uint32_t in host byte order and are converted only where they enter or leave a
 * message.
 */
#include "platform/net.h"

// glibc's header before the kernel's, which then leaves out what glibc
// already defines; the other way round the two collide.
// clang-format off
#include <net/if.h>
// clang-format on

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "base/sys_error.h"
#include "platform/linux/links.h"
#include "platform/netns.h"

namespace tarvo::platform {
namespace {

// Protocol numbers pass between Ipv4Route and rtm_protocol without translation, so the public
// constant has to equal the kernel's.
static_assert(kRouteProtocolStatic == RTPROT_STATIC);

// The hook lives in a function-local static, so it exists on first use whatever the initialization
// order; while it is empty, Classify examines the real link.
std::function<std::optional<LinkClass>(std::string_view)>& ClassOverride() {
  static std::function<std::optional<LinkClass>(std::string_view)> hook;
  return hook;
}

struct MnlCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlCloser>;

Result<MnlSocket> OpenRoute() {
  // Each request gets a fresh socket, created in the network namespace of the calling thread, so
  // no answers left over from an earlier request can turn up on it.
  MnlSocket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl) return SysError("open rtnetlink", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return SysError("bind rtnetlink", errno);
  return nl;
}

// Sends the request in buf and runs cb over every answer until the dump ends or
// the acknowledgement arrives.
Error Transact(nlmsghdr* nlh, mnl_cb_t cb, void* data, const char* what) {
  auto nl = OpenRoute();
  if (!nl) return nl.error();
  unsigned portid = mnl_socket_get_portid(nl->get());
  // mnl_cb_run rejects answers whose sequence number or port id differs. Two requests within one
  // second may share a number, which does no harm because their sockets differ.
  unsigned seq = nlh->nlmsg_seq = static_cast<unsigned>(time(nullptr));
  if (mnl_socket_sendto(nl->get(), nlh, nlh->nlmsg_len) < 0) return SysError(what, errno);
  // A message larger than this buffer makes mnl_socket_recvfrom fail rather than hand over a
  // cut-off one.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl->get(), buf.data(), buf.size());
    if (n < 0) return SysError(what, errno);
    // A refusal by the kernel arrives as an error message, which mnl_cb_run turns into -1 and
    // errno. The end of a dump, an acknowledgement or a callback that returns MNL_CB_STOP gives
    // the stop value; anything else means more answers are due, so the loop receives again.
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, data);
    if (rc < 0) return SysError(what, errno);
    if (rc == MNL_CB_STOP) return {};
  }
}

// Attribute walks without the C macros, which rely on implicit void* casts.
template <typename F>
void ForEachAttr(const nlmsghdr* nlh, size_t offset, F f) {
  // The offset is the size of the fixed header, such as ifaddrmsg or rtmsg, that stands before the
  // attributes.
  const auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  // The check covers the attribute's header and its stated length against the bytes left, so f
  // gets only attributes that lie within the message.
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    f(attr);
    attr = mnl_attr_next(attr);
  }
}

template <typename F>
void ForEachNested(const nlattr* outer, F f) {
  const auto* attr = static_cast<const nlattr*>(mnl_attr_get_payload(outer));
  // The length of an attribute includes its own header, so the end is counted from outer and not
  // from its payload: with a length of 12, the nested attributes fill the 8 bytes after the 4-byte
  // header.
  const char* tail = reinterpret_cast<const char*>(outer) + mnl_attr_get_len(outer);
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    f(attr);
    attr = mnl_attr_next(attr);
  }
}

// Returns the first line only, at most 255 characters, without its newline and trailing spaces. A
// missing or unreadable file gives the same empty string as an empty one.
std::string ReadSysfs(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return {};
  char line[256] = {};
  if (std::fgets(line, sizeof(line), f) == nullptr) line[0] = '\0';
  std::fclose(f);
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct DriverInfo {
  std::string driver;
  std::string bus_info;
};

// Driver facts from the link itself. Unlike /sys/class/net, which shows the
// namespace sysfs was mounted in, this asks the caller's network namespace.
DriverInfo EthtoolInfo(const std::string& name) {
  DriverInfo out;
  // The name needs room for a terminating NUL in ifr_name, so 15 characters is the limit. A longer
  // one gives empty facts, which Classify takes as no hardware.
  if (name.size() >= IFNAMSIZ) return out;
  // The socket carries no traffic; it is only a handle for the ioctl and ties the query to the
  // caller's network namespace.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(fd, SIOCETHTOOL, &req) == 0) {
    // The kernel fills fixed-size arrays, and strnlen keeps the read inside them even if one has
    // no terminator.
    out.driver.assign(info.driver, strnlen(info.driver, sizeof(info.driver)));
    out.bus_info.assign(info.bus_info, strnlen(info.bus_info, sizeof(info.bus_info)));
  }
  ::close(fd);
  return out;
}

struct LinkFacts {
  uint32_t index = 0;
  std::string name;
  std::string alias;
  std::string kind;  // rtnetlink link kind ("veth", "dummy", "tun", ...)
  unsigned short arp_type = 0;
  unsigned flags = 0;
};

// Decides in order: the override, then the wwan device type, then the ARP type. When the override
// answers, drv stays as the caller passed it. A tun device names "tun" or "tap" as its bus, which
// is why a non-empty bus alone does not count as hardware.
LinkClass Classify(const LinkFacts& link, DriverInfo* drv) {
  if (auto& hook = ClassOverride(); hook) {
    if (auto c = hook(link.name)) return *c;
  }
  *drv = EthtoolInfo(link.name);
  const std::string sys = "/sys/class/net/" + link.name;
  std::error_code ec;
  LinkClass c;
  // A link counts as hardware only when both its device node and its bus agree,
  // so a virtual link that shares a name with a device elsewhere stays virtual.
  c.hardware = std::filesystem::exists(sys + "/device", ec) && !drv->bus_info.empty() &&
               drv->bus_info != "tun" && drv->bus_info != "tap";
  // Modems show as Ethernet or raw IP links; only their device type tells.
  if (ReadSysfs(sys + "/uevent").find("DEVTYPE=wwan") != std::string::npos) {
    c.if_type = kIfTypeWwan;
    return c;
  }
  switch (link.arp_type) {
    case ARPHRD_LOOPBACK:
      c.if_type = kIfTypeLoopback;
      break;
    case ARPHRD_PPP:
      c.if_type = kIfTypePpp;
      break;
    // Links without link-layer addresses, such as a tun device in IP mode. A tun device in
    // Ethernet mode reports ARPHRD_ETHER instead and gets the same type below through its link
    // kind.
    case ARPHRD_NONE:
      c.if_type = kIfTypePropVirtual;
      break;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      c.if_type = kIfTypeTunnel;
      break;
    case ARPHRD_ETHER: {
      // Three separate signs, since any one of them is enough to call the link wireless.
      bool wireless = std::filesystem::exists(sys + "/wireless", ec) ||
                      std::filesystem::exists(sys + "/phy80211", ec) ||
                      ReadSysfs(sys + "/uevent").find("DEVTYPE=wlan") != std::string::npos;
      if (link.kind == "tun") {
        c.if_type = kIfTypePropVirtual;
      } else {
        // The signs come from sysfs, which may describe a namesake in another namespace, so they
        // count only together with the hardware test. A virtual wireless link is therefore
        // reported as Ethernet.
        c.if_type = (wireless && c.hardware) ? kIfTypeWifi : kIfTypeEthernet;
      }
      break;
    }
    default:
      c.if_type = kIfTypeOther;
  }
  return c;
}

// Handles one attribute of a link message. A string that fails validation leaves its field empty,
// and the walk still goes on to the next attribute.
int LinkAttr(const nlattr* attr, void* data) {
  auto* link = static_cast<LinkFacts*>(data);
  switch (mnl_attr_get_type(attr)) {
    case IFLA_IFNAME:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) link->name = mnl_attr_get_str(attr);
      break;
    case IFLA_IFALIAS:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) link->alias = mnl_attr_get_str(attr);
      break;
    // The kind is nested one level deeper. A link that sends no such attribute keeps an empty
    // kind.
    case IFLA_LINKINFO: {
      ForEachNested(attr, [&](const nlattr* inner) {
        if (mnl_attr_get_type(inner) == IFLA_INFO_KIND && mnl_attr_validate(inner, MNL_TYPE_STRING) >= 0) {
          link->kind = mnl_attr_get_str(inner);
        }
      });
      break;
    }
    default:
      break;
  }
  return MNL_CB_OK;
}

int LinkMessage(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<LinkFacts>*>(data);
  // Returning OK skips a message of another type without ending the dump.
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  LinkFacts link;
  link.index = static_cast<uint32_t>(ifi->ifi_index);
  link.arp_type = ifi->ifi_type;
  link.flags = ifi->ifi_flags;
  mnl_attr_parse(nlh, sizeof(*ifi), LinkAttr, &link);
  out->push_back(std::move(link));
  return MNL_CB_OK;
}

// Index 0 asks for the whole list, any other index for that one link.
Result<std::vector<LinkFacts>> DumpLinks(uint32_t only_index) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  // A dump ends with its own closing message, but a single lookup does not. The acknowledgement
  // requested here is what lets Transact stop after the one answer; without it the next receive
  // would wait forever.
  nlh->nlmsg_flags = NLM_F_REQUEST | (only_index == 0 ? NLM_F_DUMP : NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(only_index);
  std::vector<LinkFacts> links;
  if (auto err = Transact(nlh, LinkMessage, &links, "read links")) return err;
  return links;
}

struct AddrEntry {
  uint32_t index;
  Ipv4Prefix prefix;
};

// Collects IPv4 addresses with the index of their interface; ListAdapters matches them to links
// afterwards.
int AddrMessage(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<AddrEntry>*>(data);
  if (nlh->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET) return MNL_CB_OK;
  // Attributes may come in either order, so both values are kept until the walk is over.
  std::optional<uint32_t> local, address;
  ForEachAttr(nlh, sizeof(*ifa), [&](const nlattr* attr) {
    int t = mnl_attr_get_type(attr);
    if ((t == IFA_LOCAL || t == IFA_ADDRESS) && mnl_attr_get_payload_len(attr) == 4) {
      uint32_t v;
      std::memcpy(&v, mnl_attr_get_payload(attr), 4);
      (t == IFA_LOCAL ? local : address) = ntohl(v);
    }
  });
  // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL is the link's own address, so
  // the local one wins when both are there.
  auto a = local ? local : address;
  if (a) out->push_back({ifa->ifa_index, {*a, ifa->ifa_prefixlen}});
  return MNL_CB_OK;
}

struct RouteDump {
  std::vector<Ipv4Route> routes;
};

// One attribute of a next hop: its type and payload.
using NextHopAttr = std::pair<uint16_t, std::span<const uint8_t>>;

// Walks the next hops of an RTA_MULTIPATH attribute, every length checked
// against what is left, and hands each with its attributes to `hop`.
void ForEachNextHop(const nlattr* multipath,
                    const std::function<void(const rtnexthop&, const std::vector<NextHopAttr>&)>& hop) {
  const char* p = static_cast<const char*>(mnl_attr_get_payload(multipath));
  size_t left = mnl_attr_get_payload_len(multipath);
  while (left >= sizeof(rtnexthop)) {
    const auto* nh = reinterpret_cast<const rtnexthop*>(p);
    // A length below the header size would let the walk stand still, and one above the rest would
    // read past the attribute; either ends it.
    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
    std::vector<NextHopAttr> attrs;
    // What remains after the 8-byte header belongs to this hop's attributes. With rtnh_len 16 that
    // is 8 bytes, just enough for one IPv4 gateway: a 4-byte attribute header and 4 address bytes.
    size_t attrs_len = nh->rtnh_len - RTNH_LENGTH(0);
    const char* a = p + RTNH_LENGTH(0);
    while (attrs_len >= sizeof(nlattr)) {
      const auto* na = reinterpret_cast<const nlattr*>(a);
      if (na->nla_len < sizeof(nlattr) || na->nla_len > attrs_len) break;
      // The mask removes the flag bits for nesting and byte order, which share the field with the
      // type. The span points into the receive buffer, so it is valid only while the answer is
      // being handled.
      attrs.emplace_back(na->nla_type & NLA_TYPE_MASK,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a + sizeof(nlattr)),
                                                  na->nla_len - sizeof(nlattr)));
      size_t step = NLA_ALIGN(na->nla_len);
      // Padding can take the step past the end: a last attribute of 5 bytes with 5 left has a step
      // of 8. Subtracting that would wrap the unsigned count, so the walk stops; the attribute is
      // already stored.
      if (step > attrs_len) break;
      a += step;
      attrs_len -= step;
    }
    hop(*nh, attrs);
    size_t step = RTNH_ALIGN(nh->rtnh_len);
    if (step > left) break;
    p += step;
    left -= step;
  }
}

// Turns one route message into rows, one for a plain route and one per hop for a multipath route.
// A default route carries no RTA_DST, so its prefix length of 0 is what marks it.
int RouteMessage(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<RouteDump*>(data);
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  // This header field has only 8 bits. RTA_TABLE carries the full number and replaces it when
  // present, which is why the table is tested only after the walk.
  uint32_t table = rtm->rtm_table;
  Ipv4Route base;
  base.prefix_len = rtm->rtm_dst_len;
  base.protocol = rtm->rtm_protocol;
  // Only remembered during the walk, because the hops copy the destination and metric, which may
  // come later in the message.
  const nlattr* multipath = nullptr;
  ForEachAttr(nlh, sizeof(*rtm), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        if (mnl_attr_get_payload_len(attr) == 4) table = mnl_attr_get_u32(attr);
        break;
      case RTA_DST:
        if (mnl_attr_get_payload_len(attr) == 4) {
          uint32_t v;
          std::memcpy(&v, mnl_attr_get_payload(attr), 4);
          // Addresses are in network byte order in the message, whereas interface index, metric
          // and table are in host order and need no conversion.
          base.destination = ntohl(v);
        }
        break;
      case RTA_OIF:
        if (mnl_attr_get_payload_len(attr) == 4) base.interface_index = mnl_attr_get_u32(attr);
        break;
      case RTA_GATEWAY:
        if (mnl_attr_get_payload_len(attr) == 4) {
          uint32_t v;
          std::memcpy(&v, mnl_attr_get_payload(attr), 4);
          base.gateway = ntohl(v);
          base.has_gateway = true;
        }
        break;
      // An IPv4 route can go through an IPv6 neighbour. Such a next hop is only flagged: its
      // address is not stored and has_gateway stays false.
      case RTA_VIA: {
        const auto* via = static_cast<const rtvia*>(mnl_attr_get_payload(attr));
        if (mnl_attr_get_payload_len(attr) >= sizeof(rtvia) && via->rtvia_family == AF_INET6)
          base.ipv6_next_hop = true;
        break;
      }
      case RTA_PRIORITY:
        if (mnl_attr_get_payload_len(attr) == 4) base.metric = mnl_attr_get_u32(attr);
        break;
      case RTA_MULTIPATH:
        multipath = attr;
        break;
      default:
        break;
    }
  });
  if (table != RT_TABLE_MAIN) return MNL_CB_OK;
  if (multipath == nullptr) {
    out->routes.push_back(base);
    return MNL_CB_OK;
  }
  ForEachNextHop(multipath, [&](const rtnexthop& nh, const std::vector<NextHopAttr>& attrs) {
    // A hop shares destination, prefix, protocol and metric with its route but has its own
    // interface and next hop, so the next-hop flags are cleared before its attributes are read. A
    // route with two hops thus gives two rows that differ only in those fields.
    Ipv4Route r = base;
    r.interface_index = static_cast<uint32_t>(nh.rtnh_ifindex);
    r.has_gateway = false;
    r.ipv6_next_hop = false;
    for (const auto& [type, payload] : attrs) {
      if (type == RTA_GATEWAY && payload.size() == 4) {
        uint32_t v;
        std::memcpy(&v, payload.data(), 4);
        r.gateway = ntohl(v);
        r.has_gateway = true;
      } else if (type == RTA_VIA && payload.size() >= sizeof(rtvia)) {
        r.ipv6_next_hop = reinterpret_cast<const rtvia*>(payload.data())->rtvia_family == AF_INET6;
      }
    }
    out->routes.push_back(r);
  });
  return MNL_CB_OK;
}

// One IPv6 default next hop; metrics are not kept, so the order of the dump is the only ranking.
struct Ipv6Default {
  uint32_t interface_index = 0;
  IPAddr gateway;
};

// Accepts exactly 16 bytes; any other length gives no address, and the caller then leaves its
// gateway unset.
std::optional<IPAddr> Ipv6Payload(const void* payload, size_t len) {
  if (len != 16) return std::nullopt;
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), payload, 16);
  return IPAddr::From16(b);
}

// Default routes of the main IPv6 table, one entry per next hop.
int Route6Message(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<Ipv6Default>*>(data);
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // The prefix length test leaves only default routes, which are the only IPv6 routes used here.
  if (rtm->rtm_family != AF_INET6 || rtm->rtm_type != RTN_UNICAST || rtm->rtm_dst_len != 0) return MNL_CB_OK;
  uint32_t table = rtm->rtm_table;
  Ipv6Default base;
  const nlattr* multipath = nullptr;
  ForEachAttr(nlh, sizeof(*rtm), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        if (mnl_attr_get_payload_len(attr) == 4) table = mnl_attr_get_u32(attr);
        break;
      case RTA_OIF:
        if (mnl_attr_get_payload_len(attr) == 4) base.interface_index = mnl_attr_get_u32(attr);
        break;
      case RTA_GATEWAY:
        if (auto a = Ipv6Payload(mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr)))
          base.gateway = *a;
        break;
      case RTA_MULTIPATH:
        multipath = attr;
        break;
      default:
        break;
    }
  });
  if (table != RT_TABLE_MAIN) return MNL_CB_OK;
  if (multipath == nullptr) {
    // A default route without a gateway, such as one straight onto a link, has no next hop to
    // report and is left out.
    if (base.gateway.IsValid()) out->push_back(base);
    return MNL_CB_OK;
  }
  ForEachNextHop(multipath, [&](const rtnexthop& nh, const std::vector<NextHopAttr>& attrs) {
    // Starts from an empty entry and not from base, as interface and gateway both belong to the
    // hop.
    Ipv6Default r;
    r.interface_index = static_cast<uint32_t>(nh.rtnh_ifindex);
    for (const auto& [type, payload] : attrs) {
      if (type == RTA_GATEWAY) {
        if (auto g = Ipv6Payload(payload.data(), payload.size())) r.gateway = *g;
      }
    }
    if (r.gateway.IsValid()) out->push_back(r);
  });
  return MNL_CB_OK;
}

// A route change brings back no rows; Transact takes its outcome from the acknowledgement alone.
int AckOnly(const nlmsghdr*, void*) { return MNL_CB_OK; }

// Builds the request for both adding and deleting, so that a route is described the same way each
// time.
Error ChangeRoute(const Ipv4Route& route, bool add) {
  if (route.prefix_len > 32) return Error::New("invalid IPv4 prefix length");
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  // With NLM_F_EXCL, adding a route that is already there fails with EEXIST and does not replace
  // it.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = route.prefix_len;
  rtm->rtm_table = RT_TABLE_MAIN;
  // On a delete the kernel compares a nonzero protocol too, so a matching route installed under
  // another protocol is left in place.
  rtm->rtm_protocol = route.protocol;
  rtm->rtm_type = RTN_UNICAST;
  if (add) {
    // A route through a gateway reaches beyond the link, one without stays on it. A gateway of 0
    // counts as none, both here and where RTA_GATEWAY is written.
    rtm->rtm_scope = route.has_gateway && route.gateway != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // match whatever scope the row has
  }
  mnl_attr_put_u32(nlh, RTA_DST, htonl(route.destination));
  // Index 0 means that no interface was given, and without the attribute the request does not name
  // one.
  if (route.interface_index != 0) mnl_attr_put_u32(nlh, RTA_OIF, route.interface_index);
  if (route.has_gateway && route.gateway != 0) mnl_attr_put_u32(nlh, RTA_GATEWAY, htonl(route.gateway));
  mnl_attr_put_u32(nlh, RTA_PRIORITY, route.metric);
  return Transact(nlh, AckOnly, nullptr, add ? "add route" : "delete route");
}

}  // namespace

// An empty function brings back normal classification. The hook is read without a lock, so it has
// to be set before other threads list links.
void SetLinkClassOverrideForTesting(std::function<std::optional<LinkClass>(std::string_view name)> hook) {
  ClassOverride() = std::move(hook);
}

// Joins three separate dumps by interface index. An address or route whose link is not in the
// first dump matches nothing and drops out.
Result<std::vector<Adapter>> ListAdapters() {
  auto links = DumpLinks(0);
  if (!links) return links.error();

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  std::vector<AddrEntry> addrs;
  if (auto err = Transact(nlh, AddrMessage, &addrs, "read addresses")) return err;

  auto routes = ListIpv4Routes();
  if (!routes) return routes.error();

  std::vector<Adapter> out;
  for (const auto& link : *links) {
    Adapter a;
    DriverInfo drv;
    LinkClass c = Classify(link, &drv);
    a.name = link.name;
    // The administrator's alias comes first, then the driver name, then the link kind. With a
    // class override the driver is not queried, so only alias and kind remain.
    a.description = !link.alias.empty() ? link.alias : !drv.driver.empty() ? drv.driver : link.kind;
    a.index = link.index;
    a.if_type = c.if_type;
    a.hardware = c.hardware;
    // IFF_UP says the link is enabled, IFF_RUNNING that it is operational; an enabled port with
    // its cable unplugged is not up.
    a.up = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
    for (const auto& e : addrs) {
      if (e.index == link.index) a.ipv4_addresses.push_back(e.prefix);
    }
    for (const auto& r : *routes) {
      // Default routes without a gateway are passed over, so a link can carry one and still list
      // no gateways.
      if (r.prefix_len == 0 && r.interface_index == link.index && r.has_gateway)
        a.ipv4_gateways.push_back(r.gateway);
    }
    out.push_back(std::move(a));
  }
  return out;
}

namespace internal {

// Opens Transact to the backend's other facilities. The header must be writable, since its
// sequence number is set before sending.
Error RouteTransact(nlmsghdr* nlh, mnl_cb_t cb, void* data, const char* what) {
  return Transact(nlh, cb, data, what);
}

Result<std::vector<LinkGateways>> ListLinkGateways() {
  auto links = DumpLinks(0);
  if (!links) return links.error();
  auto routes4 = ListIpv4Routes();
  if (!routes4) return routes4.error();
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET6;
  std::vector<Ipv6Default> routes6;
  if (auto err = Transact(nlh, Route6Message, &routes6, "read routes")) return err;

  // The default route with the lowest metric names the link that carries
  // the system's traffic; IPv4 decides before IPv6.
  uint32_t default_index = 0;
  uint32_t best_metric = 0;
  for (const auto& r : *routes4) {
    // A default_index of 0 stands for none found yet, so a route without an interface must not be
    // taken.
    if (r.prefix_len != 0 || r.interface_index == 0) continue;
    // The first candidate is accepted whatever its metric, since best_metric has no meaning before
    // that. Equal metrics keep the earlier route: with 100, 50, 50 the second one wins.
    if (default_index == 0 || r.metric < best_metric) {
      default_index = r.interface_index;
      best_metric = r.metric;
    }
  }
  // IPv6 counts only when no IPv4 default route names an interface, and then the first next hop in
  // dump order is taken.
  if (default_index == 0 && !routes6.empty()) default_index = routes6.front().interface_index;

  std::vector<LinkGateways> out;
  for (const auto& link : *links) {
    LinkGateways l;
    DriverInfo drv;
    l.name = link.name;
    l.index = link.index;
    l.if_type = Classify(link, &drv).if_type;
    l.up = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
    // Kernel indexes start at 1, so no link is marked when default_index is still 0.
    l.holds_default_route = link.index == default_index;
    for (const auto& r : *routes4) {
      if (r.prefix_len == 0 && r.interface_index == link.index && r.has_gateway && r.gateway != 0) {
        uint32_t g = r.gateway;
        // The value is in host order, so shifting by 24 gives the first octet and the bytes come
        // out in written order.
        l.gateways.push_back(IPAddr::From4({static_cast<uint8_t>(g >> 24), static_cast<uint8_t>(g >> 16),
                                            static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g)}));
      }
    }
    // Runs after the IPv4 loop to keep the IPv4-first order that the gateways field promises.
    for (const auto& r : routes6) {
      if (r.interface_index == link.index) l.gateways.push_back(r.gateway);
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace internal

Result<InterfaceRow> GetInterfaceRow(uint32_t index) {
  // DumpLinks takes 0 as a request for the whole list, so it is refused before it gets there.
  if (index == 0) return Error::New("interface index 0");
  auto links = DumpLinks(index);
  if (!links) return links.error();
  for (const auto& link : *links) {
    if (link.index != index) continue;
    DriverInfo drv;
    LinkClass c = Classify(link, &drv);
    InterfaceRow row;
    row.index = index;
    row.if_type = c.if_type;
    row.hardware = c.hardware;
    row.up = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
    return row;
  }
  // Reached only if the request succeeded but brought no row with this index; an index the kernel
  // rejects has already returned its own error above.
  return SysError("read interface row", ENODEV);
}

Result<std::vector<Ipv4Route>> ListIpv4Routes() {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  RouteDump dump;
  if (auto err = Transact(nlh, RouteMessage, &dump, "read routes")) return err;
  // A member of a local is not moved implicitly on return, so without the explicit move the vector
  // would be copied.
  return std::move(dump.routes);
}

Error AddIpv4Route(const Ipv4Route& route) { return ChangeRoute(route, true); }
Error DeleteIpv4Route(const Ipv4Route& route) { return ChangeRoute(route, false); }

// Asks the kernel which route it would choose for the destination, given the socket's bound
// interface and mark, and returns the name of the outgoing interface. Nothing is sent to the
// destination.
Result<std::string> SocketRouteInterface(int fd, const IPAddr& destination) {
  // An IPv4-mapped IPv6 address becomes plain IPv4, so that it is looked up in the IPv4 tables.
  const IPAddr to = destination.Unmap();
  if (!to.IsValid()) return Error::New("route lookup: no address");
  // The socket's own choices, which the system applies to its sends; 0 for
  // a socket without them.
  int bound = 0;
  socklen_t len = sizeof(bound);
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len) != 0) bound = 0;
  uint32_t mark = 0;
  // getsockopt overwrites the length, so it is set again for the second option.
  len = sizeof(mark);
  if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) != 0) mark = 0;

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  // Neither a dump nor an acknowledgement is requested, so no closing message follows the route.
  // The callback has to stop the receive loop itself.
  nlh->nlmsg_flags = NLM_F_REQUEST;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  if (to.Is4()) {
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    // These bytes are already in network order and go in without the htonl that a uint32_t needs.
    const auto b = to.As4();
    mnl_attr_put(nlh, RTA_DST, b.size(), b.data());
  } else {
    rtm->rtm_family = AF_INET6;
    rtm->rtm_dst_len = 128;
    mnl_attr_put(nlh, RTA_DST, to.As16().size(), to.As16().data());
  }
  // The interface limits the lookup to routes through it, and the mark can select other tables
  // through policy rules. Without them the answer could differ from the path of the socket's own
  // packets.
  if (bound > 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(bound));
  if (mark != 0) mnl_attr_put_u32(nlh, RTA_MARK, mark);
  uint32_t index = 0;
  // One answer, or the lookup's error.
  auto answer = [](const nlmsghdr* msg, void* data) -> int {
    // The lambda captures nothing, so that it converts to the plain function pointer libmnl takes;
    // the index goes out through data.
    if (msg->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
    ForEachAttr(msg, sizeof(*r), [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_get_payload_len(attr) == 4)
        *static_cast<uint32_t*>(data) = mnl_attr_get_u32(attr);
    });
    return MNL_CB_STOP;
  };
  const std::string what = "look up the route to " + to.String();
  if (Error err = Transact(nlh, answer, &index, what.c_str())) return err;
  if (index == 0) return Error::New(what + ": no interface");
  char name[IF_NAMESIZE] = {};
  // Fails if the interface disappeared after the lookup.
  if (::if_indextoname(index, name) == nullptr)
    return SysError("name of interface " + std::to_string(index), errno);
  return std::string(name);
}

Result<bool> SocketRoutesThrough(int fd, const IPAddr& destination, const std::vector<std::string>& interfaces,
                                 const std::string& netns) {
  // With no interfaces to match the answer is settled, so neither the namespace nor the route is
  // consulted.
  if (interfaces.empty()) return false;
  // The rtnetlink socket and the name lookup are both used inside the callback, so index and name
  // come from the same namespace. The match travels as 1 or 0 and becomes a bool again below; a
  // failed lookup stays an error and is not reported as false.
  auto through = InNetworkNamespace(netns, [&]() -> Result<int> {
    auto out = SocketRouteInterface(fd, destination);
    if (!out) return out.error();
    return std::find(interfaces.begin(), interfaces.end(), *out) != interfaces.end() ? 1 : 0;
  });
  if (!through) return through.error();
  return *through != 0;
}

Result<std::vector<uint32_t>> ResolveIpv4(std::string_view host,
                                          std::chrono::steady_clock::time_point deadline) {
  // getaddrinfo cannot be cancelled: it runs on its own thread and a late answer
  // is dropped with the shared state.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int err = 0;
    std::vector<uint32_t> addrs;
  };
  // Caller and thread each hold a reference, so the state outlives whichever finishes first.
  auto state = std::make_shared<State>();
  std::string name(host);
  // c_str() would end at an embedded NUL and a shorter name would be looked up.
  if (name.find('\0') != std::string::npos) return Error::New("host name contains NUL");
  std::thread([state, name] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    // Saved at once, before later calls can change it; it is used only when rc is EAI_SYSTEM.
    int err = errno;
    std::vector<uint32_t> addrs;
    if (rc == 0) {
      for (auto* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET)
          addrs.push_back(ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr));
      }
      ::freeaddrinfo(res);
    }
    // The list is built in a local first, so the lock is held only for handing over the result,
    // not during the lookup.
    std::lock_guard<std::mutex> lock(state->mu);
    state->rc = rc;
    state->err = err;
    state->addrs = std::move(addrs);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mu);
  // The predicate covers spurious wakeups and an answer that came before the wait began. It is
  // tested once more at the deadline, so a result that is ready by then is still returned.
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
    return Error::New("lookup timed out");
  }
  if (state->rc == EAI_SYSTEM) return SysError("lookup", state->err);
  if (state->rc != 0) return Error::New(gai_strerror(state->rc));
  return std::move(state->addrs);
}

// Prints the highest byte first: 0x01020304 gives 1, 2, 3 and 4 with dots between.
std::string Ipv4ToString(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Accepts exactly four decimal numbers from 0 to 255 with single dots between them, and no spaces,
// signs or other text. Empty input fails at the first digit test.
std::optional<uint32_t> ParseIpv4(std::string_view text) {
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint32_t v = 0;
    size_t start = i;
    // A leading zero is refused because some parsers read such a number as octal; a lone 0 is
    // fine.
    if (text[i] == '0' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9')
      return std::nullopt;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(text[i] - '0');
      // Tested after each digit, so v cannot overflow on long input: "256" runs through 2 and 25
      // and is refused at 256.
      if (v > 255 || i - start >= 3) return std::nullopt;
      ++i;
    }
    // Earlier parts move up by one byte: 1, 2, 3, 4 ends as 0x01020304, the host-order form that
    // Ipv4ToString takes.
    out = (out << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Text left after the fourth number, even a single dot, makes the whole input invalid.
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace tarvo::platform
