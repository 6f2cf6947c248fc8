/*
 * Reads Wi-Fi state from the Linux kernel over generic netlink: the station interfaces, the
 * network each is associated with, and notices that an association changed. OpenWifi resolves the
 * runtime id of nl80211 and its mlme group once and hands both to NlWifi. A listing opens its own
 * GenlSocket, dumps the interfaces, then dumps the scan entries of each, passing the messages to
 * the stateless parsers in namespace nl80211. A watch has a separate socket joined to the mlme
 * group and a thread that blocks on it; its callback carries no details, so a listener calls
 * Interfaces again to learn what changed.
 */
#include "platform/wifi.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/sys_error.h"
#include "platform/linux/stoppable_thread.h"

namespace tarvo::platform {
namespace {

// Room for a request being built and for one datagram read back. libmnl fails a read with ENOSPC
// when the datagram does not fit, so shrinking this can break dumps.
constexpr size_t kWifiBufferSize = 32768;
constexpr uint8_t kSsidElement = 0;

// Pointers into the parsed message, indexed by attribute number; null means the attribute was
// absent. They dangle once the message's buffer is reused or freed.
struct WifiAttrs {
  const nlattr* tb[NL80211_ATTR_MAX + 1] = {};
};

int CollectWifiAttr(const nlattr* attr, void* data) {
  auto* tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(attr);
  // A newer kernel may send numbers above the header's maximum; storing those would write past the
  // array, so they are skipped. When a number repeats, the last attribute wins.
  if (type <= NL80211_ATTR_MAX) tb[type] = attr;
  return MNL_CB_OK;
}

// Attributes inside a BSS nest have a numbering and a maximum of their own, so they need their own
// collector and an array of NL80211_BSS_MAX + 1 slots.
int CollectBssAttr(const nlattr* attr, void* data) {
  auto* tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(attr);
  if (type <= NL80211_BSS_MAX) tb[type] = attr;
  return MNL_CB_OK;
}

// The generic-netlink payload's attributes, or false for a message too short
// to hold them.
bool ParseWifiAttrs(const void* message, size_t length, WifiAttrs& out, uint8_t* cmd = nullptr) {
  // Checked before nlmsg_len is read from the buffer. The stated length must then cover both
  // headers and stay within the given bytes, because libmnl walks attributes up to it. The headers
  // take 16 + 4 bytes, so 19 is refused and 20 is a message without attributes.
  if (length < sizeof(nlmsghdr) + GENL_HDRLEN) return false;
  auto* nlh = static_cast<const nlmsghdr*>(message);
  if (nlh->nlmsg_len < sizeof(nlmsghdr) + GENL_HDRLEN || nlh->nlmsg_len > length) return false;
  if (cmd != nullptr) *cmd = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh))->cmd;
  return mnl_attr_parse(nlh, GENL_HDRLEN, CollectWifiAttr, out.tb) >= 0;
}

// The SSID element's bytes among the information elements.
std::optional<std::string> SsidElement(const uint8_t* ie, size_t len) {
  // Elements are an id byte, a length byte and the body. For 01 02 xx xx 00 03 'l' 'a' 'b', the
  // walk skips 2 + 2 bytes, finds id 0 at offset 4 and returns "lab". A body running past the end
  // stops the search with no result, while a zero-length SSID gives an empty string.
  size_t at = 0;
  while (at + 2 <= len) {
    const uint8_t id = ie[at], n = ie[at + 1];
    if (at + 2 + n > len) return std::nullopt;
    if (id == kSsidElement) return std::string(reinterpret_cast<const char*>(ie + at + 2), n);
    at += 2 + n;
  }
  return std::nullopt;
}

