// The user-space stack: reads the adapter's packets, reassembles fragments,
// and terminates TCP connections, UDP flows and ICMP echoes, asking the
// handler about each new one before it answers.

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <unordered_map>

#include "base/strand.h"
#include "engine/common/tun/icmp.h"
#include "engine/common/tun/packet.h"
#include "engine/common/tun/tcp.h"
#include "engine/common/tun/tcp_nat.h"
#include "engine/common/tun/tun.h"
#include "engine/common/udpnat/udpnat.h"

namespace corvane::tun {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxUDPFlows = 16384;
// Datagrams of a flow kept while the handler decides about it.
constexpr size_t kMaxPendingDatagrams = 16;
// Flows waiting for the handler; a datagram of a further new flow is ignored. With 16 datagrams
// each, at most 65,536 are kept waiting.
constexpr size_t kMaxPendingUDPFlows = 4096;
constexpr size_t kPacketsPerWake = 64;
constexpr auto kDefaultICMPTimeout = 60s;

// An ICMP echo flow uses the same key, with its identifier as source port and 0 as destination
// port. It has a table of its own, so it cannot meet a UDP flow.
struct FlowKey {
  Socksaddr source, destination;
  bool operator==(const FlowKey& o) const { return source == o.source && destination == o.destination; }
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    return HashEnds(k.source.addr, k.source.port, k.destination.addr, k.destination.port);
  }
};

// Replies of one UDP flow, written to the adapter as the client expects them:
// from the address that replied, fragmented to the adapter's MTU.
class UDPReplyWriter final : public udpnat::PacketWriter {
 public:
  UDPReplyWriter(std::shared_ptr<LinkEndpoint> link, Socksaddr client)
      : link_(std::move(link)), client_(client) {}
  Error WritePacket(adapter::PacketBuffer buffer, Socksaddr source) override {
    source.addr = source.addr.Unmap();
    IPAddr client = client_.addr.Unmap();
    if (!source.IsIP() || source.addr.Is4() != client.Is4()) {
      return Error::New("reply from " + source.String() + " cannot reach " + client_.String());
    }
    // One counter for the replies of all flows, wrapping after 65,535. Fragments are put together
    // by identifier, so large replies sent close together need different ones.
    static std::atomic<uint16_t> next_ip_id{1};
    const uint16_t ip_id = next_ip_id++;
    const Socksaddr to(client, client_.port);
    // A reply that fits one packet gets its headers in the buffer's head room.
    if (BuildUDPInPlace(buffer, source, to, link_->MTU(), ip_id)) return link_->WritePacket(buffer.Bytes());
    // The buffer is still as it came: BuildUDPInPlace leaves it alone when it refuses.
    auto packets = BuildUDP(source, to, buffer.Bytes(), link_->MTU(), ip_id);
    if (packets.empty()) return Error::New("datagram too large");
    for (const auto& p : packets) {
      if (Error err = link_->WritePacket(p)) return err;
    }
    return {};
  }

 private:
  std::shared_ptr<LinkEndpoint> link_;
  Socksaddr client_;
};

// Takes each packet from ReadLoop through Input, which parses and reassembles, and Dispatch, which
// sorts by protocol, to the TCP engine or NAT, the UDP flows or the echo table. A new UDP or echo
// flow is entered in a table first; then a coroutine asks the handler and looks the entry up
// again. The tables and the reassembler have no lock, because the code that touches them runs on
// strand_. The object must be held by a shared_ptr, as Start, Close and the coroutines take shared
// pointers to it.
class UserStack final : public Stack, public udpnat::Handler, public std::enable_shared_from_this<UserStack> {
 public:
  UserStack(StackOptions options, bool kernel_tcp)
      : kernel_tcp_(kernel_tcp),
        options_(std::move(options)),
        strand_(tarvo::MakeIoStrand(options_.executor)),
        sweep_timer_(strand_) {
    icmp_timeout_ = options_.icmp_timeout.count() > 0 ? options_.icmp_timeout
                                                      : std::chrono::nanoseconds(kDefaultICMPTimeout);
  }

