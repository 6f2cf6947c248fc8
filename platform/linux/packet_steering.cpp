/*
 * Sends the first packets of this machine's connections to a user-space queue and makes the answer
 * stick to the connection. InstallSteering writes mangle chains and a policy route for each IP
 * family; PacketQueue hands out the queued packets and returns verdicts carrying a mark. The rules
 * copy that packet mark to the connection: a direct one then bypasses the queue, a proxied one is
 * routed to loopback and given to a TPROXY listener. Clearing connection marks makes connections
 * undecided again. Rules, verdicts and socket marks must therefore use the same values.
 */
#include "platform/packet_steering.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/sys_error.h"
#include "platform/linux/tools.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tarvo::platform {
namespace {

using internal::FindTool;
using internal::RunTool;
using internal::ToolOutput;

// Receive returns this one static error and IsShutdown compares against it, so a shutdown can be
// told from a real failure.
const Error& ShutdownError() {
  static const Error e = Error::New("packet queue shut down");
  return e;
}

// True when a saved mangle table holds nothing but its built-in chains with
// their default policy: a table that only our rules brought into being.
bool MangleTableIsBare(const std::string& saved) {
  size_t pos = 0;
  while (pos < saved.size()) {
    size_t end = saved.find('\n', pos);
    // The last line may lack its newline; pos then moves past the end and the loop stops.
    if (end == std::string::npos) end = saved.size();
    std::string_view line(saved.data() + pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == '*' || line == "COMMIT") continue;
    // Any line left that declares no chain is a rule, so the table is in use.
    if (line[0] != ':') return false;
    bool builtin = false;
    // The space after each name keeps a longer chain name with the same beginning from matching. A
    // policy other than ACCEPT is a setting worth keeping, so it makes the table not bare.
    for (const char* name : {":PREROUTING ", ":INPUT ", ":FORWARD ", ":OUTPUT ", ":POSTROUTING "}) {
      if (line.rfind(name, 0) == 0 && line.find(" ACCEPT") != std::string_view::npos) builtin = true;
    }
    if (!builtin) return false;
  }
  return true;
}

// The longest result, 0xffffffff, takes 10 characters and a terminator, so 16 bytes suffice.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%x", v);
  return buf;
}

// What differs between the IPv4 and IPv6 rule sets. InstallFamily takes an empty restore path as a
// missing tool; dhcp_ports is a port range in the notation of the multiport match.
struct Family {
  bool v6;
  std::string restore, save;
  const char* loopback;
  const char* dhcp_ports;
};

std::vector<Family> Families() {
  return {
      Family{false, FindTool("iptables-nft-restore"), FindTool("iptables-nft-save"), "127.0.0.1", "67:68"},
      Family{true, FindTool("ip6tables-nft-restore"), FindTool("ip6tables-nft-save"), "::1", "546:547"}};
}

// Feeds a rule script to the restore tool in one run (one transaction),
// through a private file: the tool reads no standard input of ours.
bool Restore(const Family& f, const std::string& script) {
  // mkstemp replaces the XXXXXX in place, so path names the real file afterwards, and creates it
  // readable by its owner only.
  std::string path = TempDir() + "/steering-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return false;
  // A short write counts as a failure, so a truncated script never reaches the tool.
  bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  // Without --noflush the restore would replace the whole mangle table, including the rules of
  // other programs.
  bool ok = written && RunTool(f.restore, {"-w", "--noflush", path});
  ::unlink(path.c_str());
  return ok;
}

// With prefix ABC this accepts ABC_OUT but neither ABC nor ABCD_OUT. Text after the prefix is not
// looked at, so the tail of a rule beginning with its jump target can be passed as well.
bool IsOwnChain(std::string_view name, const std::string& prefix) {
  return name.size() > prefix.size() && name.substr(0, prefix.size() + 1) == prefix + "_";
}

