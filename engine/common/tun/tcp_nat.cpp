/*
 * Lets the kernel's TCP terminate clients' connections by rewriting their segments towards a local
 * listener and the listener's answers back. A first SYN makes a mapping, reachable by the client's
 * four ends and by a NAT port, and is held until the admission callback decides. Once admitted it
 * goes to the kernel, whose finished handshake surfaces in the accept loop, where the peer's port
 * leads back to the mapping and so to the real source and destination. Both lookup tables must
 * change together, on the strand. A periodic sweep drops idle mappings and frees their ports.
 */
#include "engine/common/tun/tcp_nat.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/adapter/socket_conn.h"

namespace corvane::tun {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kNatFin = 0x01;
constexpr uint8_t kNatSyn = 0x02;
constexpr uint8_t kNatRst = 0x04;
constexpr uint8_t kNatAck = 0x10;
// Counted over all families together. One family has 65536 - 1024 = 64512 ports, so with a single
// family the ports run out before this limit does.
constexpr size_t kMaxMappings = 65536;
constexpr uint16_t kFirstNatPort = 1024;
constexpr int64_t kClosingIdleMs = 10'000;
constexpr int64_t kUnadmittedIdleMs = 30'000;
constexpr int64_t kEstablishedIdleMs = 2 * 3600 * 1000;

}  // namespace

size_t TCPNat::ClientHash::operator()(const Client& c) const { return HashEnds(c.src, c.sport, c.dst, c.dport); }

IPAddr TCPNat::NatAddress(const Prefix& adapter) {
  if (!adapter.IsValid()) return {};
  const int bits = adapter.addr.BitLen();
  if (adapter.bits >= bits - 1) return {};  // a /31 or a host route holds no second host
  Prefix net = adapter.Masked();
  // The first address past the network's own that is not the adapter's.
  for (int step = 1; step <= 2; ++step) {
    IPAddr candidate;
    if (net.addr.Is4()) {
      auto b = net.addr.As4();
      // Cannot carry into the next byte: the prefix is /30 or shorter here, so the masked last
      // byte is at most 252.
      b[3] = static_cast<uint8_t>(b[3] + step);
      candidate = IPAddr::From4(b);
    } else {
      auto b = net.addr.As16();
      b[15] = static_cast<uint8_t>(b[15] + step);
      candidate = IPAddr::From16(b);
    }
    if (candidate != adapter.addr && net.Contains(candidate)) return candidate;
  }
  return {};
}

TCPNat::TCPNat(Strand strand, asio::any_io_executor pool, std::shared_ptr<LinkEndpoint> link,
               std::vector<Family> families, Admit admit, Accept accept, StackCounters* counters)
    : strand_(std::move(strand)),
      pool_(std::move(pool)),
      link_(std::move(link)),
      families_(std::move(families)),
      admit_(std::move(admit)),
      accept_(std::move(accept)),
      counters_(counters),
      by_port_(families_.size()),
      next_port_(families_.size(), kFirstNatPort),
      sweep_(strand_) {}