  Error Start() override {
    auto self = shared_from_this();
    // The callbacks below are kept by members of the stack, so they hold it weakly; a shared
    // pointer would make a cycle that keeps both alive.
    std::weak_ptr<UserStack> weak = self;
    auto udp_timeout =
        options_.udp_timeout.count() > 0 ? options_.udp_timeout : std::chrono::nanoseconds(300s);
    // The flows' relays share the stack's strand, as its TCP connections do:
    // a datagram read from the device reaches a waiting flow in place.
    udp_nat_ = udpnat::Service::NewOnStrand(
        strand_, weak,
        [weak](const Socksaddr& source, const Socksaddr& destination) {
          udpnat::Prepared p;
          auto self = weak.lock();
          if (!self) return p;
          // Accepted without asking: InputUDP only feeds flows that exist, and AdmitUDP creates
          // one after the handler has agreed.
          p.accept = true;
          p.ctx = self->options_.ctx;
          p.writer = std::make_shared<UDPReplyWriter>(self->options_.tun, source);
          (void)destination;
          return p;
        },
        udp_timeout, kMaxUDPFlows, true);
    auto admit_tcp = [weak](Socksaddr source, Socksaddr destination) -> asio::awaitable<Error> {
      auto self = weak.lock();
      if (!self) co_return adapter::ErrClosed();
      co_return co_await self->Ask("tcp", source, destination);
    };
    auto accept_tcp = [weak](adapter::StreamPtr conn, Socksaddr source, Socksaddr destination) {
      auto self = weak.lock();
      auto handler = self ? self->options_.handler.lock() : nullptr;
      if (!handler) {
        conn->Close();
        return;
      }
      // A loopback address stands for the client's own host.
      if (self->IsLoopbackAddress(destination.addr)) destination.addr = source.addr;
      // The handler was asked with the original destination; only the connection gets the changed
      // one. The close callback holds conn, so the stream lives at least as long as the callback.
      handler->NewConnectionEx(self->options_.ctx, conn, source, destination,
                               adapter::OnClose([conn](Error) { conn->Close(); }));
    };
    if (kernel_tcp_) {
      std::vector<TCPNat::Family> families;
      for (const auto* list : {&options_.tun_options.inet4_address, &options_.tun_options.inet6_address}) {
        if (list->empty()) continue;
        // A prefix of one address, such as an IPv4 /32, has no room for the second one the NAT
        // needs; Start then fails before anything is read.
        IPAddr nat = TCPNat::NatAddress(list->front());
        if (!nat.IsValid()) {
          return Error::New("no NAT address in " + list->front().String() +
                            ": the prefix needs a second host");
        }
        families.push_back({list->front().addr, nat});
      }
      nat_ = std::make_shared<TCPNat>(strand_, options_.pool ? options_.pool : options_.executor,
                                      options_.tun, std::move(families), admit_tcp, accept_tcp, &counters_);
      if (Error err = nat_->Start()) return err;
    }
    tcp_ = std::make_shared<TCPEngine>(strand_, options_.tun, admit_tcp, accept_tcp, &counters_);
    // Comes last, since Dispatch uses udp_nat_ and tcp_ without a test for null. The loop's shared
    // pointer keeps the stack alive until it ends.
    asio::co_spawn(strand_, ReadLoop(self), asio::detached);
    return {};
  }