// Takes away the policy rules, the routes and the mangle chains of one family. Each step tolerates
// finding nothing, which lets InstallSteering call it both before installing and after a failure.
void RemoveFamily(const SteeringRules& r, const Family& f) {
  const std::string ip = FindTool("ip");
  const std::string fam = f.v6 ? "-6" : "-4";
  const std::string table = std::to_string(r.route_table);
  // One call deletes one rule, so duplicates need repeated calls until the first failure. The
  // limit of 16 ends the loop even if the tool keeps reporting success.
  for (int i = 0; i < 16 && RunTool(ip, {fam, "rule", "del", "fwmark", Hex(r.proxy_mark), "lookup", table});
       ++i) {
  }
  // Empties the entire table, so route_table must be a number that nothing else on the machine
  // uses.
  RunTool(ip, {fam, "route", "flush", "table", table});

  auto saved = ToolOutput(f.save, {"-t", "mangle"});
  if (!saved) return;  // no such table
  // Our jumps (a run that died may have added them twice), our chains and
  // their rules; the rest of the table stays as it is.
  std::string script = "*mangle\n", rest, chains;
  bool ours = false;
  size_t pos = 0;
  while (pos < saved->size()) {
    size_t end = saved->find('\n', pos);
    if (end == std::string::npos) end = saved->size();
    std::string line = saved->substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind(":", 0) == 0) {
      // In ":ABC_OUT - [0:0]" the first space is at 8, so 7 characters from position 1 give
      // ABC_OUT.
      std::string name = line.substr(1, line.find(' ') - 1);
      if (IsOwnChain(name, r.chain)) {
        // A chain can only be deleted once it is empty and nothing jumps to it. Hence the flush
        // first, and hence these lines are collected apart and placed after the jump deletions.
        chains += "-F " + name + "\n-X " + name + "\n";
        ours = true;
        continue;
      }
    } else if (line.rfind("-A ", 0) == 0) {
      std::string chain = line.substr(3, line.find(' ', 3) - 3);
      // Rules inside our chains go with the flush and need no deletion of their own.
      if (IsOwnChain(chain, r.chain)) continue;
      size_t jump = line.find(" -j ");
      if (jump != std::string::npos && IsOwnChain(line.substr(jump + 4), r.chain)) {
        // Turns "-A OUTPUT ... -j ABC_OUT" into "-D OUTPUT ... -j ABC_OUT". A jump present twice
        // yields two such lines, each removing one copy.
        script += "-D" + line.substr(2) + "\n";
        ours = true;
        continue;
      }
    }
    // Collects what would remain once our parts are gone; this text decides below whether the
    // table is kept.
    rest += line + "\n";
  }
  // Deleting the table takes our chains and jumps along, so no script is run in this case. A table
  // that was already bare is deleted too, whether or not anything of ours was found.
  if (MangleTableIsBare(rest)) {
    // Leave no empty table behind that only our rules brought.
    RunTool(FindTool("nft"), {"delete", "table", f.v6 ? "ip6" : "ip", "mangle"});
  } else if (ours) {
    Restore(f, script + chains + "COMMIT\n");
  }
}

