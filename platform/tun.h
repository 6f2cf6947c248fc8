#pragma once
// A layer-3 virtual adapter: packets written to its descriptor enter the
// system as if they arrived on a link, and packets the system routes to the
// link are read from it. The device exists only while its descriptor is
// open, so a process that dies leaves neither the adapter nor its routes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace tarvo::platform {

struct TunConfig {
  std::string name;  // at most 15 bytes
  uint32_t mtu = 1500;
  std::vector<Prefix> inet4_address;
  std::vector<Prefix> inet6_address;
  // Routes through the adapter, per family that has an address: the route
  // lists (everything when empty) less the exclusion lists.
  bool auto_route = false;
  std::vector<Prefix> inet4_route_address;
  std::vector<Prefix> inet6_route_address;
  std::vector<Prefix> inet4_route_exclude_address;
  std::vector<Prefix> inet6_route_exclude_address;
  // With automatic routes: traffic for the routed ranges may leave by the
  // adapter alone. Sockets carrying `strict_route_mark` (the engine's own)
  // are let out by any interface, as is link-scope and multicast traffic,
  // which no tunnel can carry.
  bool strict_route = false;
  uint32_t strict_route_mark = 0;
  // Ask the system to leave transport checksums to the reader and to hand
  // over TCP data as segments up to 64 KiB long, each read and write then
  // starting with a virtio_net_hdr. A system that refuses keeps the plain
  // form (see vnet_header() and offloads()).
  bool offload = false;
};

// The header before each packet of a device with offloads, as the kernel
// lays it out (all fields in the host's byte order).
struct TunPacketHeader {
  static constexpr uint8_t kNeedsChecksum = 1;  // transport checksum holds the pseudo-header sum only
  static constexpr uint8_t kDataValid = 2;      // transport checksum already checked
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTCPv4 = 1;
  static constexpr uint8_t kGsoUDP = 3;
  static constexpr uint8_t kGsoTCPv6 = 4;
  static constexpr uint8_t kGsoECN = 0x80;
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t header_length = 0;  // bytes of headers before the segmented payload
  uint16_t gso_size = 0;       // payload bytes per segment
  uint16_t checksum_start = 0;
  uint16_t checksum_offset = 0;
};
static_assert(sizeof(TunPacketHeader) == 10);

class TunDevice {
 public:
  // Creates the adapter with its MTU and addresses, still down.
  static Result<std::unique_ptr<TunDevice>> Create(const TunConfig& config);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // Brings the link up and installs the automatic routes; a failure removes
  // the routes it had installed.
  Error Start();
  // Removes the routes and closes the descriptor, which removes the adapter.
  // Further calls do nothing.
  Error Close();

  // Non-blocking; one whole IP packet per read and write, after a
  // TunPacketHeader when vnet_header() says so.
  int fd() const { return fd_; }
  // Bytes of TunPacketHeader before each packet: 0 without offloads.
  size_t vnet_header() const { return vnet_header_; }
  // Whether the system leaves checksums to this side and segments TCP.
  bool offloads() const { return offloads_; }
  const std::string& name() const { return name_; }
  uint32_t index() const { return index_; }
  uint32_t mtu() const { return config_.mtu; }
  const TunConfig& config() const { return config_; }
  // The routes Start installed and that are still in place.
  const std::vector<Prefix>& routes() const { return routes_; }
  // The nftables table ("inet" family) of strict routing; empty without one.
  const std::string& firewall_table() const { return firewall_table_; }

 private:
  TunDevice() = default;
  Error AddStrictRoute(const std::vector<Prefix>& v4, const std::vector<Prefix>& v6);
  int fd_ = -1;
  size_t vnet_header_ = 0;
  bool offloads_ = false;
  std::string name_;
  uint32_t index_ = 0;
  TunConfig config_;
  std::vector<Prefix> routes_;
  std::string firewall_table_;
};

// "tun" followed by one more than the highest N of the links named "tun" and
// a decimal N ("tun0" when there is none); "tun" alone when the links cannot
// be listed.
std::string DefaultTunName();

// The name of the strict-routing table of the adapter with this index.
std::string StrictRouteTableName(uint32_t index);

// The fewest prefixes of one family (bits 32 or 128) that together cover the
// include prefixes (all addresses when empty) and nothing of the exclusions.
// Prefixes of the other family are ignored; the result is sorted.
std::vector<Prefix> CoverPrefixes(const std::vector<Prefix>& include, const std::vector<Prefix>& exclude,
                                  int bits);

}  // namespace tarvo::platform
