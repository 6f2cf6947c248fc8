/*
 * Carries the UDP datagrams of tracked flows through SOCKS5 proxies and brings the answers back.
 * One thread runs Loop, which polls the wake descriptor, the relay sockets and two sockets per
 * association: the TCP control connection and the UDP socket towards the proxy. A client's
 * datagram is matched to its flow, gets a SOCKS5 header written in front of it and leaves through
 * the association, which is made on demand. An answer loses that header and goes to the client
 * from a socket that bears the remote end's address. Associations, reply sockets and the single
 * buffer have no lock, so Stop joins the thread before it touches them.
 */
#include "vantrell/core/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/packet_steering.h"
#include "platform/transparent.h"
#include "vantrell/core/upstream.h"

namespace vantrell {
namespace {

// Counts descriptors, not associations. With three fixed entries 62 associations fit: 3 + 2 * 62 =
// 127, and one more pair would pass 128.
constexpr size_t kReadSetLimit = 128;
// One open descriptor per remote address and port; at the limit ReplySocket closes the least
// recently used.
constexpr size_t kReplySocketLimit = 256;
// The longest header, that of an IPv6 destination: 4 + 16 + 2 bytes. Payloads are received behind
// this room, so a header is put in front without moving them.
constexpr size_t kHeaderRoom = 22;

// Returns a socket bound to the relay port on loopback, owned by the caller, or -1 with nothing
// left open.
int OpenRelaySocket(bool v6) {
  int fd = OpenOwnSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
  if (fd < 0) return -1;
  int one = 1;
  // No SO_REUSEADDR: on Linux it would let another UDP socket share the port.
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  TuneUdpSocket(fd);
  // SetTransparent yields something true on failure, hence the negation; without it the port is
  // not bound at all.
  bool ok = !tarvo::platform::SetTransparent(fd, !v6, v6, true);
  if (ok && v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kUdpRelayPort);
    a.sin6_addr = in6addr_loopback;
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  } else if (ok) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUdpRelayPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Compares the settings an association was made with to the present ones. A configuration switched
// to another proxy type counts as different even if the rest is equal.
bool SameConfig(const Association& a, const ProxyConfig& c) {
  return a.host == c.host && a.port == c.port && a.username == c.username && a.password == c.password &&
         c.type == ProxyType::kSocks5;
}

std::string Dotted(uint32_t network_order) { return Address::V4(network_order).Text(); }

}  // namespace

// Writes 10 bytes for IPv4 or 22 for IPv6 and returns that count; out must have the room. The port
// goes high byte first: 443 becomes 1, 187.
size_t EncodeUdpHeader(const Address& dest, uint16_t port, uint8_t* out) {
  out[0] = out[1] = out[2] = 0;
  out[3] = dest.v6 ? 4 : 1;
  const size_t n = dest.v6 ? 16 : 4;
  std::memcpy(out + 4, dest.bytes, n);
  out[4 + n] = static_cast<uint8_t>(port >> 8);
  out[5 + n] = static_cast<uint8_t>(port & 0xff);
  return 6 + n;
}

// Refuses fragments (a third byte other than 0) and answers that name their sender by a domain.
// out is filled only when the result is true, and out->header tells where the payload begins.
bool DecodeUdpHeader(const uint8_t* d, size_t len, UdpAnswer* out) {
  if (len < 10 || d[2] != 0) return false;
  if (d[3] == 1) {
    uint32_t a;
    std::memcpy(&a, d + 4, 4);
    out->from = Address::V4(a);
    out->port = static_cast<uint16_t>(d[8] << 8 | d[9]);
    out->header = 10;
    return true;
  }
  // More than 21 bytes means the whole 22-byte header is there; a header with an empty payload
  // passes.
  if (d[3] == 4 && len > 21) {
    out->from = Address::V6(d + 4);
    out->port = static_cast<uint16_t>(d[20] << 8 | d[21]);
    out->header = 22;
    return true;
  }
  return false;
}

bool UdpRelay::Start() {
  {
    std::lock_guard lock(establishing_mu_);
    // An earlier Stop left this set, and it would shut down every handshake of the new run.
    aborting_ = false;
  }
  relay4_ = OpenRelaySocket(false);
  // IPv4 is required, while a missing IPv6 socket stays at -1 and the loop runs without it.
  if (relay4_ < 0) return false;
  relay6_ = OpenRelaySocket(true);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  buffer_.resize(kHeaderRoom + 65535);
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread exists to join here, so this just closes what was opened above.
    Stop();
    return false;
  }
  return true;
}