// Loads the mangle rules first, then the route and the policy rule. A failure in between leaves
// the earlier steps in place; InstallSteering removes them.
Error InstallFamily(const SteeringRules& r, const Family& f) {
  if (f.restore.empty()) return SysError(f.v6 ? "ip6tables-nft-restore" : "iptables-nft-restore", ENOENT);
  const std::string out = r.chain + "_OUT", post = r.chain + "_POST", pre = r.chain + "_PRE",
                    in = r.chain + "_IN";
  const std::string own = Hex(r.own_mark), direct = Hex(r.direct_mark), proxy = Hex(r.proxy_mark);
  // With --queue-bypass, packets go on instead of being dropped while no program listens on the
  // queue.
  const std::string queue = "-j NFQUEUE --queue-num " + std::to_string(r.queue) + " --queue-bypass";
  const std::string table = std::to_string(r.route_table);
  std::string s = "*mangle\n";
  // Declares our chains so that the rules below can refer to them; the dash stands where a
  // built-in chain has its policy.
  for (const auto& c : {out, post, pre, in}) s += ":" + c + " - [0:0]\n";
  // Every packet of the machine passes the base chains' jumps: an unselected
  // connection, once decided, costs one comparison of its connection mark at
  // each hook and enters none of our chains. The steering program's own
  // sockets are never queued; a proxied connection needs its packet mark for
  // the route to the listeners.
  s += "-A " + out + " -m mark --mark " + own + " -j RETURN\n";
  // Changing the packet mark in mangle OUTPUT makes the kernel choose the route again, which now
  // follows the fwmark rule to loopback.
  s += "-A " + out + " -m connmark --mark " + proxy + " -j MARK --set-mark " + proxy + "\n";
  // Ends the chain here, since a proxied connection is decided and must not reach the queue rules.
  s += "-A " + out + " -m connmark --mark " + proxy + " -j RETURN\n";
  // Only connections this machine opens; answers of its servers are no flows to decide.
  s += "-A " + out + " -p tcp -m conntrack --ctdir ORIGINAL " + queue + "\n";
  // Traffic with a DHCP port at either end is left out, ports 67 and 68 for IPv4, so that
  // obtaining an address does not depend on a verdict.
  s += "-A " + out + " -p udp -m multiport ! --ports " + f.dhcp_ports + " -m conntrack --ctdir ORIGINAL " +
       queue + "\n";
  // The verdict's mark becomes the connection's (the jump is only taken while
  // the connection has none).
  s += "-A " + post + " -m mark --mark " + direct + " -j CONNMARK --save-mark\n";
  // Only the direct and proxy marks are saved. After a verdict without either, the connection
  // stays undecided and its next outgoing packet is queued again.
  s += "-A " + post + " -m mark --mark " + proxy + " -j CONNMARK --save-mark\n";
  for (const char* proto : {"tcp", "udp"}) {
    // A proxied packet sent out through loopback arrives again at PREROUTING, where TPROXY gives
    // it to the local listener without rewriting its addresses. Matching the ORIGINAL direction
    // keeps the listener's replies out of this.
    s += "-A " + pre + " -p " + proto + " -m conntrack --ctdir ORIGINAL -j TPROXY --on-ip " + f.loopback +
         " --on-port " + std::to_string(std::string(proto) == "tcp" ? r.tcp_port : r.udp_port) +
         " --tproxy-mark " + proxy + "\n";
  }
  // DNS answers go to the same queue as outgoing packets; Receive marks them as inbound by their
  // hook.
  if (r.snoop_dns_answers) {
    s += "-A " + in + " -m conntrack --ctstate ESTABLISHED " + queue + "\n";
  }
  // Packets that cannot concern a chain do not enter it.
  s += "-A OUTPUT -m connmark ! --mark " + direct + " -j " + out + "\n";
  // Mark 0 means undecided, so a decision already saved is not overwritten by a later packet's
  // mark.
  s += "-A POSTROUTING -m connmark --mark 0 -j " + post + "\n";
  s += "-A PREROUTING -i lo -m connmark --mark " + proxy + " -j " + pre + "\n";
  if (r.snoop_dns_answers) s += "-A INPUT -p udp --sport 53 -j " + in + "\n";
  s += "COMMIT\n";
  if (!Restore(f, s)) return Error::New(std::string("install steering rules: ") + (f.v6 ? "IPv6" : "IPv4"));
  const std::string ip = FindTool("ip");
  const std::string fam = f.v6 ? "-6" : "-4";
  // A local default route on lo makes any destination count as this machine's own, so marked
  // packets are delivered here instead of leaving. The policy rule then sends packets with the
  // proxy mark to that table.
  if (!RunTool(ip, {fam, "route", "add", "local", "default", "dev", "lo", "table", table}) ||
      !RunTool(ip, {fam, "rule", "add", "fwmark", Hex(r.proxy_mark), "lookup", table, "priority",
                    std::to_string(r.rule_priority)})) {
    return Error::New("install steering route");
  }
  return {};
}

}  // namespace

Error InstallSteering(const SteeringRules& rules) {
  // Clears what an earlier run may have left, since adding the same jumps and policy rules again
  // would fail or duplicate them.
  RemoveSteering(rules);
  for (const auto& f : Families()) {
    if (Error e = InstallFamily(rules, f)) {
      // One failing family undoes both, so the steering is installed for IPv4 and IPv6 or not at
      // all.
      RemoveSteering(rules);
      return e;
    }
  }
  return {};
}