// One request socket of the nl80211 family.
class GenlSocket {
 public:
  // Also closes a socket whose bind failed, since Open leaves nl_ set in that case.
  ~GenlSocket() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }
  Error Open() {
    nl_ = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
    if (nl_ == nullptr) return SysError("open generic netlink socket", errno);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0)
      return SysError("bind generic netlink socket", errno);
    return {};
  }
  mnl_socket* get() const { return nl_; }

  // Sends one request and hands each answer message to fn until the dump ends.
  Error Request(uint16_t type, uint8_t cmd, uint16_t flags, const std::function<void(nlmsghdr*)>& add,
                const std::function<void(const nlmsghdr*)>& fn) {
    // The answers are read into the same buffer, overwriting the request and then the previous
    // answer. fn must therefore copy whatever it wants to keep beyond its call.
    char buf[kWifiBufferSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    // Incremented first, so the first request carries 1. mnl_cb_run skips the sequence check when
    // the number is 0, and otherwise fails on an answer that belongs to another request.
    nlh->nlmsg_seq = ++seq_;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = cmd;
    genl->version = 1;
    if (add) add(nlh);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return SysError("send nl80211 request", errno);
    const unsigned port = mnl_socket_get_portid(nl_);
    struct Ctx {
      const std::function<void(const nlmsghdr*)>* fn;
    } ctx{&fn};
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof(buf));
      if (n < 0) return SysError("read nl80211 answer", errno);
      // MNL_CB_OK means more datagrams are due, so the loop reads on. The end-of-dump message or a
      // zero-error acknowledgement gives MNL_CB_STOP, and a kernel error gives a negative result
      // with errno set.
      int rc = mnl_cb_run(
          buf, n, seq_, port,
          [](const nlmsghdr* m, void* data) {
            (*static_cast<Ctx*>(data)->fn)(m);
            return MNL_CB_OK;
          },
          &ctx);
      if (rc < 0) return SysError("nl80211 request", errno);
      if (rc == MNL_CB_STOP) return {};
    }
  }

 private:
  mnl_socket* nl_ = nullptr;
  uint32_t seq_ = 0;
};

// Calls fn for each attribute nested in `nest`.
void ForEachNested(const nlattr* nest, const std::function<void(const nlattr*)>& fn) {
  // The callback handed to libmnl is a plain function pointer, so fn travels through the void
  // pointer. The const_cast just fits that parameter; the callback restores the const. It returns
  // MNL_CB_OK whatever fn does, so fn cannot end the walk early.
  mnl_attr_parse_nested(
      nest,
      [](const nlattr* a, void* data) {
        (*static_cast<const std::function<void(const nlattr*)>*>(data))(a);
        return MNL_CB_OK;
      },
      const_cast<std::function<void(const nlattr*)>*>(&fn));
}

// Zero in either field means the kernel did not report it. A missing id fails ResolveFamily, while
// a missing group matters just to Watch.
struct Family {
  uint16_t id = 0;
  uint32_t mlme_group = 0;
};

Result<Family> ResolveFamily(GenlSocket& sock) {
  Family family;
  Error err = sock.Request(
      GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_ACK,
      [](nlmsghdr* nlh) { mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME); },
      [&](const nlmsghdr* nlh) {
        const nlattr* tb[CTRL_ATTR_MAX + 1] = {};
        mnl_attr_parse(
            nlh, GENL_HDRLEN,
            [](const nlattr* a, void* d) {
              if (mnl_attr_get_type(a) <= CTRL_ATTR_MAX)
                static_cast<const nlattr**>(d)[mnl_attr_get_type(a)] = a;
              return MNL_CB_OK;
            },
            tb);
        if (tb[CTRL_ATTR_FAMILY_ID] != nullptr) family.id = mnl_attr_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
        if (tb[CTRL_ATTR_MCAST_GROUPS] == nullptr) return;
        // Two levels of nesting: the outer walk visits the groups, the inner one a group's fields.
        // Name and id are collected before comparing, so their order does not matter.
        ForEachNested(tb[CTRL_ATTR_MCAST_GROUPS], [&](const nlattr* group) {
          const nlattr* name = nullptr;
          const nlattr* id = nullptr;
          ForEachNested(group, [&](const nlattr* field) {
            if (mnl_attr_get_type(field) == CTRL_ATTR_MCAST_GRP_NAME) name = field;
            if (mnl_attr_get_type(field) == CTRL_ATTR_MCAST_GRP_ID) id = field;
          });
          if (name != nullptr && id != nullptr &&
              std::strcmp(mnl_attr_get_str(name), NL80211_MULTICAST_GROUP_MLME) == 0)
            family.mlme_group = mnl_attr_get_u32(id);
        });
      });
  if (err || family.id == 0) return Error::New("nl80211 is not available");
  return family;
}