// Announces the socket of a handshake in progress, or -1 when it is over. Under the mutex either
// order works: an abort that came first is applied here, a later one finds the descriptor in
// AbortHandshakes.
void UdpRelay::SetEstablishing(int fd) {
  std::lock_guard lock(establishing_mu_);
  establishing_ = fd;
  if (fd >= 0 && aborting_) shutdown(fd, SHUT_RDWR);
}

void UdpRelay::AbortHandshakes() {
  std::lock_guard lock(establishing_mu_);
  aborting_ = true;
  if (establishing_ >= 0) shutdown(establishing_, SHUT_RDWR);
}

// The order matters: the wake ends a waiting poll and the abort a blocking handshake, so the join
// need not sit out their timeouts. Only then are the sockets closed.
void UdpRelay::Stop() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
  }
  AbortHandshakes();
  if (thread_.joinable()) thread_.join();
  for (auto& [id, a] : assocs_) Close(id, a);
  assocs_.clear();
  for (auto& r : replies_) close(r.fd);
  replies_.clear();
  for (int* fd : {&relay4_, &relay6_, &wake_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

Association* UdpRelay::Find(uint32_t id) {
  auto it = assocs_.find(id);
  return it == assocs_.end() ? nullptr : &it->second;
}

// Releases the sockets but keeps the entry, and with it the time of the last attempt that the
// retry guard in Establish needs. Closing twice does nothing more, as both descriptors are -1 by
// then.
void UdpRelay::Close(uint32_t id, Association& a) {
  if (a.control >= 0) close(a.control);
  if (a.udp >= 0) close(a.udp);
  a.control = a.udp = -1;
  // Only an association that was published has a flag to withdraw.
  if (a.ready) {
    core_.proxies.Update(id, [](ProxyConfig& c) { c.assoc_ready = 0; });
  }
  a.ready = false;
}

// Runs the whole handshake on the relay thread, which carries no datagrams meanwhile. On true the
// association is ready; on false it has no sockets.
bool UdpRelay::Establish(uint32_t id, const ProxyConfig& config, uint64_t now) {
  if (config.host.empty() || config.port == 0 || config.type != ProxyType::kSocks5) return false;
  // Creates the entry if there is none, so that a failed first attempt is remembered too.
  Association& a = assocs_[id];
  // Successful attempts count as well. After one at 5000 ms, a call at 5999 is refused and one at
  // 6000 goes ahead.
  if (a.attempted && now - a.last_attempt < 1000) {
    LogMessage("[UDP ASSOC] Retry guard active for %s:%d, skipping", config.host.c_str(), config.port);
    return false;
  }
  a.attempted = true;
  a.last_attempt = now;
  Close(id, a);
  a.host = config.host;
  a.port = config.port;
  a.username = config.username;
  a.password = config.password;
  int fd = OpenOwnSocket(AF_INET, SOCK_STREAM);
  if (fd < 0) return false;
  TuneTcpSocket(fd, 262144, 3000);
  // The stored address saves a lookup; 0 from the lookup means there is nowhere to connect, which
  // the chain below refuses.
  uint32_t ip = config.proxy_ipv4 != 0 ? config.proxy_ipv4 : ResolveIpv4(config.host.c_str());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(config.port);
  to.sin_addr.s_addr = ip;
  sockaddr_in relay{};
  SetEstablishing(fd);
  const bool granted = ip != 0 && core_.frame.running.load() != 0 &&
                       ConnectWithin(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to), 2000) &&
                       Socks5UdpAssociate(fd, config, &relay) == 0;
  // Withdrawn before any close, so that an abort cannot shut down an unrelated socket that got the
  // same descriptor number.
  SetEstablishing(-1);
  if (!granted) {
    close(fd);
    return false;
  }
  // A proxy may grant with an all-zero address; its relay is then taken to be on the host the
  // control connection reached.
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = ip;
  // SOCKS5 ends the association with this connection, so it must stay open however long it is
  // silent. Keep-alive makes a vanished proxy show up in the poll.
  SetSocketTimeouts(fd, 0);
  SetKeepAlive(fd, 10000, 2000);
  int udp = OpenOwnSocket(AF_INET, SOCK_DGRAM);
  if (udp < 0) {
    close(fd);
    return false;
  }
  TuneUdpSocket(udp);
  // Bound to the proxy's relay: answers from anywhere else never arrive.
  if (connect(udp, reinterpret_cast<sockaddr*>(&relay), sizeof(relay)) != 0) {
    close(fd);
    close(udp);
    return false;
  }
  // Stays false if the configuration is gone. The check and the publishing share one Update, so an
  // edit made during the handshake cannot get the old proxy's relay marked ready.
  bool current = false;
  core_.proxies.Update(id, [&](ProxyConfig& c) {
    current = SameConfig(a, c);
    if (!current) return;
    c.assoc_relay_ipv4 = relay.sin_addr.s_addr;
    c.assoc_relay_port = ntohs(relay.sin_port);
    c.assoc_ready = 1;
  });
  if (!current) {  // edited or deleted meanwhile
    close(fd);
    close(udp);
    return false;
  }
  // The association takes the sockets only now, which is why each failing return above closes them
  // itself.
  a.control = fd;
  a.udp = udp;
  a.relay = relay;
  a.ready = true;
  LogMessage("UDP ASSOCIATE established with SOCKS5 proxy %s:%d (UDP relay at %s:%d)", config.host.c_str(),
             config.port, Dotted(relay.sin_addr.s_addr).c_str(), ntohs(relay.sin_port));
  return true;
}

// An edit or a delete of a configuration ends its association.
void UdpRelay::Reconcile() {
  // Read before the snapshot: a change that falls between the two is seen again on the next pass
  // instead of being missed.
  const uint64_t changes = core_.proxies.changes();
  if (changes == seen_changes_) return;
  seen_changes_ = changes;
  auto configs = core_.proxies.Snapshot();
  for (auto it = assocs_.begin(); it != assocs_.end();) {
    const ProxyConfig* c = nullptr;
    for (const auto& e : configs) {
      if (e.id == it->first) c = &e;
    }
    if (c == nullptr) {
      Close(it->first, it->second);
      // Erasing also forgets the last attempt, unlike a mere Close.
      it = assocs_.erase(it);
      continue;
    }
    if (it->second.ready && (!SameConfig(it->second, *c) || c->assoc_ready == 0)) Close(it->first, it->second);
    ++it;
  }
}

void UdpRelay::Loop() {
  // Made ahead of traffic, so that the first datagram need not wait for a handshake.
  for (const auto& c : core_.proxies.Snapshot()) {
    if (c.type == ProxyType::kSocks5 && core_.rules.ConfigInUse(c.id)) Establish(c.id, c, NowMs());
  }
  LogMessage("UDP relay listening on port %d", kUdpRelayPort);
  std::vector<pollfd> set;
  std::vector<uint32_t> owners;  // the configuration of each association socket in the set
  while (core_.frame.running.load(std::memory_order_acquire) != 0) {
    Reconcile();
    set.clear();
    owners.clear();
    // The order is fixed: wake at 0, IPv4 at 1, IPv6 at 2 if open. Association i follows at fixed
    // + 2 * i (control) and one further (UDP); with fixed = 3, association 1 has entries 5 and 6.
    set.push_back({wake_, POLLIN, 0});
    set.push_back({relay4_, POLLIN, 0});
    if (relay6_ >= 0) set.push_back({relay6_, POLLIN, 0});
    const size_t fixed = set.size();
    for (auto& [id, a] : assocs_) {
      if (!a.ready) continue;
      if (set.size() + 2 > kReadSetLimit) break;
      set.push_back({a.control, POLLIN, 0});
      set.push_back({a.udp, POLLIN, 0});
      owners.push_back(id);
    }
    // The timeout bounds how long an edit waits for Reconcile when nothing arrives.
    int n = poll(set.data(), set.size(), 1000);
    if (set[0].revents != 0) break;
    if (n <= 0) {
      // A quiet second is used to retry the associations that rules need but that are not ready.
      for (const auto& c : core_.proxies.Snapshot()) {
        Association* a = Find(c.id);
        if (c.type == ProxyType::kSocks5 && (a == nullptr || !a->ready) && core_.rules.ConfigInUse(c.id))
          Establish(c.id, c, NowMs());
      }
      continue;
    }
    // A control connection that ended took its association with it.
    bool dropped = false;
    for (size_t i = 0; i < owners.size(); ++i) {
      if (set[fixed + 2 * i].revents == 0) continue;
      Association* a = Find(owners[i]);
      char byte;
      // Peeking takes nothing from the stream: 0 or a real error means the connection ended, while
      // data or "would block" means it lives.
      ssize_t r = recv(a->control, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      LogMessage("[UDP RELAY] TCP control connection closed for proxy %s:%d - reconnecting", a->host.c_str(),
                 a->port);
      Close(owners[i], *a);
      if (auto c = core_.proxies.Find(owners[i]); c && c->id == owners[i]) Establish(c->id, *c, NowMs());
      dropped = true;
    }
    // The set still describes the closed sockets, whose numbers may be in use again, so a new one
    // is built before anything is read.
    if (dropped) continue;
    if ((set[1].revents & POLLIN) && !ClientDatagram(relay4_, false)) continue;
    for (size_t i = 0; i < owners.size(); ++i) {
      Association* a = Find(owners[i]);
      if (a == nullptr || !a->ready) continue;
      // Asks again without waiting, to catch an answer that came after the main poll. One datagram
      // per association is taken each pass, so a busy one cannot hold up the others.
      pollfd now{a->udp, POLLIN, 0};
      if (set[fixed + 2 * i + 1].revents != 0 || poll(&now, 1, 0) == 1) Answer(owners[i], *a);
    }
    if (relay6_ >= 0 && (set[2].revents & POLLIN)) ClientDatagram(relay6_, true);
  }
  for (auto& [id, a] : assocs_) Close(id, a);
}

// False when the pass ends here.
bool UdpRelay::ClientDatagram(int fd, bool v6) {
  uint8_t* payload = buffer_.data() + kHeaderRoom;
  sockaddr_storage sender{};
  alignas(cmsghdr) uint8_t control[256];
  iovec iov{payload, 65535};
  msghdr msg{};
  msg.msg_name = &sender;
  msg.msg_namelen = sizeof(sender);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0 || static_cast<size_t>(n) > (v6 ? kMaxUdpPayload6 : kMaxUdpPayload4)) return false;
  // An empty datagram is dropped. For IPv4 the pass goes on to the answers; the IPv6 call is the
  // last of its pass and its result is ignored.
  if (n == 0) return !v6;
  // The socket is bound to loopback, so where the client was really sending is known only from the
  // control message.
  auto dest = tarvo::platform::DestinationFromControl(std::span<const uint8_t>(control, msg.msg_controllen));
  if (!dest.ok() || dest->addr.Is4() == v6) return true;
  Address to;
  if (v6) {
    to = Address::V6(dest->addr.As16().data());
  } else {
    uint32_t a;
    std::memcpy(&a, dest->addr.As4().data(), 4);
    to = Address::V4(a);
  }
  // Sent to the relay itself rather than steered to it: nobody's flow.
  if (dest->port == kUdpRelayPort && dest->addr.IsLoopback()) return true;
  Address from;
  uint16_t from_port;
  if (v6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&sender);
    from = Address::V6(s6->sin6_addr.s6_addr);
    from_port = ntohs(s6->sin6_port);
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&sender);
    from = Address::V4(s4->sin_addr.s_addr);
    from_port = ntohs(s4->sin_port);
  }
  const uint64_t now = NowMs();
  // Only the client of a tracked flow, from its own address and port.
  auto flow =
      core_.flows.CarryUdpDatagram(from_port, v6, from, to, dest->port, now, static_cast<uint64_t>(n));
  if (!flow) {
    // Its connection still carries the mark of a flow that is gone (fallen
    // silent, purged, or of an earlier run): this datagram is lost, the
    // next one is decided anew.
    (void)tarvo::platform::ClearConnectionMark(true, from.ToIPAddr(), from_port, to.ToIPAddr(), dest->port);
    return true;
  }
  auto config = core_.proxies.Find(flow->proxy_config_id);
  if (!config || config->type != ProxyType::kSocks5) {
    if (!v6) LogMessage("[UDP RELAY] No SOCKS5 config for port %d", from_port);
    return false;
  }
  const size_t header = v6 ? 22 : 10;
  // The header ends exactly where the payload begins: it starts at offset 12 of the buffer for
  // IPv4 (22 - 10), at 0 for IPv6.
  uint8_t* start = payload - header;
  EncodeUdpHeader(to, dest->port, start);
  Association* a = Find(config->id);
  bool made = false;
  if (a == nullptr || !a->ready) {
    if (!Establish(config->id, *config, now)) {
      if (!v6) {
        LogMessage("[UDP RELAY] UDP ASSOCIATE unavailable for %s:%d - dropping packet", config->host.c_str(),
                   config->port);
      }
      return false;
    }
    made = true;
  }
  if (!SendToProxy(config->id, *config, start, header + static_cast<size_t>(n), !v6)) return false;
  // A new association is not in the current poll set, so the pass ends and the next one includes
  // it.
  return !made;
}