  Error Close() override {
    // Only the first call goes on. closed_ is set at once, for the read loop and the coroutines to
    // see, while the tables are cleared on the strand, where the code that uses them runs.
    if (closed_.exchange(true)) return {};
    if (udp_nat_) udp_nat_->Close();
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      if (self->tcp_) self->tcp_->Close();
      if (self->nat_) self->nat_->Close();
      self->sweep_timer_.cancel();
      for (auto& [key, flow] : self->icmp_flows_) {
        if (flow.destination) flow.destination->Close();
      }
      self->icmp_flows_.clear();
      self->icmp_lru_.clear();
      self->pending_udp_.clear();
    });
    return {};
  }

  const StackCounters& Counters() const override { return counters_; }

  // udpnat::Handler
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                             Socksaddr destination, adapter::OnClose on_close) override {
    auto handler = options_.handler.lock();
    if (!handler || closed_) {
      on_close(adapter::ErrClosed());
      return;
    }
    handler->NewPacketConnectionEx(std::move(ctx), std::move(conn), source, destination, std::move(on_close));
  }

 private:
  bool IsLoopbackAddress(const IPAddr& a) const {
    const auto& list =
        a.Is4() ? options_.tun_options.inet4_loopback_address : options_.tun_options.inet6_loopback_address;
    return std::find(list.begin(), list.end(), a) != list.end();
  }

  struct PendingUDP {
    // Copies, because a packet's bytes lie in the read loop's buffer, which the next read
    // overwrites.
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<uint8_t> first_packet;  // quoted by the unreachable answer
  };
  // Each flow has one key in icmp_lru_, added and removed with it. List iterators survive splices
  // and the removal of other nodes, so lru stays good without a search.
  struct ICMPFlow {
    adapter::DirectRouteDestinationPtr destination;  // none: the stack answers
    int64_t last_ms = 0;
    // False while the handler decides and after it refuses; echoes of the flow are ignored in both
    // cases.
    bool admitted = false;
    std::list<FlowKey>::iterator lru;  // its place in icmp_lru_
  };

  // The arguments come by value because the wait may outlast the caller's copies. The handler is
  // held by a shared pointer meanwhile. out points into the frame of the awaiting coroutine, which
  // stays until this one returns.
  asio::awaitable<Error> Ask(std::string network, Socksaddr source, Socksaddr destination,
                             adapter::DirectRouteContextPtr route = nullptr,
                             adapter::DirectRouteDestinationPtr* out = nullptr) {
    auto handler = options_.handler.lock();
    if (!handler) co_return adapter::ErrClosed();
    auto r = co_await handler->PrepareConnection(std::move(network), source, destination, std::move(route),
                                                 icmp_timeout_);
    if (!r) co_return r.error();
    if (out) *out = *r;
    co_return Error();
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<UserStack> self) {
    // The largest packet is an offloaded IPv6 segment: 40 header bytes and
    // 65,535 of payload, after the device's header.
    std::vector<uint8_t> buf(65536 + 1024);
    auto deliver = [&self](std::span<uint8_t> packet, const Offload& offload) {
      self->Input(packet, offload.checksum);
    };
    while (!self->closed_) {
      Error err = co_await self->options_.tun->ReadPackets(buf, kPacketsPerWake, deliver);
      if (self->tcp_) self->tcp_->EndBatch();
      if (err) {
        // After Close an error is expected and not logged; either way the loop ends and does not
        // try again.
        if (!self->closed_ && self->options_.logger) self->options_.logger->Error("read packets: ", err);
        break;
      }
    }
  }

  // `checksum_done`: the transport checksum is not to be checked.
  void Input(std::span<uint8_t> bytes, bool checksum_done) {
    if (closed_) return;
    Malformed why;
    auto p = ParseIP(bytes, &why);
    if (!p) {
      (why == Malformed::kChecksum ? counters_.bad_checksum : counters_.malformed)++;
      return;
    }
    if (p->fragment) {
      bool dropped = false;
      auto whole = reassembler_.Add(*p, MonotonicMs(), &dropped);
      if (dropped) counters_.fragments_dropped++;
      if (!whole) return;
      auto q = ParseIP(*whole, &why);
      // The flag is false whatever the device said of the pieces: the transport checksum covers
      // the whole datagram and is tested here for the first time. q views whole, which lives until
      // Dispatch returns.
      if (q) Dispatch(*whole, *q, false);
      return;
    }
    Dispatch(bytes, *p, checksum_done);
  }

  // `p` was parsed from `bytes`.
  void Dispatch(std::span<uint8_t> bytes, const IPPacket& p, bool checksum_done) {
    if (p.protocol != kProtoTCP && p.protocol != kProtoUDP && p.protocol != kProtoICMP &&
        p.protocol != kProtoICMPv6) {
      counters_.unsupported++;
      return;
    }
    if (p.protocol == kProtoTCP && nat_) {
      nat_->Input(bytes, p);  // checks the checksums it has to
      return;
    }
    if (!checksum_done && !TransportChecksumOK(p)) {
      counters_.bad_checksum++;
      return;
    }
    switch (p.protocol) {
      case kProtoTCP:
        tcp_->Input(p);
        break;
      case kProtoUDP:
        InputUDP(p);
        break;
      default:
        InputICMP(p);
        break;
    }
  }

  void InputUDP(const IPPacket& p) {
    auto udp = ParseUDP(p.payload);
    if (!udp) {
      counters_.malformed++;
      return;
    }
    FlowKey key{Socksaddr(p.source, udp->source_port), Socksaddr(p.destination, udp->destination_port)};
    // An admitted flow takes the datagram here; the rest is for flows the handler has not agreed
    // to yet.
    if (udp_nat_->NewPacketToEntry(udp->payload, key.source, key.destination)) return;
    auto it = pending_udp_.find(key);
    if (it != pending_udp_.end()) {
      if (it->second.datagrams.size() < kMaxPendingDatagrams)
        it->second.datagrams.emplace_back(udp->payload.begin(), udp->payload.end());
      return;
    }
    if (pending_udp_.size() >= kMaxPendingUDPFlows) return;
    PendingUDP pending;
    pending.datagrams.emplace_back(udp->payload.begin(), udp->payload.end());
    pending.first_packet.assign(p.header.begin(), p.header.end());
    pending.first_packet.insert(pending.first_packet.end(), p.payload.begin(), p.payload.end());
    // Entered before the coroutine starts: AdmitUDP needs the entry, and further datagrams of the
    // flow must find it and not ask again.
    pending_udp_.emplace(key, std::move(pending));
    asio::co_spawn(strand_, AdmitUDP(shared_from_this(), key), asio::detached);
  }

  static asio::awaitable<void> AdmitUDP(std::shared_ptr<UserStack> self, FlowKey key) {
    Error err = co_await self->Ask("udp", key.source, key.destination);
    // Looked up after the wait, because other flows may have come and gone meanwhile, and a rehash
    // makes old iterators invalid.
    auto it = self->pending_udp_.find(key);
    if (it == self->pending_udp_.end() || self->closed_) co_return;
    PendingUDP pending = std::move(it->second);
    self->pending_udp_.erase(it);
    if (err) {
      // ErrDrop refuses in silence; another error is answered with port unreachable.
      if (err.Is(ErrDrop())) co_return;
      Malformed why;
      if (auto original = ParseIP(pending.first_packet, &why)) {
        if (auto answer = BuildPortUnreachable(*original)) {
          // Counted first: the client may look before this task runs again.
          self->counters_.unreachable_sent++;
          self->options_.tun->WritePacket(*answer);
        }
      }
      co_return;
    }
    // Passed on in the order they came. There is no wait since the entry was erased, so a later
    // datagram cannot get ahead of these.
    for (const auto& d : pending.datagrams) self->udp_nat_->NewPacket(d, key.source, key.destination);
  }

  void InputICMP(const IPPacket& p) {
    auto id = EchoRequestID(p);
    if (!id) return;  // only echo requests start or carry a flow
    FlowKey key{Socksaddr(p.source, *id), Socksaddr(p.destination, 0)};
    const int64_t now = MonotonicMs();
    auto it = icmp_flows_.find(key);
    if (it != icmp_flows_.end()) {
      // Returns before last_ms is renewed, so a refused flow expires one timeout after its first
      // echo, however often the client repeats, and the handler can then be asked again.
      if (!it->second.admitted) return;  // the handler is still deciding
      it->second.last_ms = now;
      icmp_lru_.splice(icmp_lru_.begin(), icmp_lru_, it->second.lru);
      Forward(it->second, p);
      return;
    }
    // Echoes with ever new identifiers would otherwise grow the table until
    // they expire: past the cap the least recently used flow goes, as a UDP
    // flow does.
    if (icmp_flows_.size() >= kMaxICMPEchoFlows) {
      // Found as long as list and table hold the same keys. The flow may still be undecided;
      // AdmitICMP then finds it gone and closes the route it was given.
      auto oldest = icmp_flows_.find(icmp_lru_.back());
      if (oldest->second.destination) oldest->second.destination->Close();
      icmp_flows_.erase(oldest);
      icmp_lru_.pop_back();
    }
    icmp_lru_.push_front(key);
    // begin() is the key just pushed, so the push has to come first.
    icmp_flows_.emplace(key, ICMPFlow{nullptr, now, false, icmp_lru_.begin()});
    ArmSweep();
    std::vector<uint8_t> packet(p.header.begin(), p.header.end());
    packet.insert(packet.end(), p.payload.begin(), p.payload.end());
    asio::co_spawn(strand_, AdmitICMP(shared_from_this(), key, std::move(packet)), asio::detached);
  }

  void Forward(ICMPFlow& flow, const IPPacket& p) {
    if (flow.destination) {
      if (flow.destination->IsClosed()) return;
      auto buf = adapter::PacketBuffer::New(p.header.size() + p.payload.size(), 0);
      buf.Append(p.header);
      buf.Append(p.payload);
      flow.destination->WritePacket(std::move(buf));
      return;
    }
    if (auto reply = BuildEchoReply(p)) options_.tun->WritePacket(*reply);
  }

  static asio::awaitable<void> AdmitICMP(std::shared_ptr<UserStack> self, FlowKey key,
                                         std::vector<uint8_t> packet) {
    adapter::DirectRouteDestinationPtr destination;
    auto route = std::make_shared<AdapterRouteContext>(self->options_.tun, self->options_.tun_options.name);
    Error err = co_await self->Ask("icmp", key.source, key.destination, route, &destination);
    auto it = self->icmp_flows_.find(key);
    if (it == self->icmp_flows_.end() || self->closed_) {
      if (destination) destination->Close();
      co_return;
    }
    if (err) {
      // Refused echoes go unanswered; the entry keeps repeats from asking
      // again until it expires.
      it->second.admitted = false;
      co_return;
    }
    it->second.destination = destination;
    it->second.admitted = true;
    Malformed why;
    // Sends on the echo that raised the question; those that came during the wait were dropped.
    if (auto p = ParseIP(packet, &why)) self->Forward(it->second, *p);
  }

  // One wait runs at a time: sweep_armed_ is set here and cleared when the timer fires or is
  // cancelled. With no flows left the timer is not armed again.
  void ArmSweep() {
    if (sweep_armed_ || closed_) return;
    sweep_armed_ = true;
    sweep_timer_.expires_after(1s);
    sweep_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->sweep_armed_ = false;
      if (ec || self->closed_) return;
      const int64_t now = MonotonicMs();
      const int64_t limit =
          std::chrono::duration_cast<std::chrono::milliseconds>(self->icmp_timeout_).count();
      std::erase_if(self->icmp_flows_, [&](auto& entry) {
        // With the default 60 s, a flow last used at 5,000 ms goes in the first sweep at 65,000 ms
        // or later, about a second late at worst when the strand is idle.
        if (now - entry.second.last_ms < limit) return false;
        if (entry.second.destination) entry.second.destination->Close();
        // List and table must shrink together. A key left behind would reach the end of icmp_lru_,
        // and InputICMP would look up a flow that is not there and use the result.
        self->icmp_lru_.erase(entry.second.lru);
        return true;
      });
      if (!self->icmp_flows_.empty()) self->ArmSweep();
    });
  }

  bool kernel_tcp_;
  // Members are built in the order declared: strand_ needs the executor in options_, and
  // sweep_timer_ needs strand_.
  StackOptions options_;
  tarvo::IoStrand strand_;
  std::chrono::nanoseconds icmp_timeout_;
  std::atomic<bool> closed_{false};
  StackCounters counters_;
  std::shared_ptr<udpnat::Service> udp_nat_;
  std::shared_ptr<TCPEngine> tcp_;
  std::shared_ptr<TCPNat> nat_;
  Reassembler reassembler_;
  std::unordered_map<FlowKey, PendingUDP, FlowKeyHash> pending_udp_;
  std::unordered_map<FlowKey, ICMPFlow, FlowKeyHash> icmp_flows_;
  std::list<FlowKey> icmp_lru_;  // the most recently used first
  asio::steady_timer sweep_timer_;
  bool sweep_armed_ = false;
};

}  // namespace

Result<std::shared_ptr<Stack>> NewStack(const std::string& name, StackOptions options) {
  // Both kernel-TCP names take UDP in user space alike: the kernel has no
  // way to accept a datagram flow.
  const bool user_tcp = name == "gvisor";
  if (!user_tcp && name != "system" && name != "mixed" && !name.empty()) {
    return Error::New("unknown stack: " + name);
  }
  if (!options.tun) return Error::New("missing tun device");
  if (!options.executor) return Error::New("missing executor");
  // Kernel TCP gets packets rewritten, not rebuilt: their checksums must be
  // whole, and their lengths within the MTU.
  if (!user_tcp && options.tun->Offloads())
    return Error::New("stack " + name + " cannot take offloaded packets");
  // Nothing is read until Start is called, and that needs the shared_ptr made here for its
  // shared_from_this.
  return std::shared_ptr<Stack>(std::make_shared<UserStack>(std::move(options), !user_tcp));
}

}  // namespace corvane::tun