void RemoveSteering(const SteeringRules& rules) {
  for (const auto& f : Families()) RemoveFamily(rules, f);
}

// Sets one connection's mark to 0, which makes it undecided for the rules. The addresses and ports
// are those of the original direction, ports in host byte order. src alone selects the family, so
// dst must be of the same one.
Error ClearConnectionMark(bool udp, const IPAddr& src, uint16_t src_port, const IPAddr& dst,
                          uint16_t dst_port) {
  std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> nl(
      mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC), mnl_socket_close);
  if (!nl) return SysError("open conntrack", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return SysError("bind conntrack", errno);
  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;  // no NLM_F_CREATE: an update only
  nlh->nlmsg_seq = 1;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = src.Is6() ? AF_INET6 : AF_INET;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  nlattr* tuple = mnl_attr_nest_start(nlh, CTA_TUPLE_ORIG);
  nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
  if (src.Is6()) {
    mnl_attr_put(nlh, CTA_IP_V6_SRC, 16, src.As16().data());
    mnl_attr_put(nlh, CTA_IP_V6_DST, 16, dst.As16().data());
  } else {
    mnl_attr_put(nlh, CTA_IP_V4_SRC, 4, src.As4().data());
    mnl_attr_put(nlh, CTA_IP_V4_DST, 4, dst.As4().data());
  }
  // Ending a nest writes its length, so the inner nests must end before the outer tuple.
  mnl_attr_nest_end(nlh, ip);
  nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
  mnl_attr_put_u8(nlh, CTA_PROTO_NUM, udp ? IPPROTO_UDP : IPPROTO_TCP);
  mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(src_port));
  mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(dst_port));
  mnl_attr_nest_end(nlh, proto);
  mnl_attr_nest_end(nlh, tuple);
  mnl_attr_put_u32(nlh, CTA_MARK, htonl(0));
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return SysError("update conntrack", errno);
  ssize_t n = mnl_socket_recvfrom(nl.get(), buf, sizeof(buf));
  if (n < 0) return SysError("update conntrack", errno);
  // Checks the kernel's acknowledgement. ENOENT means the connection no longer exists and there is
  // no mark to clear, which counts as success.
  if (mnl_cb_run(buf, n, 1, mnl_socket_get_portid(nl.get()), nullptr, nullptr) < 0 && errno != ENOENT) {
    return SysError("update conntrack", errno);
  }
  return {};
}

namespace {

// One connection as a dump names it: enough to address it in an update.
struct MarkedConnection {
  uint8_t family = 0;
  std::vector<uint8_t> attrs;  // its original tuple and zone, as the kernel sent them
};

// Called for each message of the dump. The attributes are copied because the next receive
// overwrites the buffer they lie in.
int OnMarkedConnection(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<MarkedConnection>*>(data);
  const auto* nfg = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  MarkedConnection c;
  c.family = nfg->nfgen_family;
  for (auto* attr = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
       mnl_attr_ok(attr, static_cast<int>(static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                                          reinterpret_cast<const char*>(attr)));
       attr = mnl_attr_next(attr)) {
    const uint16_t type = mnl_attr_get_type(attr);
    if (type != CTA_TUPLE_ORIG && type != CTA_ZONE) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(attr);
    // Copies the padding too: a zone attribute of 6 bytes takes 8, so the one after it starts
    // aligned and the copied bytes form a valid attribute sequence.
    c.attrs.insert(c.attrs.end(), bytes, bytes + MNL_ALIGN(attr->nla_len));
  }
  if (!c.attrs.empty()) out->push_back(std::move(c));
  return MNL_CB_OK;
}

}  // namespace