// Port 0 lets the system pick a free port for each listener. Ports and acceptors are appended in
// the order of the families, so one index serves all three vectors.
Error TCPNat::Start() {
  for (size_t i = 0; i < families_.size(); ++i) {
    auto a = std::make_unique<asio::ip::tcp::acceptor>(strand_);
    auto ep = adapter::ToTcpEndpoint(Socksaddr(families_[i].adapter, 0));
    if (!ep) return ep.error();
    boost::system::error_code ec;
    a->open(ep->protocol(), ec);
    if (!ec) a->bind(*ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Wrap(adapter::FromErrorCode(ec), "listen on " + families_[i].adapter.String());
    listen_ports_.push_back(a->local_endpoint().port());
    acceptors_.push_back(std::move(a));
  }
  auto self = shared_from_this();
  // The loops start from the strand, where the state they share with Input is used.
  asio::post(strand_, [self] {
    for (size_t i = 0; i < self->acceptors_.size(); ++i) self->AcceptLoop(i);
  });
  return {};
}

// The flag goes first: Input, a late admission verdict and the sweep all test it and then leave
// the emptied tables alone.
void TCPNat::Close() {
  closed_ = true;
  for (auto& a : acceptors_) {
    boost::system::error_code ec;
    a->close(ec);
  }
  sweep_.cancel();
  for (auto& weak : accepted_) {
    if (auto stream = weak.lock()) stream->Close();
  }
  accepted_.clear();
  by_client_.clear();
  for (auto& m : by_port_) m.clear();
}

void TCPNat::AcceptLoop(size_t family) {
  auto self = shared_from_this();
  acceptors_[family]->async_accept(
      tarvo::MakeStrand(pool_),
      [self, family](boost::system::error_code ec, asio::ip::tcp::socket sock) {
        if (ec || self->closed_) return;
        // Ours come from the NAT address, each once: anything else that
        // reaches the listener (a local program, whatever its port) would
        // otherwise take over a client's flow.
        boost::system::error_code e2;
        auto remote = sock.remote_endpoint(e2);
        auto& ports = self->by_port_[family];
        auto it = ports.end();
        if (!e2 && adapter::FromEndpoint(remote).addr == self->families_[family].nat)
          it = ports.find(remote.port());
        if (it == ports.end() || !it->second->admitted || it->second->handed_over) {
          sock.close(e2);
        } else {
          it->second->handed_over = true;
          const Client& c = it->second->client;
          Socksaddr source(c.src, c.sport), destination(c.dst, c.dport);
          auto stream = adapter::NewTcpStream(std::move(sock), source);
          self->accepted_.push_back(stream);
          if (self->accept_) self->accept_(stream, source, destination);
        }
        self->AcceptLoop(family);
      });
}

// Resumes after the port given last, so a freed port comes round again only after the others were
// tried. Returns 0 when the family has none left, which no real result can be, as ports start at
// 1024.
uint16_t TCPNat::AllocatePort(size_t family) {
  auto& used = by_port_[family];
  for (int tries = 0; tries < 65536 - kFirstNatPort; ++tries) {
    uint16_t p = next_port_[family];
    next_port_[family] = p == 65535 ? kFirstNatPort : static_cast<uint16_t>(p + 1);
    if (!used.count(p)) return p;
  }
  return 0;
}

// `out` comes in as a bare TCP segment of at least 20 bytes and leaves as a whole IP packet.
void TCPNat::Rewrite(std::vector<uint8_t>& out, const IPAddr& src, uint16_t sport, const IPAddr& dst,
                     uint16_t dport) {
  std::vector<uint8_t> seg(std::move(out));
  StoreU16(&seg[0], sport);
  StoreU16(&seg[2], dport);
  // The checksum field is part of the summed bytes, so it must be zero while the sum is taken.
  seg[16] = seg[17] = 0;
  StoreU16(&seg[16], ChecksumFold(ChecksumAdd(seg, PseudoHeaderSum(src, dst, kProtoTCP,
                                                                   static_cast<uint32_t>(seg.size())))));
  out = BuildIP(src, dst, kProtoTCP, seg, 0);
}

void TCPNat::Forward(const Mapping& m, std::span<uint8_t> bytes, const IPPacket& p) {
  const Family& f = families_[m.family];
  RewriteTCPEnds(bytes, p, f.nat, m.nat_port, f.adapter, listen_ports_[m.family]);
  link_->WritePacket(bytes.first(p.header.size() + p.payload.size()));
}

// A segment with an ACK is answered at the number it acknowledges. One without is acknowledged in
// full, SYN and FIN counting one each: a bare SYN with sequence number 500 gets acknowledgement
// 501.
void TCPNat::SendReset(const IPPacket& p) {
  const auto& t = p.payload;
  uint32_t seq = LoadU32(&t[4]);
  uint32_t ack = LoadU32(&t[8]);
  const uint8_t flags = t[13];
  std::vector<uint8_t> rst(20, 0);
  uint32_t rseq = 0, rack = 0;
  uint8_t rflags = kNatRst;
  if (flags & kNatAck) {
    rseq = ack;
  } else {
    size_t off = static_cast<size_t>(t[12] >> 4) * 4;
    uint32_t len = static_cast<uint32_t>(t.size() - std::min(off, t.size())) + ((flags & kNatSyn) ? 1 : 0) +
                   ((flags & kNatFin) ? 1 : 0);
    rack = seq + len;
    rflags |= kNatAck;
  }
  StoreU32(&rst[4], rseq);
  StoreU32(&rst[8], rack);
  rst[12] = 5 << 4;
  rst[13] = rflags;
  counters_->resets_sent++;
  Rewrite(rst, p.destination, LoadU16(&t[2]), p.source, LoadU16(&t[0]));
  link_->WritePacket(rst);
}

void TCPNat::Input(std::span<uint8_t> bytes, const IPPacket& p) {
  if (closed_) return;
  // The fixed offsets read below, and in SendReset, rely on these 20 bytes.
  if (p.payload.size() < 20 || static_cast<size_t>(p.payload[12] >> 4) * 4 < 20) {
    counters_->malformed++;
    return;
  }
  const uint16_t sport = LoadU16(&p.payload[0]);
  const uint16_t dport = LoadU16(&p.payload[2]);
  const uint8_t flags = p.payload[13];
  const int64_t now = MonotonicMs();

  // The kernel's answer to a rewritten connection.
  for (size_t i = 0; i < families_.size(); ++i) {
    // All three must match, so a client that merely uses the listener's port number is not taken
    // for the kernel. The destination port is then the mapping's NAT port.
    if (sport != listen_ports_[i] || p.destination != families_[i].nat || p.source != families_[i].adapter) continue;
    auto it = by_port_[i].find(dport);
    if (it == by_port_[i].end()) return;
    Mapping& m = *it->second;
    m.last_ms = now;
    if (flags & (kNatFin | kNatRst)) m.closing = true;
    RewriteTCPEnds(bytes, p, m.client.dst, m.client.dport, m.client.src, m.client.sport);
    link_->WritePacket(bytes.first(p.header.size() + p.payload.size()));
    return;
  }

  Client key{p.source, p.destination, sport, dport};
  auto it = by_client_.find(key);
  if (it != by_client_.end() && it->second->handed_over && it->second->closing &&
      (flags & (kNatSyn | kNatAck)) == kNatSyn) {
    // A new connection on the ports of one that ended: asked about afresh,
    // under a NAT port of its own.
    Erase(*it->second);
    // Erase invalidated the iterator; the end value sends this SYN down the path for new flows.
    it = by_client_.end();
  }
  if (it != by_client_.end()) {
    Mapping& m = *it->second;
    if (!m.admitted) return;  // a repeated SYN while the handler decides
    m.last_ms = now;
    if (flags & (kNatFin | kNatRst)) m.closing = true;
    Forward(m, bytes, p);
    return;
  }
  if (!TransportChecksumOK(p)) {
    counters_->bad_checksum++;
    return;
  }
  // A reset is never answered with another, or two ends could go on resetting each other.
  if (flags & kNatRst) return;
  if ((flags & (kNatSyn | kNatAck)) != kNatSyn) {
    SendReset(p);
    return;
  }
  size_t family = families_.size();
  for (size_t i = 0; i < families_.size(); ++i) {
    if (families_[i].adapter.Is4() == p.source.Is4()) family = i;
  }
  if (family == families_.size()) {
    counters_->unsupported++;
    return;
  }
  uint16_t port = by_client_.size() < kMaxMappings ? AllocatePort(family) : 0;
  if (port == 0) {
    counters_->syn_dropped++;
    return;
  }
  auto m = std::make_shared<Mapping>();
  m->client = key;
  m->family = family;
  m->nat_port = port;
  m->last_ms = now;
  // Copied because the decision comes later, when the caller's buffer may hold something else.
  m->syn.assign(p.header.begin(), p.header.end());
  m->syn.insert(m->syn.end(), p.payload.begin(), p.payload.end());
  by_client_.emplace(key, m);
  by_port_[family].emplace(port, m);
  if (!sweeping_) Sweep();
  auto self = shared_from_this();
  // co_spawn is given the lambda, not its result, and keeps it for the coroutine's life; otherwise
  // the captures would be gone after the first suspension.
  asio::co_spawn(
      strand_,
      [self, m]() -> asio::awaitable<void> {
        Error err = co_await self->admit_(Socksaddr(m->client.src, m->client.sport),
                                          Socksaddr(m->client.dst, m->client.dport));
        self->Admitted(m, err);
      },
      asio::detached);
}

void TCPNat::Admitted(std::shared_ptr<Mapping> m, Error err) {
  auto it = by_client_.find(m->client);
  // The sweep may have dropped this mapping while the decision was pending, and a repeated SYN may
  // have made another under the same key. Comparing pointers keeps a late verdict from deciding
  // for the newer one.
  if (closed_ || it == by_client_.end() || it->second != m) return;
  // Moved to a local because the parsed packet refers to these bytes, which must outlast the
  // mapping's erasure below.
  std::vector<uint8_t> syn = std::move(m->syn);
  Malformed why;
  auto p = ParseIP(syn, &why);
  if (err || !p) {
    Erase(*m);
    if (p && !err.Is(ErrDrop())) SendReset(*p);
    return;
  }
  m->admitted = true;
  m->last_ms = MonotonicMs();
  Forward(*m, syn, *p);
}

void TCPNat::Erase(const Mapping& m) {
  // Copied, since `m` may live only through the two tables and be destroyed by the second erase
  // while its key is still in use.
  const Client client = m.client;
  by_port_[m.family].erase(m.nat_port);
  by_client_.erase(client);
}

void TCPNat::Sweep() {
  if (closed_ || by_client_.empty()) {
    sweeping_ = false;
    return;
  }
  // Marks the one running chain of waits. It ends when no mappings are left, and the next new
  // mapping starts it again.
  sweeping_ = true;
  sweep_.expires_after(5s);
  sweep_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->closed_) {
      self->sweeping_ = false;
      return;
    }
    const int64_t now = MonotonicMs();
    std::erase_if(self->accepted_, [](const auto& weak) { return weak.expired(); });
    std::erase_if(self->by_client_, [&](auto& entry) {
      const Mapping& m = *entry.second;
      // Segments before admission do not refresh the time, so an undecided mapping lasts 30
      // seconds from its first SYN. With a pass every 5 seconds, it goes at about 30 to 35.
      int64_t limit = !m.admitted ? kUnadmittedIdleMs : m.closing ? kClosingIdleMs : kEstablishedIdleMs;
      if (now - m.last_ms < limit) return false;
      // Erased here directly because Erase would also change by_client_, which erase_if is
      // walking.
      self->by_port_[m.family].erase(m.nat_port);
      return true;
    });
    self->Sweep();
  });
}

}  // namespace corvane::tun