// Expects a ready association. False means it was closed, and perhaps remade, so the caller's poll
// set is out of date. Without log, as for IPv6, a failed send just loses the datagram.
bool UdpRelay::SendToProxy(uint32_t id, const ProxyConfig& config, const uint8_t* data, size_t len, bool log) {
  Association* a = Find(id);
  if (send(a->udp, data, len, MSG_DONTWAIT) >= 0 || !log) return true;
  LogMessage("[UDP RELAY ERROR] sendto proxy %s:%d failed: %d - reconnecting and retrying", config.host.c_str(),
             config.port, errno);
  Close(id, *a);
  // Establish refills the same entry, so a->udp is the new socket here. The retry guard refuses if
  // the last attempt is under a second old; the datagram is then lost.
  if (Establish(id, config, NowMs())) (void)send(a->udp, data, len, MSG_DONTWAIT);
  return false;
}

// Reuses the client side's buffer, whose datagram has been sent by now. After an error the
// association is remade by the next client datagram or quiet second.
void UdpRelay::Answer(uint32_t id, Association& a) {
  uint8_t* d = buffer_.data();
  ssize_t n = recv(a.udp, d, 65535, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    LogMessage("[UDP RELAY ERROR] Failed to receive from proxy %s:%d: %d - closing", a.host.c_str(), a.port,
               errno);
    Close(id, a);
    return;
  }
  UdpAnswer answer;
  if (!DecodeUdpHeader(d, static_cast<size_t>(n), &answer)) return;
  const size_t len = static_cast<size_t>(n) - answer.header;
  // The header names the remote end and no client, so the flow is looked up by that end.
  auto flow = core_.flows.FindUdpFlowByDestination(answer.from, answer.port, NowMs(), len);
  if (!flow) {
    if (!answer.from.v6) {
      const uint8_t* b = answer.from.bytes;
      LogMessage("[UDP RELAY] No session found for proxy response from %d.%d.%d.%d:%d - dropped", b[0], b[1],
                 b[2], b[3], answer.port);
    }
    return;
  }
  ReplyToClient(*flow, answer, d + answer.header, len);
}