// Resets the connections whose mark, masked, equals mark: mark 0x10 with mask 0xf0 selects 0x12
// but not 0x20. The dump is read to its end before the first update, because both use one socket
// and their replies would mix. An error midway leaves the remaining connections unchanged.
Error ClearConnectionMarks(uint32_t mark, uint32_t mask) {
  std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> nl(
      mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC), mnl_socket_close);
  if (!nl) return SysError("open conntrack", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return SysError("bind conntrack", errno);
  const uint32_t portid = mnl_socket_get_portid(nl.get());
  // Room for the largest part of a dump the kernel sends at once.
  std::vector<char> room(32768);
  char* buf = room.data();
  // The kernel filters the dump by mark: only our connections come back,
  // however large the table.
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = 1;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_UNSPEC;  // both families
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  mnl_attr_put_u32(nlh, CTA_MARK, htonl(mark));
  mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return SysError("list conntrack", errno);
  std::vector<MarkedConnection> marked;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf, room.size());
    if (n < 0) return SysError("list conntrack", errno);
    int rc = mnl_cb_run(buf, n, 1, portid, OnMarkedConnection, &marked);
    if (rc < 0) return SysError("list conntrack", errno);
    // The dump comes in several parts; the callback run reports a stop at the kernel's end
    // message.
    if (rc == MNL_CB_STOP) break;
  }
  // The dump used number 1. A number of its own for each update ties the acknowledgement to its
  // request.
  uint32_t seq = 2;
  for (const MarkedConnection& c : marked) {
    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;  // an update only
    nlh->nlmsg_seq = seq;
    nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = c.family;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = 0;
    // The saved attributes already carry their headers, so they are appended as they are and the
    // length is raised by hand before the next attribute is added.
    std::memcpy(mnl_nlmsg_get_payload_tail(nlh), c.attrs.data(), c.attrs.size());
    nlh->nlmsg_len += static_cast<uint32_t>(c.attrs.size());
    // Clears the whole mark, not only the bits the mask selected.
    mnl_attr_put_u32(nlh, CTA_MARK, htonl(0));
    if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return SysError("update conntrack", errno);
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf, room.size());
    if (n < 0) return SysError("update conntrack", errno);
    // A connection that ended since the dump is no error.
    if (mnl_cb_run(buf, n, seq, portid, nullptr, nullptr) < 0 && errno != ENOENT) {
      return SysError("update conntrack", errno);
    }
    ++seq;
  }
  return {};
}

// Sockets given the rules' own_mark leave the output chain at its first rule and are never queued.
Error SetSocketMark(int fd, uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0)
    return SysError("set socket mark", errno);
  return {};
}

struct PacketQueue::Impl {
  mnl_socket* nl = nullptr;
  int wake_fd = -1;
  uint16_t queue = 0;
  uint32_t portid = 0;
  // Holds the largest payload requested in Open, 0xffff bytes, plus headers and attributes. A
  // received packet's data points into this buffer.
  std::vector<char> buf = std::vector<char>(0xffff + (MNL_SOCKET_BUFFER_SIZE / 2));
  QueuedPacket last;
  bool have_packet = false;
  std::atomic<bool> shut{false};
};

namespace {

// Sends one configuration message and waits for its acknowledgement. It reads from the socket that
// also delivers packets, so it belongs in Open, before the first Receive.
Error SendConfig(mnl_socket* nl, uint16_t queue, const std::function<void(nlmsghdr*)>& fill) {
  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue);
  fill(nlh);
  nlh->nlmsg_flags |= NLM_F_ACK;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return SysError("configure packet queue", errno);
  ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof(buf));
  if (n < 0) return SysError("configure packet queue", errno);
  if (mnl_cb_run(buf, n, 0, mnl_socket_get_portid(nl), nullptr, nullptr) < 0) {
    return SysError("configure packet queue", errno);
  }
  return {};
}

int OnQueuedPacket(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<QueuedPacket*>(data);
  nlattr* attr[NFQA_MAX + 1] = {};
  // A message without a packet header leaves the result untouched, and Receive then passes over
  // it.
  if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr) return MNL_CB_OK;
  const auto* ph = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
  out->id = ntohl(ph->packet_id);
  out->inbound = ph->hook == NF_INET_LOCAL_IN || ph->hook == NF_INET_PRE_ROUTING;
  if (attr[NFQA_PAYLOAD] != nullptr) {
    out->data = static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
    out->len = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
  } else {
    out->data = nullptr;
    out->len = 0;
  }
  return MNL_CB_OK;
}

}  // namespace

PacketQueue::PacketQueue(int, int, uint16_t) : impl_(std::make_unique<Impl>()) {}

