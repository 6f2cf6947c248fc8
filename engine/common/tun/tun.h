#pragma once
// The TUN layer: a virtual adapter and the stacks that terminate the flows
// its packets carry. The inbound hands it the device settings, asks it for
// a device and a stack, and answers its questions about each new flow.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"
#include "engine/common/tun/drop.h"
#include "engine/log/logger.h"

namespace corvane::tun {

namespace asio = boost::asio;

// A user-id range, both ends included; kept as given.
struct Range {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The device settings.
struct Options {
  std::string name;
  uint32_t mtu = 0;
  bool gso = false;
  std::vector<Prefix> inet4_address;
  std::vector<Prefix> inet6_address;
  bool auto_route = false;
  int32_t iproute2_table_index = 0;
  int32_t iproute2_rule_index = 0;
  int32_t iproute2_fallback_rule_index = 0;
  bool auto_redirect_mark_mode = false;
  uint32_t auto_redirect_input_mark = 0;
  uint32_t auto_redirect_output_mark = 0;
  uint32_t auto_redirect_reset_mark = 0;
  uint16_t auto_redirect_nfqueue = 0;
  bool exclude_mptcp = false;
  std::vector<IPAddr> inet4_loopback_address;
  std::vector<IPAddr> inet6_loopback_address;
  bool strict_route = false;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<Prefix> inet4_route_address;
  std::vector<Prefix> inet6_route_address;
  std::vector<Prefix> inet4_route_exclude_address;
  std::vector<Prefix> inet6_route_exclude_address;
  std::vector<Range> include_uid;
  std::vector<Range> exclude_uid;
  std::vector<int32_t> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
  std::shared_ptr<log::ContextLogger> logger;
  bool disable_dns_hijack = false;
  bool multi_pending_packets = false;
  // Checksum and segmentation offloads on the device, where the system has
  // them: only a stack that terminates TCP itself reads such packets.
  bool offload = false;
};

// What a link's offloads say of one packet.
struct Offload {
  // Reads: the transport checksum need not be checked (the sender left it
  // to be filled in, or the system checked it). Writes: the link fills it
  // in; the field holds the pseudo-header sum, not complemented.
  bool checksum = false;
  // Writes with `checksum`: where the transport header starts.
  uint16_t transport_offset = 0;
  // Writes: a TCP segment the link cuts into segments of this many payload
  // bytes (0: sent as it is). The headers' lengths are of the whole.
  uint16_t segment_size = 0;
  uint16_t header_length = 0;  // IP and TCP headers before the payload
};

// Where a stack takes its packets from and writes its packets to: one whole
// IP packet per call.
class LinkEndpoint {
 public:
  virtual ~LinkEndpoint() = default;
  virtual uint32_t MTU() const = 0;
  using Deliver = std::function<void(std::span<uint8_t> packet, const Offload& offload)>;
  // Waits until packets can be read, then reads them one by one into buf,
  // calling `deliver` for each, until none is left or `max` were read. The
  // packet lies in buf: `deliver` may change it before it is overwritten.
  // With offloads a TCP packet may be longer than the MTU (up to 64 KiB).
  virtual asio::awaitable<Error> ReadPackets(std::span<uint8_t> buf, size_t max, const Deliver& deliver) = 0;
  // Never waits: a packet the link cannot take now is dropped. Safe from any
  // thread.
  virtual Error WritePacket(std::span<const uint8_t> packet) = 0;
  // Whether WriteOffloaded takes checksums and segmentation.
  virtual bool Offloads() const { return false; }
  // WritePacket for a packet whose checksum or cutting is left to the link;
  // only where Offloads() says so.
  virtual Error WriteOffloaded(std::span<const uint8_t> packet, const Offload& offload) {
    (void)packet;
    (void)offload;
    return Error::New("link without offloads");
  }
  // Up to this many flows may soon send at once: a link with a queue makes
  // room for a burst from each. Never waits.
  virtual void ExpectFlows(size_t flows) { (void)flows; }
  virtual void CloseEndpoint() = 0;
};

// The opened adapter.
class Tun : public LinkEndpoint {
 public:
  virtual std::string Name() const = 0;
  // Link up; with automatic routes, the routes.
  virtual Error Start() = 0;
  virtual Error Close() = 0;
};

// Creates the adapter from the settings (name, MTU and addresses are set
// here) on the executor its reads complete on.
Result<std::shared_ptr<Tun>> New(const Options& options, asio::any_io_executor executor);

// The adapter's queue, in packets, with room for a burst from each of
// `flows` flows at once, within a bound in bytes of full-sized packets.
uint32_t FlowQueuePackets(size_t flows, uint32_t mtu);

// "tun" and one more than the highest N of the adapters named "tun" + N.
std::string CalculateInterfaceName();

// Every flow the adapter takes holds a descriptor in this process (the
// outbound's socket), two with kernel TCP (and the accepted one), and the
// stacks carry up to 65,536 TCP flows: far past the soft limit a service or
// a shell usually starts with (1,024). Raises the soft limit to the hard one,
// which the system's administrator set; the soft limit in force afterwards.
Result<uint64_t> RaiseDescriptorLimit();

// The answers of the stack's questions about new flows.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                               Socksaddr destination, adapter::OnClose on_close) = 0;
  virtual void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                                     Socksaddr destination, adapter::OnClose on_close) = 0;
  // network is "tcp", "udp" or "icmp". An error refuses the flow; for "icmp"
  // a destination takes the echo flow's packets.
  virtual asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> PrepareConnection(
      std::string network, Socksaddr source, Socksaddr destination,
      adapter::DirectRouteContextPtr route_context, std::chrono::nanoseconds timeout) = 0;
};

struct StackOptions {
  ContextPtr ctx;
  std::shared_ptr<LinkEndpoint> tun;
  Options tun_options;
  std::chrono::nanoseconds udp_timeout{0};
  std::chrono::nanoseconds icmp_timeout{0};  // zero: the stack's default
  std::weak_ptr<Handler> handler;
  std::shared_ptr<log::ContextLogger> logger;
  bool forwarder_bind_interface = false;
  bool include_all_networks = false;
  // The stack's own work, its flows' relays with it, runs in one strand
  // here; the device's reads should complete here too.
  asio::any_io_executor executor;
  // Where the kernel's TCP connections get strands of their own, so their
  // relays spread over the engine's threads; `executor` when empty.
  asio::any_io_executor pool;
};

// What the stack counts; read from any thread.
// Echo flows the user-space stack keeps at once (one per source, identifier
// and destination); past it the least recently used goes.
inline constexpr size_t kMaxICMPEchoFlows = 16384;

struct StackCounters {
  std::atomic<uint64_t> malformed{0};     // refused by the IP or transport parser
  std::atomic<uint64_t> bad_checksum{0};  // IP header or transport checksum wrong
  std::atomic<uint64_t> fragments_dropped{0};
  std::atomic<uint64_t> syn_dropped{0};  // past the flow or half-open caps
  std::atomic<uint64_t> resets_sent{0};
  std::atomic<uint64_t> unreachable_sent{0};
  std::atomic<uint64_t> unsupported{0};  // protocols the stack does not carry
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  virtual const StackCounters& Counters() const = 0;
};

// "gvisor" names the user-space stack; "" means "mixed". Other names fail
// with "unknown stack: " and the name.
Result<std::shared_ptr<Stack>> NewStack(const std::string& name, StackOptions options);

}  // namespace corvane::tun