class NlWifiWatch final : public WifiWatch {
 public:
  // The thread uses this object and its socket, so it is stopped before the members go. Declaring
  // thread_ after sock_ also means it is destroyed first, with the socket still open.
  ~NlWifiWatch() override { Close(); }
  void Close() override { thread_.Stop(); }

  Error Start(uint32_t group, std::function<void()> on_event) {
    if (Error err = sock_.Open()) return err;
    int fd = mnl_socket_get_fd(sock_.get());
    if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) < 0)
      return SysError("join nl80211 mlme group", errno);
    return thread_.Start([this, fd, on_event = std::move(on_event)] {
      std::vector<char> buf(kWifiBufferSize);
      while (!thread_.stopped()) {
        // The poll has no timeout, so the wake descriptor is what lets a stop get through while no
        // Wi-Fi event arrives. It is looked at first, so a stop wins over pending events.
        pollfd fds[2] = {{fd, POLLIN, 0}, {thread_.wake_fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        // One datagram may hold several messages; they lead to a single on_event call, made on
        // this thread.
        bool changed = false;
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
             mnl_nlmsg_ok(nlh, static_cast<int>(n)); nlh = mnl_nlmsg_next(nlh, reinterpret_cast<int*>(&n))) {
          changed = changed || nl80211::IsAssociationEvent(nlh, nlh->nlmsg_len);
        }
        if (changed) on_event();
      }
    });
  }

 private:
  GenlSocket sock_;
  StoppableThread thread_;
};

class NlWifi final : public Wifi {
 public:
  explicit NlWifi(Family family) : family_(family) {}

  Result<std::vector<WifiInterface>> Interfaces() override {
    std::lock_guard lock(mu_);
    GenlSocket sock;
    if (Error err = sock.Open()) return err;
    std::vector<WifiInterface> out;
    Error err =
        sock.Request(family_.id, NL80211_CMD_GET_INTERFACE, NLM_F_DUMP, nullptr, [&](const nlmsghdr* m) {
          if (auto i = nl80211::ParseInterface(m, m->nlmsg_len)) out.push_back(std::move(*i));
        });
    if (err) return Wrap(err, "list wireless interfaces");
    // Starts after the interface dump has been read to its end, because both use the same socket
    // and Request expects answers to its own request.
    for (auto& i : out) {
      std::optional<WifiConnection> found;
      Error scan = sock.Request(
          family_.id, NL80211_CMD_GET_SCAN, NLM_F_DUMP,
          [&](nlmsghdr* nlh) { mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, i.index); },
          [&](const nlmsghdr* m) {
            // The first associated entry is kept. Later messages are still delivered, as the dump
            // has to be drained before the next request.
            if (!found) found = nl80211::ParseAssociatedBss(m, m->nlmsg_len);
          });
      // An Error converts to true on failure, so this is the success case. A failed scan dump
      // leaves the interface listed without a connection.
      if (!scan) i.connection = std::move(found);
    }
    return out;
  }

  Result<std::unique_ptr<WifiWatch>> Watch(std::function<void()> on_event) override {
    if (family_.mlme_group == 0) return Error::New("nl80211 has no mlme group");
    auto watch = std::make_unique<NlWifiWatch>();
    if (Error err = watch->Start(family_.mlme_group, std::move(on_event))) return err;
    return std::unique_ptr<WifiWatch>(std::move(watch));
  }

 private:
  // Not modified after construction, so Watch reads it without the lock. The mutex makes
  // concurrent listings take turns.
  Family family_;
  std::mutex mu_;
};

}  // namespace