// Also runs for a half-opened queue when Open fails, hence both checks. Closing the socket
// releases the queue number.
PacketQueue::~PacketQueue() {
  if (impl_->nl) mnl_socket_close(impl_->nl);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

Result<std::unique_ptr<PacketQueue>> PacketQueue::Open(uint16_t queue, uint32_t max_len) {
  std::unique_ptr<PacketQueue> q(new PacketQueue(-1, -1, queue));
  Impl& im = *q->impl_;
  im.queue = queue;
  im.nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (im.nl == nullptr) return SysError("open packet queue", errno);
  if (mnl_socket_bind(im.nl, 0, MNL_SOCKET_AUTOPID) < 0) return SysError("bind packet queue", errno);
  im.portid = mnl_socket_get_portid(im.nl);
  // Keeps an overrun receive buffer from being reported as an error. The result is ignored because
  // Receive copes with ENOBUFS anyway.
  int one = 1;
  ::setsockopt(mnl_socket_get_fd(im.nl), SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one));
  im.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (im.wake_fd < 0) return SysError("open packet queue", errno);
  if (Error e = SendConfig(im.nl, queue,
                           [](nlmsghdr* nlh) { nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND); })) {
    return e;
  }
  if (Error e = SendConfig(im.nl, queue, [max_len](nlmsghdr* nlh) {
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xffff);
        nfq_nlmsg_cfg_put_qmaxlen(nlh, max_len);
        // A full queue lets packets pass rather than dropping them; large
        // offloaded packets are not split for us.
        mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
        // The mask names the flags this message changes.
        mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
      })) {
    return e;
  }
  return q;
}

// Returns the next queued packet. Its data stays valid only until the next call, which reuses the
// buffer, so one thread at a time may receive.
Result<QueuedPacket> PacketQueue::Receive() {
  Impl& im = *impl_;
  // A packet already waiting is taken at once: under a burst of new
  // connections each costs one system call here, not a wait and a read.
  bool wait = false;
  for (;;) {
    if (im.shut.load(std::memory_order_acquire)) return ShutdownError();
    if (wait) {
      pollfd fds[2] = {{mnl_socket_get_fd(im.nl), POLLIN, 0}, {im.wake_fd, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return SysError("wait for packets", errno);
      }
      // The event is never read, so the descriptor stays readable and a later wait would end at
      // once as well.
      if (fds[1].revents != 0) return ShutdownError();
    }
    ssize_t n = ::recv(mnl_socket_get_fd(im.nl), im.buf.data(), im.buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      // An empty queue makes the next round wait in poll; after EINTR or ENOBUFS the read is
      // simply tried again.
      wait = errno == EAGAIN || errno == EWOULDBLOCK;
      if (wait || errno == EINTR || errno == ENOBUFS) continue;
      return SysError("receive packet", errno);
    }
    wait = false;
    QueuedPacket p;
    int ret = mnl_cb_run(im.buf.data(), n, 0, im.portid, OnQueuedPacket, &p);
    if (ret < 0) return SysError("receive packet", errno);
    if (p.data == nullptr && p.id == 0) continue;
    return p;
  }
}

// The kernel holds a queued packet until its verdict, so each received id needs one. Mark 0 leaves
// the packet's mark as it is. No acknowledgement is awaited: success means only that the message
// was sent.
Error PacketQueue::Verdict(uint32_t id, bool accept, uint32_t mark) {
  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, impl_->queue);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), accept ? NF_ACCEPT : NF_DROP);
  if (accept && mark != 0) nfq_nlmsg_verdict_put_mark(nlh, mark);
  if (mnl_socket_sendto(impl_->nl, nlh, nlh->nlmsg_len) < 0) return SysError("send verdict", errno);
  return {};
}

void PacketQueue::Shutdown() {
  // Set before the wake-up, so that a reader finds the flag even if it never enters poll. The
  // socket stays open until the destructor.
  impl_->shut.store(true, std::memory_order_release);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake_fd, &one, sizeof(one));
}

bool PacketQueue::IsShutdown(const Error& e) { return e.Is(ShutdownError()); }

}  // namespace tarvo::platform