// Gives a socket bound to the remote end's own address, so the client sees the answer come from
// where it wrote to. It stays owned by replies_; the caller must not close it. Returns -1 if none
// can be opened.
int UdpRelay::ReplySocket(const Address& from, uint16_t port) {
  const uint64_t now = NowMs();
  for (auto& r : replies_) {
    if (r.port == port && r.addr == from) {
      r.used = now;
      return r.fd;
    }
  }
  tarvo::Socksaddr at(from.ToIPAddr(), port);
  auto fd = tarvo::platform::OpenTransparentUdp(at, kOwnSocketMark);
  if (!fd.ok()) return -1;
  // Room is made only after the new socket opened, so a failure costs no kept one.
  if (replies_.size() >= kReplySocketLimit) {
    size_t oldest = 0;
    for (size_t i = 1; i < replies_.size(); ++i) {
      if (replies_[i].used < replies_[oldest].used) oldest = i;
    }
    close(replies_[oldest].fd);
    replies_.erase(replies_.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
  replies_.push_back(ReplySlot{from, port, *fd, now});
  return *fd;
}

void UdpRelay::ReplyToClient(const FlowView& flow, const UdpAnswer& answer, const uint8_t* payload, size_t len) {
  if (answer.from.v6 && relay6_ < 0) return;
  int fd = ReplySocket(answer.from, answer.port);
  sockaddr_storage to{};
  socklen_t to_len;
  if (flow.client.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&to);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(flow.key.client_port);
    std::memcpy(&s6->sin6_addr, flow.client.bytes, 16);
    to_len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&to);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(flow.key.client_port);
    // Taken as it is, without htonl: v4() is already in network order, unlike the port.
    s4->sin_addr.s_addr = flow.client.v4();
    to_len = sizeof(sockaddr_in);
  }
  if (fd < 0 || sendto(fd, payload, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), to_len) < 0) {
    if (!answer.from.v6) LogMessage("[UDP RELAY] sendto client port %d failed: %d", flow.key.client_port, errno);
  }
}

}  // namespace vantrell