namespace nl80211 {

std::optional<WifiInterface> ParseInterface(const void* message, size_t length) {
  WifiAttrs a;
  if (!ParseWifiAttrs(message, length, a)) return std::nullopt;
  if (a.tb[NL80211_ATTR_IFINDEX] == nullptr || a.tb[NL80211_ATTR_IFTYPE] == nullptr) return std::nullopt;
  const uint32_t type = mnl_attr_get_u32(a.tb[NL80211_ATTR_IFTYPE]);
  // Only stations join networks; access points and monitors have no SSID of
  // a network the machine is on.
  if (type != NL80211_IFTYPE_STATION && type != NL80211_IFTYPE_P2P_CLIENT) return std::nullopt;
  WifiInterface out;
  out.index = mnl_attr_get_u32(a.tb[NL80211_ATTR_IFINDEX]);
  if (a.tb[NL80211_ATTR_IFNAME] != nullptr) out.name = mnl_attr_get_str(a.tb[NL80211_ATTR_IFNAME]);
  return out;
}

std::optional<WifiConnection> ParseAssociatedBss(const void* message, size_t length) {
  WifiAttrs a;
  if (!ParseWifiAttrs(message, length, a) || a.tb[NL80211_ATTR_BSS] == nullptr) return std::nullopt;
  const nlattr* bss[NL80211_BSS_MAX + 1] = {};
  if (mnl_attr_parse_nested(a.tb[NL80211_ATTR_BSS], CollectBssAttr, bss) < 0) return std::nullopt;
  // The kernel sets a status just on an entry the interface is using; entries without one are
  // networks merely seen nearby.
  if (bss[NL80211_BSS_STATUS] == nullptr) return std::nullopt;
  const uint32_t status = mnl_attr_get_u32(bss[NL80211_BSS_STATUS]);
  if (status != NL80211_BSS_STATUS_ASSOCIATED && status != NL80211_BSS_STATUS_IBSS_JOINED)
    return std::nullopt;
  // The copy below takes exactly 6 bytes, so another length is refused. A missing SSID, in
  // contrast, still yields a connection with its BSSID.
  if (bss[NL80211_BSS_BSSID] == nullptr || mnl_attr_get_payload_len(bss[NL80211_BSS_BSSID]) != 6)
    return std::nullopt;
  WifiConnection out;
  std::memcpy(out.bssid.data(), mnl_attr_get_payload(bss[NL80211_BSS_BSSID]), 6);
  if (bss[NL80211_BSS_INFORMATION_ELEMENTS] != nullptr) {
    auto ssid =
        SsidElement(static_cast<const uint8_t*>(mnl_attr_get_payload(bss[NL80211_BSS_INFORMATION_ELEMENTS])),
                    mnl_attr_get_payload_len(bss[NL80211_BSS_INFORMATION_ELEMENTS]));
    if (ssid) out.ssid = std::move(*ssid);
  }
  return out;
}

bool IsAssociationEvent(const void* message, size_t length) {
  WifiAttrs a;
  uint8_t cmd = 0;
  if (!ParseWifiAttrs(message, length, a, &cmd)) return false;
  return cmd == NL80211_CMD_CONNECT || cmd == NL80211_CMD_DISCONNECT || cmd == NL80211_CMD_ROAM;
}

}  // namespace nl80211

Result<std::shared_ptr<Wifi>> OpenWifi() {
  // Serves the family lookup alone and closes on return. Failing here tells the caller at once
  // that nl80211 is absent.
  GenlSocket sock;
  if (Error err = sock.Open()) return err;
  auto family = ResolveFamily(sock);
  if (!family) return family.error();
  return std::shared_ptr<Wifi>(std::make_shared<NlWifi>(*family));
}

}  // namespace tarvo::platform
